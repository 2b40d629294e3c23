/*
 * Picks the key frame that leaves when the VIO window overflows, and converts key frames into
 * odometry output. marginalizeIfNeeded counts the linked chain, tries its rules in turn and passes
 * the chosen position to marginalizeAt, which resolves positions to ids and leaves the removal to
 * the marginalization module. Positions shift with each removal, so they hold only within one
 * call. The output half reads the map without changing it and fills buffers drawn from pools.
 */
#include "slam/vio/vio_window.h"

#include <algorithm>
#include <vector>

#include <Eigen/Geometry>

#include "camera/slam_camera_model.h"
#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/key_frame_novelty.h"
#include "slam/marginalization/marginalization_module.h"
#include "slam/vio/pose_trail_module.h"
#include "slam/vio/vio_records.h"
#include "util/allocator.h"

namespace slam {
namespace {

// The id of the committed key frame at `position` counted from the newest (0), -1 when the map
// is shorter.
std::int32_t idAtPosition(SlamMap& map, std::int32_t position) {
  // marginalizeAt relies on this for the newest key frame, whose newer neighbour would be position
  // -1.
  if (position < 0) return -1;
  std::int32_t p = 0;
  for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
    if (p++ == position) return id;
  }
  return -1;
}

// The parts are named one by one because Eigen stores a quaternion as x, y, z, w, while the output
// wants w first. A rotation with w 0.8 and z 0.6 becomes (0.8, 0, 0, -0.6).
Eigen::Vector4d conjugateWxyz(const Eigen::Quaterniond& rotation) {
  return {rotation.w(), -rotation.x(), -rotation.y(), -rotation.z()};
}

class VioMapperMarginalizationImpl : public VioMapperMarginalization {
 public:
  VioMapperMarginalizationImpl(const odometry::Parameters& parameters,
                               const VariableSet* mergedVariables)
      : parameters_(&parameters),
        mergedVariables_(mergedVariables),
        module_(createMarginalizationModule(
            parameters,
            mergedVariables == nullptr || parameters.slam.mappingPermanentMarginalization)) {}

  bool marginalizeIfNeeded(SlamMap& map) override {
    const odometry::OdometryParameters& odometry = parameters_->odometry;
    const odometry::SlamParameters& slam = parameters_->slam;
    const std::int32_t n = chainCount(map);
    const std::int32_t windowSize = odometry.cameraTrailLength;
    if (n <= windowSize) return true;

    bool failed = false;
    // Position 1 exists as long as cameraTrailLength is at least 1, since n exceeds it here.
    const std::int32_t secondNewest = idAtPosition(map, 1);
    const KeyFrame& candidate = map.keyFrame(secondNewest, true);
    if (!isNovelKeyFrame(map, candidate, 0, slam.vioNovelKeyFrameDistance,
                         slam.novelKeyFrameAngle) &&
        !isProtected(secondNewest)) {
      marginalizeAt(map, 1, failed);
      return !failed;
    }

    const std::int32_t depth = odometry.sparseFrameCount;
    const std::int32_t band = odometry.sparseFrameOffset;
    const std::int32_t divisor = odometry.sparseFrameStride;
    // A divisor of 1 would make every id divisible and 0 would divide by zero; both switch the
    // rule off.
    if (band > 0 && divisor > 1) {
      // With W 20, B 6 and A 3 the search starts at 20 - 1 - 6 - 3 = 10 and runs to the oldest. If
      // ids 30 down to 10 are held and the divisor is 4, position 10 is id 20 and stays, so
      // position 11, id 19, goes. Without the clamp a negative position would yield id -1, which
      // passes the divisor test but names no key frame to remove.
      for (std::int32_t p = std::max(0, windowSize - 1 - band - depth); p < n; ++p) {
        const std::int32_t id = idAtPosition(map, p);
        if (id % divisor != 0 && !isProtected(id)) {
          marginalizeAt(map, p, failed);
          return !failed;
        }
      }
    }

    const std::int32_t count = ++counter_;
    const std::int32_t oldest = n - 1;
    std::int32_t position = oldest;
    // With depth 3 and oldest 20, counts 1, 3, 5 and 7 give position 17, counts 2 and 6 give 18,
    // count 4 gives 19, and count 8 has no low bit set, so the oldest goes. Depth 0 always picks
    // the oldest.
    for (std::int32_t bit = 0; bit < depth; ++bit) {
      if ((count >> bit) & 1) {
        position = oldest - depth + bit;
        break;
      }
    }
    if (isProtected(idAtPosition(map, position))) {
      position = oldest;
      // Looks for a substitute from position W towards the newest and stops at 1, so the newest is
      // not taken; if all of these are protected, position stays at the oldest.
      for (std::int32_t q = windowSize; q >= 1; --q) {
        if (!isProtected(idAtPosition(map, q))) {
          position = q;
          break;
        }
      }
    }
    marginalizeAt(map, position, failed);
    return !failed;
  }

  void onResultMerged(SlamMap& map) override { module_->syncWithPermanentPrior(map); }

  void marginalizeAt(SlamMap& map, std::int32_t position, bool& failed) override {
    failed = false;
    const std::int32_t targetId = idAtPosition(map, position);
    if (targetId < 0) return;
    const std::int32_t newerId = idAtPosition(map, position - 1);
    std::int32_t anchorId = -1;
    if (mergedVariables_ == nullptr) {
      // With mappingInterval 5 this is position 4, the fifth-newest key frame; a shorter map gives
      // -1. With merged variables the newest protected key frame serves instead, and -1 again
      // stands for none.
      anchorId = idAtPosition(map, parameters_->slam.mappingInterval - 1);
    } else {
      for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
        if (isProtected(id)) {
          anchorId = id;
          break;
        }
      }
    }
    failed = !module_->removeKeyFrame(map, map.keyFrame(targetId, false), newerId, anchorId);
  }

 private:
  // The key frames of the VIO chain. With merged results that drop detached key frames, the key
  // frames that no successor links to (the newest aside) leave the map unless protected, and
  // no detached key frame counts.
  std::int32_t chainCount(SlamMap& map) {
    const auto count = static_cast<std::int32_t>(map.keyFrameCount());
    if (mergedVariables_ == nullptr || !parameters_->slam.mappingDropDetachedKeyFrames) {
      return count;
    }
    detached_.clear();
    std::int32_t detachedCount = 0;
    const KeyFrame* previous = nullptr;
    // A key frame is detached when the next one in the map does not point back to it. With ids 4,
    // 5, 6, 7 where 6 links to 4, id 5 is detached and the result is 4 - 1 = 3, even if 5 is
    // protected and stays.
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      if (previous != nullptr && keyFrame.previous != previous) {
        ++detachedCount;
        if (!isProtected(previous->id)) detached_.push_back(previous->id);
      }
      previous = &keyFrame;
    }
    // Removal waits until the walk is over, since erasing during it could invalidate the iterator
    // or the pointer in previous.
    for (const std::int32_t id : detached_) map.removeKeyFrame(id, false);
    return count - detachedCount;
  }

  bool isProtected(std::int32_t id) const {
    return mergedVariables_ != nullptr &&
           mergedVariables_->contains(VariableKey{VariableKind::KEY_FRAME, id});
  }

  const odometry::Parameters* parameters_;
  const VariableSet* mergedVariables_;
  std::unique_ptr<MarginalizationModule> module_;
  // Advances only when the spacing rule is reached, so its rhythm follows those calls, not frames.
  std::int32_t counter_ = 0;
  std::vector<std::int32_t> detached_;
};

class PoseTrailStoreImpl : public PoseTrailStore {
 public:
  explicit PoseTrailStoreImpl(const PoseTrailModule& poseTrail)
      : poseTrail_(&poseTrail),
        trailPool_("VEK SLAM pose trail store"),
        pointPool_("VEK SLAM point cloud store") {}

  void resetOutput(odometry::Output& output) override { output.reset(); }

  void keyFramePose(const KeyFrame& keyFrame, std::array<double, 3>& position,
                    std::array<double, 4>& orientation) override {
    const Eigen::Vector3d& t = keyFrame.pose.translation;
    position = {t.x(), t.y(), t.z()};
    const Eigen::Vector4d q = conjugateWxyz(keyFrame.pose.rotation);
    orientation = {q(0), q(1), q(2), q(3)};
  }

  void fillOutput(const SlamMap& map, const KeyFrame& newest, const VioImuSample& sample,
                  bool resultFlag, bool failed, odometry::Output& output) override {
    // Time and pose are set for every status; the early returns below leave trail, features and
    // inertial values untouched. Failure is tested first, so a failed step reads as lost even
    // after resultFlag was set.
    output.time = newest.time;
    output.setPosition(newest.pose.translation);
    output.setOrientation(conjugateWxyz(newest.pose.rotation));
    if (failed) {
      output.status = static_cast<std::int32_t>(odometry::OutputStatus::LOST);
      output.trackingQuality = 0.0f;
      return;
    }
    if (!resultFlag) {
      output.status = static_cast<std::int32_t>(odometry::OutputStatus::INITIALIZING);
      return;
    }
    output.status = static_cast<std::int32_t>(odometry::OutputStatus::TRACKING);
    // Key frames made with imuFactorsDisabled have no inertial state to look up.
    if (map.hasInertialState(newest.id)) fillInertialState(map, newest, sample, output);

    std::shared_ptr<odometry::PoseTrailList> trail = trailPool_.next();
    // A pooled list may still hold an earlier output's entries.
    trail->clear();
    for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
      if (id == newest.id) continue;
      odometry::PoseTrailEntry& entry = trail->emplace_back();
      entry.time = keyFrame.time;
      entry.frameIndex = keyFrame.frameNumber;
      entry.position = keyFrame.pose.translation;
      entry.orientation = conjugateWxyz(keyFrame.pose.rotation);
    }
    output.setPoseTrail(std::move(trail));

    output.features = pointPool_.next();
    odometry::OutputFeatureList& points = *output.features;
    points.clear();
    for (const Observation& observation : map.observationsOf(newest.id)) {
      const MapPoint& mapPoint = map.mapPoint(observation.mapPointId);
      const std::int32_t track = poseTrail_->trackOfMapPoint(mapPoint.id);
      odometry::OutputFeature point;
      // Track 12 is reported as id 12 with code 1, while map point 57 without a track becomes -57
      // with code 3. A map point id of -8 without a track becomes 8 with code 1.
      if (track > 0) {
        point.id = track;
        point.code = 1;
      } else {
        point.id = -mapPoint.id;
        point.code = mapPoint.id < 0 ? 1 : 3;
      }
      if (observation.entries.empty()) continue;
      const ObservationEntry& entry = observation.entries.front();
      Eigen::Vector2f pixel;
      // The first entry alone gives the pixel; a point whose conversion fails is left out of the
      // list.
      if (!map.camera(entry.cameraId).model->modelToPixel({entry.x, entry.y}, pixel)) continue;
      point.pixelX = pixel.x();
      point.pixelY = pixel.y();
      point.position = mapPoint.position;
      points.push_back(point);
    }
  }

 private:
  static void fillInertialState(const SlamMap& map, const KeyFrame& newest,
                                const VioImuSample& sample, odometry::Output& output) {
    const InertialState& state = map.inertialState(newest.id);
    const Eigen::Vector3d velocity(state.values[0], state.values[1], state.values[2]);
    const Eigen::Vector3d gyroscopeBias(state.values[3], state.values[4], state.values[5]);
    const Eigen::Vector3d accelerometerBias(state.values[6], state.values[7], state.values[8]);
    output.setVelocity(velocity);
    output.setVelocityCovariance(Eigen::Matrix3d::Zero());
    output.setAccelerometerBias(accelerometerBias, Eigen::Vector3d::Zero());
    output.setGyroscopeBias(gyroscopeBias, Eigen::Vector3d::Zero());
    output.setAccelerometerTransform(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero());
    for (int i = 0; i < 3; ++i) {
      // The mapper has already taken the fixed offsets off the sample, so just the estimated bias
      // is subtracted: 9.9 with a bias of 0.1 gives 9.8. Gravity is still contained in the result.
      output.acceleration(i) = sample.accelerometer[i] - static_cast<float>(accelerometerBias(i));
    }
    const Eigen::Vector3d rate =
        Eigen::Vector3d(sample.gyroscope[0], sample.gyroscope[1], sample.gyroscope[2]) -
        gyroscopeBias;
    // Unlike the acceleration, which keeps the sample's axes, the rate is turned by the key
    // frame's rotation.
    output.angularVelocity = util::rotateByQuaternion(newest.pose.rotation, rate).cast<float>();
  }

  const PoseTrailModule* poseTrail_;
  util::Allocator<odometry::PoseTrailList> trailPool_;
  util::Allocator<odometry::OutputFeatureList> pointPool_;
};

}  // namespace

std::unique_ptr<VioMapperMarginalization> VioMapperMarginalization::create(
    const odometry::Parameters& parameters, const VariableSet* mergedVariables) {
  return std::make_unique<VioMapperMarginalizationImpl>(parameters, mergedVariables);
}

std::unique_ptr<PoseTrailStore> PoseTrailStore::create(const odometry::Parameters& /*parameters*/,
                                                       const PoseTrailModule& poseTrail) {
  return std::make_unique<PoseTrailStoreImpl>(poseTrail);
}

}  // namespace slam
