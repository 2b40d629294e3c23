#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_MEASUREMENT_GATE_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_MEASUREMENT_GATE_H

// The outlier test of the auxiliary measurements the EKF odometry applies (velocity and speed
// inputs, the position, altitude and orientation parts of global poses, barometric and other
// altitudes). The filter's own updates take any value; one absurd sample (a velocity of 1e19 m/s,
// an altitude from a pressure of 0) would leave the whole estimate unusable. So each measurement is
// first put to the filter's chi-square test at the 0.95 quantile, with its noise multiplied by
// kOutlierNoiseScale: like the visual update, which tests its tracks with a deviation fifty times
// the one it updates with, the gate refuses only gross outliers and leaves the weighting of the
// others to the update. A measurement whose value or noise is not finite is refused as well.
//
// Refusals are counted per kind of measurement; the warning names the kind and is given at the
// 1st, 10th, 100th ... refusal.

#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace odometry {

class Ekf;
struct Parameters;

enum class GatedMeasurement : int {
  VELOCITY = 0,
  SPEED = 1,
  GLOBAL_POSITION = 2,
  GLOBAL_ALTITUDE = 3,
  GLOBAL_ORIENTATION = 4,
  ALTITUDE = 5,
};

class MeasurementGate {
 public:
  // The test noise is the measurement noise times this factor (a deviation 50 times larger).
  static constexpr double kOutlierNoiseScale = 2500.0;

  // Keeps a reference to `parameters` (for the filter's covariance scale `noiseScale`²).
  explicit MeasurementGate(const Parameters& parameters);

  // Each tells whether the measurement may update the filter, with the arguments the matching
  // filter update takes (noises unscaled); `time` only goes into the warning.
  bool velocity(Ekf& filter, double time, const Eigen::Vector3d& velocity,
                const Eigen::Matrix3d& covariance);
  // Passes while the filter's speed is too small for the speed update to act.
  bool speed(Ekf& filter, double time, double speed, double variance);
  // `position` has 3 components, or 2 for a horizontal position (with a 2 x 2 covariance).
  bool position(Ekf& filter, double time, int poseIndex, const Eigen::VectorXd& position,
                const Eigen::MatrixXd& covariance);
  bool altitude(Ekf& filter, GatedMeasurement kind, double time, int poseIndex, float altitude,
                double stdDev);
  bool orientation(Ekf& filter, double time, int poseIndex, const Eigen::Vector4d& orientation,
                   double variance);

  // Refusals of one kind so far.
  std::uint64_t refusals(GatedMeasurement kind) const { return refusals_[index(kind)]; }

 private:
  static constexpr std::size_t kKinds = 6;
  static std::size_t index(GatedMeasurement kind) { return static_cast<std::size_t>(kind); }

  // The test of an innovation with the Jacobian and the unscaled noise.
  bool passes(GatedMeasurement kind, double time, Ekf& filter, const Eigen::VectorXd& innovation,
              const Eigen::MatrixXd& noise);
  bool refuse(GatedMeasurement kind, double time);

  double covarianceScale_;
  Eigen::MatrixXd jacobian_;
  std::array<std::uint64_t, kKinds> refusals_{};
  std::array<std::uint64_t, kKinds> nextWarning_{};
};

}  // namespace odometry

#endif
