#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INITIAL_POSES_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INITIAL_POSES_H

// First estimates of where each camera stood relative to the calibration target: the absolute
// pose of the detected corners' bearings against the board's corner positions, by Kneip's P3P
// (OpenGV) under sample consensus, without refinement.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "util/se3.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/models/calibration.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/calibration_target.h"
#include "wrappers/calibration/targets/corner_detection.h"

namespace rigcal {

// One image's initial target pose.
struct InitialPoseData {
  // The camera's pose in the board frame (camera coordinates into board coordinates).
  util::SE3 T_a_c;
  // RANSAC inliers of an accepted pose; 0 when the image has none.
  std::size_t num_inliers = 0;
  // Every board corner (detected or not) projected under an accepted pose, in corner-id order;
  // empty when the pose was not accepted.
  Vec2dList reprojected_corners;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using InitialPoseMap =
    std::map<ImageKey, InitialPoseData, std::less<ImageKey>,
             Eigen::aligned_allocator<std::pair<const ImageKey, InitialPoseData>>>;

// How the sample consensus draws its samples.
struct PoseRansacOptions {
  // Seed of every image's sampler; empty: seeded from the clock for each image, so runs may
  // differ. Tests set it to repeat runs.
  std::optional<std::uint32_t> seed;
};

// Samples the pose search draws per image.
constexpr int kPoseRansacIterations = 50;

// The inlier threshold of the pose search for a camera of focal length `fx`: the angular error
// 1 − cos(atan(√2 / fx)) of about √2 pixels (4.0e-6 at fx = 500).
double poseRansacThreshold(double fx);

// The pose of the board seen in `record` by `camera`: every corner the model can unproject
// becomes a unit bearing paired with its board position; samples of four (P3P on three, the
// fourth choosing among its solutions) are drawn kPoseRansacIterations times, and the pose
// with the least sum of angular errors truncated at poseRansacThreshold wins. On success writes
// that pose (camera in the board frame) to `T_a_c` and returns its inlier count; returns 0, leaving `T_a_c` as it was, when no pose was found (for instance when fewer
// than four corners can be unprojected). Defined for the seven camera models.
template <class Model>
std::size_t estimatePatternPoseRansac(const Model& camera, const CalibCornerData& record,
                                      const CalibrationPattern& pattern, util::SE3& T_a_c,
                                      const PoseRansacOptions& options = {});

// Fills `pose` for one image of camera `camera` of `calibration`: with fewer than `min_corners`
// corners or fewer than `min_corners` inliers the inlier count becomes 0 and there are no
// projections (the pose keeps what the search wrote); otherwise the inlier count and the
// projection of every board corner. Throws for a camera the calibration does not have and for
// a corner id that is not on the board.
void estimateImagePose(const Calibration<double>& calibration, std::size_t camera,
                       const CalibrationPattern& pattern, const CalibCornerData& record,
                       InitialPoseData& pose, std::size_t min_corners,
                       const PoseRansacOptions& options = {});

// Replaces `poses` with one entry per key of `detected` (identity pose, inlier count 0 and no
// projections where no pose was accepted), images taken one after another.
void computeInitialPoses(const Calibration<double>& calibration, const CalibrationPattern& pattern,
                         const CalibCornerMap& detected, InitialPoseMap& poses,
                         std::size_t min_corners, const PoseRansacOptions& options = {});

}  // namespace rigcal

#endif
