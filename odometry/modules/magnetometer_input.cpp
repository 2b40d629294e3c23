/*
 * Brings raw magnetometer readings into the IMU frame, attaches the declination they are to be
 * judged by, and can show the result next to the expected field direction. A prepared sample keeps
 * its world field, so that the diagnostic function can choose its reference by the same test as
 * the preparation: the world field if it is non-zero, the configured declination otherwise.
 */
#include "odometry/modules/magnetometer_input.h"

#include <cmath>
#include <cstdio>

#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "util/rotation.h"

namespace odometry {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// Any component differs from zero; a component that is not a number counts as different.
bool anyNonZero(const Eigen::Vector3d& v) { return v.x() != 0.0 || v.y() != 0.0 || v.z() != 0.0; }

class MagnetometerInputImpl final : public MagnetometerInput {
 public:
  // The calibration matrix is copied here, so later changes to it have no effect on this object,
  // while the declination parameter is read for each sample. For a rotation the transpose is the
  // inverse, giving magnetometer to IMU.
  explicit MagnetometerInputImpl(const Parameters& parameters)
      : parameters_(parameters),
        magnetometerToImu_(
            Eigen::Map<const Eigen::Matrix3d>(parameters.imuToMagnetometer.data()).transpose()) {}

  PreparedMagnetometerSample prepareSample(const MagnetometerSample& sample) override {
    // The compass direction of the horizontal world field, degrees from north towards east.
    const double declination =
        anyNonZero(sample.worldField)
            ? 90.0 - std::atan2(sample.worldField.y(), sample.worldField.x()) * kDegreesPerRadian
            : parameters_.odometry.magneticDeclinationDegrees;
    // A world field pointing exactly north also gives zero and triggers the warning. The value is
    // not wrapped: a horizontal field of (1, 1) gives 45, (-1, 0) gives -90 and (-1, -1) gives
    // 225.
    if (declination == 0.0 && !warnedZeroDeclination_) {
      std::fputs(
          "Quorlis WARN: Assuming zero declination with magnetometer sample(s). For better "
          "accuracy, use addWorldMagneticField() or set the parameter "
          "`magneticDeclinationDegrees`.\n",
          stderr);
      warnedZeroDeclination_ = true;
    }
    PreparedMagnetometerSample prepared;
    prepared.time = sample.time;
    prepared.field = magnetometerToImu_ * sample.field;
    prepared.declinationDegrees = declination;
    prepared.worldField = sample.worldField;
    return prepared;
  }

 private:
  const Parameters& parameters_;
  bool warnedZeroDeclination_ = false;
  Eigen::Matrix3d magnetometerToImu_;
};

}  // namespace

MagnetometerInput::~MagnetometerInput() = default;

std::unique_ptr<MagnetometerInput> MagnetometerInput::create(const Parameters& parameters) {
  return std::make_unique<MagnetometerInputImpl>(parameters);
}

void reportMagnetometerDirections(const Parameters& parameters,
                                  const PreparedMagnetometerSample& sample,
                                  const Eigen::Vector3d& bias, const Eigen::Vector4d& orientation,
                                  VisualizationSink* sink) {
  if (sink == nullptr) return;
  // The bias is in IMU coordinates, so it has to be subtracted before the rotation into the world.
  Eigen::Vector3d measured =
      util::quaternionToRotation(orientation).transpose() * (sample.field - bias);
  // A zero vector has no direction and is handed on as zero.
  if (measured.squaredNorm() > 0.0) measured.normalize();
  Eigen::Vector3d reference;
  if (anyNonZero(sample.worldField)) {
    reference = sample.worldField;
    if (reference.squaredNorm() > 0.0) reference.normalize();
  } else {
    // Horizontal magnetic north.
    const double angle = util::headingToAngle(parameters.odometry.magneticDeclinationDegrees);
    // The declination is the compass heading of magnetic north, so it converts to a world angle
    // like any other heading.
    reference = Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0);
  }
  sink->addMagnetometerDirections(measured.cast<float>(), reference.cast<float>(), sample.time);
}

}  // namespace odometry
