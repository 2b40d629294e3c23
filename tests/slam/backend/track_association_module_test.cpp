/*
 * Checks three layers of track-to-map association against synthetic scenes with known geometry:
 * predicting where a tracked feature lands in another frame, pairing map points that share a
 * feature, and the module that turns a key frame's stereo matches into map points. Expected pixels
 * come from projecting known world points through the same rig that the tested code receives.
 * Links between tracks and points live in two maps, one per direction, which the calls update in
 * place and the tests read back. The merging tests first attach associations to a key frame, since
 * new points are merged only into points already stored for the same features.
 */
#include "slam/backend/track_association_module.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/tracker/epipolar_test_rig.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"

namespace {

using slam::DescriptorMatch;
using slam::SlamMap;
using slam::TrackAssociation;
using slam::TrackMapPoints;

util::Transform poseOf(const Eigen::Vector3d& position, double yaw) {
  return util::Transform::make(
      position, Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY())));
}

// The pinhole stereo rig (cameras 10 cm apart) as map cameras and as camera frames, with ORB
// keypoints when given. Frame c uses the rig's camera c % 2.
struct RigFrames {
  // Writes into the caller's parameters and keeps a reference to them, so they must outlive the
  // rig. Tests can still change other settings between this and creating the module.
  explicit RigFrames(odometry::Parameters& parameters) : parameters(parameters) {
    parameters.tracker.useOrbDetector = true;
    parameters.tracker.twoViewOutlierRejection = false;
    parameters.tracker.stereoAbsolutePoseCheck = false;
    parameters.tracker.epipolarThresholdPixels = 0.0f;
  }

  // Registers ids 0 and 1 only, even when a frame set is built with more frames.
  void addCameras(SlamMap& map) const {
    for (int camera = 0; camera < 2; ++camera) {
      slam::CameraRecord& record = map.addCamera(camera);
      record.transform = util::Transform::fromMatrix(rig.imuToCamera[camera]);
      record.model = slam::cameraModelFromTracker(parameters, rig.cameras[camera]);
    }
  }

  // Builds one ready frame per keypoint list. The caller must hold the returned pointer for as
  // long as it uses raw frame pointers taken from the set.
  std::shared_ptr<tracker::FrameSet> frameSet(
      const std::vector<std::vector<tracker::CameraFrame::OrbKeypoint>>& keypoints) {
    auto set = std::make_shared<tracker::FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    set->reset(number, layout, 0.05 * number);
    // Must come before the loop, which dereferences frames[i].
    set->resize(keypoints.size());
    std::vector<std::size_t> frameToCamera;
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
      tracker::CameraFrame& frame = *set->frames[i];
      frame.setReady(true);
      frame.setWidth(rig.width);
      frame.setHeight(rig.height);
      frame.setImuToCamera(rig.imuToCamera[i % 2]);
      frame.camera = rig.cameras[i % 2];
      frame.orbKeypoints = keypoints[i];
      // The camera id is i, not i % 2: a third frame reuses the optics of camera 0 but counts as
      // camera 2, which the map does not have.
      frameToCamera.push_back(i);
    }
    // The layout is rebuilt from the set, so the frames must have their size, extrinsics and
    // camera by now.
    layout->rebuild(*set, frameToCamera, {}, {}, parameters);
    // Incremented last, so reset and sequenceNumber see the same number, and the next set gets a
    // higher one.
    set->sequenceNumber = number++;
    return set;
  }

  // Keypoints of `points` (world) in camera `camera` of a body at `pose`, in the points' order.
  std::vector<tracker::CameraFrame::OrbKeypoint> keypointsOf(
      const std::vector<Eigen::Vector3d>& points,
      const std::vector<std::array<std::uint8_t, 32>>& descriptors, const util::Transform& pose,
      int camera) const {
    std::vector<tracker::CameraFrame::OrbKeypoint> keypoints;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // World to body through the inverse pose, then body to camera through the extrinsics.
      const Eigen::Vector3d local =
          rig.imuToCamera[camera].topLeftCorner<3, 3>() *
              util::transformPoint(util::Transform::inverse(pose), points[i]) +
          rig.imuToCamera[camera].topRightCorner<3, 1>();
      Eigen::Vector2d pixel;
      // EXPECT rather than ASSERT, because ASSERT macros return without a value and so compile
      // only in functions returning void.
      EXPECT_TRUE(rig.cameras[camera]->rayToPixel(local, pixel));
      tracker::CameraFrame::OrbKeypoint& keypoint = keypoints.emplace_back();
      keypoint.x = static_cast<float>(pixel.x());
      keypoint.y = static_cast<float>(pixel.y());
      keypoint.descriptor = descriptors[i];
    }
    return keypoints;
  }

  odometry::Parameters& parameters;
  epipolar_test::Rig rig = epipolar_test::pinholeRig();
  std::int32_t number = 0;
};

// The key frame is both shifted and rotated, so a transform that is left out or inverted changes
// the predicted pixels.
class MapTrackPredictorTest : public ::testing::Test {
 protected:
  MapTrackPredictorTest() : rig(parameters) {
    frames = epipolar_test::linkRig(frameSet, rig.rig);
    map->addMapPoint(7).position = Eigen::Vector3d(0.4, -0.3, 5.0);
    trackMap[1] = 7;
    // Track 2 is linked to a point the map no longer holds.
    trackMap[2] = 8;
  }

  // The pixel of world point `point` in `frame` of the key frame.
  Eigen::Vector2d projection(const Eigen::Vector3d& point,
                             const tracker::CameraFrame& frame) const {
    // Uses the key frame's own pose, so this gives the expected pixel only for targets of age 0.
    const Eigen::Vector3d body =
        util::transformPoint(util::Transform::inverse(keyFramePose), point);
    const Eigen::Vector3d local = frame.imuToCamera().topLeftCorner<3, 3>() * body +
                                  frame.imuToCamera().topRightCorner<3, 1>();
    Eigen::Vector2d pixel;
    EXPECT_TRUE(frame.camera->rayToPixel(local, pixel));
    return pixel;
  }

  // Declared before rig, whose constructor already writes to it; members are initialized in
  // declaration order.
  odometry::Parameters parameters;
  RigFrames rig;
  tracker::FrameSet frameSet;
  std::vector<tracker::CameraFrame*> frames;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  TrackMapPoints trackMap;
  util::Transform keyFramePose = poseOf({1.0, 0.2, -0.5}, 0.3);
};

TEST_F(MapTrackPredictorTest, MapPointsPredictTheirProjectionsOthersTheirRayAtTheDepth) {
  // Both ages are 0 in this test, so the second pose must have no effect: the expected pixels are
  // computed from keyFramePose alone.
  const slam::MapTrackPredictor predict(*map, trackMap, keyFramePose, poseOf({0.1, 0, 0}, 0.05),
                                        4.0);
  const std::vector<cv::Point2f> pixels = {{100.0f, 120.0f},
                                           {320.0f, 240.0f},
                                           {50.0f, 400.0f},
                                           {std::numeric_limits<float>::infinity(), 10.0f}};
  // Parallel to pixels: track 1 has a map point, track 2 a link to the absent point 8, track 3 no
  // link, and track 4 a pixel without a ray.
  const std::vector<int> ids = {1, 2, 3, 4};
  // Starts with one stale element, to show that the call replaces the contents and sizes the
  // output to the input.
  std::vector<cv::Point2f> predicted = {{1.0f, 1.0f}};
  for (const int target : {0, 1}) {
    predict(pixels, ids, frames[0], frames[target], 0, 0, predicted);
    ASSERT_EQ(predicted.size(), 4u);
    // The map point, wherever the feature was seen.
    const Eigen::Vector2d expected = projection(map->mapPoint(7).position, *frames[target]);
    EXPECT_NEAR(predicted[0].x, expected.x(), 1e-3);
    EXPECT_NEAR(predicted[0].y, expected.y(), 1e-3);
    // Tracks 2 and 3: the point 4 m along the ray.
    for (const int k : {1, 2}) {
      Eigen::Vector3d ray;
      ASSERT_TRUE(frames[0]->camera->pixelToRay(Eigen::Vector2d(pixels[k].x, pixels[k].y), ray));
      // The extrinsics map body to camera, so the inverse brings the point on the ray back into
      // the body frame.
      const Eigen::Matrix4d leftToBody = frames[0]->imuToCamera().inverse();
      const Eigen::Vector3d body =
          leftToBody.topLeftCorner<3, 3>() * (4.0 * ray) + leftToBody.topRightCorner<3, 1>();
      const Eigen::Vector2d atDepth =
          projection(util::transformPoint(keyFramePose, body), *frames[target]);
      EXPECT_NEAR(predicted[k].x, atDepth.x(), 1e-3) << k;
      EXPECT_NEAR(predicted[k].y, atDepth.y(), 1e-3) << k;
    }
    // No ray: the pixel stays.
    EXPECT_EQ(predicted[3].x, pixels[3].x);
    EXPECT_EQ(predicted[3].y, pixels[3].y);
  }
  // Within the same camera and frame, an unlinked feature stays where it is.
  predict(pixels, ids, frames[0], frames[0], 0, 0, predicted);
  // Casting the ray and projecting it back cancel out here, whatever depth is assumed.
  EXPECT_NEAR(predicted[1].x, pixels[1].x, 1e-3);
  EXPECT_NEAR(predicted[1].y, pixels[1].y, 1e-3);
  // Two ids for four pixels: ids must cover every pixel.
  EXPECT_THROW(predict(pixels, {1, 2}, frames[0], frames[1], 0, 0, predicted), std::out_of_range);
}

TEST_F(MapTrackPredictorTest, OtherAgesUseTheFramePose) {
  // The other frame's world-to-body transform is inverse(pose) ∘ inverse(key-frame pose): for a
  // map point the target of age 1 sees it through that transform.
  const util::Transform pose = poseOf({0.2, -0.1, 0.3}, -0.2);
  const slam::MapTrackPredictor predict(*map, trackMap, keyFramePose, pose, 4.0);
  std::vector<cv::Point2f> predicted;
  // The pixel (10, 10) is arbitrary, since track 1 has a map point and is predicted from its
  // position.
  predict({{10.0f, 10.0f}}, {1}, frames[0], frames[1], 0, 1, predicted);
  // compose applies its second argument first: world to key-frame body, then key-frame body to the
  // other frame's body.
  const util::Transform worldToBody = util::Transform::compose(
      util::Transform::inverse(pose), util::Transform::inverse(keyFramePose));
  const Eigen::Vector3d body = util::transformPoint(worldToBody, map->mapPoint(7).position);
  const Eigen::Matrix4d& imuToCamera = frames[1]->imuToCamera();
  Eigen::Vector2d expected;
  ASSERT_TRUE(frames[1]->camera->rayToPixel(
      imuToCamera.topLeftCorner<3, 3>() * body + imuToCamera.topRightCorner<3, 1>(), expected));
  ASSERT_EQ(predicted.size(), 1u);
  EXPECT_NEAR(predicted[0].x, expected.x(), 1e-3);
  EXPECT_NEAR(predicted[0].y, expected.y(), 1e-3);
}

TEST(MergePairs, OnePairPerFeatureAndPointThatStillExist) {
  auto map = SlamMap::create();
  for (const std::int32_t id : {1, 2, 3, 11, 12, 13, 14, 15}) map->addMapPoint(id);
  TrackMapPoints trackMap = {{101, 11}, {102, 12}, {103, 13}, {104, 14}, {105, 15}, {106, 3}};
  // The exact inverse of trackMap. Points 1 and 2 have no track, which is allowed for the stored
  // side of a pair.
  TrackMapPoints mapPointTracks = {{11, 101}, {12, 102}, {13, 103}, {14, 104}, {15, 105}, {3, 106}};
  // This frame: (camera, feature) → map point.
  std::vector<TrackAssociation> current = {{1, 5, 12}, {0, 7, 11}, {0, 2, 13}, {0, 9, 14},
                                           {1, 1, 15}, {0, 4, 3},  {0, 8, 11}};
  // The key frame: (0, 7) → 1 pairs with 11; (1, 5) → 1 again: skipped, 1 took part already;
  // (0, 2) → 99 does not exist; (0, 9) → 2 pairs with 14; (1, 1) nothing stored; (0, 4) → 3 is the
  // same point; (0, 8) → 2: 11 and 2 took part already.
  std::vector<TrackAssociation> stored = {{0, 9, 2},  {1, 5, 1}, {0, 7, 1},
                                          {0, 2, 99}, {0, 4, 3}, {0, 8, 2}};
  // Both outputs start with stale contents, 42 and {5, 6}, which must be gone afterwards.
  slam::IdSet merged = {42};
  std::vector<DescriptorMatch> pairs = {{5, 6}};
  slam::collectMergePairs(*map, current, stored, trackMap, mapPointTracks, merged, pairs);

  ASSERT_EQ(pairs.size(), 2u);
  // query holds the key frame's stored point and mapPointId the point from this frame, so feature
  // (0, 7) gives 1 and 11.
  EXPECT_EQ(pairs[0].query, 1);
  EXPECT_EQ(pairs[0].mapPointId, 11);
  EXPECT_EQ(pairs[0].tag, -1);
  EXPECT_EQ(pairs[0].distance, std::numeric_limits<float>::max());
  EXPECT_EQ(pairs[1].query, 2);
  EXPECT_EQ(pairs[1].mapPointId, 14);
  EXPECT_EQ(merged, (slam::IdSet{1, 11, 2, 14}));
  // Tracks 101 and 104 lose their links in both maps because their points 11 and 14 were paired.
  // Points that were skipped keep theirs.
  EXPECT_EQ(trackMap, (TrackMapPoints{{102, 12}, {103, 13}, {105, 15}, {106, 3}}));
  EXPECT_EQ(mapPointTracks, (TrackMapPoints{{12, 102}, {13, 103}, {15, 105}, {3, 106}}));
  // Both lists come back sorted by feature.
  EXPECT_EQ(current.front().second, 2);
  EXPECT_EQ(stored.front().second, 2);

  // A merged point without a track is an error.
  std::vector<TrackAssociation> untracked = {{0, 1, 12}};
  std::vector<TrackAssociation> storedOne = {{0, 1, 13}};
  // Points 12 and 13 both exist and differ, so they would form a pair; only the missing entry from
  // point to track makes the call throw.
  mapPointTracks.erase(12);
  EXPECT_THROW(
      slam::collectMergePairs(*map, untracked, storedOne, trackMap, mapPointTracks, merged, pairs),
      std::out_of_range);
}

// Points 5 m in front of the rig with random descriptors, seen by a key frame whose frame set is
// culled by the module.
class TrackAssociationModuleTest : public ::testing::Test {
 protected:
  TrackAssociationModuleTest() : rig(parameters) {
    // Matches the 5 m at which the points lie in front of the key frame, so features without a map
    // point are predicted near their true pixels.
    parameters.tracker.featurePredictionDepth = 5.0;
    // The fixed seed repeats the scene from run to run, but uniform_real_distribution may yield
    // other values with another standard library, so no test should rely on particular
    // coordinates.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5);
    for (int k = 0; k < 40; ++k) {
      // Drawn in the body frame and moved to the world, so the points stay in view wherever
      // keyFramePose is placed. The braces guarantee that x is drawn before y.
      points.push_back(util::transformPoint(keyFramePose, {lateral(random), lateral(random), 5.0}));
      std::array<std::uint8_t, 32> descriptor;
      for (std::uint8_t& byte : descriptor) byte = static_cast<std::uint8_t>(random());
      descriptors.push_back(descriptor);
    }
    rig.addCameras(*map);
    map->addKeyFrame(1).pose = keyFramePose;
  }

  std::shared_ptr<tracker::FrameSet> frameSet(std::size_t frames) {
    std::vector<std::vector<tracker::CameraFrame::OrbKeypoint>> keypoints;
    for (std::size_t c = 0; c < frames; ++c) {
      keypoints.push_back(
          rig.keypointsOf(points, descriptors, keyFramePose, static_cast<int>(c % 2)));
    }
    return rig.frameSet(keypoints);
  }

  odometry::Parameters parameters;
  RigFrames rig;
  util::Transform keyFramePose = poseOf({0.5, 0.0, 1.0}, 0.2);
  std::vector<Eigen::Vector3d> points;
  std::vector<std::array<std::uint8_t, 32>> descriptors;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  // The module draws map point ids through a pointer to this counter.
  std::int32_t nextId = 1;
  TrackMapPoints trackMap;
  TrackMapPoints mapPointTracks;
};

TEST_F(TrackAssociationModuleTest, WithoutAPoseNothingIsTrackedAndTheTrackMapsEmpty) {
  parameters.slam.slamMapPointMerge = true;
  auto module = slam::TrackAssociationModule::create(&nextId, parameters);
  // A stale link in both directions, which the update must clear although it tracks nothing.
  trackMap[5] = 9;
  mapPointTracks[9] = 5;
  // The false argument says there is no pose; the call still returns true. The temporary frame set
  // lives until the end of this statement.
  EXPECT_TRUE(module->update(*map, map->keyFrame(1, false), false, util::Transform::identity(),
                             trackMap, mapPointTracks, *frameSet(2)));
  EXPECT_TRUE(trackMap.empty());
  EXPECT_TRUE(mapPointTracks.empty());
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_EQ(nextId, 1);
}

TEST_F(TrackAssociationModuleTest, StereoTracksBecomePointsAndDuplicatesMergeIntoStoredOnes) {
  parameters.slam.slamMapPointMerge = true;
  // The pose-trail step's updater saw every other point of the key frame as a track of its own
  // (measured depth, keypoint k of camera 0) and stored its associations with the key frame.
  {
    // Ids from 1000 up mark the points stored by this step; the module counts from 1, so the id
    // alone tells the origin of a point below.
    std::int32_t trailIds = 1000;
    auto trailUpdater = slam::TrackMapPointUpdater::create(&trailIds, parameters);
    tracker::TrackCullingOutput tracks;
    const util::Transform leftToWorld =
        util::Transform::compose(keyFramePose, util::Transform::inverse(map->camera(0).transform));
    const std::vector<tracker::CameraFrame::OrbKeypoint> left =
        rig.keypointsOf(points, descriptors, keyFramePose, 0);
    // Even k only, which stores 20 of the 40 points.
    for (std::size_t k = 0; k < points.size(); k += 2) {
      tracker::Feature& track = tracks.features.emplace_back();
      track.id = 500 + static_cast<std::int32_t>(k);
      track.cameraIndex[0] = 0;
      track.status[0] = tracker::Feature::Status::TRACKED;
      track.pixel[0] = {left[k].x, left[k].y};
      // The index of the keypoint in camera 0. The module's frames hold the same keypoints in the
      // same order, so its tracks hit the same (camera, feature) pairs, and that is what triggers
      // the merge.
      track.observationIndex[0] = static_cast<std::int32_t>(k);
      // The depth is the distance from the camera centre, not the z coordinate: a point 5 m ahead
      // and 1.5 m to the side gives about 5.22.
      track.depth = static_cast<float>((points[k] - leftToWorld.translation).norm());
    }
    TrackMapPoints trailTracks;
    TrackMapPoints trailPoints;
    // Kept in a variable because cameras holds raw pointers to its frames.
    const std::shared_ptr<tracker::FrameSet> trailFrames = frameSet(2);
    std::vector<tracker::CameraFrame*> cameras;
    trailFrames->selectInputFrames(cameras);
    // Uses link maps of its own, so the fixture's maps are still empty when the module runs. The
    // associations go straight into the descriptor index of key frame 1.
    trailUpdater->update(*map, map->keyFrame(1, false), trailTracks, trailPoints,
                         tracker::initRecordKind2(map->addDescriptorIndex(1)), cameras, tracks);
    ASSERT_EQ(map->mapPointCount(), points.size() / 2);
    ASSERT_EQ(map->descriptorIndex(1).payload.size(), points.size() / 2);
  }

  auto module = slam::TrackAssociationModule::create(&nextId, parameters);
  // Three input frames: only the first two take part (the map has no camera 2).
  module->update(*map, map->keyFrame(1, false), true, util::Transform::identity(), trackMap,
                 mapPointTracks, *frameSet(3));

  std::size_t fresh = 0;
  for (const auto& [id, point] : map->mapPoints()) {
    ASSERT_TRUE(map->hasObservation(1, id)) << id;
    const slam::Observation& observation = map->observation(1, id);
    if (id >= 1000) {
      // A stored point keeps its own observation (first camera and depth); its duplicate from
      // this frame's stereo track was merged into it and removed.
      EXPECT_EQ(observation.entries.size(), 1u) << id;
      EXPECT_FALSE(mapPointTracks.contains(id));
      continue;
    }
    // One entry for each of the two map cameras; the third input frame must not add another.
    ASSERT_EQ(observation.entries.size(), 2u) << id;
    EXPECT_EQ(observation.entries[1].cameraId, 1);
    ++fresh;
    const std::int32_t track = mapPointTracks.at(id);
    EXPECT_EQ(trackMap.at(track), id);
    // Ids do not tell which true point a map point came from, so the closest one is looked up.
    double nearest = 1e9;
    for (const Eigen::Vector3d& truth : points)
      nearest = std::min(nearest, (point.position - truth).norm());
    EXPECT_LT(nearest, 1e-3);
  }
  // Half of the points were stored; the other half are new; each physical point is one map point.
  EXPECT_EQ(map->mapPointCount(), points.size());
  EXPECT_EQ(fresh, points.size() / 2);
  for (const Eigen::Vector3d& truth : points) {
    // Adds up booleans: 0 would mean a lost point and 2 an unmerged duplicate, errors that could
    // cancel out in the total count.
    int near = 0;
    for (const auto& [id, point] : map->mapPoints()) near += (point.position - truth).norm() < 1e-3;
    EXPECT_EQ(near, 1);
  }
}

// Leaves slamMapPointMerge at its default, so this test depends on merging being off by default.
TEST_F(TrackAssociationModuleTest, WithoutMergingDuplicatesStay) {
  std::vector<TrackAssociation>& stored = tracker::initRecordKind2(map->addDescriptorIndex(1));
  map->addMapPoint(1000).position = points[0];
  // Camera 0, feature 0 is the keypoint of points[0], the same match that merges in the previous
  // test.
  stored.push_back({0, 0, 1000});
  auto module = slam::TrackAssociationModule::create(&nextId, parameters);
  module->update(*map, map->keyFrame(1, false), true, util::Transform::identity(), trackMap,
                 mapPointTracks, *frameSet(2));
  // 40 new points plus the stored one make 41; points[0] is now in the map twice.
  EXPECT_EQ(map->mapPointCount(), points.size() + 1);
  EXPECT_EQ(trackMap.size(), points.size());
}

}  // namespace
