/*
 * Checks the in-place conversion of a prior from information form (H, b) to square-root form (M,
 * r₀). The first test compares the two as quadratic functions of the offset Δ, the second feeds
 * inputs for which the call must return false. Both build their priors with the helpers below.
 */
#include "slam/optimization/linear_prior.h"

#include <limits>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace {

using slam::LinearPrior;

// The linearization point is 1, 2, 3 whatever the size of the matrix; the conversion has to carry
// it over unchanged.
LinearPrior informationPrior(const Eigen::MatrixXd& matrix, const Eigen::VectorXd& vector) {
  LinearPrior prior;
  prior.kind = LinearPrior::kInformationForm;
  prior.matrix = matrix;
  prior.vector = vector;
  prior.linearizationPoint = Eigen::VectorXd::LinSpaced(3, 1, 3);
  return prior;
}

// AᵀA has no negative eigenvalue and the added term lifts each to at least 0.1, so a Cholesky
// factor exists.
Eigen::MatrixXd spdMatrix(int size) {
  const Eigen::MatrixXd a = Eigen::MatrixXd::Random(size + 2, size);
  return a.transpose() * a + 0.1 * Eigen::MatrixXd::Identity(size, size);
}

TEST(LinearPriorSquareRootForm, KeepsTheQuadraticModel) {
  const Eigen::MatrixXd h = spdMatrix(5);
  const Eigen::VectorXd b = Eigen::VectorXd::Random(5);
  LinearPrior prior = informationPrior(h, b);
  ASSERT_TRUE(prior.toSquareRootForm());
  EXPECT_EQ(prior.kind, LinearPrior::kSquareRootForm);
  EXPECT_EQ(prior.linearizationPoint, Eigen::VectorXd::LinSpaced(3, 1, 3));

  const Eigen::MatrixXd& m = prior.matrix;
  EXPECT_TRUE(m.isUpperTriangular(0.0));
  EXPECT_LT((m.transpose() * m - h).norm(), 1e-12 * h.norm());
  // |r₀ + MΔ|² = ΔᵀHΔ - 2bᵀΔ + |r₀|² for any Δ.
  for (int trial = 0; trial < 3; ++trial) {
    const Eigen::VectorXd delta = Eigen::VectorXd::Random(5);
    // The equality holds for every Δ only if MᵀM = H and Mᵀr₀ = -b; |r₀|² is the constant that the
    // square-root form adds.
    const double squareRoot = (prior.vector + m * delta).squaredNorm();
    const double information = delta.dot(h * delta) - 2 * b.dot(delta) + prior.vector.squaredNorm();
    EXPECT_NEAR(squareRoot, information, 1e-10 * (1 + std::abs(information)));
  }
}

TEST(LinearPriorSquareRootForm, RefusesWhatItCannotConvert) {
  const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);

  // An indefinite H has no Cholesky factor: no prior is reported.
  Eigen::MatrixXd indefinite = Eigen::MatrixXd::Identity(3, 3);
  indefinite(1, 1) = -2;
  LinearPrior prior = informationPrior(indefinite, b);
  EXPECT_FALSE(prior.toSquareRootForm());
  EXPECT_EQ(prior.kind, LinearPrior::kInformationForm);

  // A NaN entry.
  Eigen::MatrixXd withNan = spdMatrix(3);
  // The mirror entry (0, 2) stays finite, so the refusal depends on the lower triangle being
  // looked at.
  withNan(2, 0) = std::numeric_limits<double>::quiet_NaN();
  prior = informationPrior(withNan, b);
  EXPECT_FALSE(prior.toSquareRootForm());

  // Coefficients beyond 1e20 in the result.
  prior = informationPrior(1e42 * Eigen::MatrixXd::Identity(3, 3), b);
  // M is the square root of H: 1e42 gives 1e21, over the limit, while 1e38 below gives 1e19 and
  // passes.
  EXPECT_FALSE(prior.toSquareRootForm());
  prior = informationPrior(1e38 * Eigen::MatrixXd::Identity(3, 3), b);
  EXPECT_TRUE(prior.toSquareRootForm());

  // Not in information form, or sizes that disagree: untouched.
  prior = informationPrior(spdMatrix(3), b);
  prior.kind = LinearPrior::kSquareRootForm;
  const Eigen::MatrixXd before = prior.matrix;
  EXPECT_FALSE(prior.toSquareRootForm());
  EXPECT_EQ(prior.matrix, before);
  prior = informationPrior(spdMatrix(3), Eigen::VectorXd::Ones(2));
  EXPECT_FALSE(prior.toSquareRootForm());
  EXPECT_EQ(prior.kind, LinearPrior::kInformationForm);
}

}  // namespace
