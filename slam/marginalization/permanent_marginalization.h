#ifndef QUORLIS_SLAM_MARGINALIZATION_PERMANENT_MARGINALIZATION_H
#define QUORLIS_SLAM_MARGINALIZATION_PERMANENT_MARGINALIZATION_H

#include <cstdint>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;
struct KeyFrame;

// Removes the key frame that starts the map's chain and folds what the problem around it knows
// (its constraint to the next key frame, the map's prior over it, its gravity prior) into a new
// map prior, in square-root form, over the next key frame's position, orientation and, when the
// map has one, velocity-and-biases blocks. The new prior replaces the map's prior.
class PermanentMarginalizer {
 public:
  virtual ~PermanentMarginalizer() = default;
  // `keyFrame` must have no predecessor; `nextId` is the key frame that follows it (never -1);
  // `unused` is not read. True: the key frame is gone and the map's prior is over nextId. False
  // leaves the map as it was: after "Quorlis WARN: unexpected permanent marginalization
  // failure" when the marginalization fails, silently when its result has no square-root form.
  virtual bool marginalize(SlamMap& map, const KeyFrame& keyFrame, std::int32_t nextId,
                           std::int32_t unused) = 0;
};

// Reads permanentMarginalizationEpsilon of `parameters`, which must outlive the marginalizer.
std::unique_ptr<PermanentMarginalizer> createPermanentMarginalizer(
    const odometry::Parameters& parameters);

// Brings a map in line with its prior: every key frame up to the prior's newest one that the prior
// does not cover is removed, and so is every chain constraint that ends at or before that key
// frame; the prior alone carries that part of the trajectory.
class PermanentPriorSync {
 public:
  virtual ~PermanentPriorSync() = default;
  // Nothing when the map has no prior.
  virtual void syncWithPermanentPrior(SlamMap& map) = 0;
};

std::unique_ptr<PermanentPriorSync> createPermanentPriorSync(
    const odometry::Parameters& parameters);

}  // namespace slam

#endif
