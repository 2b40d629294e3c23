#ifndef QUORLIS_TESTS_TOOLS_GENERATED_FLIGHT_H
#define QUORLIS_TESTS_TOOLS_GENERATED_FLIGHT_H

// A generated hand-carried flight with its prism track, whose prism offset, clock shift, heading
// and origin are known: the ground truth the runner's error and figures are checked against.

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tools/runner/trajectory_error.h"

namespace generated_flight {

inline constexpr std::int64_t kOrigin = 1403636593763555584;
inline constexpr double kNanosecondsPerSecond = 1e9;
// The EuRoC Machine Hall prism, in the body frame.
inline const Eigen::Vector3d kPrismInBody(0.0748903, -0.0184772, -0.120209);

inline std::int64_t stampAt(double seconds) {
  return kOrigin + std::llround(seconds * kNanosecondsPerSecond);
}

// A hand-carried flight: about 0.4 m of sway in each direction, turning by up to 1 rad in yaw with
// some roll and pitch, for 6 s.
inline euroc::BodyPose bodyAt(double t) {
  euroc::BodyPose pose;
  pose.time = t;
  pose.position = {0.4 * std::sin(0.9 * t), 0.3 * std::cos(0.7 * t) - 0.3,
                   0.15 * std::sin(1.3 * t)};
  pose.bodyToWorld = Eigen::AngleAxisd(std::sin(0.8 * t), Eigen::Vector3d::UnitZ()) *
                     Eigen::AngleAxisd(0.2 * std::sin(1.1 * t), Eigen::Vector3d::UnitY()) *
                     Eigen::AngleAxisd(0.15 * std::cos(0.6 * t), Eigen::Vector3d::UnitX());
  return pose;
}

// The flight's true poses at 20 Hz from 0.5 s to 6 s.
inline std::vector<euroc::BodyPose> truePoses() {
  std::vector<euroc::BodyPose> poses;
  for (int k = 10; k <= 120; ++k) poses.push_back(bodyAt(0.05 * k));
  return poses;
}

// The station's world: its heading 0.7 rad from the estimate's, its origin elsewhere.
inline const Eigen::Isometry3d kStationFromEstimate =
    Eigen::Translation3d(4.7, -1.9, 0.95) * Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ());

// The prism track of the flight from 0 s to 7 s every 5 ms, stamped by a clock `clockShift` late,
// with no position between `gapFrom` and `gapTo` (s).
inline euroc::PrismTrack prismTrack(double clockShift, double gapFrom = -1, double gapTo = -1) {
  euroc::PrismTrack track;
  track.prismInBody = kPrismInBody;
  for (int k = 0; k <= 1400; ++k) {
    const double t = 0.005 * k;
    if (t > gapFrom && t < gapTo) continue;
    const euroc::BodyPose body = bodyAt(t);
    track.stamps.push_back(stampAt(t + clockShift));
    track.positions.push_back(kStationFromEstimate *
                              (body.position + body.bodyToWorld * kPrismInBody));
  }
  return track;
}

}  // namespace generated_flight

#endif
