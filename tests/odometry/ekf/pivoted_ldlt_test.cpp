// The filter's factorisation against Eigen's LDLT: the same pivots, the same factors and solutions
// up to rounding, also for ties on the diagonal, indefinite and singular matrices and a zero one.

#include "odometry/ekf/internal/pivoted_ldlt.h"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "tests/odometry/ekf/ekf_test_support.h"

namespace odometry {
namespace {

using ekf_test::randomMatrix;

struct Case {
  std::string name;
  Eigen::MatrixXd S;
};

std::vector<Case> cases() {
  std::mt19937 generator(3);
  std::vector<Case> all;
  for (int n : {1, 2, 7, 16, 17, 80}) {
    // Positive definite with spread scales, as innovation covariances are.
    const Eigen::MatrixXd A = randomMatrix(n, n + 3, generator);
    Eigen::MatrixXd S = A * A.transpose() + 1e-3 * Eigen::MatrixXd::Identity(n, n);
    for (int i = 0; i < n; ++i) S.row(i) *= 1 + i % 5, S.col(i) *= 1 + i % 5;
    all.push_back({"Definite" + std::to_string(n), S});
  }
  {
    // Equal diagonal entries: the first of the largest is the pivot.
    Eigen::MatrixXd S = Eigen::MatrixXd::Constant(9, 9, 0.25);
    S.diagonal().setConstant(2);
    S(4, 4) = 3;
    S(7, 7) = 3;
    all.push_back({"Ties", S});
  }
  {
    const Eigen::MatrixXd A = randomMatrix(20, 20, generator);
    all.push_back({"Indefinite", A + A.transpose()});
  }
  {
    // Rank 5 of 12: pivots reach zero and D's tail is below the solve's tolerance or zero.
    const Eigen::MatrixXd A = randomMatrix(12, 5, generator);
    all.push_back({"Singular", A * A.transpose()});
  }
  {
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(6, 6);
    S(3, 1) = S(1, 3) = 0.5;
    all.push_back({"ZeroDiagonal", S});
  }
  return all;
}

double relative(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  const double scale = std::max(b.cwiseAbs().maxCoeff(), 1e-300);
  return (a - b).cwiseAbs().maxCoeff() / scale;
}

TEST(PivotedLdlt, GivesEigensPivotsFactorsAndSolutions) {
  std::mt19937 generator(4);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Eigen::Index n = c.S.rows();
    const Eigen::LDLT<Eigen::MatrixXd> eigen(c.S);
    PivotedLdlt ours(4);
    ours.compute(c.S);
    EXPECT_EQ(ours.transpositionsP().indices(), eigen.transpositionsP().indices());
    // Columns of L under pivots that are rounding noise (past a singular matrix's rank) are
    // ratios of noise: only the others are compared (all of them where D is zero).
    const double largest = eigen.vectorD().cwiseAbs().maxCoeff();
    const Eigen::Index rank =
        largest > 0 ? (eigen.vectorD().cwiseAbs().array() > 1e-9 * largest).count() : n;
    const Eigen::MatrixXd ourL =
        ours.matrixLDLT().triangularView<Eigen::StrictlyLower>().toDenseMatrix().leftCols(rank);
    const Eigen::MatrixXd eigenL =
        eigen.matrixLDLT().triangularView<Eigen::StrictlyLower>().toDenseMatrix().leftCols(rank);
    if (c.name == "Singular") {
      EXPECT_EQ(rank, 5);
    }
    EXPECT_LE(relative(ourL, eigenL), 1e-9);
    EXPECT_LE(relative(ours.vectorD(), eigen.vectorD()), 1e-12);
    // Row k of T A is row rowOrder()[k] of A.
    const Eigen::MatrixXd A = randomMatrix(n, 3, generator);
    const Eigen::MatrixXd permuted = eigen.transpositionsP() * A;
    for (Eigen::Index k = 0; k < n; ++k) {
      EXPECT_EQ(permuted.row(k), A.row(ours.rowOrder()[k])) << k;
    }
    if (c.name == "Singular") continue;  // the solution of a singular system follows rounding
    Eigen::MatrixXd solved = A;
    ours.solveInPlace(solved);
    EXPECT_LE(relative(solved, eigen.solve(A)), 1e-9);
  }
}

// Only S's lower triangle is read, and an addend on the diagonal gives the bits of the factorised
// sum.
TEST(PivotedLdlt, ReadsTheLowerTriangleAndAddsToTheDiagonalAsTheSumWould) {
  for (const Case& c : cases()) {
    for (const double addend : {0.0, 0.75}) {
      SCOPED_TRACE(c.name + " + " + std::to_string(addend));
      Eigen::MatrixXd sum = c.S;
      sum.diagonal().array() += addend;
      PivotedLdlt ofSum(4);
      ofSum.compute(sum);
      Eigen::MatrixXd lower = c.S;
      lower.triangularView<Eigen::StrictlyUpper>().setConstant(
          std::numeric_limits<double>::quiet_NaN());
      PivotedLdlt withAddend(4);
      withAddend.compute(lower, addend);
      EXPECT_EQ(withAddend.transpositionsP().indices(), ofSum.transpositionsP().indices());
      EXPECT_EQ(withAddend.rowOrder(), ofSum.rowOrder());
      const Eigen::MatrixXd ours = withAddend.matrixLDLT().triangularView<Eigen::Lower>();
      const Eigen::MatrixXd reference = ofSum.matrixLDLT().triangularView<Eigen::Lower>();
      EXPECT_TRUE(ekf_test::bitwiseEqual(ours, reference));
    }
  }
}

// A singular system: the pseudo-inverse of D keeps the solution finite, as in Eigen.
TEST(PivotedLdlt, SolvesSingularSystemsWithFiniteValues) {
  std::mt19937 generator(5);
  const Eigen::MatrixXd A = randomMatrix(10, 4, generator);
  const Eigen::MatrixXd S = A * A.transpose();
  PivotedLdlt ldlt(10);
  ldlt.compute(S);
  Eigen::VectorXd x = S * randomMatrix(10, 1, generator);
  const Eigen::VectorXd b = x;
  ldlt.solveInPlace(x);
  EXPECT_TRUE(x.allFinite());
  EXPECT_LE((S * x - b).norm(), 1e-8 * b.norm());
}

}  // namespace
}  // namespace odometry
