/*
 * Carries the calibration state from corners to an optimised result. Corners and initial poses
 * come from their cache files when these open, and are otherwise computed, saved and read back.
 * setupOptimization then turns the poses into one rig pose per frame and hands the corners to the
 * optimizer, for which the calibration and initial poses must already exist. Each optimizeStep
 * advances that optimizer once and recomputes the projections, which are derived data and are
 * rebuilt from scratch.
 */
#include "wrappers/calibration/camera_phase/cam_calib_state.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/core/paths.h"

namespace rigcal {
namespace {

// A pose whose translation is not longer than this (metres) is the identity of a failed search.
constexpr double kMinPoseTranslation = 0.001;
const char* const kCornerCacheName = "detected_corners.cereal";
const char* const kPoseCacheName = "init_poses.cereal";
const char* const kRule = "==================================";

}  // namespace

// Both conditions must hold for a pose to stay: a translation above the threshold and at least one
// inlier. With 3 poses out of 120 dropped, it prints "Removed 3/120".
void removeInvalidPoses(InitialPoseMap& poses) {
  const std::size_t n = poses.size();
  std::size_t removed = 0;
  for (auto it = poses.begin(); it != poses.end();) {
    // A pose the search refused keeps what the search wrote; its zero inlier count marks it.
    if (it->second.T_a_c.translation().norm() > kMinPoseTranslation && it->second.num_inliers > 0) {
      ++it;
    } else {
      // erase returns the element after the removed one, so this branch must not advance the
      // iterator again.
      it = poses.erase(it);
      ++removed;
    }
  }
  if (removed > 0) std::cout << "Removed " << removed << "/" << n << " invalid poses." << std::endl;
}

std::string CamCalibState::cachePath(const char* name) const {
  return quorlis::calibration::joinPath(cache_folder, name);
}

// frame_times points at the dataset's own list, so the result is good only while that dataset
// lives and its list stays unchanged.
CacheLimits CamCalibState::cacheLimits() const {
  CacheLimits limits;
  limits.pattern_corner_count = pattern->corner_pos_3d.size();
  limits.camera_count = dataset->get_camera_count();
  limits.frame_times = &dataset->get_frame_timestamps();
  return limits;
}

void CamCalibState::setDataset(const std::shared_ptr<VioDataset>& new_dataset) {
  dataset = new_dataset;
  // An optimizer that already exists is kept, together with the calibration it holds.
  if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
  reprojected_corners.clear();
}

// Counts corners, not images: two records with 100 and 44 corners give 144. Rejected corners are
// left out.
std::size_t CamCalibState::countDetectedCorners() const {
  std::size_t total = 0;
  for (const auto& [key, record] : detected_corners) total += record.corners.size();
  return total;
}

// Returns the number of detected corners, whichever way they were obtained. Detection runs only
// when no cache folder is set or the file does not open; a file that opens but fails its checks
// throws instead of falling back to detection.
std::size_t CamCalibState::loadOrDetectCorners() {
  if (!cache_folder.empty()) {
    const std::string path = cachePath(kCornerCacheName);
    if (loadCornerCache(path, cacheLimits(), detected_corners, rejected_corners)) {
      std::cout << "Loaded detected corners from: " << path << std::endl;
      return countDetectedCorners();
    }
  }
  detectAllCorners(*dataset, *pattern, detected_corners, rejected_corners);
  const std::size_t total = countDetectedCorners();
  // An empty result is not saved, so the next run detects again instead of loading an empty cache.
  if (total == 0) {
    std::cout << "Failed to detect any corners." << std::endl;
    return 0;
  }
  if (!cache_folder.empty()) {
    const std::string path = cachePath(kCornerCacheName);
    saveCornerCache(path, detected_corners, rejected_corners);
    // Continue from the cache as a later run reads it (the same map order), so that such a run
    // repeats this one exactly.
    loadCornerCache(path, cacheLimits(), detected_corners, rejected_corners);
    std::cout << "Saved detected corners to: " << path << std::endl;
  }
  return total;
}

// A pose cache that opens takes precedence, and the calibration is then not consulted. Without
// one, the poses are computed from detected_corners, so the corners have to be loaded first.
void CamCalibState::loadOrComputeInitialPoses(
    const std::shared_ptr<Calibration<double>>& calibration) {
  if (!cache_folder.empty()) {
    const std::string path = cachePath(kPoseCacheName);
    if (loadInitialPoses(path, cacheLimits(), initial_poses)) {
      // Loaded poses pass the same filter as computed ones, so later steps can rely on it either
      // way.
      removeInvalidPoses(initial_poses);
      std::cout << "Loaded initial poses from:    " << path << std::endl;
      return;
    }
  }
  if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
  computeInitialPoses(*calibration, *pattern, detected_corners, initial_poses, min_corners,
                      pose_ransac_options);
  // Filtering comes before saving, which keeps refused poses out of the file.
  removeInvalidPoses(initial_poses);
  if (cache_folder.empty()) return;
  const std::string path = cachePath(kPoseCacheName);
  saveInitialPoses(path, initial_poses);
  // Continue from the poses as a later run reads them back (renormalised to the last bit).
  loadInitialPoses(path, cacheLimits(), initial_poses);
  std::cout << "Saved initial camera poses to: " << path << std::endl;
}

// Chooses for each frame the camera with the most inliers and derives the rig pose from it. Frames
// whose best camera falls short of min_pose_inliers are left out altogether, corners included.
void CamCalibState::setupOptimization() {
  PosesOptimization& opt = *poses_opt;
  opt.pattern_corners_3d = pattern->corner_pos_3d;

  std::unordered_set<ImageKey, ImageKeyHash> invalid;
  const std::size_t num_cams = opt.calib->T_i_c.size();
  for (std::int64_t t : dataset->get_frame_timestamps()) {
    // Starts below any real count, so a frame without poses keeps -1, while a pose with 0 inliers
    // would still be picked and then compared with the minimum.
    std::int64_t best = -1;
    std::size_t best_cam = 0;
    for (std::size_t k = 0; k < num_cams; ++k) {
      const auto it = initial_poses.find(ImageKey{t, k});
      if (it == initial_poses.end()) continue;
      const std::int32_t inliers = static_cast<std::int32_t>(it->second.num_inliers);
      // Strict, so the lowest camera index wins a tie.
      if (inliers > best) {
        best = inliers;
        best_cam = k;
      }
    }
    if (best < min_pose_inliers) {
      // The frame gets no rig pose, so the images of all its cameras have to be excluded, not just
      // the weakest one.
      for (std::size_t k = 0; k < num_cams; ++k) invalid.insert(ImageKey{t, k});
      continue;
    }
    const util::SE3& T_p_c = initial_poses.at(ImageKey{t, best_cam}).T_a_c;
    // The pose maps camera to board and the inverse extrinsic maps rig to camera, so the product
    // maps rig to board. With camera 0 at the identity extrinsic, this is simply its own pose.
    opt.poses_by_time[t] = T_p_c * opt.calib->T_i_c[best_cam].inverse();
  }

  // Checked before any corners are handed over: one image from an accepted frame is enough to go
  // on.
  bool any_valid = false;
  for (const auto& [key, record] : detected_corners) any_valid |= invalid.count(key) == 0;
  if (!any_valid) throwCalibrationError("Initializing optimization failed: Only invalid frames.");

  for (const auto& [key, record] : detected_corners) {
    // An accepted frame contributes the corners of all its cameras, including those whose own pose
    // was weak or missing, because the rig pose covers them.
    if (invalid.count(key) > 0) continue;
    FrameCornerData frame;
    frame.timestamp_ns = key.frame_time_ns;
    frame.cam_id = static_cast<int>(key.camera);
    frame.corners = record.corners;
    frame.corner_ids = record.corner_ids;
    opt.frame_corners.push_back(std::move(frame));
  }
  // Called once the poses and corners are in place; the projections come after it because they
  // read poses_by_time.
  opt.init();
  computeProjections();
  std::cout << "\nInitialized optimization." << std::endl;
}

// Rebuilds the projected board corners and their angles for each frame and camera from the current
// calibration and poses. Old results are dropped first, so after an early return both maps are
// empty.
void CamCalibState::computeProjections() {
  reprojected_corners.clear();
  corner_angles.clear();
  if (!poses_opt || !dataset) return;
  const Calibration<double>& calib = *poses_opt->calib;
  for (std::int64_t t : dataset->get_frame_timestamps()) {
    for (std::size_t i = 0; i < calib.camera_models.size(); ++i) {
      const ImageKey key{t, i};
      ProjectedPoints corners;
      const auto pose = poses_opt->poses_by_time.find(t);
      // A frame without a rig pose still gets an entry in reprojected_corners, with a default
      // ProjectedPoints, but none in corner_angles.
      if (pose != poses_opt->poses_by_time.end()) {
        // Camera to rig to board, inverted, gives the board-to-camera transform that the
        // projection takes.
        const Eigen::Matrix4d T_c_w = (pose->second * calib.T_i_c[i]).inverse().matrix();
        Vec2dList& angles = corner_angles[key];
        angles.clear();
        calib.camera_models[i].projectPointsWithAngles(pattern->corner_pos_3d, T_c_w,
                                                       corners.points, corners.valid, angles);
      }
      reprojected_corners.emplace(key, std::move(corners));
    }
  }
}

// Runs one lmStep and returns whether it converged. Without an optimizer it returns true, so a
// caller that repeats until convergence stops at once.
bool CamCalibState::optimizeStep(bool print_info, const char* prefix,
                                 const StepOptions& options) {
  if (!poses_opt) return true;
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  // The clock brackets lmStep alone, so the reported time excludes printing and reprojection.
  const auto t0 = std::chrono::steady_clock::now();
  const bool converged =
      poses_opt->lmStep(options.huber_threshold, options.stop_threshold, print_info, error,
                        num_points, reprojection_error);
  const auto t1 = std::chrono::steady_clock::now();

  if (print_info) {
    const Calibration<double>& calib = *poses_opt->calib;
    std::cout << kRule << std::endl;
    for (std::size_t i = 0; i < dataset->get_camera_count(); ++i) {
      Eigen::VectorXd params;
      calib.camera_models.at(i).getParameters(params);
      std::cout << "Intrinsics camera" << i << ": " << params.transpose() << std::endl;
      std::cout << "IMU-to-camera" << i << ":\n" << calib.T_i_c.at(i).matrix() << std::endl;
    }
    const double points = static_cast<double>(num_points);
    std::cout << "Current error: " << error << " num points " << num_points << " mean error "
              << error / points << " reprojection error " << reprojection_error
              << " mean reprojection " << reprojection_error / points << " opt time "
              << std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count() << "ms."
              << std::endl;
    if (converged) {
      std::cout << "\n" << kRule << std::endl << "Optimization Converged !!" << std::endl;
    }
    std::cout << kRule << std::endl << std::endl;
  } else {
    // The carriage return makes each step overwrite the previous one on the same console line. As
    // no newline is printed, the explicit flush is what makes the text appear right away.
    std::printf("\r%sMean reprojection error: %.8f", prefix,
                reprojection_error / static_cast<double>(num_points));
    std::fflush(stdout);
  }
  // The step may have moved poses, extrinsics and intrinsics, so the stored projections are out of
  // date until this runs.
  computeProjections();
  return converged;
}

}  // namespace rigcal
