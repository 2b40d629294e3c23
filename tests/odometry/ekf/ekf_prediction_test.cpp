// The filter's prediction step: clock, stationary periods, and dead reckoning on simulated and
// real IMU data.

#include <cstdio>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "odometry/ekf/internal/ekf_inertial.h"
#include "odometry/ekf/internal/measurement_models.h"
#include "odometry/initialization/initial_orientation.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/support/dead_reckoning.h"
#include "tests/support/error_text.h"
#include "tests/support/euroc_data.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/shared_data.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Drives the filter's prediction step with constant, simulated and recorded IMU samples and checks
// where the state ends up. The first sample just sets the clock; later ones propagate the state,
// or hold it while the filter is marked stationary, with corrections at the start and the end of
// such a period. Those corrections are checked against a second filter that receives them as
// separate calls. The simulated runs start from the true state with known biases, so their drift
// comes from the integration. Tests on recorded data finish with attitude bounds against the mean
// accelerometer or the ground truth.
const Eigen::Vector3d kGyroscope(0.02, -0.01, 0.03);
const Eigen::Vector3d kAccelerometer(0.3, -0.2, 9.7);

// Puts w first, as the filter's state expects; Eigen's own coeffs() would give x, y, z, w.
Eigen::Vector4d quaternionOf(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

TEST(PredictionClock, FirstSampleStartsTheClockAndStaleSamplesAreSkipped) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 2;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  const std::unique_ptr<Ekf> twin = Ekf::create(parameters);
  const ekf_test::Snapshot initial(*ekf);
  ekf->predict(kGyroscope, kAccelerometer, 10.0);
  // The snapshot does not cover the clock, so it can show that the estimate is untouched while the
  // time has moved to 10.0.
  EXPECT_TRUE(initial.unchangedIn(*ekf));
  double t = 0;
  EXPECT_TRUE(ekf->time(t));
  EXPECT_EQ(t, 10.0);
  ekf->predict(kGyroscope, kAccelerometer, 10.0);
  EXPECT_TRUE(initial.unchangedIn(*ekf));
  ekf->predict(kGyroscope, kAccelerometer, 11.0);
  const ekf_test::Snapshot propagated(*ekf);
  // An older sample propagates nothing but moves the clock back.
  ekf->predict(kGyroscope, kAccelerometer, 10.5);
  EXPECT_TRUE(propagated.unchangedIn(*ekf));
  EXPECT_TRUE(ekf->time(t));
  EXPECT_EQ(t, 10.5);
  // The step runs from the clock that was set back: 10.625 - 10.5 is 0.125 s, although the
  // estimate had already reached 11.0.
  ekf->predict(kGyroscope, kAccelerometer, 10.625);

  twin->predict(kGyroscope, kAccelerometer, 10.0);
  twin->predict(kGyroscope, kAccelerometer, 11.0);
  twin->setTime(10.5);
  twin->predict(kGyroscope, kAccelerometer, 10.625);
  EXPECT_TRUE(ekf_test::Snapshot(*twin).unchangedIn(*ekf));
}

TEST(PredictionStep, MovingIsTheInertialPropagationAlone) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  ekf_test::randomize(*ekf, parameters, 4);
  // Copies taken before the filter moves, since inertial->predict below advances x and P in place.
  Eigen::VectorXd x = ekf->state();
  Eigen::MatrixXd P = ekf->covarianceRef();
  const std::unique_ptr<EKFInertial> inertial =
      EKFInertial::create(parameters, 20, ekf->dimension(), P);
  ekf->predict(kGyroscope, kAccelerometer, 1.0);
  ekf->predict(kGyroscope, kAccelerometer, 1.005);
  // The step is given as a difference because 1.005 - 1.0 in doubles is not the same number as
  // 0.005, and the comparison is bit by bit.
  inertial->predict(kGyroscope, kAccelerometer, false, x, P, 1.005 - 1.0, ekf->layoutRef());
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), x));
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->covarianceRef(), P));
  EXPECT_EQ(ekf->fullTransitionMatrix(), inertial->fullTransitionMatrix());
}

// The stationary accelerometer update as the textbook writes it, for comparison.
void stationaryAccelerometerUpdate(Ekf& ekf, const Parameters& parameters,
                                   const Eigen::Vector3d& mean) {
  Eigen::Vector3d innovation;
  Eigen::MatrixXd H;
  stationaryAccelerometerModel(ekf.state(), ekf.layoutRef(), mean, parameters.odometry.gravity,
                               innovation, H);
  const Eigen::MatrixXd& P = ekf.covarianceRef();
  Eigen::MatrixXd H0 = Eigen::MatrixXd::Zero(3, ekf.dimension());
  H0.leftCols(H.cols()) = H;
  const double s = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
  const Eigen::Matrix3d S = H0 * P * H0.transpose() + parameters.odometry.zeroVelocityVariance * s *
                                                          Eigen::Matrix3d::Identity();
  const Eigen::MatrixXd K = P * H0.transpose() * S.inverse();
  // Computed in full before the setters run, because P refers to the filter's own matrix.
  // Quaternions are not normalised here; the caller does that after its last correction.
  const Eigen::MatrixXd updated = P - K * H0 * P;
  ekf.setState(ekf.state() + K * innovation);
  ekf.setCovariance(updated);
}

// One stationary period. A gyroscopeBiasVariance of 0 or less switches the bias updates off,
// accelerometerUpdate decides whether the exit corrects anything at all, and holdSamples counts
// the samples after the entry one.
struct StationaryCase {
  const char* name;
  double gyroscopeBiasVariance;
  bool accelerometerUpdate;
  int holdSamples;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const StationaryCase& value, std::ostream* os) { *os << value.name; }

class StationaryPeriod : public ::testing::TestWithParam<StationaryCase> {};

// A stationary period between two moving samples against a twin filter that applies the updates
// the period stands for by hand. Without bias random walks the held samples change nothing.
TEST_P(StationaryPeriod, AppliesItsUpdatesAtTheStartAndTheEnd) {
  const StationaryCase& c = GetParam();
  Parameters parameters;
  OdometryParameters& p = parameters.odometry;
  p.cameraTrailLength = 2;
  p.gyroscopeBiasRandomWalk = 0;
  p.accelerometerBiasRandomWalk = 0;
  p.gyroscopeBiasDecayRate = 0;
  p.stationaryGyroBiasVariance = c.gyroscopeBiasVariance;
  p.stationaryAccelerometerUpdate = c.accelerometerUpdate;
  p.initialVelocity = {0.2, -0.1, 0.05};
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  const std::unique_ptr<Ekf> twin = Ekf::create(parameters);
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  const Eigen::Matrix3d zeroVelocity = p.zeroVelocityVariance * Eigen::Matrix3d::Identity();

  double t = 0;
  ekf->predict(kGyroscope, kAccelerometer, t);
  twin->predict(kGyroscope, kAccelerometer, t);
  const Eigen::Vector3d transform = ekf->accelerometerTransform();

  // Entry: zero velocity, gyroscope bias from this sample, quaternions renormalised.
  ekf->setStationary(true);
  // Entry does not propagate: the twin gets no predict call here, so its clock stays at 0 until
  // setTime below.
  ekf->predict(kGyroscope, kAccelerometer, t += 0.01);
  twin->updateVelocity(zero, zeroVelocity);
  if (c.gyroscopeBiasVariance > 0) twin->updateGyroscopeBias(kGyroscope, c.gyroscopeBiasVariance);
  twin->normalizeQuaternions(false);
  EXPECT_TRUE(ekf_test::Snapshot(*twin).unchangedIn(*ekf));
  EXPECT_LT(ekf->speed(), 1e-3);
  const ekf_test::Snapshot held(*ekf);
  // For holdSamples 2 the samples fall at 0.01 for the entry, 0.02 and 0.03 while held, and 0.04
  // for the exit.
  for (int i = 0; i < c.holdSamples; ++i) ekf->predict(kGyroscope, kAccelerometer, t += 0.01);
  EXPECT_TRUE(held.unchangedIn(*ekf));

  // Exit: attitude from the mean accelerometer, gyroscope bias from the mean gyroscope, zero
  // velocity; then the sample is propagated as usual.
  ekf->setStationary(false);
  ekf->predict(kGyroscope, kAccelerometer, t += 0.01);
  // Without the accelerometer update the exit applies no correction whatsoever, so the twin goes
  // straight on to the propagation.
  if (c.accelerometerUpdate) {
    // The readings were constant, so their mean is kAccelerometer up to rounding. The order of
    // these calls must match the filter's own, as each correction changes the state and covariance
    // the next one starts from.
    stationaryAccelerometerUpdate(*twin, parameters, kAccelerometer);
    if (c.gyroscopeBiasVariance > 0) twin->updateGyroscopeBias(kGyroscope, c.gyroscopeBiasVariance);
    twin->updateVelocity(zero, zeroVelocity);
    twin->normalizeQuaternions(false);
  }
  // Moves the twin's clock to the last held sample, so it propagates 0.01 s and not the whole
  // stationary period.
  twin->setTime(t - 0.01);
  twin->predict(kGyroscope, kAccelerometer, t);
  // Tolerances instead of bits: the hand-written update inverts S explicitly, and the mean and t -
  // 0.01 carry their own rounding.
  EXPECT_LT(ekf_test::relativeDifference(ekf->state(), twin->state()), 1e-12);
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef(), twin->covarianceRef()), 1e-10);
  // The update corrects the accelerometer scale too.
  EXPECT_EQ(ekf->accelerometerTransform() != transform, c.accelerometerUpdate);
  // With these updates off nothing else may move the bias, not even the attitude or velocity
  // corrections, so it stays at exactly zero.
  if (c.gyroscopeBiasVariance <= 0) {
    EXPECT_EQ(ekf->gyroscopeBias(), zero);
  }

  // After a zero-velocity update the start-up prior is over.
  const ekf_test::Snapshot done(*ekf);
  ekf->updateStartupZeroVelocity();
  EXPECT_TRUE(done.unchangedIn(*ekf));
}

INSTANTIATE_TEST_SUITE_P(Variants, StationaryPeriod,
                         ::testing::Values(StationaryCase{"OneSample", 1e-6, true, 0},
                                           StationaryCase{"ThreeSamples", 1e-6, true, 2},
                                           StationaryCase{"NoGyroscopeBiasUpdates", 0, true, 2},
                                           StationaryCase{"NoAccelerometerUpdate", 1e-6, false, 2}),
                         [](const ::testing::TestParamInfo<StationaryCase>& info) {
                           return info.param.name;
                         });

TEST(PredictionStep, AveragingWithoutHoldingIsRefusedBeforeAnyChange) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 2;
  parameters.odometry.holdWhileStationary = false;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  ekf->predict(kGyroscope, kAccelerometer, 0);
  ekf->setStationary(true);
  // Two attempts, as a refusal must leave the filter fit to refuse again: both throw the same
  // error and leave the estimate unchanged.
  for (const double t : {0.01, 0.02}) {
    const ekf_test::Snapshot before(*ekf);
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { ekf->predict(kGyroscope, kAccelerometer, t); }),
              "Quorlis error: x:686");
    EXPECT_TRUE(before.unchangedIn(*ekf));
  }
  // Without the averaging nothing needs the hold: the state is then propagated while stationary.
  parameters.odometry.stationaryAccelerometerUpdate = false;
  // The filter already exists when the flag changes, so it has to read the flag at prediction time
  // and not at creation.
  ekf->predict(kGyroscope, kAccelerometer, 0.03);
  // Even a step of 0.01 s gains enough speed: the horizontal reading of about 0.36 m/s² adds
  // 0.0036 m/s, above the bound.
  EXPECT_GT(ekf->speed(), 1e-3);
}

TEST(StationaryAccelerometerModel, JacobianAgreesWithCentralDifferences) {
  for (const ekf_test::Switches& s : ekf_test::allSwitches()) {
    Parameters parameters;
    ekf_test::applySwitches(parameters, s);
    parameters.odometry.cameraTrailLength = 1;
    const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
    std::mt19937 generator(s.inertialSize);
    const Eigen::VectorXd x = ekf_test::randomState(*ekf, generator);
    const EkfStateLayout& layout = ekf->layoutRef();
    const double gravity = parameters.odometry.gravity;
    // Returns the negated innovation. The innovation is reading minus prediction, so its negative
    // changes with the state just as the prediction does and can be compared with H without a sign
    // change.
    const auto model = [&](const Eigen::VectorXd& state) {
      Eigen::Vector3d innovation;
      Eigen::MatrixXd H;
      stationaryAccelerometerModel(state, layout, kAccelerometer, gravity, innovation, H);
      return Eigen::Vector3d(-innovation);
    };
    Eigen::Vector3d innovation;
    Eigen::MatrixXd H;
    stationaryAccelerometerModel(x, layout, kAccelerometer, gravity, innovation, H);
    // The matrix ends with the later of the blocks at BAA and BAT, three columns wide; state
    // entries beyond it must have a derivative of zero below.
    ASSERT_EQ(H.cols(), std::max(layout.BAA, layout.BAT) + 3) << s;
    const double h = 1e-6;
    for (int j = 0; j < x.size(); ++j) {
      const Eigen::VectorXd step = h * Eigen::VectorXd::Unit(x.size(), j);
      const Eigen::Vector3d difference = (model(x + step) - model(x - step)) / (2 * h);
      const Eigen::Vector3d column =
          j < H.cols() ? Eigen::Vector3d(H.col(j)) : Eigen::Vector3d::Zero();
      EXPECT_LT((difference - column).norm(), 1e-6 * std::max(1.0, column.norm())) << s << " " << j;
    }
  }
  // At rest, level and unbiased, the mean reading is exactly the prediction.
  Parameters parameters;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  Eigen::Vector3d innovation;
  Eigen::MatrixXd H;
  stationaryAccelerometerModel(ekf->state(), ekf->layoutRef(), Eigen::Vector3d(0, 0, 9.819), 9.819,
                               innovation, H);
  EXPECT_EQ(innovation, Eigen::Vector3d::Zero());
}

// --- Dead reckoning ---

Parameters noDecay() {
  Parameters parameters;
  parameters.odometry.gyroscopeBiasDecayRate = 0;
  parameters.odometry.accelerometerBiasDecayRate = 0;
  parameters.odometry.magnetometerBiasDecayRate = 0;
  return parameters;
}

TEST(StillImu, LevelAndUnbiasedStaysExactlyAtTheOrigin) {
  const Parameters parameters = noDecay();
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  // 12001 samples at 200 Hz cover 60 s. Dividing the index avoids the error that would build up
  // from adding 0.005 again and again.
  for (int k = 0; k <= 12000; ++k) {
    ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, parameters.odometry.gravity),
                 k / 200.0);
    ekf->normalizeQuaternions(true);
  }
  // Level and unbiased, the reading cancels gravity without remainder, so not even rounding may
  // move the filter.
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->position(), Eigen::Vector3d::Zero()));
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->velocity(), Eigen::Vector3d::Zero()));
}

class TiltedBiasedStillImu : public ::testing::Test {
 protected:
  // The biases go into the parameters before create, which takes them into the start state. The
  // same numbers are then added to the readings, so the filter can cancel them.
  TiltedBiasedStillImu() : parameters(noDecay()) {
    parameters.odometry.initialGyroscopeBias = {0.01, -0.02, 0.015};
    parameters.odometry.initialAccelerometerBias = {0.05, -0.03, 0.08};
    ekf = Ekf::create(parameters);
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 1, 0).normalized()));
    orientation = quaternionOf(tilt);
    ekf->initializePose(Eigen::Vector3d::Zero(), orientation, false);
    gyroscope = Eigen::Vector3d(0.01, -0.02, 0.015);
    // The rotation takes world to IMU, so the upward specific force along world z lands on the
    // tilted axes before the bias is added.
    accelerometer = util::quaternionToRotation(orientation) *
                        Eigen::Vector3d(0, 0, parameters.odometry.gravity) +
                    Eigen::Vector3d(0.05, -0.03, 0.08);
  }

  Parameters parameters;
  std::unique_ptr<Ekf> ekf;
  Eigen::Vector4d orientation;
  Eigen::Vector3d gyroscope, accelerometer;
};

TEST_F(TiltedBiasedStillImu, StaysPutWithinRounding) {
  for (int k = 0; k <= 12000; ++k) {
    ekf->predict(gyroscope, accelerometer, k / 200.0);
    ekf->normalizeQuaternions(true);
  }
  // Rotating gravity into the tilted frame and back leaves a rounding remainder, which is
  // integrated once into velocity and twice into position over 60 s.
  EXPECT_LT(ekf->velocity().norm(), 1e-9);
  EXPECT_LT(ekf->position().norm(), 1e-8);
}

TEST_F(TiltedBiasedStillImu, StationaryHoldsTheStateAndGrowsOnlyTheBiasCovariance) {
  ekf->predict(gyroscope, accelerometer, 0);
  ekf->setStationary(true);
  // This second sample enters the period and applies its corrections, so the reference copies are
  // taken after it.
  ekf->predict(gyroscope, accelerometer, 0.005);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covarianceRef();
  for (int k = 2; k <= 12000; ++k) ekf->predict(gyroscope, accelerometer, k / 200.0);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), x));
  const EkfStateLayout& layout = ekf->layoutRef();
  // Unlike the tests with zero random walk, held samples here add bias uncertainty. The diagonal
  // of both bias blocks must grow; then the blocks are cleared and the rest has to be exactly
  // zero.
  Eigen::MatrixXd growth = ekf->covarianceRef() - P;
  for (const int bias : {layout.BGA, layout.BAA}) {
    EXPECT_GT((growth.block<3, 3>(bias, bias).diagonal().minCoeff()), 0);
    growth.block<3, 3>(bias, bias).setZero();
  }
  EXPECT_TRUE(growth.isZero(0));
}

// Dead reckoning along the simulated loop from the true state with known biases: the error of
// the filter's own integration scheme alone.
TEST(SimulatedTrajectory, DeadReckoningStaysWithinItsBounds) {
  const test_support::RockingLoopTrajectory trajectory;
  const auto run = [&](double rate) {
    Parameters parameters = noDecay();
    parameters.odometry.initialGyroscopeBias = {0.01, -0.02, 0.015};
    parameters.odometry.initialAccelerometerBias = {0.05, -0.03, 0.08};
    test_support::ImuModel model;
    model.rate = rate;
    model.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.015);
    model.accelerometerBias = Eigen::Vector3d(0.05, -0.03, 0.08);
    const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
    return test_support::deadReckon(*ekf, trajectory,
                                    test_support::simulateImu(trajectory, model, 0, 60), 10);
  };
  const std::vector<test_support::PoseError> errors200 = run(200);
  const std::vector<test_support::PoseError> errors400 = run(400);
  ASSERT_EQ(errors200.size(), 6u);
  ASSERT_EQ(errors400.size(), 6u);
  for (const test_support::PoseError& e : errors200) {
    EXPECT_LE(e.position, 1.0) << e.time;
    EXPECT_LE(e.attitudeDegrees, 0.005) << e.time;
  }
  // Halving the step halves the error of a first-order scheme, so a ratio near 0.5 is expected. A
  // second-order scheme would give about 0.25 and fall outside the limits.
  const double ratio = errors400.back().position / errors200.back().position;
  EXPECT_GE(ratio, 0.4);
  EXPECT_LE(ratio, 0.6);
  std::printf("60 s dead reckoning: %.4f m, %.6f deg at 200 Hz; %.4f m at 400 Hz (ratio %.3f)\n",
              errors200.back().position, errors200.back().attitudeDegrees,
              errors400.back().position, ratio);
}

// --- Real IMU data ---

Eigen::Vector3d meanOf(const std::vector<Eigen::Vector3d>& values) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& v : values) sum += v;
  // Needs a list with at least one entry: for an empty one the division 0 / 0 gives NaN.
  return sum / static_cast<double>(values.size());
}

TEST(RealImu, StandingStillHoldsTheStateAndLevelsOnTheMeanAccelerometer) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocImuPath);
  const std::vector<test_support::EurocImuRow> rows =
      test_support::readEurocImu(test_support::sharedDataPath(test_support::kEurocImuPath));
  ASSERT_EQ(rows.size(), 1141u);
  const std::vector<test_support::ImuSample> samples =
      test_support::toImuSamples(rows, rows.front().stamp);
  std::vector<Eigen::Vector3d> levelling, stationaryAccelerometer, stationaryGyroscope;
  for (const test_support::ImuSample& sample : samples) {
    // The start attitude rests on the first 0.05 s alone, so the exit update, which uses the mean
    // over the standing period, still has something to correct.
    if (sample.time < 0.05) levelling.push_back(sample.accelerometer);
    if (sample.time < 4.5) {
      stationaryAccelerometer.push_back(sample.accelerometer);
      stationaryGyroscope.push_back(sample.gyroscope);
    }
  }
  // R(q) maps the world's up into the IMU frame: onto the measured specific force.
  const Eigen::Vector4d level = levelOrientation(meanOf(levelling));
  const Parameters parameters;
  // The second filter ends the period with a step of 1 ns: its exit updates alone.
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  const std::unique_ptr<Ekf> updateOnly = Ekf::create(parameters);
  Eigen::VectorXd held;
  // Declared outside the loops because the first sample after the standing part is still needed
  // for the exit predictions.
  std::size_t k = 0;
  for (Ekf* filter : {ekf.get(), updateOnly.get()}) {
    filter->initializePose(Eigen::Vector3d::Zero(), level, false);
    for (k = 0; k < samples.size() && samples[k].time < 4.5; ++k) {
      filter->setStationary(true);
      filter->predict(samples[k].gyroscope, samples[k].accelerometer, samples[k].time);
      filter->normalizeQuaternions(true);
      // The first sample starts the clock, the second starts the period with its updates.
      if (k == 1) held = filter->state();
      if (k > 1) {
        ASSERT_TRUE(ekf_test::bitwiseEqual(filter->state(), held)) << k;
      }
    }
    ASSERT_LT(k, samples.size());
    filter->setStationary(false);
  }
  ekf->predict(samples[k].gyroscope, samples[k].accelerometer, samples[k].time);
  ekf->normalizeQuaternions(true);
  // A step of 1 ns from the last held sample runs the exit corrections and leaves almost nothing
  // to propagate. The other filter also integrates the gyroscope over one full sample interval, so
  // its bound below is wider.
  updateOnly->predict(samples[k].gyroscope, samples[k].accelerometer, samples[k - 1].time + 1e-9);
  updateOnly->normalizeQuaternions(true);
  const Eigen::Vector3d measured = meanOf(stationaryAccelerometer).normalized();
  const auto angleToMeasured = [&](const Ekf& filter) {
    const Eigen::Vector3d up =
        util::quaternionToRotation(filter.orientation()) * Eigen::Vector3d::UnitZ();
    // Rounding can lift the product of two unit vectors slightly above 1, where acos gives NaN;
    // the minimum prevents that.
    return std::acos(std::min(1.0, up.dot(measured))) * 180 / M_PI;
  };
  const double angle = angleToMeasured(*ekf);
  EXPECT_LT(angle, 0.1);
  EXPECT_LT(angleToMeasured(*updateOnly), 0.01);
  // The bias prior is tight (1e-4 rad/s against a measurement deviation of 1e-3 rad/s): the
  // estimate only starts to move towards the mean.
  const Eigen::Vector3d meanGyroscope = meanOf(stationaryGyroscope);
  EXPECT_GT(ekf->gyroscopeBias().dot(meanGyroscope), 0);
  std::printf(
      "EuRoC standing: up vs mean accelerometer %.5f deg (%.5f deg after the exit updates alone); "
      "gyroscope bias (%.5f, %.5f, %.5f), mean gyroscope (%.5f, %.5f, %.5f)\n",
      angle, angleToMeasured(*updateOnly), ekf->gyroscopeBias().x(), ekf->gyroscopeBias().y(),
      ekf->gyroscopeBias().z(), meanGyroscope.x(), meanGyroscope.y(), meanGyroscope.z());
}

TEST(RealImu, MovingAttitudeFollowsTheGroundTruth) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const std::string folder = test_support::sharedDataPath(test_support::kEurocMovingFolder);
  const std::vector<test_support::EurocImuRow> rows =
      test_support::readEurocImu(folder + "/imu.csv");
  const std::vector<test_support::TimedPose> truth =
      test_support::readTumPoses(folder + "/ground_truth_tum.txt");
  ASSERT_EQ(rows.size(), 6001u);
  ASSERT_EQ(truth.size(), 601u);
  const std::vector<test_support::ImuSample> samples =
      test_support::toImuSamples(rows, rows.front().stamp);
  std::vector<Eigen::Vector3d> stationaryGyroscope;
  for (const test_support::ImuSample& sample : samples) {
    // The mean rate over the first 4.5 s is taken as the gyroscope bias, and it has to be known
    // before the filter is created.
    if (sample.time < 4.5) stationaryGyroscope.push_back(sample.gyroscope);
  }
  const Eigen::Vector3d bias = meanOf(stationaryGyroscope);
  Parameters parameters;
  parameters.odometry.initialGyroscopeBias = {bias.x(), bias.y(), bias.z()};
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  // The ground truth gives IMU-to-world; the filter keeps its conjugate. Frame k falls on IMU
  // sample 10 k.
  ekf->initializePose(truth.front().position, quaternionOf(truth.front().imuToWorld.conjugate()),
                      false);
  std::string report;
  // Nothing corrects the attitude in this loop, so the error at each mark is the drift since the
  // start.
  for (std::size_t k = 0; k < samples.size(); ++k) {
    ekf->predict(samples[k].gyroscope, samples[k].accelerometer, samples[k].time);
    ekf->normalizeQuaternions(true);
    // Checks at samples 1000 to 6000, which is every 5 s. Sample 6000 belongs to ground-truth
    // frame 600, the last of 601, so the row counts asserted above keep the index in range.
    if (k == 0 || k % 1000 != 0) continue;
    const Eigen::Vector4d expected = quaternionOf(truth[k / 10].imuToWorld.conjugate());
    const double error = test_support::attitudeErrorDegrees(ekf->orientation(), expected);
    EXPECT_LE(error, 3.0) << samples[k].time;
    report += " " + std::to_string(error);
  }
  std::printf("EuRoC moving, attitude error (deg) at 5 s marks:%s\n", report.c_str());
}

}  // namespace
}  // namespace odometry
