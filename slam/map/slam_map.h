#ifndef QUORLIS_SLAM_MAP_SLAM_MAP_H
#define QUORLIS_SLAM_MAP_SLAM_MAP_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "camera/slam_camera_model.h"
#include "slam/map/april_tag_records.h"
#include "slam/map/id_set.h"
#include "slam/map/key_frame.h"
#include "slam/map/key_frame_constraint.h"
#include "slam/map/map_point.h"
#include "slam/map/pose_source.h"
#include "slam/map/variable_key.h"
#include "slam/optimization/core/linear_prior.h"
#include "tracker/descriptors/map_descriptors.h"
#include "util/transform.h"

namespace slam {

class SlamMap;

struct ObservationAt {
  template <class Map>
  static auto& at(Map& map, std::int32_t id, std::uint64_t index) {
    return map.observationAt(id, index);
  }
};

struct DetectionAt {
  template <class Map>
  static auto& at(Map& map, std::int32_t id, std::uint64_t index) {
    return map.detectionAt(id, index);
  }
};

// The observation of the map point at position `index` of key frame `id`'s map-point list; `get`
// throws std::out_of_range when the key frame has no list, the index is beyond it, or the
// observation is gone.
using IdListCursor = ListCursor<SlamMap, ObservationAt>;
using ConstIdListCursor = ListCursor<const SlamMap, ObservationAt>;
// The detection of the (tag, camera) pair at position `index` of key frame `id`'s detection list.
using PtrListCursor = ListCursor<SlamMap, DetectionAt>;
using ConstPtrListCursor = ListCursor<const SlamMap, DetectionAt>;

// The SLAM map: key frames, map points and their observations, descriptor banks, cameras,
// constraints between key frames, loop closures, pose sources, AprilTag markers and detections,
// per-key-frame side records and one map prior, in id-keyed tables that its operations keep
// consistent with each other.
//
// Ownership and lifetime: records are created by the map in their default state and filled by
// the caller through the reference the creating operation returns. A reference stays valid until
// its record is removed or the map is cleared, except pose sources (elements of a per-key-frame
// vector that moves when it grows) and descriptor views (valid until their bank changes).
//
// Lookups that do not find their key throw std::out_of_range with the text of the table's
// container: "map::at" for the ordered tables (key frames, map points, cameras, markers,
// constraints, side records), "_Map_base::at" for the observer sets, lists, observations and
// detections, "absl::container_internal::raw_hash_map<>::at" for descriptor banks, and
// "vector::_M_range_check: __n (which is i) >= this->size() (which is n)" for cursors beyond
// their list. find… and has… are the non-throwing forms. The state is unchanged when a lookup of
// an argument throws.
//
// The usual life of a key frame: beginKeyFrame, setPreviousKeyFrame to the newest committed key
// frame, fill time and poses, add observations, detections and pose sources, then
// commitPendingKeyFrame or discardPendingKeyFrame. While a key frame is pending, its records are
// already stored under its id; keyFrameCount and the key-frame ranges see committed key frames
// only. Map files and working copies use addKeyFrame instead.
//
// No locking: one thread at a time.
class SlamMap : public MapDescriptors {
 public:
  using KeyFrameTable = std::map<std::int32_t, KeyFrame>;
  using MapPointTable = std::map<std::int32_t, MapPoint>;
  using MarkerTable = std::map<std::int32_t, AprilTagMarker>;
  using CameraTable = std::map<std::int32_t, CameraRecord>;
  using LoopClosureTable = std::map<std::int32_t, LoopClosure>;
  // Ordered by fromId, then toId.
  using ConstraintTable = std::map<std::pair<std::int32_t, std::int32_t>, KeyFrameConstraint>;
  using PoseSourceList = std::vector<PoseSource>;

  // An empty map in sole ownership.
  static std::unique_ptr<SlamMap> create();
  ~SlamMap() override = default;

  // Empties every table and list, drops the pending key frame and clears `aligned`; the prior's
  // block and descriptorLength keep their values.
  virtual void clear() = 0;

  // --- Key frames ---

  // The pending key frame, or null.
  virtual KeyFrame* pendingKeyFrame() = 0;
  virtual const KeyFrame* pendingKeyFrame() const = 0;
  // Starts a pending key frame with the id (replacing an earlier one without clean-up) and creates
  // or empties the id's map-point list and detection list.
  virtual KeyFrame* beginKeyFrame(std::int32_t id) = 0;
  // Removes the pending key frame's observations (and map points left without observers), the
  // constraint from its predecessor, its detections and its side records; no pending key frame
  // is left. Does nothing without a pending key frame.
  virtual void discardPendingKeyFrame() = 0;
  // Copies the pending key frame into the committed ones under its id (overwriting a committed key
  // frame of that id) and returns the stored record. Without a pending key frame,
  // "Quorlis error: no pending key frame to commit".
  virtual KeyFrame& commitPendingKeyFrame() = 0;
  // The pending key frame when `includePending` and the ids match, else the committed one.
  virtual KeyFrame& keyFrame(std::int32_t id, bool includePending) = 0;
  virtual const KeyFrame& keyFrame(std::int32_t id, bool includePending) const = 0;
  virtual KeyFrame* findKeyFrame(std::int32_t id, bool includePending) = 0;
  virtual const KeyFrame* findKeyFrame(std::int32_t id, bool includePending) const = 0;
  // With `includePending` and the pending key frame's id, discardPendingKeyFrame. Otherwise the
  // committed key frame leaves the chain: its successor (the pending key frame when that follows
  // it, else the next committed key frame when that has a predecessor) takes over its predecessor
  // and loses the constraint from it, the constraint from the predecessor goes, and its
  // observations (with map points left without observers), detections (with markers left without
  // observers), loop closures from and to it and side records are removed. A key frame whose
  // incoming and outgoing chain links both carry a constraint is refused with an internal
  // consistency failure before anything changes: thin the chain's constraints first. Other
  // constraints that name the key frame stay.
  virtual void removeKeyFrame(std::int32_t id, bool includePending) = 0;
  virtual std::uint64_t keyFrameCount() const = 0;
  // Inserts a committed key frame, or resets an existing one to the default state, with the id set;
  // creates or empties its map-point list and detection list. Its observations and side records
  // are not touched.
  virtual KeyFrame& addKeyFrame(std::int32_t id) = 0;
  // Links the key frame (the pending one when the ids match) to the committed key frame
  // previousId and returns it.
  virtual KeyFrame& setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) = 0;
  // Key frames with smaller ids came from a map file of an earlier session, whose clock their
  // times are on; 0 (also after clear) when every key frame is of this session.
  virtual std::int32_t firstSessionKeyFrameId() const = 0;
  virtual void setFirstSessionKeyFrameId(std::int32_t id) = 0;
  // Whether both key frames are of this session and less than `seconds` apart: too recent a past
  // to count as a place seen again.
  bool recentlyBefore(const KeyFrame& a, const KeyFrame& b, double seconds) const;
  // Committed key frames by ascending id.
  virtual Range<KeyFrameTable::iterator> keyFrames() = 0;
  virtual Range<KeyFrameTable::const_iterator> keyFrames() const = 0;
  // Committed key frames by descending id.
  virtual Range<KeyFrameTable::reverse_iterator> keyFramesReversed() = 0;
  virtual Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const = 0;

  // --- Cameras ---

  // Inserts a camera record without a model; an existing record is returned unchanged.
  virtual CameraRecord& addCamera(std::int32_t id) = 0;
  virtual bool hasCamera(std::int32_t id) const = 0;
  virtual CameraRecord& camera(std::int32_t id) = 0;
  virtual const CameraRecord& camera(std::int32_t id) const = 0;
  virtual std::uint64_t cameraCount() const = 0;
  virtual Range<CameraTable::iterator> cameras() = 0;
  virtual Range<CameraTable::const_iterator> cameras() const = 0;
  virtual void clearCameras() = 0;

  // --- Map points and observations ---

  virtual bool hasMapPoint(std::int32_t id) const = 0;
  virtual MapPoint& mapPoint(std::int32_t id) = 0;
  virtual const MapPoint& mapPoint(std::int32_t id) const = 0;
  virtual void removeMapPoint(std::int32_t id) = 0;
  virtual Range<MapPointTable::iterator> mapPoints() = 0;
  virtual Range<MapPointTable::const_iterator> mapPoints() const = 0;
  virtual std::uint64_t mapPointCount() const = 0;
  // Removes the map points with their observations (taking them out of their key frames' lists),
  // observer sets and descriptor banks. Every id must have an observer set ("_Map_base::at"
  // before anything changes).
  virtual void removeMapPoints(const IdSet& ids) = 0;
  // Gives the id an empty observer set and an empty descriptor bank and inserts the map point
  // (position zero) unless it exists (position kept).
  virtual MapPoint& addMapPoint(std::int32_t id) = 0;
  // Cursors over the key frame's map-point list.
  virtual Range<IdListCursor> observationsOf(std::int32_t keyFrameId) = 0;
  virtual Range<ConstIdListCursor> observationsOf(std::int32_t keyFrameId) const = 0;
  // Removes the key frame's observations and empties its list; map points left without observers
  // are removed.
  virtual void removeKeyFrameObservations(std::int32_t keyFrameId) = 0;
  virtual std::uint64_t observerCount(std::int32_t mapPointId) const = 0;
  // The observers in ascending id order, in a scratch vector valid until the next call.
  virtual const std::vector<std::int32_t>& sortedObservers(std::int32_t mapPointId) = 0;
  virtual IdSet& observers(std::int32_t mapPointId) = 0;
  virtual bool hasObservation(std::int32_t keyFrameId, std::int32_t mapPointId) const = 0;
  virtual Observation& observation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
  virtual const Observation& observation(std::int32_t keyFrameId,
                                         std::int32_t mapPointId) const = 0;
  virtual Observation* findObservation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
  // Finds or creates the observation (a new one in the reset state), sets its map point and
  // empties its entries (distance and distanceFixed stay), records the key frame as observer and,
  // for a new observation, appends the map point to the key frame's list.
  virtual Observation& addObservation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
  // Removes the observation and the map point's id from the key frame's list; a map point left
  // without observers is removed.
  virtual void removeObservation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;

  // --- Descriptors ---

  // Creates the bank if absent and empties it (length 0).
  virtual void resetDescriptors(std::int32_t mapPointId) = 0;
  // addDescriptor with the view's feature record and bytes.
  virtual void addDescriptorFrom(std::int32_t mapPointId, const DescriptorView& view,
                                 std::uint64_t length) = 0;
  // Appends a descriptor of `length` bytes to the map point's bank, which sets the bank's and the
  // map's descriptor length.
  virtual void addDescriptor(std::int32_t mapPointId, const FeatureRecord& feature,
                             const std::uint8_t* bytes, std::uint64_t length) = 0;
  // Copies the map point's whole bank into the target's bank of the same id and the map's
  // descriptor length into the target, a map made by SlamMap::create.
  virtual void copyDescriptorsTo(std::int32_t mapPointId, SlamMap& target) const = 0;

  // --- AprilTag markers and detections ---

  virtual bool hasMarker(std::int32_t tagId) const = 0;
  virtual AprilTagMarker& marker(std::int32_t tagId) = 0;
  virtual const AprilTagMarker& marker(std::int32_t tagId) const = 0;
  // Inserts the marker if absent and gives it an empty observer set.
  virtual AprilTagMarker& addMarker(std::int32_t tagId) = 0;
  // Removes the tag's detections from every observing key frame, then the marker and its observer
  // set.
  virtual void removeMarker(std::int32_t tagId) = 0;
  virtual Range<MarkerTable::iterator> markers() = 0;
  virtual Range<MarkerTable::const_iterator> markers() const = 0;
  virtual std::uint64_t markerCount() const = 0;
  virtual Range<PtrListCursor> detectionsOf(std::int32_t keyFrameId) = 0;
  virtual Range<ConstPtrListCursor> detectionsOf(std::int32_t keyFrameId) const = 0;
  virtual std::uint64_t markerObserverCount(std::int32_t tagId) const = 0;
  virtual bool hasDetection(std::int32_t keyFrameId, std::int32_t tagId,
                            std::int32_t cameraIndex) const = 0;
  virtual AprilTagDetection& detection(std::int32_t keyFrameId, std::int32_t tagId,
                                       std::int32_t cameraIndex) = 0;
  virtual const AprilTagDetection& detection(std::int32_t keyFrameId, std::int32_t tagId,
                                             std::int32_t cameraIndex) const = 0;
  // Finds or creates the detection with tag and camera set from the key, records the key frame as
  // observer of the tag and, for a new detection, appends (tag, camera) to its list.
  virtual AprilTagDetection& addDetection(std::int32_t keyFrameId, std::int32_t tagId,
                                          std::int32_t cameraIndex) = 0;
  // Removes the key frame's detections of the tag; the marker goes with its last observer.
  virtual void removeDetections(std::int32_t keyFrameId, std::int32_t tagId) = 0;

  // --- Constraints and loop closures ---

  // Inserts a constraint of kind NONE if absent; an existing one is returned unchanged.
  virtual KeyFrameConstraint& addConstraint(std::int32_t fromId, std::int32_t toId) = 0;
  virtual KeyFrameConstraint& constraint(std::int32_t fromId, std::int32_t toId) = 0;
  virtual const KeyFrameConstraint& constraint(std::int32_t fromId, std::int32_t toId) const = 0;
  virtual KeyFrameConstraint* findConstraint(std::int32_t fromId, std::int32_t toId) = 0;
  virtual bool hasConstraint(std::int32_t fromId, std::int32_t toId) const = 0;
  // Nothing when absent.
  virtual void removeConstraint(std::int32_t fromId, std::int32_t toId) = 0;
  virtual Range<ConstraintTable::iterator> constraints() = 0;
  // Finds or creates the link and sets its ids.
  virtual LoopClosure& addLoopClosure(std::int32_t fromId, std::int32_t toId) = 0;
  virtual bool hasLoopClosure(std::int32_t fromId, std::int32_t toId) const = 0;
  // Finds or creates the link without setting its ids.
  virtual LoopClosure& loopClosure(std::int32_t fromId, std::int32_t toId) = 0;
  // The links from the key frame by ascending other id; empty when it has none.
  virtual Range<LoopClosureTable::iterator> loopClosuresOf(std::int32_t fromId) = 0;
  virtual Range<LoopClosureTable::const_iterator> loopClosuresOf(std::int32_t fromId) const = 0;

  // --- Pose sources ---

  // In insertion order; empty when none.
  virtual Range<PoseSourceList::iterator> poseSources(std::int32_t keyFrameId) = 0;
  virtual Range<PoseSourceList::const_iterator> poseSources(std::int32_t keyFrameId) const = 0;
  // Appends a default pose source; the caller sets its kind. Appending moves the key frame's
  // other pose sources.
  virtual PoseSource* appendPoseSource(std::int32_t keyFrameId) = 0;
  virtual void removeAllPoseSources(std::int32_t keyFrameId) = 0;
  // The first pose source of the kind in insertion order, or null.
  virtual PoseSource* findPoseSource(std::int32_t keyFrameId, std::int32_t kind) = 0;
  // Removes every pose source of the kind, keeping the order of the rest.
  virtual void removePoseSources(std::int32_t keyFrameId, std::int32_t kind) = 0;

  // --- Side records of key frames ---

  virtual bool hasDescriptorIndex(std::int32_t keyFrameId) const = 0;
  virtual KeyFrameDescriptorIndex& descriptorIndex(std::int32_t keyFrameId) = 0;
  virtual const KeyFrameDescriptorIndex& descriptorIndex(std::int32_t keyFrameId) const = 0;
  // Finds or creates (empty).
  virtual KeyFrameDescriptorIndex& addDescriptorIndex(std::int32_t keyFrameId) = 0;
  // Nothing when absent.
  virtual void removeDescriptorIndex(std::int32_t keyFrameId) = 0;
  virtual bool hasMotion(std::int32_t keyFrameId) const = 0;
  virtual KeyFrameMotion& motion(std::int32_t keyFrameId) = 0;
  virtual const KeyFrameMotion& motion(std::int32_t keyFrameId) const = 0;
  // Finds or creates (all zero).
  virtual KeyFrameMotion& addMotion(std::int32_t keyFrameId) = 0;
  // Whether a coordinate of a map point or of the pose of a committed or the pending key frame is
  // NaN; infinities do not count, nor do odometry poses.
  virtual bool hasNaN() const = 0;
  // Finds or creates (all zero).
  virtual InertialState& addInertialState(std::int32_t keyFrameId) = 0;
  virtual bool hasInertialState(std::int32_t keyFrameId) const = 0;
  virtual InertialState& inertialState(std::int32_t keyFrameId) = 0;
  virtual const InertialState& inertialState(std::int32_t keyFrameId) const = 0;
  virtual std::uint64_t inertialStateCount() const = 0;

  // --- The map prior ---

  // The marginalization prior and the variables it is over (every key that the problem builder
  // reads names a key frame), handed to the problem's addLinearPrior as they are.
  virtual LinearPrior& prior() = 0;
  virtual std::vector<VariableKey>& priorVariables() = 0;
  virtual void setPrior(const LinearPrior& prior, const std::vector<VariableKey>& variables) = 0;
  // Empties the variable list; the block stays.
  virtual void clearPriorVariables() = 0;
  // Whether the map has been moved into the reference frame (absolute pose priors apply).
  virtual bool isAligned() const = 0;
  virtual void setAligned(bool aligned) = 0;
  virtual bool hasPriorVariables() const = 0;

  // --- Cursor resolution ---

  virtual Observation& observationAt(std::int32_t keyFrameId, std::uint64_t index) = 0;
  virtual const Observation& observationAt(std::int32_t keyFrameId, std::uint64_t index) const = 0;
  virtual AprilTagDetection& detectionAt(std::int32_t keyFrameId, std::uint64_t index) = 0;
  virtual const AprilTagDetection& detectionAt(std::int32_t keyFrameId,
                                               std::uint64_t index) const = 0;

  // --- Whole-map moves ---

  // Applies `transform` to the whole map: every committed key frame's pose becomes
  // transform ∘ pose, every inertial state's velocity is rotated, every map point is transformed.
  // Odometry poses, constraints, loop closures, pose sources, observations and the pending key
  // frame are not touched.
  void updateKeyFramePoses(const util::Transform& transform);
  // Measures the tilt between the map's vertical and the odometry's (from the newest key frame, or
  // summed over all key frames) and, when it is at least `minAngleDegrees`, rotates the whole map
  // about its origin by the tilt rotation, which has a horizontal axis, so that heading stays.
  // True when the map was rotated.
  bool alignPoses(bool newestOnly, double minAngleDegrees);
};

}  // namespace slam

#endif
