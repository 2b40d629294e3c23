/*
 * Copies what the map knows about a key frame into its public frames: pose and velocity, sparse
 * features and AprilTag markers. The three public functions do not depend on each other and change
 * nothing but their output arguments. Measurements are stored in the map camera's model
 * coordinates, so they go through a toPixel overload first, and one that cannot be converted is
 * dropped without an error. Features are replaced on each call while markers are appended, so a
 * frame may be refreshed repeatedly but should get its markers once.
 */
#include "slam/outputs/internal/key_frame_assembly.h"

#include <array>

#include "slam/map/slam_map.h"
#include "util/value_conversions.h"

namespace mapping {
namespace {

quorlis::Vector3d toPublic(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// The pixel of a measurement of the map camera; false when the conversion fails.
bool toPixel(const slam::CameraRecord& camera, float x, float y,
             quorlis::PixelCoordinates& pixel) {
  Eigen::Vector2f converted;
  if (!camera.model->modelToPixel(Eigen::Vector2f(x, y), converted)) return false;
  pixel = {converted.x(), converted.y()};
  return true;
}

// The pixel of a measurement of the map camera through another camera.
bool toPixel(const slam::CameraRecord& camera, float x, float y, const quorlis::Camera& pixelCamera,
             quorlis::PixelCoordinates& pixel) {
  // The map camera's model turns the measurement into a point on the plane z = 1, which serves as
  // the ray that the other camera projects.
  Eigen::Vector2d normalized;
  if (!camera.model->unproject(Eigen::Vector2f(x, y), normalized)) return false;
  return pixelCamera.rayToPixel({normalized.x(), normalized.y(), 1.0}, pixel);
}

// The map camera of an index when it exists and has a model.
const slam::CameraRecord* mapCamera(const slam::SlamMap& map, std::int32_t index) {
  // The index is tested before the lookup, so an unknown camera and one without a model both come
  // back as null and callers need a single check.
  if (!map.hasCamera(index)) return nullptr;
  const slam::CameraRecord& camera = map.camera(index);
  return camera.model ? &camera : nullptr;
}

}  // namespace

void setFramePose(double time, quorlis::mapping::Frame& frame,
                  const util::Transform& keyFramePose, const util::Transform& cameraToPrimary,
                  const slam::KeyFrameMotion& motion) {
  const util::Transform cameraToWorld = util::Transform::compose(keyFramePose, cameraToPrimary);
  frame.cameraPose.pose =
      quorlis::Pose::fromMatrix(time, util::transposed4(util::Transform::toMatrix(cameraToWorld)));
  const Eigen::Vector3d velocity = util::rotateByQuaternion(keyFramePose.rotation, motion.velocity);
  const Eigen::Vector3d angularVelocity =
      util::rotateByQuaternion(keyFramePose.rotation, motion.angularVelocity);
  // The offset from key frame to camera in world axes. An arm of (0.1, 0, 0) and an angular
  // velocity of (0, 0, 2) add (0, 0.2, 0) to the velocity; with an identity camera transform the
  // arm is zero.
  const Eigen::Vector3d leverArm = cameraToWorld.translation - keyFramePose.translation;
  frame.cameraPose.velocity = toPublic(velocity + angularVelocity.cross(leverArm));
}

void updateSparseFeatures(quorlis::mapping::Frame& frame, DescendingIds* collect,
                          MapPointPositions& positions, const slam::SlamMap& map,
                          std::int32_t keyFrameId, std::int32_t cameraId,
                          const quorlis::Camera* pixelCamera) {
  // Cleared before the camera check, so a frame whose map camera is missing ends up without
  // features instead of keeping old ones. In that case no ids are collected either.
  frame.sparseFeatures.clear();
  const slam::CameraRecord* camera = mapCamera(map, cameraId);
  if (camera == nullptr) return;
  for (const slam::Observation& observation : map.observationsOf(keyFrameId)) {
    const std::int64_t id = observation.mapPointId;
    if (collect != nullptr) collect->insert(id);
    for (const slam::ObservationEntry& entry : observation.entries) {
      quorlis::PixelCoordinates pixel;
      // Each matching entry makes its own feature, so two entries of one camera give two features
      // with the same id.
      if (entry.cameraId != cameraId) continue;
      const bool converted = pixelCamera != nullptr
                                 ? toPixel(*camera, entry.x, entry.y, *pixelCamera, pixel)
                                 : toPixel(*camera, entry.x, entry.y, pixel);
      if (!converted) continue;
      const quorlis::Vector3d position = toPublic(map.mapPoint(observation.mapPointId).position);
      // Overwrites an earlier position, so a point that has moved in the map is brought up to date
      // here.
      positions[id] = position;
      frame.sparseFeatures.push_back(quorlis::FeaturePoint{id, pixel, position, 0});
    }
  }
}

void addVisualMarkers(const slam::SlamMap& map, std::int32_t keyFrameId,
                      quorlis::mapping::Frame* primary, quorlis::mapping::Frame* rgb,
                      quorlis::mapping::Frame* secondary) {
  for (const slam::AprilTagDetection& detection : map.detectionsOf(keyFrameId)) {
    const slam::CameraRecord* camera = mapCamera(map, detection.cameraIndex);
    if (camera == nullptr || detection.corners.size() < 4) continue;
    quorlis::mapping::VisualMarker marker{};
    bool converted = toPixel(*camera, detection.centerX, detection.centerY, marker.center);
    // Stops at the first corner that fails; the partly filled marker is then discarded, since
    // nothing is appended before all five points are converted.
    for (int i = 0; i < 4 && converted; ++i) {
      converted = toPixel(*camera, detection.corners[i].x(), detection.corners[i].y(),
                          marker.corners[i]);
    }
    if (!converted) continue;
    marker.id = detection.tagId;
    marker.size = detection.markerSize;
    marker.hasPose = detection.hasPose;
    // Filled in whatever hasPose says, so readers must check that flag before using the pose. Its
    // time is always 0.
    marker.pose =
        quorlis::Pose::fromMatrix(0.0, util::transposed4(util::Transform::toMatrix(detection.tagPose)));
    // The primary and rgb frames receive the same pixels, so they must share one camera.
    // Detections from cameras other than 0 and 1 are dropped.
    if (detection.cameraIndex == 0) {
      if (primary != nullptr) primary->visualMarkers.push_back(marker);
      if (rgb != nullptr) rgb->visualMarkers.push_back(marker);
    } else if (detection.cameraIndex == 1 && secondary != nullptr) {
      secondary->visualMarkers.push_back(marker);
    }
  }
}

}  // namespace mapping
