#include "odometry/core/coordinate_transformer.h"

#include <Eigen/Geometry>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// The rotation matrix of q (w, x, y, z) in its homogeneous form, not normalised: world to IMU.
Eigen::Matrix3d rotation(const Eigen::Vector4d& q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

}  // namespace

CoordinateTransformer::CoordinateTransformer(const Parameters& sessionParameters)
    : parameters(&sessionParameters),
      filterParameters(std::make_unique<Parameters>(sessionParameters)),
      poseTrailPool(createTransformerPoseTrailPool()) {
  filterParameters->odometry.cameraTrailLength = 1;
  filter = Ekf::create(*filterParameters);
}

CoordinateTransformer::~CoordinateTransformer() = default;

void CoordinateTransformer::loadFilter(const Ekf& mainFilter) {
  stateBuffer = mainFilter.state();
  covarianceBuffer = mainFilter.covarianceRef();
  const Eigen::Index n = filter->dimension();
  filter->setState(stateBuffer.head(n));
  filter->setCovariance(covarianceBuffer.topLeftCorner(n, n));
}

void CoordinateTransformer::convertPose(const Eigen::Vector3d& position,
                                        const Eigen::Vector4d& orientation,
                                        Eigen::Vector3d& convertedPosition,
                                        Eigen::Vector4d& convertedOrientation) const {
  Eigen::Matrix4d imuPose = Eigen::Matrix4d::Identity();
  if (orientation.squaredNorm() > 0.0) {
    const Eigen::Matrix3d r = rotation(orientation);
    imuPose.topLeftCorner<3, 3>() = r;
    imuPose.topRightCorner<3, 1>() = -r * position;
  }
  const Eigen::Matrix4d worldToCamera = cameraTransform * imuPose;
  // The converted pose's world-to-IMU matrix: T⁻¹ W A.
  const Eigen::Matrix4d converted = cameraTransform.inverse() * worldToCamera * slamToOdometry;
  const Eigen::Matrix3d r = converted.topLeftCorner<3, 3>();
  convertedPosition = -r.transpose() * converted.topRightCorner<3, 1>();
  const Eigen::Quaterniond q(r);
  convertedOrientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

}  // namespace odometry
