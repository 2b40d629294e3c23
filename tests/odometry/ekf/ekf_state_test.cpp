// State layout, construction, initial values, accessors and the pose-setting operations.

#include <functional>
#include <random>
#include <stdexcept>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "odometry/ekf/internal/ekf_inertial.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/support/error_text.h"

namespace odometry {
namespace {

using ekf_test::Switches;

// Checks how the filter lays out its state vector, which values and variances a new filter starts
// with, what the accessors read, and how setting a pose moves the state. The layout tests run over
// the combinations of optional blocks and compare indices, state and covariance with values
// rebuilt from the parameters. Later tests fill the filter with a seeded random state and
// covariance, so that a wrong offset or a missed block shows up as a different number.
// Expectations are bit-exact where the filter should merely copy or leave data alone, and carry a
// small tolerance where it multiplies quaternions or adds offsets.
class LayoutOfSwitches : public ::testing::TestWithParam<Switches> {};

// The optional blocks follow the 16 fixed entries in the order BMA (3), BAT (3), SFT (1), and an
// absent block has index -1. With BMA and SFT on, BMA is 16, SFT is 19 and the camera trail starts
// at 20.
TEST_P(LayoutOfSwitches, GivesTheBlockIndicesAndInitialCovariance) {
  const Switches& s = GetParam();
  Parameters parameters;
  // The switches act through the parameters, as zero or positive deviations and a flag for the
  // time shift, so they have to be set before the filter is created from them.
  ekf_test::applySwitches(parameters, s);
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = 2;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  const EkfStateLayout& layout = ekf->layoutRef();
  EXPECT_EQ(layout.POS, 0);
  EXPECT_EQ(layout.VEL, 3);
  EXPECT_EQ(layout.ORI, 6);
  EXPECT_EQ(layout.BGA, 10);
  EXPECT_EQ(layout.BAA, 13);
  EXPECT_EQ(layout.BMA, s.bma);
  EXPECT_EQ(layout.BAT, s.bat);
  EXPECT_EQ(layout.SFT, s.sft);
  EXPECT_EQ(layout.CAM, s.inertialSize);
  // Ties the numeric values of EkfVariable to the block order: 0 is POS and 8 is CAM. Reordering
  // the enum without the layout breaks this loop.
  for (int v = 0; v <= 8; ++v) {
    const int expected[] = {0, 3, 6, 10, 13, s.bma, s.bat, s.sft, s.inertialSize};
    EXPECT_EQ(layout.index(static_cast<EkfVariable>(v)), expected[v]);
  }
  // A trail pose takes 7 entries, 3 for position and 4 for the quaternion, and a point takes 3.
  // With an inertial size of 20 this gives 20 + 21 + 6 = 47, and point slot 1 starts at 44, the
  // last three entries.
  const int dim = s.inertialSize + 7 * 3 + 3 * 2;
  EXPECT_EQ(ekf->dimension(), dim);
  EXPECT_EQ(layout.dimension(), dim);
  EXPECT_EQ(layout.positionIndex(1), s.inertialSize + 7);
  EXPECT_EQ(layout.orientationIndex(2), s.inertialSize + 17);
  EXPECT_EQ(layout.pointIndex(1), s.inertialSize + 24);
  EXPECT_EQ(ekf->pointStateIndex(1), dim - 3);

  // The state: identity orientations, a neutral accelerometer transform, zero elsewhere.
  Eigen::VectorXd x = Eigen::VectorXd::Zero(dim);
  // Quaternions are stored with w first, so the identity has its 1 at the first of the four
  // entries, here index 6.
  x(6) = 1;
  for (int k = 0; k < 3; ++k) x(layout.orientationIndex(k)) = 1;
  if (s.bat >= 0) x.segment<3>(s.bat).setOnes();
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), x));

  // A diagonal covariance of s times the squared initial deviations.
  const OdometryParameters& p = parameters.odometry;
  const double scale = p.noiseScale * p.noiseScale;
  Eigen::VectorXd variance = Eigen::VectorXd::Zero(dim);
  const auto set = [&](int start, int size, double deviation) {
    // The result is compared bit for bit below, so the order of the factors matters:
    // floating-point products grouped differently can differ in the last bit.
    variance.segment(start, size).setConstant(deviation * deviation * scale);
  };
  set(0, 3, p.initialPositionStd);
  set(3, 3, p.initialVelocityStd);
  set(6, 4, 1.0);
  set(10, 3, p.initialGyroscopeBiasStd);
  set(13, 3, p.initialAccelerometerBiasStd);
  if (s.bma >= 0) set(s.bma, 3, p.initialMagnetometerBiasStd);
  if (s.bat >= 0) set(s.bat, 3, p.initialAccelerometerTransformStd);
  if (s.sft >= 0) set(s.sft, 1, p.initialTimeShiftStd);
  // The point slots get no call to set, so their variance is expected to be exactly zero in a new
  // filter.
  for (int k = 0; k < 3; ++k) {
    set(layout.positionIndex(k), 3, p.initialCameraPosePositionStd);
    set(layout.orientationIndex(k), 4, p.initialCameraPoseOrientationStd);
  }
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->covarianceRef(), Eigen::MatrixXd(variance.asDiagonal())));

  // Accessors of absent blocks give neutral values.
  EXPECT_EQ(ekf->timeShift(), 0.0);
  EXPECT_EQ(ekf->accelerometerTransform(), Eigen::Vector3d::Ones());
  if (s.bat < 0) {
    EXPECT_EQ(ekf->accelerometerTransformVariance(), Eigen::Vector3d::Zero());
  }
  // The 0.25 is the square of the 0.5 that applySwitches sets as the magnetometer bias deviation;
  // changing it there means changing it here.
  const Eigen::Vector3d magnetometerVariance =
      s.bma >= 0 ? Eigen::Vector3d::Constant(0.25 * scale) : Eigen::Vector3d::Zero();
  EXPECT_EQ(ekf->magnetometerBiasVariance(), magnetometerVariance);

  // Before the first prediction the transition matrix's inertial block is zero.
  Eigen::MatrixXd transition = Eigen::MatrixXd::Identity(dim, dim);
  // Outside the inertial block the expected matrix stays the identity, as the trail and the points
  // carry over unchanged.
  transition.topLeftCorner(s.inertialSize, s.inertialSize).setZero();
  EXPECT_EQ(ekf->fullTransitionMatrix(), transition);
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, LayoutOfSwitches,
                         ::testing::ValuesIn(ekf_test::allSwitches()));

TEST(EkfLayout, DefaultsAndCopies) {
  const Parameters parameters;
  // The dimension 160 is 20 inertial entries plus 20 trail poses of 7, which leaves no room for a
  // point slot in the default state.
  const EkfStateLayout layout(parameters);
  EXPECT_EQ(layout.CAM, 20);
  EXPECT_EQ(layout.BAT, 16);
  EXPECT_EQ(layout.SFT, 19);
  EXPECT_EQ(layout.BMA, -1);
  EXPECT_EQ(layout.dimension(), 160);
  // The copy keeps the inertial blocks of its source and takes new counts for trail poses and
  // points, so the size becomes 20 + 4 * 7 + 5 * 3 = 63.
  const EkfStateLayout copy(layout, 4, 5);
  EXPECT_EQ(copy.CAM, 20);
  EXPECT_EQ(copy.SFT, 19);
  EXPECT_EQ(copy.cameraPoseCount(), 4);
  EXPECT_EQ(copy.pointCount(), 5);
  EXPECT_EQ(copy.dimension(), 20 + 28 + 15);
  // A positive magnetometer deviation, however small, puts BMA in.
  Parameters magnetometer;
  // The square of 1e-300 underflows to zero in a double, so the choice has to be made on the
  // deviation itself; a test on the variance would drop the block. BMA then takes index 16, ahead
  // of BAT.
  magnetometer.odometry.initialMagnetometerBiasStd = 1e-300;
  EXPECT_EQ(EkfStateLayout(magnetometer).BMA, 16);
}

TEST(EkfLayout, IndexOfAnInvalidVariableReportsAnError) {
  const Parameters parameters;
  const EkfStateLayout layout(parameters);
  ::testing::internal::CaptureStderr();
  // 9 is one past the last variable. The return value -1 is the same as for an absent block, so
  // the message on stderr is what tells the two cases apart.
  EXPECT_EQ(layout.index(static_cast<EkfVariable>(9)), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: Invalid EkfVariable for index()\n");
}

TEST(EkfConstruction, DefaultFilter) {
  const Parameters parameters;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  EXPECT_EQ(ekf->dimension(), 160);
  EXPECT_EQ(ekf->cameraPoseCount(), 20);
  // The trail has its full 20 slots from the start, while the count of timed poses begins at 1.
  EXPECT_EQ(ekf->timedPoseCount(), 1);
  EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->accelerometerTransform(), Eigen::Vector3d::Ones());
  double t = 0;
  // A failed read still writes its output: t was 0 and becomes -1, so callers must go by the
  // return value and not expect t to be kept.
  EXPECT_FALSE(ekf->time(t));
  EXPECT_EQ(t, -1.0);
  // The whole text is compared, including the rounding, the spaces and the line break before BGA.
  // There is no BMA entry because the default layout lacks that block.
  EXPECT_EQ(ekf->printCovariance(),
            "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n BGA 0 0 0  [0.05], BAA "
            "0 0 0  [0.05], BAT 1 1 1  [0.005], SFT 0  [0.005], t 0.000");
}

// Builds two filters from one parameter object. The second keeps whatever is not overwritten in
// between, such as the magnetometer bias of 10, 11, 12.
TEST(EkfConstruction, InitialValuesFromParameters) {
  Parameters parameters;
  OdometryParameters& p = parameters.odometry;
  parameters.accelerometerAdditiveBias = {0.1, 0.2, 0.3};
  parameters.gyroscopeAdditiveBias = {0.4, 0.5, 0.6};
  p.initialPosition = {1, 2, 3};
  p.initialVelocity = {4, 5, 6};
  p.initialAccelerometerBias = {7, 8, 9};
  p.initialMagnetometerBias = {10, 11, 12};
  p.initialAccelerometerTransform = {1.1, 1.2, 1.3};
  {
    const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
    EXPECT_EQ(ekf->position(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(ekf->velocity(), Eigen::Vector3d(4, 5, 6));
    // The initial bias with three values takes precedence over the additive bias 0.1, 0.2, 0.3
    // from the calibration.
    EXPECT_EQ(ekf->accelerometerBias(), Eigen::Vector3d(7, 8, 9));
    // Without three values the calibration's bias stays.
    EXPECT_EQ(ekf->gyroscopeBias(), Eigen::Vector3d(0.4, 0.5, 0.6));
    // No BMA block (zero deviation): the fixed bias is reported.
    EXPECT_EQ(ekf->layoutRef().BMA, -1);
    EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d(10, 11, 12));
    EXPECT_EQ(ekf->accelerometerTransform(), Eigen::Vector3d(1.1, 1.2, 1.3));
  }
  // Lists of any other length are ignored.
  p.initialPosition = {1, 2};
  p.initialGyroscopeBias = {1, 2, 3};
  p.initialMagnetometerBiasStd = 0.1;
  p.initialAccelerometerTransform = {1, 2, 3, 4};
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  // A list of the wrong length is dropped as a whole: {1, 2} does not become (1, 2, 0), and the
  // position falls back to zero.
  EXPECT_EQ(ekf->position(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->gyroscopeBias(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d(10, 11, 12));
  // With a positive deviation the same bias now lives in the state at BMA = 16, and the accessor
  // above reads it from there instead of from the fixed value.
  EXPECT_EQ(ekf->state().segment<3>(16), Eigen::Vector3d(10, 11, 12));
  EXPECT_EQ(ekf->accelerometerTransform(), Eigen::Vector3d::Ones());
}

TEST(EkfConstruction, RefusesTrailLengthsAndPointCountsThatGiveNoState) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 0;
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>([&] { Ekf::create(parameters); }),
            "Quorlis error: cameraTrailLength must be at least 1, got 0.");
  // A valid trail length goes back in first, so that the refusal below can come from the point
  // count alone.
  parameters.odometry.cameraTrailLength = 1;
  parameters.odometry.pointStateCount = -1;
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>([&] { Ekf::create(parameters); }),
            "Quorlis error: pointStateCount must not be negative, got -1.");
}

TEST(EkfConstruction, InertialPropagationExistsForSixSizesOnly) {
  const Parameters parameters;
  // These are the sums 16 + 3a + 3b + c with a, b and c being 0 or 1. The eight combinations give
  // six sizes because BMA and BAT are equally wide; 18 cannot arise, which is why it serves as the
  // refused size below.
  for (const int size : {16, 17, 19, 20, 22, 23}) {
    EXPECT_NE(EKFInertial::create(parameters, size, size, Eigen::MatrixXd::Zero(size, size)),
              nullptr);
  }
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { EKFInertial::create(parameters, 18, 18, Eigen::MatrixXd::Zero(18, 18)); }),
            "Quorlis error: EKFInertial support not compiled for size 18.");
}

TEST(EkfAccessors, ReadTheirBlocks) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  parameters.odometry.pointStateCount = 2;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  ekf_test::randomize(*ekf, parameters, 11);
  const Eigen::VectorXd& x = ekf->state();
  const Eigen::MatrixXd& P = ekf->covarianceRef();
  const EkfStateLayout& layout = ekf->layoutRef();
  // Pose index -1 stands for the current pose, and indices from 0 count trail poses. The
  // pose-setting operations use the same convention.
  EXPECT_EQ(ekf->cameraPosePosition(-1), ekf->position());
  EXPECT_EQ(ekf->cameraPoseOrientation(-1), ekf->orientation());
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(ekf->cameraPosePosition(k), x.segment<3>(20 + 7 * k));
    EXPECT_EQ(ekf->cameraPoseOrientation(k), x.segment<4>(20 + 7 * k + 3));
  }
  EXPECT_EQ(ekf->pointPosition(1), x.segment<3>(20 + 28 + 3));
  // Slot -1 is accepted and answered with -1, whereas slot -2 is refused with an exception, as the
  // argument test below shows.
  EXPECT_EQ(ekf->pointStateIndex(-1), -1);
  EXPECT_EQ(ekf->gyroscopeBiasVariance(), P.diagonal().segment<3>(layout.BGA));
  EXPECT_EQ(ekf->accelerometerBiasVariance(), P.diagonal().segment<3>(layout.BAA));
  EXPECT_EQ(ekf->accelerometerTransformVariance(), P.diagonal().segment<3>(layout.BAT));
  EXPECT_EQ(ekf->positionCovariance(), Eigen::Matrix3d(P.block<3, 3>(0, 0)));
  EXPECT_EQ(ekf->velocityCovariance(), Eigen::Matrix3d(P.block<3, 3>(3, 3)));
  EXPECT_EQ(ekf->timeShift(), x(19));
  EXPECT_EQ(ekf->covariance(), P);

  Eigen::VectorXd state = ekf->state();
  // Chosen for exact roots: 9 + 16 + 144 = 169 gives a speed of 13, and the horizontal part 9 + 16
  // = 25 gives 5, so plain equality can be used.
  state.segment<3>(3) = Eigen::Vector3d(3, 4, 12);
  ekf->setState(state);
  EXPECT_EQ(ekf->speed(), 13);
  EXPECT_EQ(ekf->horizontalSpeed(), 5);

  double t = 0;
  ekf->setTime(12.5);
  EXPECT_TRUE(ekf->time(t));
  EXPECT_EQ(t, 12.5);
  ekf->setStationary(true);
  EXPECT_TRUE(ekf->isStationary());
}

// Every operation that takes a pose index or a point slot refuses one outside the state and
// changes nothing.
TEST(EkfArguments, OutOfRangeIndicesAreRefusedWithoutChange) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = 1;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  ekf_test::randomize(*ekf, parameters, 5);
  const Eigen::Vector3d p(1, 2, 3);
  const Eigen::Vector4d q(1, 0, 0, 0);
  // The bad index 3 sits between two valid ones. An update that applied entries one by one before
  // checking the rest would already have used pose 0, and the snapshot comparison would catch it.
  const std::vector<PoseMeasurement> badList = {{p, q, 0}, {p, q, 3}, {p, q, 1}};
  struct Case {
    const char* message;
    std::function<void()> run;
  };
  Ekf& f = *ekf;
  // With 3 trail poses and 1 point slot, valid pose indices are -1 to 2 and the single point slot
  // is 0. The last two cases each break one size requirement of setInertialState while the other
  // holds.
  const std::vector<Case> cases = {
      {"cameraPosePosition: pose index -2 is outside -1 .. 2.", [&] { f.cameraPosePosition(-2); }},
      {"cameraPoseOrientation: pose index 3 is outside -1 .. 2.",
       [&] { f.cameraPoseOrientation(3); }},
      {"setPose: pose index 3 is outside -1 .. 2.", [&] { f.setPose(p, q, 3); }},
      {"updateHeading: pose index 7 is outside -1 .. 2.",
       [&] { f.updateHeading(p, 7, false, 10, 0.1, -1); }},
      {"updateForwardHeading: pose index -5 is outside -1 .. 2.",
       [&] { f.updateForwardHeading(-5, 10, 0.1); }},
      {"updateMagnetometerHeading: pose index 3 is outside -1 .. 2.",
       [&] { f.updateMagnetometerHeading(p, 3, 10, 0.1); }},
      {"updatePositionIsotropic: pose index 3 is outside -1 .. 2.",
       [&] { f.updatePositionIsotropic(p, 3, 0.1); }},
      {"updatePosition: pose index -2 is outside -1 .. 2.",
       [&] { f.updatePosition(p, Eigen::Matrix3d::Identity(), -2); }},
      {"updateHorizontalPosition: pose index 4 is outside -1 .. 2.",
       [&] { f.updateHorizontalPosition(p.head<2>(), Eigen::Matrix2d::Identity(), 4); }},
      {"updateAltitude: pose index 3 is outside -1 .. 2.", [&] { f.updateAltitude(3, 1, 1); }},
      {"updateOrientation: pose index 3 is outside -1 .. 2.",
       [&] { f.updateOrientation(q, 3, 0.1); }},
      {"updatePoses: pose index 3 is outside -1 .. 2.", [&] { f.updatePoses(badList, true, 1); }},
      {"updateRelativePoses: pose index 3 is outside -1 .. 2.",
       [&] { f.updateRelativePoses(badList, true, 1); }},
      {"pointPosition: point slot 1 is outside the filter's 1 point slots.",
       [&] { f.pointPosition(1); }},
      {"pointStateIndex: point slot -2 is outside the filter's 1 point slots.",
       [&] { f.pointStateIndex(-2); }},
      {"resetPoint: point slot 1 is outside the filter's 1 point slots.",
       [&] { f.resetPoint(1, p); }},
      {"addCameraPose: drop index 3 is outside -1 .. 2.", [&] { f.addCameraPose(3); }},
      {"addCameraPose: drop index -2 is outside -1 .. 2.", [&] { f.addCameraPose(-2); }},
      {"setInertialState: needs a state of at least 20 entries and a 20 x 20 covariance, got 19 "
       "and 20 x 20.",
       [&] { f.setInertialState(Eigen::VectorXd::Zero(19), Eigen::MatrixXd::Zero(20, 20)); }},
      {"setInertialState: needs a state of at least 20 entries and a 20 x 20 covariance, got 20 "
       "and 20 x 19.",
       [&] { f.setInertialState(Eigen::VectorXd::Zero(20), Eigen::MatrixXd::Zero(20, 19)); }},
  };
  for (const Case& c : cases) {
    // The snapshot is taken anew for each case, so a change is reported by the call that made it
    // and does not carry over to the cases after it.
    const ekf_test::Snapshot before(f);
    EXPECT_EQ(test_support::errorOf<std::out_of_range>(c.run),
              std::string("Quorlis error: ") + c.message);
    EXPECT_TRUE(before.unchangedIn(f)) << c.message;
  }
}

// Gives each test its own new filter with 4 trail poses and 1 point slot, 20 + 28 + 3 = 51
// entries. The parameters stay available because scale and randomize need the noise scale the
// filter was built with.
class PoseSetting : public ::testing::Test {
 protected:
  PoseSetting() {
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.pointStateCount = 1;
    ekf = Ekf::create(parameters);
  }
  double scale() const { return parameters.odometry.noiseScale * parameters.odometry.noiseScale; }

  Parameters parameters;
  std::unique_ptr<Ekf> ekf;
};

TEST_F(PoseSetting, InitializePoseGivesTheOrientationPrior) {
  std::mt19937 generator(1);
  // Draws a random state merely to borrow its unit quaternion at ORI; the filter itself is not
  // modified.
  const Eigen::Vector4d q = ekf_test::randomState(*ekf, generator).segment<4>(6);
  const double variance = parameters.odometry.initialOrientationStd *
                          parameters.odometry.initialOrientationStd * scale();
  const Eigen::MatrixXd before = ekf->covarianceRef();
  ekf->initializePose(Eigen::Vector3d(1, 0, 0), q, true);
  // Isotropic: the same variance on every component whatever q.
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef().block<4, 4>(6, 6),
                                         variance * Eigen::Matrix4d::Identity()),
            1e-14);
  // setPose turns by q* ⊗ q, the identity up to rounding.
  EXPECT_LT((ekf->orientation() - q).norm(), 1e-15);
  for (int k = 0; k < 4; ++k) {
    EXPECT_LT((ekf->cameraPoseOrientation(k) - q).norm(), 1e-15);
    // A trail at the origin follows the current position.
    EXPECT_LT((ekf->cameraPosePosition(k) - Eigen::Vector3d(1, 0, 0)).norm(), 1e-15);
  }
  EXPECT_EQ(ekf->velocity(), Eigen::Vector3d::Zero());
  // Only the orientation block changed (up to the rounding of the identity turn).
  Eigen::MatrixXd rest = ekf->covarianceRef() - before;
  // Clears the block that is meant to change, so that the largest remaining entry measures what
  // leaked into other variances or correlations.
  rest.block<4, 4>(6, 6).setZero();
  EXPECT_LT(rest.cwiseAbs().maxCoeff(), 1e-9 * before.cwiseAbs().maxCoeff());

  // Not isotropic, identity q: the vertical rotation is held, the tilt stays uncertain.
  ekf->initializePose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
  // Around the identity, w hardly changes for a small rotation, x and y carry the tilt and z the
  // turn about the vertical. Hence w gets a tiny factor, the tilt the full variance and z the yaw
  // ratio.
  const Eigen::Vector4d shape(1e-6, 1, 1, parameters.odometry.initialYawVarianceRatio);
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef().block<4, 4>(6, 6),
                                         Eigen::Matrix4d((variance * shape).asDiagonal())),
            1e-15);
}

TEST_F(PoseSetting, InitializePoseAndVelocitySetsAnUnscaledVelocityVariance) {
  const Eigen::Matrix3d before = ekf->velocityCovariance();
  ekf->initializePoseAndVelocity(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0),
                                 Eigen::Vector3d(4, 5, 6), true, 0);
  EXPECT_EQ(ekf->velocity(), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(ekf->position(), Eigen::Vector3d(1, 2, 3));
  // A velocity deviation of 0 means the velocity is set but its covariance is kept. Exact equality
  // works because the filter already has the identity orientation, so the pose change brings in no
  // turn.
  EXPECT_EQ(ekf->velocityCovariance(), before);
  ekf->initializePoseAndVelocity(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0),
                                 Eigen::Vector3d(4, 5, 6), true, 0.5);
  // 0.5 squared is 0.25, without the noiseScale factor that the initial variances carry.
  EXPECT_EQ(ekf->velocityCovariance(), 0.25 * Eigen::Matrix3d::Identity());
}

TEST_F(PoseSetting, SetPositionMovesTheTrailAlong) {
  ekf_test::randomize(*ekf, parameters, 2);
  const Eigen::VectorXd before = ekf->state();
  const Eigen::MatrixXd covariance = ekf->covarianceRef();
  const Eigen::Vector3d target(5, -6, 7);
  ekf->setPosition(target);
  EXPECT_EQ(ekf->position(), target);
  // The trail is shifted by the same offset as the current position, which keeps the relative
  // positions. The offset is a rounded difference, hence a tolerance for the trail but equality
  // for the current position.
  const Eigen::Vector3d offset = target - before.segment<3>(0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_LT((ekf->cameraPosePosition(k) - before.segment<3>(20 + 7 * k) - offset).norm(), 1e-14);
  }
  // Adding a constant to the positions does not alter their uncertainty, so the covariance must
  // stay equal entry by entry.
  EXPECT_EQ(ekf->covarianceRef(), covariance);
}

TEST_F(PoseSetting, SetPoseOnTheCurrentPoseItselfChangesNothing) {
  ekf_test::randomize(*ekf, parameters, 3);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covarianceRef();
  // The turn is the product of the conjugate orientation with itself, which is the identity just
  // up to rounding; that is why state and covariance are compared with a tolerance.
  ekf->setPose(ekf->position(), ekf->orientation(), -1);
  EXPECT_LT((ekf->state() - x).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef(), P), 1e-14);
}

TEST_F(PoseSetting, SetPoseOnATrailPoseMovesEverythingRigidly) {
  ekf_test::randomize(*ekf, parameters, 4);
  std::mt19937 generator(9);
  const Eigen::Vector4d q = ekf_test::randomState(*ekf, generator).segment<4>(6);
  const Eigen::Vector3d p(3, -1, 2);
  // A copy from before the call; the expected motion is computed from it, since the filter's own
  // state has changed afterwards.
  const Eigen::VectorXd x = ekf->state();
  const EkfStateLayout& layout = ekf->layoutRef();
  ekf->setPose(p, q, 2);
  EXPECT_LT((ekf->cameraPosePosition(2) - p).norm(), 1e-13);
  EXPECT_LT((ekf->cameraPoseOrientation(2) - q).norm(), 1e-14);

  // The rigid motion: positions p' = Rᵀ p + t, velocity Rᵀ v, orientations q ⊗ dq.
  const Eigen::Vector4d q0 = x.segment<4>(layout.orientationIndex(2));
  // The constructor of Quaterniond takes w first, like the state, but its internal storage puts w
  // last. Mapping the four entries directly would permute them, so they are passed one by one.
  const Eigen::Quaterniond reference(q0(0), q0(1), q0(2), q0(3)), target(q(0), q(1), q(2), q(3));
  // With unit quaternions, q0 ⊗ (q0* ⊗ q) = q, so multiplying by dq on the right takes trail pose
  // 2 exactly to its target. Applying Rᵀ to the vectors matches this: R(qk ⊗ dq) Rᵀ v = R(qk) v,
  // so the velocity as seen through the orientation stays the same.
  const Eigen::Quaterniond dq = reference.conjugate() * target;
  const Eigen::Matrix3d r = dq.toRotationMatrix();
  // Solved from the condition that trail pose 2 lands on p; the same t then has to fit the other
  // poses.
  const Eigen::Vector3d t = p - r.transpose() * x.segment<3>(layout.positionIndex(2));
  // Starts at -1 so that the current pose is checked by the same formula as the trail.
  for (int k = -1; k < 4; ++k) {
    EXPECT_LT(
        (ekf->cameraPosePosition(k) - (r.transpose() * x.segment<3>(layout.positionIndex(k)) + t))
            .norm(),
        1e-13)
        << k;
    const Eigen::Vector4d qk = x.segment<4>(layout.orientationIndex(k));
    const Eigen::Quaterniond turned = Eigen::Quaterniond(qk(0), qk(1), qk(2), qk(3)) * dq;
    EXPECT_LT((ekf->cameraPoseOrientation(k) -
               Eigen::Vector4d(turned.w(), turned.x(), turned.y(), turned.z()))
                  .norm(),
              1e-14)
        << k;
  }
  // The velocity is a direction, so it is turned but does not receive the translation t.
  EXPECT_LT((ekf->velocity() - r.transpose() * x.segment<3>(3)).norm(), 1e-14);
  // Biases, calibration and point slots are untouched.
  EXPECT_EQ(ekf->state().segment(10, 10), x.segment(10, 10));
  // The point slot keeps its coordinates even though the poses move, so setPose does not carry
  // stored points along with the trail.
  EXPECT_EQ(ekf->pointPosition(0), x.segment<3>(layout.pointIndex(0)));
}

}  // namespace
}  // namespace odometry
