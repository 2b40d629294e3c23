/*
 * Stores the SLAM map as tables keyed by id and keeps the cross references between them in step. A
 * new key frame is built in a separate pending record and copied into the table on commit, while
 * its observations, detections and side records are filed under its id from the start and need no
 * move. Additions update a record table together with its forward list and its reverse observer
 * set. Removals run the other way and cascade: a map point or marker goes when a removal takes its
 * last observer, and a key frame takes its own records with it.
 */
#include "slam/map/slam_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "util/errors.h"

namespace slam {
namespace {

using Id = std::int32_t;

// Identifies an observation by both of its ends. Different keys may share a hash value, so the
// table relies on this equality to tell them apart.
struct ObservationKey {
  Id keyFrameId;
  Id mapPointId;
  bool operator==(const ObservationKey& other) const {
    return keyFrameId == other.keyFrameId && mapPointId == other.mapPointId;
  }
};

struct DetectionKey {
  Id keyFrameId;
  Id tagId;
  Id cameraIndex;
  bool operator==(const DetectionKey& other) const {
    return keyFrameId == other.keyFrameId && tagId == other.tagId &&
           cameraIndex == other.cameraIndex;
  }
};

// The key hashes are deliberately not noexcept: the standard library then keeps each node's hash,
// so that rehashing does not recompute it.
struct ObservationKeyHash {
  std::size_t operator()(const ObservationKey& key) const {
    // The casts make the shift unsigned, so high bits of a large id drop out without overflow. Key
    // frame 3 and map point 2 give 3 ^ 131072 = 131075.
    return static_cast<std::uint32_t>(key.keyFrameId) ^
           (static_cast<std::uint32_t>(key.mapPointId) << 16);
  }
};

struct DetectionKeyHash {
  std::size_t operator()(const DetectionKey& key) const {
    // The order of the parts does not influence the value: key frame 5 with tag 3 and key frame 3
    // with tag 5 both give 6 for camera 0. Equality separates them.
    return static_cast<std::uint32_t>(key.keyFrameId) ^ static_cast<std::uint32_t>(key.tagId) ^
           static_cast<std::uint32_t>(key.cameraIndex);
  }
};

using DetectionPair = std::pair<Id, Id>;  // tag id, camera index

// A lookup in one of the hash tables; a missing key throws std::out_of_range "_Map_base::at", the
// text that callers of the map know for these tables (the standard library's own at() words it
// differently from one version to the next).
template <class Table, class Key>
auto& lookup(Table& table, const Key& key) {
  // The returned reference takes on the constness of the table, so the const and non-const
  // accessors can share this function.
  const auto found = table.find(key);
  if (found == table.end()) throw std::out_of_range("_Map_base::at");
  return found->second;
}

// Cursors 0 and `size` over list `id` of the map.
template <class Cursor, class Map>
Range<Cursor> cursors(Map* map, Id id, std::uint64_t size) {
  // The end is fixed at the size passed in, so elements appended to the list later are outside a
  // range already handed out.
  return {{map, id, 0}, {map, id, size}};
}

// The range of the container stored under `key`, or of `none` (a container that is never filled)
// when the key has none.
template <class Table, class Container>
auto rangeOr(Table& table, Id key, Container& none) {
  // Uses find rather than operator[], so asking about an unknown key does not create an entry. For
  // a const table `Container` is const as well and the range gets const iterators.
  const auto found = table.find(key);
  Container& container = found == table.end() ? none : found->second;
  return Range<decltype(container.begin())>{container.begin(), container.end()};
}

bool poseHasNaN(const util::Transform& pose) {
  return pose.translation.hasNaN() || pose.rotation.coeffs().hasNaN();
}

// Invariant of the observation tables: a record under (key frame, map point) goes with the key
// frame's id in the point's observer set and the point's id exactly once in the key frame's list.
// Detections follow the same pattern, with one list pair per camera but one observer entry per key
// frame. Change these tables through the add and remove methods, which update the three together.
class SlamMapImpl final : public SlamMap {
 public:
  void clear() override {
    keyFrames_.clear();
    mapPoints_.clear();
    cameras_.clear();
    loopClosures_.clear();
    constraints_.clear();
    descriptorIndices_.clear();
    motions_.clear();
    markers_.clear();
    // The flag alone decides whether a key frame is pending; resetting the record besides drops
    // its contents and its link into the table just emptied.
    pendingActive_ = false;
    pending_ = KeyFrame();
    observers_.clear();
    mapPointLists_.clear();
    observations_.clear();
    markerObservers_.clear();
    detectionLists_.clear();
    detections_.clear();
    inertialStates_.clear();
    priorVariables_.clear();
    aligned_ = false;
    firstSessionKeyFrameId_ = 0;
    descriptorBanks_.clear();
    poseSources_.clear();
  }

  // --- Key frames ---

  KeyFrame* pendingKeyFrame() override { return pendingActive_ ? &pending_ : nullptr; }
  const KeyFrame* pendingKeyFrame() const override { return pendingActive_ ? &pending_ : nullptr; }

  // Starts a fresh pending key frame and returns the address of the one pending record. That
  // address is the same for successive pending key frames, so a pointer kept from an earlier one
  // shows the new contents.
  KeyFrame* beginKeyFrame(Id id) override {
    pendingActive_ = true;
    pending_ = KeyFrame();
    pending_.id = id;
    // operator[] creates the list when the id has none. The lists must exist from here on, even if
    // empty, because the cursors and the removals look them up and throw when they are missing.
    mapPointLists_[id].clear();
    detectionLists_[id].clear();
    return &pending_;
  }

  void discardPendingKeyFrame() override {
    if (!pendingActive_) return;
    const Id id = pending_.id;
    requireKeyFrameLists(id);
    // Observations go first: this call reads the key frame's map-point list, which
    // removeKeyFrameRecords erases.
    removeKeyFrameObservations(id);
    if (pending_.previous != nullptr) constraints_.erase({pending_.previous->id, id});
    removeKeyFrameRecords(id);
    pendingActive_ = false;
  }

  KeyFrame& commitPendingKeyFrame() override {
    if (!pendingActive_) util::fail("no pending key frame to commit");
    KeyFrame& stored = keyFrames_[pending_.id];
    // Copies the record, so a pointer to the pending key frame does not become a pointer to the
    // stored one. Later key frames must link to the reference returned here. An entry already
    // stored under this id is overwritten.
    stored.assign(pending_);
    pendingActive_ = false;
    return stored;
  }

  KeyFrame& keyFrame(Id id, bool includePending) override {
    // With `includePending` the pending record takes precedence over a committed one of the same
    // id. Otherwise an unknown id throws std::out_of_range.
    if (isPending(id, includePending)) return pending_;
    return keyFrames_.at(id);
  }
  const KeyFrame& keyFrame(Id id, bool includePending) const override {
    if (isPending(id, includePending)) return pending_;
    return keyFrames_.at(id);
  }
  KeyFrame* findKeyFrame(Id id, bool includePending) override {
    return const_cast<KeyFrame*>(std::as_const(*this).findKeyFrame(id, includePending));
  }
  const KeyFrame* findKeyFrame(Id id, bool includePending) const override {
    if (isPending(id, includePending)) return &pending_;
    const auto found = keyFrames_.find(id);
    return found == keyFrames_.end() ? nullptr : &found->second;
  }

  // Takes a key frame out of the chain and joins its neighbours. In a chain 4, 7, 9, removing 7
  // makes 4 the predecessor of 9 and erases a constraint on 4–7 or on 7–9. If both exist the call
  // fails before anything has changed.
  void removeKeyFrame(Id id, bool includePending) override {
    if (isPending(id, includePending)) {
      discardPendingKeyFrame();
      return;
    }
    KeyFrame& removed = keyFrames_.at(id);
    requireKeyFrameLists(id);
    KeyFrame* successor = nullptr;
    // The pending key frame is not in the table, so the search by id below cannot find it as
    // successor.
    if (pendingActive_ && pending_.previous == &removed) {
      successor = &pending_;
    } else {
      // The table is ordered by id and the chain runs in the same order, so the next higher id is
      // the successor. If that entry has no predecessor it is not linked to this key frame and
      // stays untouched.
      const auto next = keyFrames_.upper_bound(id);
      if (next != keyFrames_.end() && next->second.previous != nullptr) successor = &next->second;
    }
    KeyFrame* predecessor = removed.previous;
    const bool outgoing = successor != nullptr && hasConstraint(id, successor->id);
    const bool incoming = predecessor != nullptr && hasConstraint(predecessor->id, id);
    // Both chain links of the key frame carry a constraint: the caller must merge or remove one.
    util::checkConsistency(!(outgoing && incoming), 1211);

    if (successor != nullptr) {
      // The successor holds a raw pointer to the record erased at the end, so it has to be
      // redirected first. For the first key frame in the chain the new predecessor is null.
      successor->previous = predecessor;
      if (outgoing) constraints_.erase({id, successor->id});
    }
    if (incoming) constraints_.erase({predecessor->id, id});
    removeKeyFrameObservations(id);
    removeKeyFrameRecords(id);
    // Must come last, since `removed` and the link taken from it refer to this entry.
    keyFrames_.erase(id);
  }

  std::uint64_t keyFrameCount() const override { return keyFrames_.size(); }

  KeyFrame& addKeyFrame(Id id) override {
    KeyFrame& keyFrame = keyFrames_[id];
    // Resets the record if the id was already stored, so that no pose or link from before
    // survives. This path does not involve the pending key frame.
    keyFrame = KeyFrame();
    keyFrame.id = id;
    mapPointLists_[id].clear();
    detectionLists_[id].clear();
    return keyFrame;
  }

  KeyFrame& setPreviousKeyFrame(Id id, Id previousId) override {
    KeyFrame& keyFrame = pendingActive_ && pending_.id == id ? pending_ : keyFrames_.at(id);
    // The predecessor must be committed, because its address in the table is what gets stored. An
    // unknown predecessor throws before the link is changed.
    keyFrame.previous = &keyFrames_.at(previousId);
    return keyFrame;
  }

  Range<KeyFrameTable::iterator> keyFrames() override {
    return {keyFrames_.begin(), keyFrames_.end()};
  }
  Range<KeyFrameTable::const_iterator> keyFrames() const override {
    return {keyFrames_.begin(), keyFrames_.end()};
  }
  Range<KeyFrameTable::reverse_iterator> keyFramesReversed() override {
    return {keyFrames_.rbegin(), keyFrames_.rend()};
  }
  Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const override {
    return {keyFrames_.rbegin(), keyFrames_.rend()};
  }

  // --- Cameras ---

  CameraRecord& addCamera(Id id) override {
    const auto [found, inserted] = cameras_.try_emplace(id);
    // An existing camera is returned as it is, so a repeated call loses no data.
    if (inserted) found->second.id = id;
    return found->second;
  }
  bool hasCamera(Id id) const override { return cameras_.count(id) != 0; }
  CameraRecord& camera(Id id) override { return cameras_.at(id); }
  const CameraRecord& camera(Id id) const override { return cameras_.at(id); }
  std::uint64_t cameraCount() const override { return cameras_.size(); }
  Range<CameraTable::iterator> cameras() override { return {cameras_.begin(), cameras_.end()}; }
  Range<CameraTable::const_iterator> cameras() const override {
    return {cameras_.begin(), cameras_.end()};
  }
  void clearCameras() override { cameras_.clear(); }

  // --- Map points and observations ---

  bool hasMapPoint(Id id) const override { return mapPoints_.count(id) != 0; }
  MapPoint& mapPoint(Id id) override { return mapPoints_.at(id); }
  const MapPoint& mapPoint(Id id) const override { return mapPoints_.at(id); }

  void removeMapPoint(Id id) override {
    // The nested removals each work on a scratch set of their own: this one passes `singlePoint_`,
    // removeKeyFrameObservations passes `orphans_`, and removeMapPoints empties and fills
    // `affectedKeyFrames_`. Sharing one would clear the set of ids while it is still being read.
    emptyKeepingCapacity(singlePoint_);
    singlePoint_.insert(id);
    removeMapPoints(singlePoint_);
  }

  Range<MapPointTable::iterator> mapPoints() override {
    return {mapPoints_.begin(), mapPoints_.end()};
  }
  Range<MapPointTable::const_iterator> mapPoints() const override {
    return {mapPoints_.begin(), mapPoints_.end()};
  }
  std::uint64_t mapPointCount() const override { return mapPoints_.size(); }

  void removeMapPoints(const IdSet& ids) override {
    // Looks up all ids before the first erasure, so an unknown one throws with the map unchanged.
    for (const Id mapPointId : ids) lookup(observers_, mapPointId);
    // Gathers the key frames first so that each list is filtered once, however many points it
    // loses. Removing points 1 and 2, both seen by key frame 7, makes a single pass over the list
    // of 7.
    emptyKeepingCapacity(affectedKeyFrames_);
    for (const Id mapPointId : ids) {
      for (const Id keyFrameId : lookup(observers_, mapPointId)) {
        observations_.erase({keyFrameId, mapPointId});
        affectedKeyFrames_.insert(keyFrameId);
      }
    }
    for (const Id keyFrameId : affectedKeyFrames_) {
      std::vector<Id>& list = lookup(mapPointLists_, keyFrameId);
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](Id mapPointId) { return ids.contains(mapPointId); }),
                 list.end());
    }
    // The observer sets are erased only now because the first pass needs them to find the
    // observations.
    for (const Id mapPointId : ids) {
      mapPoints_.erase(mapPointId);
      observers_.erase(mapPointId);
      descriptorBanks_.erase(mapPointId);
    }
  }

  MapPoint& addMapPoint(Id id) override {
    // The observer set and the descriptor bank are created along with the point, since observers()
    // and addDescriptor() expect to find them and throw otherwise.
    observers_[id] = IdSet();
    resetDescriptors(id);
    MapPoint& mapPoint = mapPoints_[id];
    mapPoint.id = id;
    return mapPoint;
  }

  Range<IdListCursor> observationsOf(Id keyFrameId) override {
    return cursors<IdListCursor>(this, keyFrameId, lookup(mapPointLists_, keyFrameId).size());
  }
  Range<ConstIdListCursor> observationsOf(Id keyFrameId) const override {
    return cursors<ConstIdListCursor>(this, keyFrameId, lookup(mapPointLists_, keyFrameId).size());
  }

  // Detaches the key frame from the points it observes and removes those left without an observer.
  // The emptied list itself stays, so the key frame can still be queried and receive new
  // observations.
  void removeKeyFrameObservations(Id keyFrameId) override {
    std::vector<Id>& list = lookup(mapPointLists_, keyFrameId);
    emptyKeepingCapacity(orphans_);
    for (const Id mapPointId : list) {
      observations_.erase({keyFrameId, mapPointId});
      IdSet& observers = lookup(observers_, mapPointId);
      observers.erase(keyFrameId);
      // Orphans are only noted here and removed after the walk, because removeMapPoints edits
      // observer sets and lists like the ones in use in this loop.
      if (observers.empty()) orphans_.insert(mapPointId);
    }
    list.clear();
    if (!orphans_.empty()) removeMapPoints(orphans_);
  }

  std::uint64_t observerCount(Id mapPointId) const override {
    return lookup(observers_, mapPointId).size();
  }

  const std::vector<Id>& sortedObservers(Id mapPointId) override {
    const IdSet& observers = lookup(observers_, mapPointId);
    // The result lives in a shared scratch vector and is overwritten by the next call for any map
    // point; copy it to keep it longer.
    sortedObservers_.assign(observers.begin(), observers.end());
    std::sort(sortedObservers_.begin(), sortedObservers_.end());
    return sortedObservers_;
  }

  // Hands out the live set, not a copy: adding or removing an observation of this point changes it
  // under a caller who is walking it.
  IdSet& observers(Id mapPointId) override { return lookup(observers_, mapPointId); }

  const std::vector<Id>& mapPointIdList(Id keyFrameId) const override {
    return lookup(mapPointLists_, keyFrameId);
  }

  bool hasObservation(Id keyFrameId, Id mapPointId) const override {
    return observations_.count({keyFrameId, mapPointId}) != 0;
  }
  Observation& observation(Id keyFrameId, Id mapPointId) override {
    return lookup(observations_, ObservationKey{keyFrameId, mapPointId});
  }
  const Observation& observation(Id keyFrameId, Id mapPointId) const override {
    return lookup(observations_, ObservationKey{keyFrameId, mapPointId});
  }
  Observation* findObservation(Id keyFrameId, Id mapPointId) override {
    const auto found = observations_.find({keyFrameId, mapPointId});
    return found == observations_.end() ? nullptr : &found->second;
  }

  Observation& addObservation(Id keyFrameId, Id mapPointId) override {
    // For a pair already present the existing record comes back with its entries emptied, while
    // its distance and `distanceFixed` keep their values.
    const auto [found, inserted] = observations_.try_emplace({keyFrameId, mapPointId});
    Observation& observation = found->second;
    observation.mapPointId = mapPointId;
    observation.entries.clear();
    observers_[mapPointId].insert(keyFrameId);
    std::vector<Id>& list = mapPointLists_[keyFrameId];
    // A repeated addition must not list the map point twice.
    if (inserted) list.push_back(mapPointId);
    return observation;
  }

  void removeObservation(Id keyFrameId, Id mapPointId) override {
    // Both lookups come before the first change, so an unknown map point or key frame throws and
    // leaves the tables as they were.
    IdSet& observers = lookup(observers_, mapPointId);
    std::vector<Id>& list = lookup(mapPointLists_, keyFrameId);
    observers.erase(keyFrameId);
    list.erase(std::remove(list.begin(), list.end(), mapPointId), list.end());
    observations_.erase({keyFrameId, mapPointId});
    // `observers` refers to an entry that this call erases, so it must not be used afterwards.
    if (observers.empty()) removeMapPoint(mapPointId);
  }

  // --- Descriptors ---

  std::uint64_t descriptorLength() const override { return descriptorLength_; }

  bool hasDescriptors(Id mapPointId) const override {
    return !descriptorBanks_.at(mapPointId).active.empty();
  }

  Range<HashListCursor> descriptors(Id mapPointId) const override {
    return cursors<HashListCursor>(this, mapPointId, descriptorBanks_.at(mapPointId).active.size());
  }

  DescriptorView descriptorAt(Id mapPointId, std::uint64_t index) const override {
    const DescriptorBank& bank = descriptorBanks_.at(mapPointId);
    // `active` holds positions in `features`, and the same position times the descriptor length
    // gives the byte offset: position 2 with 32 bytes per descriptor starts at byte 64. An index
    // past the end throws.
    const std::int64_t position = bank.active.at(index);
    const FeatureRecord& feature = bank.features.at(static_cast<std::size_t>(position));
    return DescriptorView(
        feature, bank.bytes.data() + static_cast<std::uint64_t>(position) * bank.descriptorLength);
  }

  void resetDescriptors(Id mapPointId) override {
    // Creates the bank if the point has none. The map-wide descriptor length is not affected.
    DescriptorBank& bank = descriptorBanks_[mapPointId];
    bank.mapPointId = mapPointId;
    bank.descriptorLength = 0;
    bank.features.clear();
    bank.bytes.clear();
    bank.active.clear();
  }

  void addDescriptorFrom(Id mapPointId, const DescriptorView& view, std::uint64_t length) override {
    addDescriptor(mapPointId, view.feature, view.descriptorBytes(), length);
  }

  // Appends one descriptor to a bank that must already exist. The descriptors of one bank must
  // share one length, because descriptorAt computes offsets from the single length stored in the
  // bank.
  void addDescriptor(Id mapPointId, const FeatureRecord& feature, const std::uint8_t* bytes,
                     std::uint64_t length) override {
    DescriptorBank& bank = descriptorBanks_.at(mapPointId);
    descriptorLength_ = length;
    bank.descriptorLength = length;
    const std::uint64_t count = bank.features.size();
    // The bytes may be a descriptor of this very bank, which the resize below can move.
    const std::uint8_t* start = bank.bytes.data();
    // std::less gives a total order even for pointers into different arrays, where the built-in
    // comparison is unspecified.
    const std::less<const std::uint8_t*> before;
    const bool ownBytes = !before(bytes, start) && before(bytes, start + bank.bytes.size());
    // An offset stays meaningful when the resize moves the buffer; the pointer is rebuilt from it
    // afterwards.
    const std::size_t ownOffset = ownBytes ? static_cast<std::size_t>(bytes - start) : 0;
    // With two descriptors of 32 bytes stored, the buffer grows to 96 bytes and the new descriptor
    // fills bytes 64 to 95.
    bank.bytes.resize((count + 1) * length);
    if (ownBytes) bytes = bank.bytes.data() + ownOffset;
    // The length test keeps null pointers away from memmove, which does not accept them even for
    // zero bytes.
    if (length > 0) std::memmove(bank.bytes.data() + count * length, bytes, length);
    bank.features.push_back(feature);
    bank.active.push_back(static_cast<std::int64_t>(count));
  }

  void copyDescriptorsTo(Id mapPointId, SlamMap& target) const override {
    const DescriptorBank& bank = descriptorBanks_.at(mapPointId);
    // Both maps must be of this implementation; for another one the cast throws std::bad_cast. The
    // source bank is looked up first, so an unknown id also leaves the target unchanged.
    SlamMapImpl& destination = dynamic_cast<SlamMapImpl&>(target);
    destination.descriptorLength_ = descriptorLength_;
    destination.descriptorBanks_[mapPointId] = bank;
  }

  // --- AprilTag markers and detections ---

  bool hasMarker(Id tagId) const override { return markers_.count(tagId) != 0; }
  AprilTagMarker& marker(Id tagId) override { return markers_.at(tagId); }
  const AprilTagMarker& marker(Id tagId) const override { return markers_.at(tagId); }

  AprilTagMarker& addMarker(Id tagId) override {
    AprilTagMarker& marker = markers_[tagId];
    marker.id = tagId;
    markerObservers_[tagId] = IdSet();
    return marker;
  }

  void removeMarker(Id tagId) override {
    const IdSet& observers = lookup(markerObservers_, tagId);
    // dropDetections leaves the observer sets alone, which is what allows walking `observers`
    // here.
    for (const Id keyFrameId : observers) dropDetections(keyFrameId, tagId);
    markers_.erase(tagId);
    markerObservers_.erase(tagId);
  }

  Range<MarkerTable::iterator> markers() override { return {markers_.begin(), markers_.end()}; }
  Range<MarkerTable::const_iterator> markers() const override {
    return {markers_.begin(), markers_.end()};
  }
  std::uint64_t markerCount() const override { return markers_.size(); }

  Range<PtrListCursor> detectionsOf(Id keyFrameId) override {
    return cursors<PtrListCursor>(this, keyFrameId, lookup(detectionLists_, keyFrameId).size());
  }
  Range<ConstPtrListCursor> detectionsOf(Id keyFrameId) const override {
    return cursors<ConstPtrListCursor>(this, keyFrameId,
                                       lookup(detectionLists_, keyFrameId).size());
  }

  std::uint64_t markerObserverCount(Id tagId) const override {
    return lookup(markerObservers_, tagId).size();
  }

  bool hasDetection(Id keyFrameId, Id tagId, Id cameraIndex) const override {
    return detections_.count({keyFrameId, tagId, cameraIndex}) != 0;
  }
  AprilTagDetection& detection(Id keyFrameId, Id tagId, Id cameraIndex) override {
    return lookup(detections_, DetectionKey{keyFrameId, tagId, cameraIndex});
  }
  const AprilTagDetection& detection(Id keyFrameId, Id tagId, Id cameraIndex) const override {
    return lookup(detections_, DetectionKey{keyFrameId, tagId, cameraIndex});
  }

  AprilTagDetection& addDetection(Id keyFrameId, Id tagId, Id cameraIndex) override {
    const auto [found, inserted] = detections_.try_emplace({keyFrameId, tagId, cameraIndex});
    AprilTagDetection& detection = found->second;
    detection.tagId = tagId;
    detection.cameraIndex = cameraIndex;
    // A tag seen by several cameras of a key frame counts as one observer. Tag 4 in cameras 0 and
    // 1 of key frame 9 gives the pairs (4, 0) and (4, 1) but the observer set {9}.
    markerObservers_[tagId].insert(keyFrameId);
    std::vector<DetectionPair>& list = detectionLists_[keyFrameId];
    // A repeated addition must not list the pair twice.
    if (inserted) list.emplace_back(tagId, cameraIndex);
    return detection;
  }

  // Removes the tag's detections from all cameras of the key frame, and the marker too if no other
  // key frame observes it.
  void removeDetections(Id keyFrameId, Id tagId) override {
    IdSet& observers = lookup(markerObservers_, tagId);
    observers.erase(keyFrameId);
    dropDetections(keyFrameId, tagId);
    if (observers.empty()) removeMarker(tagId);
  }

  // --- Constraints and loop closures ---

  KeyFrameConstraint& addConstraint(Id fromId, Id toId) override {
    // Returns the stored constraint unchanged if there is one, otherwise a default record. The key
    // is directed: (3, 5) and (5, 3) are separate constraints.
    return constraints_[{fromId, toId}];
  }
  KeyFrameConstraint& constraint(Id fromId, Id toId) override {
    return constraints_.at({fromId, toId});
  }
  const KeyFrameConstraint& constraint(Id fromId, Id toId) const override {
    return constraints_.at({fromId, toId});
  }
  KeyFrameConstraint* findConstraint(Id fromId, Id toId) override {
    const auto found = constraints_.find({fromId, toId});
    return found == constraints_.end() ? nullptr : &found->second;
  }
  bool hasConstraint(Id fromId, Id toId) const override {
    return constraints_.count({fromId, toId}) != 0;
  }
  void removeConstraint(Id fromId, Id toId) override { constraints_.erase({fromId, toId}); }
  Range<ConstraintTable::iterator> constraints() override {
    return {constraints_.begin(), constraints_.end()};
  }

  LoopClosure& addLoopClosure(Id fromId, Id toId) override {
    // Links are grouped by their starting key frame, which makes loopClosuresOf a single lookup;
    // finding the links that lead to a key frame takes a walk over the groups, as in
    // removeKeyFrameRecords.
    LoopClosure& link = loopClosures_[fromId][toId];
    link.fromId = fromId;
    link.toId = toId;
    return link;
  }
  bool hasLoopClosure(Id fromId, Id toId) const override {
    const auto found = loopClosures_.find(fromId);
    return found != loopClosures_.end() && found->second.count(toId) != 0;
  }
  LoopClosure& loopClosure(Id fromId, Id toId) override { return loopClosures_[fromId][toId]; }
  Range<LoopClosureTable::iterator> loopClosuresOf(Id fromId) override {
    return rangeOr(loopClosures_, fromId, noLoopClosures_);
  }
  Range<LoopClosureTable::const_iterator> loopClosuresOf(Id fromId) const override {
    return rangeOr(loopClosures_, fromId, noLoopClosures_);
  }

  // --- Pose sources ---

  Range<PoseSourceList::iterator> poseSources(Id keyFrameId) override {
    return rangeOr(poseSources_, keyFrameId, noPoseSources_);
  }
  Range<PoseSourceList::const_iterator> poseSources(Id keyFrameId) const override {
    return rangeOr(poseSources_, keyFrameId, noPoseSources_);
  }
  PoseSource* appendPoseSource(Id keyFrameId) override {
    PoseSourceList& list = poseSources_[keyFrameId];
    list.emplace_back();
    // The pointer is meant for filling in the new element right away; a later append or removal
    // for this key frame may invalidate it.
    return &list.back();
  }
  void removeAllPoseSources(Id keyFrameId) override { poseSources_.erase(keyFrameId); }
  PoseSource* findPoseSource(Id keyFrameId, Id kind) override {
    const auto found = poseSources_.find(keyFrameId);
    if (found == poseSources_.end()) return nullptr;
    // With several sources of one kind, the one added first is returned.
    for (PoseSource& source : found->second) {
      if (source.kind == kind) return &source;
    }
    return nullptr;
  }
  void removePoseSources(Id keyFrameId, Id kind) override {
    const auto found = poseSources_.find(keyFrameId);
    if (found == poseSources_.end()) return;
    PoseSourceList& list = found->second;
    // Removes every source of this kind and keeps the others in order. A list left empty may stay
    // in the table, since it reads the same as no list.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const PoseSource& source) { return source.kind == kind; }),
               list.end());
  }

  // --- Side records of key frames ---

  bool hasDescriptorIndex(Id keyFrameId) const override {
    return descriptorIndices_.count(keyFrameId) != 0;
  }
  KeyFrameDescriptorIndex& descriptorIndex(Id keyFrameId) override {
    return descriptorIndices_.at(keyFrameId);
  }
  const KeyFrameDescriptorIndex& descriptorIndex(Id keyFrameId) const override {
    return descriptorIndices_.at(keyFrameId);
  }
  KeyFrameDescriptorIndex& addDescriptorIndex(Id keyFrameId) override {
    return descriptorIndices_[keyFrameId];
  }
  void removeDescriptorIndex(Id keyFrameId) override { descriptorIndices_.erase(keyFrameId); }

  bool hasMotion(Id keyFrameId) const override { return motions_.count(keyFrameId) != 0; }
  KeyFrameMotion& motion(Id keyFrameId) override { return motions_.at(keyFrameId); }
  const KeyFrameMotion& motion(Id keyFrameId) const override { return motions_.at(keyFrameId); }
  KeyFrameMotion& addMotion(Id keyFrameId) override { return motions_[keyFrameId]; }

  bool hasNaN() const override {
    for (const auto& [id, mapPoint] : mapPoints_) {
      if (mapPoint.position.hasNaN()) return true;
    }
    for (const auto& [id, keyFrame] : keyFrames_) {
      if (poseHasNaN(keyFrame.pose)) return true;
    }
    // The pending record keeps its old contents after a commit or discard, so its pose counts only
    // while the flag is set.
    return pendingActive_ && poseHasNaN(pending_.pose);
  }

  InertialState& addInertialState(Id keyFrameId) override { return inertialStates_[keyFrameId]; }
  bool hasInertialState(Id keyFrameId) const override {
    return inertialStates_.count(keyFrameId) != 0;
  }
  InertialState& inertialState(Id keyFrameId) override { return inertialStates_.at(keyFrameId); }
  const InertialState& inertialState(Id keyFrameId) const override {
    return inertialStates_.at(keyFrameId);
  }
  std::uint64_t inertialStateCount() const override { return inertialStates_.size(); }

  // --- The map prior ---

  LinearPrior& prior() override { return prior_; }
  std::vector<VariableKey>& priorVariables() override { return priorVariables_; }
  void setPrior(const LinearPrior& prior, const std::vector<VariableKey>& variables) override {
    prior_.kind = prior.kind;
    prior_.matrix = prior.matrix;
    prior_.vector = prior.vector;
    prior_.linearizationPoint = prior.linearizationPoint;
    // Replaces the variables along with the prior they belong to. clearPriorVariables later
    // empties just this list: hasPriorVariables() then turns false while prior() still returns the
    // old matrices.
    priorVariables_ = variables;
  }
  void clearPriorVariables() override { priorVariables_.clear(); }
  std::int32_t firstSessionKeyFrameId() const override { return firstSessionKeyFrameId_; }
  void setFirstSessionKeyFrameId(std::int32_t id) override { firstSessionKeyFrameId_ = id; }
  bool isAligned() const override { return aligned_; }
  void setAligned(bool aligned) override { aligned_ = aligned; }
  bool hasPriorVariables() const override { return !priorVariables_.empty(); }

  // --- Cursor resolution ---

  Observation& observationAt(Id keyFrameId, std::uint64_t index) override {
    // The cast is sound because this overload runs on a non-const map; the lookup itself is
    // written once, in the const version.
    return const_cast<Observation&>(std::as_const(*this).observationAt(keyFrameId, index));
  }
  const Observation& observationAt(Id keyFrameId, std::uint64_t index) const override {
    // Resolves a cursor in two steps: the index selects a map-point id from the key frame's list,
    // and the pair of ids selects the record. Since the position is looked up anew each time,
    // removing an observation shifts what later indexes refer to.
    const Id mapPointId = lookup(mapPointLists_, keyFrameId).at(index);
    return lookup(observations_, ObservationKey{keyFrameId, mapPointId});
  }
  AprilTagDetection& detectionAt(Id keyFrameId, std::uint64_t index) override {
    return const_cast<AprilTagDetection&>(std::as_const(*this).detectionAt(keyFrameId, index));
  }
  const AprilTagDetection& detectionAt(Id keyFrameId, std::uint64_t index) const override {
    // The list stores tag and camera, which together with the key frame form the full key of the
    // detection.
    const DetectionPair& pair = lookup(detectionLists_, keyFrameId).at(index);
    return lookup(detections_, DetectionKey{keyFrameId, pair.first, pair.second});
  }

 private:
  bool isPending(Id id, bool includePending) const {
    // The flag has to be tested as well as the id, because the pending record still carries its
    // last id after a commit or discard.
    return includePending && pendingActive_ && pending_.id == id;
  }

  // Removal of a key frame first looks up what it will empty, so that a key frame without lists
  // fails before anything changes.
  void requireKeyFrameLists(Id keyFrameId) const {
    // Called just for the exception a missing list raises; the result is not needed.
    lookup(mapPointLists_, keyFrameId);
    lookup(detectionLists_, keyFrameId);
  }

  // Takes the tag's pairs out of the key frame's detection list and erases their records; the
  // observer set is left to the caller.
  void dropDetections(Id keyFrameId, Id tagId) {
    const auto found = detectionLists_.find(keyFrameId);
    if (found == detectionLists_.end()) return;
    std::vector<DetectionPair>& list = found->second;
    // The records are erased while the pairs are still there, as the pairs supply the camera
    // indexes of the keys. For tag 4 the list (4, 0), (6, 0), (4, 1) shrinks to (6, 0).
    for (const DetectionPair& pair : list) {
      if (pair.first == tagId) detections_.erase({keyFrameId, tagId, pair.second});
    }
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const DetectionPair& pair) { return pair.first == tagId; }),
               list.end());
  }

  // The rest of a key frame's removal after its observations: its detections (a marker goes with
  // its last observer), loop closures from and to it, pose sources, side records and lists.
  void removeKeyFrameRecords(Id keyFrameId) {
    std::vector<DetectionPair>& detections = lookup(detectionLists_, keyFrameId);
    // Both branches end up in dropDetections for the front pair's tag, which removes its pairs
    // from this very list, so the loop gets shorter with each pass and ends.
    while (!detections.empty()) {
      const Id tagId = detections.front().first;
      const auto observers = markerObservers_.find(tagId);
      // If this key frame is the sole observer, the marker itself is removed, and its detections
      // with it. Otherwise the marker stays and loses this observer.
      if (observers != markerObservers_.end() && observers->second.size() == 1 &&
          observers->second.contains(keyFrameId)) {
        removeMarker(tagId);
      } else {
        if (observers != markerObservers_.end()) observers->second.erase(keyFrameId);
        dropDetections(keyFrameId, tagId);
      }
    }
    loopClosures_.erase(keyFrameId);
    // The first erasure covers the links that start at the key frame; this walk covers those that
    // lead to it. A group left empty is dropped, and the iterator returned by erase continues the
    // walk without touching the erased entry.
    for (auto links = loopClosures_.begin(); links != loopClosures_.end();) {
      links->second.erase(keyFrameId);
      links = links->second.empty() ? loopClosures_.erase(links) : std::next(links);
    }
    poseSources_.erase(keyFrameId);
    descriptorIndices_.erase(keyFrameId);
    motions_.erase(keyFrameId);
    inertialStates_.erase(keyFrameId);
    mapPointLists_.erase(keyFrameId);
    // Stays until the end because `detections` above is a reference into this table.
    detectionLists_.erase(keyFrameId);
  }

  // The length given with the most recent addition to any bank, or taken over by a copy from
  // another map. Each bank also stores its own, which a reset sets to 0.
  std::uint64_t descriptorLength_ = 0;
  bool pendingActive_ = false;
  // Meaningful only while `pendingActive_` is set.
  KeyFrame pending_;
  KeyFrameTable keyFrames_;
  MapPointTable mapPoints_;
  MarkerTable markers_;
  CameraTable cameras_;
  std::map<Id, LoopClosureTable> loopClosures_;
  ConstraintTable constraints_;
  std::unordered_map<Id, PoseSourceList> poseSources_;
  std::map<Id, KeyFrameDescriptorIndex> descriptorIndices_;
  std::map<Id, KeyFrameMotion> motions_;
  // Never filled: the ranges of ids without links or pose sources.
  LoopClosureTable noLoopClosures_;
  PoseSourceList noPoseSources_;
  std::map<Id, InertialState> inertialStates_;
  LinearPrior prior_;
  std::vector<VariableKey> priorVariables_;
  bool aligned_ = false;
  Id firstSessionKeyFrameId_ = 0;
  std::unordered_map<Id, IdSet> observers_;
  // Kept in order of insertion; the index of a cursor is a position in this list.
  std::unordered_map<Id, std::vector<Id>> mapPointLists_;
  std::unordered_map<ObservationKey, Observation, ObservationKeyHash> observations_;
  // A flat hash map moves its values when it grows, so a reference to a bank must not be held
  // across the creation of another one.
  absl::flat_hash_map<Id, DescriptorBank> descriptorBanks_;
  std::unordered_map<Id, IdSet> markerObservers_;
  std::unordered_map<Id, std::vector<DetectionPair>> detectionLists_;
  std::unordered_map<DetectionKey, AprilTagDetection, DetectionKeyHash> detections_;
  // Scratch space of the removals and of sortedObservers, reused so that they allocate nothing
  // once warmed up.
  IdSet orphans_;
  IdSet affectedKeyFrames_;
  IdSet singlePoint_;
  std::vector<Id> sortedObservers_;
};

}  // namespace

// The order of the two key frames does not matter, since the absolute time difference is compared.
// Both must belong to the current session, that is, have ids from the first session id upwards.
// Times 10.0 and 12.5 pass for 3 seconds but not for 2.5, as the limit itself is excluded.
bool SlamMap::recentlyBefore(const KeyFrame& a, const KeyFrame& b, double seconds) const {
  const std::int32_t first = firstSessionKeyFrameId();
  return a.id >= first && b.id >= first && std::abs(a.time - b.time) < seconds;
}

std::unique_ptr<SlamMap> SlamMap::create() { return std::make_unique<SlamMapImpl>(); }

}  // namespace slam
