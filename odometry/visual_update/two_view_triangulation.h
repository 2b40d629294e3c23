#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_TWO_VIEW_TRIANGULATION_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_TWO_VIEW_TRIANGULATION_H

// Triangulation of one feature seen in two views of known relative pose, and the inverse-depth
// form of points that the track triangulation works in.
//
// Normalised image coordinates (x, y) stand for the viewing ray (x, y, 1) of their camera. A point
// (x, y, z) in inverse-depth form is (x/z, y/z, 1/z); the map is its own inverse.

#include <array>

#include <Eigen/Core>

namespace odometry {

// out = (X.x/X.z, X.y/X.z, 1/X.z). With `derivative`, also ∂out/∂X; with `secondDerivative`,
// entry k holds the Hessian of out(k) with respect to X. X.z is not tested: callers check the
// depth first.
void toInverseDepth(const Eigen::Vector3d& X, Eigen::Vector3d& out,
                    Eigen::Matrix3d* derivative = nullptr,
                    std::array<Eigen::Matrix3d, 3>* secondDerivative = nullptr);

// The point seen at normalised coordinates `a` in view A and `b` in view B, where `bToA` maps view
// B's camera coordinates into view A's (only its top three rows are read). The point is the
// inverse-depth-weighted midpoint of the closest points of the two rays, returned in inverse-depth
// form in view A.
//
// With `product` (which needs `derivative` too) also the derivative J of `point` with respect to
// (a.x, a.y, b.x, b.y) and J Jᵀ, the spread of the point for unit independent noise on the four
// coordinates.
//
// False, without a reason, for a baseline below 1 mm, exactly parallel rays, rays that best
// meet behind a camera, or any non-finite output; the outputs are then not to be used.
bool triangulateTrack(const Eigen::Vector2d& a, const Eigen::Vector2d& b,
                      const Eigen::Matrix4d& bToA, Eigen::Vector3d& point,
                      Eigen::Matrix3d* product = nullptr,
                      Eigen::Matrix<double, 3, 4>* derivative = nullptr);

}  // namespace odometry

#endif
