#ifndef QUORLIS_ODOMETRY_MODULES_SYNCED_SAMPLE_H
#define QUORLIS_ODOMETRY_MODULES_SYNCED_SAMPLE_H

#include <memory>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace tracker {
class FrameSet;
}

namespace odometry {

// One paired IMU reading; its gyroscope time orders everything.
struct ImuSample {
  double time = 0.0;
  double accelerometerTime = 0.0;
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // m/s²
};

// One synchronised input step: an IMU sample and the auxiliary samples that fall on it. The last
// three slots are filled by the owner of the odometry before the back end sees the step.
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
  // The offset-corrected barometric altitude that the filter's altitude update applies.
  bool hasFilteredAltitude = false;
  AltitudeSample filteredAltitude;
  // The altitude of the two-state altitude filter.
  bool hasFilteredScalar = false;
  AltitudeSample filteredScalar;
  bool hasPreparedMagnetometer = false;
  PreparedMagnetometerSample preparedMagnetometer;
};

}  // namespace odometry

#endif
