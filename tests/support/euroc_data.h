#ifndef QUORLIS_TESTS_SUPPORT_EUROC_DATA_H
#define QUORLIS_TESTS_SUPPORT_EUROC_DATA_H

// Readers of the EuRoC recordings in the shared data folder: IMU samples and camera frame times
// (the dataset's "ASL" CSV layout) and ground-truth poses (TUM text layout). Lines starting with
// '#' are headers. A file that cannot be opened, or a line that cannot be read, adds a test
// failure naming it; the readers return what they read.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tests/support/inertial_simulator.h"

namespace test_support {

// The folders of the two EuRoC recordings below the shared data folder.
inline constexpr char kEurocImuPath[] = "euroc-v101-excerpt/mav0/imu0/data.csv";
inline constexpr char kEurocFrameTimesPath[] = "euroc-v101-excerpt/mav0/cam0/data.csv";
inline constexpr char kEurocMovingFolder[] = "euroc-v101-features-30s";

// One IMU row: time stamp in integer nanoseconds, gyroscope (rad/s), accelerometer (m/s²).
struct EurocImuRow {
  std::int64_t stamp = 0;
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

// A ground-truth pose: the IMU (body) frame in the world, p_world = imuToWorld p_imu + position.
struct TimedPose {
  double time = 0;  // s, the recording's clock
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Quaterniond imuToWorld = Eigen::Quaterniond::Identity();
};

// Rows of "#timestamp [ns],w_x,w_y,w_z,a_x,a_y,a_z" files (imu0/data.csv, imu.csv).
std::vector<EurocImuRow> readEurocImu(const std::string& path);
// The time stamps (ns) of "#timestamp [ns],filename" files (cam0/data.csv).
std::vector<std::int64_t> readEurocFrameStamps(const std::string& path);
// Rows of "timestamp tx ty tz qx qy qz qw" files (ground_truth_tum.txt).
std::vector<TimedPose> readTumPoses(const std::string& path);

// One row of "#timestamp [ns],track_id,x [px],y [px]" files (features.csv): a feature track's
// observation in one frame.
struct EurocFeatureRow {
  std::int64_t stamp = 0;
  int trackId = 0;
  float x = 0;
  float y = 0;
};
std::vector<EurocFeatureRow> readEurocFeatures(const std::string& path);

// The rows as IMU samples with times in seconds since the stamp `origin`.
std::vector<ImuSample> toImuSamples(const std::vector<EurocImuRow>& rows, std::int64_t origin);
// Seconds from the stamp `origin` to the stamp `stamp`.
inline double secondsSince(std::int64_t stamp, std::int64_t origin) {
  return static_cast<double>(stamp - origin) * 1e-9;
}

}  // namespace test_support

#endif
