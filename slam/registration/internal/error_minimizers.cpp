/*
 * Computes one ICP step from weighted matches, together with the covariance of that step. In both
 * step methods, match i and weight i belong to column i of the reading, matches without positive
 * weight are skipped, and sums are formed in double although the clouds are single precision.
 * Point to plane solves linearised normal equations through boundedInverse; point to point aligns
 * in closed form and builds normal equations for the covariance alone. A step that throws leaves
 * covariance_ from the step before.
 */
#include "slam/registration/internal/error_minimizers.h"

#include <cmath>
#include <optional>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/registration/internal/registration_errors.h"

namespace slam {
namespace {

// Share of the largest information below which a direction counts as unconstrained.
constexpr double kInformationFloor = 1e-12;

using Vector6d = Eigen::Matrix<double, 6, 1>;

// Minimum-norm solution of information · x = -gradient, with the same floor as the covariance.
template <int N>
Eigen::Matrix<double, N, 1> solveStep(const Eigen::Matrix<double, N, N>& information,
                                      const Eigen::Matrix<double, N, 1>& gradient) {
  // The gradient is a sum of the same Jacobians as the information, so along an unconstrained
  // direction it is zero up to rounding, and the huge inverse there has almost nothing to
  // multiply.
  return -(boundedInverse<N>(information) * gradient);
}

// Weighted mean of the matched reading points; none without weight.
std::optional<Eigen::Vector3d> weightedCenter(const PointSet& reading,
                                              const std::vector<NeighbourMatch>& matches,
                                              const std::vector<float>& weights) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  double total = 0.0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (weights[i] <= 0.0f) continue;
    sum += static_cast<double>(weights[i]) *
           reading.positions.col(static_cast<Eigen::Index>(i)).cast<double>();
    total += static_cast<double>(weights[i]);
  }
  // Written as a negated comparison so that a NaN total also counts as no weight.
  if (!(total > 0.0)) return std::nullopt;
  return sum / total;
}

[[noreturn]] void nothingToMinimize() {
  throw ConvergenceError("no weighted match left to minimise");
}

}  // namespace

// Works on the eigenvalues: 4, 1 and 0 have a floor of 4e-12 and invert to 0.25, 1 and 2.5e11.
// Small negative eigenvalues from rounding are raised to the floor too, so the result has no
// negative variance.
template <int N>
Eigen::Matrix<double, N, N> boundedInverse(const Eigen::Matrix<double, N, N>& information) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> solver(information);
  const double largest = solver.eigenvalues().cwiseAbs().maxCoeff();
  // Without this the floor itself would be 0 and the inverse infinite.
  if (!(largest > 0.0)) return Eigen::Matrix<double, N, N>::Zero();
  const Eigen::Matrix<double, N, 1> inverted =
      solver.eigenvalues().cwiseMax(largest * kInformationFloor).cwiseInverse();
  return solver.eigenvectors() * inverted.asDiagonal() * solver.eigenvectors().transpose();
}

// The template's body is visible only in this source file, so other files can link just the sizes
// instantiated here; a new size needs its own line.
template Eigen::Matrix<double, 4, 4> boundedInverse<4>(const Eigen::Matrix<double, 4, 4>&);
template Eigen::Matrix<double, 6, 6> boundedInverse<6>(const Eigen::Matrix<double, 6, 6>&);

PointToPlaneMinimizer::PointToPlaneMinimizer(const ModuleParameters& parameters)
    : fourDof_(numberParameter(parameters, "force4DOF", "PointToPlaneWithCovErrorMinimizer") != 0.0) {}

Eigen::Matrix4f PointToPlaneMinimizer::step(const PointSet& reading, const PointSet& reference,
                                            const std::vector<NeighbourMatch>& matches,
                                            const std::vector<float>& weights) {
  const std::optional<Eigen::Vector3d> center = weightedCenter(reading, matches, weights);
  if (!center) nothingToMinimize();
  // Linearised about the current reading: r = n · (p + ω × p + t − q), d r / d(ω, t) = (p × n, n).
  // The covariance takes the rotation about the reading's centre instead, (p − c) × n, so that it
  // describes the cloud and not its distance from the origin of the coordinates.
  Matrix6d information = Matrix6d::Zero();
  Matrix6d centeredInformation = Matrix6d::Zero();
  Vector6d gradient = Vector6d::Zero();
  bool any = false;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (weights[i] <= 0.0f) continue;
    const Eigen::Vector3d normal = reference.normals.col(matches[i].index).cast<double>();
    // A zero normal gives a row of zeros. Skipping it keeps any false when no match has a usable
    // plane, so the step throws instead of returning the identity.
    if (normal.squaredNorm() == 0.0) continue;
    const Eigen::Vector3d p = reading.positions.col(static_cast<Eigen::Index>(i)).cast<double>();
    const Eigen::Vector3d q = reference.positions.col(matches[i].index).cast<double>();
    Vector6d jacobian;
    // With p = (100, 0, 0) and n = (0, 1, 0) the rotation part is (0, 0, 100); about a centre at
    // (99, 0, 0) it is (0, 0, 1). Both systems therefore need their own sum.
    jacobian << p.cross(normal), normal;
    Vector6d centered;
    centered << (p - *center).cross(normal), normal;
    const double w = static_cast<double>(weights[i]);
    information += w * jacobian * jacobian.transpose();
    centeredInformation += w * centered * centered.transpose();
    // The last factor is the signed distance to the plane before the step. A single match with p
    // 0.1 above a horizontal plane, normal (0, 0, 1), gives a z step of -0.1.
    gradient += w * jacobian * normal.dot(p - q);
    any = true;
  }
  if (!any) nothingToMinimize();

  Eigen::Matrix4f increment = Eigen::Matrix4f::Identity();
  if (fourDof_) {
    // Yaw and translation: rows and columns 2 to 5 of the full system.
    const Eigen::Matrix4d reduced = information.bottomRightCorner<4, 4>();
    // Leaving out rows 0 and 1 holds roll and pitch at zero. x is ordered yaw, then translation x,
    // y, z.
    const Eigen::Vector4d x = solveStep<4>(reduced, gradient.tail<4>());
    // The solved yaw is a linearised angle; using its cosine and sine makes the block a true
    // rotation, where 1 and ±yaw would also stretch the cloud.
    const double c = std::cos(x(0));
    const double s = std::sin(x(0));
    increment(0, 0) = static_cast<float>(c);
    increment(0, 1) = static_cast<float>(-s);
    increment(1, 0) = static_cast<float>(s);
    increment(1, 1) = static_cast<float>(c);
    increment.block<3, 1>(0, 3) = x.tail<3>().cast<float>();
    // Roll and pitch get zero variance because they were held fixed. The 4 x 4 block is cut out
    // before inverting, so the result does not include uncertainty from those two angles.
    covariance_.setZero();
    covariance_.bottomRightCorner<4, 4>() =
        boundedInverse<4>(Eigen::Matrix4d(centeredInformation.bottomRightCorner<4, 4>()));
  } else {
    const Vector6d x = solveStep<6>(information, gradient);
    const Eigen::Vector3d omega = x.head<3>();
    const double angle = omega.norm();
    // The rotation vector gives the axis by its direction and the angle by its length. A zero
    // length has no axis, and dividing by it would yield NaN.
    const Eigen::Matrix3d rotation =
        angle > 0.0 ? Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix()
                    : Eigen::Matrix3d::Identity();
    increment.topLeftCorner<3, 3>() = rotation.cast<float>();
    increment.block<3, 1>(0, 3) = x.tail<3>().cast<float>();
    covariance_ = boundedInverse<6>(centeredInformation);
  }
  return increment;
}

// Needs two passes over the matches, as the cross-covariance and the Jacobians use offsets from
// the means found in the first.
Eigen::Matrix4f PointToPointMinimizer::step(const PointSet& reading, const PointSet& reference,
                                            const std::vector<NeighbourMatch>& matches,
                                            const std::vector<float>& weights) {
  double total = 0.0;
  Eigen::Vector3d readingMean = Eigen::Vector3d::Zero();
  Eigen::Vector3d referenceMean = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (weights[i] <= 0.0f) continue;
    const double w = static_cast<double>(weights[i]);
    readingMean += w * reading.positions.col(static_cast<Eigen::Index>(i)).cast<double>();
    referenceMean += w * reference.positions.col(matches[i].index).cast<double>();
    total += w;
  }
  if (!(total > 0.0)) nothingToMinimize();
  readingMean /= total;
  referenceMean /= total;

  // Cross-covariance for the rotation, and the normal equations of the linearised residual
  // p + ω × p + t − q for the covariance, with the rotation about the reading's centre
  // (Jacobian (−[p − c]×, I)).
  Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
  Matrix6d information = Matrix6d::Zero();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (weights[i] <= 0.0f) continue;
    const double w = static_cast<double>(weights[i]);
    const Eigen::Vector3d p = reading.positions.col(static_cast<Eigen::Index>(i)).cast<double>();
    const Eigen::Vector3d q = reference.positions.col(matches[i].index).cast<double>();
    const Eigen::Vector3d d = p - readingMean;
    // Reading on the left and reference on the right: with this order V · Uᵀ turns the reading
    // onto the reference, and swapping them would give the inverse rotation.
    cross += w * d * (q - referenceMean).transpose();
    Eigen::Matrix<double, 3, 6> jacobian;
    jacobian << -(Eigen::Matrix3d() << 0, -d.z(), d.y(), d.z(), 0, -d.x(), -d.y(), d.x(), 0).finished(),
        Eigen::Matrix3d::Identity();
    information += w * jacobian.transpose() * jacobian;
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d signFix = Eigen::Matrix3d::Identity();
  // V · Uᵀ can come out as a reflection, for instance with coplanar points, where the third
  // singular direction has no definite sign. Eigen sorts singular values in decreasing order, so
  // flipping the last one changes the fit least.
  signFix(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  const Eigen::Matrix3d rotation = svd.matrixV() * signFix * svd.matrixU().transpose();
  Eigen::Matrix4f increment = Eigen::Matrix4f::Identity();
  increment.topLeftCorner<3, 3>() = rotation.cast<float>();
  // Sends the rotated reading mean onto the reference mean. For means (1, 0, 0) and (0, 3, 0) and
  // a quarter turn about z, the translation is (0, 3, 0) - (0, 1, 0) = (0, 2, 0).
  increment.block<3, 1>(0, 3) = (referenceMean - rotation * readingMean).cast<float>();
  // Offsets from the weighted mean sum to zero, so rotation and translation separate and each
  // translation axis has variance 1 / total: 0.02 for a total weight of 50. The size of the
  // residuals does not enter.
  covariance_ = boundedInverse<6>(information);
  return increment;
}

}  // namespace slam
