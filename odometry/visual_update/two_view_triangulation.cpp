#include "odometry/visual_update/two_view_triangulation.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace odometry {
namespace {

// Below this squared baseline (1 mm) two views give no usable depth.
constexpr double kMinSquaredBaseline = 1e-6;

Eigen::Matrix3d crossMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(),  //
      v.z(), 0, -v.x(),   //
      -v.y(), v.x(), 0;
  return m;
}

// The unit ray of normalised coordinates and its derivative with respect to (x, y).
Eigen::Vector3d unitRay(const Eigen::Vector2d& xy, Eigen::Matrix<double, 3, 2>* derivative) {
  const Eigen::Vector3d ray(xy.x(), xy.y(), 1.0);
  const double norm = ray.norm();
  const Eigen::Vector3d u = ray / norm;
  if (derivative) {
    *derivative = ((Eigen::Matrix3d::Identity() - u * u.transpose()) / norm).leftCols<2>();
  }
  return u;
}

}  // namespace

void toInverseDepth(const Eigen::Vector3d& X, Eigen::Vector3d& out, Eigen::Matrix3d* derivative,
                    std::array<Eigen::Matrix3d, 3>* secondDerivative) {
  const double x = X.x(), y = X.y(), z = X.z();
  const double inverseZ = 1.0 / z;
  const double inverseZ2 = inverseZ * inverseZ;
  out = Eigen::Vector3d(x * inverseZ, y * inverseZ, inverseZ);
  if (derivative) {
    *derivative << inverseZ, 0, -x * inverseZ2,  //
        0, inverseZ, -y * inverseZ2,             //
        0, 0, -inverseZ2;
  }
  if (secondDerivative) {
    const double inverseZ3 = inverseZ2 * inverseZ;
    std::array<Eigen::Matrix3d, 3>& h = *secondDerivative;
    for (Eigen::Matrix3d& m : h) m.setZero();
    h[0](0, 2) = h[0](2, 0) = -inverseZ2;
    h[0](2, 2) = 2 * x * inverseZ3;
    h[1](1, 2) = h[1](2, 1) = -inverseZ2;
    h[1](2, 2) = 2 * y * inverseZ3;
    h[2](2, 2) = 2 * inverseZ3;
  }
}

bool triangulateTrack(const Eigen::Vector2d& a, const Eigen::Vector2d& b,
                      const Eigen::Matrix4d& bToA, Eigen::Vector3d& point, Eigen::Matrix3d* product,
                      Eigen::Matrix<double, 3, 4>* derivative) {
  const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
  if (t.squaredNorm() < kMinSquaredBaseline) return false;
  const Eigen::Matrix3d R = bToA.topLeftCorner<3, 3>();

  const bool withDerivatives = product != nullptr;
  Eigen::Matrix<double, 3, 2> rayDerivativeA, rayDerivativeB;
  const Eigen::Vector3d ua = unitRay(a, withDerivatives ? &rayDerivativeA : nullptr);
  const Eigen::Vector3d ub = unitRay(b, withDerivatives ? &rayDerivativeB : nullptr);
  // Ray B in view A.
  const Eigen::Vector3d p = R * ub;

  const Eigen::Vector3d cpa = p.cross(ua);
  const double npa = cpa.norm();
  if (npa == 0.0) return false;
  const Eigen::Vector3d cpt = p.cross(t);
  const Eigen::Vector3d cat = ua.cross(t);
  const double npt = cpt.norm();
  const double nat = cat.norm();
  // Distances of the closest points from each camera centre along its ray.
  const double lambdaB = nat / npa;
  const double lambdaA = npt / npa;

  // The sign combination that explains the rays best must put the point in front of both views.
  const auto gap = [&](double s1, double s2) {
    return (t + s1 * lambdaB * p - s2 * lambdaA * ua).squaredNorm();
  };
  const double front = gap(1, 1);
  if (front > std::min({gap(1, -1), gap(-1, 1), gap(-1, -1)})) return false;

  // Mean of the two closest points, each weighted by the inverse of its own depth.
  const double weightSum = npt + nat;
  const double w = npt / weightSum;
  const Eigen::Vector3d sum = p + ua;
  const Eigen::Vector3d V = t + lambdaB * sum;
  const Eigen::Vector3d X = w * V;

  Eigen::Matrix3d D;
  toInverseDepth(X, point, withDerivatives ? &D : nullptr);
  if (!withDerivatives) return point.allFinite();

  // Gradients of the norms with respect to ua and p (ray B in view A).
  using Row = Eigen::RowVector3d;
  const Row dnpaDp = (cpa / npa).transpose() * (-crossMatrix(ua));
  const Row dnpaDua = (cpa / npa).transpose() * crossMatrix(p);
  const Row dnptDp = (cpt / npt).transpose() * (-crossMatrix(t));
  const Row dnatDua = (cat / nat).transpose() * (-crossMatrix(t));

  const Row dLambdaBDua = dnatDua / npa - (nat / (npa * npa)) * dnpaDua;
  const Row dLambdaBDp = -(nat / (npa * npa)) * dnpaDp;
  const double weightSum2 = weightSum * weightSum;
  const Row dwDp = (nat / weightSum2) * dnptDp;
  const Row dwDua = -(npt / weightSum2) * dnatDua;

  const Eigen::Matrix3d dXDua =
      V * dwDua + w * (sum * dLambdaBDua + lambdaB * Eigen::Matrix3d::Identity());
  const Eigen::Matrix3d dXDp =
      V * dwDp + w * (sum * dLambdaBDp + lambdaB * Eigen::Matrix3d::Identity());

  Eigen::Matrix<double, 3, 4>& J = *derivative;
  J.leftCols<2>() = D * dXDua * rayDerivativeA;
  J.rightCols<2>() = D * dXDp * R * rayDerivativeB;
  // J Jᵀ, exactly symmetric.
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) (*product)(i, j) = (*product)(j, i) = J.row(i).dot(J.row(j));
  }
  return point.allFinite() && J.allFinite() && product->allFinite();
}

}  // namespace odometry
