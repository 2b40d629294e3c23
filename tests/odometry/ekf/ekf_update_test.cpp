// The Kalman update core: gain, correction, simple and Joseph covariance forms, chi-square tests,
// renormalisation, and the stacked isotropic-noise test and update.

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <utility>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "odometry/ekf/internal/kalman_update.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "util/chi_square.h"

namespace odometry {
namespace {

class UpdateCore : public ::testing::Test {
 protected:
  UpdateCore() {
    parameters.odometry.cameraTrailLength = 4;
    ekf = Ekf::create(parameters);
    ekf_test::randomize(*ekf, parameters, 21);
  }
  double scale() const { return parameters.odometry.noiseScale * parameters.odometry.noiseScale; }

  // m rows over the first k state entries, and a noise matrix scaled like the filter's.
  Eigen::MatrixXd randomJacobian(int m, int k, unsigned seed) const {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd H(m, k);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < k; ++j) H(i, j) = normal(generator);
    }
    return H;
  }
  Eigen::MatrixXd randomNoise(int m, unsigned seed) const {
    std::mt19937 generator(seed);
    return ekf_test::randomCovariance(m, generator, 1e-4 * scale());
  }

  Parameters parameters;
  std::unique_ptr<Ekf> ekf;
};

TEST_F(UpdateCore, LinearUpdateIsTheTextbookUpdateOverAPartialJacobian) {
  const int k = 24, m = 5;
  const Eigen::MatrixXd H = randomJacobian(m, k, 1);
  const Eigen::MatrixXd R = randomNoise(m, 2);
  const Eigen::VectorXd z = Eigen::VectorXd::LinSpaced(m, -1, 1);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covarianceRef();
  Eigen::MatrixXd H0 = Eigen::MatrixXd::Zero(m, ekf->dimension());
  H0.leftCols(k) = H;
  const Eigen::MatrixXd K = P * H0.transpose() * (H0 * P * H0.transpose() + R).inverse();
  Eigen::VectorXd expected = x + K * (z - H0 * x);
  expected.segment<4>(6).normalize();
  ekf->updateLinear(z, H, R);
  EXPECT_LT(ekf_test::relativeDifference(ekf->state(), expected), 1e-12);
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef(), P - K * H0 * P), 1e-12);
  // Entries past the Jacobian's columns are corrected through their covariance.
  EXPECT_NE(ekf->state().tail(ekf->dimension() - k), x.tail(ekf->dimension() - k));
  // Only the current orientation is renormalised; trail quaternions keep their corrected length.
  EXPECT_NEAR(ekf->orientation().norm(), 1, 1e-15);
  EXPECT_GT(std::abs(ekf->cameraPoseOrientation(0).norm() - 1), 1e-9);
  ekf->normalizeQuaternions(false);
  for (int i = -1; i < ekf->cameraPoseCount(); ++i) {
    EXPECT_NEAR(ekf->cameraPoseOrientation(i).norm(), 1, 1e-15);
  }
}

TEST_F(UpdateCore, InnovationUpdateMatchesTheLinearUpdate) {
  const std::unique_ptr<Ekf> twin = Ekf::create(parameters);
  ekf_test::randomize(*twin, parameters, 21);
  const Eigen::MatrixXd H = randomJacobian(3, 30, 3);
  const Eigen::MatrixXd R = randomNoise(3, 4);
  const Eigen::VectorXd z(Eigen::Vector3d(0.1, 0.2, -0.3));
  ekf->updateLinear(z, H, R);
  twin->updateWithInnovation(z - H * twin->state().head(30), H, R);
  EXPECT_LT(ekf_test::relativeDifference(ekf->state(), twin->state()), 1e-14);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->covarianceRef(), twin->covarianceRef()));
}

// The Joseph form gives the same state bit for bit and the same covariance up to rounding.
TEST_F(UpdateCore, JosephAndSimpleFormsAgree) {
  Parameters joseph = parameters;
  joseph.odometry.useJosephForm = true;
  const std::unique_ptr<Ekf> twin = Ekf::create(joseph);
  const Eigen::MatrixXd H = randomJacobian(6, 40, 5);
  const Eigen::MatrixXd R = randomNoise(6, 6);
  const Eigen::VectorXd z = Eigen::VectorXd::LinSpaced(6, -0.5, 0.5);
  const Eigen::VectorXd observed = Eigen::VectorXd::LinSpaced(6, 0.1, 0.2);
  const std::vector<std::function<void(Ekf&)>> updates = {
      [&](Ekf& f) { f.updateLinear(z, H, R); },
      [&](Ekf& f) { f.updateWithInnovation(z, H, R); },
      [&](Ekf& f) { f.updateWithIsotropicNoise(H, z, observed, 0.01); },
      [&](Ekf& f) {
        f.updateWithIsotropicNoise(randomJacobian(250, 30, 7), Eigen::VectorXd::Zero(250),
                                   Eigen::VectorXd::Constant(250, 0.01), 0.02);
      },
  };
  for (std::size_t i = 0; i < updates.size(); ++i) {
    ekf_test::randomize(*ekf, parameters, 30 + i);
    ekf_test::randomize(*twin, parameters, 30 + i);
    updates[i](*ekf);
    updates[i](*twin);
    EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), twin->state())) << i;
    EXPECT_LT(ekf_test::relativeDifference(twin->covarianceRef(), ekf->covarianceRef()), 1e-9) << i;
    EXPECT_NE(twin->covarianceRef(), ekf->covarianceRef()) << i;
  }
}

TEST(JosephCovarianceUpdate, IsSymmetricForAnyGain) {
  std::mt19937 generator(9);
  const Eigen::MatrixXd P = ekf_test::randomCovariance(12, generator, 1.0);
  const Eigen::MatrixXd R = ekf_test::randomCovariance(3, generator, 0.1);
  // Any H (3 x 7) and any gain K (12 x 3), not only the optimal one.
  const Eigen::MatrixXd H = ekf_test::randomCovariance(7, generator, 1.0).topRows(3);
  const Eigen::MatrixXd K = ekf_test::randomCovariance(12, generator, 1.0).leftCols(3);
  Eigen::MatrixXd updated = P, w1, w2;
  josephCovarianceUpdate(updated, K, H, R, w1, w2);
  Eigen::MatrixXd H0 = Eigen::MatrixXd::Zero(3, 12);
  H0.leftCols(7) = H;
  const Eigen::MatrixXd a = Eigen::MatrixXd::Identity(12, 12) - K * H0;
  EXPECT_LT(ekf_test::relativeDifference(updated, a * P * a.transpose() + K * R * K.transpose()),
            1e-14);
  EXPECT_LT(ekf_test::relativeDifference(updated, Eigen::MatrixXd(updated.transpose())), 1e-14);
}

// Sizes below, at and across the tile edges: the lower triangle stays, the upper one is its mirror.
TEST(MirrorLowerTriangle, CopiesTheLowerTriangleOntoTheUpperOne) {
  std::mt19937 generator(10);
  for (int n : {1, 2, 7, 8, 9, 17, 30}) {
    SCOPED_TRACE(n);
    Eigen::MatrixXd M = ekf_test::randomMatrix(n, n, generator);
    const Eigen::MatrixXd before = M;
    mirrorLowerTriangle(M);
    for (int j = 0; j < n; ++j) {
      for (int i = j; i < n; ++i) {
        EXPECT_EQ(M(i, j), before(i, j)) << i << ", " << j;
        EXPECT_EQ(M(j, i), before(i, j)) << i << ", " << j;
      }
    }
  }
}

class ChiSquareTest : public ::testing::Test {
 protected:
  ChiSquareTest() {
    // s = 1, so the statistic is yᵀ S⁻¹ y.
    parameters.odometry.noiseScale = 1;
    parameters.odometry.cameraTrailLength = 2;
    ekf = Ekf::create(parameters);
  }
  Parameters parameters;
  std::unique_ptr<Ekf> ekf;
};

TEST_F(ChiSquareTest, ComparesStrictlyWithTheQuantileOfTheRowCount) {
  const ekf_test::Snapshot before(*ekf);
  const double threshold = chiSquare95Quantiles[1];
  // A zero Jacobian makes S = R: the statistic is y y / R, here exactly the threshold.
  const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 1);
  const Eigen::MatrixXd R = Eigen::MatrixXd::Constant(1, 1, threshold);
  EXPECT_EQ(ekf->chiSquareTest(Eigen::VectorXd::Constant(1, threshold), H, R),
            UpdateTestResult::PASSED);
  EXPECT_EQ(ekf->chiSquareTest(Eigen::VectorXd::Constant(1, std::nextafter(threshold, 10.0)), H, R),
            UpdateTestResult::CHI_SQUARE_OUTLIER);
  // An empty innovation passes: 0 against the table's first entry 0.
  EXPECT_EQ(ekf->chiSquareTest(Eigen::VectorXd(0), Eigen::MatrixXd(0, 5), Eigen::MatrixXd(0, 0)),
            UpdateTestResult::PASSED);
  // 200 rows use the last entry, 233.99; 201 rows are outside the table.
  const Eigen::MatrixXd rows200 = Eigen::MatrixXd::Zero(200, 3);
  const Eigen::MatrixXd identity200 = Eigen::MatrixXd::Identity(200, 200);
  EXPECT_EQ(ekf->chiSquareTest(Eigen::VectorXd::Constant(200, std::sqrt(233.0 / 200)), rows200,
                               identity200),
            UpdateTestResult::PASSED);
  EXPECT_EQ(ekf->chiSquareTest(Eigen::VectorXd::Constant(200, std::sqrt(235.0 / 200)), rows200,
                               identity200),
            UpdateTestResult::CHI_SQUARE_OUTLIER);
  EXPECT_THROW(ekf->chiSquareTest(Eigen::VectorXd::Zero(201), Eigen::MatrixXd::Zero(201, 3),
                                  Eigen::MatrixXd::Identity(201, 201)),
               std::out_of_range);
  EXPECT_TRUE(before.unchangedIn(*ekf));
}

TEST_F(ChiSquareTest, UndoesTheCovarianceScale) {
  parameters.odometry.noiseScale = 10;
  const std::unique_ptr<Ekf> scaled = Ekf::create(parameters);
  // Noise 0.5 (physical) is 50 scaled; an innovation of 1.5 gives 1.5² / 0.5 = 4.5 > 3.84.
  const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 1);
  const Eigen::MatrixXd R = Eigen::MatrixXd::Constant(1, 1, 50);
  EXPECT_EQ(scaled->chiSquareTest(Eigen::VectorXd::Constant(1, 1.5), H, R),
            UpdateTestResult::CHI_SQUARE_OUTLIER);
  EXPECT_EQ(scaled->chiSquareTest(Eigen::VectorXd::Constant(1, 1.3), H, R),
            UpdateTestResult::PASSED);
}

TEST(ChiSquareThreshold, ExtendsTheTableByWilsonHilferty) {
  EXPECT_EQ(chiSquare95Threshold(0), 0.0);
  EXPECT_EQ(chiSquare95Threshold(200), chiSquare95Quantiles[200]);
  // The approximation meets the table within 3e-4 relative at its end.
  const auto wilsonHilferty = [](double k) {
    const double a = 2 / (9 * k);
    return k * std::pow(1 - a + 1.6448536269514722 * std::sqrt(a), 3);
  };
  EXPECT_NEAR(wilsonHilferty(200), 233.993, 1e-3);
  EXPECT_NEAR(chiSquare95Threshold(201), wilsonHilferty(201), 1e-12);
  EXPECT_NEAR(chiSquare95Threshold(1000), 1074.68, 0.01);
}

struct IsotropicCase {
  const char* name;
  Eigen::VectorXd innovation;
  double sigma;
  double maxRms;
  UpdateTestResult expected;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const IsotropicCase& value, std::ostream* os) { *os << value.name; }

class IsotropicTest : public ::testing::TestWithParam<IsotropicCase> {};

TEST_P(IsotropicTest, DecidesByRmsThenChiSquare) {
  const IsotropicCase& c = GetParam();
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 2;
  const std::unique_ptr<Ekf> ekf = Ekf::create(parameters);
  const int m = static_cast<int>(c.innovation.size());
  // A Jacobian on the (tightly known) position: S is about sigma² s I.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, 3);
  for (int i = 0; i < m; ++i) H(i, i % 3) = 1;
  const ekf_test::Snapshot before(*ekf);
  EXPECT_EQ(
      ekf->testWithIsotropicNoise(H, Eigen::VectorXd::Zero(m), c.innovation, c.sigma, c.maxRms),
      c.expected);
  EXPECT_TRUE(before.unchangedIn(*ekf));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsotropicTest,
    ::testing::Values(
        // RMS over the row count: sqrt((0.3² + 0.4²) / 2) = 0.354 > 0.35.
        IsotropicCase{"RmsOverRows", Eigen::Vector2d(0.3, 0.4), -1, 0.35,
                      UpdateTestResult::RMS_TOO_LARGE},
        IsotropicCase{"RmsBelowLimit", Eigen::Vector2d(0.3, 0.4), -1, 0.36,
                      UpdateTestResult::PASSED},
        IsotropicCase{"RmsZeroRejectsAnyInnovation", Eigen::Vector2d(0, 1e-12), 1, 0,
                      UpdateTestResult::RMS_TOO_LARGE},
        IsotropicCase{"RmsFirstWhenBothFail", Eigen::Vector2d(3, 4), 0.01, 1,
                      UpdateTestResult::RMS_TOO_LARGE},
        IsotropicCase{"NegativeRmsSkipsIt", Eigen::Vector2d(3, 4), -1, -1,
                      UpdateTestResult::PASSED},
        IsotropicCase{"ChiSquareOutlier", Eigen::Vector2d(0.03, 0.04), 0.01, -1,
                      UpdateTestResult::CHI_SQUARE_OUTLIER},
        IsotropicCase{"ChiSquarePasses", Eigen::Vector2d(0.01, 0.01), 0.01, -1,
                      UpdateTestResult::PASSED},
        IsotropicCase{"ZeroSigmaStillTests", Eigen::Vector2d(0.01, 0.01), 0, -1,
                      UpdateTestResult::CHI_SQUARE_OUTLIER},
        IsotropicCase{"EmptyBlockPasses", Eigen::VectorXd(0), 0.01, 0, UpdateTestResult::PASSED},
        // Above the table the Wilson-Hilferty threshold decides (about 287.9 at 250 rows).
        IsotropicCase{"ManyRowsPass", Eigen::VectorXd::Constant(250, 0.01 * std::sqrt(275.0 / 250)),
                      0.01, -1, UpdateTestResult::PASSED},
        IsotropicCase{"ManyRowsFail", Eigen::VectorXd::Constant(250, 0.01 * std::sqrt(292.0 / 250)),
                      0.01, -1, UpdateTestResult::CHI_SQUARE_OUTLIER}),
    [](const ::testing::TestParamInfo<IsotropicCase>& info) { return info.param.name; });

// Rows that are zero outside a few column runs (as a visual track's rows are outside the poses
// it touches) give the textbook update, and the covariance stays exactly symmetric.
TEST_F(UpdateCore, IsotropicUpdateOverScatteredColumnsIsTheTextbookUpdate) {
  const int m = 6, dim = ekf->dimension();
  Eigen::MatrixXd H = randomJacobian(m, dim - 2, 4);
  H.middleCols(3, 4).setZero();
  H.middleCols(12, 9).setZero();
  H.col(25).setZero();
  H.rightCols(5).setZero();
  const Eigen::VectorXd predicted = Eigen::VectorXd::LinSpaced(m, 0, 0.5);
  const Eigen::VectorXd observed = Eigen::VectorXd::LinSpaced(m, 0.02, 0.4);
  const double sigma = 0.05;
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covarianceRef();
  Eigen::MatrixXd H0 = Eigen::MatrixXd::Zero(m, dim);
  H0.leftCols(H.cols()) = H;
  const Eigen::MatrixXd R = sigma * sigma * scale() * Eigen::MatrixXd::Identity(m, m);
  const Eigen::MatrixXd K = P * H0.transpose() * (H0 * P * H0.transpose() + R).inverse();
  const Eigen::VectorXd corrected = x + K * (observed - predicted);
  ASSERT_EQ(ekf->testWithIsotropicNoise(H, predicted, observed, sigma, -1),
            UpdateTestResult::PASSED);
  ekf->updateWithIsotropicNoise(H, predicted, observed, sigma);
  const EkfStateLayout& layout = ekf->layoutRef();
  Eigen::VectorXd expected = corrected;
  expected.segment<4>(layout.ORI).normalize();
  for (int k = 0; k < ekf->cameraPoseCount(); ++k) {
    expected.segment<4>(layout.orientationIndex(k)).normalize();
  }
  EXPECT_LT(ekf_test::relativeDifference(ekf->state(), expected), 1e-12);
  EXPECT_LT(ekf_test::relativeDifference(ekf->covarianceRef(), P - K * H0 * P), 1e-12);
  const Eigen::MatrixXd updated = ekf->covarianceRef();
  EXPECT_TRUE(ekf_test::bitwiseEqual(updated, Eigen::MatrixXd(updated.transpose())));
}

TEST_F(UpdateCore, IsotropicUpdateIsTheLinearUpdateWithSigmaSquaredNoiseAndRenormalisesAll) {
  const std::unique_ptr<Ekf> twin = Ekf::create(parameters);
  ekf_test::randomize(*twin, parameters, 21);
  const Eigen::MatrixXd H = randomJacobian(8, ekf->dimension(), 11);
  const Eigen::VectorXd predicted = Eigen::VectorXd::LinSpaced(8, 0, 1);
  const Eigen::VectorXd observed = Eigen::VectorXd::LinSpaced(8, 0.1, 0.9);
  ekf->updateWithIsotropicNoise(H, predicted, observed, 0.03);
  twin->updateWithInnovation(observed - predicted, H,
                             0.03 * 0.03 * scale() * Eigen::MatrixXd::Identity(8, 8));
  twin->normalizeQuaternions(false);
  EXPECT_LT((ekf->state() - twin->state()).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->covarianceRef(), twin->covarianceRef()));
  for (int i = -1; i < ekf->cameraPoseCount(); ++i) {
    EXPECT_NEAR(ekf->cameraPoseOrientation(i).norm(), 1, 1e-15);
  }
}

// The update after a test of the same rows gives the bits of an update alone, whatever came
// between them: every kind of change to P makes the update form its products anew.
enum class Between {
  NOTHING,
  UPDATE,
  TEST_OF_OTHER_ROWS,
  PREDICTION,
  COVARIANCE_SET,
  TRAIL_INSERTION,
  BIAS_COVARIANCE_CLEARED,
};

struct TestThenUpdateCase {
  const char* name;
  Between between;
  // The update's rows differ from the tested ones in one entry.
  bool otherRows;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const TestThenUpdateCase& value, std::ostream* os) { *os << value.name; }

class TestThenUpdate : public UpdateCore,
                       public ::testing::WithParamInterface<TestThenUpdateCase> {};

TEST_P(TestThenUpdate, GivesTheBitsOfAnUpdateAlone) {
  const std::unique_ptr<Ekf> twin = Ekf::create(parameters);
  ekf_test::randomize(*twin, parameters, 21);
  const Eigen::MatrixXd H = randomJacobian(12, ekf->dimension() - 3, 11);
  Eigen::MatrixXd updated = H;
  if (GetParam().otherRows) updated(5, 7) += 1e-3;
  const Eigen::MatrixXd other = randomJacobian(6, 20, 12);
  const Eigen::VectorXd predicted = Eigen::VectorXd::LinSpaced(12, 0, 1);
  const Eigen::VectorXd observed = Eigen::VectorXd::LinSpaced(12, 0.1, 0.9);
  const Eigen::VectorXd zero6 = Eigen::VectorXd::Zero(6);
  const Eigen::Vector3d gyroscope(0.1, 0, 0), accelerometer(0, 0, 9.81);
  const auto between = [&](Ekf& f) {
    switch (GetParam().between) {
      case Between::NOTHING:
        break;
      case Between::UPDATE:
        f.updateWithIsotropicNoise(other, zero6, zero6.array() + 0.01, 0.05);
        break;
      case Between::TEST_OF_OTHER_ROWS:
        f.testWithIsotropicNoise(other, zero6, zero6, 0.05, -1);
        break;
      case Between::PREDICTION:
        // The first sample only starts the clock; the second propagates P.
        for (const double t : {1.0, 1.01}) f.predict(gyroscope, accelerometer, t);
        break;
      case Between::COVARIANCE_SET:
        f.setCovariance(1.5 * f.covarianceRef());
        break;
      case Between::TRAIL_INSERTION:
        f.predict(gyroscope, accelerometer, 1.0);
        f.addCameraPose(f.cameraPoseCount() - 1);
        break;
      case Between::BIAS_COVARIANCE_CLEARED:
        f.clearImuBiasCovariance();
        break;
    }
  };
  ekf->testWithIsotropicNoise(H, predicted, observed, 0.2, -1);
  between(*ekf);
  ekf->updateWithIsotropicNoise(updated, predicted, observed, 0.03);
  between(*twin);
  twin->updateWithIsotropicNoise(updated, predicted, observed, 0.03);
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->state(), twin->state()));
  EXPECT_TRUE(ekf_test::bitwiseEqual(ekf->covarianceRef(), twin->covarianceRef()));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TestThenUpdate,
    ::testing::Values(TestThenUpdateCase{"SameRows", Between::NOTHING, false},
                      TestThenUpdateCase{"OtherRows", Between::NOTHING, true},
                      TestThenUpdateCase{"UpdateBetween", Between::UPDATE, false},
                      TestThenUpdateCase{"TestBetween", Between::TEST_OF_OTHER_ROWS, false},
                      TestThenUpdateCase{"PredictionBetween", Between::PREDICTION, false},
                      TestThenUpdateCase{"CovarianceSetBetween", Between::COVARIANCE_SET, false},
                      TestThenUpdateCase{"TrailInsertionBetween", Between::TRAIL_INSERTION, false},
                      TestThenUpdateCase{"BiasCovarianceClearedBetween",
                                         Between::BIAS_COVARIANCE_CLEARED, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCore, ZeroQuaternionsAreLeftAlone) {
  Eigen::VectorXd x = ekf->state();
  x.segment<4>(ekf->layoutRef().orientationIndex(1)).setZero();
  ekf->setState(x);
  ekf->normalizeQuaternions(false);
  EXPECT_EQ(ekf->cameraPoseOrientation(1), Eigen::Vector4d::Zero());
}

// Rows in their sparse form (pose blocks of two rows, the point's three rows) test and update the
// filter as the same rows written out do, in the simple and in the Joseph covariance form, and a
// test of other rows between test and update does not let the update reuse the wrong products.
TEST(SparseRows, TestAndUpdateAsTheDenseRows) {
  for (const bool joseph : {false, true}) {
    SCOPED_TRACE(joseph ? "Joseph form" : "simple form");
    Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.useJosephForm = joseph;
    const std::unique_ptr<Ekf> sparse = Ekf::create(parameters);
    const std::unique_ptr<Ekf> dense = Ekf::create(parameters);
    ekf_test::randomize(*sparse, parameters, 31);
    ekf_test::randomize(*dense, parameters, 31);
    const EkfStateLayout& layout = sparse->layoutRef();
    std::mt19937 generator(8);
    std::normal_distribution<double> normal;
    const auto draw = [&](auto& M) {
      for (Eigen::Index i = 0; i < M.size(); ++i) M.data()[i] = normal(generator);
    };
    // Three observations of trail poses 0, 2 and 2 (two rows each) and a point part over the
    // trail's columns.
    FactoredRows rows;
    const int width = layout.orientationIndex(2) + 4;
    rows.reset(6, width, true);
    for (const auto& [row, pose] : {std::pair<int, int>{0, 0}, {2, 2}, {4, 2}}) {
      Eigen::Matrix<double, 2, 3> position;
      Eigen::Matrix<double, 2, 4> orientation;
      draw(position);
      draw(orientation);
      rows.addBlock(row, layout.positionIndex(pose), position);
      rows.addBlock(row, layout.orientationIndex(pose), orientation);
    }
    draw(rows.pointRows);
    draw(rows.pointJacobian);
    rows.pointJacobian.leftCols(layout.CAM).setZero();
    const Eigen::MatrixXd H = rows.dense();
    const Eigen::VectorXd predicted = Eigen::VectorXd::LinSpaced(6, 0, 0.5);
    const Eigen::VectorXd observed = Eigen::VectorXd::LinSpaced(6, 0.01, 0.52);
    const Eigen::MatrixXd other = Eigen::MatrixXd::Identity(2, width);
    const Eigen::VectorXd zero2 = Eigen::VectorXd::Zero(2);
    for (const double sigma : {0.5, 1e-4}) {
      EXPECT_EQ(sparse->testWithIsotropicNoise(rows, predicted, observed, sigma, -1),
                dense->testWithIsotropicNoise(H, predicted, observed, sigma, -1));
    }
    sparse->testWithIsotropicNoise(other, zero2, zero2, 0.1, -1);
    const Eigen::MatrixXd before = dense->covarianceRef();
    sparse->updateWithIsotropicNoise(rows, predicted, observed, 0.2);
    dense->updateWithIsotropicNoise(H, predicted, observed, 0.2);
    EXPECT_LE(ekf_test::relativeDifference(sparse->state(), dense->state()), 1e-12);
    EXPECT_LE(ekf_test::relativeDifference(sparse->covarianceRef(), dense->covarianceRef()), 1e-12);
    // The update was not a trivial one.
    EXPECT_GT(ekf_test::relativeDifference(dense->covarianceRef(), before), 1e-3);
  }
}

}  // namespace
}  // namespace odometry
