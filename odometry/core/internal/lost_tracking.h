#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_LOST_TRACKING_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_LOST_TRACKING_H

// When the EKF odometry gives its filter up. After the updates of every step the filter state is
// checked (filter_health.h); a state that went non-finite or left every physical range, or an IMU
// gap longer than the filter can be propagated across, leaves the back end lost: the filter is no
// longer used, every frame gives a LOST output with the last sound state, and the back end built
// next (the engine core rebuilds on LOST) starts from that state.

#include <Eigen/Core>

namespace odometry {

class Ekf;
struct Output;
class TrackingStatus;

class LostTracking {
 public:
  // The last filter state that passed the health check. Covariances in physical units.
  struct SoundState {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    double timeShift = 0.0;
    bool initialized = false;
  };

  // Reads (never owns) the filter, which must outlive this; `noiseScale` is the filter's
  // covariance scale.
  LostTracking(const Ekf& filter, double noiseScale);

  bool isLost() const { return lost_; }
  const SoundState& sound() const { return sound_; }

  // Takes the IMU time of the next step: true when a gap longer than the filter can be propagated
  // across comes before it.
  bool followsImuGap(double t);
  // After the updates of a step: false, with the back end lost, when the filter state can no
  // longer be used; otherwise the state is remembered as the last sound one.
  bool keepsSound(double t, bool initialized, TrackingStatus& status);
  // Remembers the filter state (and the back end's `initialized` flag) as the last sound one.
  void remember(bool initialized);
  // The filter is left alone from now on: every frame reports LOST with the last sound pose.
  void lose(double t, TrackingStatus& status);
  // The LOST output at t.
  void fillOutput(Output& output, double t) const;

  // The tracking status turned LOST by its own evidence: says which component brought it there.
  static void warnTrackingLost(double t, const TrackingStatus& status);

 private:
  const Ekf& filter_;
  const double noiseScale_;
  // The newest IMU time of the steps so far.
  bool imuSeen_ = false;
  double latestImuTime_ = 0.0;
  // The filter state became unusable or could not be propagated across a gap.
  bool lost_ = false;
  SoundState sound_;
};

}  // namespace odometry

#endif
