#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_EIGEN_CONTAINERS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_EIGEN_CONTAINERS_H

// Standard containers of fixed-size Eigen values, with Eigen's aligned allocator.

#include <deque>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdDeque>
#include <Eigen/StdVector>

namespace rigcal {

template <class T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;
template <class T>
using AlignedDeque = std::deque<T, Eigen::aligned_allocator<T>>;

// Pixel positions (x right, y down) and homogeneous points (x, y, z, w).
using Vec2dList = AlignedVector<Eigen::Vector2d>;
using Vec4dList = AlignedVector<Eigen::Vector4d>;

}  // namespace rigcal

#endif
