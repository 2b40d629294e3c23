#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INTERNAL_GRID_ROWS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INTERNAL_GRID_ROWS_H

// The two steps of the grid-row intrinsics search, apart so that each can be checked alone.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "wrappers/calibration/targets/calibration_target.h"

namespace rigcal {

// γ (twice the focal length) of the unified model with α = 0.5 whose image of a straight line
// through the board best fits `points`, rows (u, v, 0.5, −(u² + v²)/2) with (u, v) relative to
// the principal point: the right singular vector C of the smallest singular value solves
// C₁u + C₂v + C₃/2 − C₄(u² + v²)/2 = 0, C ∝ (nx, ny, nz γ, nz/γ) with n the unit normal of the
// plane through the camera centre and the line. None for fewer than four points, for a fit with
// C₁² + C₂² + C₃C₄ ≤ 0, or when √(nx² + ny²) > 0.95 (a line through the image centre).
std::optional<double> gridRowGamma(const Eigen::MatrixXd& points);

// Walks `rows` (corner ids on straight board lines): for each row, m = min(row length,
// min_corners), and after every detected id from the m-th detected one on, calls
// `evaluate(points, m)` with the points of the row's detected ids so far, in row order. A
// repeated id in `record` counts with its last position.
void forEachGridRowCandidate(
    const CalibCornerData& record, const std::vector<std::vector<int>>& rows,
    const Eigen::Vector2d& centre, std::size_t min_corners,
    const std::function<void(const Eigen::MatrixXd& points, std::size_t m)>& evaluate);

}  // namespace rigcal

#endif
