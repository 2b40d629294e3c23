/*
 * Builds a nonlinear least-squares problem from caller-owned variables and residual blocks, and
 * runs a sparse solver on it. Variables are registered first; the first residual block freezes
 * their column layout, and each block is then checked against that layout and given its rows.
 * During a solve the solver calls back into the adapter: evaluate gathers the values from the
 * callers' storage and computes the cost, and applyStep writes updated values back into that
 * storage. Solving, marginalizing and evaluating share the same layout and solver, and clear
 * returns the problem to the registration stage.
 */
#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/least_squares_problem.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/marginalization/marginalizer.h"
#include "slam/optimization/residuals/residual_block_store.h"
#include "slam/optimization/solver/sparse_solver.h"
#include "util/errors.h"

namespace slam {
namespace {

// Ids of the consistency checks that refuse the kinds with variable camera intrinsics.
constexpr int kVariableCameraCheck = 319;
constexpr int kDepthWithVariableIntrinsicsCheck = 324;
constexpr int kIntrinsicsPriorCheck = 329;

// Below this squared rotation-vector length the increment takes its series form.
constexpr double kSeriesRotationLimit = 1.0000000000000002e-10;

// A rotation is stored as a quaternion of four values but has three degrees of freedom, so its
// ambient size and its tangent size differ. Offsets into the state use the former, offsets into a
// step the latter.
constexpr int kRotationTangentSize = 3;
constexpr std::array<int, 4> kTwoPoseSizes = {
    ProblemAdapter::kPositionSize, ProblemAdapter::kOrientationSize, ProblemAdapter::kPositionSize,
    ProblemAdapter::kOrientationSize};
// The order is position, orientation, velocity and biases of the first state, then the same of the
// second. addBlock compares sizes position by position, so a factor's variable array has to follow
// this order.
constexpr std::array<int, 6> kTwoStateSizes = {
    ProblemAdapter::kPositionSize,          ProblemAdapter::kOrientationSize,
    ProblemAdapter::kVelocityAndBiasesSize, ProblemAdapter::kPositionSize,
    ProblemAdapter::kOrientationSize,       ProblemAdapter::kVelocityAndBiasesSize};

// The unit quaternion (k v, c) of the rotation vector v = 2 d, d the half-angle increment.
void rotationIncrement(double out[4], const double d[3]) {
  const double v[3] = {2.0 * d[0], 2.0 * d[1], 2.0 * d[2]};
  const double squaredLength = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  double k;
  double c;
  // For an angle a, sin(a/2)/a tends to 1/2 - a²/48 and cos(a/2) to 1 - a²/8, so the series avoids
  // dividing by zero: d = 0 gives k = 0.5, c = 1 and the identity quaternion. On the other branch,
  // d = (0.1, 0, 0) gives v = (0.2, 0, 0), angle 0.2 and the result (sin 0.1, 0, 0, cos 0.1),
  // about (0.0998, 0, 0, 0.9950).
  if (squaredLength < kSeriesRotationLimit) {
    k = 0.5 - squaredLength / 48.0;
    c = 1.0 - squaredLength / 8.0;
  } else {
    const double angle = std::sqrt(squaredLength);
    k = std::sin(angle / 2.0) / angle;
    c = std::cos(angle / 2.0);
  }
  out[0] = k * v[0];
  out[1] = k * v[1];
  out[2] = k * v[2];
  out[3] = c;
}

}  // namespace

// The built-in implementation of ProblemAdapter on the sparse Levenberg-Marquardt solver, in the
// precision Scalar of residuals, Jacobians, steps and the linear system; variable values and the
// packed state are double. Its unknowns are ordered for the solver's elimination: poses, then
// cameras (the reduced part), then the velocity-and-biases group (one dense block), then points.
template <class Scalar>
class SparseLmProblemAdapter : public ProblemAdapter, public LeastSquaresProblem<Scalar> {
 public:
  using Step = typename LeastSquaresProblem<Scalar>::Step;

  SparseLmProblemAdapter(std::unique_ptr<SparseSolver> solver, const NoiseWeights& weights)
      : solver_(std::move(solver)), store_(weights) {}

  // All addresses and the extra size are checked before the first registration, so a refused
  // camera leaves no half-registered variables behind. The extra block is examined and registered
  // only when noExtra is false; a size of 0 is accepted.
  void addCamera(const CameraVariable& camera) override {
    refuseRegistration(camera.position);
    refuseRegistration(camera.orientation);
    if (!camera.noExtra) {
      refuseRegistration(camera.extra);
      if (camera.extraSize < 0) {
        util::fail("a camera's extra block cannot have %d values", camera.extraSize);
      }
    }
    registerVariable(camera.position, kPositionSize, camera.fixPosition, false, cameraGroup_);
    registerVariable(camera.orientation, kOrientationSize, camera.fixOrientation, true,
                     cameraGroup_);
    if (!camera.noExtra)
      registerVariable(camera.extra, camera.extraSize, false, false, cameraGroup_);
  }

  void addPose(const PoseVariable& pose) override {
    refuseRegistration(pose.position);
    refuseRegistration(pose.orientation);
    registerVariable(pose.position, kPositionSize, pose.fixPosition, false, poseGroup_);
    registerVariable(pose.orientation, kOrientationSize, pose.fixOrientation, true, poseGroup_);
  }

  void addPoint(const VectorVariable& point) override {
    refuseRegistration(point.values);
    registerVariable(point.values, kPointSize, point.fixed, false, pointGroup_);
  }

  // withPoses decides how the block is eliminated. In the pose group it belongs to the reduced
  // part and may share a residual with a point; in the velocity group it lies in the dense block,
  // where refuseEliminatedCoupling forbids that.
  void addVelocityAndBiases(const VectorVariable& block, bool withPoses) override {
    refuseRegistration(block.values);
    registerVariable(block.values, kVelocityAndBiasesSize, block.fixed, false,
                     withPoses ? poseGroup_ : velocityGroup_);
  }

  ResidualBlockHandle addReprojectionError(
      const ResidualBlock::ReprojectionError& residual) override {
    return addBlock<5>(
        "ReprojectionError", residual, residual.variables,
        {kPositionSize, kOrientationSize, kPointSize, kPositionSize, kOrientationSize}, 2);
  }
  ResidualBlockHandle addReprojectionErrorWithDepth(
      const ResidualBlock::ReprojectionErrorWithDepth& residual) override {
    return addBlock<3>("ReprojectionErrorWithDepth", residual, residual.variables,
                       {kPositionSize, kOrientationSize, kPointSize}, 3);
  }
  ResidualBlockHandle addReprojectionErrorWithVariableCamera(
      const ResidualBlock::ReprojectionErrorWithVariableCamera&) override {
    util::failConsistencyCheck(kVariableCameraCheck);
  }
  ResidualBlockHandle addDepthErrorWithVariableIntrinsics(
      const ResidualBlock::DepthErrorWithVariableIntrinsics&) override {
    util::failConsistencyCheck(kDepthWithVariableIntrinsicsCheck);
  }
  ResidualBlockHandle addPoseGraphConstraint(
      const ResidualBlock::PoseGraphConstraint& residual) override {
    return addBlock<4>("PoseGraphConstraint", residual, residual.variables, kTwoPoseSizes, 6);
  }
  ResidualBlockHandle addRobustPoseGraphConstraint(
      const ResidualBlock::RobustPoseGraphConstraint& residual) override {
    const char* kind = "RobustPoseGraphConstraint";
    // The four pose variables are resolved before the switch is registered, because registerSwitch
    // freezes the layout and adds an unknown. A bad pose address therefore fails without leaving a
    // switch that no residual uses. addBlock resolves them again together with the switch.
    for (std::size_t i = 0; i < kTwoPoseSizes.size(); ++i) {
      resolve(kind, residual.variables[i], kTwoPoseSizes[i]);
    }
    registerSwitch(kind, residual.variables[4]);
    return addBlock<5>(
        kind, residual, residual.variables,
        {kPositionSize, kOrientationSize, kPositionSize, kOrientationSize, kSwitchSize}, 7);
  }
  ResidualBlockHandle addVector3Prior(const Vector3Prior& residual) override {
    return addBlock<1>("Vector3Prior", residual, {residual.variable}, {3}, 3);
  }
  ResidualBlockHandle addVector4Prior(const Vector4Prior& residual) override {
    return addBlock<1>("Vector4Prior", residual, {residual.variable}, {4}, 4);
  }
  ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior& residual) override {
    return addBlock<2>("PosePrior", residual, residual.variables, {kPositionSize, kOrientationSize},
                       6);
  }
  ResidualBlockHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior& residual) override {
    return addBlock<2>("AbsolutePositionPrior", residual, residual.variables,
                       {kPositionSize, kOrientationSize}, 3);
  }
  ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior& residual) override {
    return addBlock<1>("GravityPrior", residual, {residual.variable}, {kOrientationSize}, 2);
  }
  ResidualBlockHandle addGaugeFixConstraint(
      const ResidualBlock::GaugeFixConstraint& residual) override {
    return addBlock<1>("GaugeFixConstraint", residual, {residual.variable}, {kOrientationSize}, 1);
  }
  ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor& residual) override {
    return addBlock<6>("ImuFactor", residual, residual.variables, kTwoStateSizes, 15);
  }
  ResidualBlockHandle addRecoveredImuFactor(
      const optimization::ImuBlock<vek::NonLinearRecoveredImuFactor>& residual) override {
    return addBlock<6>("recovered IMU factor", residual.factor, residual.variables, kTwoStateSizes,
                       15);
  }
  ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor& residual) override {
    return addBlock<6>("VioFactor", residual, residual.parameterBlocks, kTwoStateSizes, 26);
  }
  ResidualBlockHandle addVelocityAndBiasesPrior(const VelocityAndBiasesPrior& residual) override {
    return addBlock<1>("VelocityAndBiasesPrior", residual, {residual.variable},
                       {kVelocityAndBiasesSize}, 9);
  }
  ResidualBlockHandle addIntrinsicsPrior(const ResidualBlock::IntrinsicsPrior&) override {
    util::failConsistencyCheck(kIntrinsicsPriorCheck);
  }
  ResidualBlockHandle addLinearPrior(const LinearPrior& prior,
                                     const std::vector<double*>& variables) override {
    if (store_.hasLinearPrior()) {
      util::fail("the problem has its linear prior already; a problem holds one");
    }
    std::vector<const VariableBlock*> resolved;
    resolved.reserve(variables.size());
    int unknowns = 0;
    int values = 0;
    for (double* address : variables) {
      // No size is given here, so a prior may span variables of different kinds; their sizes are
      // summed and compared with the prior's matrix and vectors afterwards.
      const VariableBlock& variable = resolve("the linear prior", address);
      if (prior.kind == LinearPrior::kInformationForm && variable.isFixed()) {
        util::fail(
            "an information-form linear prior cannot hold the fixed variable %p: it has no "
            "unknowns",
            static_cast<const void*>(address));
      }
      resolved.push_back(&variable);
      // Fixed variables count too, so a square-root prior must carry columns and linearization
      // values for them even though they have no unknowns in the problem. An orientation adds 3 to
      // unknowns and kOrientationSize to values.
      unknowns += variable.tangentSize;
      values += variable.ambientSize;
    }
    refuseLinearPriorSizes(prior, unknowns, values);
    // The coupling check reads tangent offsets, which hold nothing meaningful until the layout is
    // computed.
    computeLayout();
    refuseEliminatedCoupling("the linear prior", resolved.data(), resolved.size());
    // An entry is added for either form, to keep residualRows_ in step with the blocks in the
    // store. An information-form prior contributes no rows, so the next block gets the same first
    // row as the prior.
    residualRows_.push_back(rowTotal_);
    store_.addLinearPrior(prior, resolved);
    if (prior.kind == LinearPrior::kSquareRootForm) {
      rowTotal_ += static_cast<int>(prior.matrix.rows());
    }
    return static_cast<ResidualBlockHandle>(residualRows_.size());
  }

  void finalizeVariableOrdering() override {
    // Must come before the segment is appended: the first layout computation clears the segment
    // list and sets the two sizes used here.
    computeLayout();
    variableLayout_.segments.push_back(
        {reducedSize_, velocityGroupSize_, VariableLayout::SegmentKind::DENSE});
    variableLayout_.orderingFinalized = true;
  }

  double residualBlockCost(ResidualBlockHandle handle) override {
    // Handles start at 1 and the store's blocks at 0. A handle of 0 wraps around to the largest
    // index, which the bounds-checked at() below rejects with std::out_of_range.
    const std::size_t block = static_cast<std::size_t>(handle) - 1;
    const int firstRow = residualRows_.at(block);
    if (!snapshotTaken_) {
      util::fail("residual block costs are read before evaluateResiduals of the problem");
    }
    // The cost uses the free values as they were at the last evaluateResiduals; changes a solve
    // makes to the callers' storage appear here only after another such call.
    return static_cast<double>(store_.plainBlockCost<Scalar>(block, firstRow, snapshot_.data()));
  }

  SolveResult solve(int maxIterations, double initialDamping) override {
    if (!setup(initialDamping)) return SolveResult::NOT_IMPROVED;
    lastSummary_ = solver_->run(maxIterations);
    if (lastSummary_.status == SolverSummary::Status::FAILED) return SolveResult::FAILED;
    // Checked before the size limit because a NaN compares false with everything and would pass
    // the test against kLargestFinalCost.
    if (!std::isfinite(lastSummary_.initialCost) || !std::isfinite(lastSummary_.finalCost)) {
      return SolveResult::FAILED;
    }
    if (lastSummary_.finalCost > kLargestFinalCost) return SolveResult::FAILED;
    // Without one successful step there is nothing to compare: 5 iterations of which 5 were
    // unsuccessful give NOT_IMPROVED. With successful steps the cost must still fall strictly, so
    // an equal final cost is no improvement either.
    if (lastSummary_.iterations - lastSummary_.unsuccessfulSteps <= 0) {
      return SolveResult::NOT_IMPROVED;
    }
    return lastSummary_.finalCost < lastSummary_.initialCost ? SolveResult::IMPROVED
                                                             : SolveResult::NOT_IMPROVED;
  }

  void evaluateResiduals() override {
    computeLayout();
    snapshot_.resize(ambientTotal_);
    // Gathering precedes the block loop because it fills the values the blocks read, and it also
    // refreshes the rotation Jacobians. The null context in the loop means that no linear system
    // is passed along to be filled.
    gatherValues(snapshot_);
    for (std::size_t block = 0; block < store_.size(); ++block) {
      store_.evaluateBlock<Scalar>(block, residualRows_[block], snapshot_.data(), nullptr);
    }
    snapshotTaken_ = true;
  }

  void unusedHook() override {}

  bool marginalize(const std::vector<double*>& kept, LinearPrior& prior, float damping) override {
    computeLayout();
    std::vector<KeptVariable> records;
    records.reserve(kept.size());
    for (const double* address : kept) {
      const auto found = variableIndex_.find(address);
      // An unregistered address is not an error here: its record goes to the marginalizer with a
      // null variable, so the position of each entry in `kept` is preserved.
      records.push_back(
          {address, found == variableIndex_.end() ? nullptr : &variables_[found->second]});
    }
    // The problem is not set up here; the marginalizer receives setup as a callback. reducedSize_
    // is valid at this point because the layout was computed above.
    return marginalizer_.marginalize(
        records, reducedSize_, [this] { return setup(-1.0); }, *solver_, marginalizationState_,
        prior, damping);
  }

  double evaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                  Eigen::MatrixXd* information, Eigen::VectorXd* rightHandSide) override {
    setup(-1.0);
    return solver_->evaluate(jacobian, residuals, information, rightHandSide);
  }

  void clear() override {
    // The store's blocks point into variables_, so they are dropped together with the variables.
    // Resetting the layout also reopens registration. The solver and the noise weights remain, so
    // the same object can take a new problem.
    store_.clear();
    variableLayout_ = VariableLayout();
    snapshotTaken_ = false;
    variableIndex_.clear();
    freeVariables_.clear();
    variables_.clear();
    residualRows_.clear();
    ambientTotal_ = 0;
    tangentTotal_ = 0;
    rowTotal_ = 0;
    poseGroup_.clear();
    cameraGroup_.clear();
    velocityGroup_.clear();
    pointGroup_.clear();
    switchGroup_.clear();
    reducedSize_ = 0;
    velocityGroupSize_ = 0;
  }

  int linearSolverKind() const { return solver_->linearSolverKind(); }

  int residualCount() const override { return rowTotal_; }
  int ambientSize() const override { return ambientTotal_; }
  int tangentSize() const override { return tangentTotal_; }
  const VariableLayout* layout() const override { return &variableLayout_; }

  // The solver's callback for the cost and, with a context, the linearization. `state` must
  // already hold ambientTotal_ values, since gatherValues writes through its data pointer without
  // resizing. Costs are summed in double even when Scalar is float, so many small terms are not
  // lost against a large sum.
  Scalar evaluate(Eigen::VectorXd& state, EvaluationContext<Scalar>* context) override {
    computeLayout();
    gatherValues(state);
    double cost = 0.0;
    for (std::size_t block = 0; block < store_.size(); ++block) {
      cost += store_.evaluateBlock<Scalar>(block, residualRows_[block], state.data(), context);
    }
    return static_cast<Scalar>(cost);
  }

  // Each new value is computed from `state`, not from what the storage currently holds. The solver
  // can therefore try another step from the same state without first restoring the storage, and a
  // zero step brings the old values back.
  bool applyStep(const Eigen::VectorXd& state, const Step& step) override {
    for (const auto& [index, storage] : freeVariables_) {
      const VariableBlock& variable = variables_[index];
      const double* base = state.data() + variable.ambientOffset;
      if (!variable.isRotation) {
        for (int j = 0; j < variable.ambientSize; ++j) {
          storage[j] = base[j] + static_cast<double>(step[variable.tangentOffset + j]);
        }
        continue;
      }
      const double increment[3] = {static_cast<double>(step[variable.tangentOffset]),
                                   static_cast<double>(step[variable.tangentOffset + 1]),
                                   static_cast<double>(step[variable.tangentOffset + 2])};
      double rotation[4];
      rotationIncrement(rotation, increment);
      // Rotations are composed rather than added: the product of two unit quaternions is again a
      // unit quaternion, while adding three tangent values to four stored ones has no meaning.
      quaternionProduct(storage, base, rotation);
    }
    return true;
  }

 private:
  // Attaches this problem to the solver of its precision; false for an empty problem.
  bool setup(double damping) {
    computeLayout();
    // The branch must be resolved at compile time, because `this` converts only to the
    // LeastSquaresProblem of its own Scalar. The solver therefore has to be created for the same
    // precision as the adapter.
    if constexpr (std::is_same<Scalar, float>::value) {
      return solver_->setupFloat(this, static_cast<float>(damping));
    } else {
      return solver_->setupDouble(this, damping);
    }
  }

  void refuseRegistration(const double* address) const {
    if (!address) util::fail("a variable needs parameter storage: the address is null");
    // Once the layout exists, a new variable would have no columns. An address already known is
    // let through, since registering it again changes nothing.
    if (variableLayout_.layoutComputed && !variableIndex_.contains(address)) {
      util::fail(
          "variable %p is registered after the first residual block; register every "
          "variable first",
          static_cast<const void*>(address));
    }
  }

  // A second registration of an address adds nothing: its first record serves.
  void registerVariable(double* address, int size, bool fixed, bool isRotation,
                        std::vector<std::size_t>& group) {
    // The first registration also decides size and fixedness: an address first registered as free
    // stays free if a later call asks for it to be fixed.
    if (variableIndex_.contains(address)) return;
    VariableBlock variable;
    variable.ambientSize = size;
    variable.tangentSize = isRotation ? kRotationTangentSize : size;
    variable.isRotation = isRotation;
    variable.fixedValues = fixed ? address : nullptr;
    const std::size_t index = variables_.size();
    variableIndex_.emplace(address, index);
    variables_.push_back(variable);
    // A fixed variable keeps its record so that residuals can refer to it, but it joins no group,
    // gets no offsets and does not count in the totals.
    if (fixed) return;
    freeVariables_.emplace_back(index, address);
    tangentTotal_ += variable.tangentSize;
    ambientTotal_ += variable.ambientSize;
    group.push_back(index);
  }

  // Columns in the order: pose group, camera group (the reduced part), velocity group, points.
  void computeLayout() {
    // Runs once per problem and is cheap to call afterwards, which is why every operation that
    // needs offsets calls it first. With 3-value positions and points and 9-value velocity blocks,
    // two free poses take columns 0 to 11, one velocity block 12 to 20, and two points start at 21
    // and 24; reducedSize_ is then 12 and velocityGroupSize_ 9.
    if (variableLayout_.layoutComputed) return;
    variableLayout_.firstColumn = -1;
    variableLayout_.segments.clear();
    int ambient = 0;
    int tangent = 0;
    const auto place = [&](const std::vector<std::size_t>& group) {
      for (const std::size_t index : group) {
        VariableBlock& variable = variables_[index];
        variable.ambientOffset = ambient;
        variable.tangentOffset = tangent;
        ambient += variable.ambientSize;
        tangent += variable.tangentSize;
      }
    };
    place(poseGroup_);
    place(cameraGroup_);
    variableLayout_.firstColumn = 0;
    variableLayout_.reducedSize = tangent;
    reducedSize_ = tangent;
    place(velocityGroup_);
    velocityGroupSize_ = tangent - reducedSize_;
    place(pointGroup_);
    variableLayout_.layoutComputed = true;
  }

  // The record of a registered address; `size` -1 takes a variable of any size.
  const VariableBlock& resolve(const char* kind, const double* address, int size = -1) const {
    const auto found = variableIndex_.find(address);
    if (found == variableIndex_.end()) {
      util::fail("%s refers to %p, which is not a registered variable", kind,
                 static_cast<const void*>(address));
    }
    const VariableBlock& variable = variables_[found->second];
    // The comparison uses the stored size, so an orientation is matched as a quaternion and not by
    // its three unknowns.
    if (size != -1 && variable.ambientSize != size) {
      util::fail("%s needs a variable of %d values; %p has %d", kind, size,
                 static_cast<const void*>(address), variable.ambientSize);
    }
    return variable;
  }

  // A robust constraint's switch value: the one variable registered after the layout, as a free
  // one-value unknown after every other unknown. It couples only to the constraint's two poses,
  // so the solver eliminates it like a point.
  void registerSwitch(const char* kind, double* address) {
    if (!address) util::fail("%s needs a switch value: the address is null", kind);
    // A known address is reused, so several constraints can share one switch. Its size is not
    // checked here but when addBlock resolves it.
    if (variableIndex_.contains(address)) return;
    computeLayout();
    // Read before registerVariable raises the totals: with 27 unknowns so far, the switch takes
    // column 27 and the total becomes 28. registerVariable is called directly, without
    // refuseRegistration, because that check would reject a new address after the layout.
    const int ambientOffset = ambientTotal_;
    const int tangentOffset = tangentTotal_;
    registerVariable(address, kSwitchSize, false, false, switchGroup_);
    // The last record is the switch just added, as a known address has returned above.
    VariableBlock& variable = variables_.back();
    variable.ambientOffset = ambientOffset;
    variable.tangentOffset = tangentOffset;
  }

  // A prior whose parts do not fit its variables would be read beyond them.
  static void refuseLinearPriorSizes(const LinearPrior& prior, int unknowns, int values) {
    const Eigen::Index rows = prior.matrix.rows();
    bool fits = prior.linearizationPoint.size() == values && prior.matrix.cols() == unknowns;
    if (prior.kind == LinearPrior::kSquareRootForm) {
      fits = fits && prior.vector.size() == rows;
    } else if (prior.kind == LinearPrior::kInformationForm) {
      fits = fits && rows == unknowns && prior.vector.size() == unknowns;
    } else {
      return;  // refused when the problem is evaluated
    }
    if (!fits) {
      util::fail(
          "the linear prior does not fit its variables (%d unknowns, %d values): matrix %ldx%ld, "
          "vector %ld, linearization point %ld",
          unknowns, values, static_cast<long>(rows), static_cast<long>(prior.matrix.cols()),
          static_cast<long>(prior.vector.size()),
          static_cast<long>(prior.linearizationPoint.size()));
    }
  }

  template <std::size_t Count, class Record>
  ResidualBlockHandle addBlock(const char* kind, const Record& record,
                               const std::array<double*, Count>& addresses,
                               const std::array<int, Count>& sizes, int rows) {
    // Every check comes before the first change to rows or store, so a refused block leaves both
    // untouched. An unknown address or a wrong size even fails before the layout is frozen. The
    // stored pointers stay valid while variables_ only grows at its end.
    StoredBlock<Record, Count> stored{record, {}};
    for (std::size_t i = 0; i < Count; ++i) {
      stored.variables[i] = &resolve(kind, addresses[i], sizes[i]);
    }
    computeLayout();
    refuseEliminatedCoupling(kind, stored.variables.data(), Count);
    // Row and handle follow from the counts so far: a first block of 2 rows gets row 0 and handle
    // 1, a second of 3 rows gets row 2 and handle 2, and rowTotal_ ends at 5.
    residualRows_.push_back(rowTotal_);
    store_.add(stored);
    rowTotal_ += rows;
    return static_cast<ResidualBlockHandle>(residualRows_.size());
  }

  // The solver eliminates the points and switch values block by block and the velocity group as
  // one block, each meeting only poses and cameras: a block joining two of them (or one of them
  // and the velocity group) has no place in its normal equations.
  void refuseEliminatedCoupling(const char* kind, const VariableBlock* const* variables,
                                std::size_t count) const {
    const int denseStart = reducedSize_;
    const int blockwiseStart = reducedSize_ + velocityGroupSize_;
    const VariableBlock* blockwise = nullptr;
    const VariableBlock* other = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const VariableBlock* variable = variables[i];
      // Fixed variables and those in the reduced part can meet anything. Suppose denseStart is 12
      // and blockwiseStart 30: velocity blocks at 12 and 21 are accepted, since both lie in the
      // one dense block and blockwise stays null. Points at 30 and 33 are refused, and so are a
      // velocity block at 21 and a point at 30, in either order.
      if (variable->isFixed() || variable->tangentOffset < denseStart) continue;
      if (variable->tangentOffset >= blockwiseStart && !blockwise) {
        blockwise = variable;
      } else if (variable != blockwise && !other) {
        other = variable;
      }
    }
    if (blockwise && other) {
      util::fail(
          "%s joins the unknowns at columns %d and %d, which the solver eliminates apart: a "
          "point, switch value or velocity block of its own group may share a residual only "
          "with poses and cameras",
          kind, blockwise->tangentOffset, other->tangentOffset);
    }
  }

  // Copies every free variable's values into `state` and refreshes the parameterization
  // Jacobians of the free rotations.
  void gatherValues(Eigen::VectorXd& state) {
    for (const auto& [index, storage] : freeVariables_) {
      VariableBlock& variable = variables_[index];
      double* values = state.data() + variable.ambientOffset;
      for (int j = 0; j < variable.ambientSize; ++j) values[j] = storage[j];
      if (variable.isRotation) {
        variable.parameterizationJacobian.resize(kOrientationSize, kRotationTangentSize);
        // The Jacobian is taken at the values just gathered, so blocks evaluated next see matching
        // values and derivatives. Skipping the gathering after a step would leave it at the
        // previous rotation.
        quaternionPlusJacobian(variable.parameterizationJacobian.data(), values);
      }
    }
  }

  std::unique_ptr<SparseSolver> solver_;
  SolverSummary lastSummary_;
  ResidualBlockStore store_;
  VariableLayout variableLayout_;
  // The free variables' values taken by evaluateResiduals, read by residualBlockCost.
  Eigen::VectorXd snapshot_;
  Marginalizer marginalizer_;
  // The values a marginalization linearizes at.
  Eigen::VectorXd marginalizationState_;
  bool snapshotTaken_ = false;
  // The address of the caller's storage is a variable's identity, so that storage must stay in
  // place until clear is called or the problem is destroyed.
  absl::flat_hash_map<const double*, std::size_t> variableIndex_;
  // (index into variables_, the caller's storage) of the free variables in registration order.
  std::vector<std::pair<std::size_t, double*>> freeVariables_;
  // Every registered block, fixed or free; a deque keeps the records the store points to in
  // place.
  std::deque<VariableBlock> variables_;
  // The first row of every residual block in the order of addition.
  std::vector<std::int32_t> residualRows_;
  // These totals cover free variables and grow during registration; the layout hands out offsets
  // that end exactly at them, which lets a switch be appended there.
  int ambientTotal_ = 0;
  int tangentTotal_ = 0;
  int rowTotal_ = 0;
  // The free variables of each ordering group, in registration order.
  std::vector<std::size_t> pointGroup_;
  std::vector<std::size_t> poseGroup_;
  std::vector<std::size_t> velocityGroup_;
  std::vector<std::size_t> cameraGroup_;
  // The switch values of robust constraints, placed after the layout.
  std::vector<std::size_t> switchGroup_;
  int reducedSize_ = 0;
  int velocityGroupSize_ = 0;
};

std::unique_ptr<ProblemAdapter> createSparseLmProblemAdapter(const odometry::Parameters& parameters,
                                                             int solverType) {
  // One flag selects both the solver and the adapter's Scalar. They have to agree, because setup
  // calls the solver's entry point for its own Scalar.
  const bool singlePrecision = parameters.slam.singlePrecisionSolver;
  std::unique_ptr<SparseSolver> solver = createSparseSolver(singlePrecision, solverType);
  const NoiseWeights weights = NoiseWeights::fromParameters(parameters);
  if (singlePrecision) {
    return std::make_unique<SparseLmProblemAdapter<float>>(std::move(solver), weights);
  }
  return std::make_unique<SparseLmProblemAdapter<double>>(std::move(solver), weights);
}

int linearSolverKind(ProblemAdapter& adapter) {
  // The two instantiations are unrelated types, so each is tried in turn; any other ProblemAdapter
  // ends in the failure below.
  if (const auto* single = dynamic_cast<SparseLmProblemAdapter<float>*>(&adapter)) {
    return single->linearSolverKind();
  }
  if (const auto* full = dynamic_cast<SparseLmProblemAdapter<double>*>(&adapter)) {
    return full->linearSolverKind();
  }
  util::fail("linearSolverKind needs a problem of the built-in solver");
}

}  // namespace slam
