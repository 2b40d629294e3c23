// Seeded random sequences of the operations that the map's callers perform, each followed by the
// map's own consistency check and a comparison with a plain model of the map that this test keeps
// itself: the keys of every table, chain links, lists, observer sets, descriptor banks, and that
// nothing of a removed key frame or map point is left behind.

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;
using Id = std::int32_t;
using Pair = std::pair<Id, Id>;

// Stands for "no key frame" in the model, where the map has a null previous pointer; idOf()
// translates. Ids start at 1 in this test, so -1 cannot collide with one.
constexpr Id kNone = -1;
// Never used as an id.
constexpr Id kAbsent = 999999;
// With 6 tags and 2 cameras a key frame can hold at most 12 detections, so repeated detections and
// markers shared by several key frames come up often.
constexpr Id kTagCount = 6;
constexpr Id kCameraCount = 2;
constexpr std::uint64_t kDescriptorLength = 8;
constexpr int kOperations = 20000;

// The map as plain containers, changed by the model's own reading of each operation.
struct Model {
  struct KeyFrameState {
    double time = 0.0;
    Id previous = kNone;
  };
  struct Link {
    Id fromId = 0;
    Id toId = 0;
    double score = 1.0;
  };

  std::map<Id, KeyFrameState> keyFrames;
  // A pending key frame stays out of keyFrames until its commit, but its lists, observations,
  // detections and constraints are stored in the common tables under its id from the start.
  // pendingId and pending mean something only while pendingActive is true.
  bool pendingActive = false;
  Id pendingId = 0;
  KeyFrameState pending;
  std::set<Id> mapPoints;
  // The inverse of lists: key frame k is in observers[p] exactly when p is in lists[k] and
  // observations holds {k, p}, so a removal has to change all three. Live points and key frames
  // have an entry even when it is empty, because the entries are read with at(), which throws for
  // a missing key.
  std::map<Id, std::set<Id>> observers;
  // Vectors, because compare() checks the order too: points stand in the order of their first
  // observation, and a removal keeps the order of the rest.
  std::map<Id, std::vector<Id>> lists;
  std::map<Pair, float> observations;             // distance
  std::map<Id, std::vector<std::uint8_t>> banks;  // first byte of each descriptor
  std::uint64_t descriptorLength = 0;
  std::set<Id> markers;
  // Between operations a marker has at least one observer: it enters together with a detection and
  // leaves with its last observer.
  std::map<Id, std::set<Id>> markerObservers;
  std::map<Id, std::vector<Pair>> detectionLists;
  std::set<std::tuple<Id, Id, Id>> detections;
  std::map<Pair, std::int32_t> constraints;  // kind
  std::map<Pair, Link> loopClosures;
  std::map<Id, std::vector<std::int32_t>> poseSources;  // kinds
  std::set<Id> descriptorIndices;
  std::set<Id> motions;
  std::set<Id> inertialStates;
  std::int32_t priorKind = 0;
  // Only setPrior, clearPriorVariables and clear change this list; removing a key frame leaves it
  // as it is.
  std::vector<VariableKey> priorVariables;
  bool aligned = false;

  // Committed key frames and the pending one.
  std::vector<Id> liveKeyFrames() const {
    std::vector<Id> ids;
    for (const auto& [id, state] : keyFrames) ids.push_back(id);
    if (pendingActive) ids.push_back(pendingId);
    return ids;
  }

  // The pending id is tested first because keyFrames does not hold it yet. An id that is neither
  // pending nor committed makes at() throw.
  KeyFrameState& state(Id id) {
    return pendingActive && id == pendingId ? pending : keyFrames.at(id);
  }

  // Works in two passes: it first erases the observations and collects the key frames that saw any
  // of the points, then filters each of their lists once. If key frame 2 lists 4, 5, 6 and points
  // 4 and 6 go, its list becomes 5. The observer sets lead to the key frames, so they are erased
  // last. The ids must exist, or at() throws.
  void removeMapPoints(const std::set<Id>& ids) {
    std::set<Id> affected;
    for (const Id point : ids) {
      for (const Id keyFrame : observers.at(point)) {
        observations.erase({keyFrame, point});
        affected.insert(keyFrame);
      }
    }
    for (const Id keyFrame : affected) {
      std::vector<Id>& list = lists.at(keyFrame);
      list.erase(std::remove_if(list.begin(), list.end(), [&](Id p) { return ids.count(p) != 0; }),
                 list.end());
    }
    for (const Id point : ids) {
      mapPoints.erase(point);
      observers.erase(point);
      banks.erase(point);
    }
  }

  void removeObservation(Id keyFrame, Id point) {
    observers.at(point).erase(keyFrame);
    std::vector<Id>& list = lists.at(keyFrame);
    list.erase(std::remove(list.begin(), list.end(), point), list.end());
    observations.erase({keyFrame, point});
    // A removal never leaves a point without observers behind; only a point that has not been
    // observed yet may have none. Its observer set is empty by now, so no other list is touched.
    if (observers.at(point).empty()) removeMapPoints({point});
  }

  void removeKeyFrameObservations(Id keyFrame) {
    // Points that only this key frame still saw. If key frames 1 and 2 see point 4 and only 2 sees
    // point 5, clearing 2 keeps 4 and removes 5.
    std::set<Id> orphans;
    for (const Id point : lists.at(keyFrame)) {
      observations.erase({keyFrame, point});
      observers.at(point).erase(keyFrame);
      if (observers.at(point).empty()) orphans.insert(point);
    }
    // Emptied but not erased, since the key frame may stay in the map and is then expected to
    // return an empty list. removeKeyFrameRecords erases the entry.
    lists.at(keyFrame).clear();
    if (!orphans.empty()) removeMapPoints(orphans);
  }

  // Drops the detections of one tag in one key frame, whatever the camera. It leaves
  // markerObservers to the caller, because removeMarker iterates over that very set while calling
  // this.
  void dropDetections(Id keyFrame, Id tag) {
    std::vector<Pair>& list = detectionLists.at(keyFrame);
    for (const Pair& pair : list) {
      if (pair.first == tag) detections.erase({keyFrame, tag, pair.second});
    }
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Pair& p) { return p.first == tag; }),
        list.end());
  }

  void removeMarker(Id tag) {
    for (const Id keyFrame : markerObservers.at(tag)) dropDetections(keyFrame, tag);
    markers.erase(tag);
    markerObservers.erase(tag);
  }

  void removeDetections(Id keyFrame, Id tag) {
    markerObservers.at(tag).erase(keyFrame);
    // The key frame has just left the observer set, so removeMarker would no longer reach its
    // detections; they have to be dropped here.
    dropDetections(keyFrame, tag);
    if (markerObservers.at(tag).empty()) removeMarker(tag);
  }

  // Detections (markers go with their last observer), loop closures, pose sources, side records and
  // lists of a key frame that leaves the map.
  void removeKeyFrameRecords(Id keyFrame) {
    // A copy, because removeMarker ends up in dropDetections, which erases from this key frame's
    // list during the loop.
    const std::vector<Pair> pairs = detectionLists.at(keyFrame);
    for (const Pair& pair : pairs) {
      const Id tag = pair.first;
      // A tag appears once per camera. With {2, 0} and {2, 1}, the first pair may remove marker 2
      // altogether, and the second then finds it gone.
      if (markerObservers.count(tag) == 0) continue;
      if (markerObservers.at(tag) == std::set<Id>{keyFrame}) {
        removeMarker(tag);
      } else {
        markerObservers.at(tag).erase(keyFrame);
      }
    }
    // The pairs still listed belong to markers that other key frames see; removeMarker has already
    // dropped the others.
    for (const Pair& pair : detectionLists.at(keyFrame)) {
      detections.erase({keyFrame, pair.first, pair.second});
    }
    // Either end may be the key frame, so links that lead to it from elsewhere go too. The loop
    // header has no step: erase returns the following element, and next is taken only for links
    // that stay.
    for (auto link = loopClosures.begin(); link != loopClosures.end();) {
      const bool touches = link->first.first == keyFrame || link->first.second == keyFrame;
      link = touches ? loopClosures.erase(link) : std::next(link);
    }
    poseSources.erase(keyFrame);
    descriptorIndices.erase(keyFrame);
    motions.erase(keyFrame);
    inertialStates.erase(keyFrame);
    // Callers run removeKeyFrameObservations first, because it reads lists.at(keyFrame) and would
    // throw once this entry is gone.
    lists.erase(keyFrame);
    detectionLists.erase(keyFrame);
  }

  void discardPending() {
    removeKeyFrameObservations(pendingId);
    // A pending key frame is the end of the chain, so the link from its predecessor is the only
    // chain link that can carry a constraint.
    if (pending.previous != kNone) constraints.erase({pending.previous, pendingId});
    removeKeyFrameRecords(pendingId);
    pendingActive = false;
  }

  // The successor of a committed key frame: the pending key frame that follows it, else the next
  // committed key frame that has a predecessor.
  KeyFrameState* successor(Id keyFrame, Id& successorId) {
    // Looked at first, because the search below covers only committed key frames. successorId is
    // written only when a successor is found, so callers start it at kNone.
    if (pendingActive && pending.previous == keyFrame) {
      successorId = pendingId;
      return &pending;
    }
    // Removed ids leave gaps, so the successor is the next higher id present: 8 may follow 5.
    const auto next = keyFrames.upper_bound(keyFrame);
    if (next == keyFrames.end() || next->second.previous == kNone) return nullptr;
    successorId = next->first;
    return &next->second;
  }

  // False when both chain links carry a constraint: the map refuses, and nothing changes.
  bool removeCommitted(Id keyFrame) {
    Id successorId = kNone;
    KeyFrameState* next = successor(keyFrame, successorId);
    const Id predecessor = keyFrames.at(keyFrame).previous;
    const bool outgoing = next != nullptr && constraints.count({keyFrame, successorId}) != 0;
    const bool incoming = predecessor != kNone && constraints.count({predecessor, keyFrame}) != 0;
    // Decided before the first change, so that a refusal leaves the model untouched.
    if (outgoing && incoming) return false;
    if (next != nullptr) {
      // The neighbours are joined across the gap: in a chain 3, 5, 8, removing 5 makes 3 the
      // predecessor of 8, and the new link starts without a chain constraint taken over from the
      // old ones. When the first key frame goes, predecessor is kNone and its successor becomes
      // the first.
      next->previous = predecessor;
      constraints.erase({keyFrame, successorId});
    }
    if (incoming) constraints.erase({predecessor, keyFrame});
    removeKeyFrameObservations(keyFrame);
    removeKeyFrameRecords(keyFrame);
    keyFrames.erase(keyFrame);
    return true;
  }

  // Starts from a fresh Model and puts back the two values that clearing the map is expected to
  // keep, the descriptor length and the kind of the prior. A pending key frame goes as well.
  void clear() {
    const std::uint64_t length = descriptorLength;
    const std::int32_t kind = priorKind;
    *this = Model();
    descriptorLength = length;
    priorKind = kind;
  }
};

// Holds the real map and the model and changes both in step. An operation names itself in
// operation_, draws its arguments from the model, calls the map and then makes the same change in
// the model. When the model has nothing to act on, the operation returns early. Random values come
// from random_ alone, so a seed repeats its sequence as long as the standard library, whose
// distributions are not portable, stays the same.
class MapSequence {
 public:
  explicit MapSequence(unsigned seed) : random_(seed) {}

  void run(int operations) {
    for (int i = 0; i < operations; ++i) {
      // Taken before the step, so that checkRemoved can work out afterwards what the step removed,
      // including points that went only because they lost their last observer.
      const std::vector<Id> liveKeyFrames = model_.liveKeyFrames();
      const std::set<Id> livePoints = model_.mapPoints;
      step();
      // Stops at the first failure; later steps would start from a map and a model that no longer
      // agree, and their messages would bury the cause.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "operation " << i << ": " << operation_;
        return;
      }
      try {
        queries_->checkConsistency(*map_);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "consistency check after operation " << i << " (" << operation_
                      << "): " << error.what();
        return;
      }
      compare();
      checkRemoved(liveKeyFrames, livePoints);
      // crossCheck asks about every pair of live key frame and map point, so it runs only on steps
      // 0, 16, 32 and so on.
      if (i % 16 == 0) crossCheck();
      // An ASSERT inside compare() returns from compare() only, so the run has to query the
      // failure state itself in order to stop.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "after operation " << i << ": " << operation_;
        return;
      }
      // Reached only when the checks have passed. Steps that found nothing to act on are counted
      // as well.
      ++counts_[operation_];
      largestKeyFrames_ = std::max(largestKeyFrames_, map_->keyFrameCount());
      largestMapPoints_ = std::max(largestMapPoints_, map_->mapPointCount());
    }
  }

  const std::map<std::string, int>& counts() const { return counts_; }
  std::uint64_t largestKeyFrameCount() const { return largestKeyFrames_; }
  std::uint64_t largestMapPointCount() const { return largestMapPoints_; }
  std::uint64_t keyFrameCount() const { return map_->keyFrameCount(); }

 private:
  // Both ends are included: uniform(0, 3) yields four different values. real() leaves out its
  // upper end.
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  bool chance(double probability) { return real(0.0, 1.0) < probability; }

  template <class Container>
  auto pick(const Container& container) {
    // The container must not be empty, or the range would be 0 to -1. The element is returned by
    // value, so a key drawn here stays usable after the model has erased its entry.
    auto it = container.begin();
    std::advance(it, uniform(0, static_cast<int>(container.size()) - 1));
    return *it;
  }

  // A key frame with lists: committed or pending; kNone when there is none.
  Id anyKeyFrame() {
    const std::vector<Id> ids = model_.liveKeyFrames();
    return ids.empty() ? kNone : pick(ids);
  }
  Id newestCommitted() const {
    // Ids only rise and the map is sorted by id, so the last entry is the newest.
    return model_.keyFrames.empty() ? kNone : model_.keyFrames.rbegin()->first;
  }

  void step() {
    const bool pending = model_.pendingActive;
    const std::size_t committed = model_.keyFrames.size();
    // Removal gains weight as the chain grows: 0.5 up to 8 committed key frames, 3 up to 24, and
    // 12 beyond. The map can fill up at first, and growth is then held back.
    const double removals = committed > 24 ? 12.0 : committed > 8 ? 3.0 : 0.5;
    // The weights also guard preconditions. The model has room for one pending key frame, so begin
    // has weight 0 while there is one, and commit and discard have weight 0 while there is none.
    const std::vector<std::pair<double, std::function<void()>>> operations = {
        {pending ? 0.0 : 6.0, [&] { begin(); }},
        {pending ? 5.0 : 0.0, [&] { commit(); }},
        {pending ? 1.0 : 0.0, [&] { discard(); }},
        {3.0, [&] { addMapPoint(); }},
        {20.0, [&] { addObservation(); }},
        {4.0, [&] { removeObservation(); }},
        {2.0, [&] { removeMapPoints(); }},
        {0.5, [&] { removeKeyFrameObservations(); }},
        {6.0, [&] { addDescriptor(); }},
        {0.5, [&] { resetDescriptors(); }},
        {3.0, [&] { addDetection(); }},
        {1.0, [&] { removeDetections(); }},
        {0.5, [&] { removeMarker(); }},
        {4.0, [&] { addConstraint(); }},
        {2.0, [&] { removeConstraint(); }},
        {2.0, [&] { addLoopClosure(); }},
        {3.0, [&] { changePoseSources(); }},
        {3.0, [&] { changeSideRecords(); }},
        {0.5, [&] { changePrior(); }},
        {removals, [&] { removeKeyFrame(); }},
        {pending ? 0.3 : 0.0, [&] { removePendingKeyFrame(); }},
        {0.01, [&] { clear(); }},
        {1.5, [&] { failLookup(); }},
    };
    double total = 0.0;
    for (const auto& [weight, call] : operations) total += weight;
    // A weighted draw: weights are subtracted until the rest falls inside one. With nothing
    // pending the list begins 6, 0, 0, 3, so a draw of 7.2 leaves 1.2 after begin, passes the two
    // zeros and lands in addMapPoint. The rest never drops below 0, so an entry of weight 0 cannot
    // be chosen.
    double draw = real(0.0, total);
    for (const auto& [weight, call] : operations) {
      if (draw < weight) {
        call();
        return;
      }
      draw -= weight;
    }
    // Reached only if rounding leaves a rest behind the last weight. failLookup does not change
    // the model, so it can follow any state.
    operations.back().second();
  }

  void begin() {
    operation_ = "beginKeyFrame";
    // Ids come from a counter that clear() does not reset, so a removed id never returns and
    // checkRemoved can expect it to be absent.
    const Id id = nextKeyFrame_++;
    // Some key frames share their predecessor's time.
    time_ += chance(0.1) ? 0.0 : real(0.01, 1.0);
    // kNone while nothing is committed: the map's previous pointer is then left alone, and no
    // chain constraint is written.
    const Id previous = newestCommitted();
    map_->beginKeyFrame(id)->time = time_;
    if (previous != kNone) map_->setPreviousKeyFrame(id, previous);
    model_.pendingActive = true;
    model_.pendingId = id;
    model_.pending = {time_, previous};
    // operator[] creates the entries now, since observations and detections may arrive before the
    // commit and are stored through at().
    model_.lists[id].clear();
    model_.detectionLists[id].clear();
    if (previous != kNone && chance(0.6)) setConstraint(previous, id);
  }

  void commit() {
    operation_ = "commitPendingKeyFrame";
    EXPECT_EQ(map_->commitPendingKeyFrame().id, model_.pendingId);
    // Only the chain state moves; everything else is already stored under the id.
    model_.keyFrames[model_.pendingId] = model_.pending;
    model_.pendingActive = false;
  }

  void discard() {
    operation_ = "discardPendingKeyFrame";
    map_->discardPendingKeyFrame();
    model_.discardPending();
  }

  void removePendingKeyFrame() {
    operation_ = "removeKeyFrame(pending)";
    map_->removeKeyFrame(model_.pendingId, true);
    // Removing the pending id is expected to leave the same state as discarding it, so both share
    // one model path.
    model_.discardPending();
  }

  void addMapPoint() {
    operation_ = "addMapPoint";
    const Id id = nextMapPoint_++;
    // The id doubles as the x coordinate, which lets compare() notice a position stored under the
    // wrong point.
    map_->addMapPoint(id).position = Eigen::Vector3d(id, 0, 0);
    model_.mapPoints.insert(id);
    // These two lines look like plain reads, but operator[] creates the empty observer set and
    // bank that later at() calls need.
    model_.observers[id];
    model_.banks[id];
  }

  void addObservation() {
    operation_ = "addObservation";
    const Id keyFrame = anyKeyFrame();
    if (keyFrame == kNone) return;
    if (model_.mapPoints.empty() || chance(0.2)) addMapPoint();
    // addMapPoint may have put its own name here, so the name is set again for messages and
    // counts.
    operation_ = "addObservation";
    const Id point = pick(model_.mapPoints);
    // Read before the model changes, because it decides whether the point is appended to the list;
    // a repeated pair must not be listed twice.
    const bool repeated = model_.observations.count({keyFrame, point}) != 0;
    Observation& observation = map_->addObservation(keyFrame, point);
    EXPECT_EQ(observation.mapPointId, point);
    EXPECT_TRUE(observation.entries.empty());
    const int entries = uniform(1, 2);
    for (int e = 0; e < entries; ++e) {
      observation.entries.push_back({uniform(0, kCameraCount - 1), 1.0f, 2.0f});
    }
    if (repeated) {
      // A repeated addition keeps the distance.
      EXPECT_EQ(observation.distance, model_.observations.at({keyFrame, point}));
    } else {
      observation.distance = static_cast<float>(uniform(-1, 20));
      model_.observations[{keyFrame, point}] = observation.distance;
      model_.lists.at(keyFrame).push_back(point);
    }
    model_.observers.at(point).insert(keyFrame);
  }

  void removeObservation() {
    operation_ = "removeObservation";
    if (model_.observations.empty()) return;
    const Pair key = pick(model_.observations).first;
    map_->removeObservation(key.first, key.second);
    model_.removeObservation(key.first, key.second);
  }

  void removeMapPoints() {
    if (model_.mapPoints.empty()) return;
    std::set<Id> ids;
    const int count = chance(0.5) ? 1 : uniform(1, 3);
    // The same point can be drawn twice, and the set merges the repeats: draws of 7, 7, 9 remove
    // two points. If one id is left, the single-point call is used.
    for (int i = 0; i < count; ++i) ids.insert(pick(model_.mapPoints));
    if (ids.size() == 1) {
      operation_ = "removeMapPoint";
      map_->removeMapPoint(*ids.begin());
    } else {
      operation_ = "removeMapPoints";
      map_->removeMapPoints(IdSet(ids.begin(), ids.end()));
    }
    model_.removeMapPoints(ids);
  }

  void removeKeyFrameObservations() {
    operation_ = "removeKeyFrameObservations";
    const Id keyFrame = anyKeyFrame();
    if (keyFrame == kNone) return;
    map_->removeKeyFrameObservations(keyFrame);
    model_.removeKeyFrameObservations(keyFrame);
  }

  void addDescriptor() {
    operation_ = "addDescriptor";
    if (model_.mapPoints.empty()) return;
    const Id point = pick(model_.mapPoints);
    std::array<std::uint8_t, kDescriptorLength> bytes{};
    bytes[0] = static_cast<std::uint8_t>(uniform(0, 255));
    FeatureRecord feature;
    // The byte goes into both the descriptor and its feature, so compare() can tell whether the
    // map still pairs them correctly: a first byte of 200 must come with a logScale of 200.
    feature.logScale = bytes[0];
    map_->addDescriptor(point, feature, bytes.data(), kDescriptorLength);
    model_.banks.at(point).push_back(bytes[0]);
    // Changes the value only the first time, from 0 to 8. Emptying the banks or clearing the map
    // does not bring back 0.
    model_.descriptorLength = kDescriptorLength;
  }

  void resetDescriptors() {
    operation_ = "resetDescriptors";
    if (model_.mapPoints.empty()) return;
    const Id point = pick(model_.mapPoints);
    map_->resetDescriptors(point);
    // The bank stays as an empty entry, since the point is still alive; only removing the point
    // erases it.
    model_.banks.at(point).clear();
  }

  void addDetection() {
    operation_ = "addDetection";
    const Id keyFrame = anyKeyFrame();
    if (keyFrame == kNone) return;
    const Id tag = uniform(0, kTagCount - 1);
    const Id camera = uniform(0, kCameraCount - 1);
    if (model_.markers.count(tag) == 0) {
      map_->addMarker(tag);
      model_.markers.insert(tag);
      model_.markerObservers[tag].clear();
    }
    AprilTagDetection& detection = map_->addDetection(keyFrame, tag, camera);
    EXPECT_EQ(detection.tagId, tag);
    EXPECT_EQ(detection.cameraIndex, camera);
    // insert reports whether the triple is new, so a repeated detection does not lengthen the
    // list.
    if (model_.detections.insert({keyFrame, tag, camera}).second) {
      model_.detectionLists.at(keyFrame).emplace_back(tag, camera);
    }
    model_.markerObservers.at(tag).insert(keyFrame);
  }

  void removeDetections() {
    operation_ = "removeDetections";
    if (model_.detections.empty()) return;
    // The draw is by triple, but the removal covers the tag in all cameras: with {4, 2, 0} and {4,
    // 2, 1} present, drawing either one removes both.
    const auto [keyFrame, tag, camera] = pick(model_.detections);
    map_->removeDetections(keyFrame, tag);
    model_.removeDetections(keyFrame, tag);
  }

  void removeMarker() {
    operation_ = "removeMarker";
    if (model_.markers.empty()) return;
    const Id tag = pick(model_.markers);
    map_->removeMarker(tag);
    model_.removeMarker(tag);
  }

  // A constraint of a random kind, written through its kind's setter.
  void setConstraint(Id from, Id to) {
    KeyFrameConstraint& constraint = map_->addConstraint(from, to);
    // The model stores the drawn number itself, so compare() also checks that each setter writes
    // the tag this switch assumes for it. The default branch takes the one number that the named
    // cases leave.
    const std::int32_t kind = uniform(1, 4);
    switch (kind) {
      case KeyFrameConstraint::RELATIVE_POSE:
        constraint.setRelativePose(util::Transform::identity(), {});
        break;
      case KeyFrameConstraint::POSE_TRAIL_LINK:
        constraint.setPoseTrailPayload({});
        break;
      case KeyFrameConstraint::IMU_FACTOR:
        constraint.setImuPayload({});
        break;
      default:
        constraint.setPriorPayload({});
        break;
    }
    model_.constraints[{from, to}] = kind;
  }

  // Mostly chain links, sometimes between any two key frames.
  void addConstraint() {
    operation_ = "addConstraint";
    const Id keyFrame = anyKeyFrame();
    if (keyFrame == kNone) return;
    const Id previous = model_.state(keyFrame).previous;
    if (previous != kNone && chance(0.8)) {
      setConstraint(previous, keyFrame);
    } else {
      const Id other = anyKeyFrame();
      // The smaller id comes first in the key, so 9 and 4 give {4, 9}. Both draws may hit the same
      // key frame, which gives a constraint from it to itself.
      setConstraint(std::min(keyFrame, other), std::max(keyFrame, other));
    }
  }

  void removeConstraint() {
    operation_ = "removeConstraint";
    if (model_.constraints.empty()) return;
    const Pair key = pick(model_.constraints).first;
    map_->removeConstraint(key.first, key.second);
    model_.constraints.erase(key);
  }

  void addLoopClosure() {
    const Id from = anyKeyFrame();
    const Id to = anyKeyFrame();
    // Both draws use the same list, so to is kNone exactly when from is, and one test is enough.
    if (from == kNone) return;
    // operator[] adds a missing link with ids 0 and score 1.0, which is what the find-or-insert
    // branch below expects of the map. An existing link is returned unchanged.
    Model::Link& link = model_.loopClosures[{from, to}];
    if (chance(0.9)) {
      operation_ = "addLoopClosure";
      map_->addLoopClosure(from, to).score = link.score = real(-0.5, 1.5);
      link.fromId = from;
      link.toId = to;
    } else {
      // The find-or-insert access leaves a new link's ids 0.
      operation_ = "loopClosure";
      map_->loopClosure(from, to);
    }
  }

  void changePoseSources() {
    const Id keyFrame = anyKeyFrame();
    if (keyFrame == kNone) return;
    const std::int32_t kind = uniform(1, 4);
    // This may add an empty entry even if nothing is appended. compare() treats an empty entry and
    // a missing one alike.
    std::vector<std::int32_t>& kinds = model_.poseSources[keyFrame];
    // The second draw is made only when the first fails, so the three branches have chances of
    // 0.7, 0.3 * 0.8 = 0.24 and 0.06.
    if (chance(0.7)) {
      operation_ = "appendPoseSource";
      map_->appendPoseSource(keyFrame)->kind = kind;
      kinds.push_back(kind);
    } else if (chance(0.8)) {
      operation_ = "removePoseSources";
      map_->removePoseSources(keyFrame, kind);
      kinds.erase(std::remove(kinds.begin(), kinds.end(), kind), kinds.end());
    } else {
      operation_ = "removeAllPoseSources";
      map_->removeAllPoseSources(keyFrame);
      // kinds refers into the erased entry and must not be used after this line.
      model_.poseSources.erase(keyFrame);
    }
  }

  void changeSideRecords() {
    const Id keyFrame = anyKeyFrame();
    if (keyFrame == kNone) return;
    // Nothing is checked beforehand, so a record may be added twice or a missing one removed. The
    // model's sets absorb both, and the map is expected to do the same.
    switch (uniform(0, 3)) {
      case 0:
        operation_ = "addDescriptorIndex";
        map_->addDescriptorIndex(keyFrame);
        model_.descriptorIndices.insert(keyFrame);
        break;
      case 1:
        operation_ = "removeDescriptorIndex";
        map_->removeDescriptorIndex(keyFrame);
        model_.descriptorIndices.erase(keyFrame);
        break;
      case 2:
        operation_ = "addMotion";
        map_->addMotion(keyFrame);
        model_.motions.insert(keyFrame);
        break;
      default:
        operation_ = "addInertialState";
        map_->addInertialState(keyFrame);
        model_.inertialStates.insert(keyFrame);
        break;
    }
  }

  void changePrior() {
    switch (uniform(0, 2)) {
      case 0: {
        operation_ = "setPrior";
        LinearPrior prior;
        prior.kind = uniform(0, 1);
        prior.matrix = Eigen::MatrixXd::Ones(uniform(1, 3), uniform(1, 3));
        std::vector<VariableKey> variables;
        // The variables stand in rising id order, and compare() expects the map to return them
        // that way. None may be drawn, in which case hasPriorVariables() has to be false.
        for (const Id id : model_.liveKeyFrames()) {
          if (chance(0.3)) variables.push_back({VariableKind::KEY_FRAME, id});
        }
        map_->setPrior(prior, variables);
        model_.priorKind = prior.kind;
        model_.priorVariables = variables;
        break;
      }
      case 1:
        operation_ = "clearPriorVariables";
        map_->clearPriorVariables();
        model_.priorVariables.clear();
        break;
      default:
        operation_ = "setAligned";
        model_.aligned = chance(0.5);
        map_->setAligned(model_.aligned);
        break;
    }
  }

  // A committed key frame anywhere in the chain. When both of its chain links carry a constraint
  // the removal is refused first (nothing changes), then the outgoing one is thinned out as a
  // merge would.
  void removeKeyFrame() {
    operation_ = "removeKeyFrame";
    if (model_.keyFrames.empty()) return;
    const Id keyFrame = pick(model_.keyFrames).first;
    Id successorId = kNone;
    Model::KeyFrameState* successor = model_.successor(keyFrame, successorId);
    const Id predecessor = model_.keyFrames.at(keyFrame).previous;
    // The same conditions as in Model::removeCommitted, worked out here first so that the test
    // knows which answer to expect from the map.
    const bool outgoing = successor != nullptr && model_.constraints.count({keyFrame, successorId});
    const bool incoming = predecessor != kNone && model_.constraints.count({predecessor, keyFrame});
    if (outgoing && incoming) {
      if (chance(0.5)) {
        operation_ = "removeKeyFrame refused";
        // The model is left alone on this path, so the comparison after the step shows whether the
        // refused call changed anything in the map.
        EXPECT_EQ(errorOf([&] { map_->removeKeyFrame(keyFrame, false); }), "Quorlis error: x:1211");
        return;
      }
      // With the outgoing constraint gone, at most one chain link still carries one, and both the
      // map and removeCommitted accept the removal.
      map_->removeConstraint(keyFrame, successorId);
      model_.constraints.erase({keyFrame, successorId});
    }
    // The flag is random and the model ignores it: for a committed key frame it must make no
    // difference to the result.
    map_->removeKeyFrame(keyFrame, chance(0.5));
    EXPECT_TRUE(model_.removeCommitted(keyFrame));
  }

  void clear() {
    operation_ = "clear";
    // With a weight of 0.01 in a total of roughly 63 to 75, this comes up about three times in
    // 20000 steps, and the test does not require it to occur.
    map_->clear();
    model_.clear();
  }

  // A lookup of an id that the map does not hold, with the text it throws.
  void failLookup() {
    const Id keyFrame = anyKeyFrame();
    // Some lookups below need a key frame that exists, so that the failure comes from the second,
    // absent id.
    if (keyFrame == kNone) return;
    // The messages of at() in libstdc++'s std::map, its std::unordered_map and Abseil's hash map.
    // They tie the test to the container behind each lookup: changing a table's type in the map
    // changes the text expected here.
    const std::string ordered = "map::at";
    const std::string hashed = "_Map_base::at";
    const std::string bank = "absl::container_internal::raw_hash_map<>::at";
    // Shorter than kDescriptorLength on purpose of the call's failing path: the missing point must
    // be reported, and compare() afterwards still expects the descriptor length from before.
    const std::uint8_t bytes[4] = {};
    const std::tuple<const char*, const std::string&, std::function<void()>> lookups[] = {
        {"keyFrame(absent)", ordered, [&] { map_->keyFrame(kAbsent, true); }},
        {"removeKeyFrame(absent)", ordered, [&] { map_->removeKeyFrame(kAbsent, true); }},
        {"setPreviousKeyFrame(absent)", ordered,
         [&] { map_->setPreviousKeyFrame(keyFrame, kAbsent); }},
        {"constraint(absent)", ordered, [&] { map_->constraint(kAbsent, kAbsent); }},
        {"removeMapPoint(absent)", hashed, [&] { map_->removeMapPoint(kAbsent); }},
        {"removeObservation(absent)", hashed, [&] { map_->removeObservation(keyFrame, kAbsent); }},
        {"removeDetections(absent)", hashed, [&] { map_->removeDetections(keyFrame, kAbsent); }},
        {"removeMarker(absent)", hashed, [&] { map_->removeMarker(kAbsent); }},
        {"removeKeyFrameObservations(absent)", hashed,
         [&] { map_->removeKeyFrameObservations(kAbsent); }},
        {"addDescriptor(absent)", bank,
         [&] { map_->addDescriptor(kAbsent, FeatureRecord(), bytes, 4); }},
    };
    const auto& [name, text, call] = lookups[uniform(0, static_cast<int>(std::size(lookups)) - 1)];
    operation_ = name;
    // Nothing changes in the model, so the comparison after the step would notice a record that
    // the failed call had created.
    EXPECT_EQ(errorOf<std::out_of_range>(call), text) << operation_;
  }

  // --- Comparison with the model ---

  static Id idOf(const KeyFrame* keyFrame) { return keyFrame == nullptr ? kNone : keyFrame->id; }

  void compare() {
    // ASSERT, because the loop below advances expected along with the map and would run past the
    // end if the map held more key frames than the model.
    ASSERT_EQ(map_->keyFrameCount(), model_.keyFrames.size());
    auto expected = model_.keyFrames.begin();
    for (const auto& [id, keyFrame] : map_->keyFrames()) {
      ASSERT_EQ(id, expected->first);
      EXPECT_EQ(keyFrame.id, id);
      EXPECT_EQ(keyFrame.time, expected->second.time);
      EXPECT_EQ(idOf(keyFrame.previous), expected->second.previous) << id;
      ++expected;
    }
    const KeyFrame* pending = map_->pendingKeyFrame();
    ASSERT_EQ(pending != nullptr, model_.pendingActive);
    if (pending != nullptr) {
      EXPECT_EQ(pending->id, model_.pendingId);
      EXPECT_EQ(idOf(pending->previous), model_.pending.previous);
    }

    for (const Id id : model_.liveKeyFrames()) {
      EXPECT_EQ(map_->mapPointIdList(id), model_.lists.at(id)) << id;
      for (const Id point : model_.lists.at(id)) {
        EXPECT_EQ(map_->observation(id, point).distance, model_.observations.at({id, point}));
      }
      std::vector<Pair> detections;
      for (const AprilTagDetection& detection : map_->detectionsOf(id)) {
        detections.emplace_back(detection.tagId, detection.cameraIndex);
      }
      // Compared as sequences, so the order in which detections were first added has to match as
      // well as their content.
      EXPECT_EQ(detections, model_.detectionLists.at(id)) << id;
      std::vector<std::int32_t> kinds;
      for (const PoseSource& source : map_->poseSources(id)) kinds.push_back(source.kind);
      const auto modelKinds = model_.poseSources.find(id);
      EXPECT_EQ(kinds, modelKinds == model_.poseSources.end() ? std::vector<std::int32_t>()
                                                              : modelKinds->second);
      EXPECT_EQ(map_->hasDescriptorIndex(id), model_.descriptorIndices.count(id) != 0);
      EXPECT_EQ(map_->hasMotion(id), model_.motions.count(id) != 0);
      EXPECT_EQ(map_->hasInertialState(id), model_.inertialStates.count(id) != 0);
      std::vector<std::tuple<Id, Id, Id, double>> links;
      // The key and the stored ids are compared separately, because a link made by the
      // find-or-insert access has a real key but ids of 0. The model is sorted by both ends, so
      // filtering on the first yields rising second ends, the order expected of the map.
      for (const auto& [to, link] : map_->loopClosuresOf(id)) {
        links.emplace_back(to, link.fromId, link.toId, link.score);
      }
      std::vector<std::tuple<Id, Id, Id, double>> modelLinks;
      for (const auto& [key, link] : model_.loopClosures) {
        if (key.first == id)
          modelLinks.emplace_back(key.second, link.fromId, link.toId, link.score);
      }
      EXPECT_EQ(links, modelLinks) << id;
    }
    EXPECT_EQ(map_->inertialStateCount(), model_.inertialStates.size());

    ASSERT_EQ(map_->mapPointCount(), model_.mapPoints.size());
    auto point = model_.mapPoints.begin();
    for (const auto& [id, mapPoint] : map_->mapPoints()) {
      ASSERT_EQ(id, *point++);
      EXPECT_EQ(mapPoint.id, id);
      EXPECT_EQ(mapPoint.position.x(), id);
      const IdSet& observers = map_->observers(id);
      // Copied into the model's set type, so the result does not depend on the iteration order of
      // IdSet.
      EXPECT_EQ(std::set<Id>(observers.begin(), observers.end()), model_.observers.at(id)) << id;
      std::vector<std::uint8_t> firstBytes;
      for (const DescriptorView& view : map_->descriptors(id)) {
        firstBytes.push_back(view.descriptorBytes()[0]);
        EXPECT_EQ(view.feature.logScale, view.descriptorBytes()[0]);
      }
      EXPECT_EQ(firstBytes, model_.banks.at(id)) << id;
    }
    EXPECT_EQ(map_->descriptorLength(), model_.descriptorLength);

    std::map<Pair, std::int32_t> constraints;
    for (const auto& [key, constraint] : map_->constraints()) constraints[key] = constraint.kind;
    // Comparing whole maps reveals surplus constraints as well as missing ones and wrong kinds.
    EXPECT_EQ(constraints, model_.constraints);

    std::set<Id> markers;
    for (const auto& [tag, marker] : map_->markers()) {
      markers.insert(tag);
      EXPECT_EQ(marker.id, tag);
      // Only the number of observers is compared here; which key frames see the tag shows in the
      // detection lists above.
      EXPECT_EQ(map_->markerObserverCount(tag), model_.markerObservers.at(tag).size()) << tag;
    }
    EXPECT_EQ(markers, model_.markers);

    EXPECT_EQ(map_->priorVariables(), model_.priorVariables);
    EXPECT_EQ(map_->hasPriorVariables(), !model_.priorVariables.empty());
    EXPECT_EQ(map_->prior().kind, model_.priorKind);
    EXPECT_EQ(map_->isAligned(), model_.aligned);
  }

  // Nothing of the key frames and map points that the step removed is left in any table.
  void checkRemoved(const std::vector<Id>& keyFramesBefore, const std::set<Id>& pointsBefore) {
    const std::vector<Id> liveKeyFrames = model_.liveKeyFrames();
    std::vector<Id> removedKeyFrames;
    for (const Id id : keyFramesBefore) {
      if (std::find(liveKeyFrames.begin(), liveKeyFrames.end(), id) == liveKeyFrames.end()) {
        removedKeyFrames.push_back(id);
      }
    }
    std::vector<Id> removedPoints;
    // set_difference needs sorted input, which both sets provide.
    std::set_difference(pointsBefore.begin(), pointsBefore.end(), model_.mapPoints.begin(),
                        model_.mapPoints.end(), std::back_inserter(removedPoints));
    // Removed ids are added to the live ones because one step can remove a key frame together with
    // the points only it saw, and that pair must be gone too.
    std::vector<Id> allKeyFrames = liveKeyFrames;
    allKeyFrames.insert(allKeyFrames.end(), removedKeyFrames.begin(), removedKeyFrames.end());
    std::vector<Id> allPoints(model_.mapPoints.begin(), model_.mapPoints.end());
    allPoints.insert(allPoints.end(), removedPoints.begin(), removedPoints.end());

    for (const Id id : removedKeyFrames) {
      EXPECT_EQ(map_->findKeyFrame(id, true), nullptr);
      // Absence shows in different ways: the two per-key-frame lists throw, loop closures and pose
      // sources come back empty, and the has queries return false.
      EXPECT_EQ(errorOf<std::out_of_range>([&] { map_->mapPointIdList(id); }), "_Map_base::at");
      EXPECT_EQ(errorOf<std::out_of_range>([&] { map_->detectionsOf(id); }), "_Map_base::at");
      EXPECT_TRUE(map_->loopClosuresOf(id).empty());
      EXPECT_TRUE(map_->poseSources(id).empty());
      EXPECT_FALSE(map_->hasDescriptorIndex(id) || map_->hasMotion(id) ||
                   map_->hasInertialState(id));
      for (const Id point : allPoints) EXPECT_FALSE(map_->hasObservation(id, point));
      // The opposite direction: loopClosuresOf(id) above covers links that start at the removed
      // key frame, this one those that lead to it.
      for (const Id other : liveKeyFrames) EXPECT_FALSE(map_->hasLoopClosure(other, id));
      for (Id tag = 0; tag < kTagCount; ++tag) {
        for (Id camera = 0; camera < kCameraCount; ++camera) {
          EXPECT_FALSE(map_->hasDetection(id, tag, camera));
        }
      }
    }
    for (const Id point : removedPoints) {
      EXPECT_EQ(errorOf<std::out_of_range>([&] { map_->observers(point); }), "_Map_base::at");
      // For a point without a bank hasDescriptors is expected to throw and not to return false.
      EXPECT_EQ(errorOf<std::out_of_range>([&] { map_->hasDescriptors(point); }),
                "absl::container_internal::raw_hash_map<>::at");
      for (const Id keyFrame : allKeyFrames) EXPECT_FALSE(map_->hasObservation(keyFrame, point));
    }
  }

  // Every observation and detection record of the live key frames is one the model holds.
  void crossCheck() {
    // compare() looks up only the observations that the model lists, so a surplus record that no
    // list mentions could escape it. Asking about each pair finds those too; 20 key frames and 300
    // points make 6000 queries.
    for (const Id keyFrame : model_.liveKeyFrames()) {
      for (const Id point : model_.mapPoints) {
        EXPECT_EQ(map_->hasObservation(keyFrame, point),
                  model_.observations.count({keyFrame, point}) != 0);
      }
      for (Id tag = 0; tag < kTagCount; ++tag) {
        for (Id camera = 0; camera < kCameraCount; ++camera) {
          EXPECT_EQ(map_->hasDetection(keyFrame, tag, camera),
                    model_.detections.count({keyFrame, tag, camera}) != 0);
        }
      }
    }
  }

  std::mt19937 random_;
  std::unique_ptr<SlamMap> map_ = SlamMap::create();
  std::unique_ptr<MapQueries> queries_ = MapQueries::create();
  Model model_;
  Id nextKeyFrame_ = 1;
  Id nextMapPoint_ = 1;
  // Grows by 0 or more with each key frame and is not reset by clear(), so committed times never
  // fall along the chain, though neighbours may be equal.
  double time_ = 0.0;
  std::string operation_;
  std::map<std::string, int> counts_;
  std::uint64_t largestKeyFrames_ = 0;
  std::uint64_t largestMapPoints_ = 0;
};

// The parameter is the seed; each instance runs a map and a model of its own.
class MapSequenceTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(MapSequenceTest, AgreesWithThePlainModel) {
  MapSequence sequence(GetParam());
  sequence.run(kOperations);
  // Every kind of operation took place, removals and refusals among them.
  for (const char* name : {"beginKeyFrame",
                           "commitPendingKeyFrame",
                           "discardPendingKeyFrame",
                           "addObservation",
                           "removeObservation",
                           "removeMapPoint",
                           "removeMapPoints",
                           "removeKeyFrameObservations",
                           "addDescriptor",
                           "resetDescriptors",
                           "addDetection",
                           "removeDetections",
                           "removeMarker",
                           "addConstraint",
                           "removeConstraint",
                           "addLoopClosure",
                           "loopClosure",
                           "appendPoseSource",
                           "removePoseSources",
                           "removeAllPoseSources",
                           "addInertialState",
                           "setPrior",
                           "clearPriorVariables",
                           "removeKeyFrame",
                           "removeKeyFrame refused",
                           "removeKeyFrame(pending)",
                           "keyFrame(absent)",
                           "removeMapPoint(absent)"}) {
    // count is 1 or 0 for a map key, so this asks whether the operation passed its checks at least
    // once.
    EXPECT_GT(sequence.counts().count(name), 0u) << name;
  }
  // Refusals are counted under a name of their own and do not add to this number.
  EXPECT_GT(sequence.counts().at("removeKeyFrame"), 500);
  int failedLookups = 0;
  for (const auto& [name, count] : sequence.counts()) {
    // The names set by failLookup share this suffix, so the sum covers all its lookups without
    // listing them.
    if (name.find("(absent)") != std::string::npos) failedLookups += count;
  }
  std::printf(
      "seed %u: %d operations, %d key frames begun, %d committed, %d removed, %d removals "
      "refused, %d failed lookups; at most %llu key frames and %llu map points\n",
      GetParam(), kOperations, sequence.counts().at("beginKeyFrame"),
      sequence.counts().at("commitPendingKeyFrame"), sequence.counts().at("removeKeyFrame"),
      sequence.counts().at("removeKeyFrame refused"), failedLookups,
      static_cast<unsigned long long>(sequence.largestKeyFrameCount()),
      static_cast<unsigned long long>(sequence.largestMapPointCount()));
}

// Four runs of 20000 operations, 80000 in all.
INSTANTIATE_TEST_SUITE_P(Seeds, MapSequenceTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace slam
