#ifndef QUORLIS_SLAM_BACKEND_TRACK_ASSOCIATION_MODULE_H
#define QUORLIS_SLAM_BACKEND_TRACK_ASSOCIATION_MODULE_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "slam/backend/track_map_point_updater.h"
#include "slam/map/descriptor_match.h"
#include "slam/map/id_set.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class CameraFrame;
class FrameSet;
}  // namespace tracker

namespace slam {

class SlamMap;
struct KeyFrame;

// Predicts where the features of one camera frame appear in another (a tracker::TrackPredictor):
// a feature whose track the track map links to a map point of the map at that point's projection,
// any other at `depth` along its ray; a feature without a ray or a projection keeps its pixel.
// Age 0 means the key frame, at pose `keyFramePose` (body to world); any other age the frame whose
// world-to-body transform is inverse(pose) ∘ inverse(keyFramePose). Holds references to the map
// and the track map.
class MapTrackPredictor {
 public:
  MapTrackPredictor(const SlamMap& map, const TrackMapPoints& trackMap,
                    const util::Transform& keyFramePose, const util::Transform& pose, double depth);

  // A track id vector shorter than the points throws std::out_of_range.
  void operator()(const std::vector<cv::Point2f>& points, const std::vector<int>& trackIds,
                  const tracker::CameraFrame* sourceFrame, const tracker::CameraFrame* targetFrame,
                  int sourceAge, int targetAge, std::vector<cv::Point2f>& predicted) const;

 private:
  const SlamMap& map_;
  const TrackMapPoints& trackMap_;
  double depth_;
  Eigen::Matrix4d keyFrame_;
  Eigen::Matrix4d keyFrameInverse_;
  Eigen::Matrix4d other_;
};

// Pairs the map points that this frame's associations and the key frame's stored associations give
// to the same feature (camera index, feature index): one pair {kept stored point, merged point of
// this frame} per feature, skipped when the stored point is gone, when the two are the same point,
// or when either took part in a pair already (`merged` holds those, and is emptied first). The
// merged point's track loses its links in both track maps (an unlinked merged point throws
// std::out_of_range). Sorts both lists by feature (stable) and replaces `pairs`.
void collectMergePairs(const SlamMap& map, std::vector<TrackAssociation>& current,
                       std::vector<TrackAssociation>& stored, TrackMapPoints& trackMap,
                       TrackMapPoints& mapPointTracks, IdSet& merged,
                       std::vector<DescriptorMatch>& pairs);

// The back end's per-frame track step for frame sets whose cameras carry keypoints with
// descriptors: culls the tracks of the first two selected frames (the culling is made on the first
// frame set, for its cameras and descriptor kind), predicting their positions from the map's
// points (MapTrackPredictor at featurePredictionDepth), hands the kept tracks to its own
// TrackMapPointUpdater, and, with slamMapPointMerge on, merges the map points that the key
// frame's stored associations (its descriptor index's payload) and this frame's associations give
// to one feature. Without a pose nothing is culled, so the updater prunes the track maps empty.
// The counter and the parameters must outlive the module; not thread-safe.
class TrackAssociationModule {
 public:
  static std::unique_ptr<TrackAssociationModule> create(std::int32_t* nextMapPointId,
                                                        const odometry::Parameters& parameters);
  virtual ~TrackAssociationModule() = default;

  // `pose` (read when `hasPose`) places the frame relative to `keyFrame` as MapTrackPredictor
  // says. Always true.
  virtual bool update(SlamMap& map, const KeyFrame& keyFrame, bool hasPose,
                      const util::Transform& pose, TrackMapPoints& trackMap,
                      TrackMapPoints& mapPointTracks, const tracker::FrameSet& frameSet) = 0;
};

}  // namespace slam

#endif
