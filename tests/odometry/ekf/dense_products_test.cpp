// The update's dense products: every entry has the bits of the plain loop of fused multiply-adds,
// with every vector width and without vectors, on blocks with strides and on shapes that leave
// partial tiles.

#include "odometry/ekf/internal/dense_products.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/ekf/ekf_test_support.h"

namespace odometry {

// Beside the enumeration, where GoogleTest looks for its printer; without one it would list the
// cases by their raw bytes.
static const char* nameOf(ProductVectors vectors) {
  return vectors == ProductVectors::WIDEST             ? "Widest"
         : vectors == ProductVectors::AT_MOST_256_BITS ? "AtMost256"
         : vectors == ProductVectors::BITS_128         ? "Bits128"
                                                       : "Scalar";
}

static void PrintTo(ProductVectors vectors, std::ostream* os) { *os << nameOf(vectors); }

namespace {

using ekf_test::randomMatrix;

// C(i, j) - fma(X(i, K-1), Y(j, K-1), ... fma(X(i, 0), Y(j, 0), 0)), term by term.
Eigen::MatrixXd plainLoop(const Eigen::MatrixXd& C, const Eigen::MatrixXd& X,
                          const Eigen::MatrixXd& Y) {
  Eigen::MatrixXd out = C;
  for (Eigen::Index j = 0; j < C.cols(); ++j) {
    for (Eigen::Index i = 0; i < C.rows(); ++i) {
      double sum = 0;
      for (Eigen::Index k = 0; k < X.cols(); ++k) sum = std::fma(X(i, k), Y(j, k), sum);
      out(i, j) -= sum;
    }
  }
  return out;
}

struct Shape {
  Eigen::Index rows, cols, depth;
};

// Whole tiles, partial tiles in rows, columns or both, one row or column, no depth.
const std::vector<Shape> kShapes = {{16, 8, 5},  {160, 160, 80}, {19, 6, 7},
                                    {13, 10, 1}, {1, 7, 9},      {9, 1, 4},
                                    {3, 2, 6},   {12, 12, 0},    {163, 83, 81}};

class DenseProducts : public ::testing::TestWithParam<ProductVectors> {};

TEST_P(DenseProducts, GiveThePlainLoopsBits) {
  std::mt19937 generator(5);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.rows << " x " << s.cols << " x " << s.depth);
    // Blocks inside larger matrices, so that every operand has a stride of its own.
    Eigen::MatrixXd C = randomMatrix(s.rows + 3, s.cols + 2, generator);
    const Eigen::MatrixXd X = randomMatrix(s.rows + 5, s.depth + 1, generator);
    const Eigen::MatrixXd Y = randomMatrix(s.cols + 1, s.depth + 2, generator);
    const Eigen::MatrixXd expected =
        plainLoop(C.block(2, 1, s.rows, s.cols), X.block(1, 1, s.rows, s.depth),
                  Y.block(1, 0, s.cols, s.depth));
    Eigen::MatrixXd around = C;
    subtractProduct(C.block(2, 1, s.rows, s.cols), X.block(1, 1, s.rows, s.depth),
                    Y.block(1, 0, s.cols, s.depth), GetParam());
    EXPECT_TRUE(ekf_test::bitwiseEqual(C.block(2, 1, s.rows, s.cols), expected));
    // Nothing outside the block changed.
    around.block(2, 1, s.rows, s.cols) = expected;
    EXPECT_TRUE(ekf_test::bitwiseEqual(C, around));
  }
}

TEST_P(DenseProducts, LowerTriangleGivesThePlainLoopsBitsThereAndLeavesTheFarUpperPart) {
  std::mt19937 generator(6);
  for (const Shape& s : kShapes) {
    const Eigen::Index n = s.rows;
    SCOPED_TRACE(testing::Message() << n << " x " << s.depth);
    Eigen::MatrixXd C = randomMatrix(n, n, generator);
    const Eigen::MatrixXd X = randomMatrix(n, s.depth, generator);
    const Eigen::MatrixXd Y = randomMatrix(n, s.depth, generator);
    const Eigen::MatrixXd before = C;
    const Eigen::MatrixXd expected = plainLoop(C, X, Y);
    subtractProductLower(C, X, Y, GetParam());
    for (Eigen::Index j = 0; j < n; ++j) {
      for (Eigen::Index i = 0; i < n; ++i) {
        // A block of up to 8 columns starts at the row of its first column: at most 7 places
        // above the diagonal.
        if (i >= j) {
          EXPECT_TRUE(ekf_test::bitwiseEqual(C.block(i, j, 1, 1), expected.block(i, j, 1, 1)))
              << i << ", " << j;
        } else if (j > i + 7) {
          EXPECT_TRUE(ekf_test::bitwiseEqual(C.block(i, j, 1, 1), before.block(i, j, 1, 1)))
              << i << ", " << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, DenseProducts,
                         ::testing::Values(ProductVectors::WIDEST, ProductVectors::AT_MOST_256_BITS,
                                           ProductVectors::BITS_128, ProductVectors::SCALAR),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
}  // namespace odometry
