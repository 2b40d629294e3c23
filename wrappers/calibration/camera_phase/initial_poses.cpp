#include "wrappers/calibration/camera_phase/initial_poses.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/methods.hpp>

#include "tracker/geometry/sample_consensus.h"
#include "wrappers/calibration/camera_phase/internal/pattern_corners.h"
#include "wrappers/calibration/core/errors.h"

namespace rigcal {

namespace {

// A unit bearing of a detected corner and the corner's board position.
struct BearingCorrespondence {
  Eigen::Vector3d bearing;
  Eigen::Vector3d point;
};

// Angular error 1 − cos(angle) between a bearing and the direction of its board point seen from
// `pose`; 2 for a point opposite the bearing, so points behind the camera are never inliers.
double angularError(const BearingCorrespondence& datum, const consensus::CalibratedAbsolutePose& pose) {
  const Eigen::Vector3d direction = pose.rotation * (datum.point - pose.position);
  const double norm = direction.norm();
  if (!(norm > 0.0)) return 2.0;
  return 1.0 - datum.bearing.dot(direction) / norm;
}

// Kneip's P3P on the first three data of a sample of four; the fourth picks the solution that
// explains it best, so a sample gives one pose.
class BearingPoseEstimator
    : public consensus::Estimator<BearingCorrespondence, consensus::CalibratedAbsolutePose> {
 public:
  int SampleSize() const override { return 4; }

  bool EstimateModel(const std::vector<BearingCorrespondence>& sample,
                     std::vector<consensus::CalibratedAbsolutePose>* models) const override {
    models->clear();
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    for (const BearingCorrespondence& datum : sample) {
      bearings.push_back(datum.bearing);
      points.push_back(datum.point);
    }
    const opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    double bestError = std::numeric_limits<double>::infinity();
    consensus::CalibratedAbsolutePose best;
    // OpenGV gives the camera's orientation and position in the board frame, X = R x + c.
    for (const opengv::transformation_t& solution : opengv::absolute_pose::p3p_kneip(adapter)) {
      if (!solution.allFinite()) continue;
      consensus::CalibratedAbsolutePose pose;
      pose.rotation = solution.leftCols<3>().transpose();
      pose.position = solution.col(3);
      const double error = angularError(sample[3], pose);
      if (error < bestError) {
        bestError = error;
        best = pose;
      }
    }
    if (!(bestError < std::numeric_limits<double>::infinity())) return false;
    models->push_back(best);
    return true;
  }

  double Error(const BearingCorrespondence& datum,
               const consensus::CalibratedAbsolutePose& pose) const override {
    return angularError(datum, pose);
  }
};

std::uint32_t samplerSeed(const PoseRansacOptions& options) {
  return options.seed ? *options.seed : static_cast<std::uint32_t>(std::time(nullptr));
}

}  // namespace

double poseRansacThreshold(double fx) { return 1.0 - std::cos(std::atan(std::sqrt(2.0) / fx)); }

template <class Model>
std::size_t estimatePatternPoseRansac(const Model& camera, const CalibCornerData& record,
                                      const CalibrationPattern& pattern, util::SE3& T_a_c,
                                      const PoseRansacOptions& options) {
  std::vector<BearingCorrespondence> data;
  data.reserve(record.corners.size());
  for (std::size_t i = 0; i < record.corners.size(); ++i) {
    Eigen::Vector3d direction;
    if (!camera.unproject(record.corners[i], direction)) continue;
    const double norm = direction.norm();
    if (norm > 0.0) direction /= norm;
    data.push_back({direction, patternCorner(pattern, record.corner_ids.at(i)).template head<3>()});
  }

  consensus::RansacParameters parameters;
  parameters.rng = std::make_shared<consensus::RandomNumberGenerator>(samplerSeed(options));
  parameters.errorThreshold = poseRansacThreshold(camera.getParam()[0]);
  // Every one of the samples is drawn and the pose that explains the inliers most tightly (the
  // truncated error sum) wins: stopping at the first sample that explains nearly all corners
  // would leave the pose of four random corners, without refinement, centimetres off.
  parameters.minIterations = kPoseRansacIterations;
  parameters.maxIterations = kPoseRansacIterations;
  parameters.useMle = true;
  // Not used when every sample is drawn, but the consensus wants a valid value.
  parameters.failureProbability = 0.01;
  // Any pose with an inlier is a result; the caller judges the count.
  parameters.minInlierRatio = std::numeric_limits<double>::min();
  const BearingPoseEstimator estimator;
  consensus::Ransac<BearingPoseEstimator> ransac(parameters, estimator);
  consensus::CalibratedAbsolutePose pose;
  consensus::RansacSummary summary;
  if (!ransac.Initialize() || !ransac.Estimate(data, &pose, &summary)) return 0;
  T_a_c = util::SE3(util::SO3::fromRotationMatrix(pose.rotation.transpose()), pose.position);
  return summary.inliers.size();
}

#define RIGCAL_INSTANTIATE_POSE_RANSAC(Model)                                               \
  template std::size_t estimatePatternPoseRansac(const Model<double>&, const CalibCornerData&, \
                                                 const CalibrationPattern&, util::SE3&,       \
                                                 const PoseRansacOptions&);
RIGCAL_FOR_EACH_CAMERA_MODEL(RIGCAL_INSTANTIATE_POSE_RANSAC)
#undef RIGCAL_INSTANTIATE_POSE_RANSAC

void estimateImagePose(const Calibration<double>& calibration, std::size_t camera,
                       const CalibrationPattern& pattern, const CalibCornerData& record,
                       InitialPoseData& pose, std::size_t min_corners,
                       const PoseRansacOptions& options) {
  if (camera >= calibration.camera_models.size()) {
    // Only a corner cache written for another rig holds such an image.
    throwCalibrationError("Corners of camera %zu, but the calibration has %zu cameras.", camera,
                          calibration.camera_models.size());
  }
  pose.num_inliers = 0;
  pose.reprojected_corners.clear();
  if (record.corners.size() < min_corners) return;
  const AnyCameraModel& model = calibration.camera_models[camera];
  const std::size_t inliers = model.visit([&](const auto& concrete) {
    return estimatePatternPoseRansac(concrete, record, pattern, pose.T_a_c, options);
  });
  if (inliers < min_corners) return;
  std::vector<bool> valid;
  model.projectPoints(pattern.corner_pos_3d, pose.T_a_c.inverse().matrix(),
                      pose.reprojected_corners, valid);
  pose.num_inliers = inliers;
}

void computeInitialPoses(const Calibration<double>& calibration, const CalibrationPattern& pattern,
                         const CalibCornerMap& detected, InitialPoseMap& poses,
                         std::size_t min_corners, const PoseRansacOptions& options) {
  poses.clear();
  std::vector<ImageKey> keys;
  keys.reserve(detected.size());
  for (const auto& entry : detected) keys.push_back(entry.first);
  for (const ImageKey& key : keys) {
    InitialPoseData pose;
    estimateImagePose(calibration, key.camera, pattern, detected.at(key), pose, min_corners,
                      options);
    poses.emplace(key, std::move(pose));
  }
}

}  // namespace rigcal
