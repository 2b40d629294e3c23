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
  // The blocks of F that differ from the identity: F is the identity but for the rows of POS, VEL
  // and ORI, and those rows are zero outside these blocks.
  struct TransitionBlocks {
    void take(const TransitionMatrix& F, const EkfStateLayout& layout);
    Eigen::Matrix3d positionByVelocity;
    Eigen::Matrix<double, 3, 4> velocityByQuaternion;
    Eigen::Matrix3d velocityByGyroscopeBias;
    Eigen::Matrix3d velocityByAccelerometerBias;
    Eigen::Matrix3d velocityByTransform;
    Eigen::Matrix4d quaternionByQuaternion;
    Eigen::Matrix<double, 4, 3> quaternionByGyroscopeBias;
  };

  // v = F v for a column of the inertial rows, and Y = Y Fᵀ for the inertial columns (all rows),
  // computing only what differs from the identity.
  template <class Column>
  void transitionTimes(Column&& v, const EkfStateLayout& layout) const;
  void timesTransitionTransposed(Eigen::MatrixXd& P, const EkfStateLayout& layout);
  // P = F P Fᵀ + G Q Gᵀ over the inertial block, F P and P Fᵀ for its trail rows and columns.
  void propagateCovariance(bool hold, Eigen::MatrixXd& P, const EkfStateLayout& layout);

  const Parameters* parameters_;
  int dimension_;
  double covarianceScale_;
  // Scratch of the products with the trail part.
  Eigen::MatrixXd predictionWorkMatrix_;
  ProcessNoiseMatrix processNoise_;
  TransitionMatrix transitionMatrix_;
  NoiseInputMatrix noiseInputMatrix_;
  TransitionBlocks transitionBlocks_;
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
      noiseInputMatrix_(NoiseInputMatrix::Zero()) {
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
  propagateCovariance(hold, P, layout);
}

template <int N>
void EKFInertialImpl<N>::TransitionBlocks::take(const TransitionMatrix& F,
                                                const EkfStateLayout& layout) {
  positionByVelocity = F.template block<3, 3>(layout.POS, layout.VEL);
  velocityByQuaternion = F.template block<3, 4>(layout.VEL, layout.ORI);
  velocityByGyroscopeBias = F.template block<3, 3>(layout.VEL, layout.BGA);
  velocityByAccelerometerBias = F.template block<3, 3>(layout.VEL, layout.BAA);
  velocityByTransform.setZero();
  if (layout.BAT >= 0) velocityByTransform = F.template block<3, 3>(layout.VEL, layout.BAT);
  quaternionByQuaternion = F.template block<4, 4>(layout.ORI, layout.ORI);
  quaternionByGyroscopeBias = F.template block<4, 3>(layout.ORI, layout.BGA);
}

template <int N>
template <class Column>
void EKFInertialImpl<N>::transitionTimes(Column&& v, const EkfStateLayout& layout) const {
  const TransitionBlocks& f = transitionBlocks_;
  const Eigen::Vector3d velocity = v.template segment<3>(layout.VEL);
  const Eigen::Vector4d quaternion = v.template segment<4>(layout.ORI);
  const Eigen::Vector3d gyroscopeBias = v.template segment<3>(layout.BGA);
  Eigen::Vector3d velocityChange =
      f.velocityByQuaternion * quaternion + f.velocityByGyroscopeBias * gyroscopeBias +
      f.velocityByAccelerometerBias * v.template segment<3>(layout.BAA);
  if (layout.BAT >= 0) velocityChange += f.velocityByTransform * v.template segment<3>(layout.BAT);
  v.template segment<3>(layout.POS) += f.positionByVelocity * velocity;
  v.template segment<3>(layout.VEL) += velocityChange;
  v.template segment<4>(layout.ORI) =
      f.quaternionByQuaternion * quaternion + f.quaternionByGyroscopeBias * gyroscopeBias;
}

template <int N>
void EKFInertialImpl<N>::timesTransitionTransposed(Eigen::MatrixXd& P,
                                                   const EkfStateLayout& layout) {
  const TransitionBlocks& f = transitionBlocks_;
  const Eigen::Index rows = P.rows();
  // Column j of Y Fᵀ is the sum of the columns k of Y times F(j, k): contiguous column updates.
  const auto addColumns = [&](auto&& target, int to, int from, const auto& block) {
    for (int j = 0; j < block.rows(); ++j) {
      for (int k = 0; k < block.cols(); ++k) target.col(to + j) += block(j, k) * P.col(from + k);
    }
  };
  // The new orientation columns are formed in the work matrix first: the velocity columns need
  // the old ones.
  auto orientation = predictionWorkMatrix_.topLeftCorner(rows, 4);
  orientation.setZero();
  addColumns(orientation, 0, layout.ORI, f.quaternionByQuaternion);
  addColumns(orientation, 0, layout.BGA, f.quaternionByGyroscopeBias);
  addColumns(P, layout.POS, layout.VEL, f.positionByVelocity);
  addColumns(P, layout.VEL, layout.ORI, f.velocityByQuaternion);
  addColumns(P, layout.VEL, layout.BGA, f.velocityByGyroscopeBias);
  addColumns(P, layout.VEL, layout.BAA, f.velocityByAccelerometerBias);
  if (layout.BAT >= 0) addColumns(P, layout.VEL, layout.BAT, f.velocityByTransform);
  P.middleCols(layout.ORI, 4) = orientation;
}

template <int N>
void EKFInertialImpl<N>::propagateCovariance(bool hold, Eigen::MatrixXd& P,
                                             const EkfStateLayout& layout) {
  // Holding, F is the identity and every product with it is skipped, so the held entries keep
  // their exact values.
  if (!hold) {
    // F P on the inertial rows (P_II and P_IT), column by column; then P Fᵀ on the inertial
    // columns, which turns F P_II into F P_II Fᵀ and P_TI into P_TI Fᵀ. P_TT is not touched.
    transitionBlocks_.take(transitionMatrix_, layout);
    for (Eigen::Index c = 0; c < P.cols(); ++c) {
      transitionTimes(P.col(c).template head<N>(), layout);
    }
    timesTransitionTransposed(P, layout);
  }
  // G Q Gᵀ: Q is block diagonal, the white noise enters the velocity and orientation rows, each
  // random walk its own bias block through an identity.
  const NoiseInputMatrix& G = noiseInputMatrix_;
  const auto motion = G.template block<7, 6>(layout.VEL, 0);
  P.template block<7, 7>(layout.VEL, layout.VEL).noalias() +=
      motion * processNoise_.template topLeftCorner<6, 6>() * motion.transpose();
  const auto addWalk = [&](int block, int noiseIndex) {
    if (block >= 0) {
      P.template block<3, 3>(block, block) +=
          processNoise_.template block<3, 3>(noiseIndex, noiseIndex);
    }
  };
  addWalk(layout.BGA, kGyroscopeBiasWalk);
  addWalk(layout.BAA, kAccelerometerBiasWalk);
  addWalk(layout.BMA, kMagnetometerBiasWalk);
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
