// The Ceres problem: variables, residual blocks and their refusals, the solve with its options
// and results, evaluation and clearing.
#include "slam/optimization/ceres/ceres_problem_adapter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/slam/optimization/ceres/term_cases.h"
#include "tests/support/error_text.h"

namespace {

using slam::ProblemAdapter;
using slam::SolveResult;
using test_support::errorOf;
using test_support::ResidualBlock;
using Quaternion = std::array<double, 4>;

// Each adapter starts from default-constructed parameters in which `fixPoseZ` is the one value set
// here, so the expectations below also rest on the defaults of `odometry::Parameters`.
std::unique_ptr<ProblemAdapter> makeAdapter(bool fixPoseZ = false) {
  odometry::Parameters parameters;
  parameters.slam.fixPoseZ = fixPoseZ;
  return slam::createCeresProblemAdapter(parameters);
}

// The result is ordered x, y, z, w, so the identity reads {0, 0, 0, 1} in the literals below,
// whereas Eigen's four-scalar constructor takes w first. The axis may have any non-zero length,
// since it is normalised before use.
Quaternion quaternion(const Eigen::Vector3d& axis, double angle) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

// With zeros off the diagonal the matrix equals its transpose, so the layout does not depend on
// row-major or column-major reading.
std::array<float, 9> diagonal3(float a, float b, float c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

std::array<float, 36> identity6() {
  std::array<float, 36> out{};
  // In a flat 6×6 array the next diagonal entry lies one row and one column on, 6 + 1 = 7 places:
  // indices 0, 7, 14, 21, 28 and 35.
  for (int i = 0; i < 6; ++i) out[7 * i] = 1;
  return out;
}

double squaredNorm(const Quaternion& q) {
  return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
}

// A free point pulled towards `mean`: the smallest problem that takes a step.
struct PointProblem {
  // The adapter is given the address of `point` and the solve writes its result there, so the
  // object must stay in place for as long as the adapter works on it. With the default arguments
  // the weighted residuals have sizes 1, 4 and 9, which makes the starting cost ½ (1 + 16 + 81) =
  // 49; the minimum is 0, at `mean`.
  explicit PointProblem(ProblemAdapter& adapter, std::array<double, 3> start = {1, 2, 3},
                        std::array<double, 3> mean = {0, 0, 0})
      : point(start) {
    adapter.addPoint({point.data(), false});
    adapter.addVector3Prior({mean, diagonal3(1, 2, 3), point.data()});
  }
  std::array<double, 3> point;
};

// Both calls must fail with their own code and leave the problem as it was. The point they name is
// registered, so the refusal is not caused by an unknown variable.
TEST(CeresProblem, RefusesLinearPriorsAndMarginalization) {
  auto adapter = makeAdapter();
  PointProblem problem(*adapter);
  slam::LinearPrior prior;
  EXPECT_EQ(errorOf([&] { adapter->addLinearPrior(prior, {problem.point.data()}); }),
            "Quorlis error: x:354");
  EXPECT_EQ(errorOf([&] { adapter->marginalize({problem.point.data()}, prior, 1e-6f); }),
            "Quorlis error: x:414");
  Eigen::VectorXd residuals;
  // A null pointer stands for an output that is not wanted. The three rows are those of the
  // point's prior; a refused call that had still added a term would show up as extra rows.
  adapter->evaluate(nullptr, &residuals, nullptr, nullptr);
  EXPECT_EQ(residuals.size(), 3);
}

// The starting radius is the reciprocal of the damping: 0.5 gives 2. A negative value or NaN
// selects 1e4, which is also Ceres' own default, and 0, which has no finite reciprocal, gets the
// largest radius, 1e16.
TEST(CeresProblem, InitialTrustRegionRadiusComesFromTheDamping) {
  const struct {
    double damping;
    double radius;
  } cases[] = {{-1, 1e4},
               {0, 1e16},
               {0.5, 2},
               {std::numeric_limits<double>::quiet_NaN(), 1e4},
               // Below 1/1e16 Ceres would refuse the radius: the largest one serves.
               {1e-20, 1e16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damping);
    auto adapter = makeAdapter();
    PointProblem problem(*adapter);
    EXPECT_EQ(adapter->solve(5, c.damping), SolveResult::IMPROVED);
    const ceres::Solver::Summary& summary = slam::ceresSolveSummary(*adapter);
    // Calling `front()` on an empty vector is undefined, so this has to be an ASSERT that ends the
    // test and not an EXPECT that carries on.
    ASSERT_FALSE(summary.iterations.empty());
    // The first entry describes the starting point before any step is taken, so it still holds the
    // initial radius. Later entries hold the radius as the trust region strategy has grown or
    // shrunk it.
    EXPECT_EQ(summary.iterations.front().trust_region_radius, c.radius);
  }
}

// The choice of linear solver depends on which blocks are free, not on which exist: a fixed
// velocity block leaves DENSE_SCHUR in place, a free one switches to the sparse solver, and so
// does a problem whose only point is fixed.
TEST(CeresProblem, DenseSchurOnlyForFreePointsWithoutFreeInertialBlocks) {
  const struct {
    const char* name;
    bool freePoint;
    int velocityBlock;  // 0 none, 1 fixed, 2 free
    ceres::LinearSolverType expected;
  } cases[] = {{"free point", true, 0, ceres::DENSE_SCHUR},
               {"free point, free velocity", true, 2, ceres::SPARSE_NORMAL_CHOLESKY},
               {"free point, fixed velocity", true, 1, ceres::DENSE_SCHUR},
               {"fixed point, pose", false, 0, ceres::SPARSE_NORMAL_CHOLESKY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = makeAdapter();
    std::array<double, 3> point = {1, 2, 3}, position = {0, 0, 0};
    Quaternion orientation = quaternion({1, 0, 0}, 0.2);
    std::array<double, 9> velocity = {0.1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The pose is free in all four cases, so a difference in the chosen solver can come only from
    // the point and the velocity block.
    adapter->addPose({position.data(), orientation.data(), false, false});
    adapter->addPoint({point.data(), !c.freePoint});
    if (c.velocityBlock)
      adapter->addVelocityAndBiases({velocity.data(), c.velocityBlock == 1}, true);
    adapter->addPosePrior(
        {{1, 0, 0}, {0, 0, 0, 1}, identity6(), {position.data(), orientation.data()}});
    adapter->addVector3Prior({{0, 0, 0}, diagonal3(1, 1, 1), point.data()});
    if (c.velocityBlock) adapter->addVelocityAndBiasesPrior({0, velocity.data()});
    adapter->solve(3, -1);
    const ceres::Solver::Summary& summary = slam::ceresSolveSummary(*adapter);
    // The `_given` fields hold what the adapter asked for. Ceres may run with something else and
    // reports that in the matching `_used` fields, so these expectations test the adapter's choice
    // alone.
    EXPECT_EQ(summary.linear_solver_type_given, c.expected);
    EXPECT_EQ(summary.sparse_linear_algebra_library_type, ceres::EIGEN_SPARSE);
    EXPECT_EQ(summary.num_threads_given, 1);
  }
}

TEST(CeresProblem, RenormalisesOrientationsAndStopsAtADegenerateOne) {
  auto adapter = makeAdapter();
  // Fixed orientations keep their norms through Ceres; the renormalisation alone moves them.
  std::array<double, 3> positions[4] = {};
  // The squared norms are 4, about 1, 1e-8 and 4. The first two can be scaled to 1, the third is
  // too small and ends the pass, and the fourth shows whether the pass went on after that.
  Quaternion orientations[4] = {{0, 0, 0, 2}, {0, 0.6, 0, 0.8}, {0, 0, 0, 1e-4}, {0, 2, 0, 0}};
  std::array<double, 3> cameraPosition = {};
  Quaternion cameraOrientation = {0, 0, 0, 3};
  adapter->addCamera(
      {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
  for (int k = 0; k < 4; ++k) {
    adapter->addPose({positions[k].data(), orientations[k].data(), true, true});
  }
  PointProblem problem(*adapter);
  // The result is FAILED although the minimisation itself succeeded: a degenerate orientation
  // outranks the lower cost. The caller's storage is still changed, both the orientations ahead of
  // the degenerate one and the point.
  EXPECT_EQ(adapter->solve(5, -1), SolveResult::FAILED);
  EXPECT_DOUBLE_EQ(squaredNorm(cameraOrientation), 1.0);
  EXPECT_EQ(orientations[0], (Quaternion{0, 0, 0, 1}));
  EXPECT_DOUBLE_EQ(squaredNorm(orientations[1]), 1.0);
  // The squared norm 1e-8 stops it; the blocks after it stay as they were.
  EXPECT_EQ(orientations[2], (Quaternion{0, 0, 0, 1e-4}));
  EXPECT_EQ(orientations[3], (Quaternion{0, 2, 0, 0}));
  // The solve itself ran: the point moved to its prior.
  EXPECT_LT(Eigen::Vector3d(problem.point.data()).norm(), 1e-6);

  // The upper end is limited as well. A norm of 1200 (squared 1.44e6) is refused, while 999
  // (squared 998001) is accepted and scaled to 1.
  orientations[2] = {0, 0, 1200, 0};
  EXPECT_EQ(adapter->solve(5, -1), SolveResult::FAILED);
  orientations[2] = {0, 0, 999, 0};
  // The point already sits at its minimum from the first solve, so the cost cannot drop further.
  // Rescaling orientations does not count as an improvement.
  EXPECT_EQ(adapter->solve(5, -1), SolveResult::NOT_IMPROVED);
  EXPECT_DOUBLE_EQ(squaredNorm(orientations[2]), 1.0);
  // This block kept its squared norm of 4 through the two failed solves; it is reached now that
  // the block before it passes.
  EXPECT_DOUBLE_EQ(squaredNorm(orientations[3]), 1.0);
}

// Three outcomes are told apart: a lower cost gives IMPROVED even when the iterations run out, an
// unchanged cost gives NOT_IMPROVED, and a solve that ends on a huge cost gives FAILED even though
// the cost fell.
TEST(CeresProblem, ResultsFollowTheCostAndTheTermination) {
  {
    auto adapter = makeAdapter();
    PointProblem problem(*adapter);
    EXPECT_EQ(adapter->solve(50, -1), SolveResult::IMPROVED);
    EXPECT_EQ(slam::ceresSolveSummary(*adapter).termination_type, ceres::CONVERGENCE);
    // From the minimum nothing decreases.
    EXPECT_EQ(adapter->solve(50, -1), SolveResult::NOT_IMPROVED);
  }
  {
    // One iteration of a rotation far from its prior: a lower cost at the iteration limit.
    auto adapter = makeAdapter();
    std::array<double, 3> position = {0, 0, 0};
    // The position already matches its prior, so the whole cost comes from the rotation. That term
    // is nonlinear, and a single iteration lowers it without reaching convergence.
    Quaternion orientation = quaternion({1, 1, 0}, 0.8);
    adapter->addPose({position.data(), orientation.data(), false, false});
    adapter->addPosePrior(
        {{0, 0, 0}, {0, 0, 0, 1}, identity6(), {position.data(), orientation.data()}});
    EXPECT_EQ(adapter->solve(1, -1), SolveResult::IMPROVED);
    EXPECT_EQ(slam::ceresSolveSummary(*adapter).termination_type, ceres::NO_CONVERGENCE);
  }
  {
    // Two priors 2 apart with weight √2·10⁵ on one coordinate: the lowest cost is 2e10.
    auto adapter = makeAdapter();
    std::array<double, 3> point = {5, 0, 0};
    adapter->addPoint({point.data(), false});
    const float weight = 141421.36f;
    adapter->addVector3Prior({{0, 0, 0}, diagonal3(weight, 0, 0), point.data()});
    adapter->addVector3Prior({{2, 0, 0}, diagonal3(weight, 0, 0), point.data()});
    // At x = 5 the cost is ½ w² (25 + 9) = 3.4e11, and at the minimum x = 1 it is ½ w² (1 + 1) =
    // w² = 2e10. The cost fell and the point is right, yet the result is FAILED, so a decrease
    // alone is not enough for IMPROVED.
    EXPECT_EQ(adapter->solve(20, -1), SolveResult::FAILED);
    EXPECT_NEAR(slam::ceresSolveSummary(*adapter).final_cost, 2e10, 1e5);
    EXPECT_NEAR(point[0], 1.0, 1e-3);
  }
}

// With `fixPoseZ` a free pose has five columns: x and y of the position and three for the
// orientation. The height's column is left out, not filled with zeros.
TEST(CeresProblem, FixPoseZKeepsTheHeightAndItsColumn) {
  auto adapter = makeAdapter(true);
  std::array<double, 3> position = {0.5, -0.5, 2.0};
  Quaternion orientation = quaternion({0, 0, 1}, 0.3);
  adapter->addPose({position.data(), orientation.data(), false, false});
  adapter->addPosePrior(
      {{1, 1, 1}, {0, 0, 0, 1}, identity6(), {position.data(), orientation.data()}});
  Eigen::MatrixXd jacobian;
  adapter->evaluate(&jacobian, nullptr, nullptr, nullptr);
  EXPECT_EQ(jacobian.cols(), 2 + 3);
  EXPECT_EQ(adapter->solve(20, -1), SolveResult::IMPROVED);
  EXPECT_NEAR(position[0], 1, 1e-6);
  EXPECT_NEAR(position[1], 1, 1e-6);
  // The comparison is exact because the height must not be touched at all. The prior wants z = 1,
  // so any freedom left in z would move it away from 2.0.
  EXPECT_EQ(position[2], 2.0);
}

// A camera at the origin of a body at the origin, both looking along z.
struct ObservedPoint {
  // The pose and the camera are fixed, so the point supplies the only three free columns. The
  // member initialisers run before the constructor body, so each block holds its starting value
  // when its address is registered.
  explicit ObservedPoint(ProblemAdapter& adapter, std::array<double, 3> at = {0, 0, 1})
      : point(at) {
    adapter.addPose({position.data(), orientation.data(), true, true});
    adapter.addCamera(
        {cameraTranslation.data(), cameraRotation.data(), nullptr, 0, true, true, true});
    adapter.addPoint({point.data(), false});
  }
  // This is the order in which a reprojection record expects its variables. Tests that need a
  // wrong block replace entry 2, the point.
  std::array<double*, 5> blocks() {
    return {position.data(), orientation.data(), point.data(), cameraTranslation.data(),
            cameraRotation.data()};
  }
  std::array<double, 3> position = {0, 0, 0};
  Quaternion orientation = {0, 0, 0, 1};
  std::array<double, 3> cameraTranslation = {0, 0, 0};
  Quaternion cameraRotation = {0, 0, 0, 1};
  std::array<double, 3> point;
};

// Two costs are compared for the same residual: the block's own, which is plain ½ |r|², and the
// problem's, to which the Huber loss is applied.
TEST(CeresProblem, ResidualBlockCostLeavesTheLossOut) {
  auto adapter = makeAdapter();
  ObservedPoint observed(*adapter);
  // The point projects to (0, 0); the observation is 2 away: |r|² = 4 beyond the Huber
  // threshold 1.5.
  const slam::ResidualBlockHandle handle =
      adapter->addReprojectionError({{2, 0}, {1, 0, 0, 1}, 0, nullptr, observed.blocks()});
  EXPECT_DOUBLE_EQ(adapter->residualBlockCost(handle), 2.0);
  // The problem's cost applies it: ½ (2·1.5·2 - 1.5²).
  EXPECT_DOUBLE_EQ(adapter->evaluate(nullptr, nullptr, nullptr, nullptr), 1.875);
  EXPECT_EQ(errorOf([&] { adapter->residualBlockCost(slam::ResidualBlockHandle{}); }),
            "Quorlis error: residual block (nil) is not in the problem");
  adapter->clear();
  // Clearing also invalidates the handles given out before it. Only the fact of the refusal is
  // tested, as the message may contain an address that changes from run to run.
  EXPECT_NE(errorOf([&] { adapter->residualBlockCost(handle); }), "(no error)");
}

TEST(CeresProblem, IntrinsicsPriorPullsTheFirstCountTowardsOne) {
  auto adapter = makeAdapter();
  std::array<double, 3> position = {};
  Quaternion orientation = {0, 0, 0, 1};
  std::array<double, 4> intrinsics = {1.5, 0.25, -2, 3};
  adapter->addCamera(
      {position.data(), orientation.data(), intrinsics.data(), 4, true, true, false});
  // The record holds the weight 10, the block size 4 and the count 2. The first two values are
  // pulled towards 1 and the others towards 0: 10 (1.5 - 1) = 5, 10 (0.25 - 1) = -7.5, 10 · -2 =
  // -20 and 10 · 3 = 30. All of these are exact in binary, so the tests can compare with ==.
  adapter->addIntrinsicsPrior({10, 4, 2, intrinsics.data()});
  Eigen::VectorXd residuals;
  Eigen::MatrixXd jacobian;
  adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
  EXPECT_EQ(residuals, Eigen::Vector4d(5, -7.5, -20, 30));
  EXPECT_EQ(jacobian, (10 * Eigen::Matrix4d::Identity()).eval());

  const struct {
    int size, count;
    const char* error;
  } refused[] = {
      {0, 0,
       "Quorlis error: IntrinsicsPrior needs 0 < size and count <= size; got size 0, count 0"},
      {4, 5,
       "Quorlis error: IntrinsicsPrior needs 0 < size and count <= size; got size 4, count 5"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(errorOf([&] {
                adapter->addIntrinsicsPrior({10, r.size, r.count, intrinsics.data()});
              }),
              r.error);
  }
  const std::string wrongSize = errorOf([&] {
    // The size and count agree with each other here, but the block was registered with four
    // values. The message goes on with an address, so only its start is compared.
    adapter->addIntrinsicsPrior({10, 3, 1, intrinsics.data()});
  });
  EXPECT_EQ(wrongSize.rfind("Quorlis error: IntrinsicsPrior needs a variable of 3 values; ", 0), 0u)
      << wrongSize;
  // Still the four rows of the one accepted prior: none of the three refused calls left a term
  // behind.
  adapter->evaluate(nullptr, &residuals, nullptr, nullptr);
  EXPECT_EQ(residuals.size(), 4);
}

// A pose-graph constraint with a switch from a fixed pose at the origin to a pose B whose position
// alone is free, and a prior that pulls B to (-3, 0, 0) against the constraint's (0, 0, 0).
struct SwitchedConstraint {
  // With s the switch and x the position of B along the first axis, the residuals are s·x for the
  // constraint, 1 - s for the switch and x + 3 for the prior. The switch has no registration call
  // of its own; the constraint brings it into the problem.
  SwitchedConstraint(ProblemAdapter& adapter, double start, double x) : weight(start) {
    positionB[0] = x;
    adapter.addPose({positionA.data(), orientationA.data(), true, true});
    adapter.addPose({positionB.data(), orientationB.data(), false, true});
    adapter.addRobustPoseGraphConstraint(
        {{0, 0, 0},
         {0, 0, 0, 1},
         identity6(),
         1.0f,
         {positionA.data(), orientationA.data(), positionB.data(), orientationB.data(), &weight}});
    adapter.addPosePrior(
        {{-3, 0, 0}, {0, 0, 0, 1}, identity6(), {positionB.data(), orientationB.data()}});
  }
  std::array<double, 3> positionA = {0, 0, 0}, positionB = {0, 0, 0};
  Quaternion orientationA = {0, 0, 0, 1}, orientationB = {0, 0, 0, 1};
  double weight;
};

TEST(CeresProblem, TheSwitchStaysWithinItsBounds) {
  {
    // From s = 0.9 and B at (2, 0, 0) the Gauss-Newton step, which lowers the cost, takes s to
    // 1.86; the bound holds it at 1.
    auto adapter = makeAdapter();
    SwitchedConstraint constraint(*adapter, 0.9, 2);
    // Damping 0 gives the largest radius, so the step is practically a pure Gauss-Newton step.
    // From s = 0.9 and x = 2 it is about (+0.96, -4.61). The bound cuts only s back, to 1, while x
    // takes the full step to -2.6127. The cost drops from 14.1 to about 3.5.
    EXPECT_EQ(adapter->solve(1, 0), SolveResult::IMPROVED);
    EXPECT_EQ(constraint.weight, 1.0);
    EXPECT_NEAR(constraint.positionB[0], -2.6127, 1e-4);
  }
  {
    // B held at (3, 0, 0): the minimum of 9 s² + (1 - s)² is at s = 0.1.
    auto adapter = makeAdapter();
    SwitchedConstraint constraint(*adapter, 1.0, 3);
    // The weight 1e4 outweighs the pose prior's pull towards -3 by 1e8 to 1 in the squared cost,
    // so B stays at 3 to within about 1e-7 while s moves freely.
    adapter->addVector3Prior({{3, 0, 0}, diagonal3(1e4, 1e4, 1e4), constraint.positionB.data()});
    EXPECT_EQ(adapter->solve(50, -1), SolveResult::IMPROVED);
    EXPECT_NEAR(constraint.weight, 0.1, 1e-3);
  }
}

// Equality is exact throughout, so `clear()` must drop not only the variables and terms but also
// anything that could change the order of the arithmetic. Both problems are built by the same
// lambda in the same order, on separate but equal storage.
TEST(CeresProblem, ClearedProblemSolvesLikeAFreshOne) {
  const auto build = [](ProblemAdapter& adapter, std::array<double, 3>& position,
                        Quaternion& orientation, std::array<double, 3>& point) {
    adapter.addPose({position.data(), orientation.data(), false, false});
    adapter.addPoint({point.data(), false});
    adapter.addPosePrior({{0.1, 0.2, 0.3},
                          quaternion({0, 1, 0}, 0.2),
                          identity6(),
                          {position.data(), orientation.data()}});
    adapter.addAbsolutePositionPrior(
        {{1, 1, 1}, {0.5f, 0, 0}, diagonal3(2, 2, 2), {position.data(), orientation.data()}});
    adapter.addVector3Prior({{4, 5, 6}, diagonal3(1, 1, 1), point.data()});
  };
  std::array<double, 3> positions[2] = {{1, 2, 3}, {1, 2, 3}};
  Quaternion orientations[2] = {quaternion({1, 0, 1}, 1), quaternion({1, 0, 1}, 1)};
  std::array<double, 3> points[2] = {{0, 0, 0}, {0, 0, 0}};
  auto used = makeAdapter();
  PointProblem other(*used);
  // The first adapter is used for a real solve before it is cleared, so state left over from
  // solving would show up as well.
  used->solve(10, -1);
  used->clear();
  auto fresh = makeAdapter();
  build(*used, positions[0], orientations[0], points[0]);
  build(*fresh, positions[1], orientations[1], points[1]);
  EXPECT_EQ(used->solve(10, 0.1), fresh->solve(10, 0.1));
  EXPECT_EQ(positions[0], positions[1]);
  EXPECT_EQ(orientations[0], orientations[1]);
  EXPECT_EQ(points[0], points[1]);
  Eigen::MatrixXd jacobians[2];
  used->evaluate(&jacobians[0], nullptr, nullptr, nullptr);
  fresh->evaluate(&jacobians[1], nullptr, nullptr, nullptr);
  // A point left over from before the clear would add three zero columns to the first matrix, and
  // the sizes would already differ.
  EXPECT_EQ(jacobians[0], jacobians[1]);
}

TEST(CeresProblem, RefusesBlocksItCannotPlace) {
  auto adapter = makeAdapter();
  ObservedPoint observed(*adapter);
  std::array<double, 3> loose = {0, 0, 4};
  std::array<double, 9> velocity = {};
  // The refusals print addresses in the `%p` form, so the expected texts are built with the same
  // format.
  const auto address = [](const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return std::string(text);
  };
  auto blocks = observed.blocks();
  blocks[2] = loose.data();
  EXPECT_EQ(errorOf([&] {
              adapter->addReprojectionError({{0, 0}, {1, 0, 0, 1}, 0, nullptr, blocks});
            }),
            "Quorlis error: ReprojectionError refers to " + address(loose.data()) +
                ", which is not a registered variable");
  blocks = observed.blocks();
  blocks[2] = observed.position.data();
  EXPECT_EQ(
      errorOf([&] {
        adapter->addReprojectionError({{0, 0}, {1, 0, 0, 1}, 0, nullptr, blocks});
      }),
      "Quorlis error: ReprojectionError refers to " + address(observed.position.data()) + " twice");
  // The orientation is also entry 1 of the same list, yet the message is about its size: the size
  // is tested before the repetition.
  blocks[2] = observed.orientation.data();
  EXPECT_EQ(errorOf([&] {
              adapter->addReprojectionError({{0, 0}, {1, 0, 0, 1}, 0, nullptr, blocks});
            }),
            "Quorlis error: ReprojectionError needs a variable of 3 values; " +
                address(observed.orientation.data()) + " has 4");
  EXPECT_EQ(errorOf([&] {
              adapter->addVelocityAndBiases({observed.point.data(), false}, false);
            }),
            "Quorlis error: variable " + address(observed.point.data()) +
                " is registered with 3 values; it cannot have 9");
  EXPECT_EQ(errorOf([&] {
              adapter->addPoint({nullptr, false});
            }),
            "Quorlis error: a variable needs parameter storage: the address is null");
  EXPECT_EQ(errorOf([&] {
              // The flags ask for free blocks. Had the refused call registered `loose` before it
              // failed, that block would add free columns to the count at the end of this test.
              adapter->addCamera({loose.data(), observed.cameraRotation.data(), velocity.data(), -1,
                                  false, false, false});
            }),
            "Quorlis error: a camera's extra block cannot have -1 values");
  // A refused switched constraint leaves no switch behind (it would add a free column below).
  double switchValue = 1;
  EXPECT_EQ(errorOf([&] {
              adapter->addRobustPoseGraphConstraint(
                  {{0, 0, 0},
                   {0, 0, 0, 1},
                   identity6(),
                   1.0f,
                   {observed.position.data(), observed.orientation.data(), observed.position.data(),
                    observed.orientation.data(), &switchValue}});
            }),
            "Quorlis error: RobustPoseGraphConstraint refers to " +
                address(observed.position.data()) + " twice");
  // A repeat with the same size adds nothing: the point stays free, the pose fixed.
  adapter->addPoint({observed.point.data(), true});
  adapter->addPose({observed.position.data(), observed.orientation.data(), false, false});
  adapter->addReprojectionError({{0, 0}, {1, 0, 0, 1}, 0, nullptr, observed.blocks()});
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
  EXPECT_EQ(residuals.size(), 2);
  // The point is the only free block. The refused calls have added none, and the repeated
  // `addPose` with free flags has not released the fixed pose.
  EXPECT_EQ(jacobian.cols(), 3);
}

// With an intrinsics count of 0 the record refers to three blocks and its fourth entry, null here,
// is ignored. With a count of 3 the fourth entry must be a registered variable, so the same record
// is refused until `addCamera` has registered the intrinsics.
TEST(CeresProblem, DepthWithoutIntrinsicsTakesThreeBlocks) {
  auto adapter = makeAdapter();
  ObservedPoint observed(*adapter, {0.1, 0.2, 2});
  std::array<double, 3> intrinsics = {1, 0, 0};
  const slam::ProjectionFunction radial =
      test_support::projectionOf(test_support::cameraModel(slam::kRadialModelKind, {1, 0, 0}));
  ResidualBlock::DepthErrorWithVariableIntrinsics record{
      {0.05f, 0.1f, 0.5f},
      {1, 0, 0, 0, 1, 0, 0, 0, 1},
      {0, 0, 0},
      {0, 0, 0, 1},
      0,
      nullptr,
      0.0f,
      nullptr,
      {observed.position.data(), observed.orientation.data(), observed.point.data(), nullptr}};
  adapter->addDepthErrorWithVariableIntrinsics(record);
  record.intrinsicsCount = 3;
  record.projection = &radial;
  record.variables[3] = intrinsics.data();
  EXPECT_NE(errorOf([&] { adapter->addDepthErrorWithVariableIntrinsics(record); }), "(no error)");
  adapter->addCamera({observed.cameraTranslation.data(), observed.cameraRotation.data(),
                      intrinsics.data(), 3, true, true, false});
  adapter->addDepthErrorWithVariableIntrinsics(record);
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
  // Both residuals measure the same: f = 1 and no distortion.
  ASSERT_EQ(residuals.size(), 6);
  EXPECT_NEAR((residuals.head<3>() - residuals.tail<3>()).norm(), 0, 1e-15);
  // The point (0.1, 0.2, 2) gives x/z = 0.05, y/z = 0.1 and 1/z = 0.5. The observations are
  // floats, so the first two rows keep the float rounding, about -7.5e-10 and -1.5e-9, and are not
  // zero.
  EXPECT_EQ(residuals.head<3>(), Eigen::Vector3d(0.05 - 0.05f, 0.1 - 0.1f, 0.5 - 0.5f));
  // Columns: the point, then the intrinsics; the intrinsics only in the second residual.
  ASSERT_EQ(jacobian.cols(), 3 + 3);
  EXPECT_TRUE(jacobian.block(0, 3, 3, 3).isZero(0));
  EXPECT_FALSE(jacobian.block(3, 3, 3, 3).isZero(0));
}

TEST(CeresProblem, AFailedProjectionFailsTheEvaluationsAndTheSolve) {
  auto adapter = makeAdapter();
  ObservedPoint observed(*adapter);
  std::array<double, 3> intrinsics = {1, 0, 0};
  adapter->addCamera({observed.cameraTranslation.data(), observed.cameraRotation.data(),
                      intrinsics.data(), 3, true, true, false});
  bool projectable = true;
  // The flag is captured by reference, so changing it later affects a residual block that has
  // already been added. The derivative pointers may be null when no derivative is wanted, hence
  // the tests before writing.
  const slam::ProjectionFunction projection = [&](const double* n, const double*, double* c,
                                                  double* d, double* k) {
    c[0] = n[0];
    c[1] = n[1];
    if (d) Eigen::Map<Eigen::Matrix2d>(d).setIdentity();
    if (k) Eigen::Map<Eigen::Matrix<double, 2, 3>>(k).setZero();
    return projectable;
  };
  auto blocks = observed.blocks();
  const slam::ResidualBlockHandle handle = adapter->addReprojectionErrorWithVariableCamera(
      {{0.5f, 0},
       {1, 0, 0, 1},
       0,
       nullptr,
       3,
       &projection,
       {blocks[0], blocks[1], blocks[2], blocks[3], blocks[4], intrinsics.data()}});
  EXPECT_DOUBLE_EQ(adapter->residualBlockCost(handle), 0.125);
  projectable = false;
  // The block's cost was ½ · 0.5² = 0.125. A failed projection is reported as infinity for a
  // single block but as NaN for the whole problem below, so callers have to test for each in its
  // own way.
  EXPECT_EQ(adapter->residualBlockCost(handle), std::numeric_limits<double>::infinity());
  // The outputs start with a size so that the expectation below shows they are emptied on failure,
  // not left with old contents.
  Eigen::MatrixXd jacobian(2, 2), normal(2, 2);
  Eigen::VectorXd residuals(2), gradient(2);
  EXPECT_TRUE(std::isnan(adapter->evaluate(&jacobian, &residuals, &normal, &gradient)));
  EXPECT_EQ(jacobian.size() + residuals.size() + normal.size() + gradient.size(), 0);
  EXPECT_EQ(adapter->solve(10, -1), SolveResult::FAILED);
}

TEST(CeresProblem, EvaluateGivesTheFreeColumnsInRegistrationOrder) {
  auto adapter = makeAdapter();
  std::array<double, 3> fixedPosition = {0, 0, 0}, position = {0.2, 0.1, -0.3};
  Quaternion fixedOrientation = {0, 0, 0, 1}, orientation = quaternion({1, 2, 3}, 0.1);
  std::array<double, 3> cameraTranslation = {0.1, 0, 0};
  Quaternion cameraRotation = quaternion({0, 1, 0}, 0.05);
  std::array<double, 3> points[2] = {{0.3, 0.2, 4}, {-0.4, 0.1, 5}};
  adapter->addPose({fixedPosition.data(), fixedOrientation.data(), true, true});
  adapter->addPose({position.data(), orientation.data(), false, false});
  // A camera whose translation is free and rotation fixed.
  adapter->addCamera(
      {cameraTranslation.data(), cameraRotation.data(), nullptr, 0, false, true, true});
  // The loop variable must be a reference: the adapter is given the address of the array element,
  // and a copy would be gone after the iteration.
  for (auto& point : points) adapter->addPoint({point.data(), false});
  // Four observations give two rows each, in the order they are added: rows 0-1 and 2-3 are the
  // fixed pose with points 0 and 1, rows 4-5 and 6-7 the free pose with the same points.
  for (double* pose : {fixedPosition.data(), position.data()}) {
    double* poseOrientation =
        pose == position.data() ? orientation.data() : fixedOrientation.data();
    for (auto& point : points) {
      adapter->addReprojectionError(
          {{0.05f, 0.02f},
           {400, 0, 0, 400},
           0,
           nullptr,
           {pose, poseOrientation, point.data(), cameraTranslation.data(), cameraRotation.data()}});
    }
  }
  const double cost = adapter->evaluate(nullptr, nullptr, nullptr, nullptr);
  Eigen::MatrixXd jacobian, normal;
  Eigen::VectorXd residuals, gradient;
  EXPECT_EQ(adapter->evaluate(&jacobian, &residuals, &normal, &gradient), cost);
  // Position 3, orientation 3, camera translation 3, two points 3 each.
  ASSERT_EQ(jacobian.rows(), 8);
  ASSERT_EQ(jacobian.cols(), 15);
  // The fixed pose's residuals reach only the camera translation and their point.
  EXPECT_TRUE(jacobian.block(0, 0, 4, 6).isZero(0));
  // The points take columns 9-11 and 12-14. Rows 0-1 observe point 0 and so have zeros in point
  // 1's columns; rows 2-3 are the reverse.
  EXPECT_TRUE(jacobian.block(0, 12, 2, 3).isZero(0));
  EXPECT_TRUE(jacobian.block(2, 9, 2, 3).isZero(0));
  EXPECT_TRUE(normal.isApprox(jacobian.transpose() * jacobian, 1e-14));
  EXPECT_EQ(normal, normal.transpose());
  // The gradient is returned with a minus sign, as -Jᵀr: the right-hand side of the normal
  // equations, which points downhill.
  EXPECT_TRUE(gradient.isApprox(-jacobian.transpose() * residuals, 1e-14));

  // A free block that no residual uses gets zero columns of its own.
  auto unused = makeAdapter();
  PointProblem used(*unused);
  std::array<double, 3> idle = {1, 1, 1};
  unused->addPoint({idle.data(), false});
  unused->evaluate(&jacobian, nullptr, nullptr, &gradient);
  ASSERT_EQ(jacobian.cols(), 6);
  EXPECT_TRUE(jacobian.rightCols<3>().isZero(0));
  EXPECT_TRUE(gradient.tail<3>().isZero(0));

  // Every block fixed: no columns.
  auto fixedOnly = makeAdapter();
  std::array<double, 3> held = {0.1, 0, 2};
  fixedOnly->addPose({fixedPosition.data(), fixedOrientation.data(), true, true});
  fixedOnly->addCamera(
      {cameraTranslation.data(), cameraRotation.data(), nullptr, 0, true, true, true});
  fixedOnly->addPoint({held.data(), true});
  fixedOnly->addReprojectionError({{0, 0},
                                   {1, 0, 0, 1},
                                   0,
                                   nullptr,
                                   {fixedPosition.data(), fixedOrientation.data(), held.data(),
                                    cameraTranslation.data(), cameraRotation.data()}});
  // Rows are kept even when nothing is free: the residuals still have 2 entries and the Jacobian
  // is 2×0, while the normal matrix and the gradient are empty.
  fixedOnly->evaluate(&jacobian, &residuals, &normal, &gradient);
  EXPECT_EQ(residuals.size(), 2);
  EXPECT_EQ(jacobian.rows(), 2);
  EXPECT_EQ(jacobian.cols(), 0);
  EXPECT_EQ(normal.size(), 0);
  EXPECT_EQ(gradient.size(), 0);
}

}  // namespace
