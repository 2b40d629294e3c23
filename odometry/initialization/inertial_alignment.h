#ifndef QUORLIS_ODOMETRY_INITIALIZATION_INERTIAL_ALIGNMENT_H
#define QUORLIS_ODOMETRY_INITIALIZATION_INERTIAL_ALIGNMENT_H

// Visual-inertial alignment of a short window of one camera's frames: the velocity, the
// direction of gravity and the gyroscope bias that make the IMU motion between the frames agree
// with the feature tracks seen in them. A single camera sees the path only up to scale; the
// accelerometer gives the scale, so the window needs some acceleration (a device that moves at a
// constant velocity leaves the velocity unobservable, which the result's deviations show).
//
// Everything is expressed in the IMU frame of the window's first frame ("the first frame"): the
// IMU sits at its origin at the first frame time, and its body position at frame time τ after it is
// p(τ) = v τ + g τ²/2 + α(τ), with v the velocity at the first frame, g the gravity acceleration
// (|g| = the gravity magnitude) and α the doubly integrated specific force.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct AlignmentImuSample {
  double time = 0.0;
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s, IMU frame
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // specific force, m/s², IMU frame
};

// One frame of the window: the IMU sample it was taken with (an index into the input's samples)
// and the features it saw, as (track id, normalised image point x/z, y/z) of its camera.
struct AlignmentFrame {
  std::size_t imuIndex = 0;
  std::vector<std::pair<std::int32_t, Eigen::Vector2d>> features;
};

// A state at a window's first frame, in its IMU frame.
struct AlignmentGuess {
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
};

struct AlignmentInput {
  // Ascending in time; the window runs from the first frame's sample to the last frame's. Each
  // sample's rates hold from the previous sample to its own time.
  std::vector<AlignmentImuSample> imu;
  // Ascending in time, at least three.
  std::vector<AlignmentFrame> frames;
  // p_camera = R p_imu + t.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  double gravity = 9.81;
  // Where the gyroscope bias estimate starts, and how far from it it may plausibly lie (rad/s,
  // one standard deviation of a weak prior).
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  double gyroscopeBiasStd = 0.1;
  // Standard deviation of a feature observation, normalised image units.
  double observationStd = 1e-3;
  // A solution to start from besides the window's own starts: the previous window's, carried to
  // this window's first frame (see `stateAtFrame`). A window one frame longer than the last one
  // mostly keeps its minimum, while the starts from the window alone can each fall into a wrong
  // one.
  std::optional<AlignmentGuess> guess;
};

struct AlignmentResult {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  bool valid = false;
  // At the first frame, in its IMU frame.
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  // Every frame of the window, in order: its IMU frame into the first one, its velocity in the
  // first one. Empty when not valid.
  std::vector<Eigen::Matrix3d> frameToFirst;
  std::vector<Eigen::Vector3d> frameVelocity;
  // The last frame's rotation and velocity; of a valid result.
  const Eigen::Matrix3d& lastToFirst() const { return frameToFirst.back(); }
  const Eigen::Vector3d& lastVelocity() const { return frameVelocity.back(); }
  // One standard deviation of the last frame's velocity (largest axis, m/s) and of the gravity
  // direction (largest tilt, radians), from the observation noise alone.
  double lastVelocityStd = 0.0;
  double gravityDirectionStd = 0.0;
  // One standard deviation of the gyroscope bias (largest axis, rad/s).
  double gyroscopeBiasStd = 0.0;
  // The farthest the IMU got from where it was at the first frame (m).
  double travel = 0.0;
  // The median over the tracks of the angle between their first and last rays with the rotation
  // between those frames taken out (radians): what the tracks saw of the path. Without it the
  // path's length, and with it the velocity, rests on nothing but the points' depths.
  double parallax = 0.0;
  // Tracks that took part and their reprojection RMS (normalised units) at the solution.
  int tracksUsed = 0;
  double residualRms = 0.0;
};

// The solution's state at frame `frame` of its window, in that frame's IMU frame.
AlignmentGuess stateAtFrame(const AlignmentResult& result, std::size_t frame);

// Aligns the window: a linear solution of the tracks' ray constraints for velocity, gravity and
// the points (gyroscope bias at its start value), then Gauss-Newton on the reprojection errors
// (Huber-weighted at three observation deviations) over all of them, with the gyroscope bias and
// |g| = gravity. Tracks need three frames; those that stay far outside the noise are dropped and
// the solution is redone without them. Invalid when fewer than `kMinTracks` tracks remain or the
// problem is degenerate. The window's problem can have local minima: several starts (and the
// input's guess) are refined and the best fit is kept.
AlignmentResult alignInertialWindow(const AlignmentInput& input);

}  // namespace odometry

#endif
