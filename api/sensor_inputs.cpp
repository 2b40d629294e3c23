// The sensor input operations of the API object. Each checks its numbers, records the input as
// given, drops it when its switch is off or only recording, converts it and passes it on.

#include <cmath>
#include <cstdio>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/input_validation.h"
#include "api/internal_api_implementation.h"
#include "api/session_recorder.h"
#include "api/vio_core.h"
#include "util/errors.h"
#include "util/value_conversions.h"

namespace api {
namespace {

// Quaternions of poses must have unit norm within this tolerance.
constexpr double kQuaternionNormTolerance = 0.001;
// An `imuForward` component above this counts as set.
constexpr double kForwardDirectionEpsilon = 1e-12;

Eigen::Vector3d toEngine(const quorlis::Vector3d& v) { return util::makeVector3(v.x, v.y, v.z); }

// Copies element by element, so row r and column c keep their meaning; a raw copy of the
// row-indexed input would come out transposed in Eigen's default column-major layout.
Eigen::Matrix3d toEngine(const quorlis::Matrix3d& m) {
  Eigen::Matrix3d result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) result(r, c) = m[r][c];
  }
  return result;
}

// For vectors without a limit of their own, such as rays, points and velocities; `label` is the
// name of the API operation.
void checkVector(const char* label, const quorlis::Vector3d& value) {
  checkInput(label, value, kInputMagnitudeLimit);
}

// The checks of a timed vector sample whose components are at most `limit` in magnitude. IMU
// samples arrive at hundreds of hertz, so the common case is one inline comparison per number;
// only a failing sample goes through the reporting checks.
inline void checkTimedVector(const char* label, double time, const quorlis::Vector3d& value,
                             double limit = kInputMagnitudeLimit) {
  // NaN fails every comparison, so it takes the reporting path too.
  if (std::abs(time) <= kInputMagnitudeLimit && std::abs(value.x) <= limit &&
      std::abs(value.y) <= limit && std::abs(value.z) <= limit) {
    return;
  }
  // Both calls must use the same limits as the comparison above: with looser ones, a sample that
  // failed there could pass here unreported. The time is looked at first, then the components.
  checkInput(label, time, kInputMagnitudeLimit);
  checkInput(label, value, limit);
}

void checkNumber(const char* label, double value) {
  checkInput(label, value, kInputMagnitudeLimit);
}

// Elements first, then the covariance rules.
void checkCovarianceMatrix(const char* label, const quorlis::Matrix3d& covariance) {
  // Covers the elements only. The callers run checkCovariance afterwards on their Eigen copy of
  // the matrix.
  checkInput(label, covariance, kInputMagnitudeLimit);
}

// Warns and returns false for a quaternion whose norm is not 1.
bool hasUnitNorm(const quorlis::Quaternion& q, const char* what) {
  const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // A norm of 1.0005 passes, one of 1.002 does not. An all-zero quaternion has norm 0 and fails,
  // so a caller that accepts "no orientation" must test isZero first.
  if (std::abs(norm - 1.0) < kQuaternionNormTolerance) return true;
  std::fprintf(stderr,
               "Quorlis WARN: Discarding %s with invalid quaternion [%.3f, %.3f %.3f %.3f], norm "
               "%.3f (should be 1)\n",
               what, q.x, q.y, q.z, q.w, norm);
  return false;
}

// The comparison is exact because zeros are a marker that addGnss writes itself, not a computed
// result. A merely tiny quaternion is not zero here and goes on to fail the norm test.
bool isZero(const quorlis::Quaternion& q) {
  return q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 0.0;
}

}  // namespace

void InternalAPIImplementation::addAcc(double time, const quorlis::Vector3d& acceleration) {
  // addAcc and addGyro share `imuMutex`, while the other sensor inputs pass `sampleMutex`.
  runInput(imuMutex, "addAcc", [&] {
    checkTimedVector("addAcc", time, acceleration, kAccelerometerMagnitudeLimit);
    // Recording comes before the engine test, so a session that only records still stores the
    // sample.
    if (recorder) recorder->recordAcc(time, acceleration);
    if (!vioCore) return;
    vioCore->addAcc(time, toEngine(acceleration));
    // Outputs are processed after accelerometer, gyroscope and trigger inputs; the other inputs
    // here only hand their data to the engine.
    vioCore->processOutputs();
  });
}

void InternalAPIImplementation::addGyro(double time, const quorlis::Vector3d& angularVelocity) {
  runInput(imuMutex, "addGyro", [&] {
    // The gyroscope limit applies to the three components only; the time is still held to
    // kInputMagnitudeLimit.
    checkTimedVector("addGyro", time, angularVelocity, kGyroscopeMagnitudeLimit);
    if (recorder) recorder->recordGyro(time, angularVelocity);
    if (!vioCore) return;
    vioCore->addGyro(time, toEngine(angularVelocity));
    vioCore->processOutputs();
  });
}

void InternalAPIImplementation::addBarometer(double time, double pressure, double temperature) {
  runInput(sampleMutex, "addBarometer", [&] {
    checkNumber("addBarometer", time);
    checkNumber("addBarometer", pressure);
    checkNumber("addBarometer", temperature);
    // A configured temperature overrides the one passed in. With 290 configured and 300 passed,
    // 290 is used; with 0 configured, 300 is used; with both at 0, `hasTemperature` is false and
    // the value stays 0.0.
    const double configured = debugParameters.parameters.odometry.barometerTemperatureKelvins;
    bool hasTemperature = true;
    double usedTemperature = 0.0;
    if (configured > 0.0) {
      usedTemperature = configured;
    } else if (temperature > 0.0) {
      usedTemperature = temperature;
    } else {
      hasTemperature = false;
    }
    // The recording gets the temperature chosen above, not the argument, so it depends on the
    // configuration in force. It is written even when useBarometer is off.
    if (recorder) recorder->recordBarometer(time, pressure, hasTemperature, usedTemperature);
    // engineTakes has to be false when there is no engine, because `vioCore` is dereferenced next
    // without a test of its own. The other inputs that use it rely on the same.
    if (!engineTakes(debugParameters.parameters.odometry.useBarometer)) return;
    vioCore->addBarometer(time, pressure, hasTemperature, usedTemperature);
  });
}

void InternalAPIImplementation::addMagnetometer(double time, const quorlis::Vector3d& field) {
  runInput(sampleMutex, "addMagnetometer", [&] {
    checkTimedVector("addMagnetometer", time, field);
    if (recorder) recorder->recordMagnetometer(time, field);
    if (!engineTakes(debugParameters.parameters.odometry.useMagnetometer)) return;
    // The engine takes the field first and the time second here, the reverse of addAcc and
    // addGyro.
    vioCore->addMagnetometer(toEngine(field), time);
  });
}

void InternalAPIImplementation::addWorldMagneticField(double time,
                                                      const quorlis::Vector3d& field) {
  runInput(sampleMutex, "addWorldMagneticField", [&] {
    checkTimedVector("addWorldMagneticField", time, field);
    if (recorder) recorder->recordWorldMagneticField(time, field);
    // The reference field has no switch of its own: useMagnetometer turns it on and off together
    // with the measured field.
    if (!engineTakes(debugParameters.parameters.odometry.useMagnetometer)) return;
    vioCore->addWorldMagneticField(toEngine(field), time);
  });
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
  runInput(sampleMutex, "addAltitude", [&] {
    checkNumber("addAltitude", time);
    checkInput("addAltitude", altitude, kInputMagnitudeLimit);
    if (recorder) recorder->recordAltitude(time, altitude);
    if (!engineTakes(debugParameters.parameters.odometry.useAltitude)) return;
    vioCore->addAltitude(time, altitude);
  });
}

void InternalAPIImplementation::addHeading(double time, float heading) {
  runInput(sampleMutex, "addHeading", [&] {
    checkNumber("addHeading", time);
    checkInput("addHeading", heading, kInputMagnitudeLimit);
    if (recorder) recorder->recordHeading(time, heading);
    if (!engineTakes(debugParameters.parameters.odometry.useHeading)) return;
    // One component of sufficient magnitude is enough, and the sign does not matter: (0, 0, -1)
    // counts as set, (0, 0, 0) does not.
    const auto& forward = debugParameters.parameters.imuForward;
    const bool forwardSet = std::abs(forward[0]) > kForwardDirectionEpsilon ||
                            std::abs(forward[1]) > kForwardDirectionEpsilon ||
                            std::abs(forward[2]) > kForwardDirectionEpsilon;
    if (!forwardSet) {
      // The exchange hands `true` to a single caller and clears the flag in the same step, so the
      // warning is not repeated for each heading sample.
      if (headingWarningPending.exchange(false)) {
        std::fprintf(stderr,
                     "Quorlis WARN: addHeading() requires 'imuForward' in calibration. Heading "
                     "inputs are ignored!\n");
      }
      // The heading has already been recorded at this point; only the engine goes without it.
      return;
    }
    vioCore->addHeading(time, heading);
  });
}

void InternalAPIImplementation::addGnss(double time, const quorlis::WgsCoordinates& coordinates,
                                        const quorlis::Matrix3d& positionCovariance) {
  runInput(sampleMutex, "addGnss", [&] {
    quorlis::GlobalPoseInput input;
    input.time = time;
    input.coordinates = coordinates;
    input.positionCovariance = positionCovariance;
    // All zeros stand for "no orientation": acceptGlobalPose lets such a pose skip the unit norm
    // test that it would otherwise fail.
    input.orientation = {0.0, 0.0, 0.0, 0.0};
    input.orientationVariance = -1.0;
    input.kind = quorlis::GlobalPoseKind::GNSS;
    acceptGlobalPose("addGnss", input);
  });
}

void InternalAPIImplementation::addGlobalPose(double time,
                                              const quorlis::WgsCoordinates& coordinates,
                                              const quorlis::Quaternion& orientation,
                                              const quorlis::Matrix3d& positionCovariance,
                                              double orientationVariance) {
  runInput(sampleMutex, "addGlobalPose", [&] {
    quorlis::GlobalPoseInput input;
    input.time = time;
    input.coordinates = coordinates;
    input.positionCovariance = positionCovariance;
    input.orientation = orientation;
    input.orientationVariance = orientationVariance;
    // This overload always marks the pose as GNSS, so useGnss decides whether the engine gets it.
    // A caller with an external or ground truth pose has to use the overload that takes a
    // GlobalPoseInput.
    input.kind = quorlis::GlobalPoseKind::GNSS;
    acceptGlobalPose("addGlobalPose", input);
  });
}

void InternalAPIImplementation::addGlobalPose(const quorlis::GlobalPoseInput& input) {
  runInput(sampleMutex, "addGlobalPose", [&] { acceptGlobalPose("addGlobalPose", input); });
}

// Common path of addGnss and both addGlobalPose overloads. It runs inside their runInput call on
// `sampleMutex` and must not be wrapped in another one. `operation` carries the public name into
// the error messages.
void InternalAPIImplementation::acceptGlobalPose(const char* operation,
                                                 const quorlis::GlobalPoseInput& input) {
  checkNumber(operation, input.time);
  checkInput(operation, input.coordinates, kInputMagnitudeLimit);
  checkInput(operation, input.orientation, kInputMagnitudeLimit);
  checkCovarianceMatrix(operation, input.positionCovariance);
  checkNumber(operation, input.orientationVariance);
  // Converted ahead of recording because checkCovariance works on the Eigen matrix; the same copy
  // later goes into the sample.
  const Eigen::Matrix3d covariance = toEngine(input.positionCovariance);
  checkCovariance(operation, covariance);
  const int kind = static_cast<int>(input.kind);
  // The range test relies on GNSS being the lowest and GROUND_TRUTH the highest enumerator. A kind
  // added outside that span is refused until these bounds change, and it also needs a case in the
  // switch below.
  if (kind < static_cast<int>(quorlis::GlobalPoseKind::GNSS) ||
      kind > static_cast<int>(quorlis::GlobalPoseKind::GROUND_TRUTH)) {
    // The recording has no form for other kinds.
    util::fail("Got unknown global pose kind `%d` (%s).", kind, operation);
  }
  // Recorded before the switches and the norm test, so the recording also holds poses that the
  // engine does not get.
  if (recorder) recorder->recordGlobalPose(input);
  if (!vioCore) return;
  const auto& o = debugParameters.parameters.odometry;
  switch (input.kind) {
    // Ground truth ends here: it is recorded but never given to the engine.
    case quorlis::GlobalPoseKind::GROUND_TRUTH:
      return;
    case quorlis::GlobalPoseKind::GNSS:
      if (!o.useGnss) return;
      break;
    case quorlis::GlobalPoseKind::EXTERNAL:
      if (!o.useExternalPose) return;
      break;
  }
  // The zero test must come first, or every position-only pose would be discarded with a warning.
  if (!isZero(input.orientation) && !hasUnitNorm(input.orientation, "global pose")) return;
  slam::PoseSampleMaybeWgs sample;
  sample.time = input.time;
  // Both switches apply to GNSS poses as well: with useExternalPose off, the orientation of a GNSS
  // pose is left out while its position still goes on.
  if (o.useExternalPose && o.useExternalPoseOrientation) {
    sample.orientation = util::quaternionXyzwToWxyz(input.orientation);
  }
  sample.positionCovariance = covariance;
  sample.orientationVariance = input.orientationVariance;
  // Ground truth has returned above, so whatever is not GNSS here is an external pose.
  sample.source = input.kind == quorlis::GlobalPoseKind::GNSS
                      ? slam::PoseSampleSource::GNSS
                      : slam::PoseSampleSource::EXTERNAL_POSE;
  // The position travels as WGS coordinates in the order latitude, longitude, altitude, and
  // `sample.position` is not set. addAbsolutePose does the opposite.
  sample.hasWgs = true;
  sample.wgs = Eigen::Vector3d(input.coordinates.latitude, input.coordinates.longitude,
                               input.coordinates.altitude);
  vioCore->addGlobalPose(sample);
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(
    const std::vector<quorlis::CameraRayTo3D>& rays, int cameraIndex, double time) {
  runInput(sampleMutex, "addFrameCameraRaysTo3D", [&] {
    constexpr const char* kLabel = "addFrameCameraRaysTo3D";
    checkNumber(kLabel, time);
    // Every ray is checked before anything is recorded or passed on, so one bad ray rejects the
    // whole set. An empty set passes.
    for (const quorlis::CameraRayTo3D& ray : rays) {
      checkVector(kLabel, ray.ray);
      checkVector(kLabel, ray.point);
      // The recording writes a non-finite variance as null, which no reader takes back.
      checkNumber(kLabel, ray.variance);
    }
    if (recorder) recorder->recordFrameCameraRaysTo3D(rays, cameraIndex, time);
    if (!engineTakes(debugParameters.parameters.odometry.useVpsRays)) return;
    // addVps takes both kinds of rays; the empty list is the place of the WGS rays.
    vioCore->addVps(rays, {}, cameraIndex, time);
  });
}

void InternalAPIImplementation::addFrameCameraRaysToWgs(
    const std::vector<quorlis::CameraRayToWgs>& rays, int cameraIndex, double time) {
  runInput(sampleMutex, "addFrameCameraRaysToWgs", [&] {
    constexpr const char* kLabel = "addFrameCameraRaysToWgs";
    checkNumber(kLabel, time);
    for (const quorlis::CameraRayToWgs& ray : rays) {
      checkVector(kLabel, ray.ray);
      // The point holds coordinates rather than a Vector3d, so it goes to checkInput directly
      // instead of through checkVector.
      checkInput(kLabel, ray.point, kInputMagnitudeLimit);
      checkNumber(kLabel, ray.variance);
    }
    if (recorder) recorder->recordFrameCameraRaysToWgs(rays, cameraIndex, time);
    if (!engineTakes(debugParameters.parameters.odometry.useVpsRays)) return;
    // The mirror image of addFrameCameraRaysTo3D: here the list of 3D points stays empty.
    vioCore->addVps({}, rays, cameraIndex, time);
  });
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
  runInput(sampleMutex, "addTrigger", [&] {
    checkNumber("addTrigger", time);
    // Recorder has no trigger operation, so the line is built here: time 2.5 and tag 7 give
    // {"time":2.5,"trigger":{"tag":7}}. The double braces around the tag make it an object; single
    // ones would make an array.
    if (recorder) recorder->recordJson({{"time", time}, {"trigger", {{"tag", tag}}}});
    // Triggers have no switch, so the presence of an engine is the only condition.
    if (!vioCore) return;
    vioCore->addTrigger(tag, time);
    vioCore->processOutputs();
  });
}

void InternalAPIImplementation::addAbsolutePose(const quorlis::Pose& pose,
                                                const quorlis::Matrix3d& positionCovariance,
                                                double orientationVariance) {
  runInput(sampleMutex, "addAbsolutePose", [&] {
    constexpr const char* kLabel = "addAbsolutePose";
    // The check of the pose includes its time, which is why no separate checkNumber call is made
    // for it.
    checkInput(kLabel, pose, kInputMagnitudeLimit);
    checkCovarianceMatrix(kLabel, positionCovariance);
    checkNumber(kLabel, orientationVariance);
    const Eigen::Matrix3d covariance = toEngine(positionCovariance);
    checkCovariance(kLabel, covariance);
    if (recorder) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    // Zeros are no marker here: an all-zero orientation is discarded like any other with a wrong
    // norm. The test precedes the switch, so the warning appears even with useExternalPose off.
    if (!hasUnitNorm(pose.orientation, "absolute pose")) return;
    const auto& o = debugParameters.parameters.odometry;
    if (!engineTakes(o.useExternalPose)) return;
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    sample.position = toEngine(pose.position);
    // With the switch off, the sample keeps its default orientation and only the position is
    // supplied, though the quaternion still had to pass the norm test.
    if (o.useExternalPoseOrientation) sample.orientation = util::quaternionXyzwToWxyz(pose.orientation);
    sample.positionCovariance = covariance;
    sample.orientationVariance = orientationVariance;
    sample.source = slam::PoseSampleSource::EXTERNAL_POSE;
    vioCore->addGlobalPose(sample);
  });
}

void InternalAPIImplementation::addVelocity(double time, const quorlis::Vector3d& velocity,
                                            const quorlis::Matrix3d& velocityCovariance) {
  runInput(sampleMutex, "addVelocity", [&] {
    constexpr const char* kLabel = "addVelocity";
    checkNumber(kLabel, time);
    checkVector(kLabel, velocity);
    checkCovarianceMatrix(kLabel, velocityCovariance);
    // One conversion serves both the covariance check and the engine, while the recorder gets the
    // matrix in the caller's own type.
    const Eigen::Matrix3d covariance = toEngine(velocityCovariance);
    checkCovariance(kLabel, covariance);
    if (recorder) recorder->recordExternalVelocity(time, velocity, velocityCovariance);
    if (!engineTakes(debugParameters.parameters.odometry.useVelocity)) return;
    vioCore->addVelocity(time, toEngine(velocity), covariance);
  });
}

void InternalAPIImplementation::addSpeed(double time, double speed, double speedVariance) {
  runInput(sampleMutex, "addSpeed", [&] {
    checkNumber("addSpeed", time);
    checkNumber("addSpeed", speed);
    checkNumber("addSpeed", speedVariance);
    if (recorder) recorder->recordSpeed(time, speed, speedVariance);
    if (!engineTakes(debugParameters.parameters.odometry.useSpeed)) return;
    vioCore->addSpeed(time, speed, speedVariance);
  });
}

std::string InternalAPIImplementation::requestVisualization(const std::string& type) {
  // Every type is refused. The function has no return statement, so util::fail must not come back.
  util::fail("Unsupported visualization type: %s.", type.c_str());
}

void InternalAPIImplementation::addLidar(const util::LidarSample& sample) {
  runInput(sampleMutex, "addLidar", [&] {
    // Tested before anything is taken from the pool, so a switched-off lidar costs no copy of the
    // sample.
    if (!engineTakes(debugParameters.parameters.odometry.useLidar)) return;
    // The engine gets a pooled copy, so the caller keeps its own sample and may change it after
    // the call. The assignment below must replace everything an earlier use left in the pooled
    // object.
    std::shared_ptr<util::LidarSample> pooled = lidarSamplePool.next();
    *pooled = sample;
    vioCore->addLidar(std::move(pooled));
  });
}

}  // namespace api
