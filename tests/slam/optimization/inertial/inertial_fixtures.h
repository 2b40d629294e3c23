#ifndef QUORLIS_TESTS_SLAM_OPTIMIZATION_INERTIAL_INERTIAL_FIXTURES_H
#define QUORLIS_TESTS_SLAM_OPTIMIZATION_INERTIAL_INERTIAL_FIXTURES_H

// Random key-frame states and IMU factors of the three models, their residuals through the
// residual kernels, and states moved along the solver's 15 coordinates of a key frame.

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/inertial/imu_preintegrator.h"
#include "slam/optimization/residuals/linear_imu_factors.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"
#include "tests/support/inertial_simulator.h"
#include "util/transform.h"

namespace test_support {

// A key frame's pose and velocity-and-biases record.
struct KeyFrameState {
  util::Transform pose = util::Transform::identity();
  std::array<double, 9> state{};

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

class InertialRandom {
 public:
  explicit InertialRandom(unsigned seed) : engine_(seed) {}

  double normal(double sigma = 1) { return sigma * normal_(engine_); }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }

  template <int Rows, int Cols>
  Eigen::Matrix<double, Rows, Cols> matrix(double sigma = 1) {
    return Eigen::Matrix<double, Rows, Cols>::NullaryExpr([&] { return normal(sigma); });
  }

  Eigen::Quaterniond quaternion() {
    Eigen::Quaterniond q(normal(), normal(), normal(), normal());
    q.normalize();
    return q;
  }

  template <std::size_t N>
  void fill(std::array<double, N>& values, double sigma = 1) {
    for (double& value : values) value = normal(sigma);
  }

  KeyFrameState state() {
    KeyFrameState out;
    out.pose = util::Transform::make(matrix<3, 1>(2), quaternion());
    for (int i = 0; i < 3; ++i) {
      out.state[i] = normal(1);
      out.state[3 + i] = normal(0.02);
      out.state[6 + i] = normal(0.2);
    }
    return out;
  }

  vek::FullLinearImuFactor fullFactor() {
    vek::FullLinearImuFactor f;
    setQuaternion(f.referenceRotationA, quaternion());
    setQuaternion(f.referenceRotationB, quaternion());
    fill(f.jacobianA);
    fill(f.jacobianB);
    fill(f.offset);
    return f;
  }

  vek::NormalizedLinearImuFactor normalizedFactor() {
    vek::NormalizedLinearImuFactor f;
    setQuaternion(f.referenceRotationA, quaternion());
    setQuaternion(f.referenceRotationB, quaternion());
    fill(f.residualMatrix);
    fill(f.offset);
    f.deltaTime = static_cast<float>(uniform(0.1, 1));
    return f;
  }

  vek::NonLinearRecoveredImuFactor recoveredFactor() {
    vek::NonLinearRecoveredImuFactor f;
    setQuaternion(f.referenceRotation, quaternion());
    const Eigen::Matrix3d axes = quaternion().toRotationMatrix();
    Eigen::Map<Eigen::Matrix<double, 3, 2>>(f.gravityBasis.data()) = axes.leftCols<2>();
    fill(f.residualMatrix);
    fill(f.offset);
    f.deltaTime = static_cast<float>(uniform(0.1, 1));
    return f;
  }

  static void setQuaternion(std::array<double, 4>& out, const Eigen::Quaterniond& q) {
    for (int i = 0; i < 4; ++i) out[i] = q.coeffs()[i];
  }

 private:
  std::mt19937 engine_;
  std::normal_distribution<double> normal_;
};

inline Eigen::Quaterniond quaternionOf(const std::array<double, 4>& q) {
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

// Exp(φ) for the full rotation vector φ.
inline Eigen::Quaterniond exponential(const Eigen::Vector3d& phi) {
  const double angle = phi.norm();
  if (angle == 0) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, phi / angle));
}

// The state moved by `step` along its coordinate `coordinate` (position 0-2, rotation 3-5 as
// q ⊗ Exp(2δ), velocity 6-8, gyroscope bias 9-11, accelerometer bias 12-14).
inline KeyFrameState moved(const KeyFrameState& base, int coordinate, double step) {
  KeyFrameState out = base;
  if (coordinate < 3) {
    out.pose.translation[coordinate] += step;
  } else if (coordinate < 6) {
    out.pose.rotation =
        base.pose.rotation * exponential(2 * step * Eigen::Vector3d::Unit(coordinate - 3));
  } else {
    out.state[coordinate - 6] += step;
  }
  return out;
}

// The state moved by the 15 coordinates `delta`.
inline KeyFrameState moved(const KeyFrameState& base, const Eigen::Matrix<double, 15, 1>& delta) {
  KeyFrameState out = base;
  out.pose.translation += delta.head<3>();
  out.pose.rotation = base.pose.rotation * exponential(2 * delta.segment<3>(3));
  for (int i = 0; i < 9; ++i) out.state[i] += delta[6 + i];
  return out;
}

inline std::array<const double*, 6> blockValues(const KeyFrameState& a, const KeyFrameState& b) {
  return {a.pose.translation.data(), a.pose.rotation.coeffs().data(), a.state.data(),
          b.pose.translation.data(), b.pose.rotation.coeffs().data(), b.state.data()};
}

using FactorResidual = Eigen::Matrix<double, 15, 1>;

inline FactorResidual residualOf(const vek::FullLinearImuFactor& f, const KeyFrameState& a,
                                 const KeyFrameState& b) {
  FactorResidual r;
  slam::fullLinearImuFactorResidual(f, blockValues(a, b), r.data(), {});
  return r;
}

inline FactorResidual residualOf(const vek::NormalizedLinearImuFactor& f, const KeyFrameState& a,
                                 const KeyFrameState& b) {
  FactorResidual r;
  slam::normalizedLinearImuFactorResidual(f, blockValues(a, b), r.data(), {});
  return r;
}

inline FactorResidual residualOf(const vek::NonLinearRecoveredImuFactor& f, const KeyFrameState& a,
                                 const KeyFrameState& b) {
  FactorResidual r;
  slam::recoveredImuFactorResidual<double>(f, blockValues(a, b), r.data(), {});
  return r;
}

// The true state of the trajectory at a time, with the given biases.
inline KeyFrameState trueState(const Trajectory& trajectory, double time,
                               const Eigen::Vector3d& gyroscopeBias,
                               const Eigen::Vector3d& accelerometerBias) {
  const TrajectoryPoint point = trajectory.at(time);
  KeyFrameState out;
  out.pose = util::Transform::make(point.position, Eigen::Quaterniond(point.imuToWorld));
  Eigen::Map<Eigen::Matrix<double, 9, 1>>(out.state.data()) << point.velocity, gyroscopeBias,
      accelerometerBias;
  return out;
}

inline slam::ImuSample toSample(const ImuSample& sample) {
  return {
      {static_cast<float>(sample.gyroscope.x()), static_cast<float>(sample.gyroscope.y()),
       static_cast<float>(sample.gyroscope.z())},
      {static_cast<float>(sample.accelerometer.x()), static_cast<float>(sample.accelerometer.y()),
       static_cast<float>(sample.accelerometer.z())}};
}

// Starts the preintegrator at `start` and adds the samples after the first (each covers the
// interval before its time).
inline void integrate(slam::ImuPreintegrator& preintegrator, const KeyFrameState& start,
                      const std::vector<ImuSample>& samples) {
  preintegrator.start(start.pose, start.state.data());
  for (std::size_t k = 1; k < samples.size(); ++k) {
    preintegrator.addSample(toSample(samples[k]), samples[k].time - samples[k - 1].time);
  }
}

inline KeyFrameState currentStateOf(const slam::ImuPreintegrator& preintegrator) {
  KeyFrameState out;
  preintegrator.currentState(out.pose, out.state.data());
  return out;
}

// The angle between two orientations, in degrees.
inline double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return a.angularDistance(b) * 180 / 3.14159265358979323846;
}

}  // namespace test_support

#endif
