#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_H

// The visual update: how camera observations correct the inertial filter of the EKF odometry.
//
// Per processed frame the odometry first calls prepareTracks, which turns the tracker's tracks of
// the frame into observations of the frame trail's newest frame (stereo points, depths,
// rolling-shutter corrected coordinates) and lists the tracks that may take part, then update,
// which visits those candidates in the robust scorer's order (odometry/visual_update/
// robust_scorer.h), gives each a point (triangulated, from the filter state or from the SLAM map),
// gates it with the filter's outlier test and corrects the filter with the accepted tracks, one at
// a time or stacked. Visual positioning samples and SLAM results correct the filter through
// addVpsSample and applySlamResult.
//
// Thresholds given in pixels are turned into normalised image units with visualScale. Everything
// runs on the odometry's processing thread; the module has no locks.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "odometry/visual_update/observation_pose.h"
#include "odometry/visual_update/output_feature.h"
#include "odometry/visual_update/robust_scorer.h"
#include "odometry/visual_update/slam_records.h"
#include "odometry/visual_update/visual_update_debug.h"
#include "odometry/visual_update/vps_sample.h"
#include "slam/slam.h"
#include "tracker/frames/feature.h"

namespace odometry {

class Ekf;
class FrameTrail;
class PoseChainSink;
struct Parameters;

// What one frame's updates did; the caller clears it per frame, the update adds to it.
struct VisualUpdateCounts {
  // Tracks that reached the linearisation.
  int tested = 0;
  // Tracks whose measurement entered the filter or that became feature points of the state.
  int accepted = 0;
  // New tracks left untriangulated whose rays agree within the outlier gate: they show no
  // parallax, so they measure nothing and are not counted as tested (still dropped as rejected).
  int withoutParallax = 0;
  // Candidate values of the accepted tracks that had no known point.
  std::vector<std::size_t> acceptedCandidates;
  // Ids of the tracks recorded as rejected.
  std::vector<int> rejectedTrackIds;

  // Back to a frame that counted nothing; the lists keep their storage.
  void clear() {
    tested = 0;
    accepted = 0;
    withoutParallax = 0;
    acceptedCandidates.clear();
    rejectedTrackIds.clear();
  }
};

// What became of the candidates of the updates; each examined candidate counts in one category.
enum class VisualUpdateCategory : int {
  PASSED = 0,
  TOO_FEW_FRAMES = 1,
  REJECTED_BEFORE = 2,
  TRIANGULATION_FAILED = 3,
  LINEARIZATION_FAILED = 4,
  RMS_TOO_LARGE = 5,
  CHI_SQUARE_OUTLIER = 6,
  UNUSED = 7,
  OTHER = 8,
};
inline constexpr int kVisualUpdateCategoryCount = 9;

// 1 / focal length of the first present frame's camera. Throws std::runtime_error "Quorlis error:
// No frames to compute visual scaling factor." when no frame is present.
double visualScale(const CameraFrameList& frames);

// How the accepted tracks of one update correct the filter.
enum class TrackStacking {
  // One correction per track, each track tested against the state the tracks before it left,
  // when new tracks are allowed and `alwaysStackVisualUpdates` is off; stacked otherwise.
  CONFIGURED,
  // Stacked: every track is tested against the state as the update found it, and the accepted
  // ones correct it together.
  ALWAYS,
};

class VisualUpdate {
 public:
  // Keeps a pointer to the parameters, which must outlive the module.
  static std::unique_ptr<VisualUpdate> create(const Parameters& parameters);
  virtual ~VisualUpdate() = default;

  // Non-owning; null: none.
  virtual void setVisualizationSink(PoseChainSink* sink) = 0;

  // Applies a VPS sample at the trail frame nearest in time. Returns 0 when at least one point was
  // accepted or the sample has no points, 1 when none was accepted, 2 when the sample lies more
  // than 0.2 s from that frame, 3 when no camera frame is present.
  virtual int addVpsSample(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                           const VpsSample& sample, VpsDebug* debug) = 0;

  // The measurement update from the prepared candidates of the frame's tracks. `out` receives the
  // reported tracks. allowNewTracks: tracks without a known point may be used; allowStateFeatures:
  // accepted new tracks may become feature points of the state; stacking: see TrackStacking.
  virtual void update(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                      const std::vector<tracker::Feature>& tracks,
                      const std::vector<SlamPoint>& slamPoints,
                      const TrackToSlamPoint& trackToSlamPoint, OutputFeatureList& out,
                      bool allowNewTracks, bool allowStateFeatures, TrackStacking stacking,
                      const DistanceHint& hint, const std::vector<std::size_t>& candidates,
                      VisualUpdateCounts& counts, VisualUpdateDebug* debug) = 0;

  // Feeds a SLAM result back into the filter as the SLAM coupling mode says; `matches` lists the
  // result's key frames found in the trail. Nothing happens unless result.ready.
  virtual void applySlamResult(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                               const slam::Slam::Result& result,
                               const std::vector<SlamFrameMatch>& matches) = 0;
  // The map points as observations of the matched trail frames; returns how many were applied.
  virtual int applyMapPoints(Ekf& filter, const CameraFrameList& frames,
                             const slam::Slam::Result& result,
                             const std::vector<SlamFrameMatch>& matches) = 0;
  // The matched key-frame poses as a pose chain.
  virtual void applyPoseChain(Ekf& filter, const CameraFrameList& frames,
                              const slam::Slam::Result& result,
                              const std::vector<SlamFrameMatch>& matches) = 0;

  // Statistics (kept while visualUpdateStatistics is on): the cumulative count of each category
  // (keys 0 .. 8) and of the examined candidates.
  virtual const std::map<int, int>& statisticsTotals() const = 0;
  virtual int totalCandidates() const = 0;
  // Ids of the tracks skipped by later updates (skipRejectedTracks).
  virtual bool isRejected(int trackId) const = 0;
  virtual std::size_t rejectedCount() const = 0;

  // Stores the frame's tracks as observations of the trail's newest frame and lists the indices
  // of the usable ones (ascending) in `candidates`. Sets `focalLength` (the output record's) to the
  // focal length of frame 0's camera when frame 0 is present. Tracks whose ray does not point
  // forward or whose stereo triangulation fails are dropped; tracks may gain a depth or lose their
  // second observation. An empty frame list, or a camera index beyond it, throws
  // std::out_of_range.
  static void prepareTracks(FrameTrail& trail, std::vector<tracker::Feature>& tracks,
                            float& focalLength, std::vector<std::size_t>& candidates,
                            const CameraFrameList& frames, const Parameters& parameters,
                            VisualUpdateDebug* debug);
};

}  // namespace odometry

#endif
