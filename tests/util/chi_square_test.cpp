/*
 * Checks the table of 95 percent chi-square quantiles three ways: by its size and strict growth,
 * against listed reference values, and by feeding the entries for 1 to 200 degrees of freedom back
 * into the distribution function. The index is the number of degrees of freedom itself, with 0.0
 * in slot 0.
 */
#include "util/chi_square.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// The regularised lower incomplete gamma function P(a, x) by its power series, accurate to about
// 1e-14 for the arguments of the table.
double lowerRegularizedGamma(double a, double x) {
  double term = 1.0 / a;
  double sum = term;
  // While x exceeds a + n the terms still grow, so the loop stops on a term's size relative to the
  // sum, below what a double can register.
  for (int n = 1; n < 10000 && term > sum * 1e-17; ++n) {
    term *= x / (a + n);
    sum += term;
  }
  // The factor x^a e^-x / Gamma(a) is formed in logarithms, so the large power and gamma value are
  // never computed separately.
  return std::exp(a * std::log(x) - x - std::lgamma(a)) * sum;
}

TEST(ChiSquare95Quantiles, HasOneEntryPerDegreeOfFreedomUpTo200) {
  ASSERT_EQ(chiSquare95Quantiles.size(), 201u);
  EXPECT_EQ(chiSquare95Quantiles[0], 0.0);
  EXPECT_THROW(chiSquare95Quantiles.at(201), std::out_of_range);
  for (std::size_t k = 1; k < chiSquare95Quantiles.size(); ++k) {
    EXPECT_LT(chiSquare95Quantiles[k - 1], chiSquare95Quantiles[k]) << "k = " << k;
  }
}

TEST(ChiSquare95Quantiles, MatchesReferenceValues) {
  const struct {
    int k;
    double quantile;
  } references[] = {
      {1, 3.841458820694124},   {2, 5.991464547107981},   {3, 7.814727903251177},
      {4, 9.487729036781154},   {5, 11.07049769351635},   {6, 12.59158724374398},
      {10, 18.30703805327515},  {20, 31.41043284423091},  {50, 67.50480654954127},
      {100, 124.3421134040042}, {150, 179.5806341541812}, {198, 231.8291667105274},
      {199, 232.9118217684764}, {200, 233.9942688923248},
  };
  for (const auto& reference : references) {
    EXPECT_NEAR(chiSquare95Quantiles[reference.k], reference.quantile, 1e-14 * reference.quantile)
        << "k = " << reference.k;
  }
  // Two degrees of freedom have a closed form: -2 ln 0.05.
  EXPECT_NEAR(chiSquare95Quantiles[2], 2 * std::log(20.0), 1e-14 * 6);
}

TEST(ChiSquare95Quantiles, EveryEntryIsThe95PercentQuantile) {
  for (int k = 1; k <= 200; ++k) {
    // The chi-square distribution function with k degrees of freedom is P(k/2, x/2). For k = 2 it
    // is 1 - exp(-x/2), and x = 5.9915 gives 0.95.
    EXPECT_NEAR(lowerRegularizedGamma(k / 2.0, chiSquare95Quantiles[k] / 2), 0.95, 1e-12)
        << "k = " << k;
  }
}

}  // namespace
