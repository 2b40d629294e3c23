#ifndef QUORLIS_UTIL_CHI_SQUARE_H
#define QUORLIS_UTIL_CHI_SQUARE_H

#include <vector>

// Entry k (k = 0 .. 200) is the 0.95 quantile of the chi-square distribution with k degrees of
// freedom: a test statistic strictly greater than it fails an outlier test with k degrees of
// freedom. Entry 0 is 0. Index with at() where k may exceed 200.
extern const std::vector<double> chiSquare95Quantiles;

#endif
