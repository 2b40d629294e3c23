#ifndef QUORLIS_SLAM_BACKEND_BA_PROBLEM_BUILDER_H
#define QUORLIS_SLAM_BACKEND_BA_PROBLEM_BUILDER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/backend/ba_problem_variables.h"
#include "slam/backend/ba_residuals.h"
#include "slam/map/variable_key.h"
#include "slam/optimization/core/linear_prior.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"

namespace odometry {
struct Parameters;
struct SlamParameters;
}  // namespace odometry

namespace slam {

class SlamMap;
struct KeyFrameConstraint;
struct PoseSource;

// A reprojection residual of the current problem: one observation entry.
struct ReprojectionResidualRecord {
  std::int32_t keyFrameId;
  std::int32_t mapPointId;
  std::int32_t cameraId;
  // The residual also weighs the measured distance (three rows).
  bool withDistance;
  ResidualBlockHandle handle;
};

// The corner residuals of one AprilTag detection.
struct MarkerResidualRecord {
  std::int32_t keyFrameId;
  std::int32_t tagId;
  std::int32_t cameraIndex;
  std::vector<ResidualBlockHandle> handles;
};

// The residual of a relative-pose (kind 1) constraint.
struct RelativePoseResidualRecord {
  std::int32_t fromId;
  std::int32_t toId;
  ResidualBlockHandle handle;
};

// The kinds of BaProblemBuilder::create that the back end's modules ask for.
enum BaBuilderKind : int {
  // The built-in solver (linear-solver type 0) when slam.useBuiltInSolver is set, else Ceres.
  BA_BUILDER_DEFAULT = 0,
  BA_BUILDER_CERES = 1,
  // The built-in solver with linear-solver type 0, whose problems can be marginalized.
  BA_BUILDER_MARGINALIZING = 2,
};

// Results of a solve, and of the bundle adjuster's runs.
enum BaResult : std::uint32_t {
  // The solve lowered the cost.
  BA_IMPROVED = 0,
  // The solve did not lower it, or the run did not take place (disabled, too small a problem).
  BA_NOT_RUN = 1,
  // Numerical failure: no write-back, no clean-up.
  BA_FAILED = 2,
};

// Turns a map and a BaProblemVariables record into one least-squares problem on its problem
// adapter (Ceres or the built-in sparse Levenberg-Marquardt solver) and solves, marginalizes or
// evaluates it; afterwards reports which residuals of that problem came out as outliers. Every
// run rebuilds the problem from an empty one; the adapter holds pointers into the map's records
// and writes the solution straight into them, so the map must not change between a build and the
// last report of it.
//
// Made once per owning module and reused; one thread at a time.
class BaProblemBuilder {
 public:
  using ReprojectionCallback = std::function<void(std::int32_t keyFrameId,
                                                  std::int32_t mapPointId,
                                                  std::int32_t cameraId, bool outlier)>;
  using RelativePoseCallback =
      std::function<void(std::int32_t fromId, std::int32_t toId, bool inlier)>;
  using MarkerCallback = std::function<void(std::int32_t keyFrameId, std::int32_t tagId,
                                            std::int32_t cameraIndex, bool outlier)>;

  // kind 0: the built-in solver (linear-solver type 0) when slam.useBuiltInSolver is set, else
  // Ceres; 1: Ceres; 2, 3, 4: the built-in solver with linear-solver type 0, 1, 2. Any other kind
  // throws "Quorlis error: built without support <kind>". The builder reads the SLAM group of
  // `parameters`, which must outlive it. A built-in builder holds camera intrinsics constant,
  // which it says once on standard error when camera calibration is asked for.
  static std::unique_ptr<BaProblemBuilder> create(const odometry::Parameters& parameters, int kind);
  virtual ~BaProblemBuilder();

  // Builds the problem of `variables` (an empty list: the whole map) and solves it with
  // slam.baMaxIterations and slam.baInitialDamping: a BaResult, BA_NOT_RUN for not improved.
  // After BA_IMPROVED or BA_NOT_RUN the residual costs reflect the solution.
  int solve(SlamMap& map, const BaProblemVariables& variables);
  // The same from the given initial damping; every solve comes here.
  virtual int solve(SlamMap& map, const BaProblemVariables& variables, double initialDamping);
  // Builds the problem with the velocity-and-biases blocks of the listed key frames among the
  // poses, then marginalizes every other variable into `prior` over the listed key frames' pose
  // and velocity-and-biases blocks (list them first in `variables` so that they lead the
  // layout). Returns the adapter's result (1 done, 0 failed); a list entry that is not a key
  // frame is an internal consistency failure; the Ceres adapter refuses it ("x:414").
  virtual int marginalize(SlamMap& map, const BaProblemVariables& variables,
                          const std::vector<VariableKey>& keep, LinearPrior& prior, float damping);
  // For each reprojection residual whose observation still exists: outlier when 2c / d > t², c
  // the residual's cost ½|W r|², d its rows, t slam.reprojectionOutlierThreshold.
  virtual void reportReprojectionOutliers(SlamMap& map, const ReprojectionCallback& callback);
  // For each relative-pose residual: inlier when slam.relativePoseInlierThreshold >= 2c.
  virtual void reportRelativePoseInliers(SlamMap& map, const RelativePoseCallback& callback);
  // For each marker detection that still exists: outlier when one of its corners has c > t².
  virtual void reportMarkerOutliers(SlamMap& map, const MarkerCallback& callback);
  // Has no effect.
  virtual void emptyHook();
  // Forwards to the adapter's hook, which has no effect.
  virtual void unusedHook();
  // Builds the problem and returns its total cost, filling the outputs asked for (see
  // ProblemAdapter::evaluate).
  virtual double evaluate(SlamMap& map, const BaProblemVariables& variables,
                          Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                          Eigen::MatrixXd* information, Eigen::VectorXd* rightHandSide);
  // 1 for Ceres, 3 or 4 for the built-in solver by its linear-solver kind.
  virtual int solverKind() const;

  // The residual of the constraint between `keyFrame`'s predecessor and it, by the constraint's
  // kind: a pose-graph residual (kind 1, recorded for reportRelativePoseInliers), an IMU sample
  // (2), a recovered IMU factor (3) or a VIO factor (4); any other kind is an internal
  // consistency failure.
  void addConstraintResidual(SlamMap& map, KeyFrame& keyFrame, KeyFrameConstraint& constraint);

  // The problem last built.
  const BaProblemVariables& variables() const { return variables_; }
  const std::vector<ReprojectionResidualRecord>& reprojectionResiduals() const {
    return reprojectionResiduals_;
  }
  const std::vector<MarkerResidualRecord>& markerResiduals() const { return markerResiduals_; }
  const std::vector<RelativePoseResidualRecord>& relativePoseResiduals() const {
    return relativePoseResiduals_;
  }
  ProblemAdapter& adapter() { return *adapter_; }

 private:
  BaProblemBuilder(const odometry::SlamParameters& parameters, const NoiseWeights& weights,
                   std::unique_ptr<ProblemAdapter> adapter, int solverKind);

  void buildProblem(SlamMap& map, const BaProblemVariables& variables);
  void addKeyFrameResiduals(SlamMap& map, std::int32_t id, bool inertial, bool inertialGauge);
  void addGravityPrior(KeyFrame& keyFrame, float weight);
  // Ties the heading of the key frame's orientation to that of `reference`.
  void addGaugeFix(KeyFrame& keyFrame, const Eigen::Quaterniond& reference);
  void addAbsolutePosePrior(KeyFrame& keyFrame, const PoseSource& source);
  void addMarkerResiduals(SlamMap& map, KeyFrame& keyFrame);
  void addMapPointResiduals(SlamMap& map, std::int32_t mapPointId);
  void addMapPrior(SlamMap& map);
  // The shutter motion of the key frame, or null.
  const ShutterMotion* motionOf(SlamMap& map, std::int32_t keyFrameId);
  bool isVariableCamera(std::int32_t cameraId) const;
  // Camera calibration is on and the adapter takes variable intrinsics.
  bool calibratesCameras() const;
  void appendStateBlocks(SlamMap& map, std::int32_t keyFrameId);

  const odometry::SlamParameters& parameters_;
  NoiseWeights noiseWeights_;
  std::unique_ptr<ProblemAdapter> adapter_;
  int solverKind_;
  BaProblemVariables variables_;
  VariableSet addedVariables_;
  LinearPrior prior_;
  std::vector<double*> priorBlocks_;
  absl::flat_hash_set<std::int32_t> marginalizedKeyFrames_;
  std::vector<ReprojectionResidualRecord> reprojectionResiduals_;
  std::vector<MarkerResidualRecord> markerResiduals_;
  std::vector<RelativePoseResidualRecord> relativePoseResiduals_;
  absl::flat_hash_map<std::int32_t, ProjectionFunction> projections_;
  // Shutter motions of the current problem's key frames, in place while the problem lives.
  std::deque<ShutterMotion> motions_;
  absl::flat_hash_map<std::int32_t, const ShutterMotion*> motionIndex_;
  // The distance weight matrix of the current problem.
  std::array<float, 9> distanceWeight_{};
  std::vector<std::int32_t> observers_;
};

}  // namespace slam

#endif
