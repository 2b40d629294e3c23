/*
 * Solves for a camera pose whose rotation is known up to one angle, and uses that solver to sort
 * stereo tracks into inliers and the rest. The estimate call triangulates each earlier stereo
 * pixel pair, turns the points and current rays by the given orientations so that only a turn
 * about z is left, and hands the pairs to RANSAC. RANSAC gets its hypotheses from the closed-form
 * two-point solver and scores them by direction error. Inlier numbers are then mapped back to
 * track positions, since tracks that could not be used leave gaps.
 */
#include "tracker/geometry/two_point_pose.h"

#include <cmath>
#include <cstdint>

#include <Eigen/LU>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "util/errors.h"

namespace tracker {

int twoPointPosePartialRotation(const Eigen::Vector3d& axis, const Eigen::Vector3d& modelPoint1,
                                const Eigen::Vector3d& modelPoint2,
                                const Eigen::Vector3d& imageRay1, const Eigen::Vector3d& imageRay2,
                                Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]) {
  // Subtracting R X_2 + t = d_2 f_2 from R X_1 + t = d_1 f_1 removes t: R (X_1 - X_2) must lie in
  // the plane of the two rays, n . R D = 0 with n = f_1 x f_2 and D = X_1 - X_2. With Rodrigues'
  // formula R D = cos(a) D + sin(a) (k x D) + (1 - cos(a)) (k . D) k this is
  // A cos(a) + B sin(a) + C = 0, which has at most two solutions; the depths then follow from R D
  // = d_1 f_1 - d_2 f_2 and t from the first point.
  const double axisNorm = axis.norm();
  // Written as a negated comparison so that NaN is rejected along with zero; the later tests use
  // the same form.
  if (!(axisNorm > 0.0)) return 0;
  const Eigen::Vector3d k = axis / axisNorm;
  const Eigen::Vector3d d = modelPoint1 - modelPoint2;
  const Eigen::Vector3d n = imageRay1.cross(imageRay2);
  // The norm of n is |f_1| |f_2| times the sine of the angle between the rays, so the limit
  // applies to that sine whatever the ray lengths.
  if (!(n.norm() > 1e-12 * imageRay1.norm() * imageRay2.norm())) return 0;

  const double kd = k.dot(d);
  const double nk = n.dot(k);
  const double a = n.dot(d) - kd * nk;
  const double b = n.dot(k.cross(d));
  const double c = kd * nk;
  const double amplitude = std::hypot(a, b);
  // The amplitude is the product of the parts of n and D perpendicular to the axis. It vanishes
  // when either is parallel to the axis or D is zero, and then the angle has no influence on the
  // constraint.
  if (!(amplitude > 1e-12 * n.norm() * d.norm())) return 0;
  // cos(angle - phase) = -c / amplitude.
  const double cosine = -c / amplitude;
  if (!(std::abs(cosine) <= 1.0)) return 0;
  const double phase = std::atan2(b, a);
  const double offset = std::acos(cosine);
  // For k = (0,0,1), D = (1,0,0), f_1 = (1,0,1) and f_2 = (0,0,1), n is (0,-1,0), so a = 0, b = -1
  // and c = 0. Phase is -pi/2 and offset pi/2, giving the angles 0 and -pi.
  const double angles[2] = {phase + offset, phase - offset};
  // A tangent constraint (offset 0 or pi) has one angle only.
  const int candidates = offset > 0.0 && offset < M_PI ? 2 : 1;

  int count = 0;
  for (int i = 0; i < candidates; ++i) {
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(angles[i], k).toRotationMatrix();
    const Eigen::Vector3d rotated = rotation * d;
    // Least-squares depths of d_1 f_1 - d_2 f_2 = R D (exact, as R D lies in the rays' plane).
    const double f11 = imageRay1.squaredNorm();
    const double f22 = imageRay2.squaredNorm();
    const double f12 = imageRay1.dot(imageRay2);
    // Equals the squared norm of n by Lagrange's identity, so in exact arithmetic it is nonzero
    // once the parallel-ray test has passed.
    const double determinant = f11 * f22 - f12 * f12;
    const double r1 = imageRay1.dot(rotated);
    const double r2 = imageRay2.dot(rotated);
    // Dotting the depth equation with f_1 and f_2 gives r1 = d_1 f11 - d_2 f12 and r2 = d_1 f12 -
    // d_2 f22; Cramer's rule solves the pair.
    const double depth1 = (f22 * r1 - f12 * r2) / determinant;
    const double depth2 = (f12 * r1 - f11 * r2) / determinant;
    // The plane constraint cannot tell a direction from its opposite, so the depth signs decide.
    // In the example above, angle 0 gives depths 1 and 1 and is kept, while -pi gives -1 and -1
    // and is dropped.
    if (!(depth1 > 0.0) || !(depth2 > 0.0)) continue;
    rotations[count] = Eigen::Quaterniond(rotation);
    translations[count] = depth1 * imageRay1 - rotation * modelPoint1;
    ++count;
  }
  return count;
}

// One angle and three translation components are unknown, and each ray fixes two of them.
int TwoPointPartialRotationEstimator::SampleSize() const { return 2; }

bool TwoPointPartialRotationEstimator::EstimateModel(
    const std::vector<PartialRotationCorrespondence>& data,
    std::vector<PartialRotationPose>* models) const {
  models->clear();
  if (data.size() < 2) return false;
  Eigen::Quaterniond rotations[2];
  Eigen::Vector3d translations[2];
  const int count =
      twoPointPosePartialRotation(axis_, data[0].modelPoint, data[1].modelPoint, data[0].imageRay,
                                  data[1].imageRay, rotations, translations);
  for (int i = 0; i < count; ++i) {
    PartialRotationPose pose;
    pose.rotation = rotations[i];
    pose.translation = translations[i];
    models->push_back(pose);
  }
  return count > 0;
}

bool TwoPointPartialRotationEstimator::EstimateModelNonminimal(
    const std::vector<PartialRotationCorrespondence>& data,
    std::vector<PartialRotationPose>* models) const {
  return EstimateModel(data, models);
}

double TwoPointPartialRotationEstimator::Error(const PartialRotationCorrespondence& datum,
                                               const PartialRotationPose& model) const {
  Eigen::Vector3d predicted = model.rotation * datum.modelPoint + model.translation;
  Eigen::Vector3d observed = datum.imageRay;
  const double predictedNorm = predicted.norm();
  const double observedNorm = observed.norm();
  // A zero vector stays zero instead of becoming NaN, which makes the error 1, as for a right
  // angle. Otherwise it runs from 0 for equal directions to 2 for opposite ones.
  if (predictedNorm > 0.0) predicted /= predictedNorm;
  if (observedNorm > 0.0) observed /= observedNorm;
  return 1.0 - predicted.dot(observed);
}

namespace {

class PartialRotationPoseEstimatorImpl : public PartialRotationPoseEstimator {
 public:
  explicit PartialRotationPoseEstimatorImpl(const odometry::Parameters& parameters) {
    const odometry::TrackerParameters& tracker = parameters.tracker;
    settings_.rng = std::make_shared<consensus::RandomNumberGenerator>(
        static_cast<std::uint32_t>(tracker.ransacSeed));
    // Must stay in the unit that Error returns; 1 degree becomes about 0.00015.
    settings_.errorThreshold =
        1.0 - std::cos(tracker.partialRotationThresholdDegrees / 180.0 * M_PI);
    settings_.failureProbability = tracker.partialRotationRansacFailureProbability;
    settings_.minInlierRatio = tracker.ransacMinInlierRatio;
    settings_.maxIterations = tracker.partialRotationRansacMaxIterations;
    settings_.minIterations = tracker.partialRotationRansacMinIterations;
    settings_.useMle = tracker.partialRotationRansacUseMle;
  }

  bool estimate(const std::vector<CameraFrame*>& framesA, const std::vector<CameraFrame*>& framesB,
                const std::vector<TwoViewEstimator::PointLists>& pointLists,
                const Eigen::Matrix4d* cameraOrientations, TwoViewEstimator::Result& result,
                std::vector<bool>& flags) override {
    // The code below indexes and dereferences these inputs unchecked, so it relies on util::fail
    // not returning.
    if (framesA.size() < 2 || framesB.empty() || pointLists.size() < 2) {
      util::fail(
          "Partial-rotation pose: needs 2 earlier frames, 1 current frame and 2 point "
          "lists, got %zu, %zu and %zu",
          framesA.size(), framesB.size(), pointLists.size());
    }
    for (const CameraFrame* frame : {framesA[0], framesA[1], framesB[0]}) {
      if (!frame || !frame->camera) {
        util::fail("Partial-rotation pose: a frame or camera model is missing");
      }
    }
    if (!cameraOrientations) util::fail("Partial-rotation pose: no camera orientations");

    const CameraFrame& previousD = *framesA[0];
    const CameraFrame& previousC = *framesA[1];
    const Camera& currentCamera = *framesB[0]->camera;
    const Eigen::Matrix3d previousOrientation = cameraOrientations[0].topLeftCorner<3, 3>();
    const Eigen::Matrix3d currentOrientation = cameraOrientations[1].topLeftCorner<3, 3>();
    // Goes from camera c through the shared IMU frame into camera d, so triangulated points are
    // expressed in the earlier frame of d.
    const Eigen::Matrix4d cToD = previousD.imuToCamera() * previousC.imuToCamera().inverse();
    const TwoViewEstimator::PointLists& listsD = pointLists[0];
    const TwoViewEstimator::PointLists& listsC = pointLists[1];

    correspondences_.clear();
    indices_.clear();
    for (std::size_t i = 0; i < listsD.previous.size(); ++i) {
      Eigen::Vector3d point;
      if (!triangulateStereoPoint(*previousD.camera, listsD.previous[i], *previousC.camera,
                                  listsC.previous.at(i), cToD, point)) {
        continue;
      }
      const Feature::Pixel& pixel = listsD.current.at(i);
      Eigen::Vector3d ray;
      if (!currentCamera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) continue;
      PartialRotationCorrespondence correspondence;
      // Both sides must be turned by their own orientation, because the solver can only correct a
      // rotation about z; an orientation error about another axis stays in the residual.
      correspondence.modelPoint = previousOrientation * point;
      correspondence.imageRay = currentOrientation * ray;
      correspondences_.push_back(correspondence);
      // Appended only after both tests pass, which keeps the two lists aligned. If track 1 of 0 to
      // 2 is skipped, indices_ is {0, 2} and inlier 1 refers to track 2.
      indices_.push_back(i);
    }

    // Reset before the early returns below, because the two-view estimator judges success by the
    // method in the result and not by the return value.
    result.method = TwoViewEstimator::Method::NONE;
    result.inlierCount = 0;
    result.statuses.clear();
    if (correspondences_.size() < 2) return false;

    const TwoPointPartialRotationEstimator estimator;
    consensus::Ransac<TwoPointPartialRotationEstimator> ransac(settings_, estimator);
    if (!consensus::InitializeOrReport(ransac)) return false;
    // Needed only as an output of the consensus; the pose is not passed on, just its inliers.
    PartialRotationPose pose;
    consensus::RansacSummary summary;
    if (!ransac.Estimate(correspondences_, &pose, &summary)) return false;
    result.inlierCount = summary.inliers.size();
    for (int inlier : summary.inliers)
      flags.at(indices_.at(static_cast<std::size_t>(inlier))) = true;
    result.method = TwoViewEstimator::Method::PARTIAL_ROTATION_POSE;
    return true;
  }

 private:
  consensus::RansacParameters settings_;
  std::vector<PartialRotationCorrespondence> correspondences_;
  std::vector<std::size_t> indices_;
};

}  // namespace

std::unique_ptr<PartialRotationPoseEstimator> PartialRotationPoseEstimator::create(
    const odometry::Parameters& parameters) {
  return std::make_unique<PartialRotationPoseEstimatorImpl>(parameters);
}

}  // namespace tracker
