// Marginalization of the built-in problem onto its leading variables, through the problem
// interface.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/core/rotation_math.h"

namespace {

using slam::LinearPrior;
using slam::ProblemAdapter;
using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

// The flag picks the precision of the solver; the interface takes and returns doubles in both
// cases, which is why the typed tests can share their reference values.
std::unique_ptr<ProblemAdapter> makeAdapter(bool singlePrecision) {
  odometry::Parameters parameters;
  parameters.slam.singlePrecisionSolver = singlePrecision;
  return slam::createSparseLmProblemAdapter(parameters, 0);
}

// With a non-zero coupling the matrix differs from its transpose, so swapping rows and columns
// would give another weight. weight3(1, 0) is the identity.
std::array<float, 9> weight3(float scale, float coupling = 0.2f) {
  return {scale, coupling, 0, -coupling, scale, coupling, 0, 0, scale};
}

// A square-root prior with rows that each touch some of the listed variables: `columns` gives,
// per group of rows, the columns the rows may use.
LinearPrior structuredPrior(int unknowns, const std::vector<std::vector<int>>& groups,
                            const Eigen::VectorXd& linearizationPoint, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  LinearPrior prior;
  prior.kind = LinearPrior::kSquareRootForm;
  int rows = 0;
  // Two rows more than columns per group make the system overdetermined, so its residuals cannot
  // in general all be brought to zero. A group of 12 columns gives 14 rows.
  for (const auto& group : groups) rows += static_cast<int>(group.size()) + 2;
  prior.matrix = Eigen::MatrixXd::Zero(rows, unknowns);
  prior.vector.resize(rows);
  int row = 0;
  for (const auto& group : groups) {
    for (std::size_t k = 0; k < group.size() + 2; ++k, ++row) {
      // Columns outside the group keep the zeros set above, so those variables have no part in
      // these rows.
      for (const int column : group) prior.matrix(row, column) = uniform(generator);
      prior.vector[row] = uniform(generator);
    }
  }
  prior.linearizationPoint = linearizationPoint;
  return prior;
}

// A linear problem: positions a, b (kept, registered first), c (the pose group's rest),
// velocity-and-biases blocks u, v in their own group and points x, y; linear residuals only
// (orientations fixed).
struct LinearProblem {
  // The adapter is given the addresses of this object's arrays, and solve() writes its result
  // through them. The object must therefore stay alive and in place as long as the adapter is
  // used.
  explicit LinearProblem(ProblemAdapter& adapter) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> uniform(-2, 2);
    for (double* block : {a, b, c, x, y}) {
      for (int i = 0; i < 3; ++i) block[i] = uniform(generator);
    }
    for (double* block : {u, v}) {
      for (int i = 0; i < 9; ++i) block[i] = uniform(generator);
    }
    // Registration order decides which variables lead: a and b come first, so {a, b} can be kept,
    // while {b} or {a, c} is refused. The last flag fixes the orientation, which is why one array
    // can serve all poses.
    adapter.addPose({a, orientation, false, true});
    adapter.addPose({b, orientation, false, true});
    adapter.addPose({c, orientation, false, true});
    // False puts the block in a group apart from the poses; as a result u cannot be kept even
    // together with a, b and c.
    adapter.addVelocityAndBiases({u, false}, false);
    adapter.addVelocityAndBiases({v, false}, false);
    adapter.addPoint({x, false});
    adapter.addPoint({y, false});
    // The prior couples the poses and the velocity blocks (columns: a 0-2, b 3-5, c 6-8, u 9-17,
    // v 18-26); each point meets two poses through relative-position constraints, which with
    // fixed orientations are linear too.
    Eigen::VectorXd linearization(27);
    int at = 0;
    for (const double* block : {a, b, c}) {
      // The prior is linearized 0.1 away from the current positions, and 0.05 away for u and v
      // below, so its offset Δ is not zero at the start and its right-hand side depends on where
      // the values are.
      for (int i = 0; i < 3; ++i) linearization[at++] = block[i] + 0.1;
    }
    for (const double* block : {u, v}) {
      for (int i = 0; i < 9; ++i) linearization[at++] = block[i] - 0.05;
    }
    std::vector<int> columns(27);
    for (int i = 0; i < 27; ++i) columns[i] = i;
    // Both groups use all 27 columns, which makes 2 · 29 = 58 dense rows and ties every pose to
    // both velocity blocks.
    adapter.addLinearPrior(structuredPrior(27, {columns, columns}, linearization, 5),
                           {a, b, c, u, v});
    std::array<float, 36> weight{};
    // In a 6×6 matrix stored flat, index 7 · i is the diagonal entry (i, i).
    for (int i = 0; i < 6; ++i) weight[7 * i] = 1.5f;
    // Each point is shared by c and one kept pose, so eliminating the points leaves terms between
    // a and c and between b and c, which the elimination of c must then carry into the result.
    const std::array<std::pair<double*, double*>, 4> pairs = {{{x, a}, {x, c}, {y, b}, {y, c}}};
    for (const auto& [point, pose] : pairs) {
      adapter.addPoseGraphConstraint(
          {{0.5, -0.2, 1.0}, {0, 0, 0, 1}, weight, {point, orientation, pose, orientation}});
    }
    adapter.addVector3Prior({{1, 2, 3}, weight3(2), a});
    adapter.addVector3Prior({{-1, 0, 1}, weight3(1.5), c});
    adapter.addVector3Prior({{0.5, 0.5, 0.5}, weight3(1), x});
    adapter.addVector3Prior({{0, -1, 0}, weight3(3), y});
    // Has to come after the last variable and residual: evaluating, solving and marginalizing in
    // these tests all follow it.
    adapter.finalizeVariableOrdering();
  }

  double a[3], b[3], c[3], u[9], v[9], x[3], y[3];
  // Quaternions are stored x, y, z, w, so this is the identity.
  double orientation[4] = {0, 0, 0, 1};
};

template <class Scalar>
class MarginalizationPrecision : public ::testing::Test {
 protected:
  static constexpr bool kSingle = std::is_same<Scalar, float>::value;
  // The single-precision bound is much wider because H and b are then accumulated in float,
  // although they are compared as doubles.
  double tolerance() const { return kSingle ? 1e-4 : 1e-9; }
  std::unique_ptr<ProblemAdapter> adapter = makeAdapter(kSingle);
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MarginalizationPrecision, Precisions);

// The kept list names every free variable, so nothing is eliminated and the result can be compared
// with the plain normal equations of the whole problem.
TYPED_TEST(MarginalizationPrecision, WithoutDampingLinearResidualsGiveTheirNormalEquations) {
  // Linear residuals of the kept variables only: H = ΣJᵀJ and b = -ΣJᵀr.
  double a[3] = {0.5, -1, 2}, v[9] = {1, 2, 3, 0.1, 0.2, 0.3, -1, -2, -3};
  double orientation[4] = {0, 0, 0, 1};
  this->adapter->addPose({a, orientation, false, true});
  this->adapter->addVelocityAndBiases({v, false}, true);
  // Chosen different from the current values, so that the prior contributes a residual and the
  // last check can tell the two points apart.
  Eigen::VectorXd linearization(12);
  linearization << 0.4, -0.9, 2.2, Eigen::VectorXd::LinSpaced(9, 1, 2);
  this->adapter->addLinearPrior(
      structuredPrior(12, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, linearization, 9), {a, v});
  this->adapter->addVector3Prior({{1, 1, 1}, weight3(2), a});
  this->adapter->addVelocityAndBiasesPrior({0, v});
  this->adapter->finalizeVariableOrdering();

  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  // The reference comes from evaluate()'s Jacobian and residuals, a path separate from the matrix
  // that marginalize returns.
  this->adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
  LinearPrior prior;
  ASSERT_TRUE(this->adapter->marginalize({a, v}, prior, 0.0f));
  EXPECT_EQ(prior.kind, LinearPrior::kInformationForm);
  const Eigen::MatrixXd information = jacobian.transpose() * jacobian;
  const Eigen::VectorXd rightHandSide = -jacobian.transpose() * residuals;
  EXPECT_LT((prior.matrix - information).norm(), this->tolerance() * information.norm());
  EXPECT_LT((prior.vector - rightHandSide).norm(), this->tolerance() * rightHandSide.norm());
  Eigen::VectorXd values(12);
  values << a[0], a[1], a[2], Eigen::Map<const Eigen::VectorXd>(v, 9);
  // The new prior is linearized at the current values, 0.5 for the first entry, not at the 0.4 of
  // the prior that was added. The comparison is exact in both precisions, so the values must not
  // pass through float.
  EXPECT_EQ(prior.linearizationPoint, values);
}

// For a quadratic cost, eliminating variables leaves a function of the kept ones whose minimum
// lies at the same kept values. The test therefore compares three results: the full solve, the
// closed form H⁻¹b, and a solve with the prior alone.
TYPED_TEST(MarginalizationPrecision, OnALinearProblemThePriorKeepsTheOptimum) {
  LinearProblem problem(*this->adapter);
  // Saved before solve() overwrites a. Marginalizing also has to come before the solve: at the
  // optimum b would be nearly zero and the comparison would show little.
  const std::vector<double> start(problem.a, problem.a + 3);
  LinearPrior prior;
  ASSERT_TRUE(this->adapter->marginalize({problem.a, problem.b}, prior, 0.0f));
  ASSERT_EQ(prior.matrix.rows(), 6);

  // The full problem's optimum.
  ASSERT_EQ(this->adapter->solve(100, -1), slam::SolveResult::IMPROVED);
  Eigen::Matrix<double, 6, 1> optimum;
  optimum << Eigen::Map<const Eigen::Vector3d>(problem.a),
      Eigen::Map<const Eigen::Vector3d>(problem.b);

  // The prior's own optimum, x̄ + H⁻¹ b.
  const Eigen::VectorXd fromPrior =
      prior.linearizationPoint + prior.matrix.ldlt().solve(prior.vector);
  // The bound is ten times the base tolerance, 1e-3 in float and 1e-8 in double, since both sides
  // come out of a linear solve.
  EXPECT_LT((fromPrior - optimum).cwiseAbs().maxCoeff(), this->tolerance() * 10);

  // The same, solved as the only residual of a new problem over the kept variables.
  ASSERT_TRUE(prior.toSquareRootForm());
  double a[3], b[3], orientation[4] = {0, 0, 0, 1};
  std::memcpy(a, start.data(), sizeof a);
  // Starts b 0.3 off its linearization point, so the second solve has to find the optimum from a
  // place the first one did not start at.
  for (int i = 0; i < 3; ++i) b[i] = prior.linearizationPoint[3 + i] + 0.3;
  // The prior's minimum cost is 0; a constant cost (a prior on a fixed point) keeps the solver
  // from stopping below its absolute cost threshold before it is there.
  double anchor[3] = {1, 0, 0};
  auto kept = makeAdapter(this->kSingle);
  kept->addPose({a, orientation, false, true});
  kept->addPose({b, orientation, false, true});
  // The flag fixes the point, so its residual adds to the cost but no unknown to the system.
  kept->addPoint({anchor, true});
  kept->addLinearPrior(prior, {a, b});
  // With an identity weight the residual stays at (1, 0, 0) throughout the solve.
  kept->addVector3Prior({{0, 0, 0}, weight3(1, 0), anchor});
  kept->finalizeVariableOrdering();
  ASSERT_EQ(kept->solve(100, -1), slam::SolveResult::IMPROVED);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(a[i], optimum[i], this->tolerance() * 10);
    EXPECT_NEAR(b[i], optimum[3 + i], this->tolerance() * 10);
  }
}

// Two poses seen through a pose-graph constraint, a pose prior and reprojected points, with a
// velocity-and-biases block among the poses: a non-linear problem whose leading variables are
// pose a and the velocity block.
struct PoseProblem {
  // Registers a, the velocity block and b in that order, with the points last. This gives the
  // columns a 0-5, velocity 6-14, b 15-20 and points 21-32 that the tests rely on.
  explicit PoseProblem(ProblemAdapter& adapter) {
    const Eigen::Quaterniond qa(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0).normalized()));
    const Eigen::Quaterniond qb(Eigen::AngleAxisd(-0.2, Eigen::Vector3d(1, 0.4, 0.2).normalized()));
    std::copy(qa.coeffs().data(), qa.coeffs().data() + 4, orientationA);
    std::copy(qb.coeffs().data(), qb.coeffs().data() + 4, orientationB);
    adapter.addPose({positionA, orientationA, false, false});
    // True places the block among the poses, so it follows pose a directly and {a, velocity} can
    // be kept without b.
    adapter.addVelocityAndBiases({velocity, false}, true);
    adapter.addPose({positionB, orientationB, false, false});
    // All three flags fix the camera, which therefore has no columns in the Jacobian, and its
    // extra block is absent.
    adapter.addCamera({cameraPosition, cameraOrientation, nullptr, 0, true, true, true});
    for (int k = 0; k < 4; ++k) {
      // The points have depths from 5 to 8 and differ sideways: k = 0 gives (-0.7, -0.2, 5) and k
      // = 3 gives (0.8, 0.1, 8).
      points[k] = {0.5 * k - 0.7, 0.3 * (k % 2) - 0.2, 5.0 + k};
      adapter.addPoint({points[k].data(), false});
    }
    const Eigen::Quaterniond measured(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
    std::array<float, 36> weight{};
    for (int i = 0; i < 6; ++i) weight[7 * i] = 3;
    adapter.addPoseGraphConstraint({{0.9, 0.1, -0.1},
                                    {measured.x(), measured.y(), measured.z(), measured.w()},
                                    weight,
                                    {positionA, orientationA, positionB, orientationB}});
    // Only b has a pose prior; a is held by the constraint to b and by the points both poses see.
    adapter.addPosePrior({{1.1, 0.1, 0.0}, {0, 0, 0, 1}, weight, {positionB, orientationB}});
    for (int k = 0; k < 4; ++k) {
      for (int pose = 0; pose < 2; ++pose) {
        // The observed position moves with both the point and the pose, by 0.04 for k = 3 and pose
        // 1, so that the two views of a point do not agree exactly and residuals remain.
        const float shift = 0.01f * static_cast<float>(k + pose);
        adapter.addReprojectionError(
            {{0.1f * k - 0.15f + shift, 0.05f - shift},
             {50, 0, 0, 50},
             0,
             nullptr,
             {pose == 0 ? positionA : positionB, pose == 0 ? orientationA : orientationB,
              points[k].data(), cameraPosition, cameraOrientation}});
      }
    }
    adapter.addVelocityAndBiasesPrior({0, velocity});
    adapter.finalizeVariableOrdering();
  }

  // Copies every free variable, 35 numbers in all, so a test can check with one exact comparison
  // that none has moved.
  std::vector<double> values() const {
    std::vector<double> out(positionA, positionA + 3);
    out.insert(out.end(), orientationA, orientationA + 4);
    out.insert(out.end(), velocity, velocity + 9);
    out.insert(out.end(), positionB, positionB + 3);
    out.insert(out.end(), orientationB, orientationB + 4);
    for (const auto& point : points) out.insert(out.end(), point.begin(), point.end());
    return out;
  }

  double positionA[3] = {0, 0, 0}, orientationA[4];
  double velocity[9] = {0.2, -0.1, 0.05, 0.01, 0.02, 0.03, 0.1, 0.2, 0.3};
  double positionB[3] = {1, 0.2, -0.1}, orientationB[4];
  double cameraPosition[3] = {0, 0, 0}, cameraOrientation[4] = {0, 0, 0, 1};
  std::array<std::array<double, 3>, 4> points;
};

// Keeping both poses and the velocity block leaves only the points to eliminate, so the result can
// be checked against a dense Schur complement computed here from the Jacobian.
TEST(Marginalization, ReducedPartKeptGivesTheDampedSchurComplementOfThePoints) {
  auto adapter = makeAdapter(false);
  PoseProblem problem(*adapter);
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
  // 0.25 is exact in binary, so passing it as float and using it as double here introduces no
  // difference.
  const float damping = 0.25f;
  LinearPrior prior;
  ASSERT_TRUE(adapter->marginalize({problem.positionA, problem.orientationA, problem.velocity,
                                    problem.positionB, problem.orientationB},
                                   prior, damping));
  // Columns: a (6), velocity (9), b (6), then the points.
  Eigen::MatrixXd h = jacobian.transpose() * jacobian;
  // Damping multiplies the diagonal by 1.25 before the elimination, for kept and eliminated
  // unknowns alike. Damping only the points, or adding a constant, would give another matrix.
  h.diagonal() *= 1 + static_cast<double>(damping);
  const Eigen::VectorXd g = -jacobian.transpose() * residuals;
  const int kept = 21;
  // Of the 33 columns 21 are kept; the coupling block is 12 × 21, points by kept unknowns.
  const Eigen::MatrixXd coupling = h.bottomLeftCorner(h.rows() - kept, kept);
  const Eigen::LDLT<Eigen::MatrixXd> points(h.bottomRightCorner(h.rows() - kept, h.rows() - kept));
  const Eigen::MatrixXd expected =
      h.topLeftCorner(kept, kept) - coupling.transpose() * points.solve(coupling);
  // The right-hand side goes through the same elimination but is not damped itself.
  const Eigen::VectorXd expectedVector =
      g.head(kept) - coupling.transpose() * points.solve(g.tail(h.rows() - kept));
  EXPECT_LT((prior.matrix - expected).norm(), 1e-10 * expected.norm());
  EXPECT_LT((prior.vector - expectedVector).norm(), 1e-10 * expectedVector.norm());
}

// The kept list sets the order of the output, while the variables only need to be the leading ones
// as a set. The test also checks that marginalizing has no side effect on the values or on later
// use of the adapter.
TEST(Marginalization, KeptOrderPermutesTheOutputAndNoValueMoves) {
  auto adapter = makeAdapter(false);
  PoseProblem problem(*adapter);
  const std::vector<double> before = problem.values();
  const double costBefore = adapter->evaluate(nullptr, nullptr, nullptr, nullptr);
  LinearPrior layoutOrder, listed;
  ASSERT_TRUE(adapter->marginalize({problem.positionA, problem.orientationA, problem.velocity},
                                   layoutOrder, 0.1f));
  ASSERT_TRUE(adapter->marginalize({problem.velocity, problem.positionA, problem.orientationA},
                                   listed, 0.1f));
  // Listed order: velocity (9), position a (3), orientation a (3).
  Eigen::PermutationMatrix<Eigen::Dynamic> permutation(15);
  // Entry i tells where row i of the layout order goes: 0-5, pose a, move to 9-14, and 6-14, the
  // velocity block, move to 0-8.
  for (int i = 0; i < 15; ++i) permutation.indices()[i] = i < 6 ? i + 9 : i - 6;
  // Exact equality holds only if both calls do the same arithmetic and the listed order merely
  // rearranges the finished result.
  EXPECT_EQ(listed.matrix, permutation * layoutOrder.matrix * permutation.transpose());
  EXPECT_EQ(listed.vector, permutation * layoutOrder.vector);
  // The linearization point has 16 numbers for 15 unknowns: an orientation is stored as 4 but has
  // 3 degrees of freedom. Hence 7 for the pose here and 6 in the matrix.
  EXPECT_EQ(listed.linearizationPoint.head(9), layoutOrder.linearizationPoint.tail(9));
  EXPECT_EQ(listed.linearizationPoint.tail(7), layoutOrder.linearizationPoint.head(7));

  EXPECT_EQ(problem.values(), before);
  EXPECT_EQ(adapter->evaluate(nullptr, nullptr, nullptr, nullptr), costBefore);
  EXPECT_EQ(adapter->solve(20, -1), slam::SolveResult::IMPROVED);
}

TEST(Marginalization, TheSquareRootPriorReproducesTheInformation) {
  auto adapter = makeAdapter(false);
  PoseProblem problem(*adapter);
  LinearPrior prior;
  ASSERT_TRUE(adapter->marginalize({problem.positionA, problem.orientationA, problem.velocity},
                                   prior, 0.0f));
  // Copied first because toSquareRootForm() replaces the matrix and vector in place.
  const LinearPrior information = prior;
  ASSERT_TRUE(prior.toSquareRootForm());

  // A new problem over the kept variables with the prior: at the linearization point its
  // information and right-hand side are H and b.
  double position[3], orientation[4], velocity[9];
  // Works on copies, since the values are moved further down and the first problem must keep its
  // own.
  std::memcpy(position, problem.positionA, sizeof position);
  std::memcpy(orientation, problem.orientationA, sizeof orientation);
  std::memcpy(velocity, problem.velocity, sizeof velocity);
  // Both forms are added as priors in turn, and each has to bring back the same H and b.
  for (const LinearPrior* form : std::vector<const LinearPrior*>{&prior, &information}) {
    auto kept = makeAdapter(false);
    kept->addPose({position, orientation, false, false});
    kept->addVelocityAndBiases({velocity, false}, true);
    kept->addLinearPrior(*form, {position, orientation, velocity});
    kept->finalizeVariableOrdering();
    Eigen::MatrixXd matrix;
    Eigen::VectorXd vector;
    const double cost = kept->evaluate(nullptr, nullptr, &matrix, &vector);
    EXPECT_LT((matrix - information.matrix).norm(), 1e-9 * information.matrix.norm());
    EXPECT_LT((vector - information.vector).norm(), 1e-9 * information.vector.norm());
    // At Δ = 0 the square-root form costs |r₀|², while the information form has no constant term
    // and costs 0. The cost is the plain sum of squares, without a factor of one half.
    EXPECT_NEAR(cost, form == &prior ? prior.vector.squaredNorm() : 0.0, 1e-12);
  }

  // Moved away: |r₀ + MΔ|² = ΔᵀHΔ - 2bᵀΔ + |r₀|², Δ in the prior's tangent coordinates.
  position[0] += 0.2;
  position[2] -= 0.1;
  // The Quaterniond constructor takes w first, whereas the arrays store it last, hence the index 3
  // in front. The turn is multiplied from the right and is large enough, 0.3 rad, for the
  // rotation's logarithm to matter.
  const Eigen::Quaterniond turned =
      Eigen::Quaterniond(orientation[3], orientation[0], orientation[1], orientation[2]) *
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, -1).normalized()));
  orientation[0] = turned.x(), orientation[1] = turned.y(), orientation[2] = turned.z();
  orientation[3] = turned.w();
  velocity[4] += 0.5;
  Eigen::VectorXd delta(15);
  for (int i = 0; i < 3; ++i) delta[i] = position[i] - information.linearizationPoint[i];
  // Fills entries 3-5 with the rotation from the linearization orientation to the current one;
  // subtracting quaternion entries would not give the tangent coordinates that H refers to.
  slam::relativeRotationLog(delta.data() + 3, orientation,
                            information.linearizationPoint.data() + 3, nullptr);
  // The velocity starts at 6 in tangent coordinates but at 7 in the stored point, after the four
  // quaternion numbers.
  for (int i = 0; i < 9; ++i) delta[6 + i] = velocity[i] - information.linearizationPoint[7 + i];
  const double quadratic =
      delta.dot(information.matrix * delta) - 2 * information.vector.dot(delta);
  double costs[2];
  for (int k = 0; k < 2; ++k) {
    auto kept = makeAdapter(false);
    kept->addPose({position, orientation, false, false});
    kept->addVelocityAndBiases({velocity, false}, true);
    kept->addLinearPrior(k == 0 ? prior : information, {position, orientation, velocity});
    kept->finalizeVariableOrdering();
    costs[k] = kept->evaluate(nullptr, nullptr, nullptr, nullptr);
  }
  EXPECT_NEAR(costs[0], quadratic + prior.vector.squaredNorm(), 1e-9 * costs[0]);
  // Scaled by the other cost on purpose: without |r₀|² this one can be close to zero or negative,
  // which would make a relative bound meaningless.
  EXPECT_NEAR(costs[1], quadratic, 1e-9 * costs[0]);
}

// The information is the square of the weight. 1e10 squared is exactly 1e20 in double and passes,
// since the limit itself is allowed; in float it rounds to just above 1e20 and is refused. 2e10
// gives 4e20 and is refused in both.
TYPED_TEST(MarginalizationPrecision, LargeCoefficientsAreRefusedAboveExactly1e20) {
  double point[3] = {1, 2, 3}, orientation[4] = {0, 0, 0, 1};
  // An information of (1e10)² = 1e20 exactly in double precision, rounded up in single.
  for (const float scale : {1e10f, 2e10f}) {
    this->adapter->clear();
    this->adapter->addPose({point, orientation, false, true});
    // The target equals the point, so the residual is zero and only the size of the matrix can
    // cause a refusal.
    this->adapter->addVector3Prior({{1, 2, 3}, {scale, 0, 0, 0, 1, 0, 0, 0, 1}, point});
    this->adapter->finalizeVariableOrdering();
    LinearPrior prior;
    testing::internal::CaptureStderr();
    const bool produced = this->adapter->marginalize({point}, prior, 0.0f);
    const std::string warning = testing::internal::GetCapturedStderr();
    // Squares in the solver's own precision, so the test predicts the same rounding as the solver
    // and needs no separate case per type.
    const double largest =
        static_cast<double>(static_cast<TypeParam>(scale) * static_cast<TypeParam>(scale));
    if (largest <= 1e20) {
      EXPECT_TRUE(produced);
      EXPECT_EQ(warning, "");
      EXPECT_EQ(prior.matrix(0, 0), 1e20);
    } else {
      EXPECT_FALSE(produced) << scale;
      char expected[200];
      // %g prints six digits, so the float case at the limit reads "(1e+20 > 1e+20)" although the
      // first number is slightly larger.
      std::snprintf(expected, sizeof expected,
                    "Quorlis WARN: marginalization failed numerically with large coefficients "
                    "(%g > %g)\n",
                    largest, 1e20);
      EXPECT_EQ(warning, expected);
    }
  }
}

TYPED_TEST(MarginalizationPrecision, AnEmptyProblemIsRefusedWithAWarning) {
  // The only free variable is a camera's extra block of no values.
  double position[3] = {}, orientation[4] = {0, 0, 0, 1}, extra[1] = {};
  // The extra block is free and registered under its address but has size 0. It therefore passes
  // the checks of the kept list and reaches the one for a problem without unknowns.
  this->adapter->addCamera({position, orientation, extra, 0, true, true, false});
  this->adapter->finalizeVariableOrdering();
  LinearPrior prior;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(this->adapter->marginalize({extra}, prior, 0.0f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorlis WARN: unexpected empty problem\n");
  EXPECT_EQ(prior.kind, LinearPrior::kInformationForm);
  EXPECT_EQ(prior.matrix.size(), 0);
}

// The NaN weight spoils the linearization itself. Callers get only the return value in this case,
// unlike the other refusals tested here, which print a warning.
TYPED_TEST(MarginalizationPrecision, AFailedLinearizationReturnsFalseSilently) {
  double point[3] = {1, 2, 3}, orientation[4] = {0, 0, 0, 1};
  this->adapter->addPose({point, orientation, false, true});
  this->adapter->addVector3Prior({{0, 0, 0}, {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, point});
  this->adapter->finalizeVariableOrdering();
  LinearPrior prior;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(this->adapter->marginalize({point}, prior, 0.0f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A refused list must leave the output as it was, so a caller can go on using an earlier prior.
// Each refusal prints one line that names its reason.
TYPED_TEST(MarginalizationPrecision, BadKeptListsAreRefusedAndTheOutputStaysUntouched) {
  LinearProblem problem(*this->adapter);
  double fixed[3] = {}, unknown[3] = {}, orientation[4] = {0, 0, 0, 1};
  // Registers a problem, clears it and registers another, so the checks run on an adapter that has
  // been reused. The lists below use the arrays of the second one, since clear() drops the first.
  this->adapter->clear();
  LinearProblem again(*this->adapter);
  (void)problem;
  // `reason` is a piece of the expected warning, so each list has to fail for its own cause and
  // not just fail.
  struct Case {
    const char* reason;
    std::vector<double*> kept;
  };
  // A fixed variable needs registering before the first residual block: a problem of its own.
  auto withFixed = makeAdapter(this->kSingle);
  // The first flag fixes the position, which leaves this pose without a free variable.
  withFixed->addPose({fixed, orientation, true, true});
  withFixed->addPose({again.a, orientation, false, true});
  withFixed->addVector3Prior({{0, 0, 0}, weight3(1), again.a});
  withFixed->finalizeVariableOrdering();

  // The leading-unknowns cases are, in turn: b without the a before it, a gap where b is left out,
  // a block of another group, and a point.
  const std::vector<Case> cases = {
      {"the list of kept variables is empty", {}},
      {"is not a variable of the problem", {again.a, unknown}},
      {"is listed twice", {again.a, again.b, again.a}},
      {"are not the leading unknowns", {again.b}},
      {"are not the leading unknowns", {again.a, again.c}},
      {"are not the leading unknowns", {again.a, again.b, again.c, again.u}},
      {"are not the leading unknowns", {again.x}},
  };
  LinearPrior prior;
  // Values no conversion would produce, with a vector that does not even fit the matrix, so that
  // any write to the output shows up in the comparisons.
  prior.kind = 7;
  prior.matrix = Eigen::MatrixXd::Constant(2, 2, 5);
  prior.vector = Eigen::VectorXd::Constant(3, 6);
  const LinearPrior untouched = prior;
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.reason);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(this->adapter->marginalize(bad.kept, prior, 0.0f));
    const std::string warning = testing::internal::GetCapturedStderr();
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(warning.rfind("Quorlis WARN: marginalization refused: ", 0), 0u) << warning;
    EXPECT_NE(warning.find(bad.reason), std::string::npos) << warning;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
    EXPECT_EQ(prior.kind, untouched.kind);
    EXPECT_EQ(prior.matrix, untouched.matrix);
    EXPECT_EQ(prior.vector, untouched.vector);
  }
  testing::internal::CaptureStderr();
  // A fixed variable has no unknown to keep; it is refused even though again.a, listed with it, is
  // free and leading.
  EXPECT_FALSE(withFixed->marginalize({fixed, again.a}, prior, 0.0f));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is fixed"), std::string::npos);
  EXPECT_EQ(prior.matrix, untouched.matrix);
  // The problem still marginalizes.
  EXPECT_TRUE(this->adapter->marginalize({again.b, again.a}, prior, 0.0f));
}

}  // namespace
