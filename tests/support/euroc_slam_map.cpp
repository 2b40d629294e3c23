/*
 * Turns the feature sequence into a map of key frames, constraints, points and observations. A key
 * frame is begun, given its true pose, linked to the one before, filled with observations and then
 * committed. Points come into being at their first sighting, so their positions depend on the pose
 * already set on that key frame.
 */
#include "tests/support/euroc_slam_map.h"

#include <array>

#include "camera/camera.h"

namespace test_support {
namespace {

constexpr float kPlacementDistance = 3.0f;
// Variances of the chain's relative poses: rotation (rad²), then translation (m²).
constexpr float kRotationVariance = 1e-4f;
constexpr float kTranslationVariance = 1e-2f;

std::array<float, 18> diagonalWeights() {
  std::array<float, 18> weights{};
  for (int i = 0; i < 3; ++i) {
    // Two row-major 3x3 blocks in one array: the diagonal of the first is at 0, 4 and 8, that of
    // the second at 9, 13 and 17. The rest stays zero.
    weights[4 * i] = kRotationVariance;
    weights[9 + 4 * i] = kTranslationVariance;
  }
  return weights;
}

}  // namespace

std::unique_ptr<slam::SlamMap> buildEurocSlamMap(const EurocFeatureSequence& sequence,
                                                 std::size_t stride) {
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  slam::CameraRecord& camera = map->addCamera(0);
  const tracker::CameraDescription description = sequence.rig.cameras.at(0)->getDescription();
  const double intrinsics[4] = {description.focalLengthX, description.focalLengthY,
                                description.principalPointX, description.principalPointY};
  camera.model = slam::createCameraModel(slam::kPinholeModelKind, intrinsics, 4);
  camera.transform = util::Transform::fromMatrix(sequence.rig.imuToCamera.at(0));
  const util::Transform cameraToBody = util::Transform::inverse(camera.transform);

  // Ids start at 1, so -1 marks that there is no earlier key frame to link to.
  std::int32_t previous = -1;
  // The stride must be at least 1 for the loop to advance. A stride of 10 takes frames 0, 10, 20
  // with ids 1, 11, 21.
  for (std::size_t frame = 0; frame < sequence.features.size(); frame += stride) {
    const std::int32_t id = eurocKeyFrameId(frame);
    const TimedPose& truth = sequence.truth.at(frame);
    slam::KeyFrame& keyFrame = *map->beginKeyFrame(id);
    keyFrame.frameNumber = static_cast<std::int32_t>(frame);
    keyFrame.time = sequence.frameTimes.at(frame);
    keyFrame.pose = util::Transform::make(truth.position, truth.imuToWorld);
    keyFrame.odometryPose = keyFrame.pose;
    if (previous >= 0) {
      const slam::KeyFrame& before = *map->setPreviousKeyFrame(id, previous).previous;
      // The relative pose takes the previous body frame into the current one: unrotated bodies at
      // x = 1 and then x = 3 give a translation of -2.
      map->addConstraint(previous, id)
          .setRelativePose(
              util::Transform::compose(util::Transform::inverse(keyFrame.pose), before.pose),
              diagonalWeights());
    }
    for (const api::MonoFeature& feature : sequence.features.at(frame)) {
      // Only the first sighting places the point; later key frames add an observation and leave
      // the position alone.
      if (!map->hasMapPoint(feature.id)) {
        Eigen::Vector3d bearing;
        camera.model->pixelToBearing(Eigen::Vector2f(feature.x, feature.y), bearing);
        // Camera to body here, then body to world with the key frame's pose below.
        const Eigen::Vector3d inBody =
            cameraToBody.translation + cameraToBody.rotation * (kPlacementDistance * bearing);
        map->addMapPoint(feature.id).position =
            keyFrame.pose.translation + keyFrame.pose.rotation * inBody;
      }
      map->addObservation(id, feature.id).entries.push_back({0, feature.x, feature.y});
    }
    // Closes the key frame begun above, once its link and observations are in place.
    map->commitPendingKeyFrame();
    previous = id;
  }
  return map;
}

}  // namespace test_support
