/*
 * Translates one camera observation, or one measured relative pose between two key frames, into a
 * weighted residual block on the problem adapter. Measurements and weights are computed here and
 * stored in the block's record, whereas poses, points and variable intrinsics go in as raw
 * pointers, so the records they point into must stay in place while the problem is in use. The
 * observation path chooses among four block types; the pose path takes its weight from the
 * covariance helper. Both return a zero handle when they turn a measurement down.
 */
#include "slam/backend/ba_residuals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

// Below this angle (rad) the bearing already lies on the optical axis.
constexpr float kSmallestAlignmentAngle = 0.001f;
// Measured distances below this (m) count as this in the reprojection-with-depth residual.
constexpr float kSmallestDistance = 0.001f;
// The pose-graph tightening flag scales the position scale by this.
constexpr float kTighteningFactor = 0.2f;

// The order x, y, z, w matches Eigen's coeffs() storage, so rotations passed as constants and
// those passed as pointers share one layout.
std::array<double, 4> coefficientsOf(const Eigen::Quaterniond& rotation) {
  return {rotation.x(), rotation.y(), rotation.z(), rotation.w()};
}

}  // namespace

ResidualBlockHandle addObservationResidual(SlamMap& map, ProblemAdapter& adapter,
                                           KeyFrame& keyFrame,
                                           const ObservationMeasurement& measurement) {
  CameraRecord& camera = map.camera(measurement.cameraId);
  CameraModel& model = *camera.model;
  const int intrinsicCount = model.parameterCount();
  // A camera marked variable still counts as constant when it has no projection function or no
  // parameters.
  const bool variableIntrinsics =
      measurement.variableCamera && measurement.projection != nullptr && intrinsicCount > 0;

  Eigen::Vector2d normalized;
  // This test comes before the block type is chosen, so a pixel that cannot be unprojected adds
  // nothing, even for the types that store the raw pixel.
  if (!model.unproject(measurement.pixel, normalized)) return ResidualBlockHandle{0};

  // Zero on the row equal to motionScale, positive above it in the image for a positive time
  // scale: y 100, motionScale 240 and motionTimeScale 0.0001 give 0.014.
  const float shutterTime =
      measurement.motion != nullptr
          ? (measurement.pixel.y() - measurement.motionScale) * (-measurement.motionTimeScale)
          : 0.0f;
  const Eigen::Matrix2f pixelWeight = model.focalMatrix(measurement.pixel) / measurement.pixelNoise;
  const double* motion = measurement.motion != nullptr ? measurement.motion->data() : nullptr;
  double* position = keyFrame.pose.translation.data();
  double* orientation = keyFrame.pose.rotation.coeffs().data();
  const float x = static_cast<float>(normalized.x());
  const float y = static_cast<float>(normalized.y());

  if (measurement.withDistance && (motion != nullptr || variableIntrinsics)) {
    // q is the squared length of the ray (x, y, 1). The measured distance runs along that ray, so
    // the depth is distance / sqrt(q): x 0.75, y 0 and distance 2.5 give sqrt(q) 1.25, depth 2 and
    // inverse depth 0.5.
    const float q = 1.0f + x * x + y * y;
    const float inverseDepth =
        q > 0.0f ? std::sqrt(q) / measurement.distance : 1.0f / measurement.distance;
    Eigen::Matrix3f weight = Eigen::Matrix3f::Zero();
    weight.topLeftCorner<2, 2>() = pixelWeight;
    // Only the last entry of the 3x3 distance weight is used here; the pixel rows get their weight
    // from pixelWeight.
    weight(2, 2) = measurement.distanceWeight[8];
    ProblemAdapter::ResidualBlock::DepthErrorWithVariableIntrinsics record{};
    record.measurement = {measurement.pixel.x(), measurement.pixel.y(), inverseDepth};
    copyColumnMajor(weight, record.weight.data());
    // The camera's mounting is copied in as a constant, so this block does not contribute to its
    // estimate, unlike the blocks that take pointers to it.
    record.cameraTranslation = {camera.transform.translation.x(),
                                camera.transform.translation.y(),
                                camera.transform.translation.z()};
    record.cameraRotation = coefficientsOf(camera.transform.rotation);
    // Motion alone can lead here too; a zero count with null projection and parameters then marks
    // the intrinsics as constant.
    record.intrinsicsCount = variableIntrinsics ? intrinsicCount : 0;
    record.projection = variableIntrinsics ? measurement.projection : nullptr;
    record.timeOffset = shutterTime;
    record.motion = motion;
    record.variables = {position, orientation, measurement.worldPoint,
                        variableIntrinsics ? model.parameters() : nullptr};
    return adapter.addDepthErrorWithVariableIntrinsics(record);
  }
  if (measurement.withDistance) {
    // Reached only with constant intrinsics and no shutter motion, since this record carries
    // neither.
    const auto [rotation, inverseDepth] =
        bearingAlignment(x, y, measurement.distance, kSmallestDistance);
    ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth record{};
    copyColumnMajor(rotation, record.rayRotation.data());
    record.inverseDepth = inverseDepth;
    record.weight = measurement.distanceWeight;
    record.bodyToCamera = camera.transform;
    record.variables = {position, orientation, measurement.worldPoint};
    return adapter.addReprojectionErrorWithDepth(record);
  }
  if (variableIntrinsics) {
    ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera record{};
    record.observation = {measurement.pixel.x(), measurement.pixel.y()};
    copyColumnMajor(pixelWeight, record.weight.data());
    record.timeOffset = shutterTime;
    record.motion = motion;
    record.intrinsicsCount = intrinsicCount;
    record.projection = measurement.projection;
    record.variables = {position,
                        orientation,
                        measurement.worldPoint,
                        camera.transform.translation.data(),
                        camera.transform.rotation.coeffs().data(),
                        model.parameters()};
    return adapter.addReprojectionErrorWithVariableCamera(record);
  }
  ProblemAdapter::ResidualBlock::ReprojectionError record{};
  // The measurement is the normalized point, not the pixel, and pixelWeight scales the error back:
  // with 400 on the focal diagonal and noise 2, an offset of 0.005 weighs in as 1.
  record.observation = {x, y};
  copyColumnMajor(pixelWeight, record.weight.data());
  record.timeOffset = shutterTime;
  record.motion = motion;
  record.variables = {position, orientation, measurement.worldPoint,
                      camera.transform.translation.data(),
                      camera.transform.rotation.coeffs().data()};
  return adapter.addReprojectionError(record);
}

ResidualBlockHandle addPoseGraphResidual(ProblemAdapter& adapter, KeyFrame& a, KeyFrame& b,
                                         const util::Transform& measurement,
                                         const std::array<float, 18>& weights,
                                         const odometry::SlamParameters& parameters,
                                         double* switchVariable) {
  const float positionScale =
      parameters.poseGraphPositionScale *
      (parameters.poseGraphPositionTightening ? kTighteningFactor : 1.0f);
  const Eigen::Matrix<float, 6, 6> weight =
      sqrtInformationFromCovariances(weights, positionScale, parameters.poseGraphOrientationScale);
  // Catches the all-NaN matrix that stands for a failed Cholesky factorization as well as
  // non-finite entries left by inverting a singular covariance. One such weight would spoil the
  // cost of the whole problem.
  if (!weight.allFinite()) {
    std::fprintf(stderr,
                 "Quorlis WARN: skipping the pose-graph residual between key frames %d and %d: "
                 "its covariance has no inverse\n",
                 a.id, b.id);
    return ResidualBlockHandle{0};
  }
  const std::array<double, 3> translation = {
      measurement.translation.x(), measurement.translation.y(), measurement.translation.z()};
  const std::array<double, 4> rotation = coefficientsOf(measurement.rotation);
  double* aPosition = a.pose.translation.data();
  double* aOrientation = a.pose.rotation.coeffs().data();
  double* bPosition = b.pose.translation.data();
  double* bOrientation = b.pose.rotation.coeffs().data();
  if (switchVariable != nullptr) {
    ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint record{};
    record.translation = translation;
    record.rotation = rotation;
    copyColumnMajor(weight, record.weight.data());
    // A threshold of 4 gives a weight of 0.5; the threshold has to be positive for a finite
    // result. The switch is an extra variable block, so its storage must outlive the problem.
    record.switchWeight = 1.0f / std::sqrt(parameters.robustPoseGraphThreshold);
    record.variables = {aPosition, aOrientation, bPosition, bOrientation, switchVariable};
    return adapter.addRobustPoseGraphConstraint(record);
  }
  ProblemAdapter::ResidualBlock::PoseGraphConstraint record{};
  record.translation = translation;
  record.rotation = rotation;
  copyColumnMajor(weight, record.weight.data());
  record.variables = {aPosition, aOrientation, bPosition, bOrientation};
  return adapter.addPoseGraphConstraint(record);
}

// Expects the rotation covariance in the first nine floats and the translation covariance in the
// last nine, but returns the translation in rows 0 to 2 and the rotation in rows 3 to 5. Both
// scales must be non-zero. Dividing a covariance by a² multiplies its weight by a: a variance of
// 0.04 weighs 5 with scale 1 and 10 with scale 2.
Eigen::Matrix<float, 6, 6> sqrtInformationFromCovariances(const std::array<float, 18>& blocks,
                                                          float a, float b) {
  using Matrix6 = Eigen::Matrix<float, 6, 6>;
  const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> rotationCovariance(
      blocks.data());
  const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> translationCovariance(
      blocks.data() + 9);
  Matrix6 covariance = Matrix6::Zero();
  covariance.topLeftCorner<3, 3>() = translationCovariance / (a * a);
  // The rotation block is reduced to one variance for all axes, the Frobenius norm, so its
  // correlations are lost. A diagonal of three 0.01 entries becomes about 0.0173 on each axis.
  covariance.bottomRightCorner<3, 3>() =
      (rotationCovariance.norm() / (b * b)) * Eigen::Matrix3f::Identity();
  const Eigen::PartialPivLU<Matrix6> lu(covariance);
  const Matrix6 information = lu.inverse();
  const Eigen::LLT<Matrix6> cholesky(information);
  if (cholesky.info() != Eigen::Success) {
    return Matrix6::Constant(std::numeric_limits<float>::quiet_NaN());
  }
  // With information = L Lᵀ, the factor Lᵀ applied to a residual r gives |Lᵀ r|² = rᵀ ·
  // information · r.
  return cholesky.matrixL().transpose();
}

// Expects a unit vector n. Crossing it with the axis of its smallest component keeps the product
// away from zero: n = (0, 0, 1) picks X and yields (0, 1, 0) and (-1, 0, 0). A zero n yields two
// zero vectors.
std::pair<Eigen::Vector3f, Eigen::Vector3f> tangentBasis(const Eigen::Vector3f& n) {
  const Eigen::Vector3f magnitude = n.cwiseAbs();
  Eigen::Vector3f axis;
  if (magnitude.x() <= magnitude.y() && magnitude.x() <= magnitude.z()) {
    axis = Eigen::Vector3f::UnitX();
  } else if (magnitude.y() <= magnitude.x() && magnitude.y() <= magnitude.z()) {
    axis = Eigen::Vector3f::UnitY();
  } else {
    axis = Eigen::Vector3f::UnitZ();
  }
  Eigen::Vector3f t1 = n.cross(axis);
  const float length = t1.norm();
  if (length > 0.0f) t1 /= length;
  return {t1, n.cross(t1)};
}

std::pair<Eigen::Matrix3f, float> bearingAlignment(float x, float y, float distance,
                                                   float minDistance) {
  const float q = 1.0f + x * x + y * y;
  Eigen::Vector3f u(x, y, 1.0f);
  if (q > 0.0f) u /= std::sqrt(q);
  // This is the optical axis crossed with u, so its length is the sine of the angle between them.
  // The ray has positive z, which keeps the angle below 90 degrees and asin unambiguous. For x
  // 0.75, y 0: u = (0.6, 0, 0.8), sine 0.6, and turning by -0.6435 rad about Y brings u to (0, 0,
  // 1).
  const Eigen::Vector3f axis(-u.y(), u.x(), 0.0f);
  const float sine = axis.norm();
  const float angle = std::asin(sine);
  Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();
  // Near the optical axis sine approaches zero and axis / sine would be ill-defined, so the
  // identity is used instead.
  if (std::abs(angle) > kSmallestAlignmentAngle) {
    rotation = Eigen::AngleAxisf(-angle, axis / sine).toRotationMatrix();
  }
  // Once the ray is the optical axis, distance and depth coincide, so no sqrt(q) factor is needed.
  // The lower bound keeps the result finite: distance 0 with minimum 0.001 gives 1000.
  return {rotation, 1.0f / std::max(minDistance, distance)};
}

}  // namespace slam
