/*
 * Hands key-frame batches from the output hook to one worker thread through a single slot,
 * `pendingKeyFrames_`, which is both the queue and the busy flag. `addKeyFrames` fills the slot
 * only while it is empty, and `run` polls it. `meshBatch` builds the mesh without the lock, then
 * publishes it and empties the slot under `mutex_`. The destructor stops and joins the worker
 * first, so the final meshing and save run with no worker beside them.
 */
#include "mesh/dense_reconstruction.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <opencv2/core.hpp>

#include "mesh/mesh_builder.h"
#include "mesh/mesh_data.h"
#include "util/errors.h"
#include "util/threads.h"

namespace mapping {

namespace {

constexpr std::chrono::milliseconds kPollInterval(20);
constexpr std::size_t kMeshPoolStart = 0;

}  // namespace

std::unique_ptr<DenseReconstruction> DenseReconstruction::create(
    const odometry::SlamParameters& parameters) {
  if (!parameters.denseReconstructionEnabled) return nullptr;
  std::unique_ptr<DenseReconstruction> module(new DenseReconstruction(parameters));
  // The thread starts only after the constructor has finished, so `run` never sees half-built
  // members. The raw pointer stays valid because the destructor joins.
  module->worker_ = std::thread([raw = module.get()] { raw->run(); });
  return module;
}

DenseReconstruction::DenseReconstruction(const odometry::SlamParameters& parameters)
    : parameters_(&parameters),
      meshBuilder_(MeshBuilder::create(parameters)),
      meshPool_([] { return std::make_unique<MeshData>(); }, "Mesh allocator", kMeshPoolStart) {}

DenseReconstruction::~DenseReconstruction() {
  {
    // The lock ends before the join: the worker needs `mutex_` to see the flag, and joining while
    // holding it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  // A batch in progress is finished first, as `run` checks the flag only between batches.
  if (worker_.joinable()) worker_.join();
  if (parameters_->meshObjPath.empty()) return;
  // The final map may have been queued just before; it is what the file should hold.
  if (!pendingKeyFrames_.empty()) meshBatch();
  saveLatestMesh();
}

void DenseReconstruction::saveLatestMesh() {
  if (!latestMesh_) return;
  // Called from the destructor, where an escaping exception would terminate the process.
  try {
    saveObj(*latestMesh_, parameters_->meshObjPath);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quorlis ERROR: mesh not saved to %s: %s\n",
                 parameters_->meshObjPath.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "Quorlis ERROR: mesh not saved to %s\n", parameters_->meshObjPath.c_str());
  }
}

void DenseReconstruction::addKeyFrames(
    const std::shared_ptr<const quorlis::mapping::MapperOutput>& output) {
  if (!output || !output->map) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A batch being meshed is read by the worker without the lock and must not change.
  if (stopRequested_ || !pendingKeyFrames_.empty()) return;
  std::int64_t highest = 0;
  bool any = false;
  for (const auto& [id, keyFrame] : output->map->keyFrames) {
    if (!keyFrame) continue;
    const auto kept = keptFrames_.find(id);
    if (kept != keptFrames_.end()) {
      // Every output has frame sets of its own, so only this output's holders see the image.
      if (keyFrame->frameSet) {
        const_cast<quorlis::mapping::FrameSet&>(*keyFrame->frameSet).rgbFrame = kept->second;
      }
      keptFrames_.erase(kept);
    }
    pendingKeyFrames_.push_back(*keyFrame);
    // Relies on ascending ids. With kept images 3 and 9 and a batch ending at 7, the clean-up
    // below drops 3 and keeps 9 for a later output.
    highest = id;
    any = true;
  }
  if (!any) return;
  // Images of key frames that left the map.
  keptFrames_.erase(keptFrames_.begin(), keptFrames_.upper_bound(highest));
}

void DenseReconstruction::keepKeyFrameImage(const quorlis::mapping::KeyFrame& keyFrame) {
  util::checkConsistency(keyFrame.frameSet && keyFrame.frameSet->rgbFrame, 1502);
  const quorlis::mapping::Frame& color = *keyFrame.frameSet->rgbFrame;
  if (!color.image) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopRequested_ || keptFrames_.count(keyFrame.id)) return;
  // Copies the frame's fields; its image is replaced below by a bitmap of its own.
  auto copy = std::make_shared<quorlis::mapping::Frame>(color);
  // Size and format must match the source, because `copyTo` reallocates a target that differs and
  // the pixels would then miss this bitmap.
  std::shared_ptr<quorlis::Bitmap> image = quorlis::Bitmap::create(
      color.image->getWidth(), color.image->getHeight(), color.image->getColorFormat());
  // Row by row, so padded source rows are copied right too.
  cv::Mat target = image->asOpenCV(false);
  color.image->asOpenCV(false).copyTo(target);
  copy->image = std::move(image);
  keptFrames_[keyFrame.id] = std::move(copy);
}

std::shared_ptr<const MeshData> DenseReconstruction::latestMesh() {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestMesh_;
}

bool DenseReconstruction::isBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pendingKeyFrames_.empty();
}

void DenseReconstruction::waitUntilIdle() {
  while (isBusy()) std::this_thread::sleep_for(kPollInterval);
}

std::function<void(std::shared_ptr<const quorlis::mapping::MapperOutput>)>
DenseReconstruction::outputHook() {
  return [this](std::shared_ptr<const quorlis::mapping::MapperOutput> output) {
    if (!output || !output->map) return;
    // Comes before the busy check, so an output that is skipped still leaves its newest image for
    // a later batch.
    if (parameters_->meshTexturing && !output->map->keyFrames.empty()) {
      keepKeyFrameImage(*output->map->keyFrames.rbegin()->second);
    }
    if (isBusy()) {
      if (!output->finalMap || parameters_->meshObjPath.empty()) return;
      waitUntilIdle();
    }
    addKeyFrames(output);
  };
}

void DenseReconstruction::run() {
  util::setThreadName("dense reconstruction");
  while (true) {
    bool empty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) return;
      empty = pendingKeyFrames_.empty();
    }
    if (empty) {
      // Sleeps without the lock, so `addKeyFrames` can fill the slot meanwhile.
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    meshBatch();
  }
}

void DenseReconstruction::dropBatch(const char* reason) {
  std::fprintf(stderr, "Quorlis ERROR: mesh not built: %s\n", reason);
  currentMesh_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this the worker would retry the same failing batch endlessly and `waitUntilIdle` would
  // not return.
  pendingKeyFrames_.clear();
}

void DenseReconstruction::meshBatch() {
  try {
    currentMesh_ = meshPool_.next();
    // Pooled meshes are reused, so old contents must go before building.
    currentMesh_->clear();
    meshBuilder_->buildMesh(pendingKeyFrames_, *currentMesh_);
  } catch (const std::exception& error) {
    dropBatch(error.what());
    return;
  } catch (...) {
    dropBatch("unknown error");
    return;
  }
  // Publishing and emptying share one critical section: whoever sees the module idle after a
  // successful run also gets its mesh from `latestMesh`.
  std::lock_guard<std::mutex> lock(mutex_);
  latestMesh_ = currentMesh_;
  pendingKeyFrames_.clear();
}

}  // namespace mapping
