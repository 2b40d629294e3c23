#ifndef QUORLIS_SLAM_OPTIMIZATION_CORE_PROBLEM_ADAPTER_H
#define QUORLIS_SLAM_OPTIMIZATION_CORE_PROBLEM_ADAPTER_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/core/linear_prior.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

// Finds a residual block of a problem again. The built-in problem numbers its blocks from 1 in
// the order of addition; 0 names no block.
enum class ResidualBlockHandle : std::uintptr_t {};

enum class SolveResult : std::int32_t {
  // At least one step was accepted and the final cost is below the initial cost.
  IMPROVED = 0,
  // Nothing to do, no accepted step, or no lower cost.
  NOT_IMPROVED = 1,
  // Numerical failure: the caller treats the optimisation as failed.
  FAILED = 2,
};

// Maps a normalised image point n and a camera's intrinsics to the image point in which a
// measurement is given: (n, intrinsics, out point, optional 2x2 d point / d n, optional
// 2 x count d point / d intrinsics; both column-major) -> false when the point cannot be
// projected.
using ProjectionFunction =
    std::function<bool(const double* normalized, const double* intrinsics, double* point,
                       double* pointJacobian, double* intrinsicsJacobian)>;

// A non-linear least-squares problem over the caller's own parameter storage. Variables are the
// addresses of the caller's double arrays, which must stay valid and unmoved until clear().
// Quaternions are Hamilton quaternions stored x, y, z, w; matrices in records are column-major.
//
// Calling order: clear; register every variable; add residual blocks; finalizeVariableOrdering;
// then solve, evaluateResiduals, residualBlockCost, evaluate and marginalize any number of times.
// The optimiser works in place: after solve the registered storage holds the optimised values.
class ProblemAdapter {
 public:
  // Values of each kind of parameter block.
  static constexpr int kPositionSize = 3;
  static constexpr int kOrientationSize = 4;
  static constexpr int kPointSize = 3;
  static constexpr int kVelocityAndBiasesSize = 9;
  static constexpr int kSwitchSize = 1;
  // A solve that ends above this cost has failed numerically, even when the cost decreased.
  static constexpr double kLargestFinalCost = 1e10;

  struct CameraVariable {
    double* position;     // 3 values
    double* orientation;  // 4 values
    double* extra;        // extraSize values, always free; ignored when noExtra
    std::int32_t extraSize;
    bool fixPosition;
    bool fixOrientation;
    bool noExtra;
  };

  struct PoseVariable {
    double* position;     // 3 values
    double* orientation;  // 4 values
    bool fixPosition;
    bool fixOrientation;
  };

  // A point (3 values) or a velocity-and-biases block (9 values: velocity in world coordinates,
  // gyroscope bias, accelerometer bias).
  struct VectorVariable {
    double* values;
    bool fixed;
  };

  // Residual records: the measurement and weighting of one block, then the addresses of the
  // parameter blocks it depends on, in block order.
  struct ResidualBlock {
    // Reprojection of a point into a camera on a body (2 rows).
    struct ReprojectionError {
      std::array<float, 2> observation;  // normalised image coordinates
      std::array<float, 4> weight;       // 2x2 square-root information
      float timeOffset;                  // rolling-shutter time of the observation, with `motion`
      const double* motion;  // angular then linear velocity (6 values), camera frame; may be null
      // Body position, body orientation, point, camera translation, camera rotation.
      std::array<double*, 5> variables;
    };

    // Reprojection with measured inverse depth through a fixed body-to-camera transform (3 rows).
    struct ReprojectionErrorWithDepth {
      std::array<float, 9> rayRotation;  // takes the observed bearing onto the optical axis
      float inverseDepth;
      std::array<float, 9> weight;  // 3x3 square-root information
      util::Transform bodyToCamera;
      // Body position, body orientation, point.
      std::array<double*, 3> variables;
    };

    // Reprojection with the camera's intrinsics as a variable (refused by the built-in problem).
    struct ReprojectionErrorWithVariableCamera {
      std::array<float, 2> observation;  // image point
      std::array<float, 4> weight;
      float timeOffset;
      const double* motion;          // may be null
      std::int32_t intrinsicsCount;  // 3 or 4
      const ProjectionFunction* projection;
      // Body position, body orientation, point, camera translation, camera rotation, intrinsics.
      std::array<double*, 6> variables;
    };

    // Depth residual with variable intrinsics (refused by the built-in problem).
    struct DepthErrorWithVariableIntrinsics {
      std::array<float, 3> measurement;  // image point and inverse depth
      std::array<float, 9> weight;
      std::array<double, 3> cameraTranslation;
      std::array<double, 4> cameraRotation;
      std::int32_t intrinsicsCount;          // 0, 3 or 4
      const ProjectionFunction* projection;  // null when intrinsicsCount is 0
      float timeOffset;
      const double* motion;
      // Body position, body orientation, point and, when intrinsicsCount is not 0, intrinsics.
      std::array<double*, 4> variables;
    };

    // Relative pose of a in the frame of b (6 rows: translation, then rotation).
    struct PoseGraphConstraint {
      std::array<double, 3> translation;
      std::array<double, 4> rotation;
      std::array<float, 36> weight;  // 6x6
      // Position a, orientation a, position b, orientation b.
      std::array<double*, 4> variables;
    };

    // A pose-graph constraint scaled by a one-value switch variable, plus a switch prior row.
    struct RobustPoseGraphConstraint {
      std::array<double, 3> translation;
      std::array<double, 4> rotation;
      std::array<float, 36> weight;
      float switchWeight;
      // Position a, orientation a, position b, orientation b, switch.
      std::array<double*, 5> variables;
    };

    // Prior on a pose (6 rows).
    struct PosePrior {
      std::array<double, 3> translation;
      std::array<double, 4> rotation;
      std::array<float, 36> weight;
      std::array<double*, 2> variables;  // position, orientation
    };

    // Prior on the world position of a point fixed to a pose (3 rows).
    struct AbsolutePositionPrior {
      std::array<double, 3> position;
      std::array<float, 3> offset;  // in the pose's frame
      std::array<float, 9> weight;
      std::array<double*, 2> variables;  // position, orientation
    };

    // Prior on the direction in which an orientation sees a world direction (2 rows).
    struct GravityPrior {
      std::array<float, 6> axes;       // 3x2: the two rows' projection axes
      std::array<float, 3> direction;  // world direction
      std::array<float, 3> reserved;   // not read by the built-in problem
      std::array<float, 4> weight;     // 2x2
      double* variable;                // an orientation
    };

    // Ties the rotation of an orientation about the world vertical to a reference (1 row).
    struct GaugeFixConstraint {
      std::array<float, 4> reference;  // quaternion
      double* variable;                // an orientation
    };

    // One IMU sample between two key frames (15 rows).
    struct ImuFactor {
      float deltaTime;
      std::array<float, 3> angularVelocity;
      std::array<float, 3> acceleration;
      // Position, orientation, velocity-and-biases of i, then of j.
      std::array<double*, 6> variables;
    };

    // The condensed information of removed key frames between two key frames (26 rows).
    struct VioFactor {
      std::array<double, 4> referenceRotation;
      std::array<double, 6> gravityBasis;       // 3x2
      std::array<double, 676> sqrtInformation;  // 26x26
      std::array<double, 26> offset;
      // Position, orientation, velocity-and-biases of i, then of j.
      std::array<double*, 6> parameterBlocks;
    };

    // Prior on a camera's intrinsics (refused by the built-in problem).
    struct IntrinsicsPrior {
      float weight;
      std::int32_t size;   // values of the block
      std::int32_t count;  // leading values the prior applies to, at most size
      double* variable;
    };
  };

  // r = W (x - mean) on a 3-value variable (3 rows).
  struct Vector3Prior {
    std::array<double, 3> mean;
    std::array<float, 9> weight;
    double* variable;
  };

  // r = W (x - mean) on a 4-value variable, component by component also for an orientation
  // (4 rows).
  struct Vector4Prior {
    std::array<double, 4> mean;
    std::array<float, 16> weight;
    double* variable;
  };

  // Pulls a velocity-and-biases block (9 rows) towards `mean` (9 values; null: zero); non-zero
  // velocityOnly weighs the velocity alone.
  struct VelocityAndBiasesPrior {
    std::int32_t velocityOnly;
    double* variable;
    const double* mean = nullptr;
  };

  // Registers position, orientation and, unless noExtra, the extra block (always free).
  virtual void addCamera(const CameraVariable& camera) = 0;
  virtual void addPose(const PoseVariable& pose) = 0;
  virtual void addPoint(const VectorVariable& point) = 0;
  // `withPoses` puts the block among the poses in the built-in solver's ordering, else into a
  // group of its own that is eliminated as one dense block.
  virtual void addVelocityAndBiases(const VectorVariable& block, bool withPoses) = 0;

  virtual ResidualBlockHandle addReprojectionError(
      const ResidualBlock::ReprojectionError& residual) = 0;
  virtual ResidualBlockHandle addReprojectionErrorWithDepth(
      const ResidualBlock::ReprojectionErrorWithDepth& residual) = 0;
  virtual ResidualBlockHandle addReprojectionErrorWithVariableCamera(
      const ResidualBlock::ReprojectionErrorWithVariableCamera& residual) = 0;
  virtual ResidualBlockHandle addDepthErrorWithVariableIntrinsics(
      const ResidualBlock::DepthErrorWithVariableIntrinsics& residual) = 0;
  virtual ResidualBlockHandle addPoseGraphConstraint(
      const ResidualBlock::PoseGraphConstraint& residual) = 0;
  virtual ResidualBlockHandle addRobustPoseGraphConstraint(
      const ResidualBlock::RobustPoseGraphConstraint& residual) = 0;
  virtual ResidualBlockHandle addVector3Prior(const Vector3Prior& residual) = 0;
  virtual ResidualBlockHandle addVector4Prior(const Vector4Prior& residual) = 0;
  virtual ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior& residual) = 0;
  virtual ResidualBlockHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior& residual) = 0;
  virtual ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior& residual) = 0;
  virtual ResidualBlockHandle addGaugeFixConstraint(
      const ResidualBlock::GaugeFixConstraint& residual) = 0;
  virtual ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor& residual) = 0;
  virtual ResidualBlockHandle addRecoveredImuFactor(
      const optimization::ImuBlock<vek::NonLinearRecoveredImuFactor>& residual) = 0;
  virtual ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor& residual) = 0;
  virtual ResidualBlockHandle addVelocityAndBiasesPrior(const VelocityAndBiasesPrior& residual) = 0;
  virtual ResidualBlockHandle addIntrinsicsPrior(
      const ResidualBlock::IntrinsicsPrior& residual) = 0;
  // The prior left by an earlier marginalization, over the listed variables in its column order.
  virtual ResidualBlockHandle addLinearPrior(const LinearPrior& prior,
                                             const std::vector<double*>& variables) = 0;

  // Closes the variable ordering after all additions.
  virtual void finalizeVariableOrdering() = 0;
  // Cost of one block at the values taken by the last evaluateResiduals (Ceres: the current
  // values): half the squared norm of its weighted residual, without the robust loss.
  virtual double residualBlockCost(ResidualBlockHandle handle) = 0;
  // Optimises in place from `initialDamping` (-1 keeps the solver's default).
  virtual SolveResult solve(int maxIterations, double initialDamping) = 0;
  // Takes a snapshot of the current values and evaluates every block once at it.
  virtual void evaluateResiduals() = 0;
  // Has no effect.
  virtual void unusedHook() = 0;
  // Marginalizes every other variable into an information-form prior on `kept`.
  virtual bool marginalize(const std::vector<double*>& kept, LinearPrior& prior, float damping) = 0;
  // Dense evaluation at the current values; each output may be null and is resized to fit: the
  // Jacobian (residual rows by the tangent columns of the free variables), the residuals, an
  // information matrix of the linearized problem and the right-hand side -Jᵀr. Returns the cost.
  virtual double evaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                          Eigen::MatrixXd* information, Eigen::VectorXd* rightHandSide) = 0;
  // Removes every variable and residual block.
  virtual void clear() = 0;
  virtual ~ProblemAdapter() = default;
};

// The built-in sparse Levenberg-Marquardt problem, in single precision when
// slam.singlePrecisionSolver is set, else in double. `solverType` 0 and 1 build the same solver;
// 2 is refused ("x:131"), any other value is not supported.
std::unique_ptr<ProblemAdapter> createSparseLmProblemAdapter(const odometry::Parameters& parameters,
                                                             int solverType);

// The problem on Ceres Solver (one thread): every kind but the linear prior, including those with
// variable camera intrinsics; no marginalization. The reprojection kinds take the Huber loss with
// slam.huberThreshold (the plain loss when it is not positive); with slam.fixPoseZ the z
// coordinate of every pose position stays as it is.
std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters& parameters);

// The linear-solver kind of a built-in problem (1); fails for any other adapter.
int linearSolverKind(ProblemAdapter& adapter);

}  // namespace slam

#endif
