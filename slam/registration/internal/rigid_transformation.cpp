/*
 * Checks, repairs and applies rigid transformations. Applying a matrix tests only that its entries
 * are finite, so a caller that needs a true rotation must use checkParameters and, if that fails,
 * correctParameters first.
 */
#include "slam/registration/internal/rigid_transformation.h"

#include <sstream>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/registration/internal/registration_errors.h"

namespace slam {
namespace {

void requireFinite(const Eigen::Matrix4f& matrix) {
  if (matrix.allFinite()) return;
  std::ostringstream text;
  text << "the matrix has entries that are not finite:\n" << matrix;
  throw TransformationError(text.str());
}

}  // namespace

bool RigidTransformation::checkParameters(const Eigen::Matrix4f& matrix) const {
  requireFinite(matrix);
  const Eigen::Matrix3f rotation = matrix.topLeftCorner<3, 3>();
  // The columns of a rotation are orthonormal, so the product should be the identity. A scale of
  // 1.001 gives about 1.002 on the diagonal, an error of 0.002, and fails.
  const float error =
      (rotation.transpose() * rotation - Eigen::Matrix3f::Identity()).cwiseAbs().maxCoeff();
  // A reflection is orthonormal too; only the sign of its determinant gives it away.
  return error <= kOrthonormalTolerance && rotation.determinant() > 0.0f;
}

Eigen::Matrix4f RigidTransformation::correctParameters(const Eigen::Matrix4f& matrix) const {
  requireFinite(matrix);
  const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>().cast<double>();
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotation, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d signFix = Eigen::Matrix3d::Identity();
  // The plain product of U and V transposed can be a reflection. Flipping the last axis, which
  // belongs to the smallest singular value, turns it into a rotation with the least change.
  signFix(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  Eigen::Matrix4f corrected = matrix;
  corrected.topLeftCorner<3, 3>() = (svd.matrixU() * signFix * svd.matrixV().transpose()).cast<float>();
  corrected.row(3) << 0.0f, 0.0f, 0.0f, 1.0f;
  return corrected;
}

PointSet RigidTransformation::compute(const PointSet& cloud, const Eigen::Matrix4f& matrix) const {
  PointSet moved = cloud;
  apply(moved, matrix);
  return moved;
}

void RigidTransformation::apply(PointSet& cloud, const Eigen::Matrix4f& matrix) const {
  // Tested before the cloud is touched, so a refused matrix leaves it unchanged.
  requireFinite(matrix);
  const Eigen::Matrix3f rotation = matrix.topLeftCorner<3, 3>();
  cloud.positions = (rotation * cloud.positions).colwise() + matrix.block<3, 1>(0, 3);
  cloud.normals = rotation * cloud.normals;
  if (cloud.viewDirections.cols() > 0) cloud.viewDirections = rotation * cloud.viewDirections;
}

}  // namespace slam
