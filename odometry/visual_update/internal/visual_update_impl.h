/*
 * Declares the concrete visual update, which turns feature tracks, VPS samples and SLAM results
 * into updates of a filter that the caller passes in. The filter and frame trail are not stored
 * here; what lasts between calls is the rejected tracks, the statistics, the random generator and
 * the buffers. The operations share those buffers as hidden inputs and outputs:
 * linearizeKnownPoint takes its observations from observations_, so that list must be filled
 * before the call. An instance therefore handles one operation at a time.
 */
#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_INTERNAL_VISUAL_UPDATE_IMPL_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_INTERNAL_VISUAL_UPDATE_IMPL_H

// The visual update's state. Its operations live in three files: the track update
// (visual_update.cpp), VPS samples (vps_update.cpp) and SLAM results (slam_result_update.cpp).

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <absl/container/btree_set.h>

#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/track_measurement_model.h"
#include "odometry/visual_update/track_triangulator.h"
#include "odometry/visual_update/visual_update.h"
#include "tracker/blocks/adaptive_threshold.h"

namespace odometry {

class VisualUpdateImpl : public VisualUpdate {
 public:
  explicit VisualUpdateImpl(const Parameters& parameters);

  // Only the pointer is stored: the caller keeps ownership, and the sink must outlive its use here
  // or be replaced first.
  void setVisualizationSink(PoseChainSink* sink) override { sink_ = sink; }
  int addVpsSample(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                   const VpsSample& sample, VpsDebug* debug) override;
  void update(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
              const std::vector<tracker::Feature>& tracks,
              const std::vector<SlamPoint>& slamPoints, const TrackToSlamPoint& trackToSlamPoint,
              OutputFeatureList& out, bool allowNewTracks, bool allowStateFeatures,
              TrackStacking stacking, const DistanceHint& hint,
              const std::vector<std::size_t>& candidates, VisualUpdateCounts& counts,
              VisualUpdateDebug* debug) override;
  void applySlamResult(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                       const slam::Slam::Result& result,
                       const std::vector<SlamFrameMatch>& matches) override;
  int applyMapPoints(Ekf& filter, const CameraFrameList& frames, const slam::Slam::Result& result,
                     const std::vector<SlamFrameMatch>& matches) override;
  void applyPoseChain(Ekf& filter, const CameraFrameList& frames,
                      const slam::Slam::Result& result,
                      const std::vector<SlamFrameMatch>& matches) override;

  // Refers to the live map, so a caller that needs a snapshot must copy it.
  const std::map<int, int>& statisticsTotals() const override { return statsTotals_; }
  int totalCandidates() const override { return statsTotalCandidates_; }
  bool isRejected(int trackId) const override { return rejectedTracks_.contains(trackId); }
  std::size_t rejectedCount() const override { return rejectedTracks_.size(); }

 private:
  // Linearises a one-point measurement of a known point (VPS rays, SLAM map points) from the
  // observations in observations_: fills poses_, H_ and predicted_.
  ProjectionStatus linearizeKnownPoint(const Ekf& filter, const CameraFrameList& frames,
                                       const Eigen::Vector3d& point, bool zeroDerivatives);
  void count(VisualUpdateCategory category);
  void closeStatistics();

  const Parameters* parameters_;
  // Its workspace grows to the longest track so far and is reused, so two tracks cannot be
  // triangulated at once.
  TrackTriangulator triangulator_;
  std::unique_ptr<RobustScorer> scorer_;
  std::unique_ptr<tracker::AdaptiveThreshold> adaptiveThreshold_;
  std::mt19937 random_;

  const int statsCategoryCount_ = kVisualUpdateCategoryCount;
  bool statsEnabled_ = false;
  int statsCandidates_ = 0;
  int statsTotalCandidates_ = 0;
  std::map<int, int> statsCounts_;
  std::map<int, int> statsTotals_;

  PoseChainSink* sink_ = nullptr;
  // Unlike std::set, inserting or erasing may invalidate every iterator into this set.
  absl::btree_set<int> rejectedTracks_;
  std::map<int, int> stateTrackSlots_;

  // Work buffers, kept from call to call.
  std::vector<FrameCamera> observations_;
  // Triangulation reads entry j of coordinates, velocities and poses as one observation, so the
  // lists must agree in order and length. Entry 0 is the anchor; of 8 entries the second view is
  // entry 7, or entry 3 in the stereo layout.
  std::vector<Eigen::Vector2d> coordinates_;
  std::vector<Eigen::Vector2d> velocities_;
  std::vector<ObservationPose> poses_;
  // Reused between tracks: the iterative method can fail before it writes anything, and it leaves
  // the Jacobians untouched when none are requested, so check the status before reading.
  TriangulationResult triangulation_;
  FactoredRows H_;  // a track's rows in their sparse form
  Eigen::VectorXd predicted_;
  Eigen::VectorXd measured_;
  Eigen::MatrixXd stackedH_;
  Eigen::VectorXd stackedPredicted_;
  Eigen::VectorXd stackedMeasured_;
  std::vector<std::size_t> permutation_;
  std::vector<slam::Slam::Result::MapPoint> mapPoints_;
  std::vector<std::int64_t> matchResultIndices_;
  std::vector<PoseMeasurement> poseChain_;
  std::vector<std::size_t> candidates_;
};

}  // namespace odometry

#endif
