/*
 * Feeds each accelerometer reading into one sliding window per axis and answers from the three
 * windows whether the device stands still. A window keeps pairs of previous value and difference
 * in a ring and, once full, refits its regression from scratch on each push, so the queries only
 * read results. All axes are pushed together and so fill together, after one sample more than the
 * window size. Until then the detector answers not stationary and its maxima are 0.
 */
#include "odometry/modules/stationarity_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

// The window length the parameters give, refused below the 3 entries that the regression needs.
int checkedWindowSize(const Parameters& parameters) {
  // 3.9 truncates to 3 and passes, 2.9 to 2 and is refused; the negated range test also refuses
  // NaN before the cast to int.
  const double size = std::trunc(parameters.odometry.stationarityWindowSize);
  if (!(size >= 3.0 && size <= std::numeric_limits<int>::max())) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: stationarityWindowSize must be at least 3 (and at most %d), got %g.",
        std::numeric_limits<int>::max(), parameters.odometry.stationarityWindowSize));
  }
  return static_cast<int>(size);
}

}  // namespace

WindowStatistics::WindowStatistics(int capacity)
    : capacity_(capacity), values_(capacity), differences_(capacity) {}

void WindowStatistics::push(double x) {
  if (writeIndex_ < 0) {
    writeIndex_ = 0;
    previous_ = x;
    return;
  }
  if (count_ < capacity_) ++count_;
  // With capacity 3 the values 1, 0, 1, 0 store the pairs (1, -1), (0, 1), (1, -1). The fit does
  // not depend on the ring's order, only on both arrays sharing an index.
  values_[writeIndex_] = previous_;
  differences_[writeIndex_] = x - previous_;
  if (++writeIndex_ == capacity_) writeIndex_ = 0;
  previous_ = x;
  if (count_ == capacity_) fit();
}

double WindowStatistics::testStatistic() const {
  return isFull() ? slope_ / slopeStandardError_ : 0.0;
}

void WindowStatistics::fit() {
  const double n = capacity_;
  double meanX = 0.0;
  double meanY = 0.0;
  for (int i = 0; i < capacity_; ++i) {
    meanX += values_[i];
    meanY += differences_[i];
  }
  meanX /= n;
  meanY /= n;
  double sxy = 0.0;
  double sxx = 0.0;
  for (int i = 0; i < capacity_; ++i) {
    sxy += (values_[i] - meanX) * (differences_[i] - meanY);
    sxx += (values_[i] - meanX) * (values_[i] - meanX);
  }
  const double b = sxy / sxx;
  const double a = meanY - b * meanX;
  double residuals = 0.0;
  for (int i = 0; i < capacity_; ++i) {
    const double r = differences_[i] - (a + b * values_[i]);
    residuals += r * r;
  }
  slope_ = b;
  // Two fitted coefficients leave n - 2 degrees of freedom; with only 2 entries this would divide
  // by zero.
  slopeStandardError_ = std::sqrt(residuals / (n - 2.0) / sxx);
  standardDeviation_ = std::sqrt(sxx / (n - 1.0));
}

StationarityDetector::StationarityDetector(const Parameters& parameters)
    : parameters_(parameters),
      axes_{WindowStatistics(checkedWindowSize(parameters)),
            WindowStatistics(checkedWindowSize(parameters)),
            WindowStatistics(checkedWindowSize(parameters))} {}

void StationarityDetector::addSample(const Eigen::Vector3d& acceleration) {
  for (int i = 0; i < 3; ++i) axes_[i].push(acceleration[i]);
}

bool StationarityDetector::isStationary() const {
  if (!isReady()) return false;
  for (const WindowStatistics& axis : axes_) {
    // Negated so that a NaN statistic, such as the 0 / 0 from a window of zeros, counts as not
    // stationary.
    if (!(axis.testStatistic() < parameters_.odometry.stationarityTestThreshold)) return false;
  }
  for (const WindowStatistics& axis : axes_) {
    if (!(axis.standardDeviation() < parameters_.odometry.stationarityMaxStdDev)) return false;
  }
  return true;
}

bool StationarityDetector::isReady() const {
  return axes_[0].isFull() && axes_[1].isFull() && axes_[2].isFull();
}

double StationarityDetector::maxTestStatistic() const {
  if (!isReady()) return 0.0;
  return std::max({axes_[0].testStatistic(), axes_[1].testStatistic(), axes_[2].testStatistic()});
}

double StationarityDetector::maxStandardDeviation() const {
  if (!isReady()) return 0.0;
  return std::max(
      {axes_[0].standardDeviation(), axes_[1].standardDeviation(), axes_[2].standardDeviation()});
}

}  // namespace odometry
