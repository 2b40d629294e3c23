/*
 * Runs evaluateLinearPrior on priors in square-root and information form and checks the cost, the
 * calls and the numbers it hands to its context. PriorVariables turns the 16 values of a
 * linearization point into three variables, left there or moved away, and evaluate() passes them
 * on with the prior. RecordingContext keeps the calls for inspection one by one, while
 * NormalEquations sums them into one dense system, the common ground on which the two forms can be
 * compared. The square-root form arrives there as residual rows, the information form as finished
 * blocks.
 */
#include "slam/optimization/residuals/linear_prior_residual.h"

#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/optimization/core/rotation_math.h"
#include "tests/slam/optimization/jacobian_check.h"
#include "tests/slam/optimization/residuals/kind_cases.h"
#include "tests/support/error_text.h"

namespace {

using test_support::RecordingContext;
using test_support::VariableSet;

// The dense normal equations an evaluation hands over: JᵀJ and -Jᵀr from residuals, plus the
// information-form blocks and segments as they come.
class NormalEquations : public slam::EvaluationContext<double> {
 public:
  // The size counts tangent columns and must reach past the last column of every block handed
  // over, since nothing grows later. Both members start at zero because the handlers only
  // accumulate.
  explicit NormalEquations(int size)
      : matrix(Eigen::MatrixXd::Zero(size, size)), vector(Eigen::VectorXd::Zero(size)) {}

  // Copies the values, so the view need not outlive the call, and drops the blocks of the previous
  // residual, which would otherwise enter this one's products.
  void beginResidual(const slam::ResidualView<double>& residual) override {
    residual_ = Eigen::Map<const Eigen::VectorXd>(residual.values, residual.size);
    blocks_.clear();
  }
  void addJacobianBlock(const slam::JacobianBlockView<double>& block) override {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // The values are read row by row through the map, and the pair stores its own MatrixXd copy
    // for endResidual().
    blocks_.push_back(
        {block.firstColumn, Eigen::Map<const RowMajor>(block.values, block.rows, block.cols)});
  }
  // The products wait until here because the cross terms need all blocks of the residual. Going
  // through ordered pairs fills both triangles: three blocks give nine products, with (left,
  // right) and (right, left) each written once.
  void endResidual() override {
    for (const auto& [left, a] : blocks_) {
      vector.segment(left, a.cols()) -= a.transpose() * residual_;
      for (const auto& [right, b] : blocks_) {
        matrix.block(left, right, a.cols(), b.cols()) += a.transpose() * b;
      }
    }
  }
  // Nothing is mirrored here: a block lands only where it is handed, so the matrix is complete
  // only if the evaluation hands over both triangles.
  void addHessianBlock(int row, int column, const double* values, int rows, int cols) override {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    matrix.block(row, column, rows, cols) += Eigen::Map<const RowMajor>(values, rows, cols);
  }
  // Added, where endResidual() subtracts: the segment is taken to carry the sign of -Jᵀr already,
  // which keeps `vector` comparable between the two forms.
  void addGradientSegment(int column, const double* values, int size) override {
    vector.segment(column, size) += Eigen::Map<const Eigen::VectorXd>(values, size);
  }

  Eigen::MatrixXd matrix;
  Eigen::VectorXd vector;

 private:
  // State of the residual in progress, meaningful only between beginResidual() and endResidual().
  Eigen::VectorXd residual_;
  std::vector<std::pair<int, Eigen::MatrixXd>> blocks_;
};

// A position, an orientation and a velocity-and-biases block at their linearization point, or
// moved from it.
struct PriorVariables {
  // The point holds 3 position values, 4 quaternion values as x, y, z, w, and 9 more. `fixed`
  // needs three flags, as it is indexed without a case for an empty list.
  PriorVariables(const Eigen::VectorXd& linearizationPoint, bool moved,
                 const std::vector<bool>& fixed = {false, false, false}) {
    Eigen::VectorXd values = linearizationPoint;
    // The orientation is turned by 0.5 rad through a product on its right, so it stays a unit
    // quaternion; adding to its four values would not keep that.
    if (moved) {
      values.head<3>() += Eigen::Vector3d(0.3, -0.1, 0.2);
      const Eigen::Quaterniond q =
          test_support::quaternionOf(linearizationPoint.data() + 3) *
          Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, -1, 0.5).normalized()));
      values.segment<4>(3) << q.x(), q.y(), q.z(), q.w();
      values.tail<9>() += Eigen::VectorXd::LinSpaced(9, -0.2, 0.3);
    }
    // Room ahead of the variables keeps their offsets from being 0, so an evaluation that ignored
    // them would show. With all variables free, their tangent columns start at 1, 4 and 7, and
    // tangentSize() is 16.
    set.skip(2, 1);
    // A braced list is evaluated from left to right, so the variables enter the set in the order
    // of the prior's columns. The addresses must stay valid while later variables are added.
    blocks = {
        &set.add({values[0], values[1], values[2]}, false, fixed[0]),
        &set.add({values[3], values[4], values[5], values[6]}, true, fixed[1]),
        &set.add(std::vector<double>(values.data() + 7, values.data() + 16), false, fixed[2])};
  }
  // Unknowns up to the last variable's.
  int tangentSize() const { return blocks.back()->tangentOffset + blocks.back()->tangentSize; }

  VariableSet set;
  std::vector<const slam::VariableBlock*> blocks;
};

// An information-form prior over the three variables of a CaseState: SPD H, some b.
slam::LinearPrior informationPrior(unsigned seed = 41) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  // With 20 random rows over 15 columns, AᵀA has full rank and is positive definite, as the
  // conversion to square-root form in a later test needs.
  Eigen::MatrixXd a(20, 15);
  for (int i = 0; i < a.size(); ++i) a.data()[i] = uniform(generator);
  slam::LinearPrior prior;
  prior.kind = slam::LinearPrior::kInformationForm;
  prior.matrix = a.transpose() * a;
  prior.vector = Eigen::VectorXd(15);
  for (int i = 0; i < 15; ++i) prior.vector[i] = uniform(generator);
  // The point has 16 values for the matrix's 15 columns, because the orientation is stored in four
  // numbers but moves in three.
  prior.linearizationPoint =
      test_support::squareRootPrior(test_support::CaseState(Eigen::Vector3d::Zero()))
          .linearizationPoint;
  return prior;
}

// Evaluates over the three variables with 2 as the first row, so that row numbering from a nonzero
// start is covered too.
template <class Context>
double evaluate(const slam::LinearPrior& prior, const PriorVariables& variables, Context* context) {
  return slam::evaluateLinearPrior<double>(prior, 2, variables.set.state.data(),
                                           variables.blocks.data(), 3, context);
}

// With Δ = 0 the residual r₀ + MΔ is just r₀. The expected orientation block chains three factors:
// the prior's three orientation columns, the vector part of conj(x) ⊗ q as a linear map of q, and
// the step from three tangent values to four quaternion values. The vector part suffices because,
// at zero difference, the half-angle vector has the same derivative.
TEST(SquareRootLinearPrior, AtTheLinearizationPointTheResidualIsTheOffset) {
  const slam::LinearPrior prior =
      test_support::squareRootPrior(test_support::CaseState(Eigen::Vector3d::Zero()));
  const PriorVariables variables(prior.linearizationPoint, false);
  RecordingContext<double> context;
  const double cost = evaluate(prior, variables, &context);
  EXPECT_NEAR(cost, prior.vector.squaredNorm(), 1e-12 * cost);
  ASSERT_EQ(context.residuals.size(), 15u);
  const double* x = prior.linearizationPoint.data() + 3;
  const double conjugate[4] = {-x[0], -x[1], -x[2], x[3]};
  Eigen::Matrix4d left;
  slam::quaternionLeftProductMatrix(left.data(), conjugate);
  Eigen::Matrix<double, 4, 3> plus;
  slam::quaternionPlusJacobian(plus.data(), x);
  for (int i = 0; i < 15; ++i) {
    const auto& residual = context.residuals[i];
    // Each prior row arrives as a residual of its own, so the row numbers run from 2 to 16.
    EXPECT_EQ(residual.firstRow, 2 + i);
    EXPECT_NEAR(residual.values[0], prior.vector[i], 1e-15);
    ASSERT_EQ(residual.blocks.size(), 3u);
    const Eigen::RowVector3d expected =
        prior.matrix.row(i).segment<3>(3) * left.topRows<3>() * plus;
    EXPECT_LT((residual.blocks[1].values - expected).norm(), 1e-13);
    // The difference of a plain vector has the identity as its derivative, so these nine columns
    // pass through without rounding and can be compared exactly.
    EXPECT_EQ(residual.blocks[2].values, prior.matrix.row(i).tail<9>());
  }
}

// Both evaluations use the moved point, where the fixed variables add nonzero differences to the
// residual. Leaving them out would therefore change the cost and the values, not just the blocks.
TEST(SquareRootLinearPrior, FixedVariablesCountInTheResidualButGetNoBlock) {
  const slam::LinearPrior prior =
      test_support::squareRootPrior(test_support::CaseState(Eigen::Vector3d::Zero()));
  const PriorVariables free(prior.linearizationPoint, true);
  const PriorVariables fixed(prior.linearizationPoint, true, {true, false, true});
  RecordingContext<double> freeContext, fixedContext;
  const double cost = evaluate(prior, free, &freeContext);
  EXPECT_EQ(evaluate(prior, fixed, &fixedContext), cost);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(fixedContext.residuals[i].values, freeContext.residuals[i].values);
    ASSERT_EQ(fixedContext.residuals[i].blocks.size(), 1u);
    EXPECT_EQ(fixedContext.residuals[i].blocks[0].firstColumn, fixed.blocks[1]->tangentOffset);
  }
}

// The expected residual has length 2.5 / 2 = 1.25 along the axis. The vector part of the relative
// quaternion would give sin(1.25), about 0.949, so the large angle tells the two apart.
TEST(SquareRootLinearPrior, OrientationDifferenceIsInHalfAngleUnits) {
  // One orientation variable: r = Δ itself.
  slam::LinearPrior prior;
  prior.kind = slam::LinearPrior::kSquareRootForm;
  prior.matrix = Eigen::Matrix3d::Identity();
  prior.vector = Eigen::Vector3d::Zero();
  const Eigen::Quaterniond linearized(
      Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, 1, -1).normalized()));
  // coeffs() yields x, y, z, w, the order in which the variable below is stored as well.
  prior.linearizationPoint = linearized.coeffs();
  const Eigen::Vector3d axis = Eigen::Vector3d(-1, 2, 0.5).normalized();
  const double alpha = 2.5;
  const Eigen::Quaterniond moved = linearized * Eigen::Quaterniond(Eigen::AngleAxisd(alpha, axis));
  VariableSet set;
  const slam::VariableBlock* variable =
      &set.add({moved.x(), moved.y(), moved.z(), moved.w()}, true, false);
  RecordingContext<double> context;
  slam::evaluateLinearPrior<double>(prior, 0, set.state.data(), &variable, 1, &context);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(context.residuals[i].values[0], alpha / 2 * axis[i], 1e-12);
}

// With Δ = 0 the cost ΔᵀHΔ - 2bᵀΔ is exactly 0. The call list also fixes the order: for each
// variable its gradient segment, then its three Hessian blocks, twelve calls without any
// beginResidual.
TEST(InformationLinearPrior, AtTheLinearizationPointHandsItsBlocksUnchanged) {
  const slam::LinearPrior prior = informationPrior();
  const PriorVariables variables(prior.linearizationPoint, false);
  RecordingContext<double> context;
  EXPECT_EQ(evaluate(prior, variables, &context), 0.0);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("addGradientSegment");
    for (int j = 0; j < 3; ++j) expected.push_back("addHessianBlock");
  }
  EXPECT_EQ(context.calls, expected);

  NormalEquations equations(variables.tangentSize());
  evaluate(prior, variables, &equations);
  // The tangent columns: 1 of room, then 3, 3 and 9.
  EXPECT_EQ(equations.matrix.bottomRightCorner(15, 15), prior.matrix);
  EXPECT_EQ(equations.vector.tail(15), prior.vector);
}

TEST(InformationLinearPrior, AwayFromItsPointActsAsItsSquareRootEquivalent) {
  const slam::LinearPrior information = informationPrior();
  slam::LinearPrior squareRoot = information;
  // Converts the copy in place; `information` keeps the original form for the comparison.
  ASSERT_TRUE(squareRoot.toSquareRootForm());
  const PriorVariables variables(information.linearizationPoint, true);
  NormalEquations fromInformation(variables.tangentSize());
  NormalEquations fromSquareRoot(variables.tangentSize());
  const double informationCost = evaluate(information, variables, &fromInformation);
  const double squareRootCost = evaluate(squareRoot, variables, &fromSquareRoot);
  // |r₀ + MΔ|² = ΔᵀHΔ - 2bᵀΔ + |r₀|².
  EXPECT_NEAR(squareRootCost, informationCost + squareRoot.vector.squaredNorm(),
              1e-10 * squareRootCost);
  EXPECT_LT((fromInformation.matrix - fromSquareRoot.matrix).norm(),
            1e-10 * fromSquareRoot.matrix.norm());
  EXPECT_LT((fromInformation.vector - fromSquareRoot.vector).norm(),
            1e-10 * fromSquareRoot.vector.norm());
  // Keeps the comparison meaningful: the vectors agree while being well away from zero.
  EXPECT_GT(fromSquareRoot.vector.norm(), 1.0);
}

// The first prior has no variables, so null is passed for state and blocks and neither may be
// read. The second has a variable and three columns but no rows, and is evaluated with and without
// a context.
TEST(LinearPrior, EmptyPriorsCostNothingAndSayNothing) {
  slam::LinearPrior information;
  RecordingContext<double> context;
  EXPECT_EQ(slam::evaluateLinearPrior<double>(information, 0, nullptr, nullptr, 0, &context), 0.0);
  slam::LinearPrior squareRoot;
  squareRoot.kind = slam::LinearPrior::kSquareRootForm;
  squareRoot.matrix.resize(0, 3);
  VariableSet set;
  const slam::VariableBlock* variable = &set.add({1, 2, 3}, false, false);
  squareRoot.linearizationPoint = Eigen::Vector3d::Zero();
  EXPECT_EQ(slam::evaluateLinearPrior<float>(squareRoot, 0, set.state.data(), &variable, 1,
                                             static_cast<slam::EvaluationContext<float>*>(nullptr)),
            0.0f);
  EXPECT_EQ(
      slam::evaluateLinearPrior<double>(squareRoot, 0, set.state.data(), &variable, 1, &context),
      0.0);
  // One context served both double evaluations, so this covers the two priors together.
  EXPECT_TRUE(context.calls.empty());
}

// Only `kind` is altered in an otherwise complete prior, so the error can come from nothing else.
// The context type is spelled out because it cannot be deduced from nullptr.
TEST(LinearPrior, AnUnknownKindIsRefused) {
  slam::LinearPrior prior = informationPrior();
  prior.kind = 2;
  const PriorVariables variables(prior.linearizationPoint, false);
  EXPECT_EQ(test_support::errorOf(
                [&] { evaluate<slam::EvaluationContext<double>>(prior, variables, nullptr); }),
            "Quorlis error: x:878");
}

}  // namespace
