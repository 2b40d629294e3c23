/*
 * Checks how tracked features pick up nearby keypoints and pass descriptors on to the map points
 * they follow. The fixture builds a frame set with one camera, a map with key frame 1, and the
 * table from track id to map point; a test adds keypoints and then runs the matcher through one
 * helper. Results are read from the returned count and from the descriptors left in the map. The
 * map outlives a call, so a second call in the same test starts from the state the first one left.
 */
#include "slam/building/track_keypoint_matcher.h"

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

constexpr double kFocal = 500.0;

// Makes a track that lives in the first camera slot only: the second slot has camera index -1 and
// status NONE, and its pixel is not set here.
tracker::Feature track(std::int32_t id, float x, float y) {
  tracker::Feature feature;
  feature.id = id;
  feature.cameraIndex = {0, -1};
  feature.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
  feature.pixel[0] = {x, y};
  return feature;
}

// A key frame at (0, 0, 1) observing map points 1 to 4 that tracks 11 to 14 follow; keypoints are
// added by the tests, each with one row of bytes equal to its index.
class TrackKeypointMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto layout = tracker::FrameSetConfig::create();
    layout->trackedCameras = {0};
    // The layout is moved into the frame set, so its tracked cameras have to be filled in before
    // this line.
    frameSet.reset(0, std::move(layout), 0.0);
    frameSet.resize(1);
    frameSet.frames[0]->setReady(true);
    frameSet.frames[0]->bitmap = util::Bitmap::createZeroed(8, 8, quorlis::ColorFormat::GRAY);
    frameSet.frames[0]->camera = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, kFocal, kFocal, 4, 4), 8,
        8);
    map->addKeyFrame(1).pose.translation = Eigen::Vector3d(0, 0, 1);
    for (std::int32_t id = 1; id <= 4; ++id) {
      // Seen from the key frame at z = 1 the points lie at (id, 0, 2 id), all on one ray. Their
      // projections are unrelated to the pixels the tests give the tracks, so a match has to come
      // from the track's own pixel.
      map->addMapPoint(id).position = Eigen::Vector3d(id, 0, 1 + 2 * id);
      map->addObservation(1, id);
      trackToMapPoint[10 + id] = id;
    }
    parameters.slam.trackMatchSearchRadius = 5.0f;
  }

  void addKeypoint(float x, float y, std::int32_t octave = 0) {
    tracker::KeypointDescriptors::Keypoint keypoint;
    keypoint.x = x;
    keypoint.y = y;
    keypoints.addKeypoint(keypoint);
    std::array<std::uint8_t, 32> row{};
    // The size is read after the keypoint was added, so keypoint 0 gets bytes of 1 and keypoint 1
    // bytes of 2.
    row.fill(static_cast<std::uint8_t>(keypoints.size()));
    keypoints.addDescriptor(row.data(), row.size(), octave, 0.0f);
  }

  // A new matcher is built per call, so a parameter changed between two calls takes effect in the
  // second.
  std::int64_t match(bool stereo, const std::vector<tracker::Feature>& tracks) {
    return TrackKeypointMatcher::create(stereo, parameters.slam)
        ->match(*map, frameSet, tracks, keypoints, keypointMapPoints, map->keyFrame(1, false),
                trackToMapPoint);
  }

  std::uint64_t descriptorCount(std::int32_t id) const { return map->descriptors(id).size(); }

  odometry::Parameters parameters;
  tracker::FrameSet frameSet;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  tracker::KeypointDescriptors keypoints;
  std::vector<std::int32_t> keypointMapPoints;
  TrackMapPoints trackToMapPoint;
};

TEST_F(TrackKeypointMatcherTest, NearestFreeLevelZeroKeypointStrictlyWithinTheRadius) {
  addKeypoint(100, 100, 1);  // 0: nearest to track 11, but of level 1
  addKeypoint(103, 100);     // 1: 3 px from track 11, and from track 12
  addKeypoint(97, 100);      // 2: 3 px from track 11 as well
  addKeypoint(200, 105);     // 3: exactly the radius from track 13
  // Tracks 11 and 12 share a pixel and compete for keypoints 1 and 2; what track 11 takes is no
  // longer free for track 12. Track 13 has only keypoint 3 near it, at 5 px, and the limit itself
  // is excluded.
  std::vector<tracker::Feature> tracks = {track(11, 100, 100), track(12, 100, 100),
                                          track(13, 200, 100)};
  EXPECT_EQ(match(false, tracks), 2);
  EXPECT_EQ(descriptorCount(1), 1u) << "track 11 takes keypoint 1, the lower of two equals";
  EXPECT_EQ(descriptorCount(2), 1u) << "track 12 takes keypoint 2, keypoint 1 being used";
  EXPECT_EQ(descriptorCount(3), 0u);
  EXPECT_EQ(map->descriptorAt(1, 0).descriptorBytes()[0], 2) << "the bytes of keypoint 1";

  // The mono descriptor: direction and log size from the key frame's position.
  const FeatureRecord record = map->descriptorAt(1, 0).feature;
  // This is (1, 0, 2) with length 2.236, so the expected log size is ln(2.236 / 500), about -5.41.
  const Eigen::Vector3d toPoint = map->mapPoint(1).position - Eigen::Vector3d(0, 0, 1);
  EXPECT_NEAR((record.viewDirection - toPoint.normalized().cast<float>()).norm(), 0.0f, 1e-6f);
  EXPECT_NEAR(record.logScale, std::log(toPoint.norm() / kFocal), 1e-6);
  EXPECT_FLOAT_EQ(map->observation(1, 1).distance, static_cast<float>(toPoint.norm()));

  parameters.slam.trackMatchSearchRadius = -1.0f;
  EXPECT_EQ(match(false, tracks), 0) << "a negative radius switches matching off";
  EXPECT_EQ(descriptorCount(1), 1u);
}

TEST_F(TrackKeypointMatcherTest, OnlyUsableTracksOfObservedMapPointsAreConsidered) {
  addKeypoint(10, 10);
  auto lost = track(11, 10, 10);
  lost.status[0] = tracker::Feature::Status::LOST;
  auto otherCamera = track(11, 10, 10);
  otherCamera.cameraIndex[0] = 1;
  auto supplied = track(11, 10, 10);
  supplied.externalId = 3;
  auto unknown = track(99, 10, 10);
  map->addMapPoint(5);
  trackToMapPoint[15] = 5;  // a map point the key frame does not observe
  // Each of these tracks sits exactly on the keypoint, so distance cannot be what rejects it. The
  // next line is the counter-check: a plain track at the same pixel does match.
  EXPECT_EQ(match(false, {lost, otherCamera, supplied, unknown, track(15, 10, 10)}), 0);
  EXPECT_EQ(match(false, {track(14, 10, 10)}), 1);
}

TEST_F(TrackKeypointMatcherTest, StereoFoldsTheKeypointsStereoPointIntoTheTrackedOne) {
  addKeypoint(10, 10);
  addKeypoint(50, 50);
  for (std::int32_t id : {20, 21}) {
    map->addMapPoint(id);
    map->addObservation(1, id);
    const std::array<std::uint8_t, 32> bytes{};
    map->addDescriptor(id, FeatureRecord(), bytes.data(), bytes.size());
    map->addDescriptor(id, FeatureRecord(), bytes.data(), bytes.size());
  }
  // Indexed by keypoint: keypoint 0 already has map point 20, keypoint 1 has none. Both tracks
  // count as matched, but only the first merges, moving two descriptors to point 1 and removing
  // point 20. Point 21 is not named here and therefore survives.
  keypointMapPoints = {20, -1};
  EXPECT_EQ(match(true, {track(11, 10, 10), track(12, 50, 50)}), 2);
  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_EQ(descriptorCount(1), 2u) << "both descriptors of the stereo point";
  EXPECT_EQ(descriptorCount(2), 0u) << "a keypoint without a stereo point merges nothing";
  EXPECT_TRUE(map->hasMapPoint(21));
}

}  // namespace
}  // namespace slam
