#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_ERROR_MINIMIZERS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_ERROR_MINIMIZERS_H

#include <vector>

#include <Eigen/Core>

#include "slam/registration/internal/module_parameters.h"
#include "slam/registration/internal/nearest_neighbours.h"
#include "slam/registration/internal/point_set.h"

namespace slam {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

// One step of the chain: the rigid motion that best moves the weighted matched reading points
// onto the reference. Each step keeps the covariance of its solution, 6 x 6 ordered rotation
// (x, y, z, about the matched reading points' centre) then translation (x, y, z), taken from its
// normal equations: their inverse, with
// directions the matches do not constrain given a tiny information (so a degenerate cloud yields
// a huge variance, never an infinite one). It is zero when there was nothing to solve.
class ErrorMinimizer {
 public:
  virtual ~ErrorMinimizer() = default;
  // Throws ConvergenceError when no match carries weight.
  virtual Eigen::Matrix4f step(const PointSet& reading, const PointSet& reference,
                               const std::vector<NeighbourMatch>& matches,
                               const std::vector<float>& weights) = 0;
  const Matrix6d& covariance() const { return covariance_; }

 protected:
  Matrix6d covariance_ = Matrix6d::Zero();
};

// Minimises the distances of the reading points to the reference points' tangent planes.
// With "force4DOF" "1" only the yaw about the z axis and the translation move; the x and y rows of
// the rotation stay exactly as they were.
class PointToPlaneMinimizer : public ErrorMinimizer {
 public:
  explicit PointToPlaneMinimizer(const ModuleParameters& parameters);
  bool fourDof() const { return fourDof_; }
  Eigen::Matrix4f step(const PointSet& reading, const PointSet& reference,
                       const std::vector<NeighbourMatch>& matches,
                       const std::vector<float>& weights) override;

 private:
  bool fourDof_;
};

// Minimises point-to-point distances in closed form (weighted SVD alignment).
class PointToPointMinimizer : public ErrorMinimizer {
 public:
  Eigen::Matrix4f step(const PointSet& reading, const PointSet& reference,
                       const std::vector<NeighbourMatch>& matches,
                       const std::vector<float>& weights) override;
};

// The inverse of a symmetric information matrix, eigenvalues below a tiny share of the largest
// raised to that share; zero for a zero matrix.
template <int N>
Eigen::Matrix<double, N, N> boundedInverse(const Eigen::Matrix<double, N, N>& information);

}  // namespace slam

#endif
