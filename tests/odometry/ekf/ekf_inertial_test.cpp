// The inertial propagation: its Jacobians against central differences of the state map for all six
// inertial sizes, its process noise, and the hold while stationary.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "odometry/ekf/internal/ekf_inertial_impl.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/support/random_draws.h"

namespace odometry {
namespace {

using ekf_test::Switches;

// Runs the inertial prediction directly, without the filter around it, and compares the matrices
// it leaves behind (transition F, noise input G, process noise Q) with independently derived
// values. randomReadings draws a state and a sensor sample, Propagation turns a prediction into a
// plain function from state to state, and jacobianErrors differences that function around the
// drawn point and compares block by block. The matrices belong to the latest prediction, so they
// have to be copied before the object predicts again. The remaining tests pin down single cases:
// zero rate, rest, default noise, holding, and a covariance with a camera trail.
constexpr double kDt = 0.005;

// Parameters of a combination with every bias decay switched off: the decay is not part of F.
Parameters noDecayParameters(const Switches& s) {
  Parameters parameters;
  ekf_test::applySwitches(parameters, s);
  // With a decay left on, the differenced state map would include the shrinking of the biases and
  // disagree with F.
  parameters.odometry.gyroscopeBiasDecayRate = 0;
  parameters.odometry.accelerometerBiasDecayRate = 0;
  parameters.odometry.magnetometerBiasDecayRate = 0;
  return parameters;
}

// The blocks of the inertial part as (start, size) pairs.
std::vector<std::pair<int, int>> blocks(const EkfStateLayout& layout) {
  // These five blocks are always present and sum to 3 + 3 + 4 + 3 + 3 = 16, the smallest inertial
  // size. The optional ones add 3, 3 and 1, up to 23; a negative offset marks a block as absent.
  std::vector<std::pair<int, int>> result = {{0, 3}, {3, 3}, {6, 4}, {10, 3}, {13, 3}};
  if (layout.BMA >= 0) result.push_back({layout.BMA, 3});
  if (layout.BAT >= 0) result.push_back({layout.BAT, 3});
  if (layout.SFT >= 0) result.push_back({layout.SFT, 1});
  return result;
}

// max |a - b| over the block relative to max |b|; the absolute difference when b is zero there.
double blockError(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, std::pair<int, int> rows,
                  std::pair<int, int> cols) {
  const Eigen::MatrixXd da = a.block(rows.first, cols.first, rows.second, cols.second);
  const Eigen::MatrixXd db = b.block(rows.first, cols.first, rows.second, cols.second);
  const double difference = (da - db).cwiseAbs().maxCoeff();
  const double size = db.cwiseAbs().maxCoeff();
  // Many blocks of the Jacobians are zero, where a relative error would divide by zero. There an
  // entry of 1e-8 simply counts as an error of 1e-8.
  return size > 0 ? difference / size : difference;
}

// Makes one prediction of kDt look like a pure function of state and readings, so that it can be
// differenced. The matrices of the latest call to next() remain readable through inertial().
template <int N>
class Propagation {
 public:
  // Keeps its own copy of the parameters, which the propagation refers to.
  explicit Propagation(const Parameters& parameters)
      : parameters_(parameters), layout_(parameters_), inertial_(parameters_, N, Zero()) {}

  static Eigen::MatrixXd Zero() { return Eigen::MatrixXd::Zero(N, N); }

  // The state after one prediction (with a zero covariance: the state map alone).
  Eigen::VectorXd next(Eigen::VectorXd x, const Eigen::Vector3d& gyroscope,
                       const Eigen::Vector3d& accelerometer) {
    Eigen::MatrixXd P = Zero();
    // x is this method's own copy and P is thrown away, so callers can pass the same base state
    // again and again. The false means not stationary; a hold would return x unchanged.
    inertial_.predict(gyroscope, accelerometer, false, x, P, kDt, layout_);
    return x;
  }

  const EkfStateLayout& layout() const { return layout_; }
  EKFInertialImpl<N>& inertial() { return inertial_; }

 private:
  // Declared first because layout_ and inertial_ are constructed from it, in declaration order.
  Parameters parameters_;
  EkfStateLayout layout_;
  EKFInertialImpl<N> inertial_;
};

struct Readings {
  Eigen::VectorXd x;
  Eigen::Vector3d gyroscope, accelerometer;
};

// Draws a reproducible operating point for a seed. n may exceed the inertial size, in which case
// the trail entries are random as well. The quaternion is normalized, the biases are kept small,
// and the bias-corrected rate has exactly the requested angle per step, up to rounding.
Readings randomReadings(const EkfStateLayout& layout, int n, double omegaDt, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  Readings r;
  r.x.resize(n);
  for (int i = 0; i < n; ++i) r.x(i) = normal(generator);
  r.x.segment<4>(layout.ORI).normalize();
  r.x.segment<3>(layout.BGA) *= 0.01;
  r.x.segment<3>(layout.BAA) *= 0.05;
  // Keeps the scale factors near one, so that jacobianErrors can divide by them.
  if (layout.BAT >= 0)
    r.x.segment<3>(layout.BAT) = Eigen::Vector3d::Ones() + 0.01 * r.x.segment<3>(layout.BAT);
  const Eigen::Vector3d axis = test_support::drawVector<3>(normal, generator).normalized();
  // The bias is added because the prediction subtracts it again. For omegaDt = 0.05 the remaining
  // rate is 0.05 / 0.005 = 10 rad/s about a random axis.
  r.gyroscope = r.x.segment<3>(layout.BGA) + omegaDt / kDt * axis;
  r.accelerometer = Eigen::Vector3d(0, 0, 9.8) + test_support::drawVector<3>(normal, generator);
  return r;
}

// Errors as blockError defines them, kept apart because the test allows them different tolerances.
// The zero start of exactF lets it collect a maximum over many blocks.
struct JacobianErrors {
  double exactF = 0;                   // every F block but the two gyroscope-bias blocks below
  double quaternionByBias = 0;         // F(ORI, BGA)
  double velocityByBias = 0;           // F(VEL, BGA)
  double velocityByAccelerometer = 0;  // G(VEL, accelerometer)
  double quaternionByGyroscope = 0;    // G(ORI, gyroscope)
  double velocityByGyroscope = 0;      // G(VEL, gyroscope)
  bool biasWalksExact = false;
};

template <int N>
JacobianErrors jacobianErrors(const Switches& s, double omegaDt, unsigned seed) {
  Propagation<N> propagation(noDecayParameters(s));
  const EkfStateLayout& layout = propagation.layout();
  const Readings r = randomReadings(layout, N, omegaDt, seed);
  propagation.next(r.x, r.gyroscope, r.accelerometer);
  // Copied into matrices of their own, because the perturbed predictions below run through the
  // same object and replace its F and G.
  const Eigen::MatrixXd F = propagation.inertial().transitionMatrix();
  const Eigen::MatrixXd G = propagation.inertial().noiseInputMatrix();

  // A compromise: the truncation error of a central difference shrinks with h squared, about
  // 1e-12, while rounding grows with 1 / h, to roughly 1e-10 for values near one. Both stay far
  // below the tightest tolerance of 1e-6.
  const double h = 1e-6;
  Eigen::MatrixXd Fd(N, N), Gd = Eigen::MatrixXd::Zero(N, EKFInertial::kNoiseSize);
  for (int j = 0; j < N; ++j) {
    const Eigen::VectorXd step = h * Eigen::VectorXd::Unit(N, j);
    // In the four orientation columns the step leaves the unit sphere. The derivative is therefore
    // by the raw quaternion components, not by a rotation angle, and F is compared in that sense.
    Fd.col(j) = (propagation.next(r.x + step, r.gyroscope, r.accelerometer) -
                 propagation.next(r.x - step, r.gyroscope, r.accelerometer)) /
                (2 * h);
  }
  // Accelerometer noise adds to the scaled reading, gyroscope noise to the reading itself.
  const Eigen::Vector3d scale =
      layout.BAT >= 0 ? Eigen::Vector3d(r.x.segment<3>(layout.BAT)) : Eigen::Vector3d::Ones();
  for (int i = 0; i < 3; ++i) {
    // The reading is multiplied by the scale before use, so a step of h / scale moves the scaled
    // reading by h, and dividing by 2h gives the derivative by noise added after scaling. With a
    // scale of 1.02, a step of h / 1.02 arrives as h.
    const Eigen::Vector3d accelerometerStep = h / scale(i) * Eigen::Vector3d::Unit(i);
    Gd.col(i) = (propagation.next(r.x, r.gyroscope, r.accelerometer + accelerometerStep) -
                 propagation.next(r.x, r.gyroscope, r.accelerometer - accelerometerStep)) /
                (2 * h);
    const Eigen::Vector3d gyroscopeStep = h * Eigen::Vector3d::Unit(i);
    Gd.col(3 + i) = (propagation.next(r.x, r.gyroscope + gyroscopeStep, r.accelerometer) -
                     propagation.next(r.x, r.gyroscope - gyroscopeStep, r.accelerometer)) /
                    (2 * h);
  }

  JacobianErrors e;
  const std::pair<int, int> vel{layout.VEL, 3}, ori{layout.ORI, 4}, bga{layout.BGA, 3};
  // Goes through all pairs of blocks, so that an entry of F that should be zero is checked as
  // well. Two of the gyroscope-bias blocks are diverted to their own fields; the others share one
  // maximum.
  for (const auto& rows : blocks(layout)) {
    for (const auto& cols : blocks(layout)) {
      const double error = blockError(F, Fd, rows, cols);
      if (cols == bga && rows == ori) {
        e.quaternionByBias = error;
      } else if (cols == bga && rows == vel) {
        e.velocityByBias = error;
      } else {
        e.exactF = std::max(e.exactF, error);
      }
    }
  }
  e.velocityByAccelerometer = blockError(G, Gd, vel, {0, 3});
  e.quaternionByGyroscope = blockError(G, Gd, ori, {3, 3});
  e.velocityByGyroscope = blockError(G, Gd, vel, {3, 3});
  // Every other entry of the first six noise columns is zero; the random walks enter as
  // identities.
  Eigen::MatrixXd rest = G.leftCols(6);
  rest.block<3, 3>(layout.VEL, 0).setZero();
  // Seven rows clear two blocks at once: the velocity's three and the orientation's four, which
  // follow directly in the state.
  rest.block<7, 3>(layout.VEL, 3).setZero();
  Eigen::MatrixXd walks = Eigen::MatrixXd::Zero(N, 9);
  walks.block<3, 3>(layout.BGA, 0).setIdentity();
  walks.block<3, 3>(layout.BAA, 3).setIdentity();
  // Without this block its three noise columns must be entirely zero in G.
  if (layout.BMA >= 0) walks.block<3, 3>(layout.BMA, 6).setIdentity();
  // Both comparisons are exact. The first also demands that accelerometer and gyroscope noise do
  // not reach the position directly within a step.
  e.biasWalksExact = rest.isZero(0) && G.rightCols(9) == walks;
  return e;
}

// Turns the size known at run time into the template argument. The default branch serves size 23,
// with all optional blocks present.
JacobianErrors jacobianErrorsOfSize(const Switches& s, double omegaDt, unsigned seed) {
  switch (s.inertialSize) {
    case 16:
      return jacobianErrors<16>(s, omegaDt, seed);
    case 17:
      return jacobianErrors<17>(s, omegaDt, seed);
    case 19:
      return jacobianErrors<19>(s, omegaDt, seed);
    case 20:
      return jacobianErrors<20>(s, omegaDt, seed);
    case 22:
      return jacobianErrors<22>(s, omegaDt, seed);
    default:
      return jacobianErrors<23>(s, omegaDt, seed);
  }
}

class InertialJacobians : public ::testing::TestWithParam<Switches> {};

TEST_P(InertialJacobians, AgreeWithCentralDifferencesOfTheStateMap) {
  // These angles per step correspond to rates of 1 and 10 rad/s.
  for (const double omegaDt : {0.005, 0.05}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      const JacobianErrors e = jacobianErrorsOfSize(GetParam(), omegaDt, seed);
      SCOPED_TRACE(::testing::Message() << "|w|dt " << omegaDt << " seed " << seed);
      EXPECT_LT(e.exactF, 1e-6);
      EXPECT_LT(e.velocityByAccelerometer, 1e-6);
      // The quaternion's derivative by the angular rate is the three-term series.
      EXPECT_LT(e.quaternionByGyroscope, 1e-5);
      // The bias enters the rate like the reading but with the opposite sign, so its two blocks
      // get the same tolerances as the gyroscope noise.
      EXPECT_LT(e.quaternionByBias, 1e-5);
      // Built through F(VEL, ORI), which carries the extra factor M: off by about |w| dt.
      EXPECT_LT(e.velocityByGyroscope, omegaDt);
      // The bound grows with the rate, 0.005 in one run and 0.05 in the other, so the mismatch has
      // to shrink as the rotation does.
      EXPECT_LT(e.velocityByBias, omegaDt);
      EXPECT_TRUE(e.biasWalksExact);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSizes, InertialJacobians,
                         ::testing::ValuesIn(ekf_test::oneSwitchesPerSize()));

TEST(InertialPrediction, ZeroRateLeavesTheOrientationAndGivesTheSeriesFirstTerm) {
  const Switches s = ekf_test::allSwitches()[5];  // BAT and SFT: size 20
  Propagation<20> propagation(noDecayParameters(s));
  const EkfStateLayout& layout = propagation.layout();
  Readings r = randomReadings(layout, 20, 0.01, 4);
  // A reading equal to the bias makes the corrected rate exactly zero, where a formula dividing by
  // the rate's norm would yield 0 / 0.
  r.gyroscope = r.x.segment<3>(layout.BGA);
  const Eigen::VectorXd next = propagation.next(r.x, r.gyroscope, r.accelerometer);
  EXPECT_EQ(next.segment<4>(layout.ORI), r.x.segment<4>(layout.ORI));
  const Eigen::Vector4d q = r.x.segment<4>(layout.ORI);
  // -(dt/2) dΩ/dω_x q = -(dt/2) (0, 1, 0, 0) ⊗ q.
  const Eigen::Vector4d expected = -kDt / 2 * Eigen::Vector4d(-q(1), q(0), -q(3), q(2));
  EXPECT_EQ(Eigen::Vector4d(propagation.inertial().noiseInputMatrix().block<4, 1>(layout.ORI, 3)),
            expected);
}

TEST(InertialPrediction, AtRestTheVelocityKeepsItsValueAndPositionUsesTheOldVelocity) {
  Parameters parameters;
  // Removes the accelerometer scale block, which leaves 16 + 1 = 17 entries, the last being the
  // time shift.
  parameters.odometry.initialAccelerometerTransformStd = 0;
  Propagation<17> propagation(parameters);
  const EkfStateLayout& layout = propagation.layout();
  Eigen::VectorXd x = Eigen::VectorXd::Zero(17);
  x(layout.ORI) = 1;
  x.segment<3>(layout.VEL) = Eigen::Vector3d(0.5, -0.25, 0.125);
  // With the identity orientation the reading cancels gravity exactly, so the velocity may be
  // compared without a tolerance.
  const Eigen::VectorXd next = propagation.next(x, Eigen::Vector3d::Zero(),
                                                Eigen::Vector3d(0, 0, parameters.odometry.gravity));
  EXPECT_EQ(next.segment<3>(layout.VEL), x.segment<3>(layout.VEL));
  x.segment<3>(layout.VEL).setZero();
  // Starting from zero velocity, the position must stay exactly zero. Using the new velocity would
  // move x by about 4 * 0.005 * 0.005 = 1e-4.
  const Eigen::VectorXd moving =
      propagation.next(x, Eigen::Vector3d(0.3, 0, 0), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(moving.segment<3>(layout.POS), Eigen::Vector3d::Zero());
  EXPECT_NE(moving.segment<3>(layout.VEL), Eigen::Vector3d::Zero());
  // The time shift is carried unchanged: identity row and column, no noise.
  const auto& F = propagation.inertial().transitionMatrix();
  EXPECT_TRUE(F.row(16) == Eigen::RowVectorXd::Unit(17, 16));
  EXPECT_TRUE(F.col(16) == Eigen::VectorXd::Unit(17, 16));
  EXPECT_TRUE(propagation.inertial().noiseInputMatrix().row(16).isZero(0));
}

TEST(InertialPrediction, ProcessNoiseOfTheDefaults) {
  const Parameters parameters;
  EkfStateLayout layout(parameters);
  // Leaves out the camera trail, so that x and P need just the 20 inertial entries.
  layout = EkfStateLayout(layout, 0, 0);
  EKFInertialImpl<20> inertial(parameters, 20, Eigen::MatrixXd::Zero(20, 20));
  Eigen::VectorXd x = Eigen::VectorXd::Zero(20);
  x(layout.ORI) = 1;
  x.segment<3>(layout.BAT).setOnes();
  Eigen::MatrixXd P = Eigen::MatrixXd::Zero(20, 20);
  for (const double dt : {0.001, 0.5}) {
    inertial.predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), false, x, P, dt,
                     layout);
    // The diagonal runs in the order of G's columns: accelerometer, gyroscope, gyroscope bias,
    // accelerometer bias, magnetometer bias, three entries apiece. The first two variances, 1.5
    // squared and 0.085 squared, are the same for both time steps, since dt enters their effect
    // through G.
    const auto& Q = inertial.processNoise();
    EXPECT_DOUBLE_EQ(Q(0, 0), 2.25);
    EXPECT_DOUBLE_EQ(Q(4, 4), 0.007225);
    // The accelerometer bias does not decay: a per-prediction variance whatever dt.
    EXPECT_DOUBLE_EQ(Q(9, 9), 2.5e-7);
    // The gyroscope bias decays at 1e-5 per second: about 6.25e-8 dt.
    EXPECT_DOUBLE_EQ(Q(6, 6), 6.25e-8 * (1 - std::exp(-2e-5 * dt)) / 2e-5);
    // Ties the exact decay formula to its limit of slow decay. For dt = 0.5 the two differ by
    // about 6.25e-8 * 1e-5 * 0.25 = 1.6e-13, within the allowed 5e-13.
    EXPECT_NEAR(Q(6, 6), 6.25e-8 * dt, 1e-12 * dt);
    // Without a magnetometer-bias random walk its block is never written.
    EXPECT_TRUE((Q.block<3, 3>(12, 12).isZero(0)));
  }
}

TEST(InertialPrediction, HoldingKeepsTheStateAndAddsOnlyBiasNoise) {
  const Parameters parameters;  // holdWhileStationary
  const EkfStateLayout layout(parameters);
  const int dim = static_cast<int>(layout.dimension());
  std::mt19937 generator(6);
  const Eigen::MatrixXd P0 = ekf_test::randomCovariance(dim, generator, 1.0);
  EKFInertialImpl<20> inertial(parameters, dim, P0);
  // The readings describe real motion, 0.02 / 0.005 = 4 rad/s, so the hold has to ignore them and
  // not merely integrate zeros.
  Readings r = randomReadings(layout, dim, 0.02, 7);
  Eigen::VectorXd x = r.x;
  Eigen::MatrixXd P = P0;
  inertial.predict(r.gyroscope, r.accelerometer, true, x, P, kDt, layout);
  EXPECT_TRUE(ekf_test::bitwiseEqual(x, r.x));
  Eigen::MatrixXd growth = P - P0;
  EXPECT_GT(growth(layout.BGA, layout.BGA), 0);
  EXPECT_GT(growth(layout.BAA, layout.BAA), 0);
  // The expected growth is erased, so that the exact zero test afterwards covers the rest of the
  // matrix, cross-covariances with the trail included.
  growth.block<3, 3>(layout.BGA, layout.BGA).setZero();
  growth.block<3, 3>(layout.BAA, layout.BAA).setZero();
  EXPECT_TRUE(growth.isZero(0));
  EXPECT_TRUE(inertial.transitionMatrix().isIdentity(0));
  // Not stationary, the same prediction moves the state and the cross-covariances.
  inertial.predict(r.gyroscope, r.accelerometer, false, x, P, kDt, layout);
  EXPECT_NE(x.segment<3>(layout.POS), r.x.segment<3>(layout.POS));
  // The trail's cross-covariances are multiplied by F, which is no longer the identity.
  EXPECT_NE(P.block(0, 20, 20, dim - 20), P0.block(0, 20, 20, dim - 20));
  // The trail block itself never changes.
  EXPECT_EQ(P.bottomRightCorner(dim - 20, dim - 20), P0.bottomRightCorner(dim - 20, dim - 20));
}

TEST(InertialPrediction, CovarianceIsFPFtPlusGQGtWithTheTrailRowsTurnedByF) {
  Parameters parameters;
  parameters.odometry.magnetometerBiasRandomWalk = 1e-4;
  parameters.odometry.initialMagnetometerBiasStd = 0.1;  // size 23 with BAT and SFT
  parameters.odometry.cameraTrailLength = 3;
  const EkfStateLayout layout(parameters);
  const int dim = static_cast<int>(layout.dimension());
  std::mt19937 generator(8);
  const Eigen::MatrixXd P0 = ekf_test::randomCovariance(dim, generator, 1.0);
  EKFInertialImpl<23> inertial(parameters, dim, P0);
  const Readings r = randomReadings(layout, dim, 0.02, 9);
  Eigen::VectorXd x = r.x;
  Eigen::MatrixXd P = P0;
  inertial.predict(r.gyroscope, r.accelerometer, false, x, P, kDt, layout);
  // Extends F to the full state with an identity for the trail, because past poses do not move. In
  // T P T', the inertial corner becomes F P F', the cross block F times its old value, and the
  // trail corner stays.
  Eigen::MatrixXd T = Eigen::MatrixXd::Identity(dim, dim);
  T.topLeftCorner<23, 23>() = inertial.transitionMatrix();
  // Starts from P0, since predict has already overwritten P in place.
  Eigen::MatrixXd expected = T * P0 * T.transpose();
  // Process noise enters the inertial corner alone; the trail receives none.
  expected.topLeftCorner<23, 23>() += inertial.noiseInputMatrix() * inertial.processNoise() *
                                      inertial.noiseInputMatrix().transpose();
  // Not bitwise: this dense product rounds in a different order than a blockwise update may.
  EXPECT_LT(ekf_test::relativeDifference(P, expected), 1e-14);
  // Shows that the magnetometer-bias walk really contributed; with the defaults this entry is
  // zero.
  EXPECT_GT(inertial.processNoise()(12, 12), 0);
}

}  // namespace
}  // namespace odometry
