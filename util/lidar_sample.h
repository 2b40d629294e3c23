#ifndef QUORLIS_UTIL_LIDAR_SAMPLE_H
#define QUORLIS_UTIL_LIDAR_SAMPLE_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace util {

// One return of a lidar scan, as the lidar readers fill it.
struct LidarPoint {
  float x = 0.0f;  // metres, lidar frame
  float y = 0.0f;
  float z = 0.0f;
  double time = 0.0;         // seconds, IMU clock
  std::int32_t channel = 0;  // the scanner's own per-point number; carried, not interpreted
  float intensity = 0.0f;
  std::uint8_t valid = 0;  // 0: the point is skipped
};

// One lidar scan. Scans are pooled and shared by pointer; a fresh one has every field zero.
struct LidarSample {
  std::int32_t model = 0;  // numbered as by lidarModelFromName (util/geodesy.h)
  double time = 0.0;       // start of the scan, seconds, IMU clock
  double endTime = 0.0;    // time of the latest point, seconds
  std::vector<LidarPoint, Eigen::aligned_allocator<LidarPoint>> points;
};

}  // namespace util

#endif
