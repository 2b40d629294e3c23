/*
 * Checks the loss functions, which take the squared residual norm s, against values worked out by
 * hand in float and double. Each returns its value rho and, when derivatives are asked for,
 * correction factors; fromDerivatives computes those factors from the first two derivatives of
 * rho.
 */
#include "slam/optimization/losses.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(SquaredLoss, IsHalfTheSquaredNormWithAnIdentityCorrection) {
  const auto plain = slam::squaredLossDouble(false, 3.0);
  EXPECT_EQ(plain.rho, 1.5);
  // Without derivatives sqrtRho1 is 1e-100 and no real factor. Float cannot hold a number that
  // small, so there it reads 0.
  EXPECT_EQ(plain.sqrtRho1, 1e-100);
  EXPECT_EQ(slam::squaredLossFloat(false, 3.0f).sqrtRho1, 0.0f);

  for (const double s : {0.0, 2.5}) {
    const auto withDerivatives = slam::squaredLossDouble(true, s);
    EXPECT_EQ(withDerivatives.rho, s / 2);
    EXPECT_EQ(withDerivatives.residualScaling, 1.0);
    EXPECT_EQ(withDerivatives.sqrtRho1, 1.0);
    EXPECT_EQ(withDerivatives.alphaSqNorm, 0.0);
  }
}

// The threshold c applies to the norm, so s is compared with c² = 2.25: s = 2 is an inlier, with
// rho = 2 / 2 = 1.
TEST(HuberLoss, InlierBranchIsTheSquaredLoss) {
  const auto atZero = slam::huberLossDouble(true, 0.0, 1.5);
  EXPECT_EQ(atZero.rho, 0.0);
  EXPECT_EQ(atZero.residualScaling, 1.0);
  EXPECT_EQ(atZero.alphaSqNorm, 0.0);
  const auto inlier = slam::huberLossFloat(true, 2.0f, 1.5f);
  EXPECT_EQ(inlier.rho, 1.0f);
  EXPECT_EQ(inlier.residualScaling, 1.0f);
  EXPECT_EQ(inlier.sqrtRho1, 1.0f);
}

TEST(HuberLoss, BoundaryBelongsToTheOutlierBranchAndIsContinuous) {
  const float c = 1.5f;
  const auto boundary = slam::huberLossFloat(true, c * c, c);
  EXPECT_FLOAT_EQ(boundary.rho, c * c / 2);
  EXPECT_FLOAT_EQ(boundary.sqrtRho1, 1.0f);
  // rho2 = -1 / (2c²) < 0: no correction.
  EXPECT_EQ(boundary.alphaSqNorm, 0.0f);
  EXPECT_FLOAT_EQ(boundary.residualScaling, 1.0f);
  // One double below c² still takes the inner formula, 2.25 / 2 = 1.125, which meets the outer one
  // at the boundary: 1.5 · 1.5 - 1.125.
  const auto justInside = slam::huberLossDouble(false, std::nextafter(2.25, 0.0), 1.5);
  EXPECT_NEAR(justInside.rho, 1.125, 1e-15);
}

TEST(HuberLoss, OutlierBranchInBothPrecisions) {
  // rho = 1.5 · 4 - 1.125 = 4.875, where the squared loss would give 8.
  const double c = 1.5, s = 16.0, r = 4.0;
  const auto loss = slam::huberLossDouble(true, s, c);
  EXPECT_DOUBLE_EQ(loss.rho, c * r - c * c / 2);
  EXPECT_DOUBLE_EQ(loss.sqrtRho1, std::sqrt(c / r));
  EXPECT_DOUBLE_EQ(loss.residualScaling, std::sqrt(c / r));
  EXPECT_EQ(loss.alphaSqNorm, 0.0);
  const auto lossF = slam::huberLossFloat(false, 16.0f, 1.5f);
  EXPECT_FLOAT_EQ(lossF.rho, float(c * r - c * c / 2));
}

TEST(LossValue, FromDerivativesCorrectsForAPositiveSecondDerivative) {
  // rho1 = 1, rho2 = 0.5, s = 2: D = 3, alpha = 1 - √3.
  const auto value = slam::LossValue<double>::fromDerivatives(4.0, 2.0, 1.0, 0.5);
  // D = 1 + 2 · s · rho2 / rho1 = 1 + 2 · 2 · 0.5. With alpha ≈ -0.732 the scaling is about 0.577
  // and alphaSqNorm about -0.366.
  const double alpha = 1 - std::sqrt(3.0);
  EXPECT_EQ(value.rho, 4.0);
  EXPECT_DOUBLE_EQ(value.sqrtRho1, 1.0);
  EXPECT_DOUBLE_EQ(value.residualScaling, 1.0 / (1 - alpha));
  EXPECT_DOUBLE_EQ(value.alphaSqNorm, alpha / 2);
  const auto valueF = slam::LossValue<float>::fromDerivatives(4.0f, 2.0f, 1.0f, 0.5f);
  // Compared exactly: the float result has to equal the double one rounded to float, with no error
  // from float steps in between.
  EXPECT_EQ(valueF.residualScaling, static_cast<float>(1.0 / (1 - alpha)));
  EXPECT_EQ(valueF.alphaSqNorm, static_cast<float>(alpha / 2));
}

}  // namespace
