#ifndef QUORLIS_ODOMETRY_MODULES_SENSOR_SAMPLES_H
#define QUORLIS_ODOMETRY_MODULES_SENSOR_SAMPLES_H

// The auxiliary sensor samples of the odometry and the records its sensor modules produce. Times
// are seconds, positions metres in the world (east, north, up once aligned with global input),
// quaternions (w, x, y, z) with R(q) mapping world into device coordinates.

#include <cstdint>

#include <Eigen/Core>

namespace odometry {

struct BarometerSample {
  double time = 0.0;
  double pressure = 0.0;  // hPa
  bool hasTemperature = false;
  double temperature = 0.0;  // K, meaningful with hasTemperature
};

// An altitude with the variance of its noise (m²). Producers that have no variance give 0, the
// offset-corrected barometric altitude gives -1.
struct AltitudeSample {
  double time = 0.0;
  float altitude = 0.0f;  // m
  double variance = 0.0;
};

// What the barometer offset estimation last saw, for diagnostics.
struct AltitudeDiagnostics {
  double time = 0.0;
  float reference = 0.0f;
  float barometric = 0.0f;
  float correctedBarometric = 0.0f;
};

// A compass heading of the device's forward axis: degrees clockwise from north (world +y).
struct HeadingSample {
  double time = 0.0;
  float heading = 0.0f;
};

struct MagnetometerSample {
  double time = 0.0;
  // The measured field in the magnetometer frame.
  Eigen::Vector3d field = Eigen::Vector3d::Zero();
  // The world magnetic field (east, north, up) given to the engine; all zero when none was given.
  Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

// A magnetometer sample ready for the filter's heading update.
struct PreparedMagnetometerSample {
  double time = 0.0;
  // The field in the IMU frame.
  Eigen::Vector3d field = Eigen::Vector3d::Zero();
  // Magnetic declination, degrees, east positive.
  double declinationDegrees = 0.0;
  Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

struct VelocitySample {
  double time = 0.0;
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s, world
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  // Set on velocities that the sample window derives from global positions.
  bool derived = false;
};

// Where a global pose sample comes from; the noise scales of the parameters are chosen by it.
enum class GlobalPoseKind : std::int32_t {
  GNSS = 0,
  EXTERNAL_POSE = 1,
};

// One GNSS fix or external pose in the world frame.
struct GlobalPoseSample {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // All four zero when the sample carries no orientation.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  // 0 or less when none was given.
  double orientationVariance = 0.0;
  GlobalPoseKind kind = GlobalPoseKind::GNSS;

  bool hasOrientation() const { return (orientation.array() != 0.0).any(); }
};

}  // namespace odometry

#endif
