/*
 * Turns each odometry result into a public output: it moves the IMU pose and motion to the output
 * frame, fills an object from the pool, adds a global pose when the result has one, and passes the
 * output to the recorder and the output processor. The object is taken under outputMutex, filled
 * without the lock while nobody else can see it, and published under the lock again. The same
 * mutex guards the travelled distance and the debug JSON, which carry over from one result to the
 * next.
 */
#include "api/output_conversion.h"

#include <cmath>
#include <cstdio>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.h"
#include "api/output_json.h"
#include "api/output_processor.h"
#include "api/session_recorder.h"
#include "api/value_conversions.h"
#include "camera/public_camera.h"
#include "odometry/core/output.h"
#include "odometry/modules/visualization_sink.h"
#include "util/errors.h"
#include "util/value_conversions.h"

namespace api {
namespace {

// Translations shorter than this (squared, m²) count as a pure rotation.
constexpr double kMinLeverArmSquared = 1e-12;
// Results closer in time than this do not update the travelled distance.
constexpr double kDistanceUpdateInterval = 0.5;

// Compares without tolerance, so a transform that is off by rounding alone takes the full
// computation. A NaN entry is unequal to everything and gives false.
bool isExactIdentity(const Eigen::Matrix4d& matrix) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (matrix(r, c) != (r == c ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

// The Eigen constructor takes w first, matching the (w, x, y, z) order used here. An all-zero
// quaternion yields the identity matrix.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d& q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

quorlis::Vector3d toApi(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// Copies by row and column index because Eigen stores its matrices by column.
quorlis::Matrix3d toApi(const Eigen::Matrix3d& m) {
  quorlis::Matrix3d result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) result[r][c] = m(r, c);
  }
  return result;
}

nlohmann::json vectorJson(const Eigen::Vector3d& v) { return vector3ToJson(toApi(v)); }

// The first result that finds no output object says so; the later ones are lost quietly until the
// pool hands out an object again.
void warnDryPool(bool& dry, const char* type) {
  if (dry) return;
  dry = true;
  std::fprintf(stderr, "Quorlis ERROR: Out of output objects. Do not store %s!\n", type);
}

}  // namespace

quorlis::Pose toOutputPose(const Eigen::Matrix4d& imuToOutput, double time,
                           const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
  if (isExactIdentity(imuToOutput)) return toApiPose(time, position, orientation);
  Eigen::Matrix4d worldToOutput = Eigen::Matrix4d::Identity();
  // An all-zero quaternion means there is no orientation yet; worldToOutput then stays the
  // identity and the result is the world origin, whatever the position. A NaN quaternion does
  // enter the branch, since NaN != 0 is true, and is caught by the check below.
  if (orientation.squaredNorm() != 0.0) {
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d rotation = rotationOf(orientation);
    worldToImu.topLeftCorner<3, 3>() = rotation;
    // World to IMU is x_imu = R (x - p), hence the translation -R p. With R the identity and p =
    // (1, 2, 3) it is (-1, -2, -3).
    worldToImu.topRightCorner<3, 1>() = -rotation * position;
    worldToOutput = imuToOutput * worldToImu;
  }
  // The translation of the inverse is the output frame's origin in world coordinates. Continuing
  // the example with an imuToOutput translation of (0, 0, 1), worldToOutput has (-1, -2, -2) and
  // the position becomes (1, 2, 2).
  const Eigen::Vector3d outputPosition = worldToOutput.inverse().topRightCorner<3, 1>();
  // This still maps world to output coordinates, the same direction as the IMU quaternion handed
  // to toApiPose above. Its sign may differ from the input's, but q and -q are the same rotation.
  const Eigen::Quaterniond q(Eigen::Matrix3d(worldToOutput.topLeftCorner<3, 3>()));
  const Eigen::Vector4d outputOrientation(q.w(), q.x(), q.y(), q.z());
  util::checkConsistency(!outputPosition.hasNaN() && !outputOrientation.hasNaN(), 1907);
  return toApiPose(time, outputPosition, outputOrientation);
}

std::pair<quorlis::Vector3d, quorlis::Vector3d> toOutputMotion(
    const Eigen::Matrix4d& imuToOutput, const Eigen::Vector3d& /*position*/,
    const Eigen::Vector4d& orientation, const Eigen::Vector3d& velocity,
    const Eigen::Vector3d& angularVelocity, const Eigen::Vector3d& acceleration) {
  const Eigen::Vector3d t = imuToOutput.topRightCorner<3, 1>();
  if (t.squaredNorm() < kMinLeverArmSquared) return {toApi(velocity), toApi(acceleration)};
  // The output origin solves M x + t = 0, so x = -Mᵀ t; the transpose is the inverse because M is
  // a rotation. For M the identity and t = (0, 0, 1) this is (0, 0, -1).
  const Eigen::Vector3d leverArmImu = -imuToOutput.topLeftCorner<3, 3>().transpose() * t;
  // The transpose takes IMU to world coordinates, the frame of the velocities.
  const Eigen::Vector3d leverArm = rotationOf(orientation).transpose() * leverArmImu;
  const Eigen::Vector3d tangential = angularVelocity.cross(leverArm);
  // The centripetal acceleration of a point rotating with the body.
  const Eigen::Vector3d centripetal = angularVelocity.cross(tangential);
  // The sums are turned into Vector3d explicitly because an Eigen expression converts to either
  // matrix type, which would make the toApi overloads ambiguous.
  return {toApi(Eigen::Vector3d(velocity + tangential)),
          toApi(Eigen::Vector3d(acceleration + centripetal))};
}

void InternalAPIImplementation::onOdometryOutput(const odometry::Output& result) {
  const odometry::Parameters& parameters = debugParameters.parameters;
  const Eigen::Map<const Eigen::Matrix4d> mapped(parameters.imuToOutput.data());
  const Eigen::Matrix4d imuToOutput = mapped;

  std::shared_ptr<InternalAPI::Output> output;
  std::shared_ptr<const OutputCameraSnapshot> cameras;
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    output = outputPool.tryNext();
    // The shared pointer keeps this snapshot alive after the lock is released, so transforms and
    // cameras come from the same one.
    cameras = outputCameraSnapshot;
    if (!output) {
      warnDryPool(outputPoolDry, "VioOutput");
      // The whole result is dropped here: it is neither recorded nor queued, and the distance is
      // not updated.
      return;
    }
    outputPoolDry = false;
  }

  // A reused object still holds an earlier result, so a member not assigned or cleared below would
  // show old data.
  output->tag = result.tag;
  output->cameraToOutput = cameras->cameraToOutput;
  output->cameras.clear();
  // The frame cameras stand in when there are no output cameras.
  if (!cameras->outputCameras.empty()) {
    output->cameras = cameras->outputCameras;
  } else {
    output->cameras.assign(cameras->frameCameras.begin(), cameras->frameCameras.end());
  }
  const std::int32_t trailSize = result.poseTrailSize();
  output->poseTrail.clear();
  output->poseTrail.reserve(static_cast<std::size_t>(trailSize));
  for (std::int32_t i = 0; i < trailSize; ++i) {
    output->poseTrail.push_back(toOutputPose(imuToOutput, result.poseTrailTime(i),
                                             result.poseTrailPosition(i),
                                             result.poseTrailOrientation(i)));
  }
  // The IMU pose is kept beside the converted one: the motion, the forward direction and the
  // travelled distance below are computed from it.
  const Eigen::Vector3d position = result.getPosition();
  const Eigen::Vector4d orientation = result.getOrientation();
  output->pose = toOutputPose(imuToOutput, result.time, position, orientation);
  output->featurePoints.clear();
  if (result.features) {
    for (const odometry::OutputFeature& feature : *result.features) {
      quorlis::FeaturePoint point;
      point.id = feature.id;
      point.pixelCoordinates = {feature.pixelX, feature.pixelY};
      point.position = toApi(feature.position);
      point.pointKind = feature.code;
      output->featurePoints.push_back(point);
    }
  }
  output->status = odometry::toApiTrackingStatus(static_cast<std::uint32_t>(result.status));
  const Eigen::Vector3d angularVelocity = result.angularVelocity.cast<double>();
  std::tie(output->velocity, output->acceleration) =
      toOutputMotion(imuToOutput, position, orientation, result.getVelocity(), angularVelocity,
                     result.acceleration.cast<double>());
  // Needs no lever arm, since every point of a rigid body turns at the same rate.
  output->angularVelocity = toApi(angularVelocity);
  output->positionCovariance = toApi(result.getPositionCovariance());
  output->velocityCovariance = toApi(result.getVelocityCovariance());

  if (result.hasEnuReference && result.hasGlobalPose) {
    std::shared_ptr<GnssVioOutputImpl> global;
    {
      std::lock_guard<std::mutex> lock(outputMutex);
      global = gnssOutputPool.tryNext();
      if (!global) {
        warnDryPool(gnssOutputPoolDry, "GnssVioOutput");
        // Drops the finished VIO output too, so none is published with its global pose missing.
        return;
      }
      gnssOutputPoolDry = false;
    }
    // Uses the converted position, so the coordinates are those of the output frame, not the IMU.
    global->coordinates = result.enuReference.enuToWgs(output->pose.position);
    global->orientation = output->pose.orientation;
    global->velocity = output->velocity;
    global->angularVelocity = output->angularVelocity;
    global->enuPositionCovariance = output->positionCovariance;
    global->velocityCovariance = output->velocityCovariance;
    global->status = odometry::toApiGnssVioStatus(static_cast<std::uint32_t>(result.globalStatus));
    global->cameraToOutput = output->cameraToOutput;
    global->cameras = output->cameras;
    // The IMU orientation, not the output frame's, because forwardDirection is given in IMU axes
    // and the two are multiplied together.
    global->worldToDeviceOrientation = orientation;
    global->forwardDirection = {parameters.imuForward[0], parameters.imuForward[1],
                                parameters.imuForward[2]};
    global->outputTime = output->pose.time;
    output->globalPose = std::move(global);
  } else {
    // Removes the global pose a reused output may still hold.
    output->globalPose.reset();
  }

  // Held to the end of the function, so outputs are recorded and queued one at a time. When the
  // processor runs without output threads, the output callback also runs under this lock.
  std::lock_guard<std::mutex> lock(outputMutex);
  // Adds straight lines between positions over half a second apart, which keeps small jitter from
  // adding up. After an update at 10.0 s, a result at 10.4 s is skipped and one at 10.6 s counts
  // from the position at 10.0 s.
  if (result.time - distanceUpdateTime > kDistanceUpdateInterval) {
    const Eigen::Vector3d d = position - distanceUpdatePosition;
    // Leaves out height: a step of (3, 4, 12) adds 5 here and 13 to the full distance.
    travelledDistanceXY += std::sqrt(d.x() * d.x() + d.y() * d.y());
    travelledDistance += d.norm();
    distanceUpdateTime = result.time;
    distanceUpdatePosition = position;
  }
  if (parameters.odometry.outputJsonExtras) {
    // A reference to a member that outlives the call, so keys not written this time stay in the
    // document.
    nlohmann::json& doc = outputDebugJson;
    doc["positionCovariance"] = matrix3ToJson(output->positionCovariance);
    doc["velocityCovariance"] = matrix3ToJson(output->velocityCovariance);
    doc["focalLength"] = static_cast<double>(result.focalLength);
    doc["travelledDistance"] = travelledDistance;
    doc["travelledDistanceXY"] = travelledDistanceXY;
    doc["biasMean"]["gyroscopeAdditive"] = vectorJson(result.getGyroscopeBias());
    doc["biasMean"]["accelerometerAdditive"] = vectorJson(result.getAccelerometerBias());
    doc["biasMean"]["accelerometerTransform"] = vectorJson(result.getAccelerometerTransform());
    doc["biasCovarianceDiagonal"]["gyroscopeAdditive"] =
        vectorJson(result.getGyroscopeBiasVariance());
    doc["biasCovarianceDiagonal"]["accelerometerAdditive"] =
        vectorJson(result.getAccelerometerBiasVariance());
    doc["biasCovarianceDiagonal"]["accelerometerTransform"] =
        vectorJson(result.getAccelerometerTransformVariance());
    doc["stationaryImu"] = result.stationaryImu;
    doc["stationaryVisual"] = result.stationaryVisual;
    doc["trackingQuality"] = static_cast<double>(result.trackingQuality);
    if (result.hasAboveGroundLevel) doc["aboveGroundLevelMeters"] = result.aboveGroundLevelMeters;
    if (parameters.tracker.outputJsonPoseTrail) {
      nlohmann::json& trail = doc["poseTrail"];
      // Starts an empty array each time; otherwise the poses would be appended to the previous
      // result's trail.
      trail = nlohmann::json::array();
      for (const quorlis::Pose& pose : output->poseTrail) {
        trail.push_back({{"time", pose.time},
                         {"position", vector3ToJson(pose.position)},
                         {"orientation", quaternionToJson(pose.orientation)}});
      }
    }
    // The text is a snapshot, so later changes to doc do not reach this output. It must be set
    // before the output is published below.
    output->extendedJson = doc.dump();
  }
  if (recorder) recorder->recordOutput(output);
  // Suppression affects delivery alone; the recorder has already received the output.
  if (!parameters.odometry.suppressVioOutputs) outputProcessor->addOutput(output);
}

}  // namespace api
