// Measurement operations: heading, velocity, zero velocity and its start-up prior, gyroscope bias,
// speed, positions and altitude, orientations and pose lists.

#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "odometry/ekf/horizontal_direction.h"
#include "odometry/ekf/internal/measurement_models.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/support/random_draws.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Checks the filter's measurement updates against the same updates written out by hand. Many tests
// hold two filters with one common random state: a named update runs on the first, the second
// receives the matching measurement matrix, value and noise, and the two are compared. Expected
// values must therefore be read from the second filter before it is updated. The direction and
// speed models behind some updates are tested on their own against central differences.
// Quaternions are stored as w, x, y, z; pose -1 is the current pose and 0 upwards index the camera
// trail.
Eigen::Vector4d aboutZ(double angle) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// A filter of a small trail with a random, strongly correlated state and covariance.
class Measurements : public ::testing::Test {
 protected:
  // Both filters are filled from seed 41, so they start out equal and a later difference comes
  // from the calls a test makes. The trail length has to be set before create, which builds the
  // state from it.
  Measurements() {
    parameters.odometry.cameraTrailLength = 4;
    ekf = Ekf::create(parameters);
    twin = Ekf::create(parameters);
    ekf_test::randomize(*ekf, parameters, 41);
    ekf_test::randomize(*twin, parameters, 41);
  }
  // The named updates multiply a given variance by the square of noiseScale. updateLinear and
  // updateWithInnovation take the noise as it is, so a hand-written twin update has to include
  // this factor.
  double scale() const { return parameters.odometry.noiseScale * parameters.odometry.noiseScale; }
  void setOrientation(Ekf& filter, int pose, const Eigen::Vector4d& q) {
    Eigen::VectorXd x = filter.state();
    x.segment<4>(filter.layoutRef().orientationIndex(pose)) = q;
    filter.setState(x);
  }
  ::testing::AssertionResult sameAsTwin() const {
    return ekf_test::Snapshot(*twin).unchangedIn(*ekf);
  }

  // Declared before the filters and so destroyed after them. Tests change imuForward after create
  // and expect the filters to follow, so this object has to outlive them.
  Parameters parameters;
  std::unique_ptr<Ekf> ekf, twin;
};

// --- Heading ---

TEST(HorizontalDirection, JacobianAgreesWithCentralDifferences) {
  std::mt19937 generator(5);
  std::normal_distribution<double> normal;
  const double h = 1e-6;
  for (int trial = 0; trial < 10; ++trial) {
    // The quaternion is unit length here, but the steps below move it off the unit sphere without
    // renormalising. The Jacobian is thus taken for four free components.
    const Eigen::Vector4d q = test_support::drawVector<4>(normal, generator).normalized();
    const Eigen::Vector3d v = test_support::drawVector<3>(normal, generator);
    const int quaternionColumn = 6, biasColumn = trial % 2 ? 16 : -1;
    Eigen::Vector2d u;
    Eigen::MatrixXd J;
    ASSERT_TRUE(horizontalDirection(v, q, u, quaternionColumn, &J, biasColumn));
    ASSERT_EQ(J.rows(), 2);
    ASSERT_EQ(J.cols(), trial % 2 ? 19 : 10);
    const auto direction = [](const Eigen::Vector3d& vector, const Eigen::Vector4d& quaternion) {
      Eigen::Vector2d out;
      horizontalDirection(vector, quaternion, out, 0, nullptr, -1);
      return out;
    };
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector4d step = h * Eigen::Vector4d::Unit(i);
      const Eigen::Vector2d difference =
          (direction(v, q + step) - direction(v, q - step)) / (2 * h);
      // The bound is 1e-6 while the derivative is below 1 and relative above it. The derivative of
      // a unit direction grows as the horizontal part gets shorter, so a fixed bound could fail
      // for short vectors.
      EXPECT_LT((difference - J.col(quaternionColumn + i)).norm(),
                1e-6 * std::max(1.0, difference.norm()));
    }
    if (biasColumn >= 0) {
      // The bias is subtracted from the vector.
      for (int j = 0; j < 3; ++j) {
        const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(j);
        const Eigen::Vector2d difference =
            (direction(v - step, q) - direction(v + step, q)) / (2 * h);
        EXPECT_LT((difference - J.col(biasColumn + j)).norm(),
                  1e-6 * std::max(1.0, difference.norm()));
      }
    }
    Eigen::MatrixXd others = J;
    others.middleCols(quaternionColumn, 4).setZero();
    if (biasColumn >= 0) others.middleCols(biasColumn, 3).setZero();
    EXPECT_TRUE(others.isZero(0));
  }
}

TEST(HorizontalDirection, RefusesShortHorizontalParts) {
  const Eigen::Vector4d identity(1, 0, 0, 0);
  Eigen::Vector2d u(7, 7);
  EXPECT_TRUE(horizontalDirection(Eigen::Vector3d(0.01, 0, 5), identity, u, 6, nullptr, -1));
  EXPECT_EQ(u, Eigen::Vector2d(1, 0));
  u = Eigen::Vector2d(7, 7);
  EXPECT_FALSE(horizontalDirection(Eigen::Vector3d(0.0099, 0, 5), identity, u, 6, nullptr, -1));
  // The length is Euclidean: sqrt(0.005² + 0.005²) is about 0.0071 and is refused, although the
  // two components add up to 0.01.
  EXPECT_FALSE(horizontalDirection(Eigen::Vector3d(0.005, 0.005, 0), identity, u, 6, nullptr, -1));
  EXPECT_EQ(u, Eigen::Vector2d(7, 7));
}

TEST(HorizontalDirection, TrailPoseJacobianCoversItsQuaternionOnly) {
  const Eigen::Vector4d q = aboutZ(0.4);
  Eigen::Vector2d u;
  Eigen::MatrixXd J;
  // With the trail starting at 20, pose 2 has its position at 34 and its quaternion at 37. The
  // Jacobian ends after that quaternion, at 41 columns.
  const int cam = 20, pose = 2, column = cam + 7 * pose + 3;
  ASSERT_TRUE(horizontalDirection(Eigen::Vector3d(1, 0, 0), q, u, column, &J, -1));
  EXPECT_EQ(J.cols(), cam + 7 * pose + 7);
  EXPECT_TRUE(J.leftCols(column).isZero(0));
  EXPECT_FALSE(J.rightCols(4).isZero(0));
}

TEST_F(Measurements, HeadingAlongThePredictionShrinksTheCovarianceOnly) {
  // The forward axis +y, level and unturned: predicted direction (0, 1), heading 0.
  parameters.imuForward = {0, 1, 0};
  setOrientation(*ekf, -1, Eigen::Vector4d(1, 0, 0, 0));
  const Eigen::VectorXd x = ekf->state();
  const double trace = ekf->covarianceRef().trace();
  ekf->updateForwardHeading(-1, 0.0f, 1e-4);
  // The innovation is zero up to the rounding of cos(π/2).
  EXPECT_LT((ekf->state() - x).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(ekf->covarianceRef().trace(), trace);
}

TEST_F(Measurements, HeadingsBeyondAQuarterTurnAreIgnored) {
  parameters.imuForward = {1, 0, 0};  // predicted direction (1, 0): heading 90
  setOrientation(*ekf, -1, Eigen::Vector4d(1, 0, 0, 0));
  setOrientation(*twin, -1, Eigen::Vector4d(1, 0, 0, 0));
  // Heading -1 lies 91 degrees away.
  ekf->updateForwardHeading(-1, -1.0f, 1e-4);
  // A heading h points along (sin h, cos h), so -1 degree gives about (-0.017, 1.0). Its product
  // with the predicted (1, 0) is negative, which is past a quarter turn, and the call leaves the
  // filter alone.
  EXPECT_TRUE(sameAsTwin());
  // Heading 0 is (up to the rounding of cos(π/2)) perpendicular, heading 1 within a quarter
  // turn: both update.
  for (const float heading : {0.0f, 1.0f}) {
    const Eigen::VectorXd x = ekf->state();
    ekf->updateForwardHeading(-1, heading, 1e-4);
    EXPECT_NE(ekf->state(), x) << heading;
  }
  // A zero forward axis has no direction.
  parameters.imuForward = {0, 0, 0};
  const ekf_test::Snapshot before(*ekf);
  ekf->updateForwardHeading(-1, 10.0f, 1e-4);
  EXPECT_TRUE(before.unchangedIn(*ekf));
}

TEST_F(Measurements, RobustHeadingTestsOnlyWithAPositiveScale) {
  setOrientation(*ekf, 1, aboutZ(0.0));
  setOrientation(*twin, 1, aboutZ(0.0));
  const Eigen::Vector3d v(0, 1, 0);  // predicted heading 0 for trail pose 1
  // 60 degrees off with a tiny variance: an outlier at any sensible scale.
  ekf->updateHeading(v, 1, false, 60, 1e-6, 1.0);
  // The last argument is the scale of the outlier test. At 1.0 the test is on and the heading is
  // dropped whole, without a partial correction.
  EXPECT_TRUE(sameAsTwin());
  ekf->updateHeading(v, 1, false, 60, 1e-6, 0.0);
  EXPECT_FALSE(sameAsTwin());
  // A scale of 0 and a negative one both switch the test off: the twin, updated with -1, must
  // catch up with the filter updated with 0.
  twin->updateHeading(v, 1, false, 60, 1e-6, -1.0);
  EXPECT_TRUE(sameAsTwin());
}

TEST_F(Measurements, HeadingUpdateUsesTheInnovationAndNoiseOfTheUnitDirection) {
  setOrientation(*ekf, -1, aboutZ(0.3));
  setOrientation(*twin, -1, aboutZ(0.3));
  const Eigen::Vector3d v(0.2, 1, 0.5);
  const double heading = 12, variance = 1e-3;
  ekf->updateHeading(v, -1, false, heading, variance, -1);
  Eigen::Vector2d u;
  Eigen::MatrixXd J;
  // Direction and Jacobian come from the twin, which still holds the state from before the update.
  // The filter under test has already moved.
  ASSERT_TRUE(horizontalDirection(v, twin->orientation(), u, 6, &J, -1));
  const double angle = util::headingToAngle(heading);
  const Eigen::Vector2d along(std::cos(angle), std::sin(angle)),
      across(-std::sin(angle), std::cos(angle));
  // The given variance applies across the measured direction and the huge one along it, as the
  // length of a unit vector says nothing about the heading. For heading 0 the direction is (0, 1),
  // so the noise is the scale times diag(1e-3, 1e5).
  const Eigen::Matrix2d R =
      scale() * (variance * across * across.transpose() + 100000.0 * along * along.transpose());
  twin->updateWithInnovation(along - u, J, R);
  EXPECT_TRUE(sameAsTwin());
}

TEST_F(Measurements, MagnetometerHeadingSubtractsTheBias) {
  // Without BMA: the fixed bias of the parameters, no bias columns.
  parameters.odometry.initialMagnetometerBias = {0.1, -0.2, 0.05};
  const std::unique_ptr<Ekf> fixed = Ekf::create(parameters);
  const std::unique_ptr<Ekf> fixedTwin = Ekf::create(parameters);
  const Eigen::Vector3d field(0.3, 0.4, -0.5);
  fixed->updateMagnetometerHeading(field, -1, 20, 1e-3);
  // The vector is (0.2, 0.6, -0.55) once the bias is removed by hand. The false leaves out the
  // bias columns, as this state holds no magnetometer bias.
  fixedTwin->updateHeading(field - Eigen::Vector3d(0.1, -0.2, 0.05), -1, false, 20, 1e-3, -1);
  EXPECT_TRUE(ekf_test::Snapshot(*fixedTwin).unchangedIn(*fixed));
  // With BMA: the state's bias, which the update corrects through its own columns.
  parameters.odometry.initialMagnetometerBiasStd = 0.1;
  const std::unique_ptr<Ekf> estimated = Ekf::create(parameters);
  const std::unique_ptr<Ekf> estimatedTwin = Ekf::create(parameters);
  estimated->updateMagnetometerHeading(field, -1, 20, 1e-3);
  estimatedTwin->updateHeading(field - Eigen::Vector3d(0.1, -0.2, 0.05), -1, true, 20, 1e-3, -1);
  EXPECT_TRUE(ekf_test::Snapshot(*estimatedTwin).unchangedIn(*estimated));
  EXPECT_NE(estimated->magnetometerBias(), Eigen::Vector3d(0.1, -0.2, 0.05));
}

// --- Velocity, zero velocity, gyroscope bias ---

TEST_F(Measurements, ZeroVelocityIsAVelocityMeasurementOfZero) {
  ekf->updateZeroVelocity(1e-4);
  twin->updateVelocity(Eigen::Vector3d::Zero(), 1e-4 * Eigen::Matrix3d::Identity());
  EXPECT_TRUE(sameAsTwin());
  // It also ends the start-up prior, which the twin still applies.
  ekf->updateStartupZeroVelocity();
  // No sample has been predicted yet, so the prior would be due on a first call. The filter skips
  // it after its zero-velocity update and still equals the twin.
  EXPECT_TRUE(sameAsTwin());
  twin->updateStartupZeroVelocity();
  EXPECT_FALSE(sameAsTwin());
}

TEST_F(Measurements, VelocityAndBiasUpdatesMeasureTheirBlocks) {
  const Eigen::Vector3d velocity(0.5, -0.5, 0.1);
  Eigen::Matrix3d covariance;
  covariance << 2, 0.5, 0, 0.5, 1, 0.1, 0, 0.1, 3;
  ekf->updateVelocity(velocity, 1e-3 * covariance);
  // Six columns are enough: the matrix may be narrower than the state, and missing columns count
  // as zero. The last three, 3 to 5, select the velocity.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, 6);
  H.rightCols(3).setIdentity();
  twin->updateLinear(velocity, H, Eigen::Matrix3d(1e-3 * covariance) * scale());
  EXPECT_TRUE(sameAsTwin());

  ekf->updateGyroscopeBias(Eigen::Vector3d(0.01, 0.02, 0.03), 1e-6);
  H = Eigen::MatrixXd::Zero(3, 13);
  H.rightCols(3).setIdentity();
  twin->updateLinear(Eigen::Vector3d(0.01, 0.02, 0.03), H,
                     1e-6 * scale() * Eigen::Matrix3d::Identity());
  EXPECT_TRUE(sameAsTwin());
  // Neither symmetrises the covariance; the vertical velocity does.
  ekf->updateVerticalVelocity(0.25f, 0.01);
  H = Eigen::MatrixXd::Zero(1, 6);
  H(0, 5) = 1;
  // The last argument of updateVerticalVelocity is a standard deviation, unlike the variance taken
  // by updateGyroscopeBias, so 0.01 becomes 1e-4 before scaling.
  twin->updateLinear(Eigen::VectorXd::Constant(1, 0.25), H,
                     Eigen::MatrixXd::Constant(1, 1, 0.01 * 0.01 * scale()));
  twin->symmetrizeCovariance();
  EXPECT_TRUE(sameAsTwin());
  EXPECT_EQ(ekf->covarianceRef(), ekf->covarianceRef().transpose());
}

// One run of predictions with the calls that should act. The two lists run in parallel and need
// the same length; a negative time skips the prediction, so the prior is asked for before the
// filter has a clock.
struct StartupCase {
  const char* name;
  std::vector<double> times;  // prediction times; the prior is asked for after each
  std::vector<bool> acts;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const StartupCase& value, std::ostream* os) { *os << value.name; }

class StartupZeroVelocity : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupZeroVelocity, ActsOnlyEarlyAndAtIntervals) {
  const StartupCase& c = GetParam();
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 2;
  // A start velocity that is not zero gives the prior something to pull down, so an acting call
  // moves the state as well as the covariance.
  parameters.odometry.initialVelocity = {0.3, 0.2, 0.1};
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  const std::unique_ptr<Ekf> twin = Ekf::create(parameters);
  const double s = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
  for (std::size_t i = 0; i < c.times.size(); ++i) {
    if (c.times[i] >= 0) {
      ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), c.times[i]);
      twin->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), c.times[i]);
    }
    double t = 0;
    ekf->time(t);
    const double elapsed = c.times.front() >= 0 ? t - c.times.front() : 0.0;
    ekf->updateStartupZeroVelocity();
    // The variance grows with the elapsed time, so the prior fades: at 0 it is V0, and after one
    // time constant it is V0 exp(2), about 7.4 times as large.
    if (c.acts[i]) {
      // Variance V0 exp(2 t / T), scaled.
      const double variance =
          parameters.odometry.startupZeroVelocityVariance *
          std::exp((elapsed + elapsed) / parameters.odometry.startupZeroVelocityTimeConstant);
      Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, 6);
      H.rightCols(3).setIdentity();
      twin->updateLinear(Eigen::Vector3d::Zero(), H, variance * s * Eigen::Matrix3d::Identity());
    }
    EXPECT_TRUE(ekf_test::Snapshot(*twin).unchangedIn(*ekf)) << "call " << i;
  }
}

// In the interval case a call acts at 0.0, is skipped at 0.05 and acts again at 0.1, so a gap of
// exactly one interval is enough. A call at exactly 2.0 still acts too.
INSTANTIATE_TEST_SUITE_P(
    Timing, StartupZeroVelocity,
    ::testing::Values(
        // Before the first prediction the elapsed time is 0: the first call acts.
        StartupCase{"BeforeThePrediction", {-1, -1}, {true, false}},
        StartupCase{"EveryIntervalExactly", {0.0, 0.05, 0.1, 0.15}, {true, false, true, false}},
        StartupCase{"UntilTheDurationInclusive", {0.0, 2.0, 2.0000001}, {true, true, false}}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

// --- Speed ---

TEST(SpeedModel, RowsAgreeWithCentralDifferences) {
  std::mt19937 generator(8);
  std::normal_distribution<double> normal;
  const double h = 1e-6;
  for (const bool horizontal : {false, true}) {
    Eigen::VectorXd x(20);
    for (int i = 0; i < 20; ++i) x(i) = normal(generator);
    double predicted = 0;
    Eigen::MatrixXd H;
    ASSERT_TRUE(speedModel(x, 3, horizontal, predicted, H));
    ASSERT_EQ(H.cols(), horizontal ? 5 : 6);
    const auto speed = [&](const Eigen::VectorXd& state) {
      return horizontal ? state.segment<2>(3).norm() : state.segment<3>(3).norm();
    };
    EXPECT_NEAR(predicted, speed(x), 1e-15);
    for (int j = 0; j < 20; ++j) {
      const Eigen::VectorXd step = h * Eigen::VectorXd::Unit(20, j);
      const double difference = (speed(x + step) - speed(x - step)) / (2 * h);
      // Columns past the end of the row stand for a derivative of zero. An absolute bound suffices
      // because the row is velocity over speed, a unit vector.
      EXPECT_NEAR(j < H.cols() ? H(0, j) : 0.0, difference, 1e-6) << horizontal << " " << j;
    }
  }
}

TEST_F(Measurements, SpeedUpdatesIgnoreARestingFilterAndKeepTrailQuaternions) {
  Eigen::VectorXd x = ekf->state();
  // A speed of 5e-8 is not zero but too small to give a direction. The derivative is velocity over
  // speed, so both updates have to skip it.
  x.segment<3>(3) = Eigen::Vector3d(0, 0, 5e-8);
  ekf->setState(x);
  const ekf_test::Snapshot resting(*ekf);
  ekf->updateSpeed(1.0, 0.01);
  ekf->updateHorizontalSpeed(1.0, 0.01);
  EXPECT_TRUE(resting.unchangedIn(*ekf));
  // Purely vertical: the horizontal speed has no direction, the speed has.
  x.segment<3>(3) = Eigen::Vector3d(0, 0, 2);
  // Stretches the quaternion of trail pose 0, which sits at 20 + 3, to length 1.5 as a marker. If
  // the speed update renormalised the trail, that length would be lost.
  x.segment<4>(20 + 3) *= 1.5;
  ekf->setState(x);
  const ekf_test::Snapshot vertical(*ekf);
  ekf->updateHorizontalSpeed(1.0, 0.01);
  EXPECT_TRUE(vertical.unchangedIn(*ekf));
  ekf->updateSpeed(1.0, 0.01);
  EXPECT_FALSE(vertical.unchangedIn(*ekf));
  EXPECT_NEAR(ekf->orientation().norm(), 1, 1e-15);
  EXPECT_NEAR(ekf->cameraPoseOrientation(0).norm(), 1.5, 0.1);
}

TEST_F(Measurements, SpeedEqualToThePredictionOnlyShrinksTheCovariance) {
  Eigen::VectorXd x = ekf->state();
  x.segment<4>(6) = Eigen::Vector4d(1, 0, 0, 0);
  // Gives exact roots: sqrt(9 + 16) is 5 and sqrt(9 + 16 + 144) is 13. The innovation is then
  // exactly 0 and the state can be compared bit by bit.
  x.segment<3>(3) = Eigen::Vector3d(3, 4, 12);
  ekf->setState(x);
  const double variance = ekf->velocityCovariance().trace();
  ekf->updateSpeed(13, 1e-4);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), x));
  EXPECT_LT(ekf->velocityCovariance().trace(), variance);
  ekf->updateHorizontalSpeed(5, 1e-4);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), x));
}

// --- Positions and altitude ---

TEST_F(Measurements, PositionUpdatesMeasureTheirPoseAndSymmetrise) {
  for (const int pose : {-1, 0, 3}) {
    const int start = ekf->layoutRef().positionIndex(pose);
    const Eigen::Vector3d p(1, 2, 3);
    ekf->updatePositionIsotropic(p, pose, 0.01);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, start + 3);
    H.rightCols(3).setIdentity();
    twin->updateLinear(p, H, 0.01 * scale() * Eigen::Matrix3d::Identity());
    twin->symmetrizeCovariance();
    EXPECT_TRUE(sameAsTwin()) << pose;

    ekf->updatePosition(p, 0.01 * Eigen::Matrix3d::Identity(), pose);
    twin->updatePositionIsotropic(p, pose, 0.01);
    EXPECT_TRUE(sameAsTwin()) << pose;

    Eigen::Matrix2d horizontal;
    horizontal << 0.02, 0.005, 0.005, 0.03;
    ekf->updateHorizontalPosition(Eigen::Vector2d(1, 2), horizontal, pose);
    H = Eigen::MatrixXd::Zero(2, start + 2);
    H.rightCols(2).setIdentity();
    twin->updateLinear(Eigen::Vector2d(1, 2), H, scale() * horizontal);
    twin->symmetrizeCovariance();
    EXPECT_TRUE(sameAsTwin()) << pose;

    // The altitude arrives as a float.
    ekf->updateAltitude(pose, 1000.1f, 0.5);
    H = Eigen::MatrixXd::Zero(1, start + 3);
    H(0, start + 2) = 1;
    // The float 1000.1f widens to about 1000.099976, so the twin has to start from the same float.
    // The 0.5 is a standard deviation and becomes 0.25 before scaling.
    twin->updateLinear(Eigen::VectorXd::Constant(1, static_cast<double>(1000.1f)), H,
                       Eigen::MatrixXd::Constant(1, 1, 0.5 * 0.5 * scale()));
    twin->symmetrizeCovariance();
    EXPECT_TRUE(sameAsTwin()) << pose;
    EXPECT_EQ(ekf->covarianceRef(), ekf->covarianceRef().transpose());
  }
}

TEST_F(Measurements, HorizontalPositionLeavesAnUncorrelatedHeightAlone) {
  Eigen::MatrixXd P = ekf->covarianceRef();
  // Cuts the height's ties to the rest of the state and gives it a variance of 7. With no
  // correlation its gain is zero, so value and variance must come through exactly.
  P.row(2).setZero();
  P.col(2).setZero();
  P(2, 2) = 7;
  ekf->setCovariance(P);
  const Eigen::Vector3d position = ekf->position();
  ekf->updateHorizontalPosition(Eigen::Vector2d(1, 2), 0.01 * Eigen::Matrix2d::Identity(), -1);
  EXPECT_EQ(ekf->covarianceRef()(2, 2), 7);
  EXPECT_EQ(ekf->position().z(), position.z());
  EXPECT_NE(ekf->position().x(), position.x());
}

// --- Orientations and pose lists ---

TEST_F(Measurements, OrientationUpdateIsTheSameForEitherSign) {
  const Eigen::Vector4d q = aboutZ(0.2);
  // A quaternion and its negative describe the same rotation. The update picks the sign before it
  // forms the difference; otherwise the two calls would pull the state to opposite points.
  ekf->updateOrientation(q, -1, 1e-4);
  twin->updateOrientation(-q, -1, 1e-4);
  EXPECT_TRUE(sameAsTwin());
  for (int i = -1; i < ekf->cameraPoseCount(); ++i) {
    EXPECT_NEAR(ekf->cameraPoseOrientation(i).norm(), 1, 1e-15);
  }
  EXPECT_EQ(ekf->covarianceRef(), ekf->covarianceRef().transpose());
}

TEST_F(Measurements, OrientationIsAlignedAgainstTheCurrentQuaternionEvenForATrailPose) {
  setOrientation(*ekf, -1, Eigen::Vector4d(1, 0, 0, 0));
  setOrientation(*twin, -1, Eigen::Vector4d(1, 0, 0, 0));
  setOrientation(*ekf, 2, Eigen::Vector4d(0, 1, 0, 0));
  setOrientation(*twin, 2, Eigen::Vector4d(0, 1, 0, 0));
  // q is orthogonal to the current quaternion: a tie, so -q is measured, although q lies in the
  // trail pose's own hemisphere.
  const Eigen::Vector4d q(0, 1, 0, 0);
  ekf->updateOrientation(q, 2, 1e-4);
  const int start = ekf->layoutRef().orientationIndex(2);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, start + 4);
  H.rightCols(4).setIdentity();
  // In the tie both r + q and r - q have squared length 2. The measured -q lies at distance 2 from
  // the trail quaternion, so the innovation is (0, -2, 0, 0).
  twin->updateLinear(-q, H, 1e-4 * scale() * Eigen::Matrix4d::Identity());
  twin->normalizeQuaternions(false);
  twin->symmetrizeCovariance();
  EXPECT_TRUE(sameAsTwin());
}

TEST_F(Measurements, PoseListWithoutOrientationIsThePositionRowsAlone) {
  const std::vector<PoseMeasurement> poses = {{Eigen::Vector3d(1, 2, 3), aboutZ(0.1), -1},
                                              {Eigen::Vector3d(4, 5, 6), aboutZ(0.2), 2}};
  ekf->updatePoses(poses, false, 1e-3);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(6, ekf->dimension());
  H.block<3, 3>(0, 0).setIdentity();
  H.block<3, 3>(3, ekf->layoutRef().positionIndex(2)).setIdentity();
  Eigen::VectorXd z(6);
  z << 1, 2, 3, 4, 5, 6;
  twin->updateLinear(z, H, 1e-3 * scale() * Eigen::MatrixXd::Identity(6, 6));
  twin->normalizeQuaternions(false);
  twin->symmetrizeCovariance();
  EXPECT_LT(ekf_test::relativeDifference(ekf->state(), twin->state()), 1e-13);
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef(), twin->covarianceRef()), 1e-12);
}

TEST_F(Measurements, PoseListWithOrientationAlignsEachQuaternionAgainstItsPose) {
  const Eigen::Vector4d trail = ekf->cameraPoseOrientation(1);
  // The pose's own quaternion with its sign flipped. Aligned against that pose it turns back into
  // trail, so the orientation part of the innovation is zero.
  const std::vector<PoseMeasurement> poses = {{Eigen::Vector3d(1, 2, 3), -trail, 1}};
  ekf->updatePoses(poses, true, 1e-3);
  const int p = ekf->layoutRef().positionIndex(1);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(7, ekf->dimension());
  H.block<7, 7>(0, p).setIdentity();
  Eigen::VectorXd z(7);
  z << 1, 2, 3, trail;
  twin->updateLinear(z, H, 1e-3 * scale() * Eigen::MatrixXd::Identity(7, 7));
  twin->normalizeQuaternions(false);
  twin->symmetrizeCovariance();
  EXPECT_TRUE(sameAsTwin());
}

TEST_F(Measurements, RelativePosesMeasureDifferencesAndAPoseNamedTwiceEndsWithPlusOne) {
  const std::vector<PoseMeasurement> same = {{Eigen::Vector3d(1, 2, 3), aboutZ(0), 1},
                                             {Eigen::Vector3d(2, 4, 7), aboutZ(0), 1}};
  ekf->updateRelativePoses(same, false, 1e-3);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(7, ekf->dimension());
  // A row block takes the earlier pose with -1 and the later with +1. When both are one pose, the
  // second write replaces the first, so +1 remains instead of a sum of 0.
  H.block<3, 3>(0, ekf->layoutRef().positionIndex(1)).setIdentity();
  Eigen::VectorXd z = Eigen::VectorXd::Zero(7);
  // Later minus earlier position: (2, 4, 7) - (1, 2, 3). The four orientation rows stay zero in
  // matrix and value, so they correct nothing.
  z.head<3>() = Eigen::Vector3d(1, 2, 4);
  twin->updateLinear(z, H, 1e-3 * scale() * Eigen::MatrixXd::Identity(7, 7));
  twin->normalizeQuaternions(false);
  twin->symmetrizeCovariance();
  EXPECT_TRUE(sameAsTwin());
  // Fewer than two entries, or none, change nothing.
  const ekf_test::Snapshot before(*ekf);
  ekf->updateRelativePoses({same.front()}, true, 1e-3);
  ekf->updatePoses({}, true, 1e-3);
  EXPECT_TRUE(before.unchangedIn(*ekf));
}

TEST_F(Measurements, RelativePosesChainConsecutiveEntries) {
  const std::vector<PoseMeasurement> chain = {{Eigen::Vector3d(0, 0, 0), aboutZ(0.1), -1},
                                              {Eigen::Vector3d(1, 0, 0), aboutZ(0.2), 0},
                                              {Eigen::Vector3d(1, 1, 0), aboutZ(0.3), 3}};
  ekf->updateRelativePoses(chain, true, 1e-3);
  const EkfStateLayout& layout = ekf->layoutRef();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(14, ekf->dimension());
  Eigen::VectorXd z = Eigen::VectorXd::Zero(14);
  const int poses[] = {-1, 0, 3};
  for (int j = 0; j < 2; ++j) {
    for (int which = 0; which < 2; ++which) {
      const double sign = which == 0 ? -1 : 1;
      const int pose = poses[j + which];
      H.block<3, 3>(7 * j, layout.positionIndex(pose)) = sign * Eigen::Matrix3d::Identity();
      H.block<4, 4>(7 * j + 3, layout.orientationIndex(pose)) = sign * Eigen::Matrix4d::Identity();
      // Read before the twin is updated; index -1 gives the current orientation. Each quaternion
      // is aligned against its own pose, as two ends with clashing signs would leave a false
      // difference of length near 2.
      const Eigen::Vector4d r = twin->cameraPoseOrientation(pose), q = chain[j + which].orientation;
      const Eigen::Vector4d aligned =
          (r + q).squaredNorm() > (r - q).squaredNorm() ? q : Eigen::Vector4d(-q);
      // Added up, since both ends contribute: the position parts come out as (1, 0, 0) and (0, 1,
      // 0).
      z.segment<3>(7 * j) += sign * chain[j + which].position;
      z.segment<4>(7 * j + 3) += sign * aligned;
    }
  }
  twin->updateLinear(z, H, 1e-3 * scale() * Eigen::MatrixXd::Identity(14, 14));
  twin->normalizeQuaternions(false);
  twin->symmetrizeCovariance();
  EXPECT_TRUE(sameAsTwin());
}

}  // namespace
}  // namespace odometry
