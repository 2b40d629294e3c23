#ifndef QUORLIS_TOOLS_RUNNER_TRAJECTORY_ERROR_H
#define QUORLIS_TOOLS_RUNNER_TRAJECTORY_ERROR_H

// A run's position error against ground truth, and the ground truth of recordings that know only
// the position of a prism on the vehicle, tracked by a total station on a clock of its own (the
// EuRoC Machine Hall recordings' leica0/ folder).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace euroc {

// The position errors of a run at the times where it was compared with the ground truth.
struct TrajectoryError {
  std::vector<double> times;   // seconds since the run's origin
  std::vector<double> errors;  // metres, after the alignment
  // The aligned estimate minus the truth at each time, in the ground truth's frame (errors holds
  // their lengths).
  std::vector<Eigen::Vector3d> residuals;
  double rmse;
  // The alignment: estimated positions x map to alignment * (x, 1) in the ground truth's frame
  // (identity when there were too few positions to align).
  Eigen::Matrix4d alignment;
  TrajectoryError();
  // Keeps the residuals (one column per time), their lengths and their RMS.
  void setResiduals(const Eigen::Matrix3Xd& alignedResiduals);
};

// The RMS of the errors within one stretch of a run.
struct ErrorWindow {
  double start = 0;  // seconds since the run's origin
  double end = 0;
  std::size_t count = 0;
  double rms = 0;  // NaN when no error falls in the window
};
// Windows of half a second over the first 3 s from `start` (where a cold start shows), then of 2 s
// up to the last error's time.
std::vector<ErrorWindow> errorWindows(const TrajectoryError& error, double start);

// In the EuRoC Machine Hall recordings the station stamps an instant this much later than the
// camera clock does: estimates of several independent systems fit the track best at this shift
// (within 0.01 s).
inline constexpr double kLeicaClockShiftSeconds = 0.14;
// Positions further apart in time than this are not interpolated between.
inline constexpr double kPrismTrackGapSeconds = 0.2;

// The prism's positions, in increasing time order, and its place on the vehicle.
struct PrismTrack {
  std::vector<std::int64_t> stamps;                       // ns, the station's clock
  std::vector<Eigen::Vector3d> positions;                 // m, the station's world frame
  Eigen::Vector3d prismInBody = Eigen::Vector3d::Zero();  // m, body (IMU) frame
};

// The stamp (ns) `seconds` after `origin`, rounded to the nearest nanosecond.
std::int64_t stampAfter(std::int64_t origin, double seconds);

// The prism's position at the stamp (ns, the station's clock), interpolated linearly between the
// two positions around it; false outside the track and between positions more than
// kPrismTrackGapSeconds apart.
bool prismPositionAt(const PrismTrack& track, std::int64_t stamp, Eigen::Vector3d& position);

// An estimated body pose: p_world = bodyToWorld p_body + position.
struct BodyPose {
  double time = 0;  // seconds since the stamp `origin` of prismPositionError
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Quaterniond bodyToWorld = Eigen::Quaterniond::Identity();
};

// The estimated position p + R prismInBody of a prism at `prismInBody` on the body.
Eigen::Vector3d prismPosition(const BodyPose& pose, const Eigen::Vector3d& prismInBody);

// The error of the estimated prism positions p + R prismInBody against the track, each pose at
// time t compared with the track at t + clockShiftSeconds, after the rotation about the vertical
// and the translation that best align them (an estimate's vertical is gravity's, its heading and
// origin its own). Poses where the track has no position are left out; with fewer than three
// compared poses the result has no errors and a NaN RMSE.
TrajectoryError prismPositionError(const std::vector<BodyPose>& poses, std::int64_t origin,
                                   const PrismTrack& track,
                                   double clockShiftSeconds = kLeicaClockShiftSeconds);

// The same error with an alignment given instead of fitted, say that of another run of the same
// recording in the same world frame (a run that continues an earlier run's map): what the
// alignment cannot hide. Needs one compared pose; `alignment` is kept in the result.
TrajectoryError prismPositionErrorIn(const Eigen::Matrix4d& alignment,
                                     const std::vector<BodyPose>& poses, std::int64_t origin,
                                     const PrismTrack& track,
                                     double clockShiftSeconds = kLeicaClockShiftSeconds);

}  // namespace euroc

#endif
