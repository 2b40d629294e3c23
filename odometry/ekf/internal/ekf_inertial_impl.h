#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_EKF_INERTIAL_IMPL_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_EKF_INERTIAL_IMPL_H

// The inertial propagation for one inertial size N. Each supported size is compiled once, in its
// own translation unit (ekf_inertial_<N>.cpp); everyone else sees only the extern declarations at
// the end, so that the fixed-size matrix code is not compiled again wherever this header is read.

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "odometry/ekf/internal/ekf_inertial.h"
#include "parameters/parameters.h"
#include "util/rotation.h"

namespace odometry {

template <int N>
class EKFInertialImpl final : public EKFInertial {
 public:
  using TransitionMatrix = Eigen::Matrix<double, N, N>;
  using NoiseInputMatrix = Eigen::Matrix<double, N, kNoiseSize>;
  using ProcessNoiseMatrix = Eigen::Matrix<double, kNoiseSize, kNoiseSize>;

  EKFInertialImpl(const Parameters& parameters, int dimension,
                  const Eigen::MatrixXd& initialCovariance);

  void predict(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
               bool stationary, Eigen::VectorXd& x, Eigen::MatrixXd& P, double dt,
               const EkfStateLayout& layout) override;
  Eigen::MatrixXd fullTransitionMatrix() const override;

  // F, G and Q of the latest prediction.
  const TransitionMatrix& transitionMatrix() const { return transitionMatrix_; }
  const NoiseInputMatrix& noiseInputMatrix() const { return noiseInputMatrix_; }
  const ProcessNoiseMatrix& processNoise() const { return processNoise_; }

 private:
  // Noise entries of the blocks of the noise vector.
  static constexpr int kAccelerometerNoise = 0;
  static constexpr int kGyroscopeNoise = 3;
  static constexpr int kGyroscopeBiasWalk = 6;
  static constexpr int kAccelerometerBiasWalk = 9;
  static constexpr int kMagnetometerBiasWalk = 12;

  void setBiasWalkNoise(int noiseIndex, double sigma, double decayRate, double dt);
  void integrate(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
                 Eigen::VectorXd& x, double dt, const EkfStateLayout& layout);
  void propagateCovariance(bool hold, Eigen::MatrixXd& P);

  const Parameters* parameters_;
  int dimension_;
  double covarianceScale_;
  // Scratch of the products with the trail part.
  Eigen::MatrixXd predictionWorkMatrix_;
  ProcessNoiseMatrix processNoise_;
  TransitionMatrix transitionMatrix_;
  NoiseInputMatrix noiseInputMatrix_;
  TransitionMatrix transitionWork_;
  NoiseInputMatrix noiseWork_;
};

template <int N>
EKFInertialImpl<N>::EKFInertialImpl(const Parameters& parameters, int dimension,
                                    const Eigen::MatrixXd& initialCovariance)
    : parameters_(&parameters),
      dimension_(dimension),
      covarianceScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      predictionWorkMatrix_(initialCovariance),
      processNoise_(ProcessNoiseMatrix::Zero()),
      transitionMatrix_(TransitionMatrix::Zero()),
      noiseInputMatrix_(NoiseInputMatrix::Zero()),
      transitionWork_(TransitionMatrix::Zero()),
      noiseWork_(NoiseInputMatrix::Zero()) {
  const OdometryParameters& p = parameters.odometry;
  const double s = covarianceScale_;
  processNoise_.template block<3, 3>(kAccelerometerNoise, kAccelerometerNoise)
      .diagonal()
      .setConstant(p.accelerometerNoise * p.accelerometerNoise * s);
  processNoise_.template block<3, 3>(kGyroscopeNoise, kGyroscopeNoise)
      .diagonal()
      .setConstant(p.gyroscopeNoise * p.gyroscopeNoise * s);
}

template <int N>
void EKFInertialImpl<N>::setBiasWalkNoise(int noiseIndex, double sigma, double decayRate,
                                          double dt) {
  // Without a random walk the block keeps its value (zero from construction).
  if (!(sigma > 0)) return;
  double variance = sigma * sigma * covarianceScale_;
  // A decaying bias is an Ornstein-Uhlenbeck process: its discrete variance over dt.
  if (decayRate > 0) variance *= (1 - std::exp(-2 * decayRate * dt)) / (2 * decayRate);
  processNoise_.template block<3, 3>(noiseIndex, noiseIndex) =
      variance * Eigen::Matrix3d::Identity();
}

template <int N>
void EKFInertialImpl<N>::integrate(const Eigen::Vector3d& gyroscope,
                                   const Eigen::Vector3d& accelerometer, Eigen::VectorXd& x,
                                   double dt, const EkfStateLayout& layout) {
  const OdometryParameters& p = parameters_->odometry;
  TransitionMatrix& F = transitionMatrix_;
  NoiseInputMatrix& G = noiseInputMatrix_;
  const int POS = layout.POS, VEL = layout.VEL, ORI = layout.ORI, BGA = layout.BGA,
            BAA = layout.BAA, BMA = layout.BMA, BAT = layout.BAT;

  const Eigen::Vector3d omega = gyroscope - x.template segment<3>(BGA);
  Eigen::Matrix4d M;
  std::array<Eigen::Matrix4d, 3> dM;
  util::quaternionPropagationMatrix(dt, omega, M, &dM);
  const Eigen::Vector4d qOld = x.template segment<4>(ORI);
  const Eigen::Vector4d qNew = M * qOld;
  Eigen::Matrix3d R;
  std::array<Eigen::Matrix3d, 4> dR;
  util::rotationMatrixAndDerivatives(qNew, R, dR);

  // Position with the velocity of the start of the interval.
  x.template segment<3>(POS) += dt * x.template segment<3>(VEL);
  Eigen::Vector3d scaledAcceleration = accelerometer;
  if (BAT >= 0) scaledAcceleration = accelerometer.cwiseProduct(x.template segment<3>(BAT));
  const Eigen::Vector3d acceleration = scaledAcceleration - x.template segment<3>(BAA);
  x.template segment<3>(VEL) +=
      dt * (R.transpose() * acceleration + Eigen::Vector3d(0, 0, -p.gravity));
  x.template segment<4>(ORI) = qNew;

  // The biases decay after the integration, only where they have a random walk.
  if (p.accelerometerBiasRandomWalk > 0) {
    x.template segment<3>(BAA) *= std::exp(-p.accelerometerBiasDecayRate * dt);
  }
  if (p.gyroscopeBiasRandomWalk > 0) {
    x.template segment<3>(BGA) *= std::exp(-p.gyroscopeBiasDecayRate * dt);
  }
  if (p.magnetometerBiasRandomWalk > 0 && BMA >= 0) {
    x.template segment<3>(BMA) *= std::exp(-p.magnetometerBiasDecayRate * dt);
  }

  // Jacobians; the decay is left out of F. The velocity's derivative with respect to the old
  // quaternion goes through q' = M q, hence the factor M.
  F.template block<3, 3>(POS, VEL).diagonal().setConstant(dt);
  Eigen::Matrix<double, 3, 4> velocityByQuaternion;
  for (int j = 0; j < 4; ++j) velocityByQuaternion.col(j) = dt * dR[j].transpose() * acceleration;
  F.template block<3, 4>(VEL, ORI) = velocityByQuaternion * M;
  F.template block<4, 4>(ORI, ORI) = M;
  G.template block<3, 3>(VEL, kAccelerometerNoise) = dt * R.transpose();
  for (int i = 0; i < 3; ++i) G.template block<4, 1>(ORI, kGyroscopeNoise + i) = dM[i] * qOld;
  G.template block<3, 3>(VEL, kGyroscopeNoise) =
      F.template block<3, 4>(VEL, ORI) * G.template block<4, 3>(ORI, kGyroscopeNoise);
  F.template block<3, 3>(VEL, BGA) = -G.template block<3, 3>(VEL, kGyroscopeNoise);
  F.template block<4, 3>(ORI, BGA) = -G.template block<4, 3>(ORI, kGyroscopeNoise);
  F.template block<3, 3>(VEL, BAA) = -dt * R.transpose();
  if (BAT >= 0) F.template block<3, 3>(VEL, BAT) = dt * R.transpose() * accelerometer.asDiagonal();
}

template <int N>
void EKFInertialImpl<N>::predict(const Eigen::Vector3d& gyroscope,
                                 const Eigen::Vector3d& accelerometer, bool stationary,
                                 Eigen::VectorXd& x, Eigen::MatrixXd& P, double dt,
                                 const EkfStateLayout& layout) {
  const OdometryParameters& p = parameters_->odometry;
  transitionMatrix_.setIdentity();
  noiseInputMatrix_.setZero();
  setBiasWalkNoise(kAccelerometerBiasWalk, p.accelerometerBiasRandomWalk,
                   p.accelerometerBiasDecayRate, dt);
  setBiasWalkNoise(kGyroscopeBiasWalk, p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecayRate, dt);
  if (layout.BMA >= 0) {
    setBiasWalkNoise(kMagnetometerBiasWalk, p.magnetometerBiasRandomWalk,
                     p.magnetometerBiasDecayRate, dt);
  }
  const bool hold = stationary && p.holdWhileStationary;
  if (!hold) integrate(gyroscope, accelerometer, x, dt, layout);
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  noiseInputMatrix_.template block<3, 3>(layout.BGA, kGyroscopeBiasWalk) = identity;
  noiseInputMatrix_.template block<3, 3>(layout.BAA, kAccelerometerBiasWalk) = identity;
  if (layout.BMA >= 0) {
    noiseInputMatrix_.template block<3, 3>(layout.BMA, kMagnetometerBiasWalk) = identity;
  }
  propagateCovariance(hold, P);
}

template <int N>
void EKFInertialImpl<N>::propagateCovariance(bool hold, Eigen::MatrixXd& P) {
  const TransitionMatrix& F = transitionMatrix_;
  const NoiseInputMatrix& G = noiseInputMatrix_;
  auto inertial = P.template topLeftCorner<N, N>();
  noiseWork_.noalias() = G * processNoise_;
  // Holding, F is the identity: only the bias noise is added and every product with F is skipped,
  // so the held covariance entries keep their exact values.
  if (hold) {
    inertial.noalias() += noiseWork_ * G.transpose();
    return;
  }
  transitionWork_.noalias() = F * inertial;
  inertial.noalias() = transitionWork_ * F.transpose();
  inertial.noalias() += noiseWork_ * G.transpose();
  const Eigen::Index trail = P.rows() - N;
  if (trail <= 0) return;
  // Trail rows and columns: P_TI Fᵀ and F P_IT, each from the values before this step.
  auto trailByInertial = P.block(N, 0, trail, N);
  auto workTrailByInertial = predictionWorkMatrix_.topLeftCorner(trail, N);
  workTrailByInertial.noalias() = trailByInertial * F.transpose();
  trailByInertial = workTrailByInertial;
  auto inertialByTrail = P.block(0, N, N, trail);
  auto workInertialByTrail = predictionWorkMatrix_.topLeftCorner(N, trail);
  workInertialByTrail.noalias() = F * inertialByTrail;
  inertialByTrail = workInertialByTrail;
}

template <int N>
Eigen::MatrixXd EKFInertialImpl<N>::fullTransitionMatrix() const {
  Eigen::MatrixXd full = Eigen::MatrixXd::Identity(dimension_, dimension_);
  full.template topLeftCorner<N, N>() = transitionMatrix_;
  return full;
}

extern template class EKFInertialImpl<16>;
extern template class EKFInertialImpl<17>;
extern template class EKFInertialImpl<19>;
extern template class EKFInertialImpl<20>;
extern template class EKFInertialImpl<22>;
extern template class EKFInertialImpl<23>;

}  // namespace odometry

#endif
