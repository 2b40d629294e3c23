// The order-5 B-splines of the camera-IMU trajectory: blending weights, time ranges, rotation
// values and velocities, and every Jacobian against central differences.
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "util/se3.h"
#include "wrappers/calibration/spline/rd_spline.h"
#include "wrappers/calibration/spline/se3_spline.h"
#include "wrappers/calibration/spline/so3_spline.h"

namespace rigcal {
namespace {

using PosSpline = RdSpline<3, 5, double>;
using RotSpline = So3Spline<5, double>;
using PoseSpline = Se3Spline<5, double>;
using util::SE3;
using util::SO3;

constexpr std::int64_t kDt = 10000000;       // 10 ms
constexpr std::int64_t kStart = 1234567891;  // an arbitrary start
// Equals 100 here. Knot differences are per interval, so a first derivative in seconds carries one
// factor of this rate and a second derivative carries two.
constexpr double kRate = 1e9 / kDt;          // knot intervals per second

// A smooth, turning and moving trajectory's knots with a little irregularity.
PoseSpline wavyPoseSpline(int knots, std::int64_t dt = kDt) {
  // The spline needs at least five knots to cover one interval; n knots give n - 4 intervals, so
  // 12 knots span 80 ms at the default dt.
  PoseSpline spline(dt, kStart);
  // This call gives both member splines the same number of knots, so the loop can then write each
  // slot by index.
  spline.setKnots(SE3(), knots);
  for (int k = 0; k < knots; ++k) {
    const double s = 0.1 * k;
    // The modulo terms make neighbouring knot differences unequal: for k = 4 the offset is 0.01 *
    // (1, 3, 0).
    spline.posSpline().getKnots()[k] = Eigen::Vector3d(std::sin(s), 0.5 * s * s, std::cos(3 * s)) +
                                       0.01 * Eigen::Vector3d(k % 3, (k * 7) % 5, (k * 3) % 2);
    // The vector is a rotation vector fed through exp, so every knot is a valid rotation whatever
    // the jitter adds.
    spline.so3Spline().getKnots()[k] =
        SO3::exp(Eigen::Vector3d(0.3 * std::sin(s), 0.2 * s, -0.4 * std::cos(2 * s)) +
                 0.02 * Eigen::Vector3d((k * 5) % 3, k % 2, (k * 11) % 4));
  }
  return spline;
}

// Reads the five scalar weights that evaluate reports as its knot Jacobians. The derivative order
// is a template argument, so the run-time number is mapped onto one of three instantiations and
// must be 0, 1 or 2.
Eigen::Matrix<double, 5, 1> weights(const PosSpline& spline, int derivative, std::int64_t t) {
  PosSpline::JacobianStruct J;
  if (derivative == 0) spline.evaluate<0>(t, &J);
  if (derivative == 1) spline.evaluate<1>(t, &J);
  if (derivative == 2) spline.evaluate<2>(t, &J);
  // The map only views J's storage; returning a matrix by value copies the numbers out before J
  // goes out of scope.
  return Eigen::Map<const Eigen::Matrix<double, 5, 1>>(J.knot_jacobians.data());
}

TEST(RdSpline, BlendingWeights) {
  PosSpline spline(kDt, kStart);
  spline.getKnots().resize(5, Eigen::Vector3d::Zero());
  struct Case {
    int derivative;
    std::int64_t offset;
    Eigen::Matrix<double, 5, 1> expected;
  };
  // Offset 0 is u = 0, where the fifth knot has no weight yet; kDt / 2 is u = 0.5, where the
  // weights are symmetric: 1, 76, 230, 76 and 1 over 384, which sum to one. The derivative rows
  // are slopes per interval scaled to seconds, so 0.5 in the last row becomes 5000.
  const std::vector<Case> cases = {
      {0, 0, (Eigen::Matrix<double, 5, 1>() << 1, 11, 11, 1, 0).finished() / 24},
      {0, kDt / 2,
       (Eigen::Matrix<double, 5, 1>() << 1.0 / 384, 19.0 / 96, 115.0 / 192, 19.0 / 96, 1.0 / 384)
           .finished()},
      {1, 0, kRate * (Eigen::Matrix<double, 5, 1>() << -1.0 / 6, -0.5, 0.5, 1.0 / 6, 0).finished()},
      {2, 0, kRate * kRate * (Eigen::Matrix<double, 5, 1>() << 0.5, -0.5, -0.5, 0.5, 0).finished()},
  };
  for (const Case& c : cases) {
    const Eigen::Matrix<double, 5, 1> w = weights(spline, c.derivative, kStart + c.offset);
    // The tolerance is relative to the largest expected weight, because second derivative weights
    // are in the thousands while values stay below one.
    EXPECT_LT((w - c.expected).cwiseAbs().maxCoeff(), 1e-12 * c.expected.cwiseAbs().maxCoeff())
        << "D " << c.derivative << " offset " << c.offset << ": " << w.transpose();
  }
  // The value is the weighted sum of the knots: a unit knot returns its weight.
  spline.getKnots()[1] = Eigen::Vector3d(1, 2, 3);
  EXPECT_LT((spline.evaluate<0>(kStart) - Eigen::Vector3d(1, 2, 3) * 11.0 / 24).norm(), 1e-15);
}

// Checks that hold for any knots: value weights sum to one, derivative weights sum to zero, and
// each derivative order is the slope of the one below it.
TEST(RdSpline, WeightsSumToOneAndZeroAndDifferentiateTheValue) {
  const PoseSpline pose = wavyPoseSpline(12);
  const PosSpline& spline = pose.posSpline();
  PosSpline constant(kDt, kStart);
  constant.getKnots().resize(12, Eigen::Vector3d(0.5, -2, 7));
  // The step does not divide the 10 ms interval, so successive samples fall at different fractions
  // of their intervals: 0, 3.12, 6.25, 9.37 and then 2.49 ms into the second one.
  for (std::int64_t t = kStart; t <= spline.maxTimeNs(); t += 3123457) {
    EXPECT_NEAR(weights(spline, 0, t).sum(), 1, 1e-14);
    // The bounds loosen with each order since the cancelling weights grow by a factor of 100 each
    // time, and their rounding error with them.
    EXPECT_NEAR(weights(spline, 1, t).sum(), 0, 1e-12);
    EXPECT_NEAR(weights(spline, 2, t).sum(), 0, 1e-9);
    EXPECT_LT((constant.evaluate<0>(t) - Eigen::Vector3d(0.5, -2, 7)).norm(), 1e-14);
    EXPECT_LT(constant.evaluate<1>(t).norm(), 1e-11);
    EXPECT_LT(constant.evaluate<2>(t).norm(), 1e-8);
    // Both neighbours of the central difference must lie in the valid range, as evaluating outside
    // it aborts the program. The first sample, t = kStart, is skipped here for that reason.
    if (t - 1000 < kStart || t + 1000 > spline.maxTimeNs()) continue;
    // The two times are 2000 ns apart, which is 2e-6 s, so the quotient is per second like the
    // spline's own derivative.
    const Eigen::Vector3d dValue = (spline.evaluate<0>(t + 1000) - spline.evaluate<0>(t - 1000)) / 2e-6;
    const Eigen::Vector3d dVelocity =
        (spline.evaluate<1>(t + 1000) - spline.evaluate<1>(t - 1000)) / 2e-6;
    EXPECT_LT((dValue - spline.evaluate<1>(t)).norm(), 1e-6 * spline.evaluate<1>(t).norm());
    EXPECT_LT((dVelocity - spline.evaluate<2>(t)).norm(), 1e-5 * spline.evaluate<2>(t).norm());
  }
}

TEST(RdSpline, SegmentsAndRange) {
  PosSpline spline(kDt, kStart);
  spline.getKnots().resize(9, Eigen::Vector3d::Zero());
  PosSpline::JacobianStruct J;
  spline.evaluate<0>(kStart + kDt, &J);
  EXPECT_EQ(J.start_idx, 1u);  // s = 1, u = 0, never s = 0, u = 1
  EXPECT_DOUBLE_EQ(J.knot_jacobians[0], 1.0 / 24);
  // Nine knots make 9 - 4 = 5 intervals. The end is exclusive, so the last valid time is one
  // nanosecond before the fifth interval closes.
  EXPECT_EQ(spline.maxTimeNs(), kStart + 5 * kDt - 1);
  // The last valid time still belongs to interval 4, which uses knots 4 to 8, the last five
  // available.
  spline.evaluate<2>(spline.maxTimeNs(), &J);
  EXPECT_EQ(J.start_idx, 4u);
  // A null Jacobian leaves the caller's structure alone.
  J.start_idx = 77;
  spline.evaluate<1>(kStart, nullptr);
  EXPECT_EQ(J.start_idx, 77u);
}

TEST(RdSplineDeathTest, TimesOutsideTheRangeStop) {
  // In this style the child process runs the test binary again from the start up to the death
  // statement, instead of continuing from a bare fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PosSpline spline(kDt, kStart);
  spline.getKnots().resize(5, Eigen::Vector3d::Zero());
  spline.evaluate<0>(spline.maxTimeNs());  // exactly five knots: one segment
  EXPECT_EQ(spline.maxTimeNs(), kStart + kDt - 1);
  // One nanosecond past the end gives s = 1, which would need knots 1 to 5: 1 + 5 = 6 exceeds the
  // five that exist. The pattern is a regular expression matched against stderr, hence the escaped
  // brackets and asterisks.
  EXPECT_DEATH(spline.evaluate<0>(spline.maxTimeNs() + 1),
               "s 1 N 5 knots.size\\(\\) 5\n\\*\\*\\*\\*\\* Assertion \\(size_t\\(s \\+ N\\) <= "
               "knots_.size\\(\\)\\) failed in .*evaluate");
  // Times before the start need their own check: integer division truncates -3 / kDt to 0, so the
  // interval index alone would look like the first interval.
  EXPECT_DEATH(spline.evaluate<1>(kStart - 3),
               "st_ns -3 time_ns 1234567888 start_t_ns 1234567891\n\\*\\*\\*\\*\\* Assertion "
               "\\(st_ns >= 0\\)");
}

// Left increments of knot k by ±h e_i: the rotation's left increment, by central differences.
template <class F>
Eigen::Matrix3d numericKnotJacobian(RotSpline spline, std::size_t knot, F f) {
  // The spline parameter is a copy, so the knots moved here never reach the caller. With this step
  // the truncation error is of order 1e-12 and the rounding error of order 1e-10 for values near
  // one.
  const double h = 1e-6;
  Eigen::Matrix3d J;
  // Held by value, because the slot it came from is overwritten twice for each axis.
  const SO3 original = spline.getKnots()[knot];
  for (int i = 0; i < 3; ++i) {
    // The increment multiplies from the left, and the analytic Jacobians are compared in that
    // convention; multiplying from the right would give columns turned by the knot's rotation.
    spline.getKnots()[knot] = SO3::exp(h * Eigen::Vector3d::Unit(i)) * original;
    const Eigen::Vector3d plus = f(spline);
    spline.getKnots()[knot] = SO3::exp(-h * Eigen::Vector3d::Unit(i)) * original;
    const Eigen::Vector3d minus = f(spline);
    J.col(i) = (plus - minus) / (2 * h);
  }
  return J;
}

TEST(So3Spline, JacobiansAgainstCentralDifferences) {
  const PoseSpline pose = wavyPoseSpline(10);
  const RotSpline& spline = pose.so3Spline();
  // The times cover an interval's start, a point inside it, the exact middle of the fourth
  // interval and the last valid nanosecond.
  for (std::int64_t t : {kStart, kStart + 1234567, kStart + 3 * kDt + kDt / 2, spline.maxTimeNs()}) {
    RotSpline::JacobianStruct J, Jv;
    const SO3 R = spline.evaluate(t, &J);
    const Eigen::Vector3d omega = spline.velocityBody(t, &Jv);
    EXPECT_EQ(J.start_idx, Jv.start_idx);
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero(), velocitySum = Eigen::Matrix3d::Zero();
    for (int k = 0; k < 5; ++k) {
      // Measuring against the unperturbed R keeps the argument of log close to the identity, so
      // the result is the left increment of the output rotation.
      const auto rotation = [&](const RotSpline& s) { return (s.evaluate(t) * R.inverse()).log(); };
      const auto velocity = [&](const RotSpline& s) { return s.velocityBody(t); };
      // The Jacobian array is indexed from the first active knot, so start_idx turns k into a
      // position in the whole knot vector.
      const Eigen::Matrix3d numeric = numericKnotJacobian(spline, J.start_idx + k, rotation);
      const Eigen::Matrix3d numericVelocity = numericKnotJacobian(spline, J.start_idx + k, velocity);
      EXPECT_LT((numeric - J.knot_jacobians[k]).norm(), 1e-8) << "t " << t << " knot " << k;
      // The velocity scales with the knot rate, so its error bound does as well: 1e-4 at 100
      // intervals per second.
      EXPECT_LT((numericVelocity - Jv.knot_jacobians[k]).norm(), 1e-6 * kRate)
          << "t " << t << " knot " << k;
      sum += J.knot_jacobians[k];
      velocitySum += Jv.knot_jacobians[k];
    }
    // A common left increment of all knots moves the rotation by itself and leaves ω alone.
    EXPECT_LT((sum - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_LT(velocitySum.norm(), 1e-10 * kRate);
    // ω is the body rate of R(t): R(t)ᵀ Ṙ(t) = [ω]×.
    if (t + 1000 <= spline.maxTimeNs() && t - 1000 >= kStart) {
      // For a short span the relative rotation is close to Exp(2e-6 ω), with ω in the body frame
      // because the inverse stands on the left.
      const Eigen::Vector3d numericOmega =
          (spline.evaluate(t - 1000).inverse() * spline.evaluate(t + 1000)).log() / 2e-6;
      EXPECT_LT((numericOmega - omega).norm(), 1e-6 * omega.norm());
    }
  }
}

TEST(So3Spline, ValueAtSegmentStart) {
  const PoseSpline pose = wavyPoseSpline(8);
  const RotSpline& spline = pose.so3Spline();
  const auto& p = spline.getKnots();
  const auto delta = [&](int i) { return (p[i].inverse() * p[i + 1]).log(); };
  // The factors are cumulative weights, the sums of the plain weights 1, 11, 11, 1, 0 over 24 from
  // each index to the end: 23/24, 12/24, 1/24 and 0. The fourth difference therefore drops out.
  const SO3 expected = p[0] * SO3::exp(23.0 / 24 * delta(0)) * SO3::exp(0.5 * delta(1)) *
                       SO3::exp(1.0 / 24 * delta(2));
  RotSpline::JacobianStruct J;
  EXPECT_LT((spline.evaluate(kStart, &J).matrix() - expected.matrix()).norm(), 1e-14);
  // Knot 4 enters only through that fourth difference, whose weight is zero at u = 0.
  EXPECT_LT(J.knot_jacobians[4].norm(), 1e-15);
}

TEST(So3Spline, ConstantKnotsAndConstantRate) {
  const SO3 R = SO3::exp(Eigen::Vector3d(0.3, -1.1, 0.7));
  RotSpline constant(kDt, kStart);
  constant.getKnots().resize(6, R);
  RotSpline::JacobianStruct J, Jv;
  EXPECT_LT((constant.evaluate(kStart, &J).matrix() - R.matrix()).norm(), 1e-15);
  EXPECT_EQ(constant.velocityBody(kStart, &Jv), Eigen::Vector3d::Zero());
  // With equal knots every difference is the identity rotation, so each knot's Jacobian reduces to
  // its plain blending weight times the identity matrix.
  const double weights[5] = {1.0 / 24, 11.0 / 24, 11.0 / 24, 1.0 / 24, 0};
  // Time derivatives of the cumulative weights at u = 0, from summing the slopes -1/6, -1/2, 1/2,
  // 1/6, 0 from each index to the end: 1/6, 2/3, 1/6, 0. Index 0 is the constant total weight, so
  // its slope is zero.
  const double dc[5] = {0, kRate / 6, kRate * 2 / 3, kRate / 6, 0};
  const Eigen::Matrix3d Rt = R.inverse().matrix();
  // A left increment of knot k adds Rt times itself to the difference ending at k and subtracts it
  // from the one starting there, giving (dc[k] - dc[k+1]) Rt. For knot 1 that is 16.67 - 66.67 =
  // -50 times Rt, and the five terms cancel in sum.
  const Eigen::Matrix3d expectedVelocity[5] = {-dc[1] * Rt, (dc[1] - dc[2]) * Rt,
                                               (dc[2] - dc[3]) * Rt, (dc[3] - dc[4]) * Rt,
                                               dc[4] * Rt};
  for (int k = 0; k < 5; ++k) {
    EXPECT_LT((J.knot_jacobians[k] - weights[k] * Eigen::Matrix3d::Identity()).norm(), 1e-14);
    EXPECT_LT((Jv.knot_jacobians[k] - expectedVelocity[k]).norm(), 1e-12 * kRate);
  }

  // Knots Exp(k a): every difference is a and ω = a / dt everywhere.
  const Eigen::Vector3d a(0.01, -0.02, 0.015);
  RotSpline rate(kDt, kStart);
  for (int k = 0; k < 9; ++k) rate.getKnots().push_back(SO3::exp(k * a));
  for (std::int64_t t = kStart; t <= rate.maxTimeNs(); t += 1111111) {
    // All differences share one axis, so the exponentials commute and the derivative weights sum
    // to the rate: a * 100 is (1, -2, 1.5) rad/s at every sample.
    EXPECT_LT((rate.velocityBody(t) - a * kRate).norm(), 1e-12) << t - kStart;
  }
}

TEST(Se3Spline, RangeAndKnots) {
  PoseSpline spline(kDt, kStart);
  const SE3 pose(SO3::exp(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(1, 2, 3));
  spline.setKnots(pose, 5);
  EXPECT_EQ(spline.minTimeNs(), kStart);
  EXPECT_EQ(spline.maxTimeNs(), kStart + kDt - 1);
  spline.setKnots(pose, 12);
  EXPECT_EQ(spline.posSpline().getKnots().size(), 12u);
  EXPECT_EQ(spline.so3Spline().getKnots().size(), 12u);
  // Shrinking must also replace the knots that remain; the zero position of the last knot shows
  // that the earlier pose is gone.
  spline.setKnots(SE3(), 7);
  EXPECT_EQ(spline.so3Spline().getKnots().size(), 7u);
  EXPECT_EQ(spline.posSpline().getKnots().back(), Eigen::Vector3d::Zero());
  EXPECT_EQ(spline.maxTimeNs(), kStart + 3 * kDt - 1);
  spline.setStartTimeNs(5);
  EXPECT_EQ(spline.so3Spline().minTimeNs(), 5);
  // The combined getter asserts that both members agree, so it returns only if the new start
  // reached the position spline too.
  EXPECT_EQ(spline.minTimeNs(), 5);
}

TEST(Se3SplineDeathTest, MembersOutOfStepStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PoseSpline spline = wavyPoseSpline(7);
  // Only the position member moves, so the two start times differ by one nanosecond and the getter
  // stops.
  spline.posSpline().setStartTimeNs(kStart + 1);
  EXPECT_DEATH(spline.minTimeNs(), "so3_spline.minTimeNs\\(\\) 1234567891 pos_spline.minTimeNs\\(\\) "
                                   "1234567892\n.*so3_spline_.minTimeNs\\(\\) == pos_spline_.minTimeNs");
  PoseSpline shorter = wavyPoseSpline(7);
  // The start times still agree, but six position knots against seven rotation knots end one
  // interval earlier, which only the end-time check notices.
  shorter.posSpline().getKnots().pop_back();
  EXPECT_DEATH(shorter.maxTimeNs(), "so3_spline.maxTimeNs\\(\\) [0-9]+ pos_spline.maxTimeNs\\(\\) [0-9]+\n");
}

TEST(Se3Spline, ConstantSplineResiduals) {
  const SE3 pose(SO3::exp(Eigen::Vector3d(0.4, -0.2, 1.3)), Eigen::Vector3d(1, -2, 0.5));
  PoseSpline spline(kDt, kStart);
  spline.setKnots(pose, 8);
  CalibAccelBias accelBias;
  // The first three numbers are the bias; the other six fill the lower triangle of S column by
  // column: 0.01, 0.02, -0.03, then 0.04, 0.05, then -0.06.
  accelBias << 0.1, -0.2, 0.3, 0.01, 0.02, -0.03, 0.04, 0.05, -0.06;
  CalibGyroBias gyroBias;
  gyroBias << 0.01, 0.02, -0.03, 1e-3, 2e-3, 3e-3, -4e-3, 5e-3, 6e-3, 7e-3, -8e-3, 9e-3;
  const Eigen::Vector3d g(0, 0, -9.81), a(0.3, 0.1, 9.7), w(0.01, -0.4, 0.2);
  Eigen::Matrix3d S;
  S << 0.01, 0, 0, 0.02, 0.04, 0, -0.03, 0.05, -0.06;
  Eigen::Matrix3d M;
  // The last nine gyroscope numbers fill M column by column, so the first row here picks entries
  // 1e-3, -4e-3 and 7e-3.
  M << 1e-3, -4e-3, 7e-3, 2e-3, 5e-3, -8e-3, 3e-3, 6e-3, 9e-3;
  for (std::int64_t t : {kStart, kStart + 7654321, spline.maxTimeNs()}) {
    PoseSpline::PoseJacobianStruct J;
    EXPECT_LT((spline.pose(t).matrix() - pose.matrix()).norm(), 1e-14);
    // Exact equality: asking for the Jacobian must not alter the computed pose.
    EXPECT_EQ(spline.pose(t).matrix(), spline.pose(t, &J).matrix());
    PoseSpline::Vec6 velocity;
    spline.velocityBody(t, velocity);
    EXPECT_LT(velocity.norm(), 1e-9);
    PoseSpline::AccelPosSO3JacobianStruct Ja;
    PoseSpline::Mat3 Jg;
    // The trajectory has no acceleration, which leaves gravity turned into the body frame minus
    // the corrected measurement (I + S) a - b.
    const Eigen::Vector3d expectedAccel =
        pose.so3().inverse() * g - ((Eigen::Matrix3d::Identity() + S) * a - accelBias.head<3>());
    // The looser bound allows for second derivative weights of up to thousands, whose rounding
    // does not cancel fully over the position knots. The bias Jacobian is declined with a null
    // pointer while the gravity one is still filled.
    EXPECT_LT((spline.accelResidual(t, a, accelBias, g, &Ja, nullptr, &Jg) - expectedAccel).norm(), 1e-6);
    EXPECT_LT((Jg - pose.so3().inverse().matrix()).norm(), 1e-15);
    // The spline's own rate is zero here, so the residual is just the negated corrected
    // measurement.
    const Eigen::Vector3d expectedGyro = -((Eigen::Matrix3d::Identity() + M) * w - gyroBias.head<3>());
    EXPECT_LT((spline.gyroResidual(t, w, gyroBias, nullptr) - expectedGyro).norm(), 1e-12);
  }
  // With all bias numbers zero the measurement is taken as it is.
  PoseSpline::AccelPosSO3JacobianStruct Ja;
  EXPECT_LT((spline.accelResidual(kStart, a, CalibAccelBias::Zero(), g, &Ja) -
             (pose.so3().inverse() * g - a)).norm(), 1e-6);
}

TEST(Se3Spline, JacobiansAgainstCentralDifferences) {
  PoseSpline spline = wavyPoseSpline(11);
  CalibAccelBias accelBias;
  accelBias << 0.1, -0.2, 0.3, 0.01, 0.02, -0.03, 0.04, 0.05, -0.06;
  CalibGyroBias gyroBias;
  gyroBias << 0.01, 0.02, -0.03, 1e-3, 2e-3, 3e-3, -4e-3, 5e-3, 6e-3, 7e-3, -8e-3, 9e-3;
  const Eigen::Vector3d g(0.1, 0.2, -9.81), a(0.3, 0.1, 9.7), w(0.01, -0.4, 0.2);
  const double h = 1e-6;
  // Lies in interval 2 at u = 0.3456789, away from the interval ends, so knots 2 to 6 are all
  // active.
  const std::int64_t t = kStart + 2 * kDt + 3456789;

  PoseSpline::PoseJacobianStruct Jp;
  PoseSpline::AccelPosSO3JacobianStruct Ja;
  PoseSpline::Mat39 Jb;
  PoseSpline::Mat3 Jg;
  PoseSpline::Mat312 Jgb;
  RotSpline::JacobianStruct Jw;
  const SE3 T = spline.pose(t, &Jp);
  const Eigen::Vector3d ra = spline.accelResidual(t, a, accelBias, g, &Ja, &Jb, &Jg);
  spline.gyroResidual(t, w, gyroBias, &Jw, &Jgb);
  // These are fatal checks because the loop below uses the index to choose which knots to move.
  ASSERT_EQ(Jp.start_idx, 2u);
  ASSERT_EQ(Ja.start_idx, 2u);

  // Pose and accelerometer residual by the six parameters of each knot.
  for (int k = 0; k < 5; ++k) {
    const std::size_t knot = Jp.start_idx + k;
    Eigen::Matrix<double, 6, 6> numericPose;
    Eigen::Matrix<double, 3, 6> numericAccel;
    for (int i = 0; i < 6; ++i) {
      Eigen::Matrix<double, 6, 1> results[2];
      Eigen::Vector3d accel[2];
      for (int side = 0; side < 2; ++side) {
        // A fresh copy for each side means one perturbation never carries over into the next.
        PoseSpline moved = spline;
        const double step = side == 0 ? h : -h;
        // Columns 0 to 2 add to the knot's position; columns 3 to 5 turn its rotation from the
        // left. The analytic 3x6 and 6x6 blocks are compared in this same order.
        if (i < 3) moved.posSpline().getKnots()[knot][i] += step;
        else moved.so3Spline().getKnots()[knot] =
                 SO3::exp(step * Eigen::Vector3d::Unit(i - 3)) * moved.so3Spline().getKnots()[knot];
        // The change is expressed in the body frame of T, so a world shift dp of the pose appears
        // as R⁻¹ dp, although the knots' rotations are moved from the left.
        const SE3 delta = T.inverse() * moved.pose(t);
        results[side] << delta.translation(), delta.so3().log();
        PoseSpline::AccelPosSO3JacobianStruct unused;
        accel[side] = moved.accelResidual(t, a, accelBias, g, &unused);
      }
      numericPose.col(i) = (results[0] - results[1]) / (2 * h);
      numericAccel.col(i) = (accel[0] - accel[1]) / (2 * h);
    }
    EXPECT_LT((numericPose - Jp.knot_jacobians[k]).norm(), 1e-7) << "knot " << k;
    EXPECT_LT((numericAccel - Ja.knot_jacobians[k]).norm(), 1e-6 * Ja.knot_jacobians[k].norm())
        << "knot " << k;
  }
  // Bias and gravity Jacobians.
  for (int i = 0; i < 9; ++i) {
    CalibAccelBias plus = accelBias, minus = accelBias;
    plus[i] += h;
    minus[i] -= h;
    // The residual is linear in the bias numbers, so the central difference has no truncation
    // error. Ja is written again by these calls, after its knot comparison is finished.
    const Eigen::Vector3d numeric = (spline.accelResidual(t, a, plus, g, &Ja) -
                                     spline.accelResidual(t, a, minus, g, &Ja)) / (2 * h);
    EXPECT_LT((numeric - Jb.col(i)).norm(), 1e-7) << i;
  }
  // Twelve columns: three for the bias and nine for the full matrix, against six matrix entries
  // for the accelerometer.
  for (int i = 0; i < 12; ++i) {
    CalibGyroBias plus = gyroBias, minus = gyroBias;
    plus[i] += h;
    minus[i] -= h;
    const Eigen::Vector3d numeric =
        (spline.gyroResidual(t, w, plus, nullptr) - spline.gyroResidual(t, w, minus, nullptr)) / (2 * h);
    EXPECT_LT((numeric - Jgb.col(i)).norm(), 1e-8) << i;
  }
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d d = h * Eigen::Vector3d::Unit(i);
    const Eigen::Vector3d numeric =
        (spline.accelResidual(t, a, accelBias, g + d, &Ja) - spline.accelResidual(t, a, accelBias, g - d, &Ja)) / (2 * h);
    EXPECT_LT((numeric - Jg.col(i)).norm(), 1e-7) << i;
  }
  // The bias is subtracted from the measurement and the measurement from the prediction, so it
  // enters the residual with a plus sign and an exact identity.
  EXPECT_EQ(Jb.leftCols<3>(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(Jgb.leftCols<3>(), Eigen::Matrix3d::Identity());
  // The gyroscope's knot Jacobian is the rotation spline's velocity Jacobian.
  RotSpline::JacobianStruct Jv;
  spline.so3Spline().velocityBody(t, &Jv);
  // The measurement and bias terms do not depend on the knots, so the two Jacobians must match bit
  // for bit.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(Jw.knot_jacobians[k], Jv.knot_jacobians[k]);
  EXPECT_TRUE(ra.allFinite());
}

}  // namespace
}  // namespace rigcal
