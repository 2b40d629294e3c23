// The camera-pose trail: insertion and removal as exact selections, trail times, conditioning on
// the oldest pose, and the covariance resets of point slots and IMU biases.

#include <random>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/support/error_text.h"

namespace odometry {
namespace {

// Tests how the filter's state, covariance and time stamps change when camera poses enter or leave
// the trail, when the filter conditions on the oldest pose, and when point slots or bias
// covariances are reset. The fixture sizes and randomizes a filter. A test then usually takes a
// snapshot just before the operation and compares the result with a row selection or an expected
// matrix built from that snapshot. Most comparisons are bit-exact, because these operations copy
// or zero entries; only the Schur complement gets a rounding tolerance.
constexpr int kTrail = 5;
constexpr int kPoints = 2;

class Trail : public ::testing::Test {
 protected:
  // The trail length and point count must be set before create(), since they fix the state
  // dimension. setTime gives the clock a value without a prediction; a filter that has no time yet
  // throws on addCameraPose.
  Trail() {
    parameters.odometry.cameraTrailLength = kTrail;
    parameters.odometry.pointStateCount = kPoints;
    ekf = Ekf::create(parameters);
    ekf_test::randomize(*ekf, parameters, 61);
    ekf->setTime(100.0);
  }
  double scale() const { return parameters.odometry.noiseScale * parameters.odometry.noiseScale; }
  // Index of the first trail row. Slot j covers the seven rows from n() + 7 * j, position (3) then
  // quaternion (4), and the 3 * kPoints point rows follow the last slot.
  int n() const { return ekf->layoutRef().CAM; }
  int dim() const { return ekf->dimension(); }
  // Moves the filter clock on by predicting at rest.
  void advance(double t) { ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), t); }

  // Checks x' = x(src) and P'(a, b) = P(src(a), src(b)) bit for bit, zero where a row has no
  // source, plus `added` on the diagonal of `noisy` rows.
  void expectSelection(const ekf_test::Snapshot& before, const std::vector<int>& src,
                       const std::vector<bool>& noisy, double added) {
    // The snapshot must predate the operation under test, because the filter is read here in its
    // current state. A failed ASSERT leaves only this helper, so the calling test still runs its
    // remaining checks.
    const Eigen::VectorXd& x = ekf->state();
    const Eigen::MatrixXd& P = ekf->covarianceRef();
    for (int a = 0; a < dim(); ++a) {
      ASSERT_TRUE(src[a] < 0 ? x(a) == 0 : ekf_test::sameBits(x(a), before.x(src[a])))
          << "state " << a;
      for (int b = 0; b < dim(); ++b) {
        const bool none = src[a] < 0 || src[b] < 0;
        double expected = none ? 0.0 : before.P(src[a], src[b]);
        // The noise is added to the copied value in double precision, so the bitwise comparison
        // also covers the rounding of that sum.
        if (a == b && noisy[a]) expected += added;
        ASSERT_TRUE(none ? P(a, b) == 0 : ekf_test::sameBits(P(a, b), expected))
            << "covariance (" << a << ", " << b << "): " << P(a, b) << " vs " << expected;
      }
    }
  }

  // The source rows of the insertion that gives up slot k.
  std::vector<int> insertionSources(int k) const {
    // Starts from the identity, so rows not overwritten below keep their own value: the current
    // state, the slots older than k, and the points.
    std::vector<int> src(dim());
    for (int r = 0; r < dim(); ++r) src[r] = r;
    // Slot 0 takes the current position (rows 0 to 2) and, on the next line, the current
    // quaternion (rows 6 to 9).
    for (int j = 0; j < 3; ++j) src[n() + j] = j;
    for (int j = 0; j < 4; ++j) src[n() + 3 + j] = 6 + j;
    // Slots 0 to k - 1 move one slot back and overwrite slot k. With k = 2, old slots 0 and 1 land
    // in 1 and 2 while 3 and 4 stay; with k = 0 nothing shifts and only the newest pose is
    // replaced.
    for (int r = n(); r < n() + 7 * k; ++r) src[r + 7] = r;
    return src;
  }

  Parameters parameters;
  std::unique_ptr<Ekf> ekf;
};

TEST_F(Trail, InsertionCopiesTheCurrentPoseAsAnExactSelection) {
  std::vector<bool> noisy(dim(), false);
  for (int r = n(); r < n() + 7; ++r) noisy[r] = true;
  const double added = 1e-12 * scale();
  // Pins the default noiseScale: 2.5e-7 / 1e-12 is 2.5e5, or 500 squared. The literal 2.5e9 in
  // later tests rests on the same default, being 1e4 * 2.5e5.
  EXPECT_EQ(added, 2.5e-7);
  for (int i = 0; i < kTrail; ++i) {
    advance(100.0 + 0.05 * (i + 1));
    // Taken after advance(), because the prediction itself changes state and covariance and only
    // the insertion is to be compared.
    const ekf_test::Snapshot predicted(*ekf);
    ekf->addCameraPose(-1);
    // Not full yet: the last slot, not in use, is given up and no time stamp is erased.
    expectSelection(predicted, insertionSources(kTrail - 1), noisy, added);
    // The count includes the current pose, so the first insertion gives 2 and a full trail gives
    // kTrail + 1.
    EXPECT_EQ(ekf->timedPoseCount(), i + 2);
    EXPECT_EQ(ekf->cameraPoseTime(0), 100.0 + 0.05 * (i + 1));
    EXPECT_EQ(ekf->cameraPoseTime(i), 100.05);
  }
  // Full: the oldest time stamp goes, the length stays.
  advance(101.0);
  ekf->addCameraPose(-1);
  EXPECT_EQ(ekf->timedPoseCount(), kTrail + 1);
  EXPECT_EQ(ekf->cameraPoseTime(0), 101.0);
  // The stamp 100.05 has dropped out, which leaves the second insertion, 100.1, as the oldest.
  EXPECT_EQ(ekf->cameraPoseTime(kTrail - 1), 100.1);
}

TEST_F(Trail, InsertionGivingUpAnInnerSlotShiftsOnlyTheNewerOnes) {
  for (int i = 0; i < kTrail; ++i) {
    advance(100.0 + i + 1);
    ekf->addCameraPose(-1);
  }
  advance(110.0);
  const ekf_test::Snapshot before(*ekf);
  ekf->addCameraPose(2);
  std::vector<bool> noisy(dim(), false);
  for (int r = n(); r < n() + 7; ++r) noisy[r] = true;
  expectSelection(before, insertionSources(2), noisy, 1e-12 * scale());
  // Times were 105 104 103 102 101: pose 2 (103) is given up.
  const double times[] = {110, 105, 104, 102, 101};
  for (int k = 0; k < kTrail; ++k) EXPECT_EQ(ekf->cameraPoseTime(k), times[k]) << k;
}

TEST_F(Trail, TheNewPoseIsFullyCorrelatedWithTheCurrentPose) {
  advance(100.5);
  ekf->addCameraPose(-1);
  const Eigen::MatrixXd& P = ekf->covarianceRef();
  EXPECT_EQ(ekf->cameraPosePosition(0), ekf->position());
  EXPECT_EQ(ekf->cameraPoseOrientation(0), ekf->orientation());
  // These blocks pair the new pose with the current one and lie off the diagonal, so the insertion
  // noise does not touch them and equality is exact.
  EXPECT_EQ(P.block(n(), 0, 3, 3), P.block(0, 0, 3, 3));
  EXPECT_EQ(P.block(n() + 3, 6, 4, 4), P.block(6, 6, 4, 4));
}

TEST_F(Trail, RemovalShiftsTheTrailForwardAndEmptiesTheLastSlot) {
  for (int i = 0; i < kTrail; ++i) {
    advance(100.0 + i + 1);
    ekf->addCameraPose(-1);
  }
  const ekf_test::Snapshot before(*ekf);
  ekf->removeNewestCameraPose();
  std::vector<int> src(dim());
  for (int r = 0; r < dim(); ++r) src[r] = r;
  for (int r = n(); r < n() + 7 * kTrail; ++r) {
    // The bound keeps the last slot from pulling in the point rows behind the trail; its seven
    // rows get -1, meaning zero state and zero covariance.
    src[r] = r + 7 < n() + 7 * kTrail ? r + 7 : -1;
  }
  expectSelection(before, src, std::vector<bool>(dim(), false), 0);
  EXPECT_EQ(ekf->cameraPoseOrientation(kTrail - 1), Eigen::Vector4d::Zero());
  EXPECT_EQ(ekf->timedPoseCount(), kTrail);
  EXPECT_EQ(ekf->cameraPoseTime(0), 104.0);
}

TEST_F(Trail, InvalidTrailOperationsChangeNothing) {
  const std::unique_ptr<Ekf> unstarted = Ekf::create(parameters);
  const ekf_test::Snapshot fresh(*unstarted);
  // Before the first prediction there is no time for a trail pose.
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { unstarted->addCameraPose(-1); }),
            "Quorlis error: x:1376");
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { unstarted->cameraPoseTime(-1); }),
            "Quorlis error: x:881");
  EXPECT_TRUE(fresh.unchangedIn(*unstarted));

  const ekf_test::Snapshot before(*ekf);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { ekf->removeNewestCameraPose(); }),
            "Quorlis error: removeNewestCameraPose: the camera-pose trail holds no pose.");
  // Valid slots end at kTrail - 1, and -1 selects the last one.
  EXPECT_THROW(ekf->addCameraPose(kTrail), std::out_of_range);
  EXPECT_TRUE(before.unchangedIn(*ekf));
  // Index -1 reads the filter clock, here still the value set by the fixture.
  EXPECT_EQ(ekf->cameraPoseTime(-1), 100.0);
  ekf->addCameraPose(-1);
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { ekf->cameraPoseTime(1); }),
            "Quorlis error: cameraPoseTime: trail slot 1 is not in use (1 in use).");
  EXPECT_THROW(ekf->cameraPoseTime(-2), std::out_of_range);
}

TEST_F(Trail, InsertionMatrixIsTheDenseSelectionOfTheLastSlot) {
  const Eigen::MatrixXd T = ekf->trailInsertionMatrix();
  const std::vector<int> src = insertionSources(kTrail - 1);
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(dim(), dim());
  // Each row holds a single 1 in its source column, so T * x and T * P * Tᵀ carry out the
  // selection. Insertion gives every row a source, so src[r] is never -1 here.
  for (int r = 0; r < dim(); ++r) expected(r, src[r]) = 1;
  EXPECT_EQ(T, expected);
}

TEST_F(Trail, ConditioningOnTheOldestPoseIsTheSchurComplement) {
  for (int i = 0; i < kTrail - 1; ++i) {
    advance(100.0 + i + 1);
    ekf->addCameraPose(-1);
  }
  // Not full: a warning and no change.
  const ekf_test::Snapshot notFull(*ekf);
  ::testing::internal::CaptureStderr();
  ekf->conditionOnLastPose();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
  EXPECT_TRUE(notFull.unchangedIn(*ekf));

  advance(110.0);
  ekf->addCameraPose(-1);
  const ekf_test::Snapshot before(*ekf);
  ekf->conditionOnLastPose();
  // First row of the oldest slot; the rows before it are the ones that get conditioned, and the
  // point rows begin at last + 7.
  const int last = n() + 7 * (kTrail - 1);
  const Eigen::MatrixXd& P = ekf->covarianceRef();
  EXPECT_TRUE(P.block(0, last, last, 7).isZero(0));
  EXPECT_TRUE(P.block(last, 0, 7, last).isZero(0));
  // The slot is left uncorrelated with what precedes it and with a wide prior, 1e4 in units of
  // scale().
  EXPECT_EQ(P.block(last, last, 7, 7), 2.5e9 * Eigen::MatrixXd::Identity(7, 7));
  const Eigen::MatrixXd lastInverse =
      before.P.block(last, last, 7, 7).ldlt().solve(Eigen::MatrixXd::Identity(7, 7));
  const Eigen::MatrixXd schur =
      before.P.topLeftCorner(last, last) -
      before.P.block(0, last, last, 7) * lastInverse * before.P.block(last, 0, 7, last);
  EXPECT_LT((P.topLeftCorner(last, last) - schur).cwiseAbs().maxCoeff(),
            1e-9 * schur.cwiseAbs().maxCoeff());
  // The point slots behind the pose are left alone, rows and columns.
  EXPECT_EQ(P.bottomRows(3 * kPoints), before.P.bottomRows(3 * kPoints));
  EXPECT_EQ(P.rightCols(3 * kPoints), before.P.rightCols(3 * kPoints));
  EXPECT_EQ(ekf->state(), before.x);
  // The count falls from kTrail + 1 to kTrail: the oldest time stamp is dropped although the state
  // vector keeps its values.
  EXPECT_EQ(ekf->timedPoseCount(), kTrail);
  EXPECT_EQ(ekf->cameraPoseTime(0), 110.0);

  // With no correlation left, conditioning again changes nothing in front of the pose.
  advance(111.0);
  // Fills the slot just freed. Without this insertion the trail would not be full and
  // conditionOnLastPose would be skipped, so the check below would pass without testing anything.
  ekf->addCameraPose(-1);
  Eigen::MatrixXd uncorrelated = ekf->covarianceRef();
  uncorrelated.block(0, last, last, 7).setZero();
  uncorrelated.block(last, 0, 7, last).setZero();
  ekf->setCovariance(uncorrelated);
  ekf->conditionOnLastPose();
  EXPECT_EQ(ekf->covarianceRef().topLeftCorner(last, last), uncorrelated.topLeftCorner(last, last));
}

TEST_F(Trail, PointSlotsKeepTheirStateThroughTrailChanges) {
  // Both values are copied out of the filter, so they keep the contents from before the trail
  // changes.
  const Eigen::VectorXd x = ekf->state().tail(3 * kPoints);
  const Eigen::MatrixXd block = ekf->covarianceRef().bottomRightCorner(3 * kPoints, 3 * kPoints);
  advance(100.5);
  ekf->addCameraPose(-1);
  // Gives up slot 0, so the pose inserted one line earlier is replaced and no other slot shifts.
  ekf->addCameraPose(0);
  ekf->removeNewestCameraPose();
  EXPECT_EQ(ekf->state().tail(3 * kPoints), x);
  EXPECT_EQ(ekf->covarianceRef().bottomRightCorner(3 * kPoints, 3 * kPoints), block);
}

TEST_F(Trail, ResetPointGivesAFreshUncorrelatedPrior) {
  const ekf_test::Snapshot before(*ekf);
  const Eigen::Vector3d point(1, 2, 3);
  ekf->resetPoint(1, point);
  // With two point slots, slot 1 occupies the last three rows of the state.
  const int b = ekf->pointStateIndex(1);
  EXPECT_EQ(b, dim() - 3);
  EXPECT_EQ(ekf->pointPosition(1), point);
  Eigen::VectorXd x = before.x;
  x.segment<3>(b) = point;
  EXPECT_EQ(ekf->state(), x);
  // The expected matrix is the old one with the point's cross terms cleared and a new diagonal
  // block, so a change to any other entry fails the comparison.
  Eigen::MatrixXd P = before.P;
  P.middleRows(b, 3).setZero();
  P.middleCols(b, 3).setZero();
  P.block<3, 3>(b, b) = 2.5e9 * Eigen::Matrix3d::Identity();
  EXPECT_EQ(ekf->covarianceRef(), P);
}

TEST(ImuBiasCovariance, ClearingZeroesExactlyTheBiasRowsAndColumns) {
  for (const bool transform : {false, true}) {
    Parameters parameters;
    parameters.odometry.cameraTrailLength = 2;
    // Runs the test with and without the BAT block, whose index is used only when this deviation
    // is non-zero.
    parameters.odometry.initialAccelerometerTransformStd = transform ? 1e-5 : 0;
    parameters.odometry.initialMagnetometerBiasStd = 0.1;
    const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
    ekf_test::randomize(*ekf, parameters, 71);
    const ekf_test::Snapshot before(*ekf);
    ekf->clearImuBiasCovariance();
    Eigen::MatrixXd P = before.P;
    // BGA and BAA, and BAT when present; the magnetometer bias keeps its covariance.
    std::vector<int> cleared = {10, 13};
    if (transform) cleared.push_back(ekf->layoutRef().BAT);
    for (const int start : cleared) {
      P.middleRows(start, 3).setZero();
      P.middleCols(start, 3).setZero();
    }
    EXPECT_EQ(ekf->covarianceRef(), P) << transform;
    EXPECT_EQ(ekf->state(), before.x);
  }
}

}  // namespace
}  // namespace odometry
