/*
 * Checks a problem adapter that collects variables and residual blocks by the address of their
 * storage, then evaluates or solves them in place. Most cases run once in float and once in double
 * through a typed fixture that builds a new adapter for each test. The calls follow one order:
 * register the variables, add the blocks, finalize the ordering, then evaluate or solve; clear()
 * starts again from nothing. The arrays belong to the tests, so a test can change a value and
 * evaluate again, or read the solution straight from its own array. Expected results come from
 * closed forms, central differences and exact error texts.
 */
#include "slam/optimization/core/problem_adapter.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/least_squares_problem.h"
#include "slam/optimization/core/rotation_math.h"
#include "tests/support/error_text.h"

namespace {

using slam::ProblemAdapter;
using slam::ResidualBlockHandle;
using slam::SolveResult;
namespace optimization = slam::optimization;
using test_support::errorOf;
using Quaternion = std::array<double, 4>;

// Returns the components in the order x, y, z, w. The axis may have any length except zero,
// because it is normalised before use.
Quaternion quaternion(const Eigen::Vector3d& axis, double angle) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

// The angle between the rotations of two quaternions.
double rotationDistance(const Quaternion& a, const Quaternion& b) {
  // Eigen's constructor takes w first, while the arrays hold it last, hence index 3 at the front.
  const Eigen::Quaterniond qa(a[3], a[0], a[1], a[2]), qb(b[3], b[0], b[1], b[2]);
  // Both sides are normalised because a reference rounded to float is not exactly of unit length.
  // The distance ignores the sign, so q and -q count as the same rotation.
  return qa.normalized().angularDistance(qb.normalized());
}

// Turns a plain number into a handle, so that tests can name the blocks by the order in which they
// were added.
ResidualBlockHandle handle(std::uintptr_t number) {
  return static_cast<ResidualBlockHandle>(number);
}

std::array<float, 9> identity3() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }
std::array<float, 16> identity4() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The residual is the weight times (point - mean). With the default identity weight, the point (1,
// 2, 3) and mean zero it is (1, 2, 3) itself. The pointer also tells the adapter which variable is
// meant.
ProblemAdapter::Vector3Prior pointPrior(double* point, std::array<double, 3> mean,
                                        std::array<float, 9> weight = identity3()) {
  return {mean, weight, point};
}

// Gives two residual rows that vanish at the identity orientation. A turn about z costs nothing,
// so the yaw stays open unless another block, such as the gauge constraint, settles it.
ProblemAdapter::ResidualBlock::GravityPrior levelPrior(double* orientation) {
  return {{1, 0, 0, 0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0, 1}, orientation};
}

// The type parameter is the scalar of the solver, not of the variables: the tests hold their
// values in double in both cases. Members are reached through this-> because the base class
// depends on the type parameter.
template <class Scalar>
class ProblemAdapterPrecision : public ::testing::Test {
 protected:
  static constexpr bool kSingle = std::is_same<Scalar, float>::value;

  ProblemAdapterPrecision() {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = kSingle;
    adapter = slam::createSparseLmProblemAdapter(parameters, 0);
  }

  // Opens the inner view with layout, sizes and steps that the adapter interface does not offer.
  // The cast throws std::bad_cast if the factory built the adapter in the other precision, so each
  // use also checks that choice.
  slam::LeastSquaresProblem<Scalar>& problem() {
    return dynamic_cast<slam::LeastSquaresProblem<Scalar>&>(*adapter);
  }

  // Tolerances of the solution and of an evaluation.
  double solutionTolerance() const { return kSingle ? 1e-4 : 1e-9; }

  std::unique_ptr<ProblemAdapter> adapter;
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ProblemAdapterPrecision, Precisions);

// One counter serves all kinds of blocks, so a handle tells the order of adding and not the kind.
TYPED_TEST(ProblemAdapterPrecision, HandlesCountBlocksOfEveryKindFromOne) {
  double point[3] = {1, 2, 3}, orientation[4] = {0, 0, 0, 1}, position[3] = {};
  double velocity[9] = {};
  this->adapter->addPoint({point, false});
  this->adapter->addPose({position, orientation, true, false});
  this->adapter->addVelocityAndBiases({velocity, false}, true);
  // A first column of -1 marks a layout that is still open. The first residual block closes it,
  // and the column becomes 0.
  EXPECT_EQ(this->problem().layout()->firstColumn, -1);
  EXPECT_EQ(this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0})), handle(1));
  EXPECT_EQ(this->problem().layout()->firstColumn, 0);
  EXPECT_EQ(this->adapter->addGaugeFixConstraint({{0, 0, 0, 1}, orientation}), handle(2));
  EXPECT_EQ(this->adapter->addVelocityAndBiasesPrior({0, velocity}), handle(3));
  EXPECT_EQ(this->adapter->addGravityPrior(levelPrior(orientation)), handle(4));
  EXPECT_EQ(this->adapter->addVector4Prior({{0, 0, 0, 1}, identity4(), orientation}), handle(5));
  // The addends follow the handles 1 to 5: point prior, gauge constraint, velocity-and-biases
  // prior, gravity prior and four-value prior, 19 rows in all.
  EXPECT_EQ(this->problem().residualCount(), 3 + 1 + 9 + 2 + 4);

  this->adapter->clear();
  EXPECT_EQ(this->problem().layout()->firstColumn, -1);
  EXPECT_EQ(this->problem().ambientSize(), 0);
  EXPECT_EQ(this->problem().residualCount(), 0);
  this->adapter->addPoint({point, false});
  // clear() also resets the counter, so handles from before it must not be used for the new
  // problem.
  EXPECT_EQ(this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0})), handle(1));
}

// The blocks passed here are empty, with null variables, and the refusal comes with its own code
// instead of a complaint about the addresses.
TYPED_TEST(ProblemAdapterPrecision, RefusesTheKindsItDoesNotEvaluate) {
  double point[3] = {};
  this->adapter->addPoint({point, false});
  EXPECT_EQ(errorOf([&] { this->adapter->addReprojectionErrorWithVariableCamera({}); }),
            "Quorlis error: x:319");
  EXPECT_EQ(errorOf([&] { this->adapter->addDepthErrorWithVariableIntrinsics({}); }),
            "Quorlis error: x:324");
  EXPECT_EQ(errorOf([&] { this->adapter->addIntrinsicsPrior({}); }), "Quorlis error: x:329");
  // Nothing changed: the layout is still open and the first block is number 1.
  EXPECT_EQ(this->problem().layout()->firstColumn, -1);
  // Handle 1 shows that a refused call uses up no number.
  EXPECT_EQ(this->adapter->addVector3Prior(pointPrior(point, {1, 1, 1})), handle(1));
}

// Registers the variables in mixed order to show that the columns follow the groups and not the
// order of the calls.
TYPED_TEST(ProblemAdapterPrecision, OrdersPosesCamerasVelocitiesAndPoints) {
  double pointA[3] = {}, pointB[3] = {}, position[3] = {}, orientation[4] = {0, 0, 0, 1};
  double ownGroup[9] = {}, withPoses[9] = {}, cameraPosition[3] = {};
  double cameraOrientation[4] = {0, 0, 0, 1}, extra[4] = {}, fixedPosition[3] = {};
  double fixedOrientation[4] = {0, 0, 0, 1};
  this->adapter->addPoint({pointA, false});
  this->adapter->addPose({position, orientation, false, false});
  // The second argument picks the group: false puts the block into the velocity group, true places
  // it with the poses.
  this->adapter->addVelocityAndBiases({ownGroup, false}, false);
  this->adapter->addCamera({cameraPosition, cameraOrientation, extra, 4, true, false, false});
  this->adapter->addVelocityAndBiases({withPoses, false}, true);
  this->adapter->addPose({fixedPosition, fixedOrientation, true, true});
  this->adapter->addPoint({pointB, false});
  // Ambient sizes count stored values, so an orientation has 4. The fixed pose and the fixed
  // camera position add nothing, which leaves 39.
  EXPECT_EQ(this->problem().ambientSize(), 3 + 3 + 4 + 9 + 4 + 4 + 9 + 3);
  // In the tangent space each of the two free orientations has 3 unknowns instead of 4, so the sum
  // is 37. The four extra camera values are an ordinary vector and keep all 4.
  EXPECT_EQ(this->problem().tangentSize(), 3 + 3 + 9 + 3 + 4 + 9 + 3 + 3);

  // Each prior touches a single variable, so the nonzero columns of its rows can only be those of
  // that variable. The size selects the kind of prior; other sizes would add nothing.
  const auto weightOn = [&](double* values, int size) {
    if (size == 3) this->adapter->addVector3Prior(pointPrior(values, {0, 0, 0}));
    if (size == 4) this->adapter->addVector4Prior({{0, 0, 0, 1}, identity4(), values});
    if (size == 9) this->adapter->addVelocityAndBiasesPrior({0, values});
  };
  // The pose group, then the camera group (the camera position is fixed), the velocity group and
  // the points: the first column of each prior's Jacobian shows the variable's place.
  struct Placement {
    double* values;
    int size;
    int firstColumn;
  };
  // Each first column is the sum of the tangent sizes before it: position 0, orientation 3, the
  // velocity block at 6, the camera orientation at 6 + 9 = 15, the extra values at 18, the
  // velocity group at 22 and the points at 31 and 34.
  const std::vector<Placement> placements = {
      {position, 3, 0}, {orientation, 4, 3}, {withPoses, 9, 6}, {cameraOrientation, 4, 15},
      {extra, 4, 18},   {ownGroup, 9, 22},   {pointA, 3, 31},   {pointB, 3, 34}};
  for (const Placement& placement : placements) weightOn(placement.values, placement.size);
  this->adapter->finalizeVariableOrdering();
  const slam::VariableLayout& layout = *this->problem().layout();
  // The reduced part holds poses and cameras: 3 + 3 + 9 + 3 + 4 = 22. The velocity group follows
  // as the one listed segment; the points come after it and have none.
  EXPECT_EQ(layout.reducedSize, 22);
  ASSERT_EQ(layout.segments.size(), 1u);
  EXPECT_EQ(layout.segments[0].start, 22);
  EXPECT_EQ(layout.segments[0].size, 9);
  EXPECT_EQ(layout.segments[0].kind, slam::VariableLayout::SegmentKind::DENSE);
  EXPECT_TRUE(layout.orderingFinalized);

  Eigen::MatrixXd jacobian;
  this->adapter->evaluate(&jacobian, nullptr, nullptr, nullptr);
  ASSERT_EQ(jacobian.cols(), 37);
  int row = 0;
  for (const Placement& placement : placements) {
    // Rows are counted by the size of the residual, not by the unknowns: an orientation prior
    // takes 4 rows but has only 3 columns.
    const int rows = placement.size == 9 ? 9 : placement.size;
    Eigen::Index column;
    // With identity weights the strongest entry in the first row of a prior lies in the first
    // column of its variable.
    jacobian.row(row).cwiseAbs().maxCoeff(&column);
    EXPECT_EQ(column, placement.firstColumn) << "row " << row;
    row += rows;
  }
}

// All nine unknowns sit with the poses here. The segment of the velocity group is still listed
// with size 0, so code that reads the first segment finds one.
TYPED_TEST(ProblemAdapterPrecision, AnEmptyVelocityGroupGivesAnEmptySegment) {
  double velocity[9] = {};
  this->adapter->addVelocityAndBiases({velocity, false}, true);
  this->adapter->addVelocityAndBiasesPrior({0, velocity});
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->problem().layout()->reducedSize, 9);
  EXPECT_EQ(this->problem().layout()->segments.at(0).size, 0);
}

TYPED_TEST(ProblemAdapterPrecision, RegistrationErrorsLeaveTheProblemAsItWas) {
  double point[3] = {1, 2, 3}, other[3] = {}, orientation[4] = {0, 0, 0, 1};
  double unknown[3] = {};
  // The first registration serves: a free registration after a fixed one adds nothing.
  this->adapter->addPoint({point, true});
  this->adapter->addPoint({point, false});
  this->adapter->addPoint({other, false});
  // The address of other is known already as a point, so this pose brings only its orientation: 4
  // stored values and 3 unknowns. The fixed point adds to neither sum.
  this->adapter->addPose({other, orientation, false, false});
  EXPECT_EQ(this->problem().ambientSize(), 3 + 4);
  EXPECT_EQ(this->problem().tangentSize(), 3 + 3);

  const std::string notRegistered = errorOf([&] {
    this->adapter->addVector3Prior(pointPrior(unknown, {0, 0, 0}));
  });
  EXPECT_NE(notRegistered.find("Vector3Prior refers to"), std::string::npos) << notRegistered;
  EXPECT_NE(notRegistered.find("not a registered variable"), std::string::npos);
  const std::string wrongSize = errorOf([&] {
    // The orientation is registered, but with 4 values, so this reaches the size check and not the
    // lookup of the address.
    this->adapter->addVector3Prior(pointPrior(orientation, {0, 0, 0}));
  });
  EXPECT_NE(wrongSize.find("Vector3Prior needs a variable of 3 values"), std::string::npos)
      << wrongSize;
  // The two failed calls must neither close the layout nor use up a handle. The next prior gets
  // number 1, although its point is fixed: a fixed variable may still carry a block.
  EXPECT_EQ(this->problem().layout()->firstColumn, -1);
  EXPECT_EQ(this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0})), handle(1));

  // After the first residual block no new variable is taken; a known one is still fine.
  const std::string late = errorOf([&] { this->adapter->addPoint({unknown, false}); });
  EXPECT_NE(late.find("is registered after the first residual block"), std::string::npos) << late;
  EXPECT_EQ(this->problem().ambientSize(), 7);
  this->adapter->addPoint({other, false});
  EXPECT_EQ(errorOf([&] {
              this->adapter->addPoint({nullptr, false});
            }),
            "Quorlis error: a variable needs parameter storage: the address is null");
  // The errors after the first block leave the problem usable: the next block is accepted and gets
  // number 2.
  EXPECT_EQ(this->adapter->addVector3Prior(pointPrior(other, {0, 0, 0})), handle(2));
}

// Block costs come from stored residuals, so they follow evaluateResiduals() and not the current
// values of the arrays.
TYPED_TEST(ProblemAdapterPrecision, BlockCostsReadTheLastSnapshot) {
  double point[3] = {1, 2, 3}, orientation[4] = {0, 0, 0, 1}, position[3] = {};
  this->adapter->addPoint({point, false});
  this->adapter->addPose({position, orientation, true, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}));
  this->adapter->addGravityPrior(levelPrior(orientation));
  this->adapter->finalizeVariableOrdering();
  // Before the first snapshot even a valid handle has no cost to report.
  EXPECT_THROW(this->adapter->residualBlockCost(handle(1)), std::runtime_error);
  this->adapter->evaluateResiduals();
  // Half the squared norm of the weighted residual (1, 2, 3).
  EXPECT_EQ(this->adapter->residualBlockCost(handle(1)), 7.0);
  EXPECT_EQ(this->adapter->residualBlockCost(handle(2)), 0.0);
  // Two blocks exist, so the valid handles are 1 and 2; 0 and 3 test both ends of the range.
  EXPECT_THROW(this->adapter->residualBlockCost(handle(0)), std::out_of_range);
  EXPECT_THROW(this->adapter->residualBlockCost(handle(3)), std::out_of_range);
  // The array changes but the snapshot does not, so the cost stays 7 until the residuals are
  // evaluated again. Then it is (0 + 4 + 9) / 2 = 6.5.
  point[0] = 0;
  EXPECT_EQ(this->adapter->residualBlockCost(handle(1)), 7.0);
  this->adapter->evaluateResiduals();
  EXPECT_EQ(this->adapter->residualBlockCost(handle(1)), 6.5);
  this->adapter->clear();
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}));
  // clear() drops the snapshot too. The handle is valid in the new problem, hence the same error
  // as before the first evaluation and not the one for a bad range.
  EXPECT_THROW(this->adapter->residualBlockCost(handle(1)), std::runtime_error);
}

TYPED_TEST(ProblemAdapterPrecision, StepsMoveVectorsByAdditionAndOrientationsOnTheRight) {
  using Step = typename slam::LeastSquaresProblem<TypeParam>::Step;
  const Quaternion start = quaternion({1, 2, 0.5}, 0.8);
  double point[3] = {1, 2, 3}, orientation[4] = {start[0], start[1], start[2], start[3]};
  double position[3] = {};
  this->adapter->addPose({position, orientation, true, false});
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}));
  Eigen::VectorXd state(this->problem().ambientSize());
  // This evaluation fills state with the start values. applyStep counts from state and writes the
  // arrays, so both passes of the loop below bring the point to (2, 4, 6) instead of adding up.
  this->problem().evaluate(state, nullptr);

  Step zero = Step::Zero(6);
  this->problem().applyStep(state, zero);
  // A zero step must return the same bits; even a renormalisation of the quaternion could change
  // the last digits.
  EXPECT_EQ(std::memcmp(orientation, start.data(), sizeof orientation), 0);

  // The large step tests the full formula, the tiny one its behaviour near angle zero, where the
  // sine is divided by a very small norm.
  for (const double size : {0.3, 1e-6}) {
    Step step(6);
    // The position is fixed, so the orientation takes the entries 0 to 2 and the point the entries
    // 3 to 5.
    step << TypeParam(size), TypeParam(-size), TypeParam(2 * size), 1, 2, 3;
    this->problem().applyStep(state, step);
    // The step is read back after rounding to the solver's scalar. Using the unrounded sizes would
    // break the 1e-15 bound in single precision.
    const Eigen::Vector3d d = step.head(3).template cast<double>();
    // An orientation step is half a rotation vector, so the angle is twice its norm. For size 0.3
    // the step is (0.3, -0.3, 0.6) with norm 0.735, a turn of about 1.47 rad.
    const Quaternion increment = quaternion(d, 2 * d.norm());
    Quaternion expected;
    // The start is the left factor, so the increment acts on the right; swapping the two would
    // give another rotation unless both turn about the same axis.
    slam::quaternionProduct(expected.data(), start.data(), increment.data());
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(orientation[i], expected[i], 1e-15) << size;
    EXPECT_EQ(point[0], 2.0);
    EXPECT_EQ(point[2], 6.0);
  }
}

TYPED_TEST(ProblemAdapterPrecision, PriorOnlyProblemsReachTheirMinimum) {
  // A point between two priors, an orientation levelled and turned to a reference yaw, an
  // orientation drawn to a quaternion, and velocity-and-biases blocks in both groups; a fixed
  // pose and a fixed point that must not move.
  double point[3] = {5, -3, 1};
  const Quaternion yaw = quaternion({0, 0, 1}, 0.7);
  const Quaternion tiltedStart = quaternion({0.4, -0.3, 1}, 1.2);
  double levelled[4] = {tiltedStart[0], tiltedStart[1], tiltedStart[2], tiltedStart[3]};
  const Quaternion target = quaternion({-1, 0.2, 0.3}, 2.0);
  double drawn[4] = {0, 0, 0, 1}, position[3] = {0.5, 0.5, 0.5};
  double withPoses[9] = {0.3, -0.2, 0.1, 1e-3, 2e-3, -1e-3, 0.02, -0.01, 0.03};
  double ownGroup[9] = {0.5, 0.4, -0.3, 1e-3, 2e-3, -1e-3, 0.02, -0.01, 0.03};
  double fixedPosition[3] = {1, 2, 3}, fixedOrientation[4] = {0.5, 0.5, 0.5, 0.5};
  double fixedPoint[3] = {-1, -2, -3};
  const std::vector<double> fixedBefore = {1, 2, 3, 0.5, 0.5, 0.5, 0.5, -1, -2, -3};
  const std::array<double, 9> ownGroupBefore = {0.5,   0.4,  -0.3,  1e-3, 2e-3,
                                                -1e-3, 0.02, -0.01, 0.03};

  // This pose and the third one share the same position array. It becomes one variable, and the
  // later registration adds only the second orientation.
  this->adapter->addPose({position, levelled, false, false});
  this->adapter->addPose({fixedPosition, fixedOrientation, true, true});
  this->adapter->addPose({position, drawn, false, false});
  this->adapter->addPoint({point, false});
  this->adapter->addPoint({fixedPoint, true});
  this->adapter->addVelocityAndBiases({withPoses, false}, true);
  this->adapter->addVelocityAndBiases({ownGroup, false}, false);

  // The weights scale the residuals, so their squares count in the cost: 2 pulls x four times as
  // hard as the other prior, and the 3 below pulls y nine times as hard.
  const std::array<float, 9> weightA = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::array<float, 9> weightB = {1, 0, 0, 0, 3, 0, 0, 0, 1};
  this->adapter->addVector3Prior(pointPrior(point, {1, 0, 0}, weightA));
  this->adapter->addVector3Prior(pointPrior(point, {0, 1, 0}, weightB));
  this->adapter->addVector3Prior(pointPrior(position, {0.5, 0.5, 0.5}));
  // Blocks on fixed variables are accepted. They add a constant to the cost, which no step can
  // lower.
  this->adapter->addVector3Prior(pointPrior(fixedPoint, {0, 0, 0}));
  this->adapter->addGravityPrior(levelPrior(levelled));
  // The gravity prior on this orientation leaves the yaw open, and this constraint settles it. The
  // reference is stored in float, so the comparison after the solve uses the same rounded numbers.
  this->adapter->addGaugeFixConstraint(
      {{float(yaw[0]), float(yaw[1]), float(yaw[2]), float(yaw[3])}, levelled});
  this->adapter->addGaugeFixConstraint({{0, 0, 0, 1}, fixedOrientation});
  this->adapter->addVector4Prior(
      {{target[0], target[1], target[2], target[3]}, identity4(), drawn});
  this->adapter->addVelocityAndBiasesPrior({0, withPoses});
  // The first field selects what the prior holds: 1 acts on the velocity alone, while 0 in the
  // line above draws all nine values to zero.
  this->adapter->addVelocityAndBiasesPrior({1, ownGroup});
  this->adapter->finalizeVariableOrdering();

  EXPECT_EQ(this->adapter->solve(50, -1), SolveResult::IMPROVED);
  // Weighted mean of the two point priors: (4·1, 9·1, (0 + 0)/2) / (4 + 1, 1 + 9, 2).
  const double tolerance = this->solutionTolerance();
  EXPECT_NEAR(point[0], 4.0 / 5, tolerance);
  EXPECT_NEAR(point[1], 9.0 / 10, tolerance);
  EXPECT_NEAR(point[2], 0.0, tolerance);
  EXPECT_LT(rotationDistance({levelled[0], levelled[1], levelled[2], levelled[3]},
                             {float(yaw[0]), float(yaw[1]), float(yaw[2]), float(yaw[3])}),
            this->kSingle ? 1e-3 : 1e-6);
  EXPECT_LT(rotationDistance({drawn[0], drawn[1], drawn[2], drawn[3]}, target),
            this->kSingle ? 1e-3 : 1e-6);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(withPoses[i], 0.0, tolerance) << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(ownGroup[i], 0.0, tolerance) << i;
  // The velocity-only prior leaves the biases where they were.
  for (int i = 3; i < 9; ++i) EXPECT_EQ(ownGroup[i], ownGroupBefore[i]) << i;
  // Fixed variables keep their values bit for bit.
  const std::vector<double> fixedAfter = {
      fixedPosition[0],    fixedPosition[1],    fixedPosition[2],    fixedOrientation[0],
      fixedOrientation[1], fixedOrientation[2], fixedOrientation[3], fixedPoint[0],
      fixedPoint[1],       fixedPoint[2]};
  // Comparing bytes catches even a change in the last digit, for instance from writing a fixed
  // quaternion back after normalising it.
  EXPECT_EQ(std::memcmp(fixedAfter.data(), fixedBefore.data(), 10 * sizeof(double)), 0);
}

// Each part clears the adapter and builds a small problem that ends in one particular way. The
// point array is reused, so a part sets the coordinates it depends on.
TYPED_TEST(ProblemAdapterPrecision, SolveResults) {
  double point[3] = {1, 1, 1}, fixed[3] = {2, 2, 2};

  // No free unknowns.
  this->adapter->addPoint({fixed, true});
  this->adapter->addVector3Prior(pointPrior(fixed, {0, 0, 0}));
  this->adapter->finalizeVariableOrdering();
  // The cost is 12 before and after, since the only point is fixed. The solve returns normally and
  // does not count this as a failure.
  EXPECT_EQ(this->adapter->solve(10, -1), SolveResult::NOT_IMPROVED);
  EXPECT_EQ(fixed[0], 2.0);

  // No iteration.
  this->adapter->clear();
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}));
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(0, -1), SolveResult::NOT_IMPROVED);
  EXPECT_EQ(point[0], 1.0);

  // Converged at the first evaluation counts as an improvement.
  this->adapter->clear();
  // The point lies exactly on the mean of its prior, so the cost is 0 before any step.
  point[0] = point[1] = point[2] = 0;
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}));
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(10, -1), SolveResult::IMPROVED);

  // Already at the minimum of two conflicting priors: no lower cost.
  this->adapter->clear();
  // At x = 0.5 the pulls towards 0 and 1 cancel. The gradient is zero but the cost is not, so this
  // differs from the case above, where the cost itself vanishes.
  point[0] = 0.5;
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}));
  this->adapter->addVector3Prior(pointPrior(point, {1, 0, 0}));
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(10, -1), SolveResult::NOT_IMPROVED);

  // A final cost above 1e10 is a failure even though the cost fell.
  this->adapter->clear();
  point[0] = 3;
  // The priors pull to 0 and 1 with weight 1e6. The best point, x = 0.5, still has residuals of
  // 5e5 each and a squared sum of 5e11, although the start at x = 3 had 1.3e13.
  const std::array<float, 9> heavy = {1e6f, 0, 0, 0, 1e6f, 0, 0, 0, 1e6f};
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}, heavy));
  this->adapter->addVector3Prior(pointPrior(point, {1, 0, 0}, heavy));
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(10, -1), SolveResult::FAILED);

  // A cost that is not a number fails and leaves the values.
  this->adapter->clear();
  point[0] = 3;
  std::array<float, 9> broken = identity3();
  // Entry 4 is the diagonal weight of y. The y difference is 0, but 0 times NaN is still NaN, so
  // the first cost is already unusable.
  broken[4] = std::numeric_limits<float>::quiet_NaN();
  this->adapter->addPoint({point, false});
  this->adapter->addVector3Prior(pointPrior(point, {0, 0, 0}, broken));
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(10, -1), SolveResult::FAILED);
  EXPECT_EQ(point[0], 3.0);
}

TYPED_TEST(ProblemAdapterPrecision, RejectedStepsLeaveTheInitialValues) {
  // A quaternion drawn towards (0, 0, 0, 10): its norm cannot change, and the Gauss-Newton step
  // overshoots the identity five times over, so the first steps are rejected.
  const Quaternion start = quaternion({1, 0, 0}, 0.2);
  double orientation[4] = {start[0], start[1], start[2], start[3]}, position[3] = {};
  this->adapter->addPose({position, orientation, true, false});
  this->adapter->addVector4Prior({{0, 0, 0, 10}, identity4(), orientation});
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(3, -1), SolveResult::NOT_IMPROVED);
  // Trial steps write into the array, so a rejected step must put the old values back exactly, not
  // just approximately.
  EXPECT_EQ(std::memcmp(orientation, start.data(), sizeof orientation), 0);
  // With more iterations the damping grows until a step is accepted.
  EXPECT_EQ(this->adapter->solve(20, -1), SolveResult::IMPROVED);
  // The bound is the starting angle: the test asks for progress towards the identity, not for
  // arrival.
  EXPECT_LT(rotationDistance({orientation[0], orientation[1], orientation[2], orientation[3]},
                             {0, 0, 0, 1}),
            0.2);
}

// Compares the outputs of evaluate with dense algebra: the Jacobian with central differences, the
// right-hand side and the information matrix with products of that Jacobian.
TYPED_TEST(ProblemAdapterPrecision, EvaluateMatchesADenseEvaluation) {
  const Quaternion start = quaternion({0.3, 1, -0.2}, 0.9);
  double orientation[4] = {start[0], start[1], start[2], start[3]}, position[3] = {1, 2, 3};
  double point[3] = {0.2, -0.4, 0.6}, fixedPoint[3] = {1, 1, 1};
  double withPoses[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  double ownGroup[9] = {-0.1, -0.2, -0.3, -0.4, -0.5, -0.6, -0.7, -0.8, -0.9};
  this->adapter->addPose({position, orientation, false, false});
  this->adapter->addPoint({point, false});
  this->adapter->addPoint({fixedPoint, true});
  this->adapter->addVelocityAndBiases({withPoses, false}, true);
  this->adapter->addVelocityAndBiases({ownGroup, false}, false);
  // The weight is deliberately not symmetric, so a Jacobian that used its transpose would not
  // match the differences.
  const std::array<float, 9> weight = {2, 0.5, 0, 0.1, 1, 0.2, 0, 0.3, 3};
  this->adapter->addVector3Prior(pointPrior(position, {0, 1, 0}, weight));
  this->adapter->addVector3Prior(pointPrior(point, {1, 0, 0}, weight));
  this->adapter->addVector3Prior(pointPrior(fixedPoint, {0, 0, 0}));
  this->adapter->addGravityPrior(levelPrior(orientation));
  this->adapter->addGaugeFixConstraint({{0, 0, 0.1f, 0.995f}, orientation});
  this->adapter->addVector4Prior({{0, 0, 0, 1}, identity4(), orientation});
  this->adapter->addVelocityAndBiasesPrior({0, withPoses});
  this->adapter->addVelocityAndBiasesPrior({0, ownGroup});
  this->adapter->finalizeVariableOrdering();

  Eigen::MatrixXd jacobian, information;
  Eigen::VectorXd residuals, rightHandSide;
  // The returned cost is the full squared norm, whereas residualBlockCost reports half of it: a
  // prior residual of (1, 2, 3) counts 14 here and 7 there.
  const double cost = this->adapter->evaluate(&jacobian, &residuals, &information, &rightHandSide);
  // The rows follow the order of adding, 34 in all. The 27 columns below follow the layout:
  // position, orientation, velocity block with the poses, velocity group, point.
  const int rows = 3 + 3 + 3 + 2 + 1 + 4 + 9 + 9;
  ASSERT_EQ(jacobian.rows(), rows);
  ASSERT_EQ(jacobian.cols(), 3 + 3 + 9 + 9 + 3);
  // The prior on the fixed point counts in the cost, but a block without free variables hands
  // nothing to the evaluation: its rows stay zero.
  EXPECT_NEAR(cost, residuals.squaredNorm() + 3, 1e-5 * cost);
  // Rows 6 to 8 belong to the third prior, the one on the fixed point.
  EXPECT_EQ(residuals.segment(6, 3), Eigen::Vector3d::Zero());

  // Central differences of the residuals by every tangent coordinate, the orientation stepped
  // as q ⊗ Exp(2δ).
  double* const vectors[] = {position, withPoses, ownGroup, point};
  const int vectorSizes[] = {3, 9, 9, 3};
  // Columns 3 to 5 are left out here because the orientation cannot be stepped by addition; the
  // second loop fills them.
  const int vectorColumns[] = {0, 6, 15, 24};
  Eigen::MatrixXd numeric(rows, 27);
  // In single precision a step of 1e-6 would drown the difference in rounding error, so the step
  // is larger and the tolerance below wider.
  const double h = this->kSingle ? 1e-3 : 1e-6;
  // Each call reads the arrays afresh, so it is enough to change a value in place before calling
  // it.
  const auto residualsNow = [&] {
    Eigen::VectorXd values;
    this->adapter->evaluate(nullptr, &values, nullptr, nullptr);
    return values;
  };
  for (int v = 0; v < 4; ++v) {
    for (int i = 0; i < vectorSizes[v]; ++i) {
      const double saved = vectors[v][i];
      vectors[v][i] = saved + h;
      const Eigen::VectorXd plus = residualsNow();
      vectors[v][i] = saved - h;
      const Eigen::VectorXd minus = residualsNow();
      // The saved value is put back instead of adding h again, which could leave a rounding error
      // for the following columns.
      vectors[v][i] = saved;
      numeric.col(vectorColumns[v] + i) = (plus - minus) / (2 * h);
    }
  }
  for (int i = 0; i < 3; ++i) {
    Eigen::VectorXd sides[2];
    for (int side = 0; side < 2; ++side) {
      // Sine and cosine of h make a unit quaternion that turns by 2h about axis i, matching an
      // orientation step of h in that coordinate.
      double increment[4] = {0, 0, 0, std::cos(h)};
      increment[i] = side == 0 ? std::sin(h) : -std::sin(h);
      // Both sides start from the unchanged start quaternion and never from the previous side, so
      // no error builds up.
      slam::quaternionProduct(orientation, start.data(), increment);
      sides[side] = residualsNow();
    }
    std::memcpy(orientation, start.data(), sizeof orientation);
    numeric.col(3 + i) = (sides[0] - sides[1]) / (2 * h);
  }
  const double jacobianTolerance = this->kSingle ? 1e-2 : 1e-6;
  EXPECT_LT((jacobian - numeric).cwiseAbs().maxCoeff(),
            jacobianTolerance * numeric.cwiseAbs().maxCoeff());

  // -Jᵀr, and the Schur complement of JᵀJ onto the reduced part (poses and the velocity block
  // among them) with the damping 0 of a new solver.
  const Eigen::VectorXd expectedRightHandSide = -jacobian.transpose() * residuals;
  // The right-hand side covers all 27 unknowns; unlike the information matrix it is not reduced.
  EXPECT_LT((rightHandSide - expectedRightHandSide).norm(),
            (this->kSingle ? 1e-5 : 1e-12) * expectedRightHandSide.norm());
  // The 27 unknowns split into 15 kept ones (position, orientation and the velocity block with the
  // poses) and 12 eliminated ones (the velocity group and the point).
  const Eigen::MatrixXd h2 = jacobian.transpose() * jacobian;
  const Eigen::MatrixXd hee = h2.bottomRightCorner(12, 12);
  const Eigen::MatrixXd hec = h2.bottomLeftCorner(12, 15);
  // Eliminating the last 12 unknowns subtracts their influence from the kept block. The solve with
  // the 12 by 12 block avoids forming its inverse.
  const Eigen::MatrixXd expectedInformation =
      h2.topLeftCorner(15, 15) - hec.transpose() * hee.ldlt().solve(hec);
  EXPECT_LT((information - expectedInformation).norm(),
            (this->kSingle ? 1e-5 : 1e-12) * expectedInformation.norm());
}

// Two key-frame states, a point and a camera registered for blocks of every kind.
struct EveryKindVariables {
  // Registers the addresses of its own members, so the object must stay in place, uncopied and
  // unmoved, for as long as the adapter uses them. The members have their values before this body
  // runs, although they are declared below it.
  explicit EveryKindVariables(ProblemAdapter& adapter) {
    adapter.addPose({positionI, orientationI, false, false});
    adapter.addPose({positionJ, orientationJ, false, false});
    // The camera has no extra values, hence the null address with size 0, and everything in it is
    // fixed.
    adapter.addCamera({cameraTranslation, cameraRotation, nullptr, 0, true, true, true});
    adapter.addVelocityAndBiases({stateI, false}, false);
    adapter.addVelocityAndBiases({stateJ, false}, false);
    adapter.addPoint({point, false});
  }
  double positionI[3] = {0, 0, 0}, orientationI[4] = {0, 0, 0, 1};
  double positionJ[3] = {1, 0, 0}, orientationJ[4] = {0, 0, 0, 1};
  double cameraTranslation[3] = {}, cameraRotation[4] = {0, 0, 0, 1};
  double stateI[9] = {}, stateJ[9] = {};
  double point[3] = {0, 0, 5};
};

// Adds one block after another and checks that handles stay consecutive even when a block brings
// no rows.
TYPED_TEST(ProblemAdapterPrecision, EveryKindCountsItsRowsAndItsHandle) {
  EveryKindVariables v(*this->adapter);
  ProblemAdapter& adapter = *this->adapter;
  std::array<float, 36> weight6{};
  // The inertial blocks expect position, orientation and velocity-and-biases of the first state,
  // then the same three of the second.
  std::array<double*, 6> twoStates = {v.positionI, v.orientationI, v.stateI,
                                      v.positionJ, v.orientationJ, v.stateJ};
  EXPECT_EQ(adapter.addReprojectionError(
                {{0, 0},
                 {1, 0, 0, 1},
                 0,
                 nullptr,
                 {v.positionI, v.orientationI, v.point, v.cameraTranslation, v.cameraRotation}}),
            handle(1));
  ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth depth{};
  depth.bodyToCamera = util::Transform::identity();
  depth.variables = {v.positionJ, v.orientationJ, v.point};
  EXPECT_EQ(adapter.addReprojectionErrorWithDepth(depth), handle(2));
  EXPECT_EQ(
      adapter.addPoseGraphConstraint(
          {{}, {0, 0, 0, 1}, weight6, {v.positionI, v.orientationI, v.positionJ, v.orientationJ}}),
      handle(3));
  EXPECT_EQ(adapter.addPosePrior({{}, {0, 0, 0, 1}, weight6, {v.positionI, v.orientationI}}),
            handle(4));
  EXPECT_EQ(adapter.addAbsolutePositionPrior({{}, {}, {}, {v.positionJ, v.orientationJ}}),
            handle(5));
  EXPECT_EQ(adapter.addImuFactor({0.1f, {}, {}, twoStates}), handle(6));
  optimization::ImuBlock<vek::NonLinearRecoveredImuFactor> recovered{};
  // Value initialisation leaves the quaternion at all zeros, which is no rotation, so the identity
  // is set by hand. The same holds for the factor below.
  recovered.factor.referenceRotation = {0, 0, 0, 1};
  recovered.variables = twoStates;
  EXPECT_EQ(adapter.addRecoveredImuFactor(recovered), handle(7));
  auto vio = std::make_unique<ProblemAdapter::ResidualBlock::VioFactor>();
  vio->referenceRotation = {0, 0, 0, 1};
  vio->parameterBlocks = twoStates;
  EXPECT_EQ(adapter.addVioFactor(*vio), handle(8));
  // An information-form prior adds no rows.
  slam::LinearPrior prior;
  prior.matrix = Eigen::MatrixXd::Identity(3, 3);
  prior.vector = Eigen::VectorXd::Zero(3);
  prior.linearizationPoint = Eigen::VectorXd::Zero(3);
  EXPECT_EQ(adapter.addLinearPrior(prior, {v.positionI}), handle(9));
  // The addends follow the handles 1 to 8 and give 76 rows; the linear prior with handle 9 is
  // absent from the sum.
  EXPECT_EQ(this->problem().residualCount(), 2 + 3 + 6 + 6 + 3 + 15 + 15 + 26);
  EXPECT_EQ(adapter.addVector3Prior(pointPrior(v.point, {0, 0, 0})), handle(10));
  adapter.finalizeVariableOrdering();
  adapter.evaluateResiduals();
  // The position still equals the linearization point and the vector is zero, so the prior costs
  // nothing.
  EXPECT_EQ(adapter.residualBlockCost(handle(9)), 0.0);

  // A square-root prior adds the rows of its matrix.
  adapter.clear();
  // clear() has forgotten every address, so a new set of variables is registered before the next
  // block.
  EveryKindVariables again(adapter);
  prior.kind = slam::LinearPrior::kSquareRootForm;
  // The matrix has more rows than the position has unknowns. The residual count takes its 5 rows,
  // not its 3 columns.
  prior.matrix = Eigen::MatrixXd::Identity(5, 3);
  prior.vector = Eigen::VectorXd::Zero(5);
  EXPECT_EQ(adapter.addLinearPrior(prior, {again.positionI}), handle(1));
  EXPECT_EQ(this->problem().residualCount(), 5);
}

// Each attempt breaks one rule: an unregistered address, a wrong size, or two variables that the
// solver eliminates separately.
TYPED_TEST(ProblemAdapterPrecision, BlocksOverUnknownOrMisplacedVariablesAreRefused) {
  EveryKindVariables v(*this->adapter);
  ProblemAdapter& adapter = *this->adapter;
  double unknown[9] = {}, secondPoint[3] = {1, 1, 1};
  adapter.addPoint({secondPoint, false});
  std::array<float, 36> weight6{};
  const std::string notRegistered = errorOf([&] {
    adapter.addImuFactor(
        {0.1f,
         {},
         {},
         {v.positionI, v.orientationI, unknown, v.positionJ, v.orientationJ, v.stateJ}});
  });
  EXPECT_NE(notRegistered.find("ImuFactor refers to"), std::string::npos) << notRegistered;
  const std::string wrongSize = errorOf([&] {
    adapter.addPosePrior({{}, {0, 0, 0, 1}, weight6, {v.positionI, v.stateI}});
  });
  EXPECT_NE(wrongSize.find("PosePrior needs a variable of 4 values"), std::string::npos)
      << wrongSize;
  // Two points in one block, or a point with the velocity group: the solver could not eliminate
  // them apart.
  const std::string twoPoints = errorOf([&] {
    // Points have 3 values like positions, so they pass the size check in the position slots. The
    // check of the groups is what refuses them.
    adapter.addPoseGraphConstraint(
        {{}, {0, 0, 0, 1}, weight6, {v.point, v.orientationI, secondPoint, v.orientationJ}});
  });
  EXPECT_NE(twoPoints.find("eliminates apart"), std::string::npos) << twoPoints;
  slam::LinearPrior prior;
  // The size is 3 for the point plus 9 for the velocity block, so the prior fits its variables and
  // fails only because of their groups.
  prior.matrix = Eigen::MatrixXd::Identity(12, 12);
  prior.vector = Eigen::VectorXd::Zero(12);
  prior.linearizationPoint = Eigen::VectorXd::Zero(12);
  EXPECT_NE(errorOf([&] {
              adapter.addLinearPrior(prior, {v.point, v.stateI});
            }).find("eliminates apart"),
            std::string::npos);
  // Nothing was added: the next block is number 1.
  EXPECT_EQ(this->problem().residualCount(), 0);
  EXPECT_EQ(adapter.addVector3Prior(pointPrior(v.point, {0, 0, 0})), handle(1));
}

// The switch value is not registered beforehand. It enters together with its block, even though
// other blocks have already closed the layout to new variables.
TYPED_TEST(ProblemAdapterPrecision, ASwitchValueJoinsTheProblemAsItsLastUnknown) {
  // Three poses in a row, the first fixed; two consistent odometry constraints and a robust loop
  // constraint that disagrees by 2 m: its switch lets go.
  double positions[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  double orientations[3][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
  double point[3] = {0, 1, 0};
  for (int k = 0; k < 3; ++k) {
    this->adapter->addPose({positions[k], orientations[k], k == 0, k == 0});
  }
  this->adapter->addPoint({point, false});
  // Two free poses and the point give 2 · 6 + 3 = 15 unknowns.
  const int unknownsBefore = this->problem().tangentSize();
  std::array<float, 36> weight{};
  // Index 7 · i walks the diagonal of a 6 by 6 matrix: 0, 7, 14 and so on up to 35.
  for (int i = 0; i < 6; ++i) weight[7 * i] = 10;
  for (int k = 0; k < 2; ++k) {
    this->adapter->addPoseGraphConstraint(
        {{1, 0, 0},
         {0, 0, 0, 1},
         weight,
         {positions[k + 1], orientations[k + 1], positions[k], orientations[k]}});
  }
  // No other block sees the point, so without this prior nothing would determine it. Its mean is
  // the start value, so it adds no cost.
  this->adapter->addVector3Prior(pointPrior(point, {0, 1, 0}));
  // The switch starts at 1 with the loop constraint in force; the solver may then lower it.
  double switchValue[1] = {1};
  EXPECT_EQ(errorOf([&] {
              this->adapter->addRobustPoseGraphConstraint(
                  {{4, 0, 0},
                   {0, 0, 0, 1},
                   weight,
                   1.0f,
                   {positions[2], orientations[2], positions[0], orientations[0], nullptr}});
            }),
            "Quorlis error: RobustPoseGraphConstraint needs a switch value: the address is null");
  EXPECT_NE(errorOf([&] {
              this->adapter->addRobustPoseGraphConstraint(
                  {{4, 0, 0},
                   {0, 0, 0, 1},
                   weight,
                   1.0f,
                   {positions[2], orientations[2], positions[0], orientations[0], point}});
            }).find("needs a variable of 1 values"),
            std::string::npos);
  // The two refused blocks have added no unknown, neither for the null address nor for the point
  // offered as a switch.
  EXPECT_EQ(this->problem().tangentSize(), unknownsBefore);
  // The loop claims 4 m between the first and the last pose, while the odometry adds up to 2 m.
  this->adapter->addRobustPoseGraphConstraint(
      {{4, 0, 0},
       {0, 0, 0, 1},
       weight,
       1.0f,
       {positions[2], orientations[2], positions[0], orientations[0], switchValue}});
  this->adapter->finalizeVariableOrdering();
  // One more unknown, after the point, outside the kept part.
  EXPECT_EQ(this->problem().tangentSize(), unknownsBefore + 1);
  // The kept part is still the two free poses with 6 unknowns each, so the switch belongs to what
  // is eliminated.
  EXPECT_EQ(this->problem().layout()->reducedSize, 12);
  Eigen::MatrixXd jacobian;
  this->adapter->evaluate(&jacobian, nullptr, nullptr, nullptr);
  // The loop constraint was added last, so the last row is its own. Column 15 is the switch, and a
  // nonzero entry there shows that the row depends on it.
  EXPECT_NE(jacobian(jacobian.rows() - 1, unknownsBefore), 0.0);

  EXPECT_EQ(this->adapter->solve(50, -1), SolveResult::IMPROVED);
  EXPECT_LT(switchValue[0], 0.1);
  // The last pose stays where the odometry puts it, so the loop constraint has lost its pull
  // instead of meeting it halfway at 3 m.
  EXPECT_NEAR(positions[2][0], 2.0, this->kSingle ? 1e-3 : 1e-2);
}

// The form of the prior decides when it is checked: some errors come while adding, an unknown kind
// only at the evaluation.
TYPED_TEST(ProblemAdapterPrecision, LinearPriorsThatCannotBeEvaluatedAreRefused) {
  double position[3] = {0, 0, 0}, orientation[4] = {0, 0, 0, 1}, fixed[3] = {1, 2, 3};
  double unknown[3] = {};
  this->adapter->addPose({position, orientation, false, false});
  this->adapter->addPoint({fixed, true});
  slam::LinearPrior prior;
  prior.matrix = Eigen::MatrixXd::Identity(3, 3);
  prior.vector = Eigen::VectorXd::Zero(3);
  prior.linearizationPoint = Eigen::VectorXd::Zero(3);
  // In the information form every variable must be free; the same point is accepted further down
  // in the square-root form.
  EXPECT_NE(errorOf([&] {
              this->adapter->addLinearPrior(prior, {fixed});
            }).find("cannot hold the fixed variable"),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              this->adapter->addLinearPrior(prior, {unknown});
            }).find("the linear prior refers to"),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              // The prior is built for 3 values, while an orientation is stored as 4.
              this->adapter->addLinearPrior(prior, {orientation});
            }).find("does not fit its variables"),
            std::string::npos);
  EXPECT_EQ(this->problem().residualCount(), 0);
  // A square-root prior may hold a fixed variable; a second prior is refused.
  slam::LinearPrior squareRoot = prior;
  squareRoot.kind = slam::LinearPrior::kSquareRootForm;
  // The six columns belong to the variables in the order they are passed: the first three to the
  // fixed point, the last three to the position.
  squareRoot.matrix = Eigen::MatrixXd::Identity(6, 6);
  squareRoot.vector = Eigen::VectorXd::Zero(6);
  squareRoot.linearizationPoint = Eigen::VectorXd::Zero(6);
  // Handle 1 shows that the three refused priors have not taken the single place for a linear
  // prior.
  EXPECT_EQ(this->adapter->addLinearPrior(squareRoot, {fixed, position}), handle(1));
  EXPECT_EQ(errorOf([&] { this->adapter->addLinearPrior(prior, {position}); }),
            "Quorlis error: the problem has its linear prior already; a problem holds one");
  EXPECT_EQ(this->problem().residualCount(), 6);
  this->adapter->finalizeVariableOrdering();
  // |(1, 2, 3) - 0|² from the fixed point's difference.
  EXPECT_NEAR(this->adapter->evaluate(nullptr, nullptr, nullptr, nullptr), 14.0, 1e-6);

  // A prior of another kind is taken, and refused at the first evaluation.
  this->adapter->clear();
  this->adapter->addPose({position, orientation, false, false});
  // This kind is neither of the two forms used above. Its sizes do not match a position with an
  // orientation either, and it is still accepted at this stage.
  prior.kind = 2;
  EXPECT_EQ(this->adapter->addLinearPrior(prior, {position, orientation}), handle(1));
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(errorOf([&] { this->adapter->evaluate(nullptr, nullptr, nullptr, nullptr); }),
            "Quorlis error: x:878");
  // The solve passes the error on as an exception instead of returning FAILED, and the position
  // keeps its value.
  EXPECT_EQ(errorOf([&] { this->adapter->solve(5, -1); }), "Quorlis error: x:878");
  EXPECT_EQ(position[0], 0.0);
}

TYPED_TEST(ProblemAdapterPrecision, APointInTheCameraPlaneFailsTheSolve) {
  // No test on z: the cost is not finite, so the solve fails and leaves the values.
  double position[3] = {0, 0, 0}, orientation[4] = {0, 0, 0, 1}, point[3] = {1, 0.5, 0};
  double cameraTranslation[3] = {}, cameraRotation[4] = {0, 0, 0, 1};
  this->adapter->addPose({position, orientation, true, true});
  this->adapter->addCamera({cameraTranslation, cameraRotation, nullptr, 0, true, true, true});
  this->adapter->addPoint({point, false});
  // With identity pose and camera, the point has the camera coordinates (1, 0.5, 0), so the
  // projection divides by a depth of zero.
  this->adapter->addReprojectionError(
      {{0, 0},
       {1, 0, 0, 1},
       0,
       nullptr,
       {position, orientation, point, cameraTranslation, cameraRotation}});
  this->adapter->finalizeVariableOrdering();
  EXPECT_EQ(this->adapter->solve(5, -1), SolveResult::FAILED);
  EXPECT_EQ(point[2], 0.0);
}

// The parameter decides the scalar type and the second argument the solver. Here 1 in double and 0
// in single both end up as kind 1, while 2 and 7 are refused with different errors.
TEST(ProblemAdapter, FactoryChoosesThePrecisionAndTheSolver) {
  odometry::Parameters parameters;
  const auto full = slam::createSparseLmProblemAdapter(parameters, 1);
  EXPECT_NE(dynamic_cast<slam::LeastSquaresProblem<double>*>(full.get()), nullptr);
  EXPECT_EQ(slam::linearSolverKind(*full), 1);
  parameters.slam.singlePrecisionSolver = true;
  const auto single = slam::createSparseLmProblemAdapter(parameters, 0);
  EXPECT_NE(dynamic_cast<slam::LeastSquaresProblem<float>*>(single.get()), nullptr);
  EXPECT_EQ(slam::linearSolverKind(*single), 1);
  EXPECT_EQ(errorOf([&] { slam::createSparseLmProblemAdapter(parameters, 2); }),
            "Quorlis error: x:131");
  EXPECT_EQ(errorOf([&] { slam::createSparseLmProblemAdapter(parameters, 7); }),
            "Quorlis error: not supported");
  // Nothing is checked after this call; the test passes if it returns without throwing.
  single->unusedHook();
}

}  // namespace
