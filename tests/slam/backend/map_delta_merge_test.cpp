/*
 * Exercises mergeDelta on small maps built by shared helpers that derive poses, descriptors and
 * observation values from ids, so a misplaced item is recognisable. Whole maps are turned into
 * text and compared as strings, while single expectations pin down the cases that matter. The
 * tests require that items the map already holds win over the delta's copies, that new ones are
 * added with their data, and that previous links point into the receiving map. The last test cuts
 * random maps into a base and consecutive deltas and expects the merges to rebuild the original
 * text.
 */
#include "slam/backend/map_delta_merge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/slam_map.h"

namespace {

using slam::KeyFrame;
using slam::Observation;
using slam::SlamMap;

// Serves both as the array size and as the length passed with each descriptor; addPoint lists four
// bytes, so a smaller value does not compile and a larger one pads with zeros.
constexpr std::uint64_t kDescriptorLength = 4;

// Both arguments leave a trace in the result: poseAt(0.3, 0.05) gives translation (0.3, 0.15, 0.1)
// and a turn of 0.05 rad about z.
util::Transform poseAt(double x, double angle) {
  util::Transform pose = util::Transform::identity();
  pose.translation = Eigen::Vector3d(x, 0.5 * x, 0.1);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
  pose.rotation = q;
  return pose;
}

// With `descriptors` 0 the loop does not run and the point is left without any.
void addPoint(SlamMap& map, std::int32_t id, const Eigen::Vector3d& position, int descriptors) {
  map.addMapPoint(id).position = position;
  for (int k = 0; k < descriptors; ++k) {
    slam::FeatureRecord feature;
    // Scale and bytes encode the owner and the index: point 2 with two descriptors shows up in
    // describe() as "2:20 3:21".
    feature.logScale = static_cast<float>(id + k);
    const std::uint8_t bytes[kDescriptorLength] = {static_cast<std::uint8_t>(id),
                                                   static_cast<std::uint8_t>(k), 7, 9};
    map.addDescriptor(id, feature, bytes, kDescriptorLength);
  }
}

Observation& observe(SlamMap& map, std::int32_t keyFrameId, std::int32_t mapPointId,
                     float distance) {
  Observation& observation = map.addObservation(keyFrameId, mapPointId);
  observation.distance = distance;
  // Zero and negative distances leave the flag false, so passing -1.0f makes an observation
  // without a measured distance.
  observation.distanceFixed = distance > 0.0f;
  observation.entries = {{0, 0.1f * static_cast<float>(mapPointId), -0.2f}};
  return observation;
}

// Key frame `id` chained after `previousId` (0: none) with a relative-pose constraint.
KeyFrame& addKeyFrame(SlamMap& map, std::int32_t id, std::int32_t previousId) {
  KeyFrame& keyFrame = map.addKeyFrame(id);
  keyFrame.time = 0.1 * id;
  keyFrame.pose = poseAt(0.3 * id, 0.05 * id);
  // The 0.01 offset keeps the two poses apart, so swapping them would change the text.
  keyFrame.odometryPose = poseAt(0.3 * id + 0.01, 0.05 * id);
  keyFrame.frameNumber = 10 * id;
  // The link needs the earlier key frame in this same map, so callers add that one first; the
  // constraint below is added either way.
  if (previousId != 0 && map.findKeyFrame(previousId, false) != nullptr) {
    map.setPreviousKeyFrame(id, previousId);
  }
  if (previousId != 0) {
    std::array<float, 18> weights{};
    // All weights equal the id of the later key frame, which is why describe() can print just the
    // first one.
    weights.fill(static_cast<float>(id));
    map.addConstraint(previousId, id).setRelativePose(poseAt(0.3, 0.05), weights);
  }
  return keyFrame;
}

std::string describeTransform(const util::Transform& t) {
  std::ostringstream text;
  // Numbers print with the stream's default of six significant digits, so text comparisons do not
  // see smaller differences.
  text << t.translation.transpose() << " | " << t.rotation.coeffs().transpose();
  return text.str();
}

// Everything the merge carries, as text, so that two maps compare in one expectation and a
// difference shows where it is.
std::string describe(const SlamMap& map) {
  std::ostringstream text;
  for (const auto& [id, camera] : map.cameras()) {
    text << "camera " << id << " " << describeTransform(camera.transform);
    if (camera.model) {
      text << " kind " << camera.model->kind();
      const double* parameters = const_cast<slam::CameraModel&>(*camera.model).parameters();
      for (int k = 0; k < camera.model->parameterCount(); ++k) text << " " << parameters[k];
    }
    text << "\n";
  }
  for (const auto& [id, point] : map.mapPoints()) {
    text << "point " << id << " " << point.position.transpose() << " observers "
         << map.observerCount(id) << " descriptors";
    for (const slam::DescriptorView& view : map.descriptors(id)) {
      text << " " << view.feature.logScale << ":" << int(view.descriptorBytes()[0])
           << int(view.descriptorBytes()[1]);
    }
    text << "\n";
  }
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    text << "key frame " << id << " t " << keyFrame.time << " n " << keyFrame.frameNumber << " "
         << describeTransform(keyFrame.pose) << " " << describeTransform(keyFrame.odometryPose)
         << " previous " << (keyFrame.previous ? keyFrame.previous->id : -1) << "\n";
    if (keyFrame.previous != nullptr) {
      // The text holds only the id of the previous key frame, which would look the same for a
      // pointer into another map; comparing addresses catches that. EXPECT does not stop the dump.
      EXPECT_EQ(keyFrame.previous, map.findKeyFrame(keyFrame.previous->id, false))
          << "key frame " << id << " links outside its map";
    }
    // A key frame without a state adds no line, so a state gained by mistake changes the text.
    if (map.hasInertialState(id)) {
      text << "  state";
      for (double v : map.inertialState(id).values) text << " " << v;
      text << "\n";
    }
    for (const slam::PoseSource& source : map.poseSources(id)) {
      text << "  source " << source.kind << " " << source.sample.position.transpose() << "\n";
    }
    for (const Observation& observation : map.observationsOf(id)) {
      text << "  sees " << observation.mapPointId << " " << observation.distance << " "
           << observation.distanceFixed;
      for (const slam::ObservationEntry& entry : observation.entries) {
        text << " (" << entry.cameraId << " " << entry.x << " " << entry.y << ")";
      }
      text << "\n";
    }
  }
  for (const auto& [key, constraint] : const_cast<SlamMap&>(map).constraints()) {
    text << "constraint " << key.first << " " << key.second << " kind " << constraint.kind << " "
         << describeTransform(constraint.relativePose.measurement) << " w "
         << constraint.relativePose.weights[0] << "\n";
  }
  return text.str();
}

TEST(MapDeltaMerge, AddsNewItemsAndKeepsExistingOnes) {
  auto map = SlamMap::create();
  map->addCamera(0).transform = poseAt(0.1, 0.0);
  addPoint(*map, 1, {1, 2, 3}, 1);
  addKeyFrame(*map, 1, 0);
  observe(*map, 1, 1, 2.0f);

  auto delta = SlamMap::create();
  // Existing items with other data: all of it is ignored.
  delta->addCamera(0).transform = poseAt(5.0, 1.0);
  // Two descriptors against the map's one, so replacing or appending would both change the count
  // checked below.
  addPoint(*delta, 1, {9, 9, 9}, 2);
  addKeyFrame(*delta, 1, 0).time = 99.0;
  observe(*delta, 1, 1, 7.0f);
  // New items.
  delta->addCamera(1).transform = poseAt(0.2, 0.3);
  // The temporary array lives until the end of this statement, so its pointer stays valid during
  // the call.
  delta->camera(1).model = slam::createCameraModel(
      slam::kPinholeModelKind, std::array<double, 4>{400, 401, 320, 240}.data(), 4);
  addPoint(*delta, 2, {4, 5, 6}, 2);
  addPoint(*delta, 3, {7, 8, 9}, 0);
  addKeyFrame(*delta, 2, 1);
  // A new key frame seeing an old map point: the point keeps its own data but its observer count
  // goes from 1 to 2.
  observe(*delta, 2, 1, -1.0f);
  observe(*delta, 2, 2, 3.0f);
  delta->addInertialState(2).values[4] = 0.25;
  delta->appendPoseSource(2)->initKind3();
  // Key frame 4 links to key frame 6, which the map lacks when 4 is merged (by ascending id).
  addKeyFrame(*delta, 6, 0);
  // Key frame 6 was added first so that this link is really set in the delta; the call also
  // creates constraint (6, 4).
  addKeyFrame(*delta, 4, 6);
  observe(*delta, 4, 3, 1.5f);
  // An observation of a map point that neither map holds is copied as it is.
  observe(*delta, 4, 77, 4.0f);

  const std::string before = describe(*map);
  slam::mergeDelta(*map, *delta);

  EXPECT_EQ(map->camera(0).transform.translation.x(), 0.1);
  ASSERT_TRUE(map->hasCamera(1));
  ASSERT_TRUE(map->camera(1).model);
  EXPECT_EQ(map->camera(1).model->parameters()[1], 401.0);
  EXPECT_EQ(map->mapPoint(1).position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(map->descriptors(1).size(), 1u);
  EXPECT_EQ(map->mapPoint(2).position, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(map->descriptors(2).size(), 2u);
  EXPECT_FALSE(map->hasDescriptors(3));
  EXPECT_EQ(map->keyFrame(1, false).time, 0.1);
  EXPECT_EQ(map->observation(1, 1).distance, 2.0f);

  const KeyFrame& second = map->keyFrame(2, false);
  // Must be the map's own key frame 1, not the delta's copy with the same id.
  EXPECT_EQ(second.previous, map->findKeyFrame(1, false));
  EXPECT_TRUE(map->hasConstraint(1, 2));
  EXPECT_EQ(map->inertialState(2).values[4], 0.25);
  // Fatal on failure, because the next line dereferences `first`.
  ASSERT_EQ(map->poseSources(2).last - map->poseSources(2).first, 1);
  EXPECT_EQ(map->poseSources(2).first->kind, slam::PoseSource::ODOMETRY_POSE_PRIOR);
  EXPECT_EQ(map->observation(2, 2).distance, 3.0f);
  EXPECT_EQ(map->observerCount(1), 2u);

  const KeyFrame& fourth = map->keyFrame(4, false);
  // The link stays null even though key frame 6 is merged afterwards; the constraint and key frame
  // 6 itself still arrive.
  EXPECT_EQ(fourth.previous, nullptr);
  EXPECT_TRUE(map->hasConstraint(6, 4));
  EXPECT_NE(map->findKeyFrame(6, false), nullptr);
  EXPECT_EQ(map->observation(4, 77).distance, 4.0f);
  EXPECT_NE(describe(*map), before);

  // Merging the same delta again changes nothing.
  const std::string merged = describe(*map);
  slam::mergeDelta(*map, *delta);
  EXPECT_EQ(describe(*map), merged);
}

TEST(MapDeltaMerge, DeltaOfExistingKeyFramesLeavesTheMapUnchanged) {
  auto map = SlamMap::create();
  addPoint(*map, 1, {1, 2, 3}, 1);
  addKeyFrame(*map, 1, 0);
  addKeyFrame(*map, 2, 1);
  observe(*map, 2, 1, 1.0f);
  auto delta = SlamMap::create();
  addPoint(*delta, 1, {3, 2, 1}, 2);
  addKeyFrame(*delta, 1, 0).pose = poseAt(8, 1);
  addKeyFrame(*delta, 2, 1);
  // The map has no observation (1, 1), yet it must not gain one, because key frame 1 already
  // exists there.
  observe(*delta, 1, 1, 5.0f);
  delta->addInertialState(2).values[0] = 3.0;
  delta->appendPoseSource(1)->initKind2();
  const std::string before = describe(*map);
  slam::mergeDelta(*map, *delta);
  EXPECT_EQ(describe(*map), before);
  EXPECT_FALSE(map->hasInertialState(2));
}

// A random map, split into a base and a sequence of deltas as the mapper makes them (each delta
// holds the key frames made since the previous one with the cameras and map points they see,
// including copies of older map points with moved positions), merges back into the same map.
TEST(MapDeltaMerge, RandomMapSplitIntoDeltasMergesBackIntoTheSameMap) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> coordinate(-5.0, 5.0);
    const int keyFrameCount = 30;
    const int pointCount = 200;

    auto original = SlamMap::create();
    // Index 0 is unused since ids start at 1; the value 0 means no key frame has seen the point
    // yet.
    std::vector<int> firstSeenBy(pointCount + 1, 0);
    for (int camera = 0; camera < 2; ++camera) {
      original->addCamera(camera).transform = poseAt(0.1 * camera, 0.02 * camera);
    }
    for (int point = 1; point <= pointCount; ++point) {
      addPoint(*original, point, {coordinate(random), coordinate(random), coordinate(random)},
               static_cast<int>(random() % 3));
    }
    for (int id = 1; id <= keyFrameCount; ++id) {
      addKeyFrame(*original, id, id - 1);
      // The index runs from 0 to 8, for example 3 for key frame 12, so different slots get
      // covered.
      if (random() % 2 == 0) original->addInertialState(id).values[id % 9] = coordinate(random);
      if (random() % 3 == 0) original->appendPoseSource(id)->initKind4();
      for (int k = 0; k < 15; ++k) {
        const int point = 1 + static_cast<int>(random() % pointCount);
        if (original->hasObservation(id, point)) continue;
        observe(*original, id, point, static_cast<float>(coordinate(random)));
        // Ids ascend in the outer loop, so the first one stored is the lowest observer.
        if (firstSeenBy[point] == 0) firstSeenBy[point] = id;
      }
    }
    // Points nobody sees stay with the base.
    for (int point = 1; point <= pointCount; ++point) {
      if (firstSeenBy[point] == 0) firstSeenBy[point] = 1;
    }

    // Copies key frames [first, last] with their points into `part`; older points seen by them
    // come along with a moved position, which the merge must not take.
    const auto extract = [&](SlamMap& part, int first, int last) {
      for (const auto& [cameraId, camera] : original->cameras()) {
        camera.copyTo(part.addCamera(cameraId));
        if (first > 1) part.camera(cameraId).transform = poseAt(9.0, 0.0);
      }
      for (int id = first; id <= last; ++id) {
        for (const std::int32_t point : original->mapPointIdList(id)) {
          if (part.hasMapPoint(point)) continue;
          part.addMapPoint(point).assign(original->mapPoint(point));
          if (original->hasDescriptors(point)) original->copyDescriptorsTo(point, part);
          // With first = 6, a point first seen by key frame 3 is shifted and one first seen by 7
          // is not. Coordinates stay within 5 of zero, so a wrongly taken shift is obvious in the
          // text.
          if (firstSeenBy[point] < first) part.mapPoint(point).position.x() += 100.0;
        }
      }
      // Runs for the base only and picks up points marked 1 that no key frame in the range brought
      // along, that is, the unseen ones.
      for (int point = 1; point <= pointCount && first == 1; ++point) {
        if (part.hasMapPoint(point) || firstSeenBy[point] != 1) continue;
        part.addMapPoint(point).assign(original->mapPoint(point));
        if (original->hasDescriptors(point)) original->copyDescriptorsTo(point, part);
      }
      for (int id = first; id <= last; ++id) {
        const KeyFrame& source = original->keyFrame(id, false);
        part.addKeyFrame(id).assign(source);
        // The link is cleared and then rebuilt by id, so that it cannot point into `original`.
        part.keyFrame(id, false).previous = nullptr;
        if (id > first) part.setPreviousKeyFrame(id, id - 1);
        // For the first key frame of a delta this constraint reaches back to a key frame outside
        // the range; key frame 1 has no predecessor and no constraint.
        if (id > 1) part.addConstraint(id - 1, id) = original->constraint(id - 1, id);
        if (original->hasInertialState(id)) {
          part.addInertialState(id) = original->inertialState(id);
        }
        for (const slam::PoseSource& poseSource : original->poseSources(id)) {
          *part.appendPoseSource(id) = poseSource;
        }
        for (const Observation& observation : original->observationsOf(id)) {
          part.addObservation(id, observation.mapPointId).assign(observation);
        }
      }
    };

    auto merged = SlamMap::create();
    extract(*merged, 1, 5);
    int first = 6;
    while (first <= keyFrameCount) {
      // Each delta spans one to five key frames, cut at the end: first = 28 with a draw of 4 gives
      // 30, not 32.
      const int last = std::min(keyFrameCount, first + static_cast<int>(random() % 5));
      auto delta = SlamMap::create();
      extract(*delta, first, last);
      // The delta's first key frame links to its own predecessor only in the merged map.
      if (first > 1) {
        delta->addKeyFrame(first - 1).assign(original->keyFrame(first - 1, false));
        delta->keyFrame(first - 1, false).previous = nullptr;
        // A wrong time on the copied predecessor shows up in the final text if the merge takes it
        // over the key frame already merged.
        delta->keyFrame(first - 1, false).time = -1.0;
        delta->setPreviousKeyFrame(first, first - 1);
      }
      slam::mergeDelta(*merged, *delta);
      // Ranges adjoin without gaps, so each delta's predecessor is already in `merged` when its
      // turn comes.
      first = last + 1;
    }
    ASSERT_EQ(describe(*merged), describe(*original)) << "seed " << seed;
  }
}

}  // namespace
