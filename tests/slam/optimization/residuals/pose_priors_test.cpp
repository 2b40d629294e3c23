/*
 * Checks the pose prior and the absolute position prior at hand-picked poses where the expected
 * residual can be written down directly. Both go through at(), which builds a position and an
 * orientation variable, calls the evaluator it is given and returns the recorded context. The
 * typed tests cover values and costs in float and double; the last test covers which blocks appear
 * when variables are fixed.
 */
#include "slam/optimization/residuals/pose_priors.h"

#include <array>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/slam/optimization/jacobian_check.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace {

using test_support::RecordingContext;
using test_support::VariableSet;
using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

template <class Scalar>
class PosePriorPrecision : public ::testing::Test {
 protected:
  static constexpr double kTolerance = std::is_same<Scalar, float>::value ? 1e-5 : 1e-12;
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PosePriorPrecision, Precisions);

// N must be size * size for a full matrix: with size 3 the ones go to 0, 4 and 8.
template <std::size_t N>
std::array<float, N> identity(int size) {
  std::array<float, N> out{};
  for (int i = 0; i < size; ++i) out[(size + 1) * i] = 1;
  return out;
}

// Evaluates a prior of either kind at (p, q); `fixed` fixes (p, q).
template <class Scalar, class Record, class Evaluate>
RecordingContext<Scalar> at(const Record& record, Evaluate evaluate, const Eigen::Vector3d& p,
                            const Eigen::Quaterniond& q, std::array<bool, 2> fixed = {},
                            Scalar* cost = nullptr) {
  VariableSet set;
  const std::vector<const slam::VariableBlock*> variables = {
      &set.add(test_support::values(p), false, fixed[0]),
      &set.add({q.x(), q.y(), q.z(), q.w()}, true, fixed[1])};
  RecordingContext<Scalar> context;
  // No precision is named here; the evaluator deduces it from its arguments, among them the typed
  // context.
  const Scalar value = evaluate(record, 0, set.state.data(), variables.data(), &context);
  if (cost) *cost = value;
  return context;
}

// A function template cannot be passed as an argument by its name alone, so generic lambdas wrap
// the two evaluators for at().
const auto kPosePrior = [](auto&&... arguments) { return slam::evaluatePosePrior(arguments...); };
const auto kAbsolute = [](auto&&... arguments) {
  return slam::evaluateAbsolutePositionPrior(arguments...);
};

// Eigen's constructor takes w first, but the record stores x, y, z, w, hence the explicit order.
ResidualBlock::PosePrior posePrior(const Eigen::Vector3d& t, const Eigen::Quaterniond& q,
                                   const std::array<float, 36>& weight) {
  return {{t.x(), t.y(), t.z()}, {q.x(), q.y(), q.z(), q.w()}, weight, {}};
}

// Both signs of q stand for the same rotation, so the error is zero for each, and a full weight
// matrix cannot make it anything else.
TYPED_TEST(PosePriorPrecision, PosePriorVanishesAtThePriorForEitherSign) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -1, 2).normalized()));
  const Eigen::Vector3d t(3, -2, 1);
  const auto record = posePrior(t, q, test_support::weightMatrix<36>(6, 2, 1));
  for (const double sign : {1.0, -1.0}) {
    Eigen::Quaterniond signedQ = q;
    signedQ.coeffs() *= sign;
    const auto context = at<TypeParam>(record, kPosePrior, t, signedQ);
    EXPECT_LT(context.residuals[0].values.norm(), this->kTolerance * 10) << sign;
  }
}

// The position is displaced by q * (0.7, 0, 0) in the world, so 0.7 must come back on the first
// axis alone. An error left in world axes would be spread over several rows.
TYPED_TEST(PosePriorPrecision, PosePriorPositionErrorIsInThePriorFrame) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.2, 1, 0.4).normalized()));
  const Eigen::Vector3d t(1, 2, 3);
  const auto record = posePrior(t, q, identity<36>(6));
  TypeParam cost;
  const auto context =
      at<TypeParam>(record, kPosePrior, t + q * Eigen::Vector3d(0.7, 0, 0), q, {}, &cost);
  Eigen::Matrix<double, 6, 1> expected;
  expected << 0.7, 0, 0, 0, 0, 0;
  EXPECT_LT((context.residuals[0].values - expected).norm(), this->kTolerance);
  // Not halved: e = (1, 2, 2, 0, 0, 0) costs 9.
  at<TypeParam>(record, kPosePrior, t + q * Eigen::Vector3d(1, 2, 2), q, {}, &cost);
  EXPECT_NEAR(cost, 9.0, 1e3 * this->kTolerance);
}

// The error is p + R(q) v - t_m. The record is changed step by step, so the weighted case at the
// end still has the offset set before it.
TYPED_TEST(PosePriorPrecision, AbsolutePositionPriorMovesWithTheOffsetPoint) {
  const Eigen::Vector3d p(0.5, -0.3, 2.0);
  ResidualBlock::AbsolutePositionPrior record{{1, 1, 1}, {0, 0, 0}, identity<9>(3), {}};
  const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()));
  // Without an offset the orientation does not matter, and its block is all zeros.
  const auto context = at<TypeParam>(record, kAbsolute, p, turned);
  EXPECT_LT((context.residuals[0].values - (p - Eigen::Vector3d(1, 1, 1))).norm(),
            this->kTolerance);
  ASSERT_EQ(context.residuals[0].blocks.size(), 2u);
  EXPECT_EQ(context.residuals[0].blocks[1].values.norm(), 0.0);
  // With q the identity: p + v - t_m.
  record.offset = {0.1f, 0.2f, -0.3f};
  const auto offsetContext = at<TypeParam>(record, kAbsolute, p, Eigen::Quaterniond::Identity());
  // Built from float literals to match the record's rounding: 0.1f differs from 0.1 by about
  // 1.5e-9, far more than the double tolerance.
  const Eigen::Vector3d v(0.1f, 0.2f, -0.3f);
  EXPECT_LT((offsetContext.residuals[0].values - (p + v - Eigen::Vector3d(1, 1, 1))).norm(),
            this->kTolerance);
  // W(0, 1) is stored at index 3.
  record.weight[3] = 2;
  // Here e is about (-0.4, -1.1, 0.7), so the first row becomes -0.4 + 2 * -1.1 = -2.6.
  const auto weighted = at<TypeParam>(record, kAbsolute, p, Eigen::Quaterniond::Identity());
  const Eigen::Vector3d e = p + v - Eigen::Vector3d(1, 1, 1);
  EXPECT_NEAR(weighted.residuals[0].values[0], e[0] + 2 * e[1], this->kTolerance);
}

// The flags {true, false} fix the position and leave the orientation free. The row count is
// compared with the residual's size because the two priors differ in it, six rows against three.
TEST(PosePriors, OnlyAFreeOrientationGivesOneThreeColumnBlock) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
  const auto pose = at<double>(posePrior({0, 0, 0}, q, identity<36>(6)), kPosePrior, {1, 2, 3},
                               Eigen::Quaterniond::Identity(), {true, false});
  const ResidualBlock::AbsolutePositionPrior absoluteRecord{
      {1, 1, 1}, {0.1f, 0.2f, 0.3f}, identity<9>(3), {}};
  const auto absolute = at<double>(absoluteRecord, kAbsolute, {1, 2, 3}, q, {true, false});
  for (const auto* context : {&pose, &absolute}) {
    ASSERT_EQ(context->residuals[0].blocks.size(), 1u);
    EXPECT_EQ(context->residuals[0].blocks[0].values.cols(), 3);
    EXPECT_EQ(context->residuals[0].blocks[0].values.rows(), context->residuals[0].values.size());
  }
  // Both fixed: only beginResidual and endResidual.
  const auto none = at<double>(absoluteRecord, kAbsolute, {1, 2, 3}, q, {true, true});
  EXPECT_EQ(none.calls, (std::vector<std::string>{"beginResidual", "endResidual"}));
}

}  // namespace
