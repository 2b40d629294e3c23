#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_CAM_CALIB_STATE_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_CAM_CALIB_STATE_H

// The camera phase of a calibration run: from the target's corners in every image to camera
// intrinsics, camera-to-camera extrinsics and one rig pose per frame. The run drives one state
// through setDataset, loadOrDetectCorners, initCamIntrinsics, loadOrComputeInitialPoses,
// initExtrinsics, setupOptimization and then optimizeStep until it converges.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wrappers/calibration/camera_phase/calibration_caches.h"
#include "wrappers/calibration/camera_phase/initial_poses.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/datasets/vio_dataset.h"
#include "wrappers/calibration/optimization/poses_optimization.h"
#include "wrappers/calibration/optimization/step_options.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/corner_detection.h"

namespace rigcal {

// Projections of a list of points into one image: pixel and whether the model accepted it.
struct ProjectedPoints {
  Vec2dList points;
  std::vector<bool> valid;
};

using ProjectedPointsMap =
    std::map<ImageKey, ProjectedPoints, std::less<ImageKey>,
             Eigen::aligned_allocator<std::pair<const ImageKey, ProjectedPoints>>>;

// Removes every pose whose translation is not longer than 1 mm (the identity a failed search
// leaves) or that has no inliers; prints "Removed k/n invalid poses." when it removed any.
void removeInvalidPoses(InitialPoseMap& poses);

class CamCalibState {
 public:
  // Makes the optimiser on first use and empties the projections; corners, initial poses and an
  // existing optimiser stay.
  void setDataset(const std::shared_ptr<VioDataset>& dataset);

  // The total number of detected corners, 0 on failure: loaded from
  // <cache_folder>/detected_corners.cereal when that opens, else detected (and then saved there
  // when cache_folder is set).
  std::size_t loadOrDetectCorners();

  // The camera models and their first intrinsics: from the dataset's base calibration where the
  // model matches, else from the model names of cam_model (one name serves all cameras) and the
  // grid-row estimator, with the pinhole estimator as fall-back.
  void initCamIntrinsics();

  // Initial target poses from <cache_folder>/init_poses.cereal, or by RANSAC under the camera
  // models of `calibration` (then saved when cache_folder is set); invalid ones removed.
  void loadOrComputeInitialPoses(const std::shared_ptr<Calibration<double>>& calibration);

  // Camera 0 is the rig frame; every other camera is chained to it through the image pairs that
  // share most pose inliers. Cameras that cannot be chained keep the identity with a warning.
  void initExtrinsics();

  // Rig poses from the best camera of each frame, the image records of the usable frames, the
  // parameter layout and the first projections. Throws when no frame is usable.
  void setupOptimization();

  // One optimisation step and fresh projections; true when converged (at once without
  // optimiser). Prints a verbose block or the one-line "\r<prefix>Mean reprojection error: ...".
  bool optimizeStep(bool print_info, const char* prefix, const StepOptions& options);

  std::size_t countDetectedCorners() const;
  void computeProjections();

  bool verbose = false;
  std::int32_t min_pose_inliers = 5;
  std::size_t min_corners = 9;
  std::shared_ptr<VioDataset> dataset;
  std::string cache_folder;
  std::shared_ptr<CalibrationPattern> pattern;
  std::string cam_model = "pinhole-radtan8";
  CalibCornerMap detected_corners;
  CalibCornerMap rejected_corners;
  ProjectedPointsMap reprojected_corners;
  InitialPoseMap initial_poses;
  std::shared_ptr<PosesOptimization> poses_opt;
  std::map<ImageKey, Vec2dList, std::less<ImageKey>,
           Eigen::aligned_allocator<std::pair<const ImageKey, Vec2dList>>>
      corner_angles;
  // Seeds the initial-pose searches (tests repeat runs with it).
  PoseRansacOptions pose_ransac_options;

 private:
  std::string cachePath(const char* name) const;
  CacheLimits cacheLimits() const;
};

}  // namespace rigcal

#endif
