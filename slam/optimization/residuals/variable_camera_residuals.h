#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_VARIABLE_CAMERA_RESIDUALS_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_VARIABLE_CAMERA_RESIDUALS_H

#include <array>

#include "slam/optimization/core/problem_adapter.h"

// Camera observations whose camera intrinsics are optimised with the poses and points (only the
// Ceres problem evaluates them; double precision). The point's camera-frame coordinates h (with
// the rolling-shutter correction of the reprojection kinds) give the normalised point
// n = (h_x, h_y) / h_z, which the record's projection function maps with the intrinsics block to
// the image point c in which the measurement is given; without a projection function c = n and
// the residual does not depend on the intrinsics. No test of h_z.
//
// Each kernel writes, for each non-null output, the row-major Jacobian by the stored values of its
// blocks (orientations 4 columns). It returns false, with nothing written, when the projection
// function fails; the projection is asked for its point Jacobian whenever a Jacobian is wanted and
// for its intrinsics Jacobian only when the intrinsics block's is.

namespace slam {

// r = W (c - m) over body position, body orientation, point, camera translation, camera rotation
// and intrinsics (record.intrinsicsCount values, at most 4). The camera blocks' Jacobians leave
// the rolling-shutter correction out, as those of ReprojectionError do.
bool reprojectionErrorWithVariableCameraResidual(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera& record,
    const std::array<const double*, 6>& values, double residual[2],
    const std::array<double*, 6>& jacobians);

// r = W (c_x - m_x, c_y - m_y, 1/h_z - m_ρ) over body position, body orientation, point and,
// when record.intrinsicsCount is not 0, intrinsics; the camera transform is record data. The
// inverse depth has no floor. With intrinsicsCount 0 the projection function is not used.
bool depthErrorWithVariableIntrinsicsResidual(
    const ProblemAdapter::ResidualBlock::DepthErrorWithVariableIntrinsics& record,
    const std::array<const double*, 4>& values, double residual[3],
    const std::array<double*, 4>& jacobians);

}  // namespace slam

#endif
