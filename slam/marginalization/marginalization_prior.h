#ifndef QUORLIS_SLAM_MARGINALIZATION_MARGINALIZATION_PRIOR_H
#define QUORLIS_SLAM_MARGINALIZATION_MARGINALIZATION_PRIOR_H

#include <cstdint>
#include <memory>

#include "slam/backend/ba_problem_variables.h"
#include "slam/optimization/core/imu_factor_records.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapViewSink;
class SlamMap;

// Condenses the problem over a stretch of key frames between key frames a and b into a VIO factor
// between them (the payload of a kind-4 constraint (a, b)): the stretch is copied into a private
// map, optionally refined by a short solve there, every variable but the position, orientation
// and velocity-and-biases blocks of b and a is marginalized, and the resulting prior becomes the
// factor. Stored factors carry the weight w = 4 × marginalizationPriorScale, which is divided out
// of the copied ones before a problem is built and multiplied into the new one.
class MarginalizationPrior {
 public:
  virtual ~MarginalizationPrior() = default;

  // `variables` selects the problem on `map` and lists a and b, which must have
  // velocity-and-biases records (std::out_of_range otherwise). With `refine`, runs
  // marginalizationIterations Levenberg-Marquardt iterations from damping 1e-4 on the private
  // map, a's position held. `bPose`, when not null, receives b's pose as the private map holds it
  // afterwards. False, `out` not valid, when the solve or the marginalization fails or the prior
  // has no factor form. `map` is never changed.
  virtual bool update(SlamMap& map, const BaProblemVariables& variables, std::int32_t a,
                      std::int32_t b, VioFactorData& out, util::Transform* bPose,
                      bool refine) = 0;
  // Hands the last update's private map to the sink: key frames (ids - 100000, a and b with the
  // kept-key-frame style bit), then map points. Nothing before the first update.
  virtual void publish(MapViewSink& sink) = 0;
};

// Copies `parameters`.
std::unique_ptr<MarginalizationPrior> createMarginalizationPrior(
    const odometry::Parameters& parameters);

}  // namespace slam

#endif
