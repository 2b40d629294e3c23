/*
 * Maintains the public version of the map and publishes snapshots of it. Key frames enter through
 * addKeyFrame or addLoadedKeyFrames, updateKeyFrames follows later pose changes and removals, and
 * publishOutput copies the state for the callback and the sink along with the ids changed since
 * the previous publication. Once a delivered output is dropped, its completion queues the newly
 * published frame sets, and the builder's next call that starts with applyReleases lets go of
 * their images. That queue is guarded by a mutex; the builder's other members have no lock and
 * belong to the SLAM thread.
 */
#include "slam/outputs/mapper_output_builder.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/LU>
#include <Eigen/StdVector>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "odometry/core/mapper_output_sink.h"
#include "quorlis/mapping.h"
#include "slam/files/map_binary.h"
#include "slam/frames/frame_set_access.h"
#include "slam/map/slam_map.h"
#include "slam/outputs/internal/key_frame_assembly.h"
#include "slam/outputs/internal/mapping_objects.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace mapping {
namespace {

using quorlis::mapping::Frame;
using TransformList = std::vector<util::Transform, Eigen::aligned_allocator<util::Transform>>;

constexpr double kNoDepthScale = -1.0;
// The second camera of a map file.
constexpr std::int32_t kLoadedSecondCamera = slam::kLoadedCameraIdOffset + 1;

// The image may be null, as it is for key frames loaded from a map file.
std::shared_ptr<Frame> newFrame(std::shared_ptr<const quorlis::Camera> camera,
                                std::shared_ptr<quorlis::Bitmap> image, double depthScale) {
  auto frame = std::make_shared<Frame>(Frame{});
  frame->cameraPose.camera = std::move(camera);
  frame->image = std::move(image);
  frame->depthScale = depthScale;
  return frame;
}

// Compares without tolerance, so the smallest change counts as a move. A NaN equals nothing, so a
// pose containing one is treated as changed at every update, and a quaternion differs from its
// negation although both describe the same rotation.
bool samePose(const util::Transform& a, const util::Transform& b) {
  for (int i = 0; i < 3; ++i) {
    if (!(a.translation[i] == b.translation[i])) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!(a.rotation.coeffs()[i] == b.rotation.coeffs()[i])) return false;
  }
  return true;
}

// What the processor's completions hand back to the builder: the frame sets whose images it is
// done with, for the SLAM thread to release, and whether the final output is done. Shared with
// the completions, so that one running after the builder is gone touches nothing freed.
struct ReleaseQueue {
  std::mutex mutex;
  std::condition_variable finalReleased;
  bool finalMapReleased = false;
  std::vector<std::shared_ptr<FrameSetImpl>> pending;

  // Runs where the processor drops an output, normally on its delivery thread.
  void push(std::vector<std::shared_ptr<FrameSetImpl>> frameSets, bool finalMap) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& frameSet : frameSets) pending.push_back(std::move(frameSet));
    // The flag changes under the same mutex that waitIdle holds while testing it, so the wake-up
    // cannot slip in between its test and its wait.
    if (finalMap) {
      finalMapReleased = true;
      finalReleased.notify_one();
    }
  }
};

// The builder's mapping key frame with its own (mutable) frame set.
struct BuiltKeyFrame {
  std::shared_ptr<quorlis::mapping::KeyFrame> keyFrame;
  // The same object that keyFrame->frameSet points to, kept under its concrete type so that the
  // builder can change and clone it.
  std::shared_ptr<FrameSetImpl> frameSet;
  // The map's id of the key frame's camera 0: a loaded key frame's cameras are the file's.
  std::int32_t firstCameraId = 0;
};

// Holds keyFrames_ and publishedPoses_ to the same set of ids: entries are added and erased
// together, and updateKeyFrames relies on this when it looks a pose up with at(). The sink is kept
// by reference and must outlive the builder.
class MapperOutputBuilderImpl : public MapperOutputBuilder {
 public:
  MapperOutputBuilderImpl(odometry::MapperOutputSink& sink, Callback callback,
                          const tracker::FrameSet& firstFrameSet)
      : sink_(sink),
        callback_(std::move(callback)),
        releases_(std::make_shared<ReleaseQueue>()),
        depthAlignerCache_(std::make_shared<DepthAlignerCache>()),
        undistorterCache_(std::make_shared<UndistorterCache>()) {
    firstFrameSet.selectInputFrames(scratch_);
    cameraToPrimary_.push_back(util::Transform::identity());
    for (std::size_t i = 1; i < scratch_.size(); ++i) {
      // Stops at the first missing frame, so the list has no gaps and its index is the camera
      // index. With frames 0 and 1 present and frame 2 missing, it ends with two entries, and a
      // later request for camera 2 fails in cameraToPrimary().
      if (scratch_[0] == nullptr || scratch_[i] == nullptr) break;
      const Eigen::Matrix4d primaryFromImu = scratch_[0]->imuToCamera();
      const Eigen::Matrix4d cameraFromImu = scratch_[i]->imuToCamera();
      // Read from right to left: the inverse takes camera coordinates to the IMU, and the first
      // factor takes them from there to the primary camera.
      cameraToPrimary_.push_back(util::Transform::fromMatrix(primaryFromImu * cameraFromImu.inverse()));
    }
  }

  void addKeyFrame(const slam::SlamMap& map, const slam::KeyFrame& keyFrame,
                   const tracker::FrameSet& frameSet) override {
    applyReleases();
    const std::int64_t id = keyFrame.id;
    // A key frame without recorded motion gets a default KeyFrameMotion. The frame set keeps this
    // value, so later refreshes rotate the same motion by the newer pose.
    const slam::KeyFrameMotion motion =
        map.hasMotion(keyFrame.id) ? map.motion(keyFrame.id) : slam::KeyFrameMotion();
    BuiltKeyFrame built = buildKeyFrame(keyFrame, frameSet, motion, map);
    refreshFrames(map, keyFrame, built);
    // Stored only after building and refreshing have succeeded, so a failure in either leaves the
    // key-frame map and the sets of key-frame ids as they were.
    keyFrames_[id] = std::move(built);
    publishedPoses_.emplace(id, keyFrame.pose);
    newKeyFrames_.insert(id);
    updatedKeyFrames_.insert(id);
  }

  void addLoadedKeyFrames(const slam::SlamMap& map, const tracker::FrameSet& frameSet) override {
    applyReleases();
    // The public cameras come from the live frame set and are shared with the key frames of this
    // session, whichever are added first.
    if (!primaryCamera_) {
      primaryCamera_ =
          std::make_shared<tracker::PublicCamera>(slam::cameraAt(frameSet, 0, scratch_));
    }
    // Needs a second camera both in the live rig, for the transform and the pixels, and in the map
    // file, for the observations.
    const bool secondary = cameraToPrimary_.size() > 1 && map.hasCamera(kLoadedSecondCamera);
    if (secondary && !secondaryCamera_) {
      secondaryCamera_ =
          std::make_shared<tracker::PublicCamera>(slam::cameraAt(frameSet, 1, scratch_));
    }
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      // Key frames are visited in ascending id order and the loaded ones lie below the first id of
      // the session, so the first id at or above it ends the loop.
      if (id >= map.firstSessionKeyFrameId()) break;
      const slam::KeyFrameMotion motion =
          map.hasMotion(id) ? map.motion(id) : slam::KeyFrameMotion();
      auto frames =
          std::make_shared<FrameSetImpl>(false, depthAlignerCache_, undistorterCache_, motion);
      frames->primaryFrame = newFrame(primaryCamera_, nullptr, kNoDepthScale);
      if (secondary) frames->secondaryFrame = newFrame(secondaryCamera_, nullptr, kNoDepthScale);
      auto loaded = std::make_shared<quorlis::mapping::KeyFrame>();
      loaded->id = id;
      loaded->frameSet = frames;
      loaded->angularVelocity = {0.0, 0.0, 0.0};
      if (keyFrame.pointCloud) {
        loaded->pointCloud = std::make_shared<PointCloudImpl>(keyFrame.pointCloud);
      }
      // The offset makes refreshFrames look for observations under the file's camera ids and
      // convert them through the frame's own camera.
      BuiltKeyFrame built{loaded, frames, slam::kLoadedCameraIdOffset};
      refreshFrames(map, keyFrame, built);
      keyFrames_[id] = std::move(built);
      publishedPoses_.emplace(id, keyFrame.pose);
      // Not entered in newKeyFrames_, because these frames have no images to release.
      updatedKeyFrames_.insert(id);
    }
  }

  void updateKeyFrames(const slam::SlamMap& map) override {
    applyReleases();
    // Walks both id-ordered maps side by side. With own ids 1, 3, 5 and map ids 1, 2, 5, id 1
    // matches, 2 is passed over, 3 is erased because the map has moved on to 5, and 5 matches.
    auto mapKeyFrame = map.keyFrames().begin();
    const auto mapEnd = map.keyFrames().end();
    auto own = keyFrames_.begin();
    while (own != keyFrames_.end()) {
      // Key frames of the map that never reached the builder are passed over.
      while (mapKeyFrame != mapEnd && mapKeyFrame->first < own->first) ++mapKeyFrame;
      if (mapKeyFrame != mapEnd && mapKeyFrame->first == own->first) {
        const slam::KeyFrame& current = mapKeyFrame->second;
        util::Transform& published = publishedPoses_.at(own->first);
        // A key frame whose pose has not changed is left entirely as it is, its features included.
        if (!samePose(published, current.pose)) {
          updatedKeyFrames_.insert(own->first);
          published = current.pose;
          refreshFrames(map, current, own->second);
        }
        ++mapKeyFrame;
        ++own;
      } else {
        // A removed id is reported as updated too; receivers recognise the removal by its absence
        // from the published map. The map's iterator stays put, since it already stands at a later
        // id or at the end.
        updatedKeyFrames_.insert(own->first);
        publishedPoses_.erase(own->first);
        own = keyFrames_.erase(own);
      }
    }
    // A position goes only when the map has lost the point itself; one that no key frame here
    // observes any longer stays. As with key frames, the removed id is reported as updated.
    for (auto point = mapPoints_.begin(); point != mapPoints_.end();) {
      if (map.hasMapPoint(static_cast<std::int32_t>(point->first))) {
        ++point;
      } else {
        updatedMapPoints_.insert(point->first);
        point = mapPoints_.erase(point);
      }
    }
  }

  void setMesh(std::shared_ptr<const MeshData> mesh) override {
    // A null mesh leaves the previous one in place, and passing the same mesh again keeps the
    // existing wrapper, so successive outputs share one object.
    if (!mesh || (mesh_ && mesh_->mesh == mesh)) return;
    mesh_ = std::make_shared<MeshImpl>(std::move(mesh));
  }

  void publishOutput(bool finalMap) override {
    applyReleases();
    auto output = std::make_shared<quorlis::mapping::MapperOutput>();
    output->finalMap = finalMap;
    auto map = std::make_shared<quorlis::mapping::Map>();
    // Receivers get copies because the builder goes on changing poses and features, and dropping
    // images, in its own frames while an output may still be in use. The clones share the images,
    // so no pixels are copied.
    for (const auto& [id, built] : keyFrames_) {
      auto keyFrame = std::make_shared<quorlis::mapping::KeyFrame>(*built.keyFrame);
      keyFrame->frameSet = built.frameSet->clone();
      map->keyFrames.emplace(id, std::move(keyFrame));
    }
    map->mapPoints = mapPoints_;
    output->mesh = mesh_;
    output->map = std::move(map);
    // The id sets run from newest to oldest. Key frames are written in reverse and map points as
    // stored, so ids 7, 5, 2 come out as 2, 5, 7 for key frames and as 7, 5, 2 for map points.
    output->updatedKeyFrames.assign(updatedKeyFrames_.rbegin(), updatedKeyFrames_.rend());
    output->updatedMapPoints.assign(updatedMapPoints_.begin(), updatedMapPoints_.end());

    // Key frames added and removed again since the last publication have nothing to release.
    std::vector<std::shared_ptr<FrameSetImpl>> released;
    // Only key frames published for the first time are listed. The images of earlier ones were
    // already handed over for release with the output that first carried them.
    for (const std::int64_t id : newKeyFrames_) {
      const auto found = keyFrames_.find(id);
      if (found != keyFrames_.end()) released.push_back(found->second.frameSet);
    }
    newKeyFrames_.clear();
    updatedKeyFrames_.clear();
    updatedMapPoints_.clear();

    // Has to run before the sink branch, which moves the output away.
    if (callback_) callback_(output);
    if (sink_.hasMapperCallback()) {
      sink_.addMapperOutput(odometry::makeMapperOutputDelivery(
          std::move(output), [releases = releases_, finalMap, released = std::move(released)]() mutable {
            releases->push(std::move(released), finalMap);
          }));
    } else {
      // Without a delivery there is no completion to wait for, so the frame sets are queued at
      // once. For the final map this also lets waitIdle return. An output kept by the callback
      // still holds its images through its own frames.
      releases_->push(std::move(released), finalMap);
    }
  }

  void waitIdle() override {
    // Returns once an output published as final has been released, at once if that has already
    // happened. Without such an output it keeps waiting, so publishOutput(true) has to come first.
    std::unique_lock<std::mutex> lock(releases_->mutex);
    releases_->finalReleased.wait(lock, [this] { return releases_->finalMapReleased; });
  }

 private:
  // On the SLAM thread, before any frame is read.
  void applyReleases() {
    std::vector<std::shared_ptr<FrameSetImpl>> frameSets;
    {
      // The list is swapped out under the lock and worked through afterwards, so a completion
      // calling push does not wait while images are freed.
      std::lock_guard<std::mutex> lock(releases_->mutex);
      frameSets.swap(releases_->pending);
    }
    for (const auto& frameSet : frameSets) {
      for (const auto* frame : {&frameSet->primaryFrame, &frameSet->secondaryFrame,
                                &frameSet->rgbFrame, &frameSet->depthFrame}) {
        // Drops the builder's reference alone; copies already published keep theirs. Snapshots
        // made from now on show these key frames without images.
        if (*frame) builderFrame(*frame).image.reset();
      }
    }
  }

  const util::Transform& cameraToPrimary(std::size_t camera, std::int64_t keyFrameId) const {
    // The list is filled in the constructor and never changes afterwards, so returned references
    // stay valid for the builder's lifetime. A camera that was absent from the first frame set
    // cannot be added later.
    if (camera >= cameraToPrimary_.size()) {
      util::fail("key frame %lld needs camera %zu, but the first frame set had %zu camera(s)",
                 static_cast<long long>(keyFrameId), camera, cameraToPrimary_.size());
    }
    return cameraToPrimary_[camera];
  }

  // The camera that gives a loaded key frame's features their pixels: its frame's own.
  static const quorlis::Camera* pixelCamera(const BuiltKeyFrame& built, const Frame& frame) {
    // First camera id 0 marks a key frame of the running session, whose map camera converts to
    // pixels itself, hence null. This works only while the offset of loaded cameras is not 0.
    return built.firstCameraId == 0 ? nullptr : frame.cameraPose.camera.get();
  }

  // Poses, velocities, angular velocity and sparse features of a key frame's frames for the SLAM
  // key frame's current pose.
  void refreshFrames(const slam::SlamMap& map, const slam::KeyFrame& keyFrame,
                     BuiltKeyFrame& built) {
    const FrameSetImpl& frames = *built.frameSet;
    const slam::KeyFrameMotion& motion = frames.motion;
    // Checked first, so that a failure changes nothing.
    const util::Transform& primaryTransform = cameraToPrimary(0, keyFrame.id);
    const util::Transform* depthTransform =
        frames.depthFrame ? &cameraToPrimary(depthCameraIndex_, keyFrame.id) : nullptr;
    const util::Transform* secondaryTransform =
        frames.secondaryFrame ? &cameraToPrimary(1, keyFrame.id) : nullptr;

    // The motion is in key-frame coordinates, so it has to be rotated again whenever the pose
    // changes.
    const Eigen::Vector3d angularVelocity =
        util::rotateByQuaternion(keyFrame.pose.rotation, motion.angularVelocity);
    built.keyFrame->angularVelocity = {angularVelocity.x(), angularVelocity.y(),
                                       angularVelocity.z()};
    const double time = keyFrame.time;
    if (frames.primaryFrame) {
      Frame& primary = builderFrame(frames.primaryFrame);
      setFramePose(time, primary, keyFrame.pose, primaryTransform, motion);
      // Ids are collected in this call alone: it already covers the points seen by any camera of
      // the key frame, so the call for the secondary frame passes null.
      updateSparseFeatures(primary, &updatedMapPoints_, mapPoints_, map, keyFrame.id,
                           built.firstCameraId, pixelCamera(built, primary));
      // The rgb frame uses the primary camera object, so the results just computed are copied
      // instead of being derived again. The primary frame must therefore be finished first.
      if (frames.rgbFrame) {
        Frame& rgb = builderFrame(frames.rgbFrame);
        rgb.cameraPose.pose = primary.cameraPose.pose;
        rgb.cameraPose.velocity = primary.cameraPose.velocity;
        rgb.sparseFeatures = primary.sparseFeatures;
      }
    }
    if (depthTransform != nullptr) {
      setFramePose(time, builderFrame(frames.depthFrame), keyFrame.pose, *depthTransform, motion);
    }
    if (secondaryTransform != nullptr) {
      Frame& secondary = builderFrame(frames.secondaryFrame);
      setFramePose(time, secondary, keyFrame.pose, *secondaryTransform, motion);
      // The second camera's id follows directly after the first, for session cameras and loaded
      // ones alike.
      updateSparseFeatures(secondary, nullptr, mapPoints_, map, keyFrame.id,
                           built.firstCameraId + 1, pixelCamera(built, secondary));
    }
  }

  BuiltKeyFrame buildKeyFrame(const slam::KeyFrame& keyFrame, const tracker::FrameSet& frameSet,
                              const slam::KeyFrameMotion& motion, const slam::SlamMap& map) {
    const std::shared_ptr<const tracker::Camera> primaryModel =
        slam::cameraAt(frameSet, 0, scratch_);
    // Created once and then reused by every key frame. The aligner and undistorter caches are
    // keyed by the camera's address, so a new object per key frame would make each lookup miss and
    // the caches grow.
    if (!primaryCamera_) primaryCamera_ = std::make_shared<tracker::PublicCamera>(primaryModel);

    const std::shared_ptr<tracker::DepthFrame> depth = slam::slamDepthFrame(frameSet, scratch_);
    std::shared_ptr<util::Bitmap> depthImage;
    if (depth) {
      depthImage = depth->getImage();
      if (!depthImage) util::fail("no depth frame available");
      // Must come after primaryCamera_ is set, which it may reuse, and before the frame set is
      // made below, which takes its copy of depthRegistered_.
      if (!depthCamera_) makeDepthCamera(frameSet, *depth, *depthImage, primaryModel);
    }

    const std::shared_ptr<util::Bitmap> image0 = slam::imageAt(frameSet, 0);
    const std::shared_ptr<util::Bitmap> view0 =
        slam::selectedFrameCount(frameSet, scratch_) > 0 ? slam::imageViewAt(frameSet, 0, scratch_)
                                                         : nullptr;
    const std::shared_ptr<util::Bitmap> image1 = slam::imageAt(frameSet, 1);
    // When both indices give the same bitmap there is no second view, so no secondary frame is
    // made.
    const bool hasSecondary = image1 && image1 != image0;
    if (hasSecondary && !secondaryCamera_) {
      secondaryCamera_ =
          std::make_shared<tracker::PublicCamera>(slam::cameraAt(frameSet, 1, scratch_));
    }

    auto frames = std::make_shared<FrameSetImpl>(depthRegistered_, depthAlignerCache_,
                                                 undistorterCache_, motion);
    if (image0) frames->primaryFrame = newFrame(primaryCamera_, image0, kNoDepthScale);
    if (view0) frames->rgbFrame = newFrame(primaryCamera_, view0, kNoDepthScale);
    if (depth) frames->depthFrame = newFrame(depthCamera_, depthImage, depth->getDepthScale());
    if (hasSecondary) frames->secondaryFrame = newFrame(secondaryCamera_, image1, kNoDepthScale);

    auto result = std::make_shared<quorlis::mapping::KeyFrame>();
    result->id = keyFrame.id;
    result->frameSet = frames;
    // Only a starting value; refreshFrames writes the rotated one before the key frame is stored.
    result->angularVelocity = {0.0, 0.0, 0.0};
    if (keyFrame.pointCloud) result->pointCloud = std::make_shared<PointCloudImpl>(keyFrame.pointCloud);

    // A key frame without a primary frame has nothing to place its markers in.
    if (frames->primaryFrame) {
      // Done here and not in refreshFrames, because markers are appended and a refresh at each
      // pose change would add them again.
      addVisualMarkers(map, keyFrame.id, &builderFrame(frames->primaryFrame),
                       frames->rgbFrame ? &builderFrame(frames->rgbFrame) : nullptr,
                       frames->secondaryFrame ? &builderFrame(frames->secondaryFrame) : nullptr);
    }
    // Leaves firstCameraId at 0, the value for key frames of the running session.
    return {result, frames};
  }

  // The first key frame with depth decides whether the depth is registered to the primary
  // camera: it is in the layouts with a second stereo pair. Unregistered depth lies in the camera
  // that took it: the primary camera for the disparity of the first stereo pair, which the stereo
  // depth module attaches to its first frame, otherwise the second camera.
  void makeDepthCamera(const tracker::FrameSet& frameSet, const tracker::DepthFrame& depth,
                       const util::Bitmap& depthImage,
                       const std::shared_ptr<const tracker::Camera>& primaryModel) {
    depthRegistered_ = frameSet.hasSecondStereoPair();
    const std::shared_ptr<const tracker::Camera> depthModel = depth.getDepthCamera();
    // Groups as (registered or same camera) ? 0 : 1. The camera models are compared as objects,
    // not by their parameters.
    depthCameraIndex_ = depthRegistered_ || depthModel == primaryModel ? 0 : 1;
    if (!depthRegistered_) {
      depthCamera_ = std::make_shared<tracker::PublicCamera>(depthModel);
      return;
    }
    int width = 0, height = 0;
    primaryModel->getImageSize(width, height);
    // Sharing the primary camera object at equal size lets alignDepthFrame return the depth frame
    // unchanged, since it compares camera pointers. At any other size the depth needs a camera
    // scaled to its own image.
    if (depthImage.getWidth() == width && depthImage.getHeight() == height) {
      depthCamera_ = primaryCamera_;
    } else {
      depthCamera_ = std::make_shared<tracker::ScaledPublicCamera>(
          depthModel, depthImage.getWidth(), depthImage.getHeight());
    }
  }

  odometry::MapperOutputSink& sink_;
  // Destroyed last.
  Callback callback_;
  const std::shared_ptr<ReleaseQueue> releases_;
  std::map<std::int64_t, BuiltKeyFrame> keyFrames_;
  // Positions as of the latest refresh of a key frame that observes the point, not necessarily the
  // map's current ones.
  MapPointPositions mapPoints_;
  std::shared_ptr<MeshImpl> mesh_;
  std::map<std::int64_t, util::Transform, std::less<std::int64_t>,
           Eigen::aligned_allocator<std::pair<const std::int64_t, util::Transform>>>
      publishedPoses_;
  // These two sets gather ids between publications, removed ones included, and publishOutput
  // empties them.
  DescendingIds updatedMapPoints_;
  DescendingIds updatedKeyFrames_;
  DescendingIds newKeyFrames_;
  std::shared_ptr<const quorlis::Camera> primaryCamera_;
  std::shared_ptr<const quorlis::Camera> secondaryCamera_;
  std::shared_ptr<const quorlis::Camera> depthCamera_;
  const std::shared_ptr<DepthAlignerCache> depthAlignerCache_;
  const std::shared_ptr<UndistorterCache> undistorterCache_;
  TransformList cameraToPrimary_;
  // Fixed by the first key frame with depth and not revisited. Frame sets built earlier keep the
  // false they were given.
  bool depthRegistered_ = false;
  // The camera whose pose the depth frames take.
  std::size_t depthCameraIndex_ = 0;
  // A buffer lent to the frame-set helpers to save allocations. Its contents hold only until the
  // next call that receives it.
  slam::FrameList scratch_;
};

}  // namespace

std::unique_ptr<MapperOutputBuilder> MapperOutputBuilder::create(
    odometry::MapperOutputSink& sink, Callback callback, const tracker::FrameSet& firstFrameSet) {
  return std::make_unique<MapperOutputBuilderImpl>(sink, std::move(callback), firstFrameSet);
}

}  // namespace mapping
