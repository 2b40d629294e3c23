/*
 * Builds the filter's estimate, a mean x_ and a covariance P_, from the parameters, and lets
 * callers move, read, exchange and check it. Blocks are located through layout_; BMA, BAT and SFT
 * may be absent, which a negative index marks, and their accessors then return fixed values.
 * Moving the estimate shifts or turns the current pose and the trail together, so the relations
 * between the poses survive. Operations on the whole covariance go through work matrices kept as
 * members.
 */
#include "odometry/ekf/ekf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "odometry/ekf/internal/ekf_impl.h"
#include "odometry/ekf/internal/quaternion_blocks.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

// A list parameter counts only when it holds exactly three values.
bool holdsThree(const std::vector<double>& values) { return values.size() == 3; }

// Reads three entries without a size check, so a list that may be empty has to pass holdsThree()
// first.
Eigen::Vector3d vector3(const std::vector<double>& values) {
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

Eigen::Vector3d vector3(const Vector3dStorage& values) {
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

// Entries of each block that the summary prints, by EkfVariable value (CAM is never printed).
constexpr int kBlockSizes[] = {3, 3, 4, 3, 3, 3, 3, 1};

// The state dimension the parameters give; a trail without slots or a negative number of point
// slots gives no usable state.
int checkedDimension(const Parameters& parameters) {
  // The constructor calls this for the size of ldlt_, so a bad count throws before its body runs.
  // One trail pose and no point slots are the smallest counts accepted.
  const OdometryParameters& p = parameters.odometry;
  if (p.cameraTrailLength < 1) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: cameraTrailLength must be at least 1, got %d.", p.cameraTrailLength));
  }
  if (p.pointStateCount < 0) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: pointStateCount must not be negative, got %d.", p.pointStateCount));
  }
  return static_cast<int>(EkfStateLayout(parameters).dimension());
}

}  // namespace

Ekf::~Ekf() = default;

std::unique_ptr<Ekf> Ekf::create(const Parameters& parameters) {
  return std::make_unique<EkfImpl>(parameters);
}

// Keeps a pointer to the parameter record, which must therefore outlive the filter. The body fills
// the mean, then the diagonal of the covariance, and hands the finished, scaled prior to the
// inertial part at the end.
EkfImpl::EkfImpl(const Parameters& parameters)
    : covarianceScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      ldlt_(checkedDimension(parameters)),
      parameters_(&parameters),
      layout_(parameters),
      camPoseCount_(parameters.odometry.cameraTrailLength),
      pointEntryCount_(3 * parameters.odometry.pointStateCount),
      dimension_(static_cast<int>(layout_.dimension())) {
  const OdometryParameters& p = parameters.odometry;
  const int dim = dimension_;
  const int POS = layout_.POS, VEL = layout_.VEL, ORI = layout_.ORI, BGA = layout_.BGA,
            BAA = layout_.BAA, BMA = layout_.BMA, BAT = layout_.BAT, SFT = layout_.SFT;

  x_ = Eigen::VectorXd::Zero(dim);
  P_.write() = Eigen::MatrixXd::Zero(dim, dim);
  josephWork1_ = Eigen::MatrixXd::Zero(dim, dim);
  josephWork2_ = Eigen::MatrixXd::Zero(dim, dim);
  spareWork_ = Eigen::MatrixXd::Zero(dim, dim);
  stateWork_ = Eigen::VectorXd::Zero(dim);
  trailTimeStamps_.reserve(camPoseCount_);
  // Runs of nonzero columns alternate with zero columns: at most dim / 2 + 1 of them.
  nonzeroColumns_.reserve(dim / 2 + 1);

  const Eigen::Vector4d identity(1, 0, 0, 0);
  // Orientations cannot start at zero like the rest: setPose() derives its turn from a stored
  // orientation, and a zero quaternion there would wipe out all the others.
  x_.segment<4>(ORI) = identity;
  for (int k = 0; k < camPoseCount_; ++k) x_.segment<4>(layout_.orientationIndex(k)) = identity;

  if (holdsThree(p.initialPosition)) x_.segment<3>(POS) = vector3(p.initialPosition);
  if (holdsThree(p.initialVelocity)) x_.segment<3>(VEL) = vector3(p.initialVelocity);
  x_.segment<3>(BAA) = vector3(parameters.accelerometerAdditiveBias);
  x_.segment<3>(BGA) = vector3(parameters.gyroscopeAdditiveBias);
  // Overrides the bias of the parameter record set just above, so the order of these lines decides
  // which one wins.
  if (holdsThree(p.initialGyroscopeBias)) x_.segment<3>(BGA) = vector3(p.initialGyroscopeBias);
  if (holdsThree(p.initialAccelerometerBias)) {
    x_.segment<3>(BAA) = vector3(p.initialAccelerometerBias);
  }
  if (holdsThree(p.initialMagnetometerBias)) {
    // Kept outside the state as well, so that magnetometerBias() can return it when there is no
    // BMA block.
    fixedMagnetometerBias_ = vector3(p.initialMagnetometerBias);
    if (BMA >= 0) x_.segment<3>(BMA) = fixedMagnetometerBias_;
  }
  if (BAT >= 0) {
    // Ones are also what accelerometerTransform() returns when the state has no such block.
    x_.segment<3>(BAT).setOnes();
    if (holdsThree(p.initialAccelerometerTransform)) {
      x_.segment<3>(BAT) = vector3(p.initialAccelerometerTransform);
    }
  }

  // The parameters give standard deviations while the diagonal holds variances: 0.1 becomes 0.01.
  const auto setDiagonal = [this](int start, int size, double deviation) {
    P_.write().diagonal().segment(start, size).setConstant(deviation * deviation);
  };
  if (BAT >= 0) setDiagonal(BAT, 3, p.initialAccelerometerTransformStd);
  if (SFT >= 0) setDiagonal(SFT, 1, p.initialTimeShiftStd);
  setDiagonal(POS, 3, p.initialPositionStd);
  setDiagonal(VEL, 3, p.initialVelocityStd);
  setDiagonal(ORI, 4, 1.0);
  setDiagonal(BGA, 3, p.initialGyroscopeBiasStd);
  setDiagonal(BAA, 3, p.initialAccelerometerBiasStd);
  if (BMA >= 0) setDiagonal(BMA, 3, p.initialMagnetometerBiasStd);
  for (int k = 0; k < camPoseCount_; ++k) {
    setDiagonal(layout_.positionIndex(k), 3, p.initialCameraPosePositionStd);
    setDiagonal(layout_.orientationIndex(k), 4, p.initialCameraPoseOrientationStd);
  }
  // Scales the whole prior once, after the last diagonal entry is set. With a noiseScale of 10 the
  // factor is 100, and a deviation of 0.1 ends as a variance of 1 instead of 0.01.
  P_.write() *= covarianceScale_;

  buildTrailMatrices();
  inertial_ = EKFInertial::create(parameters, layout_.CAM, dim, P_.read());
}

// --- Pose initialisation and resets ---

void EkfImpl::initializePose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                             bool isotropicOrientation) {
  const OdometryParameters& p = parameters_->odometry;
  const int ORI = layout_.ORI;
  x_.segment<4>(ORI) = orientation;
  for (int k = 0; k < camPoseCount_; ++k) {
    x_.segment<4>(layout_.orientationIndex(k)) = orientation;
  }
  // The prior's shape in the device frame, turned into the world by the left multiplication by q.
  Eigen::Vector4d shape(1, 1, 1, 1);
  // The entries follow w, x, y, z. The first column of m is the quaternion itself, so the 1e-6 is
  // the variance along it, a mere change of length that is kept small but positive.
  if (!isotropicOrientation) shape = Eigen::Vector4d(1e-6, 1, 1, p.initialYawVarianceRatio);
  const Eigen::Matrix4d m = quaternionLeftMultiplication(orientation);
  P_.write().block<4, 4>(ORI, ORI) = p.initialOrientationStd * p.initialOrientationStd *
                                     covarianceScale_ * m * shape.asDiagonal() * m.transpose();
  // The orientations were set first, so for a unit quaternion setPose() finds no turn to make and
  // only shifts the positions; the covariance block written above passes through unchanged.
  setPose(position, orientation, -1);
  x_.segment<3>(layout_.VEL).setZero();
}

void EkfImpl::initializePoseAndVelocity(const Eigen::Vector3d& position,
                                        const Eigen::Vector4d& orientation,
                                        const Eigen::Vector3d& velocity, bool isotropicOrientation,
                                        double velocityStd) {
  // Has to come before the velocity is written, because it sets the velocity to zero. Without a
  // positive velocityStd the velocity covariance stays as it was.
  initializePose(position, orientation, isotropicOrientation);
  x_.segment<3>(layout_.VEL) = velocity;
  // The one prior of the filter that is not scaled by s.
  if (velocityStd > 0) {
    P_.write().block<3, 3>(layout_.VEL, layout_.VEL) =
        velocityStd * velocityStd * Eigen::Matrix3d::Identity();
  }
}

// The offset is taken before the position is overwritten and then applied to the whole trail:
// moving from x = 1 to x = 4 takes a trail pose at 0.5 to 3.5. A common shift of the mean leaves
// the covariance as it is.
void EkfImpl::setPosition(const Eigen::Vector3d& position) {
  const Eigen::Vector3d offset = position - x_.segment<3>(layout_.POS);
  x_.segment<3>(layout_.POS) = position;
  for (int k = 0; k < camPoseCount_; ++k) x_.segment<3>(layout_.positionIndex(k)) += offset;
}

// Moves the estimate so that the pose at poseIndex lands on the given one and the other poses
// follow. For a quarter turn about z, dq = (√½, 0, 0, √½), a velocity of (1, 0, 0) becomes (0, -1,
// 0). Both the stored and the given orientation are expected to have unit length, since the
// conjugate stands in for the inverse.
void EkfImpl::setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                      int poseIndex) {
  checkPoseIndex("setPose", poseIndex);
  const Eigen::Vector3d referencePosition = x_.segment<3>(layout_.positionIndex(poseIndex));
  const Eigen::Vector4d referenceOrientation = x_.segment<4>(layout_.orientationIndex(poseIndex));
  // dq turns the reference orientation into the given one: q₀ ⊗ dq = q.
  const Eigen::Vector4d dq =
      quaternionProduct(quaternionConjugate(referenceOrientation), orientation);
  const double w = dq(0), x = dq(1), y = dq(2), z = dq(3);
  Eigen::Matrix3d r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  // Chosen so that the reference position, once turned by Rᵀ, ends exactly at `position`.
  const Eigen::Vector3d translation = position - r.transpose() * referencePosition;

  // One linear map of the whole estimate: positions and velocity turned by Rᵀ, orientations
  // multiplied by dq from the right; biases, calibration and points unchanged.
  setPoseWork_.setIdentity(dimension_, dimension_);
  const Eigen::Matrix4d rightMultiplication = quaternionRightMultiplication(dq);
  setPoseWork_.block<3, 3>(layout_.POS, layout_.POS) = r.transpose();
  setPoseWork_.block<3, 3>(layout_.VEL, layout_.VEL) = r.transpose();
  setPoseWork_.block<4, 4>(layout_.ORI, layout_.ORI) = rightMultiplication;
  for (int k = 0; k < camPoseCount_; ++k) {
    setPoseWork_.block<3, 3>(layout_.positionIndex(k), layout_.positionIndex(k)) = r.transpose();
    setPoseWork_.block<4, 4>(layout_.orientationIndex(k), layout_.orientationIndex(k)) =
        rightMultiplication;
  }
  // The product cannot be written into x_ while it is being read, so it goes to the work vector
  // and the two are swapped without copying.
  stateWork_.noalias() = setPoseWork_ * x_;
  x_.swap(stateWork_);
  // The covariance follows the same map M as the mean, M P Mᵀ, in two steps because P is both an
  // input and the result.
  spareWork_.noalias() = setPoseWork_ * P_.read();
  P_.write().noalias() = spareWork_ * setPoseWork_.transpose();
  // Added after the turn and to positions alone; a shift changes neither the velocity nor the
  // covariance.
  x_.segment<3>(layout_.POS) += translation;
  for (int k = 0; k < camPoseCount_; ++k) x_.segment<3>(layout_.positionIndex(k)) += translation;
}

// --- Clock ---

void EkfImpl::setTime(double time) {
  // Restarts the clock: time() adds elapsedTime_ to firstPredictTime_, so both have to be set
  // together for it to return `time`.
  lastPredictTime_ = time;
  firstPredictTime_ = time;
  elapsedTime_ = 0.0;
  awaitingFirstSample_ = false;
}

bool EkfImpl::time(double& time) const {
  // Written even when the result is false, so callers have to test the return value before using
  // it.
  time = firstPredictTime_ + elapsedTime_;
  return !awaitingFirstSample_;
}

// --- Accessors ---

Eigen::Vector3d EkfImpl::position() const { return x_.segment<3>(layout_.POS); }
Eigen::Vector3d EkfImpl::velocity() const { return x_.segment<3>(layout_.VEL); }
Eigen::Vector4d EkfImpl::orientation() const { return x_.segment<4>(layout_.ORI); }
Eigen::Vector3d EkfImpl::gyroscopeBias() const { return x_.segment<3>(layout_.BGA); }
Eigen::Vector3d EkfImpl::accelerometerBias() const { return x_.segment<3>(layout_.BAA); }

// Without a BMA block the bias is the constant from the parameters, and magnetometerBiasVariance()
// reports zero for it.
Eigen::Vector3d EkfImpl::magnetometerBias() const {
  return layout_.BMA >= 0 ? Eigen::Vector3d(x_.segment<3>(layout_.BMA)) : fixedMagnetometerBias_;
}

Eigen::Vector3d EkfImpl::accelerometerTransform() const {
  return layout_.BAT >= 0 ? Eigen::Vector3d(x_.segment<3>(layout_.BAT)) : Eigen::Vector3d::Ones();
}

// The prior's factor covarianceScale_ is not divided out here or in the other variance and
// covariance accessors.
Eigen::Vector3d EkfImpl::gyroscopeBiasVariance() const {
  return P_.read().diagonal().segment<3>(layout_.BGA);
}

Eigen::Vector3d EkfImpl::accelerometerBiasVariance() const {
  return P_.read().diagonal().segment<3>(layout_.BAA);
}

Eigen::Vector3d EkfImpl::magnetometerBiasVariance() const {
  return layout_.BMA >= 0 ? Eigen::Vector3d(P_.read().diagonal().segment<3>(layout_.BMA))
                          : Eigen::Vector3d::Zero();
}

Eigen::Vector3d EkfImpl::accelerometerTransformVariance() const {
  return layout_.BAT >= 0 ? Eigen::Vector3d(P_.read().diagonal().segment<3>(layout_.BAT))
                          : Eigen::Vector3d::Zero();
}

Eigen::Matrix3d EkfImpl::positionCovariance() const {
  return P_.read().block<3, 3>(layout_.POS, layout_.POS);
}

Eigen::Matrix3d EkfImpl::velocityCovariance() const {
  return P_.read().block<3, 3>(layout_.VEL, layout_.VEL);
}

double EkfImpl::speed() const { return x_.segment<3>(layout_.VEL).norm(); }

double EkfImpl::horizontalSpeed() const {
  const double vx = x_(layout_.VEL), vy = x_(layout_.VEL + 1);
  return std::sqrt(vx * vx + vy * vy);
}

double EkfImpl::timeShift() const { return layout_.SFT >= 0 ? x_(layout_.SFT) : 0.0; }

Eigen::Vector3d EkfImpl::cameraPosePosition(int poseIndex) const {
  checkPoseIndex("cameraPosePosition", poseIndex);
  return x_.segment<3>(layout_.positionIndex(poseIndex));
}

Eigen::Vector4d EkfImpl::cameraPoseOrientation(int poseIndex) const {
  checkPoseIndex("cameraPoseOrientation", poseIndex);
  return x_.segment<4>(layout_.orientationIndex(poseIndex));
}

// One more than the stored time stamps: four stamps give 5, and an empty list still gives 1.
int EkfImpl::timedPoseCount() const { return static_cast<int>(trailTimeStamps_.size()) + 1; }

Eigen::Vector3d EkfImpl::pointPosition(int slot) const {
  checkPointSlot("pointPosition", slot);
  return x_.segment<3>(layout_.pointIndex(slot));
}

int EkfImpl::pointStateIndex(int slot) const {
  // Passed through as "no index" before the range check, which would throw for it.
  if (slot == -1) return -1;
  checkPointSlot("pointStateIndex", slot);
  // The point slots fill the end of the state, three entries each: with dimension 100 and 30 point
  // entries, slot 2 starts at 100 - 30 + 6 = 76.
  return dimension_ - pointEntryCount_ + 3 * slot;
}

Eigen::MatrixXd EkfImpl::fullTransitionMatrix() const { return inertial_->fullTransitionMatrix(); }

void EkfImpl::checkPoseIndex(const char* operation, int poseIndex) const {
  // -1 stands for the current pose and is valid besides the trail slots; with 20 trail poses the
  // range is -1 to 19.
  if (poseIndex < -1 || poseIndex >= camPoseCount_) {
    throw std::out_of_range(
        util::formatMessage("Quorlis error: %s: pose index %d is outside -1 .. %d.", operation,
                            poseIndex, camPoseCount_ - 1));
  }
}

void EkfImpl::checkPointSlot(const char* operation, int slot) const {
  const int count = pointEntryCount_ / 3;
  if (slot < 0 || slot >= count) {
    throw std::out_of_range(util::formatMessage(
        "Quorlis error: %s: point slot %d is outside the filter's %d point slots.", operation, slot,
        count));
  }
}

// --- Inertial state transfer ---

void EkfImpl::getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const {
  // The inertial part is what lies before the camera trail, so the start index of the trail is
  // also its size.
  const int n = layout_.CAM;
  state = x_.head(n);
  covariance = P_.read().topLeftCorner(n, n);
}

void EkfImpl::setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) {
  const int n = layout_.CAM;
  // Larger inputs are accepted, and their leading n entries are used. The check comes before the
  // first write, so a failed call leaves the estimate unchanged.
  if (state.size() < n || covariance.rows() < n || covariance.cols() < n) {
    throw std::out_of_range(util::formatMessage(
        "Quorlis error: setInertialState: needs a state of at least %d entries and a %d x %d "
        "covariance, got %ld and %ld x %ld.",
        n, n, n, static_cast<long>(state.size()), static_cast<long>(covariance.rows()),
        static_cast<long>(covariance.cols())));
  }
  x_.head(n) = state.head(n);
  P_.write().topLeftCorner(n, n) = covariance.topLeftCorner(n, n);
  // The stored stamps belong to the trail before the transfer; timedPoseCount() returns 1 from
  // here on until new ones are added.
  trailTimeStamps_.clear();
}

// --- Covariance checks and diagnostics ---

bool EkfImpl::isPositiveSemiDefinite() const {
  // The solver reads the lower triangle alone, so a covariance that is not symmetric goes
  // unnoticed here; symmetrizeCovariance() deals with that.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P_.read());
  if (solver.info() != Eigen::Success) {
    std::fputs("Quorlis WARN: isPositiveSemiDefinite(): EigenSolver failed.\n", stderr);
    return false;
  }
  for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i) {
    // There is no tolerance: an eigenvalue of -1e-18 left by rounding already gives false, as does
    // a failed decomposition above.
    if (solver.eigenvalues()(i) < 0.0) return false;
  }
  return true;
}

void EkfImpl::symmetrizeCovariance() {
  // (P + Pᵀ) / 2 in square tiles, each with the transposed tile it pairs with, so that the
  // transposed reads land on few cache lines at a time. Every entry is (P(i, j) + P(j, i)) * 0.5.
  constexpr Eigen::Index kTile = 8;
  const Eigen::MatrixXd& P = P_.read();
  const Eigen::Index n = P.rows();
  spareWork_.resize(n, n);
  for (Eigen::Index column = 0; column < n; column += kTile) {
    const Eigen::Index width = std::min(kTile, n - column);
    for (Eigen::Index row = 0; row < n; row += kTile) {
      const Eigen::Index height = std::min(kTile, n - row);
      // Full tiles use block sizes fixed at compile time; the else branch takes the tiles at the
      // edge. For n = 20 the tiles start at 0, 8 and 16, and the last ones are 4 wide or high.
      if (width == kTile && height == kTile) {
        spareWork_.block<kTile, kTile>(row, column) =
            (P.block<kTile, kTile>(row, column) + P.block<kTile, kTile>(column, row).transpose()) *
            0.5;
      } else {
        spareWork_.block(row, column, height, width) =
            (P.block(row, column, height, width) +
             P.block(column, row, width, height).transpose()) *
            0.5;
      }
    }
  }
  // The result is built beside P and swapped in at the end, because later tiles still read the
  // original transposed entries. spareWork_ then holds the old covariance and is free to be
  // overwritten.
  P_.write().swap(spareWork_);
}

// The vector must have dimension_ entries: the assignment would take over another size, and the
// block indices would no longer fit. The same holds for the rows and columns in setCovariance().
void EkfImpl::setState(const Eigen::VectorXd& state) { x_ = state; }

void EkfImpl::setCovariance(const Eigen::MatrixXd& covariance) { P_.write() = covariance; }

std::string EkfImpl::printCovariance() const {
  std::stringstream text;
  // Covers the printed blocks, since they all lie before the camera trail; the index j below must
  // stay under layout_.CAM.
  const Eigen::VectorXd variances = P_.read().diagonal().head(layout_.CAM);
  for (int v = static_cast<int>(EkfVariable::POS); v <= static_cast<int>(EkfVariable::SFT); ++v) {
    const EkfVariable variable = static_cast<EkfVariable>(v);
    const int start = layout_.index(variable);
    // Blocks left out of the state have no entries to print.
    if (start < 0) continue;
    const int size = kBlockSizes[v];
    text << ekfVariableNames[v] << " ";
    bool negative = false;
    double largest = variances(start);
    for (int j = start; j < start + size; ++j) {
      text << std::setprecision(3) << x_(j) << " ";
      negative = negative || variances(j) < 0;
      largest = std::max(largest, variances(j));
    }
    if (negative) text << " [NEGATIVE VARIANCE] ";
    // One deviation stands for the whole block, that of its largest variance: 0.01, 0.04 and 0.09
    // print as [0.3]. A negative entry could hide behind a larger one, hence the separate mark.
    text << std::setprecision(2) << " [" << std::sqrt(largest) << "], ";
    if (variable == EkfVariable::ORI) text << "\n" << std::flush << " ";
  }
  // From here the precision counts decimals, whereas above it counted significant digits: 12.3456
  // prints as 12.346 here and would be 12.3 in the blocks.
  text << std::setprecision(3) << std::fixed << "t " << elapsedTime_;
  if (stationary_) text << " [stat.]";
  return text.str();
}

}  // namespace odometry
