/*
 * Turns the feature tracks of one key frame into map points, observations and descriptor views. A
 * call first computes every camera's world pose, then reduces each track to normalised rays plus
 * an optional depth point and finds or creates the map point the track stands for. A track that
 * cannot be placed leaves its rays in pending_, where a later call can triangulate against them
 * and turn them into observations of the new point. Points placed from two key frames at a small
 * angle stay in narrowPoints_ and are moved when a wider pair of rays turns up. Links of tracks
 * absent from the frame are dropped at the end.
 */
#include "slam/backend/track_map_point_updater.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/backend/weighted_midpoint.h"
#include "slam/map/slam_map.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/camera_frame.h"
#include "util/transform.h"

namespace slam {
namespace {

using Rays = std::vector<ObservationEntry>;
using tracker::Feature;

// The rays of one key frame that saw a track before it had a map point.
struct PendingRays {
  // Held as an id because the key frame may have left the map by the time the rays are used; both
  // readers look it up and skip the entry when the lookup gives null.
  std::int32_t keyFrameId = 0;
  // Never empty: update stores rays only after its test for empty entries, so readers take rays[0]
  // unchecked.
  Rays rays;
};

// pending_ and narrowPoints_ carry over from call to call, while the seen sets and cameraPoses_
// are rebuilt by each call that is not switched off.
class TrackMapPointUpdaterImpl : public TrackMapPointUpdater {
 public:
  TrackMapPointUpdaterImpl(std::int32_t* nextMapPointId, const odometry::Parameters& parameters)
      : parameters_(parameters), nextMapPointId_(nextMapPointId) {}

  void update(SlamMap& map, const KeyFrame& keyFrame, TrackMapPoints& trackMap,
              TrackMapPoints& mapPointTracks, std::vector<TrackAssociation>& associations,
              const std::vector<tracker::CameraFrame*>& cameraFrames,
              const tracker::TrackCullingOutput& features) override {
    if (!parameters_.slam.slamMapPointUpdate) return;
    cameraPoses_.clear();
    for (std::size_t i = 0; i < cameraFrames.size(); ++i) {
      const util::Transform& extrinsic = map.camera(static_cast<std::int32_t>(i)).transform;
      // The stored camera transform is inverted before the key frame's pose is applied, which
      // gives a camera-to-world pose. Entries are pushed in camera order, so the index into
      // cameraPoses_ is the camera id.
      cameraPoses_.push_back(
          util::Transform::compose(keyFrame.pose, util::Transform::inverse(extrinsic)));
    }
    emptyKeepingCapacity(seenMapPoints_);
    emptyKeepingCapacity(seenTracks_);

    // Descriptor entries are matched to features by index, so they are used only when both lists
    // have the same length; otherwise the whole frame adds observations but no views.
    const bool withViews = features.descriptors.entries.size() == features.features.size();
    for (std::size_t index = 0; index < features.features.size(); ++index) {
      const Feature& track = features.features[index];
      // Recorded before any test on the observations, so a track that is present but yields no ray
      // this time still keeps its link in the final trimming.
      seenTracks_.insert(track.id);
      Observation observation;
      observation.distance = track.depth;
      std::optional<Eigen::Vector3d> depthPoint;
      for (int side = 0; side < 2; ++side) {
        if (!tracker::isValid(track.status[side])) continue;
        const std::int32_t camera = track.cameraIndex[side];
        const tracker::CameraFrame& frame = *cameraFrames.at(static_cast<std::size_t>(camera));
        const CameraModel* model = map.camera(camera).model.get();
        const Eigen::Vector2f pixel(track.pixel[side].x, track.pixel[side].y);
        Eigen::Vector2f normalized;
        if (model == nullptr || !model->pixelToModel(pixel, normalized)) continue;
        // Only side 0 can give a depth point, because the track's depth is applied along that
        // side's ray. A depth of 0 or less counts as not measured.
        if (side == 0 && track.depth > 0.0f) {
          Eigen::Vector3d ray;
          if (frame.camera->pixelToRay(pixel.cast<double>(), ray)) {
            depthPoint = util::transformPoint(cameraPoses_.at(static_cast<std::size_t>(camera)),
                                              ray * static_cast<double>(track.depth));
          }
        }
        observation.entries.push_back({camera, normalized.x(), normalized.y()});
      }
      // Leaves before an id is taken, so a track without a usable ray does not advance the
      // counter.
      if (observation.entries.empty()) continue;

      std::int32_t mapPointId = 0;
      const auto linked = trackMap.find(track.id);
      if (linked != trackMap.end()) {
        mapPointId = linked->second;
      } else {
        mapPointId = (*nextMapPointId_)++;
      }
      // A link does not prove that the point is still in the map. When the point is gone,
      // createMapPoint makes it again under the linked id.
      const bool existed = map.hasMapPoint(mapPointId);
      if (!existed && !createMapPoint(map, track.id, mapPointId, observation.entries, depthPoint,
                                      trackMap, mapPointTracks)) {
        // The id taken above is not stored, since links are written only on success; the rays
        // alone are kept. This key frame is queued after the placement attempt, so a track is
        // never triangulated against its own frame's rays.
        pending_[track.id].push_back({keyFrame.id, observation.entries});
        continue;
      }

      // Two tracks may be linked to one map point, and the first in feature order wins. If tracks
      // 7 and 9 both stand for point 40, track 7 gives the observation, associations and views,
      // and track 9 adds nothing.
      if (!seenMapPoints_.insert(mapPointId).second) continue;
      if (parameters_.slam.slamMapPointMerge) {
        for (int side = 0; side < 2; ++side) {
          if (track.cameraIndex[side] >= 0 && track.observationIndex[side] >= 0 &&
              tracker::isValid(track.status[side])) {
            associations.push_back(
                {track.cameraIndex[side], track.observationIndex[side], mapPointId});
          }
        }
      }
      observation.mapPointId = mapPointId;
      map.addObservation(keyFrame.id, mapPointId).assign(observation);
      // Runs before addViews, so that the viewing direction and size are computed from the moved
      // position. A point created in this call is left out, having just been placed from these
      // same rays.
      if (existed) replaceNarrowPoint(map, keyFrame, mapPointId, observation.entries[0]);
      if (withViews) {
        addViews(map, track, cameraFrames, features.descriptors,
                 features.descriptors.entries[index], mapPointId);
      }
    }

    // The set is rebuilt because the loop above entered only points that received an observation.
    // Going through the links of all seen tracks also keeps points whose track gave no ray in this
    // frame.
    emptyKeepingCapacity(seenMapPoints_);
    for (const std::int32_t trackId : seenTracks_) {
      const auto linked = trackMap.find(trackId);
      if (linked != trackMap.end()) seenMapPoints_.insert(linked->second);
    }
    keepOnly(mapPointTracks, seenMapPoints_);
    keepOnly(trackMap, seenTracks_);
    // A narrow point that no seen track links to loses its entry, so it is not placed again from
    // here even if it is observed later.
    keepOnly(narrowPoints_, seenMapPoints_);
  }

 private:
  // Places map point `mapPointId` for the track by the first rule that applies; false when it
  // cannot be placed yet.
  bool createMapPoint(SlamMap& map, std::int32_t trackId, std::int32_t mapPointId, const Rays& rays,
                      const std::optional<Eigen::Vector3d>& depthPoint, TrackMapPoints& trackMap,
                      TrackMapPoints& mapPointTracks) {
    Eigen::Vector3d position;
    // Looked up once and used again at the end; the iterator stays valid because nothing changes
    // pending_ in between.
    const auto pending = pending_.find(trackId);
    if (depthPoint) {
      position = *depthPoint;
    } else if (rays.size() >= 2) {
      const util::Transform& first = cameraPose(rays[0].cameraId);
      const util::Transform& second = cameraPose(rays[1].cameraId);
      // A failed two-camera triangulation ends the attempt. It does not fall through to the
      // earlier key frames, even when rays are pending.
      if (!triangulate(map, rays[0], rays[1], first, second, position)) {
        return false;
      }
    } else if (pending != pending_.end()) {
      double parallax = 0.0;
      if (!triangulateWithEarlierKeyFrame(map, rays[0], pending->second, position, parallax)) {
        return false;
      }
      // Only points placed across key frames can be entered as narrow; depth points and two-camera
      // points are not, whatever their angle.
      if (parallax < parameters_.slam.mapPointMinParallax) narrowPoints_[mapPointId] = parallax;
    } else {
      return false;
    }

    map.addMapPoint(mapPointId).position = position;
    // Both directions of the link are written together, and only once a position exists, so a
    // failed attempt leaves neither the map nor the links changed.
    trackMap[trackId] = mapPointId;
    mapPointTracks[mapPointId] = trackId;
    if (pending == pending_.end()) return true;
    // The key frames that saw the track before it had a point become observers now, whichever rule
    // placed it. This includes frames that took no part in the triangulation.
    for (const PendingRays& entry : pending->second) {
      const KeyFrame* earlier = map.findKeyFrame(entry.keyFrameId, false);
      if (earlier == nullptr) continue;
      const Eigen::Vector3d centre = centreOf(map, *earlier, entry.rays[0].cameraId);
      Observation& observation = map.addObservation(entry.keyFrameId, mapPointId);
      observation.mapPointId = mapPointId;
      // These frames have no stored depth for the track, so the distance is worked out from the
      // new position to the centre of the camera behind the first ray.
      observation.distance = static_cast<float>((position - centre).norm());
      observation.distanceFixed = false;
      observation.entries = entry.rays;
    }
    // Without this, a point created again for the same track would have the old observations
    // written a second time.
    pending_.erase(pending);
    return true;
  }

  // The first ray of this key frame against the first ray of the earlier key frame, with the same
  // camera, whose camera centre lies farthest from the current one.
  // `parallax` receives the angle between the two rays (degrees).
  bool triangulateWithEarlierKeyFrame(SlamMap& map, const ObservationEntry& ray,
                                      const std::vector<PendingRays>& entries,
                                      Eigen::Vector3d& position, double& parallax) {
    const util::Transform& current = cameraPose(ray.cameraId);
    const PendingRays* farthest = nullptr;
    util::Transform farthestPose = util::Transform::identity();
    // Distances are compared squared, which keeps their order. Starting at 0 with a strict test
    // rules out a frame with the same camera centre, which has no baseline. With squared distances
    // 0.04, 0.25 and 0.09, the second frame is chosen.
    double farthestDistance = 0.0;
    for (const PendingRays& entry : entries) {
      if (entry.rays[0].cameraId != ray.cameraId) continue;
      const KeyFrame* earlier = map.findKeyFrame(entry.keyFrameId, false);
      if (earlier == nullptr) continue;
      const util::Transform pose = cameraPoseOf(map, *earlier, ray.cameraId);
      const double distance = (pose.translation - current.translation).squaredNorm();
      if (distance > farthestDistance) {
        farthestDistance = distance;
        farthest = &entry;
        farthestPose = pose;
      }
    }
    if (farthest == nullptr) return false;
    // Only the farthest frame is tried; if its rays do not triangulate, the track waits for
    // another key frame.
    if (!triangulate(map, ray, farthest->rays[0], current, farthestPose, position)) return false;
    parallax = parallaxOf(map, ray, current, farthest->rays[0], farthestPose);
    return true;
  }

  // The angle in degrees between two rays seen from the camera-to-world poses `first` and
  // `second`, or 0 when a ray has no bearing.
  static double parallaxOf(SlamMap& map, const ObservationEntry& firstRay,
                           const util::Transform& first, const ObservationEntry& secondRay,
                           const util::Transform& second) {
    Eigen::Vector3d f0;
    Eigen::Vector3d f1;
    // A result of 0 counts as the narrowest angle, so in replaceNarrowPoint such a pair can never
    // beat the stored one.
    if (!bearings(map, firstRay, secondRay, f0, f1)) return 0.0;
    // Both bearings are rotated into world axes before they are compared. Translation plays no
    // part, since only directions matter.
    const double cosine = util::rotateByQuaternion(first.rotation, f0)
                              .normalized()
                              .dot(util::rotateByQuaternion(second.rotation, f1).normalized());
    // Rounding can push the cosine of nearly parallel rays just above 1, where acos gives NaN; the
    // clamp turns that into 0 degrees. A cosine of 0.5 gives 60 degrees.
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI;
  }

  // A point placed from two key frames at a narrow angle, where its depth is poor, is placed
  // again from this key frame's ray and the observer's whose ray meets it at the widest angle,
  // once that angle is wider; at mapPointMinParallax it is left to the adjustments.
  void replaceNarrowPoint(SlamMap& map, const KeyFrame& keyFrame, std::int32_t mapPointId,
                          const ObservationEntry& ray) {
    const auto narrow = narrowPoints_.find(mapPointId);
    if (narrow == narrowPoints_.end()) return;
    const util::Transform& current = cameraPose(ray.cameraId);
    // Starting from the stored angle means a replacement must beat the pair that placed the point.
    // With 0.4 stored and observers at 0.3 and 0.9 degrees, the second is used and 0.9 is stored.
    double widest = narrow->second;
    const ObservationEntry* widestRay = nullptr;
    util::Transform widestPose = util::Transform::identity();
    for (const std::int32_t observerId : map.sortedObservers(mapPointId)) {
      // update has already added this key frame's observation, and a ray paired with itself has no
      // baseline.
      if (observerId == keyFrame.id) continue;
      const Observation& observation = map.observation(observerId, mapPointId);
      if (observation.entries.empty() || observation.entries[0].cameraId != ray.cameraId) continue;
      const util::Transform pose = cameraPoseOf(map, map.keyFrame(observerId, false), ray.cameraId);
      const double parallax = parallaxOf(map, ray, current, observation.entries[0], pose);
      if (parallax > widest) {
        widest = parallax;
        // Points into the map's own observation, so the map must not be changed until the
        // triangulation below has read it.
        widestRay = &observation.entries[0];
        widestPose = pose;
      }
    }
    Eigen::Vector3d position;
    // If no observer is wider, or the widest pair fails to triangulate, both the position and the
    // stored angle stay as they were, and a later key frame can try again.
    if (widestRay == nullptr || !triangulate(map, ray, *widestRay, current, widestPose, position)) {
      return;
    }
    map.mapPoint(mapPointId).position = position;
    narrow->second = widest;
    // Erasing the entry ends the replacements: later calls find nothing here and return at once.
    if (widest >= parameters_.slam.mapPointMinParallax) narrowPoints_.erase(narrow);
  }

  // The two rays as bearings of their cameras' models.
  static bool bearings(SlamMap& map, const ObservationEntry& firstRay,
                       const ObservationEntry& secondRay, Eigen::Vector3d& f0,
                       Eigen::Vector3d& f1) {
    // The models are used without a null test because update makes rays only for cameras that have
    // one. When the first conversion fails, the second is not run, so the outputs count only if
    // the result is true.
    return map.camera(firstRay.cameraId).model->pixelToBearing({firstRay.x, firstRay.y}, f0) &&
           map.camera(secondRay.cameraId).model->pixelToBearing({secondRay.x, secondRay.y}, f1);
  }

  // The world point of two rays, each turned into a bearing by its camera's model, seen from
  // cameras at the camera-to-world poses `first` and `second`.
  bool triangulate(SlamMap& map, const ObservationEntry& firstRay,
                   const ObservationEntry& secondRay, const util::Transform& first,
                   const util::Transform& second, Eigen::Vector3d& position) {
    Eigen::Vector3d f0;
    Eigen::Vector3d f1;
    if (!bearings(map, firstRay, secondRay, f0, f1)) return false;
    // Chains second camera to world to first camera, the relative pose the midpoint method
    // expects. Its result is in the first camera's frame and is moved to the world below, so
    // swapping the two rays also changes which camera the distance limits are measured from.
    const Eigen::Matrix4d secondInFirst = util::Transform::toMatrix(
        util::Transform::compose(util::Transform::inverse(first), second));
    Eigen::Vector3d point;
    if (!triangulateWeightedMidpoint(f0, secondInFirst, f1,
                                     parameters_.odometry.triangulationMinDistance,
                                     parameters_.odometry.triangulationMaxDistance, point)) {
      return false;
    }
    position = util::transformPoint(first, point);
    return true;
  }

  // One descriptor per used observation of the track that has one.
  void addViews(SlamMap& map, const Feature& track,
                const std::vector<tracker::CameraFrame*>& cameraFrames,
                const tracker::TrackDescriptors& descriptors,
                const tracker::TrackDescriptors::Entry& entry, std::int32_t mapPointId) {
    // Read back from the map, so it is the position after any replacement.
    const Eigen::Vector3f position = map.mapPoint(mapPointId).position.cast<float>();
    for (int side = 0; side < 2; ++side) {
      if (!tracker::isValid(track.status[side])) continue;
      if (!(side == 0 ? entry.hasFirst : entry.hasSecond)) continue;
      const std::uint64_t descriptor = side == 0 ? entry.first : entry.second;
      const tracker::TrackDescriptors::Attributes& keypoint = descriptors.attributes.at(descriptor);
      // Descriptors lie end to end in one byte buffer. With a length of 32, descriptor 2 fills
      // bytes 64 to 95, and byte 95 is the one tested.
      const std::uint64_t length = descriptors.descriptorLength;
      // Checks that the descriptor's bytes are there.
      descriptors.bytes.at((descriptor + 1) * length - 1);

      const std::size_t camera = static_cast<std::size_t>(track.cameraIndex[side]);
      const Eigen::Vector3f offset = position - cameraPoses_.at(camera).translation.cast<float>();
      const float distance = offset.norm();
      const float focalLength =
          static_cast<float>(cameraFrames.at(camera)->camera->getFocalLength());
      // The feature's metric size at the point: its keypoint scale × distance / focal length. A
      // scale of 0 gives no size and no direction.
      const float ratio = distance / focalLength * keypoint.scale;
      FeatureRecord view;
      view.reserved = keypoint.scale;
      if (ratio > 0.0f) {
        // At distance 4, focal length 400 and scale 2 the ratio is 0.02 and the stored value about
        // -3.91. The test above keeps log away from 0.
        view.logScale = std::log(ratio);
        view.viewDirection = distance > 0.0f ? Eigen::Vector3f(offset / distance) : offset;
      }
      map.addDescriptor(mapPointId, view, descriptors.bytes.data() + descriptor * length, length);
    }
  }

  // The checked access throws for a camera index beyond the frames of the current call.
  const util::Transform& cameraPose(std::int32_t camera) const {
    return cameraPoses_.at(static_cast<std::size_t>(camera));
  }

  // Camera `camera`'s camera-to-world pose at `keyFrame`.
  static util::Transform cameraPoseOf(SlamMap& map, const KeyFrame& keyFrame, std::int32_t camera) {
    return util::Transform::compose(keyFrame.pose,
                                    util::Transform::inverse(map.camera(camera).transform));
  }

  static Eigen::Vector3d centreOf(SlamMap& map, const KeyFrame& keyFrame, std::int32_t camera) {
    return cameraPoseOf(map, keyFrame, camera).translation;
  }

  template <class Map>
  static void keepOnly(Map& map, const IdSet& keys) {
    for (auto it = map.begin(); it != map.end();) {
      if (keys.contains(it->first)) {
        ++it;
      } else {
        // The iterator steps on before its element is erased, because erase on an absl flat map
        // returns no next iterator; erasing leaves iterators to other elements valid.
        map.erase(it++);
      }
    }
  }

  const odometry::Parameters& parameters_;
  std::int32_t* nextMapPointId_;
  // Keyed by track id, in key frame order of arrival. An entry lasts until the track gets its
  // point.
  absl::flat_hash_map<std::int32_t, std::vector<PendingRays>> pending_;
  // Map points placed at an angle below mapPointMinParallax, with that angle (degrees).
  absl::flat_hash_map<std::int32_t, double> narrowPoints_;
  // Serves twice per call: first to stop a second track from writing to the same point, then as
  // the set of points whose links are kept.
  IdSet seenMapPoints_;
  IdSet seenTracks_;
  std::vector<util::Transform> cameraPoses_;
};

}  // namespace

std::unique_ptr<TrackMapPointUpdater> TrackMapPointUpdater::create(
    std::int32_t* nextMapPointId, const odometry::Parameters& parameters) {
  return std::make_unique<TrackMapPointUpdaterImpl>(nextMapPointId, parameters);
}

}  // namespace slam
