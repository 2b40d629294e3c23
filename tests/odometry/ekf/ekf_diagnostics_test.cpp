// Covariance checks, the summary text, and the transfer of the inertial state between filters.

#include <limits>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"

namespace odometry {
namespace {

// Exercises the filter's reporting and housekeeping through its public interface. The fixture
// builds a filter from default parameters, its tests write chosen numbers into the state or
// covariance, and the summary text, definiteness check or symmetrized matrix is compared with
// hand-derived results. The last two tests build their own filters, fill them with random values
// and move the leading 20 state entries, with their covariance corner, out of one filter and into
// the same or another one.
class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() : ekf(Ekf::create(parameters)) {}
  // Reads the whole state and covariance, edits one segment and writes both back, because the
  // setters take complete objects. Off-diagonal covariances keep their values, so the result need
  // not be positive semi-definite.
  void setBlock(int start, const Eigen::VectorXd& values, const Eigen::VectorXd& variances) {
    Eigen::VectorXd x = ekf->state();
    Eigen::MatrixXd P = ekf->covarianceRef();
    x.segment(start, values.size()) = values;
    P.diagonal().segment(start, variances.size()) = variances;
    ekf->setState(x);
    ekf->setCovariance(P);
  }

  // Must stay declared before ekf: members are initialized in declaration order, and the
  // constructor creates the filter from these parameters.
  Parameters parameters;
  std::unique_ptr<Ekf> ekf;
};

TEST_F(Diagnostics, SummaryWritesValuesAndTheLargestDeviationOfEachBlock) {
  // The bracket shows the square root of the block's largest variance: of 0.04, 0.01 and 0.09 the
  // last wins, giving 0.3.
  setBlock(0, Eigen::Vector3d(1.5, -0.25, 0.001), Eigen::Vector3d(0.04, 0.01, 0.09));
  const std::string text = ekf->printCovariance();
  EXPECT_EQ(text.substr(0, 30), "POS 1.5 -0.25 0.001  [0.3], VE");
  EXPECT_EQ(text.substr(text.size() - 7), "t 0.000");
}

TEST_F(Diagnostics, SummaryMarksNegativeVariancesAndStationarity) {
  // The negative variance adds the marker but does not hide the deviation: the largest variance,
  // 2500, still prints as 50.
  setBlock(3, Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(-1, 4, 2500));
  ekf->setStationary(true);
  const std::string text = ekf->printCovariance();
  EXPECT_NE(text.find(", VEL 0 0 0  [NEGATIVE VARIANCE]  [50], ORI"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 15), "t 0.000 [stat.]");
  // A block of negative variances only shows the stream's NaN.
  setBlock(3, Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(-1, -4, -2));
  const std::string nan = ekf->printCovariance();
  // The text is searched in two pieces, up to the bracket and from "nan" on, so a minus sign
  // printed before the NaN is accepted too.
  EXPECT_NE(nan.find("VEL 0 0 0  [NEGATIVE VARIANCE]  ["), std::string::npos) << nan;
  EXPECT_NE(nan.find("nan], ORI"), std::string::npos) << nan;
}

TEST_F(Diagnostics, SummaryLeavesAbsentBlocksOutAndShowsTheElapsedTime) {
  parameters.odometry.estimateTimeShift = false;
  parameters.odometry.initialAccelerometerTransformStd = 0;
  // The fixture's filter was created before these parameters changed, so a new one is needed for
  // the two blocks to disappear.
  ekf = Ekf::create(parameters);
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 100.0);
  // The first prediction's time is the origin of the elapsed time: 112.3456 - 100 = 12.3456,
  // printed as 12.346.
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 112.3456);
  const std::string text = ekf->printCovariance();
  EXPECT_EQ(text.find("BAT"), std::string::npos);
  EXPECT_EQ(text.find("SFT"), std::string::npos);
  const std::string end = ", BAA 0 0 0  [0.05], t 12.346";
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

TEST_F(Diagnostics, PositiveSemiDefinitenessHasNoTolerance) {
  // The zero variance is the boundary case: a zero eigenvalue still counts as semi-definite.
  ekf->setCovariance(Eigen::Vector3d(1, 0, 2).asDiagonal().toDenseMatrix());
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  // The rotation mixes the axes, so the eigenvalue -1e-12 shows up in no diagonal entry and has to
  // be found by the decomposition.
  const Eigen::Matrix3d negative =
      turn * Eigen::Vector3d(1, -1e-12, 2).asDiagonal() * turn.transpose();
  ekf->setCovariance(negative);
  EXPECT_FALSE(ekf->isPositiveSemiDefinite());
  // Only the lower triangle is read.
  Eigen::Matrix3d lower = Eigen::Matrix3d::Identity();
  // Were this entry read as part of a symmetric matrix, the eigenvalues would include 1 - 100 =
  // -99 and the check would fail.
  lower(0, 2) = 100;
  ekf->setCovariance(lower);
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  EXPECT_EQ(ekf->covariance(), lower);
  // A NaN keeps the eigen solver from converging: a warning and false.
  lower(2, 0) = std::numeric_limits<double>::quiet_NaN();
  ekf->setCovariance(lower);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ekf->isPositiveSemiDefinite());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: isPositiveSemiDefinite(): EigenSolver failed.\n");
}

// Every entry, also in partial tiles at the edges of a size that is no multiple of the tile.
TEST_F(Diagnostics, SymmetrizationAveragesThePairs) {
  std::mt19937 generator(2);
  std::normal_distribution<double> normal;
  for (const int n : {160, 163}) {
    Eigen::MatrixXd asymmetric(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) asymmetric(i, j) = normal(generator);
    }
    ekf->setCovariance(asymmetric);
    ekf->symmetrizeCovariance();
    const Eigen::MatrixXd& P = ekf->covarianceRef();
    EXPECT_EQ(P, P.transpose());
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Exact equality is justified: the sum has the same bits in either order, and halving it
        // does not round here.
        ASSERT_EQ(P(i, j), (asymmetric(i, j) + asymmetric(j, i)) * 0.5)
            << n << " " << i << " " << j;
      }
    }
    EXPECT_EQ(P(5, 5), asymmetric(5, 5));
  }
}

TEST(InertialStateTransfer, RoundTripEmptiesOnlyTheTrailTimes) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  ekf_test::randomize(*ekf, parameters, 8);
  ekf->setTime(1.0);
  ekf->addCameraPose(-1);
  ekf->addCameraPose(-1);
  EXPECT_EQ(ekf->timedPoseCount(), 3);
  // Taken after the poses are added, so that any later difference comes from the transfer alone.
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covarianceRef();
  // The outputs leave with the inertial size, whatever they came with.
  Eigen::VectorXd state = Eigen::VectorXd::Ones(3);
  Eigen::MatrixXd covariance = Eigen::MatrixXd::Ones(50, 2);
  ekf->getInertialState(state, covariance);
  EXPECT_EQ(state, x.head(20));
  EXPECT_EQ(covariance, P.topLeftCorner(20, 20));
  ekf->setInertialState(state, covariance);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), x));
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->covarianceRef(), P));
  // Down from 3, while the comparisons above show that the stored trail values and their
  // covariances stay.
  EXPECT_EQ(ekf->timedPoseCount(), 1);
}

TEST(InertialStateTransfer, CopiesOnlyTheInertialPartIntoAnotherFilter) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  const std::unique_ptr<Ekf> main = Ekf::create(parameters);
  const std::unique_ptr<Ekf> other = Ekf::create(parameters);
  ekf_test::randomize(*main, parameters, 9);
  ekf_test::randomize(*other, parameters, 10);
  const Eigen::VectorXd otherState = other->state();
  const Eigen::MatrixXd otherCovariance = other->covarianceRef();
  Eigen::VectorXd state;
  Eigen::MatrixXd covariance;
  main->getInertialState(state, covariance);
  // A larger matrix is read with its own row count as column stride.
  Eigen::MatrixXd padded = Eigen::MatrixXd::Constant(25, 22, 7.0);
  // With a stride of 20 instead of 25, the second column would start at a 7 in row 20 of the
  // first, so a wrong stride becomes visible.
  padded.topLeftCorner(20, 20) = covariance;
  other->setInertialState(state, padded);
  EXPECT_EQ(other->state().head(20), main->state().head(20));
  EXPECT_EQ(other->state().tail(21), otherState.tail(21));
  EXPECT_EQ(other->covarianceRef().topLeftCorner(20, 20),
            main->covarianceRef().topLeftCorner(20, 20));
  // These columns include the cross-covariances between the inertial part and the trail: the
  // receiving filter keeps its own.
  EXPECT_EQ(other->covarianceRef().rightCols(21), otherCovariance.rightCols(21));
  EXPECT_EQ(other->covarianceRef().bottomRows(21), otherCovariance.bottomRows(21));
}

}  // namespace
}  // namespace odometry
