#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INITIAL_INTRINSICS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INITIAL_INTRINSICS_H

// First guesses of a camera's intrinsics (fx, fy, cx, cy) from detected target corners, before
// any optimisation. Both estimators fix the principal point at the image centre
// (width / 2 − 0.5, height / 2 − 0.5: pixel centres lie at whole numbers) and only look for the
// focal length.

#include <cstddef>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/camera_phase/initial_poses.h"
#include "wrappers/calibration/models/unified_camera.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/calibration_target.h"

namespace rigcal {

// Pinhole focal lengths by the plane-based (Zhang) method reduced to the two unknowns
// (1/fx², 1/fy²): every image's homography from the board plane (x, y of the pattern's corner
// positions) to its corners, fitted by OpenCV's least squares, gives two linear equations (the
// board's axes, and its diagonals, are perpendicular in space); all are solved together.
// Writes (fx, fy, cx, cy) to `intrinsics` and returns whether all four are finite; the values
// are written in both cases. Returns false with `intrinsics` untouched when `images` is empty or
// OpenCV finds no homography for one of them. Every image needs at least four corners (OpenCV
// throws otherwise).
bool estimatePinholeFromCorners(
    const std::vector<std::reference_wrapper<const CalibCornerData>>& images,
    const CalibrationPattern& pattern, int width, int height, Eigen::Vector4d& intrinsics);

// Intrinsics of a wide-angle camera from one image: under the unified model with α = 0.5 a
// straight row of board corners images to a circle whose equation holds γ = 2f. Each row of the
// target (its getCornerIdRows) gives a candidate after every detected corner from its m-th on,
// m = min(row length, min_corners), fitted to the row's corners detected so far (at least four);
// a candidate is kept when a RANSAC pose under it has at least m inliers, and scored by the mean
// reprojection error of all the image's corners. The best candidate (the first on a tie) gives
// (γ/2, γ/2, cx, cy). Returns false with `intrinsics` untouched when the record is empty, the
// target has no rows or no candidate survives. Errors of the target factory and of
// getCornerIdRows (the custom target has no rows) pass through. `pattern` is written only by the
// target factory, which rewrites the same corner positions. `options` seed the pose searches.
bool estimateIntrinsicsFromGridRows(const CalibCornerData& record, CalibrationPattern& pattern,
                                    int width, int height, Eigen::Vector4d& intrinsics,
                                    std::size_t min_corners, const PoseRansacOptions& options = {});

// Sum, in pixels, of the distances between every detected corner and its board position
// projected by `camera` from `T_pattern_camera` (the camera's pose in the board frame); returns
// the number of corners measured (all of them: a point behind the camera is measured too).
std::size_t sumReprojectionErrors(const UnifiedCamera<double>& camera,
                                  const CalibCornerData& record,
                                  const CalibrationPattern& pattern,
                                  const util::SE3& T_pattern_camera, double& sum);

}  // namespace rigcal

#endif
