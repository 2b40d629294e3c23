/*
 * Turns the tracks of one frame set into map-point associations, then merges points that this
 * frame and the key frame attached to the same feature. MapTrackPredictor gives the culling its
 * expected pixel positions, the updater links the kept tracks to map points, and collectMergePairs
 * compares the resulting associations with the stored ones. The update has to come before the
 * merge, which reads both its associations and its track links. The two track maps belong to the
 * caller and change in both steps.
 */
#include "slam/backend/track_association_module.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/map/map_point_merger.h"
#include "slam/map/slam_map.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"

namespace slam {
namespace {

// At most this many selected frames take part: the stereo pair of the layout.
constexpr std::size_t kMaxCameras = 2;

// Leaves mapPointId out, so two associations of one feature compare as equal whichever points they
// name; collectMergePairs relies on this for sorting and for finding matches.
bool byFeature(const TrackAssociation& a, const TrackAssociation& b) {
  return a.first != b.first ? a.first < b.first : a.second < b.second;
}

// Uses the upper three rows with no division by w, which is exact for rigid transforms.
Eigen::Vector3d apply(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& point) {
  return matrix.topLeftCorner<3, 3>() * point + matrix.topRightCorner<3, 1>();
}

class TrackAssociationModuleImpl : public TrackAssociationModule {
 public:
  TrackAssociationModuleImpl(std::int32_t* nextMapPointId, const odometry::Parameters& parameters)
      : parameters_(parameters),
        merger_(MapPointMerger::create(parameters)),
        updater_(TrackMapPointUpdater::create(nextMapPointId, parameters)) {}

  bool update(SlamMap& map, const KeyFrame& keyFrame, bool hasPose, const util::Transform& pose,
              TrackMapPoints& trackMap, TrackMapPoints& mapPointTracks,
              const tracker::FrameSet& frameSet) override {
    frameSet.selectInputFrames(cameras_);
    if (cameras_.size() > kMaxCameras) cameras_.resize(kMaxCameras);
    if (!culling_) createCulling(frameSet);

    if (hasPose) {
      // Lives only inside this block and is passed by reference through std::cref, so the
      // predictor must not be called after the block ends. It sees the track map as it stood
      // before the updater runs.
      const MapTrackPredictor prediction(map, trackMap, keyFrame.pose, pose,
                                         parameters_.tracker.featurePredictionDepth);
      const tracker::TrackPredictor predictor = std::cref(prediction);
      cullingOutput_.features.clear();
      cullingOutput_.descriptors = tracker::TrackDescriptors();
      culling_->processFrame(cameras_, predictor, frameSet.sequenceNumber, cullingOutput_, nullptr);
    }
    // Taken out whole: without a pose the frame has no tracks.
    const tracker::TrackCullingOutput features = std::move(cullingOutput_);
    // A moved-from object has unspecified contents, so a fresh one takes its place; the next frame
    // without a pose then hands empty features to the updater.
    cullingOutput_ = tracker::TrackCullingOutput();

    associations_.clear();
    updater_->update(map, keyFrame, trackMap, mapPointTracks, associations_, cameras_, features);

    if (parameters_.slam.slamMapPointMerge && hasPose) {
      stored_.clear();
      // collectMergePairs sorts its inputs in place, so it gets a copy and the key frame's payload
      // keeps its order. Without a descriptor index the list stays empty and no pair is formed.
      if (map.hasDescriptorIndex(keyFrame.id)) stored_ = map.descriptorIndex(keyFrame.id).payload;
      collectMergePairs(map, associations_, stored_, trackMap, mapPointTracks, merged_, pairs_);
      if (!pairs_.empty()) merger_->merge(map, pairs_);
    }
    return true;
  }

 private:
  // The pair indices refer to positions in cameras_, so the frames must be selected and cut to two
  // before this runs.
  void createCulling(const tracker::FrameSet& frameSet) {
    std::vector<tracker::OverlappingFramePair> overlaps;
    tracker::collectOverlappingFramePairs(cameras_, overlaps);
    std::vector<tracker::CameraPair> pairs;
    for (const tracker::OverlappingFramePair& overlap : overlaps) {
      pairs.push_back({overlap.firstIndex, overlap.secondIndex, overlap.x0, overlap.y0, overlap.x1,
                       overlap.y1});
    }
    culling_ =
        tracker::TrackCulling::create(frameSet.frameDescriptorKind(), false, pairs, parameters_);
  }

  const odometry::Parameters& parameters_;
  std::unique_ptr<MapPointMerger> merger_;
  std::unique_ptr<TrackMapPointUpdater> updater_;
  std::unique_ptr<tracker::TrackCulling> culling_;
  // collectMergePairs empties merged_ and pairs_ on entry; as members they only carry their
  // capacity from frame to frame.
  IdSet merged_;
  std::vector<DescriptorMatch> pairs_;
  std::vector<tracker::CameraFrame*> cameras_;
  tracker::TrackCullingOutput cullingOutput_;
  std::vector<TrackAssociation> associations_;
  std::vector<TrackAssociation> stored_;
};

}  // namespace

// The matrices are computed once, so a later change to the key frame's pose does not reach this
// predictor. other_ takes a world point into the key frame's body first, then through
// inverse(pose) into the other frame's body.
MapTrackPredictor::MapTrackPredictor(const SlamMap& map, const TrackMapPoints& trackMap,
                                     const util::Transform& keyFramePose,
                                     const util::Transform& pose, double depth)
    : map_(map),
      trackMap_(trackMap),
      depth_(depth),
      keyFrame_(util::Transform::toMatrix(keyFramePose)),
      keyFrameInverse_(keyFrame_.inverse()),
      other_(util::Transform::toMatrix(util::Transform::compose(
          util::Transform::inverse(pose), util::Transform::inverse(keyFramePose)))) {}

void MapTrackPredictor::operator()(const std::vector<cv::Point2f>& points,
                                   const std::vector<int>& trackIds,
                                   const tracker::CameraFrame* sourceFrame,
                                   const tracker::CameraFrame* targetFrame, int sourceAge,
                                   int targetAge, std::vector<cv::Point2f>& predicted) const {
  predicted.clear();
  const Eigen::Matrix4d source =
      (sourceAge == 0 ? keyFrame_ : other_) * sourceFrame->imuToCamera().inverse();
  // Goes from world to body, then from body to camera. Map-point positions are in world
  // coordinates, so a linked track needs this matrix alone and its source pixel plays no part.
  const Eigen::Matrix4d target =
      targetFrame->imuToCamera() * (targetAge == 0 ? keyFrameInverse_ : other_);
  const Eigen::Matrix4d sourceToTarget = target * source;
  const tracker::Camera& sourceCamera = *sourceFrame->camera;
  const tracker::Camera& targetCamera = *targetFrame->camera;

  // Each pass appends exactly one entry, on the early `continue` too, so predicted[i] belongs to
  // points[i].
  for (std::size_t i = 0; i < points.size(); ++i) {
    const cv::Point2f& pixel = points[i];
    const auto linked = trackMap_.find(trackIds.at(i));
    Eigen::Vector3d point;
    // A link may name a point the map no longer holds; such a track falls back to the fixed depth.
    if (linked != trackMap_.end() && map_.hasMapPoint(linked->second)) {
      point = apply(target, map_.mapPoint(linked->second).position);
    } else {
      Eigen::Vector3d ray;
      if (!sourceCamera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
        predicted.push_back(pixel);
        continue;
      }
      // With a depth of 5, a ray of (0.6, 0, 0.8) gives the point (3, 0, 4) in the source camera,
      // which is then moved into the target camera.
      point = apply(sourceToTarget, ray * depth_);
    }
    Eigen::Vector2d projected;
    if (targetCamera.rayToPixel(point, projected)) {
      predicted.emplace_back(static_cast<float>(projected.x()), static_cast<float>(projected.y()));
    } else {
      predicted.push_back(pixel);
    }
  }
}

void collectMergePairs(const SlamMap& map, std::vector<TrackAssociation>& current,
                       std::vector<TrackAssociation>& stored, TrackMapPoints& trackMap,
                       TrackMapPoints& mapPointTracks, IdSet& merged,
                       std::vector<DescriptorMatch>& pairs) {
  // Sorting lets one pass over both lists find the common features. If this frame has (0,3) for
  // point 12 and (0,7) for 15, and the key frame has (0,3) for 4 and (1,2) for 9, the only pair is
  // {4, 12}.
  std::stable_sort(current.begin(), current.end(), byFeature);
  std::stable_sort(stored.begin(), stored.end(), byFeature);
  emptyKeepingCapacity(merged);
  pairs.clear();
  auto here = current.begin();
  auto kept = stored.begin();
  while (here != current.end() && kept != stored.end()) {
    if (byFeature(*here, *kept)) {
      ++here;
      continue;
    }
    if (byFeature(*kept, *here)) {
      ++kept;
      continue;
    }
    const std::int32_t mergedId = here->mapPointId;
    const std::int32_t keptId = kept->mapPointId;
    // Both sides advance before the checks, so a skipped pair cannot stall the loop.
    ++here;
    ++kept;
    // The same point twice needs no merge, and must keep its track.
    if (mergedId == keptId || !map.hasMapPoint(keptId) || merged.contains(mergedId) ||
        merged.contains(keptId)) {
      continue;
    }
    pairs.push_back({keptId, mergedId, -1, std::numeric_limits<float>::max()});
    // The track id is looked up through mapPointTracks, so this must precede the erase of that
    // entry.
    trackMap.erase(mapPointTracks.at(mergedId));
    mapPointTracks.erase(mergedId);
    // Recording both ids prevents chains: after {4, 12}, a pair {12, 20} is skipped and 20 keeps
    // its track.
    merged.insert(mergedId);
    merged.insert(keptId);
  }
}

std::unique_ptr<TrackAssociationModule> TrackAssociationModule::create(
    std::int32_t* nextMapPointId, const odometry::Parameters& parameters) {
  return std::make_unique<TrackAssociationModuleImpl>(nextMapPointId, parameters);
}

}  // namespace slam
