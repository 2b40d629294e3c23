// The triangulator's method choice, the linear method, the two-view starting estimate and the
// cheirality test.

#include "odometry/visual_update/track_triangulator.h"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/QR>

#include "odometry/visual_update/internal/triangulation_workspace.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// Below this baseline (in every axis of the first camera) two views give no starting point.
constexpr double kMinTwoViewBaseline = 0.001;

// The unit ray of normalised coordinates and its derivative with respect to (x, y).
Eigen::Vector3d unitRay(const Eigen::Vector2d& xy, Eigen::Matrix<double, 3, 2>& derivative) {
  const Eigen::Vector3d ray(xy.x(), xy.y(), 1.0);
  const double norm = ray.norm();
  const Eigen::Vector3d u = ray / norm;
  derivative = ((Eigen::Matrix3d::Identity() - u * u.transpose()) / norm).leftCols<2>();
  return u;
}

// The derivative of the projector P = I - d dᵀ for a change dd of the unit direction d, applied
// to v: dP v = -(dd (d·v) + d (dd·v)).
Eigen::Vector3d projectorChange(const Eigen::Vector3d& d, const Eigen::Vector3d& dd,
                                const Eigen::Vector3d& v) {
  return -(dd * d.dot(v) + d * dd.dot(v));
}

}  // namespace

TrackTriangulator::TrackTriangulator(const Parameters& parameters)
    : parameters_(parameters), workspace_(std::make_unique<Workspace>()) {
  // Room for every observation of a track seen by two cameras in the whole trail and the newest
  // frame.
  const int trailFrames = parameters.odometry.cameraTrailLength + 1;
  workspace_->reserveColumns(Workspace::columnCount(2 * trailFrames));
  workspace_->projections.reserve(2 * trailFrames);
  workspace_->stereoPairs.reserve(trailFrames);
}

TrackTriangulator::~TrackTriangulator() = default;

TriangulationStatus TrackTriangulator::triangulate(const TriangulationInput& input,
                                                   TriangulationResult& result) {
  if (input.stereo && parameters_.odometry.useStereoPoints) {
    return triangulateStereo(input, result);
  }
  if (parameters_.odometry.useLinearTriangulation) return triangulateLinear(input, result);
  return triangulateIterative(input, result);
}

bool isInFrontOfAllCameras(const Eigen::Vector3d& point,
                           const std::vector<ObservationPose>& poses) {
  for (const ObservationPose& pose : poses) {
    if (pose.rotation.row(2).dot(point - pose.centre) < 0) return false;
  }
  return true;
}

TriangulationStatus triangulateLinear(const TriangulationInput& input,
                                      TriangulationResult& result) {
  const std::size_t count = input.observations.size();
  // The unit ray of every observation in the world, and the normal equations of the point that
  // is nearest to all rays: Σ (I - d dᵀ) X = Σ (I - d dᵀ) c.
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  const auto rayOf = [&](std::size_t i, double& norm) {
    const Eigen::Vector2d& xy = input.coordinates.at(i);
    Eigen::Vector3d d = input.poses.at(i).rotation.transpose() * Eigen::Vector3d(xy.x(), xy.y(), 1);
    const double squaredNorm = d.squaredNorm();
    norm = 1.0;
    if (squaredNorm > 0) {
      norm = std::sqrt(squaredNorm);
      d /= norm;
    }
    return d;
  };
  for (std::size_t i = 0; i < count; ++i) {
    double norm;
    const Eigen::Vector3d d = rayOf(i, norm);
    const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - d * d.transpose();
    A += projector;
    b += projector * input.poses[i].centre;
  }
  const double determinant = A.determinant();
  if (determinant == 0.0) return TriangulationStatus::NO_INFORMATION;
  const Eigen::Matrix3d inverse = A.inverse();
  result.point = inverse * b;
  if (!result.point.allFinite()) return TriangulationStatus::NO_INFORMATION;
  const Eigen::Vector3d& X = result.point;

  if (input.computeJacobians) {
    result.positionJacobians.clear();
    result.orientationJacobians.clear();
    result.timeShiftJacobian.setZero();
    // dX = A⁻¹ Σ (dP_i (c_i - X) + P_i dc_i), with P_i = I - d_i d_iᵀ.
    for (std::size_t i = 0; i < count; ++i) {
      const ObservationPose& pose = input.poses[i];
      double norm;
      const Eigen::Vector3d d = rayOf(i, norm);
      const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - d * d.transpose();
      const Eigen::Matrix3d normalization = projector / norm;
      const Eigen::Vector3d offset = pose.centre - X;
      const Eigen::Vector2d& xy = input.coordinates[i];
      const Eigen::Vector3d ray(xy.x(), xy.y(), 1);

      result.positionJacobians.push_back(inverse * projector);
      Eigen::Matrix<double, 3, 4>& orientation = result.orientationJacobians.emplace_back();
      for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d& D = pose.rotationDerivatives[k];
        const Eigen::Vector3d dd = normalization * (D.transpose() * ray);
        const Eigen::Vector3d dc = -D.transpose() * pose.imuToCameraTranslation;
        orientation.col(k) = inverse * (projectorChange(d, dd, offset) + projector * dc);
      }
      if (input.timeShift) {
        const Eigen::Vector2d& v = input.velocities.at(i);
        const Eigen::Vector3d dd =
            normalization * (pose.rotation.transpose() * Eigen::Vector3d(v.x(), v.y(), 0));
        result.timeShiftJacobian += inverse * projectorChange(d, dd, offset);
      }
    }
  }
  return isInFrontOfAllCameras(X, input.poses) ? TriangulationStatus::SUCCESS
                                               : TriangulationStatus::BEHIND_CAMERA;
}

bool trackJacobian(const ObservationPose& first, const ObservationPose& second,
                   const Eigen::Vector2d& firstCoordinates,
                   const Eigen::Vector2d& secondCoordinates, const Eigen::Vector2d& firstVelocity,
                   const Eigen::Vector2d& secondVelocity, bool computeJacobians, bool timeShift,
                   Eigen::Vector3d& point, Eigen::Matrix<double, 3, 15>& derivatives) {
  const Eigen::Matrix3d& M0 = first.rotation;
  const Eigen::Matrix3d& M1 = second.rotation;
  const Eigen::Vector3d centreOffset = second.centre - first.centre;
  const Eigen::Vector3d baseline = M0 * centreOffset;
  if (baseline.cwiseAbs().maxCoeff() < kMinTwoViewBaseline) return false;

  Eigen::Matrix<double, 3, 2> rayDerivative0, rayDerivative1;
  const Eigen::Vector3d u0 = unitRay(firstCoordinates, rayDerivative0);
  const Eigen::Vector3d u1 = unitRay(secondCoordinates, rayDerivative1);
  // Second camera to first.
  const Eigen::Matrix3d R = M0 * M1.transpose();
  Eigen::Matrix<double, 3, 2> A;
  A.col(0) = u0;
  A.col(1) = -R * u1;
  // Distances along both rays: u0 s0 - R u1 s1 = baseline in the least-squares sense.
  const Eigen::Vector2d s = A.completeOrthogonalDecomposition().solve(baseline);
  point = s(0) * u0;
  if (!computeJacobians) return true;

  // ds = (AᵀA)⁻¹ (dAᵀ r + Aᵀ (db - dA s)) with r = b - A s.
  const Eigen::Matrix2d normalInverse = (A.transpose() * A).inverse();
  const Eigen::Vector3d residual = baseline - A * s;
  const auto distanceChange = [&](const Eigen::Matrix<double, 3, 2>& dA,
                                  const Eigen::Vector3d& db) {
    return Eigen::Vector2d(normalInverse *
                           (dA.transpose() * residual + A.transpose() * (db - dA * s)));
  };
  derivatives.setZero();
  Eigen::Matrix<double, 3, 2> dA = Eigen::Matrix<double, 3, 2>::Zero();
  for (int k = 0; k < 3; ++k) {
    // Positions move the centres only: b = M0 (c1 - c0).
    derivatives.col(k) = distanceChange(dA, -M0.col(k))(0) * u0;
    derivatives.col(7 + k) = distanceChange(dA, M0.col(k))(0) * u0;
  }
  const Eigen::Vector3d u1InSecond = M1.transpose() * u1;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Matrix3d& D0 = first.rotationDerivatives[k];
    dA.col(1) = -D0 * u1InSecond;
    const Eigen::Vector3d db0 =
        D0 * centreOffset + M0 * (D0.transpose() * first.imuToCameraTranslation);
    derivatives.col(3 + k) = distanceChange(dA, db0)(0) * u0;

    const Eigen::Matrix3d& D1 = second.rotationDerivatives[k];
    dA.col(1) = -M0 * (D1.transpose() * u1);
    const Eigen::Vector3d db1 = -M0 * (D1.transpose() * second.imuToCameraTranslation);
    derivatives.col(10 + k) = distanceChange(dA, db1)(0) * u0;
  }
  if (timeShift) {
    const Eigen::Vector3d du0 = rayDerivative0 * firstVelocity;
    dA.col(0) = du0;
    dA.col(1) = -R * (rayDerivative1 * secondVelocity);
    derivatives.col(14) = distanceChange(dA, Eigen::Vector3d::Zero())(0) * u0 + s(0) * du0;
  }
  return true;
}

}  // namespace odometry
