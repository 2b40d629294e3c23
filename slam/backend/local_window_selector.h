#ifndef QUORLIS_SLAM_BACKEND_LOCAL_WINDOW_SELECTOR_H
#define QUORLIS_SLAM_BACKEND_LOCAL_WINDOW_SELECTOR_H

#include <memory>
#include <vector>

#include "slam/backend/ba_problem_variables.h"
#include "slam/backend/mapper_job_runner.h"
#include "slam/map/variable_key.h"
#include "slam/optimization/core/linear_prior.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;

// What the marginal-window strategy asks of a problem builder: the problem of `variables`,
// marginalized onto the key frames of `window` (which lead `variables`) into the information-form
// `prior`, with `damping` added to its diagonal. False when the builder fails.
class WindowMarginalizer {
 public:
  virtual ~WindowMarginalizer() = default;
  virtual bool linearize(SlamMap& map, const BaProblemVariables& variables,
                         const std::vector<VariableKey>& window, LinearPrior& prior,
                         float damping) = 0;
};

// The marginalizing builder (BaProblemBuilder of kind 2, the built-in solver).
std::unique_ptr<WindowMarginalizer> createWindowMarginalizer(
    const odometry::Parameters& parameters);

// Chooses, for each job of the asynchronous mapper, the window of key frames around the newest key
// frame and copies that part of the map into the result's submap.
//
// The window is the newest key frame and the key frames of `pairs` that share at least
// slamWindowMinCovisible map points with it and are at most slamWindowHistory key frames older,
// newest first, cut to cameraTrailLength − slamWindowMargin − 1 entries (computed unsigned, so a
// margin beyond the trail keeps everything; the newest key frame always stays). The submap then
// holds, by the first strategy switched on:
// - slamMarginalWindow: the newest key frame alone, after the window's problem (fixed cameras, the
//   window, the newest slamWindowHistory key frames and the map points of one more) was
//   marginalized onto the window into `windowPrior`; a failure of the builder or a prior without
//   a Cholesky factor sets `stop`;
// - slamSpreadWindow: the window with its map points, plus older key frames covisible with the
//   window's oldest one, picked alternately farthest from the window and nearest to that key
//   frame until cameraTrailLength key frames; map points seen by fewer than two of them dropped;
// - otherwise the window's key frames.
//
// Nothing carries over from call to call except the result's submap, which is reused. The
// parameters must outlive the selector. One thread at a time.
class LocalWindowSelector {
 public:
  static std::unique_ptr<LocalWindowSelector> create(const odometry::Parameters& parameters);
  // With another builder for the marginal-window strategy.
  static std::unique_ptr<LocalWindowSelector> create(
      const odometry::Parameters& parameters, std::unique_ptr<WindowMarginalizer> marginalizer);
  virtual ~LocalWindowSelector() = default;

  // Writes the result's window, submap, marginal-window flag, prior and (on failure) stop flag.
  // `pairs` must not be empty, and the map must hold a key frame.
  virtual void select(SlamMap& map, const VariableSet& pairs, MapperJobResult& result) = 0;
};

}  // namespace slam

#endif
