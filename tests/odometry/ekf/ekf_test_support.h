#ifndef QUORLIS_TESTS_ODOMETRY_EKF_EKF_TEST_SUPPORT_H
#define QUORLIS_TESTS_ODOMETRY_EKF_EKF_TEST_SUPPORT_H

// What the filter tests share: the switch combinations of the optional state blocks, random
// well-conditioned states and covariances, and exact comparisons.

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"

namespace ekf_test {

// Which optional blocks the state holds, and the layout that follows.
struct Switches {
  bool magnetometerBias;
  bool accelerometerTransform;
  bool timeShift;
  int bma, bat, sft;
  int inertialSize;
};

inline std::ostream& operator<<(std::ostream& out, const Switches& s) {
  return out << "BMA " << s.magnetometerBias << " BAT " << s.accelerometerTransform << " SFT "
             << s.timeShift;
}

// All eight combinations with the block indices and inertial size each one gives.
inline const std::vector<Switches>& allSwitches() {
  static const std::vector<Switches> table = {
      {false, false, false, -1, -1, -1, 16}, {false, false, true, -1, -1, 16, 17},
      {true, false, false, 16, -1, -1, 19},  {false, true, false, -1, 16, -1, 19},
      {true, false, true, 16, -1, 19, 20},   {false, true, true, -1, 16, 19, 20},
      {true, true, false, 16, 19, -1, 22},   {true, true, true, 16, 19, 22, 23},
  };
  return table;
}

// One combination per inertial size.
inline std::vector<Switches> oneSwitchesPerSize() {
  std::vector<Switches> sizes;
  for (const Switches& s : allSwitches()) {
    if (sizes.empty() || sizes.back().inertialSize != s.inertialSize) sizes.push_back(s);
  }
  return sizes;
}

inline void applySwitches(odometry::Parameters& parameters, const Switches& s) {
  parameters.odometry.initialMagnetometerBiasStd = s.magnetometerBias ? 0.5 : 0.0;
  parameters.odometry.initialAccelerometerTransformStd = s.accelerometerTransform ? 1e-5 : 0.0;
  parameters.odometry.estimateTimeShift = s.timeShift;
}

// A matrix of standard normal draws, column by column.
inline Eigen::MatrixXd randomMatrix(Eigen::Index rows, Eigen::Index cols, std::mt19937& generator) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd M(rows, cols);
  for (Eigen::Index i = 0; i < M.size(); ++i) M.data()[i] = normal(generator);
  return M;
}

// A random symmetric positive-definite matrix with strong correlations and a condition number of
// at most about 1e3, scaled by `scale`.
inline Eigen::MatrixXd randomCovariance(int dimension, std::mt19937& generator, double scale) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd factor(dimension, dimension);
  for (int i = 0; i < dimension; ++i) {
    for (int j = 0; j < dimension; ++j) factor(i, j) = normal(generator);
  }
  const Eigen::MatrixXd covariance = factor * factor.transpose() / dimension +
                                     0.05 * Eigen::MatrixXd::Identity(dimension, dimension);
  return scale * covariance;
}

// A random state of the filter's layout: every quaternion of unit length, the accelerometer
// transform near 1, everything else of order 1.
inline Eigen::VectorXd randomState(const odometry::Ekf& ekf, std::mt19937& generator) {
  std::normal_distribution<double> normal;
  const odometry::EkfStateLayout& layout = ekf.layoutRef();
  Eigen::VectorXd x(ekf.dimension());
  for (int i = 0; i < x.size(); ++i) x(i) = normal(generator);
  for (int k = -1; k < ekf.cameraPoseCount(); ++k) {
    x.segment<4>(layout.orientationIndex(k)).normalize();
  }
  if (layout.BAT >= 0)
    x.segment<3>(layout.BAT) = Eigen::Vector3d::Ones() + 0.01 * x.segment<3>(layout.BAT);
  return x;
}

// Gives the filter a random state and covariance (scaled like the filter's own, s = noiseScale²).
inline void randomize(odometry::Ekf& ekf, const odometry::Parameters& parameters, unsigned seed) {
  std::mt19937 generator(seed);
  ekf.setState(randomState(ekf, generator));
  const double s = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
  ekf.setCovariance(randomCovariance(ekf.dimension(), generator, 1e-4 * s));
}

// True when both hold the same bits (so 0.0 and -0.0 differ, and NaN equals NaN).
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

template <class A, class B>
::testing::AssertionResult bitwiseEqual(const A& a, const B& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    return ::testing::AssertionFailure() << "sizes differ";
  }
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      if (!sameBits(a(i, j), b(i, j))) {
        return ::testing::AssertionFailure()
               << "entry (" << i << ", " << j << "): " << a(i, j) << " vs " << b(i, j);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// max |a - b| / max |b|.
template <class A, class B>
double relativeDifference(const A& a, const B& b) {
  return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

// The filter's state and covariance, to check that an operation changed nothing.
struct Snapshot {
  explicit Snapshot(const odometry::Ekf& ekf)
      : x(ekf.state()), P(ekf.covarianceRef()), timedPoses(ekf.timedPoseCount()) {}
  ::testing::AssertionResult unchangedIn(const odometry::Ekf& ekf) const {
    if (ekf.timedPoseCount() != timedPoses) {
      return ::testing::AssertionFailure() << "the trail length changed";
    }
    const ::testing::AssertionResult state = bitwiseEqual(ekf.state(), x);
    if (!state) return ::testing::AssertionFailure() << "state: " << state.message();
    const ::testing::AssertionResult covariance = bitwiseEqual(ekf.covarianceRef(), P);
    if (!covariance) return ::testing::AssertionFailure() << "covariance: " << covariance.message();
    return ::testing::AssertionSuccess();
  }
  Eigen::VectorXd x;
  Eigen::MatrixXd P;
  int timedPoses;
};

}  // namespace ekf_test

#endif
