/*
 * Checks the behaviour of SlamMap through its public interface, on small maps built by hand.
 * GoogleTest constructs a new fixture for each test, so a test starts from an empty map and shares
 * no state with the others. Most tests call chain first, because observations and detections are
 * stored under key frame ids, and then add observations, detections, constraints or other records
 * before removing something and looking at what is left. Failed lookups are compared by exception
 * text, which shows which table threw. Several tests also compare addresses, because records point
 * at each other and have to stay where they are while the map changes.
 */
#include "slam/map/slam_map.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;

// These are the texts that the standard library's ordered and hashed maps and Abseil's hash map
// put in std::out_of_range. They tie the tests to the container behind each table: moving a table
// to another container changes the text and fails the lookups that expect the old one.
constexpr char kOrderedLookup[] = "map::at";
constexpr char kHashLookup[] = "_Map_base::at";
constexpr char kBankLookup[] = "absl::container_internal::raw_hash_map<>::at";

// Rebuilds the message of the bounds check in libstdc++'s vector::at. For example, rangeError(3,
// 3) ends in "(which is 3) >= this->size() (which is 3)", so a test pins both the index and the
// length at the time of the call.
std::string rangeError(std::size_t index, std::size_t size) {
  return "vector::_M_range_check: __n (which is " + std::to_string(index) +
         ") >= this->size() (which is " + std::to_string(size) + ")";
}

class SlamMapTest : public ::testing::Test {
 protected:
  // Committed key frames with the given ids, each linked to the one before, one second apart.
  void chain(const std::vector<std::int32_t>& ids) {
    for (const std::int32_t id : ids) {
      // Key frames are ordered by id, so the first one in reverse is the highest id, not the last
      // one committed. Ids therefore have to ascend, also across calls. The count is checked first
      // because an empty range has no first element to dereference.
      const KeyFrame* newest =
          map->keyFrameCount() == 0 ? nullptr : &map->keyFramesReversed().begin()->second;
      // The link is set while the key frame is still pending, so the record is already complete
      // when it is committed. In chain({1, 2, 3}) key frame 1 keeps a null previous, 2 points at 1
      // and 3 points at 2.
      map->beginKeyFrame(id)->time = id;
      if (newest != nullptr) map->setPreviousKeyFrame(id, newest->id);
      map->commitPendingKeyFrame();
    }
  }

  // The map point (added when new) observed by the key frame with one entry.
  Observation& observe(std::int32_t keyFrameId, std::int32_t mapPointId) {
    // The check matters: adding an existing map point again empties its observers and descriptors,
    // so an unconditional call would lose what earlier observe calls recorded.
    if (!map->hasMapPoint(mapPointId)) map->addMapPoint(mapPointId);
    Observation& observation = map->addObservation(keyFrameId, mapPointId);
    // addObservation leaves the entries empty, for a new pair and for a repeated one, so the
    // observation ends up with exactly one entry. The returned reference is the map's own record,
    // which lets a caller set its distance.
    observation.entries.push_back({0, 1.0f, 2.0f});
    return observation;
  }

  std::vector<std::int32_t> keyFrameIds() const {
    std::vector<std::int32_t> ids;
    // The constness of this method stops at the unique_ptr, so as_const is what selects the const
    // overload of keyFrames and gets it tested.
    for (const auto& [id, keyFrame] : std::as_const(*map).keyFrames()) ids.push_back(id);
    return ids;
  }

  std::vector<std::int32_t> poseSourceKinds(std::int32_t keyFrameId) {
    std::vector<std::int32_t> kinds;
    for (const PoseSource& source : map->poseSources(keyFrameId)) kinds.push_back(source.kind);
    return kinds;
  }

  std::unique_ptr<SlamMap> map = SlamMap::create();
};

TEST_F(SlamMapTest, PendingKeyFrameIsSeenOnlyWhenAsked) {
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(errorOf([&] { map->commitPendingKeyFrame(); }),
            "Quorlis error: no pending key frame to commit");
  chain({1});
  KeyFrame* pending = map->beginKeyFrame(5);
  EXPECT_EQ(map->pendingKeyFrame(), pending);
  EXPECT_EQ(pending->id, 5);
  // The second argument says whether the pending key frame counts. Without it keyFrame throws and
  // findKeyFrame returns null for id 5; with it both reach the pending record.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { map->keyFrame(5, false); }), kOrderedLookup);
  EXPECT_EQ(map->findKeyFrame(5, false), nullptr);
  EXPECT_EQ(&map->keyFrame(5, true), pending);
  EXPECT_EQ(map->findKeyFrame(5, true), pending);
  EXPECT_EQ(map->keyFrameCount(), 1u);
  EXPECT_EQ(&map->setPreviousKeyFrame(5, 1), pending);
  // The link is a pointer to the committed record of key frame 1, not an id. It has to hold after
  // the commit below too, so committing one key frame must not move the others.
  EXPECT_EQ(pending->previous, &map->keyFrame(1, false));
  EXPECT_TRUE(map->mapPointIdList(5).empty());

  KeyFrame& committed = map->commitPendingKeyFrame();
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  // After the commit the returned reference is the one to use: it is the record in the table, and
  // the pointer from beginKeyFrame is not touched again.
  EXPECT_EQ(&map->keyFrame(5, false), &committed);
  EXPECT_EQ(committed.previous, &map->keyFrame(1, false));
  EXPECT_EQ(keyFrameIds(), (std::vector<std::int32_t>{1, 5}));
}

// Committing an id that is already committed overwrites its record in place; the observations
// stored under the id stay.
TEST_F(SlamMapTest, CommitOverwritesAndKeepsObservations) {
  chain({1, 2});
  observe(2, 10);
  KeyFrame* second = &map->keyFrame(2, false);
  map->beginKeyFrame(2)->time = 7.0;
  map->setPreviousKeyFrame(2, 1);
  // The same address as before the commit means that a successor's previous pointer to key frame 2
  // would stay valid.
  EXPECT_EQ(&map->commitPendingKeyFrame(), second);
  EXPECT_EQ(second->time, 7.0);
  EXPECT_TRUE(map->hasObservation(2, 10));
}

TEST_F(SlamMapTest, AddKeyFrameResetsAnExistingRecord) {
  chain({1, 2});
  observe(2, 10);
  // No marker 4 exists here: a detection can be added without a marker record for its tag.
  map->addDetection(2, 4, 0);
  KeyFrame& second = map->keyFrame(2, false);
  second.pointCloud = std::make_shared<KeyFramePointCloud>();
  second.time = 3.0;
  KeyFrame& reset = map->addKeyFrame(2);
  EXPECT_EQ(&reset, &second);
  EXPECT_EQ(reset.id, 2);
  EXPECT_EQ(reset.previous, nullptr);
  EXPECT_EQ(reset.pointCloud, nullptr);
  EXPECT_EQ(reset.time, 0.0);
  EXPECT_TRUE(map->mapPointIdList(2).empty());
  EXPECT_TRUE(map->detectionsOf(2).empty());
  // The reset clears the key frame's list of map point ids but not the observation stored under
  // the pair, so the list is empty while the lookup of (2, 10) still succeeds.
  EXPECT_TRUE(map->hasObservation(2, 10));
}

TEST_F(SlamMapTest, ObservationsTieKeyFramesAndMapPoints) {
  chain({1, 2});
  observe(1, 10).distance = 3.0f;
  observe(2, 10);
  observe(1, 11);
  EXPECT_EQ(map->mapPointIdList(1), (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(map->observerCount(10), 2u);
  EXPECT_EQ(map->observation(1, 10).mapPointId, 10);

  // A repeated addition keeps distance and list, and empties the entries.
  Observation& again = map->addObservation(1, 10);
  EXPECT_EQ(again.distance, 3.0f);
  EXPECT_TRUE(again.entries.empty());
  EXPECT_EQ(map->mapPointIdList(1), (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(map->observerCount(10), 2u);

  // The last observation of a map point takes the map point and its bank with it.
  map->removeObservation(1, 11);
  EXPECT_FALSE(map->hasMapPoint(11));
  // Both the descriptor bank and the observer set are gone, not merely empty: an empty one would
  // return false or an empty range instead of throwing.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { map->hasDescriptors(11); }), kBankLookup);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { map->observers(11); }), kHashLookup);
  // Key frame 2 still observes map point 10, so the point stays. Key frame 1 has now lost both of
  // its observations, yet its list remains as an empty one and can be read without an exception.
  map->removeObservation(1, 10);
  EXPECT_TRUE(map->hasMapPoint(10));
  EXPECT_EQ(map->mapPointIdList(1), std::vector<std::int32_t>());
  EXPECT_EQ(map->findObservation(1, 10), nullptr);

  // A map point that was never observed survives the removal of any key frame's observations.
  map->addMapPoint(20).position = Eigen::Vector3d(1, 2, 3);
  // This takes the last observer of 10, and the point goes with it. Point 20 also has no
  // observers, but removal is triggered by losing the last observation, not by having none.
  map->removeKeyFrameObservations(2);
  EXPECT_FALSE(map->hasMapPoint(10));
  EXPECT_TRUE(map->hasMapPoint(20));
  EXPECT_EQ(map->observerCount(20), 0u);

  // Adding it again keeps its position and empties its observers and descriptors.
  observe(1, 20);
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  map->addDescriptor(20, FeatureRecord(), bytes, 4);
  EXPECT_EQ(&map->addMapPoint(20), &map->mapPoint(20));
  EXPECT_EQ(map->mapPoint(20).position, Eigen::Vector3d(1, 2, 3));
  // The count falls from 1 to 0, although key frame 1 had just observed the point.
  EXPECT_EQ(map->observerCount(20), 0u);
  EXPECT_FALSE(map->hasDescriptors(20));
}

TEST_F(SlamMapTest, SortedObserversAscend) {
  chain({1, 2, 3, 4, 5});
  map->addMapPoint(7);
  // The ids are added out of order, and key frame 2 is left out, so the expected result differs
  // from insertion order and from the full list of key frames.
  for (const std::int32_t id : {4, 1, 5, 3}) observe(id, 7);
  EXPECT_EQ(map->sortedObservers(7), (std::vector<std::int32_t>{1, 3, 4, 5}));
}

// Cursors hold indexes: a range made before an append still reaches the entries it covered, and
// resolving an index past the list names the index and the length.
TEST_F(SlamMapTest, CursorRangesOutliveAppends) {
  chain({1});
  observe(1, 10);
  observe(1, 11);
  // The range covers indexes 0 and 1. The third observation below may move the list's storage,
  // which would break a range of raw pointers, while indexes still resolve to map points 10 and
  // 11.
  const Range<IdListCursor> range = map->observationsOf(1);
  observe(1, 12);
  std::vector<std::int32_t> seen;
  for (const Observation& observation : range) seen.push_back(observation.mapPointId);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(range.size(), 2u);

  IdListCursor beyond = range.end();
  // The list has three entries by now, so index 2, where the range ended, has become valid and 3
  // is the first index past the list. The check uses the current length, not the one the range was
  // made with.
  beyond.index = 3;
  EXPECT_EQ(errorOf<std::out_of_range>([&] { beyond.get(); }), rangeError(3, 3));
  map->addDetection(1, 5, 0);
  PtrListCursor detection = map->detectionsOf(1).end();
  EXPECT_EQ(errorOf<std::out_of_range>([&] { detection.get(); }), rangeError(1, 1));
  // With one detection the end cursor holds index 1. Stepping back to 0 makes the same cursor
  // resolvable, so a failed get leaves it usable.
  --detection.index;
  EXPECT_EQ(detection.get().tagId, 5);

  const std::uint8_t bytes[2] = {1, 2};
  map->addDescriptor(10, FeatureRecord(), bytes, 2);
  HashListCursor descriptor = map->descriptors(10).end();
  EXPECT_EQ(errorOf<std::out_of_range>([&] { descriptor.get(); }), rangeError(1, 1));
}

TEST_F(SlamMapTest, LookupsOfAbsentKeysNameTheirTable) {
  chain({1});
  map->addMapPoint(10);
  map->beginKeyFrame(2);
  // Key frame 1 is committed, 2 is pending and map point 10 has no observers, so most cases miss
  // on the absent id 9. Others use existing ids whose record is absent, such as observation(1,
  // 10), where both ends exist but the pair does not.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {kOrderedLookup, [&] { map->keyFrame(9, true); }},
      {kOrderedLookup, [&] { map->removeKeyFrame(9, false); }},
      {kOrderedLookup, [&] { map->setPreviousKeyFrame(2, 9); }},
      {kOrderedLookup, [&] { map->setPreviousKeyFrame(9, 1); }},
      {kOrderedLookup, [&] { map->camera(0); }},
      {kOrderedLookup, [&] { map->mapPoint(9); }},
      {kOrderedLookup, [&] { map->marker(9); }},
      {kOrderedLookup, [&] { map->constraint(1, 2); }},
      {kOrderedLookup, [&] { map->descriptorIndex(1); }},
      {kOrderedLookup, [&] { map->motion(1); }},
      {kOrderedLookup, [&] { map->inertialState(1); }},
      {kHashLookup, [&] { map->observationsOf(9); }},
      {kHashLookup, [&] { map->mapPointIdList(9); }},
      {kHashLookup, [&] { map->observerCount(9); }},
      {kHashLookup, [&] { map->sortedObservers(9); }},
      {kHashLookup, [&] { map->observation(1, 10); }},
      {kHashLookup, [&] { map->removeObservation(1, 9); }},
      {kHashLookup, [&] { map->removeObservation(9, 10); }},
      {kHashLookup, [&] { map->removeMapPoint(9); }},
      {kHashLookup, [&] { map->removeKeyFrameObservations(9); }},
      {kHashLookup, [&] { map->removeMarker(9); }},
      {kHashLookup, [&] { map->detectionsOf(9); }},
      {kHashLookup, [&] { map->markerObserverCount(9); }},
      {kHashLookup, [&] { map->detection(1, 9, 0); }},
      {kHashLookup, [&] { map->removeDetections(1, 9); }},
      {kBankLookup, [&] { map->hasDescriptors(9); }},
      {kBankLookup, [&] { map->descriptors(9); }},
      {kBankLookup, [&] { map->addDescriptor(9, FeatureRecord(), nullptr, 0); }},
      {kBankLookup, [&] { map->copyDescriptorsTo(9, *map); }},
  };
  // All cases run on the same map, so a lookup that inserted the missing key, as operator[] does,
  // would show up in a later case or in the checks below.
  for (const auto& [text, run] : cases) EXPECT_EQ(errorOf<std::out_of_range>(run), text);

  // Nothing changed: the failed descriptor addition did not set the map's length either.
  EXPECT_EQ(map->descriptorLength(), 0u);
  EXPECT_EQ(keyFrameIds(), std::vector<std::int32_t>{1});
  // The failed link to key frame 9 left the pending record as it was.
  EXPECT_EQ(map->keyFrame(2, true).previous, nullptr);
  EXPECT_TRUE(map->hasMapPoint(10));

  // Absent keys of the removals that tolerate them.
  map->removeConstraint(1, 2);
  map->removeDescriptorIndex(1);
  map->removeAllPoseSources(1);
  map->removePoseSources(1, 3);
  // Loop closures and pose sources of an unknown key frame read as empty, unlike observations and
  // detections, whose lookup throws.
  EXPECT_TRUE(map->loopClosuresOf(1).empty());
  EXPECT_TRUE(map->poseSources(1).empty());
  EXPECT_EQ(map->findPoseSource(1, 1), nullptr);
}

TEST_F(SlamMapTest, DescriptorBanks) {
  map->addMapPoint(10);
  map->addMapPoint(11);
  EXPECT_FALSE(map->hasDescriptors(10));
  FeatureRecord feature;
  feature.logScale = 0.5f;
  const std::uint8_t first[3] = {1, 2, 3};
  const std::uint8_t second[3] = {4, 5, 6};
  map->addDescriptor(10, feature, first, 3);
  map->addDescriptor(10, FeatureRecord(), second, 3);
  EXPECT_EQ(map->descriptorLength(), 3u);
  std::vector<std::uint8_t> bytes;
  std::vector<float> scales;
  for (const DescriptorView& view : map->descriptors(10)) {
    bytes.insert(bytes.end(), view.descriptorBytes(), view.descriptorBytes() + 3);
    scales.push_back(view.feature.logScale);
  }
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  // The second descriptor was added with a default FeatureRecord, whose logScale is -1, so the
  // features stay paired with their bytes in insertion order.
  EXPECT_EQ(scales, (std::vector<float>{0.5f, -1.0f}));

  // A view of the bank itself, which grows while it is copied, and a view of another bank.
  for (int i = 0; i < 20; ++i) map->addDescriptorFrom(10, map->descriptors(10).begin().get(), 3);
  map->addDescriptorFrom(11, *map->descriptors(10).begin(), 3);
  EXPECT_EQ(map->descriptors(10).size(), 22u);
  const DescriptorView last = map->descriptorAt(10, 21);
  EXPECT_EQ(std::vector<std::uint8_t>(last.descriptorBytes(), last.descriptorBytes() + 3),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(last.feature.logScale, 0.5f);

  // Into another map: the whole bank and the map's length.
  std::unique_ptr<SlamMap> other = SlamMap::create();
  // The other map has no map point 10 and no descriptor length yet; the copy creates the bank and
  // sets the length to 3.
  map->copyDescriptorsTo(10, *other);
  EXPECT_EQ(other->descriptorLength(), 3u);
  EXPECT_EQ(other->descriptors(10).size(), 22u);
  EXPECT_EQ(other->descriptorAt(10, 1).descriptorBytes()[2], 6);

  map->resetDescriptors(10);
  EXPECT_FALSE(map->hasDescriptors(10));
  EXPECT_EQ(map->descriptorLength(), 3u);
  // Map point 12 was never added. Resetting creates an empty bank for it, which is why the next
  // call returns false where an absent bank would throw.
  map->resetDescriptors(12);
  EXPECT_FALSE(map->hasDescriptors(12));
}

TEST_F(SlamMapTest, CamerasKeepTheirRecords) {
  CameraRecord& camera = map->addCamera(3);
  EXPECT_EQ(camera.id, 3);
  EXPECT_EQ(camera.model, nullptr);
  const double intrinsics[4] = {400, 410, 320, 240};
  camera.model = createCameraModel(kPinholeModelKind, intrinsics, 4);
  camera.transform.translation.x() = 0.1;
  // Unlike addKeyFrame, adding an existing camera resets nothing: the model and the transform are
  // still there.
  CameraRecord& again = map->addCamera(3);
  EXPECT_EQ(&again, &camera);
  EXPECT_NE(again.model, nullptr);
  EXPECT_EQ(again.transform.translation.x(), 0.1);
  map->addCamera(1);
  EXPECT_TRUE(map->hasCamera(1));
  EXPECT_EQ(map->cameraCount(), 2u);
  std::vector<std::int32_t> ids;
  for (const auto& [id, record] : map->cameras()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 3}));
  map->clearCameras();
  EXPECT_EQ(map->cameraCount(), 0u);
}

TEST_F(SlamMapTest, MarkersGoWithTheirLastObserver) {
  chain({1, 2, 3});
  map->addMarker(4).corners.push_back(Eigen::Vector3d(1, 0, 0));
  AprilTagDetection& detection = map->addDetection(1, 4, 0);
  EXPECT_EQ(detection.tagId, 4);
  EXPECT_EQ(detection.cameraIndex, 0);
  detection.verified = true;
  map->addDetection(1, 4, 1);
  // A detection is keyed by key frame, tag and camera index. Repeating the key returns the same
  // record with verified still set, and the addition for camera 1 in between has not moved it.
  EXPECT_EQ(&map->addDetection(1, 4, 0), &detection);
  EXPECT_TRUE(detection.verified);
  map->addDetection(2, 4, 0);
  map->addMarker(6);
  map->addDetection(1, 6, 0);
  EXPECT_EQ(map->detectionsOf(1).size(), 3u);
  // Observers are counted per key frame, not per detection: tag 4 has three detections, two of
  // them from the two cameras of key frame 1, and so two observers.
  EXPECT_EQ(map->markerObserverCount(4), 2u);

  map->removeDetections(1, 4);
  EXPECT_FALSE(map->hasDetection(1, 4, 0));
  EXPECT_FALSE(map->hasDetection(1, 4, 1));
  // Both cameras' detections of tag 4 go at once, which leaves the one of tag 6. Marker 4 stays
  // because key frame 2 still sees it.
  EXPECT_EQ(map->detectionsOf(1).size(), 1u);
  EXPECT_TRUE(map->hasMarker(4));
  EXPECT_EQ(map->markerObserverCount(4), 1u);
  map->removeDetections(2, 4);
  EXPECT_FALSE(map->hasMarker(4));
  EXPECT_FALSE(map->hasDetection(2, 4, 0));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { map->markerObserverCount(4); }), kHashLookup);

  // Removing a marker removes its detections from every key frame.
  map->addDetection(3, 6, 1);
  map->removeMarker(6);
  EXPECT_TRUE(map->detectionsOf(1).empty());
  EXPECT_TRUE(map->detectionsOf(3).empty());
  EXPECT_FALSE(map->hasDetection(3, 6, 1));
  EXPECT_EQ(map->markerCount(), 0u);

  // Removing a key frame removes the markers it alone saw and its detections of the others.
  map->addMarker(7);
  map->addDetection(2, 7, 0);
  map->addMarker(8);
  map->addDetection(2, 8, 0);
  map->addDetection(3, 8, 0);
  map->removeKeyFrame(2, false);
  EXPECT_FALSE(map->hasMarker(7));
  EXPECT_TRUE(map->hasMarker(8));
  EXPECT_EQ(map->markerObserverCount(8), 1u);
  EXPECT_FALSE(map->hasDetection(2, 8, 0));
  EXPECT_TRUE(map->hasDetection(3, 8, 0));
}

TEST_F(SlamMapTest, ConstraintsAndLoopClosures) {
  // Constraints are keyed by a pair of ids alone, so they can be added although the map has no key
  // frames here.
  KeyFrameConstraint& constraint = map->addConstraint(2, 3);
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::NONE);
  constraint.setPoseTrailPayload({1, 1, 1, 1, 1, 1});
  EXPECT_EQ(&map->addConstraint(2, 3), &constraint);
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::POSE_TRAIL_LINK);
  map->addConstraint(1, 5);
  map->addConstraint(2, 1);
  std::vector<std::pair<std::int32_t, std::int32_t>> keys;
  for (const auto& [key, value] : map->constraints()) keys.push_back(key);
  // Keys are ordered by the first id and then the second, whatever the order of insertion.
  EXPECT_EQ(keys, (decltype(keys){{1, 5}, {2, 1}, {2, 3}}));
  EXPECT_EQ(map->findConstraint(2, 3), &constraint);
  map->removeConstraint(2, 3);
  EXPECT_FALSE(map->hasConstraint(2, 3));
  EXPECT_EQ(map->findConstraint(2, 3), nullptr);

  EXPECT_TRUE(map->loopClosuresOf(4).empty());
  // loopClosure creates a missing entry but leaves its ids at 0; addLoopClosure below fills in 4
  // and 2. Code that reads fromId or toId needs entries made the second way.
  LoopClosure& found = map->loopClosure(4, 9);
  EXPECT_EQ(found.fromId, 0);
  EXPECT_EQ(found.toId, 0);
  EXPECT_EQ(found.score, 1.0);
  EXPECT_TRUE(map->hasLoopClosure(4, 9));
  LoopClosure& added = map->addLoopClosure(4, 2);
  EXPECT_EQ(added.fromId, 4);
  EXPECT_EQ(added.toId, 2);
  std::vector<std::int32_t> others;
  for (const auto& [other, link] : map->loopClosuresOf(4)) others.push_back(other);
  EXPECT_EQ(others, (std::vector<std::int32_t>{2, 9}));
  // The key is directed: the closure from 4 to 2 is not found from 2.
  EXPECT_FALSE(map->hasLoopClosure(2, 4));
}

TEST_F(SlamMapTest, PoseSourcesKeepInsertionOrder) {
  for (const std::int32_t kind : {1, 3, 2, 3}) map->appendPoseSource(5)->kind = kind;
  map->removePoseSources(5, 3);
  EXPECT_EQ(poseSourceKinds(5), (std::vector<std::int32_t>{1, 2}));

  PoseSource* first = map->appendPoseSource(6);
  first->initKind3();
  // The first source gets its time before the second is appended, and its pointer is not used
  // afterwards.
  first->sample.time = 1.0;
  map->appendPoseSource(6)->initKind3();
  // With two sources of kind 3 the search returns the one appended first.
  EXPECT_EQ(map->findPoseSource(6, 3)->sample.time, 1.0);
  EXPECT_EQ(map->findPoseSource(6, 4), nullptr);
  map->removeAllPoseSources(6);
  EXPECT_TRUE(poseSourceKinds(6).empty());
}

TEST_F(SlamMapTest, SideRecords) {
  EXPECT_FALSE(map->hasDescriptorIndex(1));
  EXPECT_EQ(map->addDescriptorIndex(1).kind, 0);
  map->descriptorIndex(1).kind = 2;
  EXPECT_EQ(map->addDescriptorIndex(1).kind, 2);
  map->removeDescriptorIndex(1);
  EXPECT_FALSE(map->hasDescriptorIndex(1));

  EXPECT_EQ(map->addMotion(1).angularVelocity, Eigen::Vector3d::Zero());
  EXPECT_TRUE(map->hasMotion(1));
  map->addInertialState(1).values[8] = 2.0;
  map->addInertialState(3);
  EXPECT_EQ(map->inertialState(1).values[8], 2.0);
  EXPECT_EQ(map->inertialStateCount(), 2u);
}

TEST_F(SlamMapTest, NaNsInPosesAndPositionsButNotInfinities) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  chain({1});
  map->keyFrame(1, false).pose.translation.x() = kInfinity;
  // The odometry pose is not part of the check, so this NaN goes unreported, as do the infinities
  // around it. That is why hasNaN is still false below.
  map->keyFrame(1, false).odometryPose.rotation.w() = kNaN;
  map->addMapPoint(3).position.z() = -kInfinity;
  EXPECT_FALSE(map->hasNaN());
  // The pending key frame is checked too, and discarding it clears the result again.
  map->beginKeyFrame(2)->pose.rotation.x() = kNaN;
  EXPECT_TRUE(map->hasNaN());
  map->discardPendingKeyFrame();
  EXPECT_FALSE(map->hasNaN());
  map->mapPoint(3).position.y() = kNaN;
  EXPECT_TRUE(map->hasNaN());
}

TEST_F(SlamMapTest, ClearKeepsThePriorBlockAndTheDescriptorLength) {
  chain({1, 2});
  observe(1, 10);
  const std::uint8_t bytes[8] = {};
  map->addDescriptor(10, FeatureRecord(), bytes, 8);
  LinearPrior prior;
  prior.kind = LinearPrior::kSquareRootForm;
  prior.matrix = Eigen::MatrixXd::Identity(2, 3);
  prior.vector = Eigen::VectorXd::Ones(2);
  prior.linearizationPoint = Eigen::VectorXd::Zero(7);
  map->setPrior(prior, {{VariableKind::KEY_FRAME, 1}});
  EXPECT_EQ(map->prior().matrix.cols(), 3);
  EXPECT_TRUE(map->hasPriorVariables());
  map->setAligned(true);
  map->addCamera(0);
  map->beginKeyFrame(3);

  map->clear();
  EXPECT_EQ(map->keyFrameCount(), 0u);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_EQ(map->cameraCount(), 0u);
  EXPECT_FALSE(map->isAligned());
  // Clearing drops the list of variables but keeps the prior's matrix and vectors. Whether a prior
  // applies therefore has to be asked through hasPriorVariables, not judged from the size of the
  // matrix.
  EXPECT_FALSE(map->hasPriorVariables());
  EXPECT_EQ(map->prior().kind, LinearPrior::kSquareRootForm);
  EXPECT_EQ(map->prior().matrix.rows(), 2);
  EXPECT_EQ(map->prior().linearizationPoint.size(), 7);
  EXPECT_EQ(map->descriptorLength(), 8u);

  map->setPrior(prior, {{VariableKind::KEY_FRAME, 1}});
  map->clearPriorVariables();
  EXPECT_FALSE(map->hasPriorVariables());
  EXPECT_EQ(map->prior().vector.size(), 2);
}

// A key frame q < k < s: with constraints on both chain links the removal is refused and nothing
// changes; with one of them, that one goes and s is linked to q.
TEST_F(SlamMapTest, RemovingAKeyFrameRelinksItsSuccessor) {
  chain({1, 2, 3});
  observe(2, 10);
  map->addConstraint(1, 2).setPoseTrailPayload({});
  map->addConstraint(2, 3).setPoseTrailPayload({});
  // Key frame 2 has constraints on both of its links, (1, 2) and (2, 3). Both have to be looked at
  // before anything is erased, or the refusal would leave a half-removed key frame behind.
  EXPECT_EQ(errorOf([&] { map->removeKeyFrame(2, false); }), "Quorlis error: x:1211");
  EXPECT_EQ(keyFrameIds(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(2, false));
  EXPECT_TRUE(map->hasConstraint(1, 2) && map->hasConstraint(2, 3));
  EXPECT_TRUE(map->hasObservation(2, 10));

  map->removeConstraint(2, 3);
  map->addConstraint(1, 3);  // not a chain link of 2: it stays
  map->removeKeyFrame(2, false);
  EXPECT_EQ(keyFrameIds(), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
  EXPECT_FALSE(map->hasConstraint(1, 2));
  EXPECT_TRUE(map->hasConstraint(1, 3));
  EXPECT_FALSE(map->hasMapPoint(10));

  // Only the outgoing link carries one; the pending key frame is the newest key frame's successor.
  chain({4});
  map->addConstraint(4, 5);
  map->beginKeyFrame(5)->time = 5;
  map->setPreviousKeyFrame(5, 4);
  map->removeKeyFrame(4, false);
  // The pending key frame pointed at the record that was just removed. Without relinking it to 3,
  // its previous pointer would dangle.
  EXPECT_EQ(map->pendingKeyFrame()->previous, &map->keyFrame(3, false));
  EXPECT_FALSE(map->hasConstraint(4, 5));

  // With includePending, the pending id discards the pending key frame.
  map->addConstraint(3, 5);
  observe(5, 11);
  map->removeKeyFrame(5, true);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_FALSE(map->hasConstraint(3, 5));
  EXPECT_FALSE(map->hasMapPoint(11));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { map->mapPointIdList(5); }), kHashLookup);
}

TEST_F(SlamMapTest, RemovingAKeyFrameTakesItsRecordsAlong) {
  chain({1, 2, 3});
  observe(2, 10);
  observe(3, 10);
  observe(2, 11);
  map->addLoopClosure(2, 1);
  // Closures are removed in both directions: (2, 1) starts at the removed key frame, (3, 2) ends
  // at it, and (3, 1) does not touch it and stays.
  map->addLoopClosure(3, 2);
  map->addLoopClosure(3, 1);
  map->appendPoseSource(2)->initKind2();
  map->addDescriptorIndex(2);
  map->addMotion(2);
  map->addInertialState(2);
  map->addInertialState(3);
  map->removeKeyFrame(2, false);
  EXPECT_TRUE(map->hasMapPoint(10));
  EXPECT_FALSE(map->hasMapPoint(11));
  EXPECT_EQ(map->sortedObservers(10), std::vector<std::int32_t>{3});
  EXPECT_TRUE(map->loopClosuresOf(2).empty());
  EXPECT_FALSE(map->hasLoopClosure(3, 2));
  EXPECT_TRUE(map->hasLoopClosure(3, 1));
  EXPECT_TRUE(map->poseSources(2).empty());
  EXPECT_FALSE(map->hasDescriptorIndex(2) || map->hasMotion(2) || map->hasInertialState(2));
  EXPECT_EQ(map->inertialStateCount(), 1u);
  // The key frame's detection list is erased rather than emptied, so reading it throws, while pose
  // sources and loop closures of the same id read as empty.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { map->detectionsOf(2); }), kHashLookup);
}

}  // namespace
}  // namespace slam
