#ifndef QUORLIS_SLAM_MARGINALIZATION_IMU_FACTOR_MERGER_H
#define QUORLIS_SLAM_MARGINALIZATION_IMU_FACTOR_MERGER_H

#include <cstdint>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;
struct KeyFrame;

// Removes a key frame k from inside the chain p - k - s and replaces its two constraints (p, k)
// and (k, s) by one constraint (p, s) that carries the same inertial information: two IMU factors
// merge into an IMU factor (kind 3); when either is already a VIO factor (kind 4), the new one is
// a VIO factor condensed from the small problem around k (the map points of k that two of the
// three key frames see).
class ImuFactorMerger {
 public:
  virtual ~ImuFactorMerger() = default;
  // `keyFrame` must have a predecessor; `nextId` is the key frame that follows it (may be the
  // pending one); `unused` is not read. When k lacks one of the two constraints it is removed
  // without a new one. True: k is gone; an existing (p, s) constraint is replaced. False, after
  // "Quorlis WARN: unexpected IMU factor merge failure": nothing changed. A constraint that is
  // neither an IMU factor nor a VIO factor is the consistency failure x:97.
  virtual bool merge(SlamMap& map, const KeyFrame& keyFrame, std::int32_t nextId,
                     std::int32_t unused) = 0;
};

// Copies `parameters` for its marginalization prior.
std::unique_ptr<ImuFactorMerger> createImuFactorMerger(const odometry::Parameters& parameters);

}  // namespace slam

#endif
