/*
 * Evaluates, in double precision, two camera residuals whose intrinsics can vary. Both bring the
 * point into the camera frame through CameraPoint, divide by its depth z, map the result through
 * the record's projection and weight the error; the Jacobians then follow by the chain rule for
 * the requested blocks. The first also varies the camera's translation and rotation, which the
 * second takes from its record. A failed projection returns false before the residual or a
 * Jacobian is written.
 */
#include "slam/optimization/residuals/variable_camera_residuals.h"

#include <Eigen/Core>

#include "slam/optimization/residuals/internal/block_evaluation.h"
#include "slam/optimization/residuals/internal/camera_observation.h"

namespace slam {
namespace {

// Bounds a record's intrinsicsCount: with 4 parameters, ∂c/∂k fills all 2 * 4 = 8 entries of
// byIntrinsics, and a larger count would run past them.
constexpr int kLargestIntrinsicsCount = 4;

// The image point of a normalised point with its derivatives.
struct ProjectedPoint {
  Eigen::Vector2d point;
  // ∂c/∂n.
  Eigen::Matrix2d byNormalized = Eigen::Matrix2d::Identity();
  // ∂c/∂k, 2 x count, column-major.
  std::array<double, 2 * kLargestIntrinsicsCount> byIntrinsics{};
};

// c of n through `projection`, or c = n without one (whose intrinsics Jacobian is zero). False
// when the projection fails.
bool project(const ProjectionFunction* projection, const Eigen::Vector2d& normalized,
             const double* intrinsics, bool withJacobian, bool withIntrinsicsJacobian,
             ProjectedPoint& out) {
  // The identity and zero defaults of ProjectedPoint are already the derivatives of c = n, so none
  // is written.
  if (!projection) {
    out.point = normalized;
    return true;
  }
  return (*projection)(normalized.data(), intrinsics, out.point.data(),
                       withJacobian ? out.byNormalized.data() : nullptr,
                       withIntrinsicsJacobian ? out.byIntrinsics.data() : nullptr);
}

template <std::size_t Count>
bool anyOf(const std::array<double*, Count>& jacobians) {
  for (const double* jacobian : jacobians) {
    if (jacobian) return true;
  }
  return false;
}

// The row-major Rows x count Jacobian by the intrinsics: the weight's first two columns times
// ∂c/∂k (an inverse depth does not depend on the intrinsics).
template <int Rows>
void writeIntrinsicsJacobian(const Eigen::Matrix<double, Rows, Rows>& weight,
                             const ProjectedPoint& projected, int count, double* out) {
  const Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic>> byIntrinsics(
      projected.byIntrinsics.data(), 2, count);
  // Row-major output puts entry (r, c) at r * count + c; with count = 4 the second row starts at
  // out[4].
  Eigen::Map<Eigen::Matrix<double, Rows, Eigen::Dynamic, Eigen::RowMajor>>(out, Rows, count) =
      weight.template leftCols<2>() * byIntrinsics;
}

}  // namespace

bool reprojectionErrorWithVariableCameraResidual(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera& record,
    const std::array<const double*, 6>& values, double residual[2],
    const std::array<double*, 6>& jacobians) {
  const CameraPoint<double> camera(values[0], values[1], values[2], vectorAt<double, 3>(values[3]),
                                   quaternionAt<double>(values[4]), record.timeOffset,
                                   record.motion);
  // Both the image point and its derivatives divide by z, so the point must not lie at zero depth.
  const double z = camera.x[2];
  const Eigen::Vector2d normalized(camera.x[0] / z, camera.x[1] / z);
  const bool anyJacobian = anyOf(jacobians);
  ProjectedPoint projected;
  if (!project(record.projection, normalized, values[5], anyJacobian, jacobians[5] != nullptr,
               projected)) {
    return false;
  }
  const Eigen::Vector2d observation(record.observation[0], record.observation[1]);
  const Eigen::Matrix2d w = Eigen::Map<const Eigen::Matrix2f>(record.weight.data()).cast<double>();
  Eigen::Map<Eigen::Vector2d>{residual} = w * (projected.point - observation);
  if (!anyJacobian) return true;

  Eigen::Matrix<double, 2, 3> byPoint;
  // Derivative of (x/z, y/z) by the camera-frame point. For the point (1, 2, 4), normalized is
  // (0.25, 0.5) and the rows are (0.25, 0, -0.0625) and (0, 0.25, -0.125).
  byPoint << 1.0 / z, 0.0, -normalized[0] / z, 0.0, 1.0 / z, -normalized[1] / z;
  // Without a projection the factor would be the identity and is skipped.
  if (record.projection) byPoint = (projected.byNormalized * byPoint).eval();
  const Eigen::Matrix<double, 2, 3> weighted = w * byPoint;
  camera.bodyJacobians(weighted, jacobians[0], jacobians[1], jacobians[2]);
  camera.cameraJacobians(weighted, jacobians[3], jacobians[4]);
  if (jacobians[5]) writeIntrinsicsJacobian<2>(w, projected, record.intrinsicsCount, jacobians[5]);
  return true;
}

bool depthErrorWithVariableIntrinsicsResidual(
    const ProblemAdapter::ResidualBlock::DepthErrorWithVariableIntrinsics& record,
    const std::array<const double*, 4>& values, double residual[3],
    const std::array<double*, 4>& jacobians) {
  const CameraPoint<double> camera(values[0], values[1], values[2],
                                   vectorAt<double, 3>(record.cameraTranslation.data()),
                                   record.cameraRotation, record.timeOffset, record.motion);
  const double z = camera.x[2];
  const Eigen::Vector2d normalized(camera.x[0] / z, camera.x[1] / z);
  const double inverseDepth = 1.0 / z;
  // A count of zero switches the projection off even if the record has one: values[3] is then not
  // read, and the measurement is compared with normalised coordinates.
  const bool withIntrinsics = record.intrinsicsCount != 0;
  const ProjectionFunction* projection = withIntrinsics ? record.projection : nullptr;
  const bool anyJacobian = anyOf(jacobians);
  ProjectedPoint projected;
  if (!project(projection, normalized, withIntrinsics ? values[3] : nullptr, anyJacobian,
               withIntrinsics && jacobians[3] != nullptr, projected)) {
    return false;
  }
  const Eigen::Vector3d error(projected.point[0] - record.measurement[0],
                              projected.point[1] - record.measurement[1],
                              inverseDepth - record.measurement[2]);
  const Eigen::Matrix3d w = Eigen::Map<const Eigen::Matrix3f>(record.weight.data()).cast<double>();
  Eigen::Map<Eigen::Vector3d>{residual} = w * error;
  if (!anyJacobian) return true;

  // ∂(n_x, n_y, ρ)/∂h, then through ∂c/∂n on the image rows.
  Eigen::Matrix3d byPoint;
  // The third row differentiates 1/z, which gives -1/z²: at z = 4 that is -0.25 / 4 = -0.0625.
  byPoint << 1.0 / z, 0.0, -normalized[0] / z, 0.0, 1.0 / z, -normalized[1] / z, 0.0, 0.0,
      -inverseDepth / z;
  if (projection) byPoint.topRows<2>() = (projected.byNormalized * byPoint.topRows<2>()).eval();
  camera.bodyJacobians(Eigen::Matrix3d(w * byPoint), jacobians[0], jacobians[1], jacobians[2]);
  // With a count of zero the memory behind jacobians[3] is left as it was, even when a pointer is
  // given.
  if (withIntrinsics && jacobians[3]) {
    writeIntrinsicsJacobian<3>(w, projected, record.intrinsicsCount, jacobians[3]);
  }
  return true;
}

}  // namespace slam
