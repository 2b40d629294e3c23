#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_ICP_CHAIN_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_ICP_CHAIN_H

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/registration/internal/error_minimizers.h"
#include "slam/registration/internal/nearest_neighbours.h"
#include "slam/registration/internal/outlier_weights.h"
#include "slam/registration/internal/point_set.h"
#include "slam/registration/internal/rigid_transformation.h"
#include "slam/registration/internal/transformation_checkers.h"

namespace slam {

// Iterative closest point: match the moved reading to the reference, weigh the matches, take a
// step of the error minimiser, until a checker ends it. The error minimiser is set per
// registration and shared with its owner.
class IcpChain {
 public:
  IcpChain(NearestNeighbourMatcher matcher, OutlierFilters outlierFilters,
           CounterChecker counter, DifferentialChecker differential, BoundChecker bound,
           bool performanceStats);
  // With performance statistics on, writes the time and iterations of every registration to
  // standard error.
  ~IcpChain();
  IcpChain(const IcpChain&) = delete;
  IcpChain& operator=(const IcpChain&) = delete;

  void setErrorMinimizer(std::shared_ptr<ErrorMinimizer> minimizer) { minimizer_ = std::move(minimizer); }
  const std::shared_ptr<ErrorMinimizer>& errorMinimizer() const { return minimizer_; }
  NearestNeighbourMatcher& matcher() { return matcher_; }
  const OutlierFilters& outlierFilters() const { return outlierFilters_; }
  bool hasNormalAngleFilter() const { return !outlierFilters_.angle.empty(); }

  // The matrix that moves the reading onto the reference, from the identity. The iteration, its
  // checkers included, runs in a frame centred on the reference's mean. Throws
  // ConvergenceError when the registration diverges or has nothing to align, and
  // TransformationError when a step leaves the rotations.
  Eigen::Matrix4f operator()(const PointSet& reading, const PointSet& reference);

 private:
  struct Run {
    double seconds;
    int iterations;
  };

  NearestNeighbourMatcher matcher_;
  OutlierFilters outlierFilters_;
  CounterChecker counter_;
  DifferentialChecker differential_;
  BoundChecker bound_;
  RigidTransformation rigid_;
  std::shared_ptr<ErrorMinimizer> minimizer_;
  bool performanceStats_;
  std::vector<Run> runs_;
};

}  // namespace slam

#endif
