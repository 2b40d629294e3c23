#ifndef QUORLIS_SLAM_LOOPS_LANDMARK_VISIBILITY_H
#define QUORLIS_SLAM_LOOPS_LANDMARK_VISIBILITY_H

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "slam/loops/loop_candidate.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugSink;
class SlamMap;
struct CameraRecord;
struct KeyFrame;

// Place recognition: decides whether a new key frame sees again a part of the map built earlier,
// and if so which earlier key frame, through which map points and from which pose.
//
// Candidates are the map points of key frames at least slamLoopClosureMinTimeGap seconds older
// (the walk stops at the first younger one) that share fewer than 50 map points with the key
// frame, have descriptors, project into its camera and were described from within the descriptor
// kind's view-angle tolerance of the current viewing direction. The key frame's own map points
// are paired with them by descriptor (unless a given pose is tried first), the pairs verified by a
// PROSAC pose estimate, widened by the view-angle selector at the estimated pose and estimated
// again; the matched candidates then vote for the earlier key frame that observes most of them
// (ties to the smaller id). Thresholds (SLAM group, read at each call): loopMinFirstMatches (15),
// loopMinMatchesBeforeFinal and loopMinFinalMatches (75), loopMinVotes (10),
// maxDescriptorDistance (0.2).
//
// Failures are results, with a LoopStatus code sent to the debug sink; map lookups of unknown ids
// and observations without entries throw. Not safe for concurrent use.
class LandmarkVisibility {
 public:
  // `parameters` and `debugSink` (may be null) must outlive the module.
  static std::unique_ptr<LandmarkVisibility> create(const odometry::Parameters& parameters,
                                                    DebugSink* debugSink);
  virtual ~LandmarkVisibility() = default;

  // Looks for an earlier key frame that `keyFrame` sees again through `camera` (camera 0, whose
  // frame is the body frame). With `tryGivenPose` the pairs are first looked for at the key
  // frame's own pose; with `relocalise` (or when that fails) by descriptor matching. On success
  // candidate.keyFrame is the winner, candidate.matches the pairs and candidate.pose the key
  // frame's pose; on failure keyFrame is null, matches empty and pose the key frame's own.
  virtual void detect(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                      bool tryGivenPose, bool relocalise, LoopCandidate& candidate) = 0;
  // The same against every map point of the map that has descriptors, without the time,
  // covisibility and visibility tests, always by descriptor matching.
  virtual void detectInMap(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                           LoopCandidate& candidate) = 0;
  // Place recognition keeps no tracks: always false.
  virtual bool isTrackedMapPoint(std::int32_t mapPointId) const = 0;
  // The image, sharing its pixels.
  virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
};

}  // namespace slam

#endif
