#include "odometry/core/coordinate_transformer.h"

#include <Eigen/Geometry>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace odometry {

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
    const Eigen::Matrix3d r = util::quaternionToRotation(orientation);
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

bool CoordinateTransformer::updateFromSlam(const Eigen::Matrix4d& odometryPose,
                                           const Eigen::Matrix4d& slamPose) {
  // Both frames have gravity along -z, so they differ by a heading and a shift. Taken whole, the
  // camera's tilt in one estimate against the other (a filter settles its tilt in its first
  // second; a relocalised pose comes from points alone) would tilt every later output about that
  // camera: 3 degrees, as one relocalisation 0.1 s into a run showed, put 2.6 cm into a position
  // 0.5 m away.
  const Eigen::Matrix4d whole = odometryPose.inverse() * slamPose;
  Eigen::Matrix4d slamToOdometryNew = Eigen::Matrix4d::Identity();
  slamToOdometryNew.topLeftCorner<3, 3>() = util::yawOnlyRotation(whole.topLeftCorner<3, 3>());
  const Eigen::Vector3d odometryCentre =
      (odometryPose.inverse() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
  const Eigen::Vector3d slamCentre = (slamPose.inverse() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
  slamToOdometryNew.topRightCorner<3, 1>() =
      odometryCentre - slamToOdometryNew.topLeftCorner<3, 3>() * slamCentre;
  const Eigen::Matrix4d odometryToSlamNew = slamToOdometryNew.inverse();
  const Eigen::Vector4d centre = odometryCentre.homogeneous();
  const Eigen::Vector3d moved = (odometryToSlam * centre - odometryToSlamNew * centre).head<3>();
  const double limit = parameters->slam.slamTransformUpdateDistance;
  if (moved.squaredNorm() <= limit * limit) return false;
  slamToOdometry = slamToOdometryNew;
  odometryToSlam = odometryToSlamNew;
  return true;
}

}  // namespace odometry
