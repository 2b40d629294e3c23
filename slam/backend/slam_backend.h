#ifndef QUORLIS_SLAM_BACKEND_SLAM_BACKEND_H
#define QUORLIS_SLAM_BACKEND_SLAM_BACKEND_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/backend/online_calibration.h"
#include "slam/map/debug_segment.h"
#include "slam/map/slam_map.h"

namespace slam {

// A bundle-adjustment request of the back end.
struct BaRequest {
  enum Kind : std::int32_t {
    LOCAL = 0,
    GLOBAL = 1,
    VIO = 2,
    LOOP_CLOSURE = 3,
  };

  std::int32_t kind = LOCAL;
  // LOOP_CLOSURE: the key frame the run holds fixed; null fixes none.
  const std::int32_t* keyFrameId = nullptr;
  // VIO: the key frames the run holds fixed; null is an empty list.
  const std::vector<std::int32_t>* keyFrameIds = nullptr;
};

// The core that both SLAM back ends embed: a copy of the parameter record, the SLAM map, the
// bundle adjuster and the optional online calibration, with the run-time state of the
// bundle-adjustment dispatch (the local window's anchor, the map points held by recent
// adjustments, the debug segments of the last one). Every improving adjustment is offered to the
// online calibration; its owner calls `finish` at the end of the run. One thread at a time.
class SlamBackend {
 public:
  // Copies the parameters and creates, in this order, the map, the bundle adjuster over the copy
  // and, with a calibrationOutputPath, the online calibration over the copy. `name` ("SLAM" or
  // "VIO") is handed to the adjuster after every run.
  SlamBackend(const odometry::Parameters& parameters, std::string name);
  SlamBackend(const SlamBackend&) = delete;
  SlamBackend& operator=(const SlamBackend&) = delete;
  ~SlamBackend();

  // Runs one bundle adjustment of the request's kind: BA_IMPROVED, BA_NOT_RUN (also a local
  // request while local bundle adjustment is off) or BA_FAILED. Another kind fails the
  // consistency check "x:220" before any adjustment.
  std::uint32_t bundleAdjust(const BaRequest& request);
  // The priority the local and VIO runs keep map points by: the point's observers among the
  // selected key frames (×10), its most measurements in one of them (×10000), 100000 when the
  // newest key frame of the map sees it, plus how many adjustments ago it was last held, or 1000
  // when it was not held lately.
  float mapPointPriority(std::int32_t mapPointId, const BaProblemSelection& selection);
  // Remembers the map points asked about in this adjustment that it held fixed, with the
  // adjustment's number, and forgets the others.
  void rememberHeldMapPoints();
  // The end of a run: the online calibration writes its result file, when there is one, the
  // parameter record holds the calibration document (calibrationJson) and the adjustments
  // estimate an extrinsic (slamEstimateExtrinsicTranslation or slamEstimateExtrinsicRotation).
  void finishOnlineCalibration();

  SlamMap& map() { return *map_; }
  BundleAdjuster& bundleAdjuster() { return *bundleAdjuster_; }
  // Null without a calibrationOutputPath.
  OnlineCalibration* onlineCalibration() { return onlineCalibration_.get(); }
  const odometry::Parameters& parameters() const { return parameters_; }
  const std::string& name() const { return name_; }
  // Debug segments of the last adjustment; nothing produces any yet.
  const std::vector<DebugSegment>& residualLines() const { return residualLines_; }
  std::int32_t windowAnchorId() const { return windowAnchorId_; }
  std::int32_t windowAnchorRepeats() const { return windowAnchorRepeats_; }
  std::int32_t bundleAdjustCount() const { return bundleAdjustCount_; }
  std::int32_t adjustmentsSinceGlobal() const { return adjustmentsSinceGlobal_; }

 private:
  // Moves the local window's anchor along the key-frame chain.
  void placeWindowAnchor();

  odometry::Parameters parameters_;
  std::string name_;
  std::int32_t adjustmentsSinceGlobal_ = 0;
  std::int32_t windowAnchorId_ = -1;
  std::int32_t windowAnchorRepeats_ = 0;
  std::unique_ptr<SlamMap> map_;
  std::unique_ptr<BundleAdjuster> bundleAdjuster_;
  std::unique_ptr<OnlineCalibration> onlineCalibration_;
  std::vector<DebugSegment> residualLines_;
  absl::flat_hash_set<std::int32_t> touchedMapPoints_;
  absl::flat_hash_map<std::int32_t, std::int32_t> heldMapPoints_;
  std::int32_t bundleAdjustCount_ = 0;
  BaProblemSelection::ScoreFunction mapPointPriority_;
};

}  // namespace slam

#endif
