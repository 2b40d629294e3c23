/*
 * Computes a world-to-camera pose in stages that share one Result and a set of reused member
 * lists. The consensus yields inlier indices and a first pose; gatherInliers then copies those
 * correspondences into the lists that refineByDls and alignIn3d read, so it has to run before
 * both. The least-squares step goes first and ends the call when it succeeds, with the alignment
 * as fallback or sole refinement. Both overwrite worldToCamera, while cameraToWorld keeps the
 * inverse of the consensus pose.
 */
#include "tracker/geometry/pnp_estimator.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include "parameters/parameters.h"
#include "tracker/geometry/absolute_pose_estimator.h"
#include "util/errors.h"

namespace tracker {

namespace {

// Inlier ratio accepted when the owner asks for a loose one.
constexpr double kLooseMinInlierRatio = 0.01;
// World points nearer to the origin than this count as this near when averaging distances.
constexpr double kMinPointDistance = 0.001;

Eigen::Matrix4d poseMatrix(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = rotation;
  pose.topRightCorner<3, 1>() = translation;
  return pose;
}

// Uses the rigid inverse (R^T, -R^T t), which holds only while the upper-left block is a rotation.
// The arithmetic stays in double and just the finished matrix is rounded to float.
Eigen::Matrix4f inverseInSinglePrecision(const Eigen::Matrix4d& pose) {
  const Eigen::Matrix3d rotationInverse = pose.topLeftCorner<3, 3>().transpose();
  return poseMatrix(rotationInverse, -rotationInverse * pose.topRightCorner<3, 1>()).cast<float>();
}

Eigen::Vector3d cameraCentre(const Eigen::Matrix4d& worldToCamera) {
  return -worldToCamera.topLeftCorner<3, 3>().transpose() * worldToCamera.topRightCorner<3, 1>();
}

class PnpPoseEstimatorImpl : public PnpPoseEstimator {
 public:
  PnpPoseEstimatorImpl(const odometry::Parameters& parameters, std::uint32_t minInliers,
                       bool looseInlierRatio)
      : parameters_(parameters), minInliers_(minInliers) {
    const odometry::TrackerParameters& tracker = parameters.tracker;
    // The consensus and refineByDls draw from this one generator, so a refinement shifts the
    // samples of later calls.
    settings_.rng = std::make_shared<consensus::RandomNumberGenerator>(
        static_cast<std::uint32_t>(tracker.ransacSeed));
    settings_.errorThreshold = tracker.absolutePoseRansacThreshold;
    settings_.failureProbability = tracker.absolutePoseRansacFailureProbability;
    settings_.maxIterations = tracker.absolutePoseRansacMaxIterations;
    settings_.minIterations = tracker.absolutePoseRansacMinIterations;
    settings_.useMle = tracker.absolutePoseRansacUseMle;
    settings_.minInlierRatio =
        looseInlierRatio ? kLooseMinInlierRatio : tracker.ransacMinInlierRatio;
  }

  bool estimate(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
                const std::vector<Eigen::Vector3d>& cameraPoints,
                const Eigen::Matrix4d& predictedWorldToCamera, Result& result,
                consensus::RansacType ransacType) override {
    if (cameraPoints.size() != correspondences.size()) {
      throw std::out_of_range(util::formatMessage(
          "PnP needs one camera point per correspondence, got %zu camera points for %zu "
          "correspondences.",
          cameraPoints.size(), correspondences.size()));
    }
    if (correspondences.size() < minInliers_) return false;
    result = Result();
    // Applies even when minInliers_ is below three: P3P needs three points for a sample.
    if (correspondences.size() <= 2) return false;

    if (!estimator_) {
      estimator_ = consensus::ReusableCalibratedAbsolutePoseEstimator::build(settings_, ransacType);
    }
    consensus::CalibratedAbsolutePose pose;
    consensus::RansacSummary summary;
    if (!estimator_->estimate(correspondences, &pose, &summary)) return false;
    result.inliers = std::move(summary.inliers);
    if (result.inliers.size() < minInliers_) return false;

    result.worldToCamera = poseMatrix(pose.rotation, -pose.rotation * pose.position);
    result.cameraToWorld = inverseInSinglePrecision(result.worldToCamera);
    gatherInliers(correspondences, cameraPoints, result.inliers);

    // The least-squares step needs four inliers. With three, control drops to the alignment if
    // that is enabled; otherwise the call fails although a consensus pose exists.
    const bool refine = parameters_.odometry.pnpDlsRefinement;
    if (refine && result.inliers.size() >= 4 && refineByDls(predictedWorldToCamera, result)) {
      return true;
    }
    if (parameters_.odometry.pnpPointCloudAlignment) {
      return alignIn3d(correspondences, result);
    }
    // Without refinement the consensus pose stands; a refinement that gave nothing is a failure.
    return !refine;
  }

 private:
  // Entry i of the three lists comes from the same inlier.
  void gatherInliers(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
                     const std::vector<Eigen::Vector3d>& cameraPoints,
                     const std::vector<int>& inliers) {
    features_.clear();
    worldPoints_.clear();
    cameraPoints_.clear();
    for (int index : inliers) {
      const consensus::FeatureCorrespondence2D3D& correspondence = correspondences.at(index);
      features_.push_back(correspondence.feature);
      worldPoints_.push_back(correspondence.worldPoint);
      cameraPoints_.push_back(cameraPoints.at(index));
    }
  }

  // Least-squares PnP on the inliers; keeps the solution in front of which every inlier lies
  // and whose camera centre is nearest to the predicted one.
  bool refineByDls(const Eigen::Matrix4d& predictedWorldToCamera, Result& result) {
    const Eigen::Vector4d randomVector = settings_.rng->RandVector4d();
    rotations_.clear();
    translations_.clear();
    consensus::DlsPnpDeterministic(features_, worldPoints_, randomVector, &rotations_,
                                   &translations_);
    candidates_.clear();
    for (size_t i = 0; i < rotations_.size(); ++i) {
      const Eigen::Matrix3d rotation = rotations_[i].toRotationMatrix();
      // A single inlier behind the camera rejects the candidate. Depth zero passes, and a NaN
      // depth fails the comparison.
      const bool inFront =
          std::all_of(worldPoints_.begin(), worldPoints_.end(), [&](const Eigen::Vector3d& point) {
            return (rotation * point + translations_[i]).z() >= 0.0;
          });
      if (inFront) candidates_.push_back(poseMatrix(rotation, translations_[i]));
    }
    if (candidates_.empty()) return false;

    // Centres are compared rather than translations, since t = -R c also changes with the
    // rotation.
    const Eigen::Vector3d predictedCentre = cameraCentre(predictedWorldToCamera);
    const Eigen::Matrix4d* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Eigen::Matrix4d& candidate : candidates_) {
      const double distance = (cameraCentre(candidate) - predictedCentre).squaredNorm();
      // The null check makes the first candidate win even when its distance is NaN or infinite, so
      // `best` is set after the loop. Later ones need a strictly smaller distance, so a tie keeps
      // the earlier one.
      if (distance < bestDistance || !best) {
        bestDistance = distance;
        best = &candidate;
      }
    }
    result.worldToCamera = *best;
    result.refinedByDls = true;
    return true;
  }

  // Rigid alignment of the inliers' world points with their camera-frame points, leaving out
  // points farther than twice the harmonic mean distance of all world points from the origin.
  bool alignIn3d(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
                 Result& result) {
    double inverseDistanceSum = 0.0;
    for (const consensus::FeatureCorrespondence2D3D& correspondence : correspondences) {
      const double distance = correspondence.worldPoint.norm();
      inverseDistanceSum += 1.0 / std::max(distance, kMinPointDistance);
    }
    // For world distances 1, 2 and 4 the sum is 1.75 and the limit 6 / 1.75, about 3.43, so the
    // point at 4 is left out. Near points dominate a harmonic mean, so a few remote ones hardly
    // raise the limit.
    const double limit = 2.0 * static_cast<double>(correspondences.size()) / inverseDistanceSum;
    const double squaredLimit = limit * limit;

    size_t kept = 0;
    for (size_t i = 0; i < worldPoints_.size(); ++i) {
      if (worldPoints_[i].squaredNorm() <= squaredLimit &&
          cameraPoints_[i].squaredNorm() <= squaredLimit) {
        // Packs the survivors to the front in place. `kept` never exceeds i, so no unread entry is
        // overwritten, but features_ may no longer match these lists afterwards.
        worldPoints_[kept] = worldPoints_[i];
        cameraPoints_[kept] = cameraPoints_[i];
        ++kept;
      }
    }
    // A rotation needs three points even when the owner accepts fewer inliers.
    if (kept < std::max<size_t>(minInliers_, 3)) return false;

    const Eigen::Index count = static_cast<Eigen::Index>(kept);
    // Each Vector3d is three adjacent doubles, so the vector's storage reads as a 3 x count
    // column-major matrix without a copy. The check above ensures that element 0 exists.
    const Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>> world(worldPoints_[0].data(),
                                                                           3, count);
    const Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>> camera(cameraPoints_[0].data(),
                                                                            3, count);
    // The false argument turns scale estimation off, which keeps the result rigid and
    // inverseInSinglePrecision valid for it.
    result.worldToCamera = Eigen::umeyama(world, camera, false);
    result.alignedIn3d = true;
    result.alignedCameraToWorld = inverseInSinglePrecision(result.worldToCamera);
    return true;
  }

  std::unique_ptr<consensus::ReusableCalibratedAbsolutePoseEstimator> estimator_;
  const odometry::Parameters& parameters_;
  const std::uint32_t minInliers_;
  consensus::RansacParameters settings_;
  std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> candidates_;
  std::vector<Eigen::Vector2d> features_;
  std::vector<Eigen::Vector3d> worldPoints_;
  std::vector<Eigen::Vector3d> cameraPoints_;
  std::vector<Eigen::Quaterniond> rotations_;
  std::vector<Eigen::Vector3d> translations_;
};

}  // namespace

std::unique_ptr<PnpPoseEstimator> PnpPoseEstimator::create(const odometry::Parameters& parameters,
                                                           std::uint32_t minInliers,
                                                           bool looseInlierRatio) {
  return std::make_unique<PnpPoseEstimatorImpl>(parameters, minInliers, looseInlierRatio);
}

}  // namespace tracker
