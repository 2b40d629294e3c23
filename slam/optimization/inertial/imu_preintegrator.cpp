/*
 * Carries position, orientation, velocity and biases through IMU samples, along with their
 * covariance and their derivative by the start state, and turns the result into factors between
 * the start and the current state. The base class keeps the start and current states, while the
 * implementation keeps the 16-value vector and its matrices; addSample updates both, so the factor
 * queries can read either. fullLinearFactor does the numerical work, normalizedLinearFactor
 * converts its result and nonLinearRecoveredFactor converts that one, so a failed Cholesky
 * factorisation reaches the caller as false through each level. integrateImuSample takes the same
 * kind of step on a bare pose, without a covariance.
 */
#include "slam/optimization/inertial/imu_preintegrator.h"

#include <cmath>

#include <Eigen/Cholesky>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/inertial/imu_factor_conversions.h"

namespace slam {

// The reset comes last because it builds the state vector from currentPose_ and
// currentVelocityAndBiases_. It also gives the state, covariance and transition their first
// values, so this must run before addSample or a query.
void ImuPreintegrator::start(const util::Transform& pose, const double velocityAndBiases[9]) {
  startPose_ = pose;
  currentPose_ = util::Transform::make(Eigen::Vector3d::Zero(), pose.rotation);
  std::copy(velocityAndBiases, velocityAndBiases + 9, startVelocityAndBiases_.begin());
  currentVelocityAndBiases_ = startVelocityAndBiases_;
  timeSpan_ = 0;
  resetAccumulation();
}

void ImuPreintegrator::currentState(util::Transform& pose, double velocityAndBiases[9]) const {
  // The current translation is relative to the start, so the start position is added back; the
  // orientation is already absolute.
  pose = util::Transform::make(startPose_.translation + currentPose_.translation,
                               currentPose_.rotation);
  std::copy(currentVelocityAndBiases_.begin(), currentVelocityAndBiases_.end(), velocityAndBiases);
}

bool ImuPreintegrator::normalizedLinearFactor(vek::NormalizedLinearImuFactor& out) const {
  // The full factor goes into a local and the conversion runs only on success, which keeps `out`
  // untouched on failure.
  vek::FullLinearImuFactor full;
  if (!fullLinearFactor(full)) return false;
  util::Transform current;
  std::array<double, 9> state;
  currentState(current, state.data());
  // The full factor's offset makes its 15 residuals zero at exactly these two states, hence the
  // zeros.
  const std::array<double, 15> zeros{};
  toNormalizedLinearImuFactor({&full, &startPose_, &current, startVelocityAndBiases_.data(),
                               state.data(), timeSpan_, zeros.data()},
                              out);
  return true;
}

bool ImuPreintegrator::nonLinearRecoveredFactor(vek::NonLinearRecoveredImuFactor& out) const {
  vek::NormalizedLinearImuFactor normalized;
  if (!normalizedLinearFactor(normalized)) return false;
  util::Transform current;
  std::array<double, 9> state;
  currentState(current, state.data());
  const std::array<double, 15> zeros{};
  toNonLinearRecoveredImuFactor({&normalized, &startPose_, &current, startVelocityAndBiases_.data(),
                                 state.data(), timeSpan_, zeros.data()},
                                out);
  return true;
}

namespace {

// The orientation takes four values in the state but three in the tangent, so later offsets differ
// by one: the velocity starts at 7 in the state and at 6 in the tangent.
constexpr int kStateSize = 16;
constexpr int kTangentSize = 15;
constexpr int kNoiseSize = 12;

// The state vector.
enum State { POSITION = 0, ORIENTATION = 3, VELOCITY = 7, GYRO_BIAS = 10, ACC_BIAS = 13 };
// The tangent state (and a factor's columns of one key frame).
enum Tangent { T_POSITION = 0, T_ROTATION = 3, T_VELOCITY = 6, T_BIASES = 9 };
// The noise vector.
enum Noise { ACC_NOISE = 0, GYRO_NOISE = 3, GYRO_WALK = 6, ACC_WALK = 9 };

using Vector3 = Eigen::Vector3d;
using Vector4 = Eigen::Vector4d;
using Matrix3 = Eigen::Matrix3d;
using Matrix4 = Eigen::Matrix4d;
using StateVector = Eigen::Matrix<double, kStateSize, 1>;
using StateMatrix = Eigen::Matrix<double, kStateSize, kStateSize>;
using TangentVector = Eigen::Matrix<double, kTangentSize, 1>;
using TangentMatrix = Eigen::Matrix<double, kTangentSize, kTangentSize>;

// Below this squared rotation increment the increment's quaternion takes its series form.
constexpr double kSeriesLimit = 1e-5 * 1e-5;
// Below an angle of 1e-5 the terms h/48 and h/8 are lost in single precision, leaving 0.5 and 1.
constexpr float kSeriesLimitSingle = 1e-5f * 1e-5f;

// The unit quaternion (c θ, w) of the rotation vector θ, with h = |θ|².
template <class T>
void incrementCoefficients(T h, T limit, T& c, T& w) {
  // The series avoids 0/0 at a zero rotation, where it gives c = 0.5 and w = 1, the identity. Both
  // forms agree for small angles: for an angle of 0.2, h = 0.04 and c is about 0.49917 either way.
  if (h < limit) {
    c = T(0.5) - h / T(48);
    w = T(1) - h / T(8);
    return;
  }
  const T angle = std::sqrt(h);
  c = std::sin(angle / T(2)) / angle;
  w = std::cos(angle / T(2));
}

// The derivative of q ⊗ (d, 1) by d at d = 0. For a unit q its columns are orthonormal, so its
// transpose maps a quaternion change back to an increment.
Eigen::Matrix<double, 4, 3> plusJacobian(const Eigen::Quaterniond& q) {
  Eigen::Matrix<double, 4, 3> out;
  quaternionPlusJacobian(out.data(), q.coeffs().data());
  return out;
}

class ImuPreintegratorImpl : public ImuPreintegrator {
 public:
  explicit ImuPreintegratorImpl(const NoiseWeights& weights)
      : weights_(weights),
        positionRegularization_(
            1.0 / (static_cast<double>(weights.imuNoiseWeightMax) * weights.imuNoiseWeightMax)) {
    // Measurement weights are inverse standard deviations, while the drifts below are standard
    // deviations themselves: a weight of 100 gives a variance of 1e-4, a drift of 0.001 gives
    // 1e-6.
    const auto variance = [](float weight) { return 1.0 / (static_cast<double>(weight) * weight); };
    const auto square = [](float value) { return static_cast<double>(value) * value; };
    noiseCovariance_.setZero();
    noiseCovariance_.diagonal().segment<3>(ACC_NOISE).setConstant(
        variance(weights.imuNoiseWeightA));
    noiseCovariance_.diagonal()
        .segment<3>(GYRO_NOISE)
        .setConstant(variance(weights.imuNoiseWeightB));
    noiseCovariance_.diagonal().segment<3>(GYRO_WALK).setConstant(square(weights.imuDriftB));
    noiseCovariance_.diagonal().segment<3>(ACC_WALK).setConstant(square(weights.imuDriftA));
    for (int k = 0; k < 3; ++k) {
      Vector4 unit = Vector4::Zero();
      unit[k] = 1;
      quaternionRightProductMatrix(unitProducts_[k].data(), unit.data());
    }
  }

  void addSample(const ImuSample& sample, double dt) override {
    // Written as a negation so that a NaN dt is ignored too.
    if (!(dt > 0)) return;
    const Vector3 rate(sample.angularRate[0], sample.angularRate[1], sample.angularRate[2]);
    const Vector3 force(sample.specificForce[0], sample.specificForce[1], sample.specificForce[2]);
    // The old values are copied out because the Jacobians below still need the old orientation
    // after the new one is known.
    const Vector4 q = state_.segment<4>(ORIENTATION);
    const Vector3 p = state_.segment<3>(POSITION);
    const Vector3 v = state_.segment<3>(VELOCITY);
    const Vector3 gyroBias = state_.segment<3>(GYRO_BIAS);
    const Vector3 accBias = state_.segment<3>(ACC_BIAS);

    const Vector3 theta = (rate - gyroBias) * dt;
    double c, w;
    incrementCoefficients(theta.squaredNorm(), kSeriesLimit, c, w);
    Vector4 increment;
    increment << c * theta, w;
    Matrix4 incrementProduct;  // q ⊗ dq = incrementProduct q
    quaternionRightProductMatrix(incrementProduct.data(), increment.data());
    Vector4 q1;
    quaternionProduct(q1.data(), q.data(), increment.data());

    Matrix3 rotation;
    // Four column-major 3x3 matrices, nine values for each quaternion component.
    double rotationDerivatives[36];
    quaternionToRotationMatrixWithJacobian(rotation.data(), q1.data(), rotationDerivatives);
    const Vector3 unbiasedForce = force - accBias;
    const Vector3 gravity(0, 0, -static_cast<double>(weights_.gravity));
    // The force is rotated with the new orientation q1. At rest the rotated force is (0, 0, g),
    // which cancels gravity and leaves the velocity unchanged.
    const Vector3 v1 = v + (rotation * unbiasedForce + gravity) * dt;
    // The position moves with the old velocity, so a sample's force reaches the position only with
    // the next sample.
    const Vector3 p1 = p + v * dt;

    // ∂(R(q') f)/∂q', column by component.
    Eigen::Matrix<double, 3, 4> forceByOrientation;
    for (int k = 0; k < 4; ++k) {
      forceByOrientation.col(k) =
          Eigen::Map<const Matrix3>(rotationDerivatives + 9 * k) * unbiasedForce;
    }

    StateMatrix& f = stepTransition_;
    Eigen::Matrix<double, kStateSize, kNoiseSize>& g = stepNoiseJacobian_;
    f.setIdentity();
    g.setZero();
    f.block<3, 3>(POSITION, VELOCITY) = dt * Matrix3::Identity();
    f.block<4, 4>(ORIENTATION, ORIENTATION) = incrementProduct;
    // Chain rule: the velocity depends on q1, and q1 is incrementProduct times the old
    // orientation.
    f.block<3, 4>(VELOCITY, ORIENTATION) = dt * forceByOrientation * incrementProduct;
    f.block<3, 3>(VELOCITY, ACC_BIAS) = -dt * rotation;
    g.block<3, 3>(VELOCITY, ACC_NOISE) = dt * rotation;
    for (int k = 0; k < 3; ++k) {
      // This is 0.5 dt (q ⊗ e_k) ⊗ dq: a small noise rotation about axis k, taken to first order
      // and applied before the increment. The half comes from the quaternion's half angle.
      g.block<4, 1>(ORIENTATION, GYRO_NOISE + k) =
          0.5 * dt * incrementProduct * unitProducts_[k] * q;
    }
    g.block<3, 3>(VELOCITY, GYRO_NOISE) =
        f.block<3, 4>(VELOCITY, ORIENTATION) * g.block<4, 3>(ORIENTATION, GYRO_NOISE);
    g.block<3, 3>(GYRO_BIAS, GYRO_WALK).setIdentity();
    g.block<3, 3>(ACC_BIAS, ACC_WALK).setIdentity();
    // The bias is subtracted from the rate, so its blocks are the noise blocks negated; those must
    // be filled first.
    f.block<4, 3>(ORIENTATION, GYRO_BIAS) = -g.block<4, 3>(ORIENTATION, GYRO_NOISE);
    f.block<3, 3>(VELOCITY, GYRO_BIAS) = -g.block<3, 3>(VELOCITY, GYRO_NOISE);

    // The product reads covariance_, so it is completed in its own matrix before the noalias
    // assignment overwrites covariance_.
    const StateMatrix propagated = f * covariance_ * f.transpose();
    covariance_.noalias() = propagated + g * noiseCovariance_ * g.transpose();
    // No noise term acts on the position directly. After the first sample this is its whole
    // variance, and without it that position block would be zero and the Cholesky factorisation
    // would fail.
    covariance_.diagonal().segment<3>(POSITION).array() += positionRegularization_ * dt * dt;
    // The newest step multiplies from the left, so transition_ always maps a change of the start
    // state to the current one.
    const StateMatrix transition = f * transition_;
    transition_ = transition;

    // Position, orientation and velocity are stored twice, here and in the base class members that
    // currentState reads, and both copies must change together. The biases keep their start
    // values; only their covariance grows.
    state_.segment<3>(POSITION) = p1;
    state_.segment<4>(ORIENTATION) = q1;
    state_.segment<3>(VELOCITY) = v1;
    currentPose_.translation = p1;
    currentPose_.rotation.coeffs() = q1;
    for (int i = 0; i < 3; ++i) currentVelocityAndBiases_[i] = v1[i];
    timeSpan_ = static_cast<float>(static_cast<double>(timeSpan_) + dt);
  }

  Eigen::MatrixXd covariance() const override { return covariance_; }
  Eigen::VectorXd stateVector() const override { return state_; }

  bool fullLinearFactor(vek::FullLinearImuFactor& out) const override {
    // From the start tangent state to the state vector, and from the state vector to the current
    // tangent state.
    Eigen::Matrix<double, kStateSize, kTangentSize> fromStart =
        Eigen::Matrix<double, kStateSize, kTangentSize>::Zero();
    Eigen::Matrix<double, kTangentSize, kStateSize> toCurrent =
        Eigen::Matrix<double, kTangentSize, kStateSize>::Zero();
    fromStart.block<3, 3>(POSITION, T_POSITION).setIdentity();
    // The 16-value covariance has no spread along the quaternion itself, since noise only turns
    // it, and so is singular. These maps drop that direction and leave 15 values that can be
    // factored.
    fromStart.block<4, 3>(ORIENTATION, T_ROTATION) = plusJacobian(startPose_.rotation);
    fromStart.block<9, 9>(VELOCITY, T_VELOCITY).setIdentity();
    toCurrent.block<3, 3>(T_POSITION, POSITION).setIdentity();
    toCurrent.block<3, 4>(T_ROTATION, ORIENTATION) =
        plusJacobian(currentPose_.rotation).transpose();
    toCurrent.block<9, 9>(T_VELOCITY, VELOCITY).setIdentity();

    const TangentMatrix startDerivative = toCurrent * transition_ * fromStart;
    const TangentMatrix covariance = toCurrent * covariance_ * toCurrent.transpose();
    const Eigen::LLT<TangentMatrix> cholesky(covariance);
    if (cholesky.info() != Eigen::Success) return false;
    // With covariance L Lᵀ the whitening matrix is L⁻¹, so its square WᵀW is the information. In
    // one dimension, a variance of 0.04 gives L = 0.2, W = 5 and information 25.
    const TangentMatrix whitening = cholesky.matrixL().solve(TangentMatrix::Identity());
    if (!whitening.allFinite()) return false;

    TangentVector startCoordinates, currentCoordinates;
    // The rotation coordinates are zero because each orientation is its own reference. Absolute
    // positions fit the relative state because the two position blocks are opposite: shifting both
    // key frames by the same amount cancels out.
    startCoordinates << startPose_.translation, Vector3::Zero(),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(startVelocityAndBiases_.data());
    currentCoordinates << startPose_.translation + currentPose_.translation, Vector3::Zero(),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(currentVelocityAndBiases_.data());
    Eigen::Map<TangentMatrix> jacobianA(out.jacobianA.data());
    Eigen::Map<TangentMatrix> jacobianB(out.jacobianB.data());
    jacobianA = -whitening * startDerivative;
    jacobianB = whitening;
    // Chosen so that jacobianA a + jacobianB b + offset is zero at the start and predicted states.
    Eigen::Map<TangentVector>(out.offset.data()) =
        -(jacobianA * startCoordinates + jacobianB * currentCoordinates);
    for (int i = 0; i < 4; ++i) {
      out.referenceRotationA[i] = startPose_.rotation.coeffs()[i];
      out.referenceRotationB[i] = currentPose_.rotation.coeffs()[i];
    }
    return true;
  }

  bool hasData() const override {
    // The covariance starts at zero and the first sample adds only the regularisation. With a
    // maximum weight of 1000 and dt = 0.005 that is 2.5e-11, enough to return true; with 10000 it
    // is 2.5e-13 and more samples are needed.
    return (covariance_.block<3, 3>(POSITION, POSITION).array().abs() > 1e-12).any();
  }

 protected:
  void resetAccumulation() override {
    state_ << currentPose_.translation, currentPose_.rotation.coeffs(),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(currentVelocityAndBiases_.data());
    startState_ = state_;
    // A zero covariance treats the start state as exact, so later uncertainty comes from the
    // samples alone.
    covariance_.setZero();
    transition_.setIdentity();
  }

 private:
  NoiseWeights weights_;
  // Per-sample variances: accelerometer, gyroscope, gyroscope-bias walk, accelerometer-bias walk.
  Eigen::Matrix<double, kNoiseSize, kNoiseSize> noiseCovariance_;
  double positionRegularization_;
  // Work matrices of the last sample.
  StateMatrix stepTransition_;
  Eigen::Matrix<double, kStateSize, kNoiseSize> stepNoiseJacobian_;
  StateVector state_;
  // The state vector at the last reset.
  StateVector startState_;
  StateMatrix covariance_;
  // The derivative of the state vector by the start state vector.
  StateMatrix transition_;
  // Right multiplication by i, j and k: q ⊗ e_k = unitProducts_[k] q.
  std::array<Matrix4, 3> unitProducts_;

 public:
  // Fixed-size Eigen members can need stricter alignment than plain new gives before C++17.
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace

std::unique_ptr<ImuPreintegrator> createImuPreintegrator(const NoiseWeights& weights) {
  return std::make_unique<ImuPreintegratorImpl>(weights);
}

void integrateImuSample(util::Transform& pose, double velocityAndBiases[9], const ImuSample& sample,
                        const NoiseWeights& weights, float dt) {
  // A view of the caller's array: the last statement writes the new velocity through it, so the
  // position must be moved before that.
  Eigen::Map<Vector3> velocity(velocityAndBiases);
  const double* gyroBias = velocityAndBiases + 3;
  const double* accBias = velocityAndBiases + 6;
  pose.translation += velocity * static_cast<double>(dt);

  Eigen::Vector3f theta;
  for (int i = 0; i < 3; ++i) {
    // The bias is narrowed to float before the subtraction, so this increment can differ slightly
    // from addSample's, which works in double.
    theta[i] = (sample.angularRate[i] - static_cast<float>(gyroBias[i])) * dt;
  }
  float c, w;
  incrementCoefficients(theta.squaredNorm(), kSeriesLimitSingle, c, w);
  const Eigen::Vector3f scaled = c * theta;
  const Vector4 increment(scaled.x(), scaled.y(), scaled.z(), w);
  Vector4 q;
  quaternionProduct(q.data(), pose.rotation.coeffs().data(), increment.data());
  // The orientation is stored before the velocity step, which rotates the force with the new q as
  // addSample does.
  pose.rotation.coeffs() = q;

  Matrix3 rotation;
  double rotationDerivatives[36];
  quaternionToRotationMatrixWithJacobian(rotation.data(), q.data(), rotationDerivatives);
  const Vector3 force(sample.specificForce[0] - accBias[0], sample.specificForce[1] - accBias[1],
                      sample.specificForce[2] - accBias[2]);
  const Vector3 gravity(0, 0, -static_cast<double>(weights.gravity));
  velocity += (rotation * force + gravity) * static_cast<double>(dt);
}

}  // namespace slam
