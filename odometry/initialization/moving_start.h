#ifndef QUORLIS_ODOMETRY_INITIALIZATION_MOVING_START_H
#define QUORLIS_ODOMETRY_INITIALIZATION_MOVING_START_H

#include <cstddef>
#include <functional>
#include <memory>

#include <Eigen/Core>

#include "odometry/initialization/inertial_alignment.h"

namespace tracker {
class FrameSet;
}  // namespace tracker

namespace odometry {

struct Parameters;
struct TrackingResult;

// Tells, for a single camera, whether the device starts at rest or moving, and for a moving
// start the state to start from. A camera alone gives no velocity, and an accelerometer that
// moves gives no gravity direction, so a start that assumed rest would begin with a wrong
// velocity and tilt (and the gyroscope bias of a resting start's stationary updates is missing
// too). It reads each frame's tracks, as the back end's feature-tracking stage gave them, and:
// - when a frame's features kept their viewing directions, the start is at rest;
// - when they moved, it aligns the IMU motion with the tracks over a window of the newest frames
//   (odometry/initialization/inertial_alignment.h) until the velocity, the gravity direction
//   and the gyroscope bias are known well enough, and the start is moving, with that state at
//   the newest frame. Until then it waits, however long: a device seen moving is not taken for
//   one at rest, and a start whose motion is not known is no start. The work of a long wait stays
//   bounded per frame: once the window is long, it is aligned only every few frames.
// A back end that already runs from a start at rest (`backEndStartedAtRest`) keeps that start
// when no moving verdict came within kMaxFramesAfterStartAtRest of its frames.
// Orientations are quaternions (w, x, y, z) that rotate world coordinates into IMU coordinates;
// world z points up, the heading is the levelled one of the window's first frame. Processing
// thread only.
class MovingStart {
 public:
  enum class Verdict { WAITING, AT_REST, MOVING };

  // How a window is aligned: alignInertialWindow, or what stands in for it.
  using WindowAligner = std::function<AlignmentResult(const AlignmentInput&)>;

  // Frames that a back end started at rest goes on tracking while a moving verdict may still
  // restart it; after them it is not started again.
  static constexpr std::size_t kMaxFramesAfterStartAtRest = 80;

  struct State {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // world frame
    // One standard deviation of the velocity (largest axis, m/s).
    double velocityStd = 0.0;
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();

    // The state under the heading of `heading` (its tilt kept): the orientation with that
    // yaw, and the velocity turned with it.
    State withHeadingOf(const Eigen::Vector4d& heading) const;
  };

  // Keeps a reference to `parameters`, which must outlive the module; the gyroscope bias starts
  // at the filter's (`initialGyroscopeBias`, else `calibrationGyroscopeBias`).
  static std::unique_ptr<MovingStart> create(const Parameters& parameters,
                                             WindowAligner aligner = alignInertialWindow);
  virtual ~MovingStart();

  // Every IMU sample, in time order, before the frame that comes with it.
  virtual void addImuSample(double time, const Eigen::Vector3d& gyroscope,
                            const Eigen::Vector3d& accelerometer) = 0;
  // The verdict after this frame and its tracks; once it is not WAITING it stays.
  virtual Verdict processFrame(const tracker::FrameSet& frameSet,
                               const TrackingResult& tracking) = 0;
  // The back end has started at rest on the frames so far; each later frame counts towards
  // kMaxFramesAfterStartAtRest. Calling it again changes nothing.
  virtual void backEndStartedAtRest() = 0;
  // The state at the newest frame; meaningful once the verdict is MOVING.
  virtual const State& state() const = 0;
};

}  // namespace odometry

#endif
