#ifndef QUORLIS_ODOMETRY_MODULES_SENSOR_SAMPLES_H
#define QUORLIS_ODOMETRY_MODULES_SENSOR_SAMPLES_H

// The sensor samples the odometry queues and synchronises, and the records its sensor modules
// produce. Times are seconds on the IMU clock, positions metres in the world (east, north, up once
// aligned with global input), quaternions (w, x, y, z) with R(q) mapping world into device
// coordinates.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/pose_sample.h"
#include "util/lidar_sample.h"

namespace tracker {
class FrameSet;
}  // namespace tracker

namespace odometry {

// A gyroscope sample paired with an accelerometer sample.
struct ImuSample {
  double time = 0.0;               // the gyroscope sample's time; orders everything
  double accelerometerTime = 0.0;  // the time of the accelerometer sample paired with it
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // specific force, m/s^2
};

struct BarometerSample {
  double time = 0.0;
  double pressure = 0.0;  // hPa
  bool hasTemperature = false;
  double temperature = 0.0;  // K; meaningful with `hasTemperature`
};

struct MagnetometerSample {
  double time = 0.0;
  // The measured field in the magnetometer frame.
  Eigen::Vector3d field = Eigen::Vector3d::Zero();
  // The world magnetic field (east, north, up) known when the sample was queued; zero before any
  // was given.
  Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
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

struct SpeedSample {
  double time = 0.0;
  double speed = 0.0;     // m/s
  double accuracy = 0.0;  // as given by the caller
};

struct VelocitySample {
  double time = 0.0;
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s, world
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  // Set on velocities that the sample window derives from global positions.
  bool derived = false;
};

// A value of the owner's auxiliary altitude filters.
struct FilteredValue {
  double time = 0.0;
  float value = 0.0f;
  double variance = 0.0;  // -1 when no variance is available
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

// One GNSS fix or external pose in the odometry's world frame: the leading fields of the queued
// slam::PoseSampleMaybeWgs.
struct GlobalPoseSample {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // All four zero when the sample carries no orientation.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  // 0 or less when none was given.
  double orientationVariance = 0.0;
  // Chooses the noise scales of the parameters.
  slam::PoseSampleSource kind = slam::PoseSampleSource::GNSS;

  bool hasOrientation() const { return (orientation.array() != 0.0).any(); }
};

// One synchronised input step: exactly one IMU sample and whatever else falls on it. A fresh
// record has every flag false, every value zero, no frame set and no lidar scans.
struct SyncedSample {
  ImuSample imu;
  // The step's camera input; null when the step has none.
  std::shared_ptr<tracker::FrameSet> frameSet;
  bool hasBarometer = false;
  BarometerSample barometer;
  bool hasMagnetometer = false;
  MagnetometerSample magnetometer;
  bool hasAltitude = false;
  AltitudeSample altitude;
  bool hasHeading = false;
  HeadingSample heading;
  bool hasVelocity = false;
  VelocitySample velocity;
  bool hasSpeed = false;
  SpeedSample speed;
  // Only together with a frame set: the scans that belong to that frame.
  std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
  // Filled by the owner before the back end runs.
  // The offset-corrected barometric altitude that the filter's altitude update applies.
  bool hasFilteredAltitude = false;
  FilteredValue filteredAltitude;
  // The altitude of the two-state altitude filter.
  bool hasFilteredScalar = false;
  FilteredValue filteredScalar;
  bool hasPreparedMagnetometer = false;
  PreparedMagnetometerSample preparedMagnetometer;
};

}  // namespace odometry

#endif
