#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_SLAM_READY_WAIT_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_SLAM_READY_WAIT_H

namespace odometry {

// The outputs of a filter that SLAM's results feed (the SLAM coupling switches) wait for SLAM's
// first ready result: until then they go out as tracking but not initialised, which the API does
// not deliver. The wait is bounded: once they have been held so for `timeoutSeconds`, from the
// first held output's time on, the odometry's outputs go out alone, with one warning, and SLAM
// still aligns them with its map when it becomes ready. A SLAM that never becomes ready (a loaded
// map of another place never relocalises) must not leave a run without outputs.
class SlamReadyWait {
 public:
  // A timeout of 0 or less holds nothing.
  explicit SlamReadyWait(double timeoutSeconds);

  // Notes a processed frame at time t (seconds) whose tracking output is held; ends the wait,
  // warning, once it has lasted the timeout.
  void held(double t);
  // Whether the wait has ended without SLAM.
  bool isOver() const { return over_; }

 private:
  double timeoutSeconds_;
  bool started_ = false;
  double start_ = 0.0;
  bool over_ = false;
};

}  // namespace odometry

#endif
