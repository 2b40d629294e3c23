/*
 * Implements the sparse solver for float and double by pairing a block-sparse system with a
 * Levenberg-Marquardt driver that works on it. Setup attaches the problem to the system and sizes
 * the driver; run then iterates the driver until it reports an end or the limit is reached. Dense
 * outputs come from a separate evaluation whose callbacks copy the blocks into the caller's
 * matrices. Setup has to come first, since marginalize and evaluate take the problem from the
 * system.
 */
#include "slam/optimization/sparse_solver.h"

#include <type_traits>

#include "slam/optimization/block_sparse_system.h"
#include "slam/optimization/evaluation_context.h"
#include "slam/optimization/levenberg_marquardt.h"
#include "util/errors.h"

namespace slam {

// Writes the residuals and Jacobian blocks of an evaluation into dense double outputs, each
// optional. Information-form contributions are not residual rows: they are ignored.
template <class Scalar>
class DenseEvaluationWriter : public EvaluationContext<Scalar> {
 public:
  // Keeps the pointers without owning them; a null output is skipped. Other outputs must already
  // have their full size and be zeroed, since blocks are written in place and entries without a
  // block are not touched.
  DenseEvaluationWriter(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals)
      : jacobian_(jacobian), residuals_(residuals) {}

  void beginResidual(const ResidualView<Scalar>& residual) override {
    if (residuals_) {
      residuals_->segment(residual.firstRow, residual.size) =
          Eigen::Map<const Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>(residual.values, residual.size)
              .template cast<double>();
    }
    // Set even without a residual output, because addJacobianBlock needs it.
    firstRow_ = residual.firstRow;
  }

  void addJacobianBlock(const JacobianBlockView<Scalar>& block) override {
    if (!jacobian_) return;
    using RowMajor = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    jacobian_->block(firstRow_, block.firstColumn, block.rows, block.cols) =
        Eigen::Map<const RowMajor>(block.values, block.rows, block.cols).template cast<double>();
  }

  void endResidual() override {}
  void addHessianBlock(int, int, const Scalar*, int, int) override {}
  void addGradientSegment(int, const Scalar*, int) override {}

 private:
  Eigen::MatrixXd* jacobian_;
  Eigen::VectorXd* residuals_;
  // The first row of the current residual block; its Jacobian blocks go there.
  std::int32_t firstRow_ = -1;
};

namespace {

// The id of the consistency check that refuses a setup of the other precision.
constexpr int kPrecisionMismatchCheck = 38;
// The id of the check that refuses the solver type reserved for another linear solver.
constexpr int kReservedSolverTypeCheck = 131;

// The fixed underlying type makes the cast from any int well defined, so an unknown value such as
// 7 matches no case and reaches the factory's last line.
enum class SolverType : int { DEFAULT = 0, SCHUR = 1, RESERVED = 2 };

// RUNNING would fall into the default and become FAILED, so run converts a status only after it
// has left RUNNING.
SolverSummary::Status summaryStatus(LevenbergMarquardtStatus status) {
  switch (status) {
    case LevenbergMarquardtStatus::CONVERGED:
      return SolverSummary::Status::CONVERGED;
    case LevenbergMarquardtStatus::STOPPED:
      return SolverSummary::Status::STOPPED;
    default:
      return SolverSummary::Status::FAILED;
  }
}

template <class Scalar>
class SparseSolverImpl : public SparseSolver {
 public:
  // Members are initialized in declaration order, so the system exists before the driver receives
  // its raw pointer.
  SparseSolverImpl()
      : system_(createBlockSparseSystem<Scalar>()),
        driver_(createLevenbergMarquardt<Scalar>(system_.get())) {}

  bool setupFloat(LeastSquaresProblem<float>* problem, float damping) override {
    // The branch not taken is discarded at compile time; with a plain if, setup would not compile
    // for a problem of the other precision.
    if constexpr (std::is_same<Scalar, float>::value) {
      return setup(problem, damping);
    } else {
      (void)problem, (void)damping;
      util::failConsistencyCheck(kPrecisionMismatchCheck);
    }
  }

  bool setupDouble(LeastSquaresProblem<double>* problem, double damping) override {
    if constexpr (std::is_same<Scalar, double>::value) {
      return setup(problem, damping);
    } else {
      (void)problem, (void)damping;
      util::failConsistencyCheck(kPrecisionMismatchCheck);
    }
  }

  bool marginalize(int first, int count, Eigen::MatrixXd& matrix, Eigen::VectorXd& vector,
                   Eigen::VectorXd& state, float damping) override {
    return system_->marginalize(system_->attachedProblem(), first, count, matrix, vector, state,
                                static_cast<double>(damping));
  }

  // An iteration without an accepted step counts as unsuccessful even when it ends the run. An
  // accepted step from cost 10 to 6, then a rejected one from 6, give an initial cost of 10 and a
  // final cost of 6. With maxIterations of 0 or less the driver is not called, both costs stay -1
  // and the status is ITERATION_LIMIT.
  SolverSummary run(int maxIterations) override {
    SolverSummary summary;
    bool anyAccepted = false;
    double lastAcceptedCost = -1.0;
    double lastCostBefore = -1.0;
    for (int iteration = 1; iteration <= maxIterations; ++iteration) {
      const auto result = driver_->iterate();
      if (iteration == 1) summary.initialCost = result.costBefore;
      summary.iterations = iteration;
      if (result.accepted) {
        anyAccepted = true;
        lastAcceptedCost = result.costAfter;
      } else {
        ++summary.unsuccessfulSteps;
      }
      lastCostBefore = result.costBefore;
      if (result.status != LevenbergMarquardtStatus::RUNNING) {
        summary.finalCost = anyAccepted ? lastAcceptedCost : lastCostBefore;
        summary.status = summaryStatus(result.status);
        return summary;
      }
    }
    summary.finalCost = anyAccepted ? lastAcceptedCost : lastCostBefore;
    summary.status = SolverSummary::Status::ITERATION_LIMIT;
    return summary;
  }

  double evaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                  Eigen::MatrixXd* schurMatrix, Eigen::VectorXd* rightHandSide) override {
    LeastSquaresProblem<Scalar>* problem = system_->attachedProblem();
    const int residualCount = problem->residualCount();
    const int tangentSize = problem->tangentSize();
    state_.setZero(problem->ambientSize());
    if (rightHandSide) rightHandSide->setZero(tangentSize);
    if (residuals) residuals->setZero(residualCount);
    if (jacobian) jacobian->setZero(residualCount, tangentSize);
    // This pass linearizes the problem again and replaces what the linear system held. The writer
    // below needs its own evaluation, so asking for the gradient or the Schur matrix evaluates the
    // problem twice.
    if (rightHandSide || schurMatrix) {
      if (!rightHandSide) gradient_.setZero(tangentSize);
      system_->computeGradient(state_, rightHandSide ? *rightHandSide : gradient_, problem,
                               schurMatrix);
    }
    DenseEvaluationWriter<Scalar> writer(jacobian, residuals);
    return static_cast<double>(problem->evaluate(state_, &writer));
  }

  int linearSolverKind() const override { return system_->linearSolverKind(); }

 private:
  bool setup(LeastSquaresProblem<Scalar>* problem, Scalar damping) {
    system_->attach(problem);
    const int ambientSize = problem->ambientSize();
    const int tangentSize = problem->tangentSize();
    driver_->init(ambientSize, tangentSize);
    // Has to follow init, which restarts the damping. Only exactly -1 keeps the initial value; 0
    // is passed on.
    if (damping != Scalar(-1)) driver_->setDamping(damping);
    // An empty problem is still attached; only the return value reports it.
    return ambientSize != 0 && tangentSize != 0;
  }

  std::unique_ptr<BlockSparseSystem<Scalar>> system_;
  // Declared after the system: destroyed first.
  std::unique_ptr<LevenbergMarquardt<Scalar>> driver_;
  Eigen::VectorXd state_;
  Eigen::VectorXd gradient_;
};

}  // namespace

std::unique_ptr<SparseSolver> createSparseSolver(bool singlePrecision, int solverType) {
  switch (static_cast<SolverType>(solverType)) {
    case SolverType::DEFAULT:
    case SolverType::SCHUR:
      if (singlePrecision) return std::make_unique<SparseSolverImpl<float>>();
      return std::make_unique<SparseSolverImpl<double>>();
    case SolverType::RESERVED:
      util::failConsistencyCheck(kReservedSolverTypeCheck);
  }
  util::fail("not supported");
}

}  // namespace slam
