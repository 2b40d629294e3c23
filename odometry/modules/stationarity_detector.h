#ifndef QUORLIS_ODOMETRY_MODULES_STATIONARITY_DETECTOR_H
#define QUORLIS_ODOMETRY_MODULES_STATIONARITY_DETECTOR_H

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// A sliding window over one signal with the statistics of a Dickey-Fuller unit-root test: the
// regression (with a constant) of each difference x(k) - x(k-1) on the previous value x(k-1), and
// the sample standard deviation of those previous values. The window fills with the first N + 1
// values (the first only starts the differences); from then on every value refits it.
class WindowStatistics {
 public:
  // A window of `capacity` entries; at least 3, which the regression needs.
  explicit WindowStatistics(int capacity);

  void push(double x);
  bool isFull() const { return count_ == capacity_; }
  // The fitted slope, its ratio to its standard error, and the standard deviation; 0 until the
  // window is full.
  double slope() const { return slope_; }
  double testStatistic() const;
  double standardDeviation() const { return standardDeviation_; }

 private:
  void fit();

  int capacity_;
  double previous_ = 0.0;
  std::vector<double> values_;       // x(k-1)
  std::vector<double> differences_;  // x(k) - x(k-1)
  int count_ = 0;
  // Next entry to write; -1 until the first value.
  int writeIndex_ = -1;
  double slope_ = 0.0;
  double slopeStandardError_ = 0.0;
  double standardDeviation_ = 0.0;
};

// Decides from the accelerometer alone whether the device stands still: on each axis, the last
// `stationarityWindowSize` readings must fluctuate about a constant level (test statistic below
// `stationarityTestThreshold`) with a standard deviation below `stationarityMaxStdDev`. The
// thresholds are read at each test from the parameters, which must outlive the detector.
class StationarityDetector {
 public:
  // Throws std::invalid_argument when `stationarityWindowSize`, truncated to an integer, is
  // below 3.
  explicit StationarityDetector(const Parameters& parameters);

  void addSample(const Eigen::Vector3d& acceleration);
  bool isStationary() const;
  // Diagnostics: all three windows are full; the largest statistic and deviation (0 until full).
  bool isReady() const;
  double maxTestStatistic() const;
  double maxStandardDeviation() const;

 private:
  const Parameters& parameters_;
  WindowStatistics axes_[3];
};

}  // namespace odometry

#endif
