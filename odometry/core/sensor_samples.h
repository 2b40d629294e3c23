#ifndef QUORLIS_ODOMETRY_CORE_SENSOR_SAMPLES_H
#define QUORLIS_ODOMETRY_CORE_SENSOR_SAMPLES_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/lidar_sample.h"

namespace tracker {
class FrameSet;
}  // namespace tracker

// The sensor samples the odometry queues and synchronises. Times are seconds on the IMU clock.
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
  Eigen::Vector3d field = Eigen::Vector3d::Zero();  // the measured magnetic field
  // The world magnetic field known when the sample was queued; zero before any was given.
  Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

struct AltitudeSample {
  double time = 0.0;
  float altitude = 0.0f;
};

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
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

// A value of the owner's auxiliary altitude filters.
struct FilteredValue {
  double time = 0.0;
  float value = 0.0f;
  double variance = 0.0;  // -1 when no variance is available
};

// A magnetometer sample prepared by the owner's magnetometer input.
struct PreparedMagnetometer {
  double time = 0.0;
  Eigen::Vector3d field = Eigen::Vector3d::Zero();  // device frame
  double declinationDegrees = 0.0;
  Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

// One synchronised input step: exactly one IMU sample and whatever else falls on it. A fresh
// record has every flag false, every value zero, no frame set and no lidar scans.
struct SyncedSample {
  ImuSample imu;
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
  bool hasFilteredAltitude = false;
  FilteredValue filteredAltitude;
  bool hasFilteredScalar = false;
  FilteredValue filteredScalar;
  bool hasPreparedMagnetometer = false;
  PreparedMagnetometer preparedMagnetometer;
};

}  // namespace odometry

#endif
