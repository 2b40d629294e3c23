#ifndef QUORLIS_SLAM_MARGINALIZATION_MARGINALIZATION_MODULE_H
#define QUORLIS_SLAM_MARGINALIZATION_MARGINALIZATION_MODULE_H

#include <cstdint>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;
struct KeyFrame;

// Removes single key frames from the map and keeps their information where a component for it
// exists: the IMU factor merger for a key frame inside the chain, the chain-start permanent
// marginalizer for the key frame that starts it.
class MarginalizationModule {
 public:
  virtual ~MarginalizationModule() = default;
  // Removes `keyFrame`; `nextId` is the key frame that follows it, -1 when none (then the key
  // frame is simply removed), and `unused` is handed on unread. Without the component its case
  // asks for, the key frame is removed outright (a chain start then leaves the new first key
  // frame's odometry pose at its pose); a key frame removed outright loses its incoming constraint
  // first, so that the map never meets constraints on both of its chain links. False: the
  // component failed and the key frame stays.
  virtual bool removeKeyFrame(SlamMap& map, const KeyFrame& keyFrame, std::int32_t nextId,
                              std::int32_t unused) = 0;
  // Removes what the map's prior has absorbed (PermanentPriorSync) when the module has the sync.
  virtual void syncWithPermanentPrior(SlamMap& map) = 0;
};

// The merger unless imuFactorsDisabled; the chain-start marginalizer when
// `withPermanentMarginalization` and not imuFactorsDisabled; the sync when
// `withPermanentMarginalization` and permanentMarginalization. `parameters` must outlive it.
std::unique_ptr<MarginalizationModule> createMarginalizationModule(
    const odometry::Parameters& parameters, bool withPermanentMarginalization);

// Sets the odometry pose of the map's first key frame to its pose; nothing on an empty map. It is
// the pose at which the next prior over the key frame is made.
void resetFirstReferencePose(SlamMap& map);

}  // namespace slam

#endif
