#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_TRACK_TRIANGULATOR_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_TRACK_TRIANGULATOR_H

// Triangulation of a feature track against the filter's camera poses, with the derivatives of the
// point with respect to every observing pose and the camera-IMU time shift, which the measurement
// model (odometry/visual_update/track_measurement_model.h) chains into the measurement Jacobian.
//
// A pose's derivative blocks refer to the filter pose of the observation's frame: its position (3)
// and quaternion (w, x, y, z). Observations of one frame share that pose; their blocks add up.
// The time shift moves each observation's coordinates by its velocity per unit shift.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/observation_pose.h"

namespace odometry {

struct Parameters;

// Result of every triangulation method.
enum class TriangulationStatus : int {
  SUCCESS = 0,
  // The two-view starting estimate failed (no baseline).
  NO_STARTING_ESTIMATE = 2,
  // The point lies behind at least one camera.
  BEHIND_CAMERA = 3,
  // No usable information (stereo), an ill-conditioned or singular problem.
  NO_INFORMATION = 4,
  // The iteration did not converge within its limit.
  NOT_CONVERGED = 5,
  // Set by the visual update when the point is too near or too far; never by the triangulator.
  DISTANCE_OUT_OF_RANGE = 6,
  // The point coincides exactly with the first observation's camera centre.
  AT_CAMERA_CENTRE = 7,
};

// How the observations of a track are listed (the frame trail's track frame selection decides).
enum class TrackLayout : int {
  // Each camera part of each selected frame separately.
  PER_CAMERA = 0,
  // Every selected frame through the first camera, then every selected frame again through the
  // second camera, in the same frame order.
  STEREO = 1,
  // Every selected frame once, through the first camera.
  FIRST_CAMERA = 2,
};

struct TriangulationInput {
  const std::vector<FrameCamera>& observations;
  // Normalised coordinates, parallel to `observations`.
  const std::vector<Eigen::Vector2d>& coordinates;
  // Coordinate velocities (per second), parallel to `observations`; read for the time shift.
  const std::vector<Eigen::Vector2d>& velocities;
  const std::vector<ObservationPose>& poses;
  TrackLayout layout = TrackLayout::FIRST_CAMERA;
  // The track has stereo points, so the stereo method may be used.
  bool stereo = false;
  bool computeJacobians = false;
  // Also the derivative with respect to the time shift.
  bool timeShift = false;
};

struct TriangulationResult {
  // The point in the world.
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  // Per observation: ∂point/∂(position) and ∂point/∂(quaternion w, x, y, z) of its filter pose.
  std::vector<Eigen::Matrix3d> positionJacobians;
  std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
  // ∂point/∂(time shift).
  Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

// Least-squares intersection of all observation rays, with exact derivatives. SUCCESS,
// BEHIND_CAMERA, or NO_INFORMATION for a singular system (fewer than two non-parallel rays).
TriangulationStatus triangulateLinear(const TriangulationInput& input, TriangulationResult& result);

// False as soon as the point has a negative depth in one of the cameras (zero counts as in front).
bool isInFrontOfAllCameras(const Eigen::Vector3d& point, const std::vector<ObservationPose>& poses);

// Two-view estimate of the point in the first pose's camera frame: the least-squares meeting of
// the two rays (no sign test). False when the baseline, seen in the first camera, is below 1 mm
// along every axis. With computeJacobians, `derivatives` receives ∂point/∂ of the first pose's
// position and quaternion (columns 0-6), the second pose's (7-13) and, with timeShift, the time
// shift (14; zero otherwise).
bool trackJacobian(const ObservationPose& first, const ObservationPose& second,
                   const Eigen::Vector2d& firstCoordinates,
                   const Eigen::Vector2d& secondCoordinates, const Eigen::Vector2d& firstVelocity,
                   const Eigen::Vector2d& secondVelocity, bool computeJacobians, bool timeShift,
                   Eigen::Vector3d& point, Eigen::Matrix<double, 3, 15>& derivatives);

// Picks a method per track and runs it: the stereo method for stereo tracks when `useStereoPoints`
// is on, else the linear method when `useLinearTriangulation` is on, else the iterative method.
// Keeps a reference to the parameters. Its workspaces make an instance non-reentrant; nothing
// survives from one track to the next.
class TrackTriangulator {
 public:
  explicit TrackTriangulator(const Parameters& parameters);
  ~TrackTriangulator();

  TriangulationStatus triangulate(const TriangulationInput& input, TriangulationResult& result);

  // Gauss-Newton refinement of an inverse-depth point anchored at observation 0, started from the
  // two-view estimate of observation 0 and the oldest first-camera observation; derivatives are
  // carried through every iteration. Needs one observation (two in the stereo layout).
  TriangulationStatus triangulateIterative(const TriangulationInput& input,
                                           TriangulationResult& result);

  // Fuses the stereo points of the track's frames, each weighted by its information, in the
  // inverse-depth coordinates of the first paired observation's camera. Always fills the
  // derivatives; the time-shift column follows `estimateTimeShift`.
  TriangulationStatus triangulateStereo(const TriangulationInput& input,
                                        TriangulationResult& result);

 private:
  struct Workspace;
  const Parameters& parameters_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace odometry

#endif
