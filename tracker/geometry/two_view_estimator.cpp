#include "tracker/geometry/two_view_estimator.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <set>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/relative_pose/methods.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/camera_overlap.h"
#include "tracker/geometry/absolute_pose_estimator.h"
#include "tracker/geometry/rotation_consensus.h"
#include "tracker/geometry/sample_consensus.h"
#include "tracker/geometry/two_point_pose.h"
#include "util/errors.h"

namespace consensus {
namespace {

// Whether the point of a correspondence lies in front of both cameras of `pose`: the depths of
// the closest points of the two viewing rays, in the first camera's frame, must both be positive.
// The depths are compared through their numerators, which share the non-negative denominator, so
// that parallel rays (no depth) fail.
bool inFrontOfBothCameras(const FeatureCorrespondence& correspondence,
                          const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position) {
  const Eigen::Vector3d ray1 = correspondence.feature1.homogeneous();
  const Eigen::Vector3d ray2 = rotation.transpose() * correspondence.feature2.homogeneous();
  const double ray1Squared = ray1.squaredNorm();
  const double ray2Squared = ray2.squaredNorm();
  const double rays = ray1.dot(ray2);
  const double ray1Position = ray1.dot(position);
  const double ray2Position = ray2.dot(position);
  return ray2Squared * ray1Position - rays * ray2Position > 0.0 &&
         rays * ray1Position - ray1Squared * ray2Position > 0.0;
}

// Five-point relative pose (Nister's solver) with the cheirality test choosing among the four
// decompositions of every essential matrix.
class RelativePoseEstimator : public Estimator<FeatureCorrespondence, RelativePose> {
 public:
  int SampleSize() const override { return 5; }

  bool EstimateModel(const std::vector<FeatureCorrespondence>& data,
                     std::vector<RelativePose>* models) const override {
    models->clear();
    // OpenGV's essential matrices satisfy f1^T E f2 = 0 for its first and second bearing lists;
    // giving it the second view first yields x2^T E x1 = 0 in our order.
    opengv::bearingVectors_t second;
    opengv::bearingVectors_t first;
    for (const FeatureCorrespondence& correspondence : data) {
      second.push_back(correspondence.feature2.homogeneous().normalized());
      first.push_back(correspondence.feature1.homogeneous().normalized());
    }
    const opengv::relative_pose::CentralRelativeAdapter adapter(second, first);
    for (const opengv::essential_t& essential : opengv::relative_pose::fivept_nister(adapter)) {
      if (!essential.allFinite()) continue;
      RelativePose pose;
      if (bestDecomposition(essential, data, pose)) models->push_back(pose);
    }
    return !models->empty();
  }

  // Squared Sampson distance; unbounded for a point behind either camera.
  double Error(const FeatureCorrespondence& correspondence,
               const RelativePose& pose) const override {
    if (!inFrontOfBothCameras(correspondence, pose.rotation, pose.position)) {
      return std::numeric_limits<double>::max();
    }
    const Eigen::Vector3d x1 = correspondence.feature1.homogeneous();
    const Eigen::Vector3d x2 = correspondence.feature2.homogeneous();
    const Eigen::Vector3d epipolarLine2 = pose.essentialMatrix * x1;
    const Eigen::Vector3d epipolarLine1 = pose.essentialMatrix.transpose() * x2;
    const double residual = x2.dot(epipolarLine2);
    const double gradient =
        epipolarLine2.head<2>().squaredNorm() + epipolarLine1.head<2>().squaredNorm();
    // A vanishing gradient (a point at an epipole) has no defined distance.
    if (!(gradient > 0.0)) return std::numeric_limits<double>::max();
    return residual * residual / gradient;
  }

 private:
  // Of the four (R, t) of an essential matrix, the one that puts the most sample points in front
  // of both cameras (the first of equals); false when it puts none there.
  static bool bestDecomposition(const Eigen::Matrix3d& essential,
                                const std::vector<FeatureCorrespondence>& data,
                                RelativePose& pose) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    Eigen::Matrix3d v = svd.matrixV();
    if (u.determinant() < 0.0) u = -u;
    if (v.determinant() < 0.0) v = -v;
    Eigen::Matrix3d w;
    w << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    const Eigen::Matrix3d rotations[2] = {u * w * v.transpose(), u * w.transpose() * v.transpose()};
    const Eigen::Vector3d translation = u.col(2);

    int bestCount = 0;
    for (const Eigen::Matrix3d& rotation : rotations) {
      for (const double sign : {1.0, -1.0}) {
        // x2 = R x1 + t, so the second camera sits at -R^T t in the first camera's frame.
        const Eigen::Vector3d t = sign * translation;
        const Eigen::Vector3d position = -rotation.transpose() * t;
        int count = 0;
        for (const FeatureCorrespondence& correspondence : data) {
          if (inFrontOfBothCameras(correspondence, rotation, position)) ++count;
        }
        if (count <= bestCount) continue;
        bestCount = count;
        pose.rotation = rotation;
        pose.position = position;
        Eigen::Matrix3d skew;
        skew << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        pose.essentialMatrix = skew * rotation;
      }
    }
    return bestCount > 0;
  }
};

}  // namespace

bool EstimateRelativePose(const RansacParameters& parameters, const RansacType& type,
                          const std::vector<FeatureCorrespondence>& correspondences,
                          RelativePose* pose, RansacSummary* summary) {
  const RelativePoseEstimator estimator;
  const auto consensus = CreateSampleConsensusEstimator(type, parameters, estimator);
  if (!InitializeOrReport(*consensus)) {
    summary->inliers.clear();
    summary->numInputDataPoints = static_cast<int>(correspondences.size());
    summary->numIterations = 0;
    return false;
  }
  return consensus->Estimate(correspondences, pose, summary);
}

}  // namespace consensus

namespace tracker {

namespace {

using Method = TwoViewEstimator::Method;
using Result = TwoViewEstimator::Result;

bool isCamera(std::int32_t cameraIndex, std::size_t camera) {
  return cameraIndex >= 0 && static_cast<std::size_t>(cameraIndex) == camera;
}

Eigen::Vector2d toVector(const Feature::Pixel& pixel) { return Eigen::Vector2d(pixel.x, pixel.y); }

// Squared baseline (m^2) below which two views cannot triangulate.
constexpr double kMinSquaredBaseline = 1e-6;

// The inverse-depth form (x/z, y/z, 1/z), in camera A, of the point seen along the normalised
// observations `a` and `b`: the midpoint of the rays' closest points weighted by their inverse
// depths, after a cheirality test of the ray configuration.

bool triangulateInverseDepth(const Eigen::Vector2d& a, const Eigen::Vector2d& b,
                             const Eigen::Matrix4d& bToA, Eigen::Vector3d& point) {
  const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
  if (t.dot(t) < kMinSquaredBaseline) return false;
  const Eigen::Matrix3d rotation = bToA.topLeftCorner<3, 3>();
  const Eigen::Vector3d rayA = a.homogeneous().normalized();
  const Eigen::Vector3d rayB = rotation * b.homogeneous().normalized();
  const double sinRays = rayB.cross(rayA).norm();
  if (sinRays == 0.0) return false;
  const double sinRayBBaseline = rayB.cross(t).norm();
  const double sinRayABaseline = rayA.cross(t).norm();
  const double depthB = sinRayABaseline / sinRays;
  const double depthA = sinRayBBaseline / sinRays;
  // The sign combination that best closes the triangle must be the one in front of both cameras.
  const auto gap = [&](double signB, double signA) {
    return (t + signB * depthB * rayB - signA * depthA * rayA).squaredNorm();
  };
  if (gap(1, 1) > std::min({gap(1, -1), gap(-1, 1), gap(-1, -1)})) return false;
  const double weight = sinRayBBaseline / (sinRayBBaseline + sinRayABaseline);
  const Eigen::Vector3d x = weight * (t + depthB * (rayB + rayA));
  point = Eigen::Vector3d(x.x() / x.z(), x.y() / x.z(), 1.0 / x.z());
  return point.allFinite();
}

CameraFrame& frameWithCamera(const std::vector<CameraFrame*>& frames, std::size_t camera) {
  CameraFrame* frame = frames.at(camera);
  if (!frame || !frame->camera) {
    util::fail("Two-view estimator: camera %zu has no frame or camera model", camera);
  }
  return *frame;
}

// Whether two cameras sit at one place, within the baseline the triangulation refuses.
bool sameCentre(const CameraFrame& a, const CameraFrame& b) {
  const Eigen::Matrix4d bToA = a.imuToCamera() * b.imuToCamera().inverse();
  return bToA.block<3, 1>(0, 3).squaredNorm() < kMinSquaredBaseline;
}

class TwoViewEstimatorImpl : public TwoViewEstimator {
 public:
  explicit TwoViewEstimatorImpl(const odometry::Parameters& parameters)
      : parameters_(&parameters),
        engine_(static_cast<std::uint32_t>(parameters.tracker.ransacSeed)),
        rotationOnly_(RotationOnlyRansac::create(parameters)) {
    const odometry::TrackerParameters& tracker = parameters.tracker;
    const auto seed = static_cast<std::uint32_t>(tracker.ransacSeed);
    relativeSettings_.rng = std::make_shared<consensus::RandomNumberGenerator>(seed);
    relativeSettings_.errorThreshold = tracker.relativePoseRansacThreshold;
    relativeSettings_.failureProbability = tracker.relativePoseRansacFailureProbability;
    relativeSettings_.minInlierRatio = tracker.ransacMinInlierRatio;
    relativeSettings_.minIterations = tracker.relativePoseRansacMinIterations;
    relativeSettings_.maxIterations = tracker.relativePoseRansacMaxIterations;
    relativeSettings_.useMle = tracker.relativePoseRansacUseMle;

    absoluteSettings_.rng = std::make_shared<consensus::RandomNumberGenerator>(seed);
    absoluteSettings_.errorThreshold = tracker.absolutePoseRansacThreshold;
    absoluteSettings_.failureProbability = tracker.absolutePoseRansacFailureProbability;
    absoluteSettings_.minInlierRatio = tracker.ransacMinInlierRatio;
    absoluteSettings_.minIterations = tracker.absolutePoseRansacMinIterations;
    absoluteSettings_.maxIterations = tracker.absolutePoseRansacMaxIterations;
    absoluteSettings_.useMle = tracker.absolutePoseRansacUseMle;

    if (tracker.partialRotationPoseCheck) {
      partialRotation_ = PartialRotationPoseEstimator::create(parameters);
    }
  }

  void markOutliers(const std::vector<Feature>& previousObservations,
                    std::vector<Feature>& features, const std::vector<std::size_t>& trackToFeature,
                    const std::vector<CameraFrame*>& previousFrames,
                    const std::vector<CameraFrame*>& currentFrames,
                    const std::vector<CameraPair>& cameraPairs,
                    const Eigen::Matrix4d* cameraOrientations) override {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    if (!tracker.twoViewOutlierRejection) {
      const bool stereoModel = tracker.stereoAbsolutePoseCheck || tracker.partialRotationPoseCheck;
      if (!stereoModel || previousFrames.size() == 1) return;
    }

    stereoTracks_.clear();
    for (const CameraPair& pair : cameraPairs) {
      const std::size_t d = pair.firstCamera;
      const std::size_t c = pair.secondCamera;
      if (d >= c) continue;
      startGroup();
      for (std::size_t n = 0; n < trackToFeature.size(); ++n) {
        const std::size_t index = trackToFeature[n];
        const Feature& current = features.at(index);
        const Feature& previous = previousObservations.at(n);
        if (!isCamera(current.cameraIndex[0], d) || !isCamera(current.cameraIndex[1], c) ||
            !isValid(current.status[0]) || !isValid(current.status[1]) ||
            !isValid(previous.status[0]) || !isValid(previous.status[1])) {
          continue;
        }
        members_.push_back(index);
        for (int side = 0; side < 2; ++side) {
          pointLists_[side].previous.push_back(previous.pixel[side]);
          pointLists_[side].current.push_back(current.pixel[side]);
        }
        groupTracks_.push_back(n);
      }
      if (members_.empty()) continue;
      framesA_ = {&frameWithCamera(previousFrames, d), &frameWithCamera(previousFrames, c)};
      // An image and a depth image registered to it share one centre: nothing can be triangulated
      // between them, so their tracks are checked per camera below instead of all failing here.
      if (sameCentre(*framesA_[0], *framesA_[1])) continue;
      stereoTracks_.insert(groupTracks_.begin(), groupTracks_.end());
      framesB_ = {&frameWithCamera(currentFrames, d), &frameWithCamera(currentFrames, c)};
      markGroup(features, estimateInliers(cameraOrientations), 2);
    }

    // Without the relative-pose and rotation checks no model applies to single-camera groups.
    if (!tracker.twoViewOutlierRejection) return;
    for (std::size_t k = 0; k < previousFrames.size(); ++k) {
      startGroup();
      for (std::size_t n = 0; n < trackToFeature.size(); ++n) {
        const std::size_t index = trackToFeature[n];
        const Feature& current = features.at(index);
        if (!isCamera(current.cameraIndex[0], k) || !isValid(current.status[0]) ||
            stereoTracks_.count(n) > 0) {
          continue;
        }
        members_.push_back(index);
        pointLists_[0].previous.push_back(previousObservations.at(n).pixel[0]);
        pointLists_[0].current.push_back(current.pixel[0]);
      }
      if (members_.empty()) continue;
      framesA_ = {&frameWithCamera(previousFrames, k)};
      framesB_ = {&frameWithCamera(currentFrames, k)};
      markGroup(features, estimateInliers(cameraOrientations), 1);
    }
  }

  const Result& lastResult() const override { return result_; }

 private:
  void startGroup() {
    members_.clear();
    groupTracks_.clear();
    for (PointLists& lists : pointLists_) {
      lists.previous.clear();
      lists.current.clear();
    }
  }

  // Members that are not inliers (all of them when the group failed) become outliers in their
  // first `observations` observations.
  void markGroup(std::vector<Feature>& features, bool succeeded, int observations) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (succeeded && inlierFlags_[i]) continue;
      Feature& feature = features.at(members_[i]);
      for (int side = 0; side < observations; ++side) {
        feature.status[side] = Feature::Status::OUTLIER;
      }
    }
  }

  static void clear(Result& result) {
    result.method = Method::NONE;
    result.inlierCount = 0;
    result.statuses.clear();
  }

  bool estimateInliers(const Eigen::Matrix4d* cameraOrientations) {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    const std::size_t count = pointLists_[0].previous.size();
    inlierFlags_.assign(count, false);

    if (tracker.stereoAbsolutePoseCheck && framesA_.size() >= 2) {
      estimateStereoAbsolutePose();
      return result_.method != Method::NONE;
    }
    if (tracker.partialRotationPoseCheck && framesA_.size() >= 2 && cameraOrientations) {
      // The check may have been switched on after creation.
      if (!partialRotation_) partialRotation_ = PartialRotationPoseEstimator::create(*parameters_);
      partialRotation_->estimate(framesA_, framesB_, pointLists_, cameraOrientations, result_,
                                 inlierFlags_);
      return result_.method != Method::NONE;
    }
    if (!tracker.twoViewOutlierRejection) {
      // No model applies (a stereo group without orientations for the partial-rotation pose):
      // the group is left unchecked rather than rejected.
      clear(result_);
      inlierFlags_.assign(count, true);
      return true;
    }

    const std::vector<Feature::Pixel>& previous = pointLists_[0].previous;
    const std::vector<Feature::Pixel>& current = pointLists_[0].current;
    const Camera& cameraA = *framesA_[0]->camera;
    const Camera& cameraB = *framesB_[0]->camera;
    const double n = static_cast<double>(count);

    rotationResult_.method = Method::NONE;
    rotationResult_.inlierCount = 0;
    rotationResult_.statuses.assign(count, Feature::Status::TRACKED);
    const bool rotationRan = count >= 2;
    if (rotationRan) {
      rotationOnly_->estimate(previous, current, cameraA, cameraB, rotationResult_.statuses,
                              rotationResult_.inlierCount, engine_);
      rotationResult_.method = Method::ROTATION_ONLY;
    }
    const double rotationInliers = static_cast<double>(rotationResult_.inlierCount);

    // A rotation that explains nearly everything makes the relative pose unnecessary; its count
    // then does not matter for the choice below.
    bool relativeOk = false;
    double relativeInliers = 0.0;
    if (!(rotationInliers > tracker.rotationOnlyInlierFraction * n)) {
      relativeOk = estimateRelativePose(cameraA, cameraB);
      relativeInliers = static_cast<double>(relativeResult_.inlierCount);
    }

    const double minRatio = tracker.ransacMinInlierRatio;
    const bool relativeEnough = relativeInliers / n >= minRatio;
    const bool rotationEnough = rotationInliers / n >= minRatio;
    const Result* chosen = nullptr;
    if (!relativeEnough) {
      if (rotationEnough && rotationRan) chosen = &rotationResult_;
    } else if (!rotationEnough) {
      if (relativeOk) chosen = &relativeResult_;
    } else if (relativeOk) {
      const bool rotationWins =
          rotationRan && rotationInliers > tracker.rotationOverRelativeRatio * relativeInliers;
      chosen = rotationWins ? &rotationResult_ : &relativeResult_;
    } else if (rotationRan) {
      chosen = &rotationResult_;
    }

    if (!chosen) {
      clear(result_);
      return false;
    }
    result_.method = chosen->method;
    result_.inlierCount = chosen->inlierCount;
    result_.statuses.assign(chosen->statuses.begin(), chosen->statuses.end());
    for (std::size_t i = 0; i < count; ++i) {
      inlierFlags_[i] = result_.statuses.at(i) == Feature::Status::TRACKED;
    }
    return true;
  }

  // Relative pose of the first camera's points; false when fewer than five pairs can be
  // normalised.
  bool estimateRelativePose(const Camera& cameraA, const Camera& cameraB) {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    const std::vector<Feature::Pixel>& previous = pointLists_[0].previous;
    const std::vector<Feature::Pixel>& current = pointLists_[0].current;
    std::vector<Feature::Status>& statuses = relativeResult_.statuses;
    clear(relativeResult_);
    statuses.assign(previous.size(), Feature::Status::TRACKED);

    correspondences_.clear();
    correspondenceIndices_.clear();
    for (std::size_t i = 0; i < previous.size(); ++i) {
      consensus::FeatureCorrespondence correspondence;
      if (!pixelToNormalized(cameraA, toVector(previous[i]), correspondence.feature1) ||
          !pixelToNormalized(cameraB, toVector(current.at(i)), correspondence.feature2)) {
        statuses[i] = Feature::Status::OUTLIER;
        continue;
      }
      correspondences_.push_back(correspondence);
      correspondenceIndices_.push_back(i);
    }
    if (correspondences_.size() < 5) return false;

    if (tracker.useTheiaRelativePose) {
      consensus::RelativePose pose;
      consensus::RansacSummary summary;
      consensus::EstimateRelativePose(relativeSettings_, consensus::RansacType::RANSAC,
                                      correspondences_, &pose, &summary);
      // The summary's inliers are ascending; a failed consensus has none.
      auto inlier = summary.inliers.begin();
      for (std::size_t j = 0; j < correspondences_.size(); ++j) {
        if (inlier != summary.inliers.end() && static_cast<std::size_t>(*inlier) == j) {
          ++inlier;
        } else {
          statuses[correspondenceIndices_[j]] = Feature::Status::OUTLIER;
        }
      }
    } else {
      const int kept = static_cast<int>(correspondences_.size());
      cv::Mat points1(kept, 1, CV_64FC2);
      cv::Mat points2(kept, 1, CV_64FC2);
      for (int j = 0; j < kept; ++j) {
        const consensus::FeatureCorrespondence& correspondence = correspondences_[j];
        points1.at<cv::Vec2d>(j) =
            cv::Vec2d(correspondence.feature1.x(), correspondence.feature1.y());
        points2.at<cv::Vec2d>(j) =
            cv::Vec2d(correspondence.feature2.x(), correspondence.feature2.y());
      }
      opencvMask_.clear();
      cv::findEssentialMat(points1, points2, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                           tracker.essentialMatrixConfidence, tracker.essentialMatrixThreshold,
                           tracker.essentialMatrixMaxIterations, opencvMask_);
      // Without a model OpenCV may leave the mask unwritten: nothing is an inlier then.
      const bool masked = opencvMask_.size() == correspondences_.size();
      for (std::size_t j = 0; j < correspondences_.size(); ++j) {
        if (!masked || opencvMask_[j] == 0) {
          statuses[correspondenceIndices_[j]] = Feature::Status::OUTLIER;
        }
      }
    }

    relativeResult_.inlierCount =
        static_cast<std::uint64_t>(std::count_if(statuses.begin(), statuses.end(), isValid));
    relativeResult_.method = Method::RELATIVE_POSE;
    return true;
  }

  // Triangulates the group in the earlier frame set and fits the current observations in the
  // pair's first camera with a calibrated absolute pose.
  void estimateStereoAbsolutePose() {
    const CameraFrame& previousD = *framesA_[0];
    const CameraFrame& previousC = *framesA_[1];
    const Camera& currentCamera = *framesB_[0]->camera;
    const Eigen::Matrix4d cToD = previousD.imuToCamera() * previousC.imuToCamera().inverse();
    const PointLists& listsD = pointLists_[0];
    const PointLists& listsC = pointLists_[1];

    correspondences2D3D_.clear();
    correspondenceIndices_.clear();
    for (std::size_t i = 0; i < listsD.previous.size(); ++i) {
      consensus::FeatureCorrespondence2D3D correspondence;
      if (!triangulateStereoPoint(*previousD.camera, listsD.previous[i], *previousC.camera,
                                  listsC.previous.at(i), cToD, correspondence.worldPoint) ||
          !pixelToNormalized(currentCamera, toVector(listsD.current.at(i)),
                             correspondence.feature)) {
        continue;
      }
      correspondences2D3D_.push_back(correspondence);
      correspondenceIndices_.push_back(i);
    }

    clear(result_);
    if (correspondences2D3D_.size() < 3) return;
    if (!absolutePose_) {
      absolutePose_ = consensus::ReusableCalibratedAbsolutePoseEstimator::build(
          absoluteSettings_, consensus::RansacType::RANSAC);
    }
    consensus::CalibratedAbsolutePose pose;
    consensus::RansacSummary summary;
    if (!absolutePose_->estimate(correspondences2D3D_, &pose, &summary)) return;
    result_.inlierCount = summary.inliers.size();
    for (int inlier : summary.inliers) {
      inlierFlags_.at(correspondenceIndices_.at(static_cast<std::size_t>(inlier))) = true;
    }
    result_.method = Method::STEREO_ABSOLUTE_POSE;
  }

  const odometry::Parameters* parameters_;
  // Draws of the rotation-only consensus.
  std::mt19937 engine_;
  std::unique_ptr<RotationOnlyRansac> rotationOnly_;
  std::unique_ptr<PartialRotationPoseEstimator> partialRotation_;
  Result result_;
  Result rotationResult_;
  Result relativeResult_;
  consensus::RansacParameters relativeSettings_;
  consensus::RansacParameters absoluteSettings_;
  std::unique_ptr<consensus::ReusableCalibratedAbsolutePoseEstimator> absolutePose_;

  // Work buffers of the current group, cleared but kept between groups.
  std::vector<std::size_t> members_;      // indices into the features
  std::vector<std::size_t> groupTracks_;  // the members' track numbers
  // Camera d's and camera c's lists of a stereo group; a single-camera group uses the first.
  std::vector<PointLists> pointLists_ = std::vector<PointLists>(2);
  std::vector<CameraFrame*> framesA_;
  std::vector<CameraFrame*> framesB_;
  std::vector<bool> inlierFlags_;
  std::vector<consensus::FeatureCorrespondence> correspondences_;
  std::vector<consensus::FeatureCorrespondence2D3D> correspondences2D3D_;
  std::vector<std::size_t> correspondenceIndices_;
  std::vector<uchar> opencvMask_;
  std::set<std::size_t> stereoTracks_;
};

}  // namespace

bool triangulateStereoPoint(const Camera& cameraA, const Feature::Pixel& pixelA,
                            const Camera& cameraB, const Feature::Pixel& pixelB,
                            const Eigen::Matrix4d& bToA, Eigen::Vector3d& point) {
  Eigen::Vector2d a;
  Eigen::Vector2d b;
  Eigen::Vector3d inverseDepth;
  if (!pixelToNormalized(cameraA, toVector(pixelA), a) ||
      !pixelToNormalized(cameraB, toVector(pixelB), b) ||
      !triangulateInverseDepth(a, b, bToA, inverseDepth)) {
    return false;
  }
  const double depth = 1.0 / inverseDepth.z();
  if (!(depth > 0.0)) return false;
  point = Eigen::Vector3d(inverseDepth.x() * depth, inverseDepth.y() * depth, depth);
  return point.allFinite();
}

std::unique_ptr<TwoViewEstimator> TwoViewEstimator::create(const odometry::Parameters& parameters) {
  return std::make_unique<TwoViewEstimatorImpl>(parameters);
}

}  // namespace tracker
