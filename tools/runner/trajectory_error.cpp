/*
 * Measures how far a run's estimated prism positions lie from a tracked prism, and splits
 * trajectory errors over time. Each pose is shifted onto the track's clock and paired with a track
 * position, and the pairs are compared after an alignment that is either fitted to them or given
 * by the caller. Poses without a track position are dropped, so times, errors and residuals share
 * one index over the poses that remain. The windows rely on that shared index.
 */
#include "tools/runner/trajectory_error.h"

#include <algorithm>
#include <cmath>

#include "tools/runner/rigid_alignment.h"

namespace euroc {
namespace {

constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kColdStartSeconds = 3.0;
constexpr double kColdStartWindowSeconds = 0.5;
constexpr double kLaterWindowSeconds = 2.0;
constexpr std::size_t kMinComparedPoses = 3;

}  // namespace

TrajectoryError::TrajectoryError() : rmse(NAN), alignment(Eigen::Matrix4d::Identity()) {}

// Expects one column per entry of times, which the caller sets, and at least one column, as the
// mean divides by their number. Distances of 3 and 4 m give an RMS of sqrt(25 / 2) = 3.54 m.
void TrajectoryError::setResiduals(const Eigen::Matrix3Xd& alignedResiduals) {
  const Eigen::VectorXd distances = alignedResiduals.colwise().norm();
  errors.assign(distances.data(), distances.data() + distances.size());
  residuals.clear();
  for (Eigen::Index i = 0; i < alignedResiduals.cols(); ++i) {
    residuals.push_back(alignedResiduals.col(i));
  }
  rmse = std::sqrt(distances.squaredNorm() / static_cast<double>(distances.size()));
}

std::vector<ErrorWindow> errorWindows(const TrajectoryError& error, double start) {
  std::vector<ErrorWindow> windows;
  if (error.times.empty()) return windows;
  const double last = *std::max_element(error.times.begin(), error.times.end());
  const auto coldStartWindows = static_cast<int>(kColdStartSeconds / kColdStartWindowSeconds);
  // Measured from the start, the boundaries are 0, 0.5 and so on to 3.0 s, then 5.0, 7.0 s and
  // onwards. With the last error at 4.2 s there are seven windows, the last from 3.0 to 5.0 s.
  auto boundary = [&](int k) {
    return k <= coldStartWindows
               ? start + k * kColdStartWindowSeconds
               : start + kColdStartSeconds + (k - coldStartWindows) * kLaterWindowSeconds;
  };
  for (int k = 0; boundary(k) <= last; ++k) {
    ErrorWindow window;
    window.start = boundary(k);
    window.end = boundary(k + 1);
    double squares = 0;
    for (std::size_t i = 0; i < error.times.size(); ++i) {
      // The end is exclusive, so an error on a boundary counts once, in the later window; the <=
      // in the outer loop makes sure that window exists.
      if (error.times[i] < window.start || error.times[i] >= window.end) continue;
      squares += error.errors[i] * error.errors[i];
      ++window.count;
    }
    window.rms = window.count > 0 ? std::sqrt(squares / static_cast<double>(window.count)) : NAN;
    windows.push_back(window);
  }
  return windows;
}

// Needs ascending stamps with one position each. Between samples at 100 and 200, stamp 125 gives
// 0.75 of the first position plus 0.25 of the second. Outside the track or inside too long a gap
// it returns false and leaves position untouched.
bool prismPositionAt(const PrismTrack& track, std::int64_t stamp, Eigen::Vector3d& position) {
  const auto after = std::lower_bound(track.stamps.begin(), track.stamps.end(), stamp);
  if (after == track.stamps.end()) return false;
  const std::size_t i = static_cast<std::size_t>(after - track.stamps.begin());
  // An exact hit needs no neighbour, so it counts even at the first sample or beside a long gap.
  if (*after == stamp) {
    position = track.positions[i];
    return true;
  }
  if (i == 0) return false;
  const double span = static_cast<double>(track.stamps[i] - track.stamps[i - 1]);
  if (span > kPrismTrackGapSeconds * kNanosecondsPerSecond) return false;
  const double fraction = static_cast<double>(stamp - track.stamps[i - 1]) / span;
  position = (1 - fraction) * track.positions[i - 1] + fraction * track.positions[i];
  return true;
}

// Only the offset goes through floating point; the origin is added as an integer and keeps its
// nanoseconds.
std::int64_t stampAfter(std::int64_t origin, double seconds) {
  return origin + std::llround(seconds * kNanosecondsPerSecond);
}

Eigen::Vector3d prismPosition(const BodyPose& pose, const Eigen::Vector3d& prismInBody) {
  return pose.position + pose.bodyToWorld * prismInBody;
}

namespace {

// The estimated and the true prism positions where the track has one.
struct PrismPairs {
  std::vector<double> times;
  Eigen::Matrix3Xd estimated;
  Eigen::Matrix3Xd expected;
};

PrismPairs prismPairs(const std::vector<BodyPose>& poses, std::int64_t origin,
                      const PrismTrack& track, double clockShiftSeconds) {
  PrismPairs pairs;
  std::vector<Eigen::Vector3d> estimated, expected;
  for (const BodyPose& pose : poses) {
    const std::int64_t stamp = stampAfter(origin, pose.time + clockShiftSeconds);
    Eigen::Vector3d truth;
    if (!prismPositionAt(track, stamp, truth)) continue;
    // Stores the pose's own time, not the shifted one, so that error windows stay on the run's
    // clock.
    pairs.times.push_back(pose.time);
    estimated.push_back(prismPosition(pose, track.prismInBody));
    expected.push_back(truth);
  }
  pairs.estimated = tools::pointColumns(estimated);
  pairs.expected = tools::pointColumns(expected);
  return pairs;
}

}  // namespace

TrajectoryError prismPositionError(const std::vector<BodyPose>& poses, std::int64_t origin,
                                   const PrismTrack& track, double clockShiftSeconds) {
  TrajectoryError error;
  const PrismPairs pairs = prismPairs(poses, origin, track, clockShiftSeconds);
  if (pairs.times.size() < kMinComparedPoses) return error;
  error.times = pairs.times;
  error.alignment = tools::yawAlignment(pairs.estimated, pairs.expected);
  error.setResiduals(tools::yawAlignmentResiduals(pairs.estimated, pairs.expected));
  return error;
}

// Nothing is fitted here, so a single pair is enough, and any offset left by the given alignment
// stays in the error. Without pairs the alignment is still returned and the RMS stays NaN.
TrajectoryError prismPositionErrorIn(const Eigen::Matrix4d& alignment,
                                     const std::vector<BodyPose>& poses, std::int64_t origin,
                                     const PrismTrack& track, double clockShiftSeconds) {
  TrajectoryError error;
  error.alignment = alignment;
  const PrismPairs pairs = prismPairs(poses, origin, track, clockShiftSeconds);
  if (pairs.times.empty()) return error;
  error.times = pairs.times;
  const Eigen::Matrix3Xd aligned = (alignment.topLeftCorner<3, 3>() * pairs.estimated).colwise() +
                                   alignment.topRightCorner<3, 1>();
  error.setResiduals(aligned - pairs.expected);
  return error;
}

}  // namespace euroc
