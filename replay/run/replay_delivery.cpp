/*
 * Carries the engine's results to the caller's callbacks and pairs each output with the images it
 * was computed from. The engine reports processed frame sets, which wait in a short queue under a
 * mutex, and outputs, which look up their frame set there by tag. For the extended callback a list
 * of frames is then gathered from the separate RGB video and from the frame set's depth, tracker
 * or camera images, with the frame set's bitmaps copied into pooled ones. Latency samples are
 * taken on the same path, before any callback runs.
 */
#include <chrono>
#include <utility>

#include "camera/frame_undistorter.h"
#include "camera/public_camera.h"
#include "parameters/command_line_parameters.h"
#include "replay/run/internal/internal_replay_impl.h"
#include "tracker/frames/image.h"

namespace replay {
namespace {

// Processed frame sets kept for matching with their outputs.
constexpr std::size_t kKeptFrameSets = 5;

// Copied element by element because Eigen stores matrices by column unless told otherwise, while
// the result is indexed by row first; a plain memory copy could transpose it.
quorlis::Matrix4d toMatrix(const Eigen::Matrix4d& m) {
  quorlis::Matrix4d out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
  }
  return out;
}

Eigen::Matrix4d fromMatrix(const quorlis::Matrix4d& m) {
  Eigen::Matrix4d out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
  }
  return out;
}

// The image may be null; the frame then carries just its index and camera pose.
std::shared_ptr<const quorlis::Frame> makeFrame(int index, quorlis::CameraPose pose,
                                                std::shared_ptr<quorlis::Bitmap> image) {
  return std::make_shared<const quorlis::Frame>(
      quorlis::Frame{index, std::move(pose), std::move(image)});
}

// The depth image of a processed frame set and the colour image it belongs to: the first tracker
// image's own depth, or else the engine's depth camera frame (of a colour and depth pair, or the
// depth image that carries features).
struct DepthImages {
  // Both can be null: no depth means the frame set has none to offer, and depth without colour is
  // a normal result.
  std::shared_ptr<util::Bitmap> color;
  std::shared_ptr<util::Bitmap> depth;
};

// Sources are tried in order: the first tracker image, an aligned pair, a plain pair, then a depth
// image that carries features. The first that applies decides, and a frame set without any gives
// two null pointers.
DepthImages depthImagesOf(const tracker::FrameSet& frameSet) {
  DepthImages images;
  if (const std::shared_ptr<tracker::Image>& first = frameSet.images[0]) {
    images.depth = first->getSharedDepthBitmap();
    if (images.depth) {
      images.color = first->getSharedData();
      if (!images.color && first->hasBitmap()) images.color = first->getBitmapShared();
      return images;
    }
  }
  // The pair and feature queries below are made only for a frame set that has a configuration.
  if (!frameSet.config) return images;
  auto colorOf = [](const tracker::CameraFrame& frame) {
    return frame.colorBitmap ? frame.colorBitmap : frame.bitmap;
  };
  if (frameSet.hasAlignedDepthPair() || frameSet.hasDepthPair()) {
    const auto pair =
        frameSet.hasAlignedDepthPair() ? frameSet.getAlignedDepthPair() : frameSet.getDepthPair();
    images.color = colorOf(*pair.first);
    images.depth = pair.second->bitmap;
  } else if (frameSet.hasDepthFeatureCamera()) {
    images.depth = frameSet.getDepthFeatureFrame().bitmap;
  }
  return images;
}

// Counting in nanoseconds before dividing keeps the fraction: 2,500,000 ns gives 2.5 ms, where a
// cast to milliseconds would give 2.
double millisecondsSince(LatencyTracker::TimePoint stamp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              stamp)
             .count() /
         1e6;
}

}  // namespace

void InternalReplayImpl::setOutputCallback(const OutputCallback& callback) {
  outputCallback_ = callback;
  setOutputCallbacks();
}

// Frame sets are collected only from this call on, because the plain callback has no use for them;
// without it the queue stays empty.
void InternalReplayImpl::setExtendedOutputCallback(const ExtendedOutputCallback& callback) {
  extendedOutputCallback_ = callback;
  setOutputCallbacks();
  if (vio_) {
    vio_->setFrameSetCallback(
        [this](std::shared_ptr<const tracker::FrameSet> frameSet) { keepFrameSet(frameSet); });
  }
}

// Both kinds of callback share this one registration, and deliverOutput decides at delivery time
// which of them are set. The lambda captures this, so the engine must not outlive the replay; the
// destructor resets vio_ for that reason among others.
void InternalReplayImpl::setOutputCallbacks() {
  if (vio_) {
    vio_->setOutputCallback(
        [this](std::shared_ptr<const quorlis::VioOutput> output) { deliverOutput(output); });
  }
}

// Room is made before adding, so at most five sets are held even if some never get an output. When
// a sixth arrives the oldest goes, and an output that comes later for it finds no match.
void InternalReplayImpl::keepFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
  std::lock_guard<std::mutex> lock(recentFrameSetsMutex_);
  while (recentFrameSets_.size() >= kKeptFrameSets) recentFrameSets_.pop_front();
  recentFrameSets_.push_back(std::move(frameSet));
}

// Requires latencyTracker_ to be set, which deliverOutput checks. Stamps are expected in rising
// order: with stamps 7, 8 and 9 and an output tagged 8, 7 is discarded, 8 is measured and removed,
// and 9 stays for its own output.
void InternalReplayImpl::addLatencySample(const quorlis::VioOutput& output, std::int32_t tag) {
  LatencyTracker& tracker = *latencyTracker_;
  // Outputs with a tag below 1 are matched by time instead. The times must be exactly equal; if no
  // stamp fits, no sample is added.
  if (tag < 1) {
    std::lock_guard<std::mutex> lock(tracker.gyroMutex);
    auto& stamps = tracker.gyroStamps;
    while (!stamps.empty() && stamps.front().first < output.pose.time) stamps.pop_front();
    if (!stamps.empty() && stamps.front().first == output.pose.time) {
      tracker.profiler.addSample("gyro->output latency", millisecondsSince(stamps.front().second));
      stamps.pop_front();
    }
    return;
  }
  // Triggers have a queue of their own because their tags start at a high bound: in a common
  // queue, one trigger output would discard the waiting stamps of frames with lower tags.
  const bool trigger = tag >= LatencyTracker::kFirstTriggerTag;
  std::lock_guard<std::mutex> lock(trigger ? tracker.triggerMutex : tracker.frameMutex);
  auto& stamps = trigger ? tracker.triggerStamps : tracker.frameStamps;
  while (!stamps.empty() && stamps.front().first < tag) stamps.pop_front();
  if (!stamps.empty() && stamps.front().first == tag) {
    tracker.profiler.addSample(trigger ? "trigger->output latency" : "frame->output latency",
                               millisecondsSince(stamps.front().second));
    stamps.pop_front();
  }
}

// Calls must not overlap, since the RGB reading position, the frame list and the bitmap pools used
// further down are not locked here.
void InternalReplayImpl::deliverOutput(std::shared_ptr<const quorlis::VioOutput> output) {
  const std::int32_t tag = output->tag;
  // Measured first, so that the time spent in the callbacks is not counted as engine latency.
  if (latencyTracker_) addLatencySample(*output, tag);
  if (outputCallback_) outputCallback_(output);
  if (!extendedOutputCallback_) return;

  std::vector<std::shared_ptr<const quorlis::Frame>> frames;
  std::shared_ptr<const tracker::FrameSet> frameSet;
  {
    // The lock covers only the search, so keepFrameSet never waits for image copies or for the
    // caller's callback. With sets 3, 4 and 5 waiting and tag 4, set 3 is dropped, 4 is taken and
    // 5 remains.
    std::lock_guard<std::mutex> lock(recentFrameSetsMutex_);
    // An output answers a frame when a kept frame set carries its tag; frame numbers may start at
    // 0, so the first frame's output is found too.
    while (!recentFrameSets_.empty() && recentFrameSets_.front()->number < tag) {
      recentFrameSets_.pop_front();
    }
    if (!recentFrameSets_.empty() && recentFrameSets_.front()->number == tag) {
      frameSet = recentFrameSets_.front();
      recentFrameSets_.pop_front();
    }
  }
  // A tag of 1 or more gets its RGB frame even if its frame set has already been pushed out of the
  // queue. If neither condition holds, the callback still runs, with an empty list.
  if (frameSet || tag >= 1) {
    if (rgbVideoInput_) addRgbFrame(*output, tag, frames);
    if (frameSet) addFrameSetFrames(*output, *frameSet, frames);
  }
  extendedOutputCallback_(output, frames);
}

void InternalReplayImpl::addRgbFrame(const quorlis::VioOutput& output, std::int32_t tag,
                                     std::vector<std::shared_ptr<const quorlis::Frame>>& frames) {
  std::shared_ptr<util::Bitmap> image;
  // Reads the video forward up to the tag, turning counting from 1 into an index from 0: with
  // nextRgbFrame_ at 4 and tag 6, images 3, 4 and 5 are read and the last one is used. If the tag
  // has already been passed, nothing is read and the image stays null.
  while (nextRgbFrame_ <= tag) {
    std::shared_ptr<util::Bitmap> read = rgbVideoInput_->read(nextRgbFrame_ - 1);
    ++nextRgbFrame_;
    // An empty last frame resets the image to null, so an older picture is never passed off as the
    // one for this tag.
    image = read && !odometry::isEmptyFrame(*read) ? read : nullptr;
  }
  quorlis::CameraPose pose{};
  pose.pose.time = output.pose.time;
  pose.pose.orientation = {0.0, 0.0, 0.0, 1.0};
  if (rgbCamera_) {
    const quorlis::CameraPose primary = output.getCameraPose(0);
    const Eigen::Matrix4d cameraToWorld = fromMatrix(primary.pose.asMatrix());
    // The product is applied from right to left: RGB camera to primary camera, then primary camera
    // to world. Swapping the factors would give a wrong pose.
    pose.pose = quorlis::Pose::fromMatrix(output.pose.time,
                                          toMatrix(cameraToWorld * rgbToPrimaryTransform_));
    pose.velocity = primary.velocity;
    pose.camera = rgbCamera_;
  }
  // Null both when there is no RGB camera and when it is of another kind; undistortion is then
  // left out.
  const auto* model = dynamic_cast<const tracker::PublicCamera*>(rgbCamera_.get());
  if (image && model && commandLineParameters_->parameters.slam.undistortRgbFrames &&
      !model->camera->getDescription().distortionCoefficients.empty()) {
    // Created at the first image that needs it, because the image size is not known earlier. If
    // creation yields nothing, the image goes out as read and the next one tries again.
    if (!rgbUndistorter_) {
      rgbUndistorter_ = tracker::FrameUndistorter::create(
          image->getWidth(), image->getHeight(), commandLineParameters_->parameters.tracker, true,
          static_cast<float>(model->camera->getFocalLength()));
      if (rgbUndistorter_) {
        const tracker::CameraDescription target =
            rgbUndistorter_->getTargetCamera()->getDescription();
        const quorlis::Matrix3d intrinsics = {{{target.focalLengthX, 0.0, target.principalPointX},
                                               {0.0, target.focalLengthY, target.principalPointY},
                                               {0.0, 0.0, 1.0}}};
        undistortedRgbCamera_ =
            quorlis::Camera::buildPinhole(intrinsics, image->getWidth(), image->getHeight());
      }
    }
    if (rgbUndistorter_) {
      // Image and camera are replaced together, as the old camera model no longer describes the
      // undistorted pixels.
      image = rgbUndistorter_->process(*image, model->camera).image;
      pose.camera = undistortedRgbCamera_;
    }
  }
  // Added even without an image, so the receiver still gets the camera's pose.
  frames.push_back(makeFrame(2, pose, image));
}

void InternalReplayImpl::addFrameSetFrames(const quorlis::VioOutput& output,
                                           const tracker::FrameSet& frameSet,
                                           std::vector<std::shared_ptr<const quorlis::Frame>>& frames) {
  const DepthImages depthImages = depthImagesOf(frameSet);
  // Only 16-bit depth is delivered as a depth frame; any other type falls through to the image
  // cases below.
  if (depthImages.depth && depthImages.depth->datatype() == util::datatype::UINT16) {
    if (!depthFramesSeen_.load() && depthImages.color) {
      frames.push_back(makeFrame(0, output.getCameraPose(0), copyBitmap(*depthImages.color)));
    }
    // Depth keeps index 1 in either case, but once aligned depth has been seen it takes the pose
    // of camera 0.
    frames.push_back(makeFrame(1, output.getCameraPose(alignedDepthSeen_.load() ? 0 : 1),
                               copyBitmap(*depthImages.depth)));
    return;
  }
  if (frameSet.images[0]) {
    for (int k = 0; k < 2; ++k) {
      const std::shared_ptr<tracker::Image>& image = frameSet.images[static_cast<std::size_t>(k)];
      if (image && image->hasBitmap()) {
        frames.push_back(makeFrame(k, output.getCameraPose(k), copyBitmap(image->getBitmap())));
      }
    }
    return;
  }
  // The list is a member so that its storage can be reused from one output to the next.
  frameSet.getTrackedFrames(usableFrames_);
  for (std::size_t i = 0; i < usableFrames_.size(); ++i) {
    const tracker::CameraFrame* frame = usableFrames_[i];
    // A skipped camera does not shift the others: if entry 0 has no bitmap, entry 1 is still
    // delivered with index 1 and the pose of camera 1.
    if (!frame || !frame->bitmap) continue;
    const util::Bitmap& image = frame->colorBitmap ? *frame->colorBitmap : *frame->bitmap;
    const int index = static_cast<int>(i);
    frames.push_back(makeFrame(index, output.getCameraPose(index), copyBitmap(image)));
  }
}

// Gives the receiver pixels that are separate from the engine's bitmap. There is one pool for each
// colour format, sized after the first bitmap of that format.
std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap& bitmap) {
  const int format = static_cast<int>(bitmap.getColorFormat());
  std::unique_ptr<util::Allocator<util::Bitmap>>& pool = copyBitmapPools_[format];
  if (!pool) {
    // Taken as plain values because the pool keeps the lambda and calls it later, when the bitmap
    // passed in may be gone.
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    const quorlis::ColorFormat colorFormat = bitmap.getColorFormat();
    pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height, colorFormat] {
          return util::Bitmap::createZeroed(width, height, colorFormat);
        },
        "Replay API copyBitmap()", 0);
  }
  std::shared_ptr<util::Bitmap> copy = pool->next();
  // copyTo reallocates the target when the sizes differ.
  bitmap.getMatConst().copyTo(copy->getMat());
  return copy;
}

}  // namespace replay
