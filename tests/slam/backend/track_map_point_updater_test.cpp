#include "slam/backend/track_map_point_updater.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/backend/weighted_midpoint.h"
#include "slam/map/slam_map.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/room_tour_key_frames.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/frame_set.h"

namespace {

using slam::Observation;
using slam::SlamMap;
using slam::TrackAssociation;
using slam::TrackMapPoints;
using tracker::Feature;

constexpr std::uint64_t kDescriptorLength = 32;

TEST(WeightedMidpoint, MeetsExactRaysAndRejectsWrongSidesAndDistances) {
  const Eigen::Vector3d point(0.3, -0.2, 4.0);
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).matrix();
  second.topRightCorner<3, 1>() = Eigen::Vector3d(0.5, 0.05, 0.1);
  const Eigen::Vector3d f0 = point.normalized();
  const Eigen::Vector3d f1 =
      (second.topLeftCorner<3, 3>().transpose() * (point - second.topRightCorner<3, 1>()))
          .normalized();
  Eigen::Vector3d triangulated;
  ASSERT_TRUE(slam::triangulateWeightedMidpoint(f0, second, f1, 0.25, 1e6, triangulated));
  EXPECT_LT((triangulated - point).norm(), 1e-9);

  // Behind the cameras, parallel rays, nearer than the minimum, beyond the maximum.
  EXPECT_FALSE(slam::triangulateWeightedMidpoint(-f0, second, -f1, 0.25, 1e6, triangulated));
  EXPECT_FALSE(slam::triangulateWeightedMidpoint(f0, Eigen::Matrix4d::Identity(), f0, 0.0, 1e6,
                                                 triangulated));
  EXPECT_FALSE(slam::triangulateWeightedMidpoint(f0, second, f1, 4.1, 1e6, triangulated));
  EXPECT_FALSE(slam::triangulateWeightedMidpoint(f0, second, f1, 0.25, 4.0, triangulated));
  EXPECT_TRUE(
      slam::triangulateWeightedMidpoint(f0, second, f1, 0.25, point.norm() + 1e-9, triangulated));
}

// Tracks and descriptors of one frame, built feature by feature.
struct FrameTracks {
  // Adds a track; each used side gets a descriptor whose first byte is the track id and whose
  // keypoint scale is `scale`.
  Feature& add(std::int32_t id, std::optional<Eigen::Vector2f> first,
               std::optional<Eigen::Vector2f> second, float depth = -1.0f, float scale = 1.2f) {
    Feature& track = output.features.emplace_back();
    tracker::TrackDescriptors::Entry& entry = output.descriptors.entries.emplace_back();
    track.id = id;
    track.depth = depth;
    int side = 0;
    for (const std::optional<Eigen::Vector2f>& pixel : {first, second}) {
      if (pixel) {
        track.cameraIndex[side] = side;
        track.status[side] =
            side == 0 ? Feature::Status::TRACKED : Feature::Status::TRACKED_UPGRADED;
        track.pixel[side] = {pixel->x(), pixel->y()};
        track.observationIndex[side] =
            static_cast<std::int32_t>(output.features.size()) + 100 * side;
        const std::uint64_t index = output.descriptors.attributes.size();
        output.descriptors.attributes.push_back({pixel->x(), pixel->y(), 0, scale, -1.0f});
        output.descriptors.bytes.resize((index + 1) * kDescriptorLength,
                                        static_cast<std::uint8_t>(id));
        (side == 0 ? entry.hasFirst : entry.hasSecond) = true;
        (side == 0 ? entry.first : entry.second) = index;
      }
      ++side;
    }
    output.descriptors.descriptorLength = kDescriptorLength;
    return track;
  }

  tracker::TrackCullingOutput output;
};

// The room tour with rendered stereo frame sets; a fresh map with the rig's cameras (tracker-backed
// models, IMU-to-camera extrinsics) and key frames at the true IMU poses.
class RoomTourUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new test_support::RoomTourKeyFrames(8); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    map_ = SlamMap::create();
    for (int camera = 0; camera < 2; ++camera) {
      slam::CameraRecord& record = map_->addCamera(camera);
      record.transform = util::Transform::fromMatrix(keys_->tour.rig.imuToCamera[camera]);
      record.model = slam::cameraModelFromTracker(parameters_, keys_->tour.rig.cameras[camera]);
    }
    updater_ = slam::TrackMapPointUpdater::create(&nextId_, parameters_);
  }

  const slam::KeyFrame& keyFrame(std::int32_t id) {
    if (map_->findKeyFrame(id, false) == nullptr) {
      map_->addKeyFrame(id).pose = keys_->tour.truePoses.at(id);
    }
    return map_->keyFrame(id, false);
  }

  std::vector<tracker::CameraFrame*> frames(std::int32_t id) {
    std::shared_ptr<tracker::FrameSet>& set = frameSets_[id];
    if (!set) set = keys_->stereoFrameSet(id, false);
    std::vector<tracker::CameraFrame*> selected;
    set->selectInputFrames(selected);
    return selected;
  }

  util::Transform cameraPose(std::int32_t id, int camera) const {
    return util::Transform::compose(keys_->tour.truePoses.at(id),
                                    util::Transform::inverse(map_->camera(camera).transform));
  }

  // The pixel of world point `point` in camera `camera` at key frame `id`, when inside the image;
  // `range` receives the distance from the camera.
  std::optional<Eigen::Vector2f> project(std::int32_t id, int camera, const Eigen::Vector3d& point,
                                         float* range = nullptr) const {
    const Eigen::Vector3d local =
        util::transformPoint(util::Transform::inverse(cameraPose(id, camera)), point);
    Eigen::Vector2d pixel;
    const tracker::Camera& model = *keys_->tour.rig.cameras[camera];
    if (local.z() <= 0.0 || !model.rayToPixel(local, pixel) || !model.isValidPixel(pixel)) {
      return std::nullopt;
    }
    if (range != nullptr) *range = static_cast<float>(local.norm());
    return pixel.cast<float>();
  }

  void update(std::int32_t id, const FrameTracks& tracks) {
    associations_.clear();
    updater_->update(*map_, keyFrame(id), trackMap_, mapPointTracks_, associations_, frames(id),
                     tracks.output);
  }

  // Landmarks that both cameras see at every key frame of `ids`.
  std::vector<std::int32_t> landmarksSeenBy(const std::vector<std::int32_t>& ids) const {
    std::vector<std::int32_t> seen;
    for (const auto& [landmark, point] : keys_->tour.truePoints) {
      bool everywhere = true;
      for (const std::int32_t id : ids) {
        everywhere = everywhere && project(id, 0, point) && project(id, 1, point);
      }
      if (everywhere) seen.push_back(landmark);
    }
    return seen;
  }

  static test_support::RoomTourKeyFrames* keys_;
  odometry::Parameters parameters_;
  std::unique_ptr<SlamMap> map_;
  std::int32_t nextId_ = 1;
  std::unique_ptr<slam::TrackMapPointUpdater> updater_;
  TrackMapPoints trackMap_;
  TrackMapPoints mapPointTracks_;
  std::vector<TrackAssociation> associations_;
  std::map<std::int32_t, std::shared_ptr<tracker::FrameSet>> frameSets_;
};

test_support::RoomTourKeyFrames* RoomTourUpdaterTest::keys_ = nullptr;

TEST_F(RoomTourUpdaterTest, StereoDepthAndMonoTracksGiveTheTrueRoomPoints) {
  // Key frame 1, then key frame 6 (2 s later) gives the mono tracks their baseline.
  const std::vector<std::int32_t> landmarks = landmarksSeenBy({1, 6});
  ASSERT_GE(landmarks.size(), 30u);
  const auto kindOf = [](std::size_t k) { return k % 3; };  // 0 stereo, 1 depth, 2 mono
  const auto tracksAt = [&](std::int32_t id) {
    FrameTracks tracks;
    for (std::size_t k = 0; k < landmarks.size(); ++k) {
      const Eigen::Vector3d& point = keys_->tour.truePoints.at(landmarks[k]);
      float range = 0.0f;
      const Eigen::Vector2f left = *project(id, 0, point, &range);
      if (kindOf(k) == 0) tracks.add(landmarks[k], left, project(id, 1, point));
      if (kindOf(k) == 1) tracks.add(landmarks[k], left, std::nullopt, range);
      if (kindOf(k) == 2) tracks.add(landmarks[k], left, std::nullopt);
    }
    return tracks;
  };

  update(1, tracksAt(1));
  // Every track drew an id, the mono ones too.
  EXPECT_EQ(nextId_, static_cast<std::int32_t>(landmarks.size()) + 1);
  std::size_t placed = 0;
  for (std::size_t k = 0; k < landmarks.size(); ++k) {
    const auto linked = trackMap_.find(landmarks[k]);
    if (kindOf(k) == 2) {
      EXPECT_EQ(linked, trackMap_.end());
      continue;
    }
    ASSERT_NE(linked, trackMap_.end());
    const std::int32_t id = linked->second;
    EXPECT_EQ(mapPointTracks_.at(id), landmarks[k]);
    const Eigen::Vector3d& truth = keys_->tour.truePoints.at(landmarks[k]);
    EXPECT_LT((map_->mapPoint(id).position - truth).norm(), 1e-4) << "track " << k;
    const Observation& observation = map_->observation(1, id);
    EXPECT_EQ(observation.entries.size(), kindOf(k) == 0 ? 2u : 1u);
    EXPECT_FALSE(observation.distanceFixed);

    // One view per camera: its log scale and direction from that camera's centre.
    std::size_t side = 0;
    for (const slam::DescriptorView& view : map_->descriptors(id)) {
      const Eigen::Vector3d offset = truth - cameraPose(1, static_cast<int>(side)).translation;
      const double focal = keys_->tour.rig.cameras[side]->getFocalLength();
      EXPECT_NEAR(view.feature.logScale, std::log(offset.norm() / focal * 1.2), 1e-5);
      EXPECT_LT((view.feature.viewDirection.cast<double>() - offset.normalized()).norm(), 1e-5);
      EXPECT_EQ(view.feature.reserved, 1.2f);
      EXPECT_EQ(view.descriptorBytes()[0], static_cast<std::uint8_t>(landmarks[k]));
      ++side;
    }
    EXPECT_EQ(side, kindOf(k) == 0 ? 2u : 1u);
    ++placed;
  }
  EXPECT_EQ(map_->mapPointCount(), placed);

  update(6, tracksAt(6));
  for (std::size_t k = 0; k < landmarks.size(); ++k) {
    const std::int32_t id = trackMap_.at(landmarks[k]);
    const Eigen::Vector3d& truth = keys_->tour.truePoints.at(landmarks[k]);
    EXPECT_TRUE(map_->hasObservation(6, id));
    if (kindOf(k) != 2) continue;
    EXPECT_LT((map_->mapPoint(id).position - truth).norm(), 1e-3) << "mono track " << k;
    // Key frame 1 saw the track before it had a point: it gets an observation with the distance.
    ASSERT_TRUE(map_->hasObservation(1, id));
    const Observation& earlier = map_->observation(1, id);
    const double distance = (map_->mapPoint(id).position - cameraPose(1, 0).translation).norm();
    EXPECT_NEAR(earlier.distance, distance, 1e-5);
    EXPECT_EQ(earlier.entries.size(), 1u);
  }
}

// Mono tracks placed from two nearby key frames, the second one's pixels a pixel off, get a poor
// depth; a later key frame that sees them at a wider angle places them again, unless the angle
// limit is 0.
TEST_F(RoomTourUpdaterTest, NarrowPointsArePlacedAgainFromAWiderAngle) {
  const std::vector<std::int32_t> landmarks = landmarksSeenBy({1, 2, 6});
  ASSERT_GE(landmarks.size(), 20u);
  const auto tracksAt = [&](std::int32_t id, float offset) {
    FrameTracks tracks;
    for (const std::int32_t landmark : landmarks) {
      const Eigen::Vector2f pixel = *project(id, 0, keys_->tour.truePoints.at(landmark));
      tracks.add(landmark, pixel + Eigen::Vector2f(offset, 0.0f), std::nullopt);
    }
    return tracks;
  };
  // Over the tracks that key frames 1 and 2 placed.
  std::vector<std::int32_t> placed;
  const auto medianError = [&] {
    std::vector<double> errors;
    for (const std::int32_t landmark : placed) {
      const Eigen::Vector3d& truth = keys_->tour.truePoints.at(landmark);
      errors.push_back((map_->mapPoint(trackMap_.at(landmark)).position - truth).norm());
    }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return errors[errors.size() / 2];
  };
  const float defaultAngle = parameters_.slam.mapPointMinParallax;
  ASSERT_GT(defaultAngle, 0.0f);
  std::map<float, std::pair<double, double>> errors;  // after key frame 2, after key frame 6
  for (const float angle : {0.0f, defaultAngle}) {
    parameters_.slam.mapPointMinParallax = angle;
    trackMap_.clear();
    mapPointTracks_.clear();
    SetUp();
    update(1, tracksAt(1, 0.0f));
    update(2, tracksAt(2, 1.0f));
    placed.clear();
    for (const std::int32_t landmark : landmarks) {
      if (trackMap_.count(landmark) != 0) placed.push_back(landmark);
    }
    ASSERT_GE(placed.size(), 10u);
    const double afterNarrow = medianError();
    update(6, tracksAt(6, 0.0f));
    errors[angle] = {afterNarrow, medianError()};
    std::printf(
        "angle limit %.0f degrees: median point error %.3f m after key frame 2, %.3f m "
        "after key frame 6\n",
        angle, afterNarrow, errors[angle].second);
  }
  EXPECT_EQ(errors[0.0f].second, errors[0.0f].first);
  EXPECT_GT(errors[defaultAngle].first, 0.05);
  EXPECT_LT(errors[defaultAngle].second, 0.2 * errors[defaultAngle].first);
  EXPECT_LT(errors[defaultAngle].second, 0.02);
}

TEST_F(RoomTourUpdaterTest, SwitchedOffChangesNothing) {
  parameters_.slam.slamMapPointUpdate = false;
  const std::int32_t landmark = landmarksSeenBy({1}).at(0);
  const Eigen::Vector3d& point = keys_->tour.truePoints.at(landmark);
  FrameTracks tracks;
  tracks.add(landmark, project(1, 0, point), project(1, 1, point));
  trackMap_[999] = 5;
  update(1, tracks);
  EXPECT_EQ(nextId_, 1);
  EXPECT_EQ(map_->mapPointCount(), 0u);
  EXPECT_EQ(trackMap_.size(), 1u);
}

TEST_F(RoomTourUpdaterTest, EdgeCasesOfPlacingAndRecording) {
  parameters_.slam.slamMapPointMerge = true;
  const std::vector<std::int32_t> landmarks = landmarksSeenBy({1, 2, 3});
  ASSERT_GE(landmarks.size(), 4u);
  const Eigen::Vector3d& a = keys_->tour.truePoints.at(landmarks[0]);
  const Eigen::Vector3d& b = keys_->tour.truePoints.at(landmarks[1]);
  const Eigen::Vector3d& c = keys_->tour.truePoints.at(landmarks[2]);
  const Eigen::Vector3d& d = keys_->tour.truePoints.at(landmarks[3]);
  // 0.2 m in front of the left camera, between the two cameras: too near to triangulate.
  const Eigen::Vector3d near =
      util::transformPoint(cameraPose(1, 0), Eigen::Vector3d(0.055, 0, 0.2));

  FrameTracks first;
  float range = 0.0f;
  // Depth wins over two cameras: the depth is off by 5 cm, and the point follows it.
  const Eigen::Vector2f aLeft = *project(1, 0, a, &range);
  first.add(10, aLeft, project(1, 1, a), range + 0.05f);
  // Two tracks linked to one map point: the first one records; its keypoint scale is 0.
  first.add(11, project(1, 0, b), std::nullopt, -1.0f, 0.0f);
  first.add(12, project(1, 0, c), std::nullopt);
  first.add(13, project(1, 0, near), project(1, 1, near));
  map_->addMapPoint(50).position = b;
  trackMap_[11] = 50;
  trackMap_[12] = 50;
  update(1, first);

  const std::int32_t depthId = trackMap_.at(10);
  Eigen::Vector3d ray;
  ASSERT_TRUE(keys_->tour.rig.cameras[0]->pixelToRay(aLeft.cast<double>(), ray));
  const Eigen::Vector3d expected =
      util::transformPoint(cameraPose(1, 0), ray * static_cast<double>(range + 0.05f));
  EXPECT_LT((map_->mapPoint(depthId).position - expected).norm(), 1e-6);
  EXPECT_EQ(map_->observation(1, depthId).distance, range + 0.05f);
  ASSERT_EQ(map_->descriptors(50).size(), 1u);
  const slam::DescriptorView view = *map_->descriptors(50).begin();
  EXPECT_EQ(view.descriptorBytes()[0], 11);
  EXPECT_EQ(view.feature.logScale, -1.0f);
  EXPECT_EQ(view.feature.viewDirection, Eigen::Vector3f::Zero());
  EXPECT_FALSE(trackMap_.contains(13));
  EXPECT_EQ(map_->mapPointCount(), 2u);
  // Associations of the recording tracks, one per used side: camera, feature index, map point.
  ASSERT_EQ(associations_.size(), 3u);
  EXPECT_EQ(associations_[0].first, 0);
  EXPECT_EQ(associations_[0].second, 1);
  EXPECT_EQ(associations_[0].mapPointId, depthId);
  EXPECT_EQ(associations_[1].first, 1);
  EXPECT_EQ(associations_[1].second, 101);
  EXPECT_EQ(associations_[2].second, 2);
  EXPECT_EQ(associations_[2].mapPointId, 50);

  // A stereo track whose triangulation fails is deferred at key frames 1 and 2 (the second time
  // with an older deferral present); key frame 3 measures its depth, and both earlier key frames
  // get observations of the new point.
  parameters_.odometry.triangulationMinDistance = 100.0;
  for (const std::int32_t id : {1, 2}) {
    FrameTracks tracks;
    tracks.add(14, project(id, 0, d), project(id, 1, d));
    update(id, tracks);
    EXPECT_FALSE(trackMap_.contains(14));
  }
  // Tracks 10-12 were not seen at key frame 2: their links are gone.
  EXPECT_TRUE(trackMap_.empty());
  EXPECT_TRUE(mapPointTracks_.empty());
  parameters_.odometry.triangulationMinDistance = 0.25;
  FrameTracks third;
  const Eigen::Vector2f dLeft = *project(3, 0, d, &range);
  third.add(14, dLeft, std::nullopt, range);
  update(3, third);
  const std::int32_t dId = trackMap_.at(14);
  EXPECT_LT((map_->mapPoint(dId).position - d).norm(), 1e-4);
  for (const std::int32_t id : {1, 2}) {
    ASSERT_TRUE(map_->hasObservation(id, dId)) << id;
    EXPECT_EQ(map_->observation(id, dId).entries.size(), 2u);
    EXPECT_NEAR(map_->observation(id, dId).distance,
                (map_->mapPoint(dId).position - cameraPose(id, 0).translation).norm(), 1e-5);
  }
}

TEST(TrackMapPointUpdaterFailures, IndexesBeyondFramesAndKeypointsThrow) {
  odometry::Parameters parameters;
  auto map = SlamMap::create();
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  map->addCamera(0).model = slam::cameraModelFromTracker(parameters, rig.cameras[0]);
  slam::KeyFrame& keyFrame = map->addKeyFrame(1);
  tracker::FrameSet set;
  set.resize(1);
  set.frames[0]->camera = rig.cameras[0];
  std::vector<tracker::CameraFrame*> frames = {set.frames[0].get()};
  std::int32_t nextId = 1;
  auto updater = slam::TrackMapPointUpdater::create(&nextId, parameters);
  TrackMapPoints trackMap;
  TrackMapPoints mapPointTracks;
  std::vector<TrackAssociation> associations;

  FrameTracks tracks;
  tracks.add(1, Eigen::Vector2f(300, 200), Eigen::Vector2f(310, 200), 2.0f);
  EXPECT_THROW(updater->update(*map, keyFrame, trackMap, mapPointTracks, associations, frames,
                               tracks.output),
               std::out_of_range);
  FrameTracks beyond;
  beyond.add(1, Eigen::Vector2f(300, 200), std::nullopt, 2.0f);
  beyond.output.descriptors.entries[0].first = 7;
  EXPECT_THROW(updater->update(*map, keyFrame, trackMap, mapPointTracks, associations, frames,
                               beyond.output),
               std::out_of_range);
}

// The EuRoC feature tracks at every fifth frame, with ground-truth key-frame poses: every point
// comes from the earlier-key-frame rule. It must reproject into the key frames that see it.
TEST(TrackMapPointUpdaterEuroc, EarlierKeyFramePointsReprojectIntoTheirKeyFrames) {
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  if (sequence.features.empty()) GTEST_SKIP() << "EuRoC feature sequence not found";
  // Without placing narrow points again (angle limit 0), then with the default limit.
  for (const float angleLimit : {0.0f, odometry::SlamParameters().mapPointMinParallax}) {
    odometry::Parameters parameters;
    parameters.slam.mapPointMinParallax = angleLimit;
    auto map = SlamMap::create();
    slam::CameraRecord& camera = map->addCamera(0);
    camera.transform = util::Transform::fromMatrix(sequence.rig.imuToCamera.at(0));
    camera.model = slam::cameraModelFromTracker(parameters, sequence.rig.cameras.at(0));
    const tracker::Camera& pinhole = *sequence.rig.cameras.at(0);

    std::int32_t nextId = 1;
    auto updater = slam::TrackMapPointUpdater::create(&nextId, parameters);
    TrackMapPoints trackMap;
    TrackMapPoints mapPointTracks;
    std::vector<TrackAssociation> associations;
    tracker::FrameSet set;
    set.resize(1);
    std::map<std::int32_t, std::int32_t> pointOfTrack;
    std::set<std::int32_t> tracksSeen;
    for (std::size_t frame = 0; frame < sequence.features.size(); frame += 5) {
      const std::int32_t id = static_cast<std::int32_t>(frame) + 1;
      const test_support::TimedPose& truth = sequence.truth.at(frame);
      slam::KeyFrame& keyFrame = map->addKeyFrame(id);
      keyFrame.pose = util::Transform::make(truth.position, truth.imuToWorld);
      sequence.fillFeatureFrame(frame, set);
      FrameTracks tracks;
      for (const api::MonoFeature& feature : sequence.features.at(frame)) {
        tracks.add(feature.id, Eigen::Vector2f(feature.x, feature.y), std::nullopt);
        tracksSeen.insert(feature.id);
      }
      updater->update(*map, keyFrame, trackMap, mapPointTracks, associations, {set.frames[0].get()},
                      tracks.output);
      for (const auto& [track, point] : trackMap) pointOfTrack[track] = point;
    }

    std::vector<double> errors;
    for (const auto& [pointId, point] : map->mapPoints()) {
      for (const std::int32_t keyFrameId : map->sortedObservers(pointId)) {
        const util::Transform cameraToWorld = util::Transform::compose(
            map->keyFrame(keyFrameId, false).pose, util::Transform::inverse(camera.transform));
        const Eigen::Vector3d local =
            util::transformPoint(util::Transform::inverse(cameraToWorld), point.position);
        const slam::ObservationEntry& entry = map->observation(keyFrameId, pointId).entries.at(0);
        Eigen::Vector2f measured;
        ASSERT_TRUE(camera.model->modelToPixel({entry.x, entry.y}, measured));
        Eigen::Vector2d projected;
        if (local.z() <= 0.0 || !pinhole.rayToPixel(local, projected)) {
          errors.push_back(1e9);
          continue;
        }
        errors.push_back((projected - measured.cast<double>()).norm());
      }
    }
    ASSERT_FALSE(errors.empty());
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    const double p90 = errors[errors.size() * 9 / 10];
    const double mapped = static_cast<double>(pointOfTrack.size()) / tracksSeen.size();
    std::printf(
        "EuRoC tracks at every 5th frame, angle limit %.0f degrees: %zu map points, %zu "
        "observations, %.1f %% of %zu tracks mapped; reprojection median %.3f px, 90th percentile "
        "%.3f px\n",
        angleLimit, map->mapPointCount(), errors.size(), 100.0 * mapped, tracksSeen.size(), median,
        p90);
    // Each point is triangulated from two rays as soon as a second key frame sees its track,
    // whatever the baseline (a few centimetres here, none while the device rests during the first 5
    // s), and the tracks drift. The bounds catch a broken rule or pose convention, which gives
    // errors of hundreds of pixels.
    EXPECT_LE(median, 3.5);
    EXPECT_GE(mapped, 0.7);
    if (angleLimit == 0.0f) continue;
    // Placed again from the widest angle up to the limit, the points give 1.53 px and 10.4 px (2.72
    // and 36.0 px without). The tracks themselves stay above the 4 px 90th percentile aimed at: the
    // point that best meets all of a track's rays still leaves a 90th percentile of 9.5 px.
    EXPECT_LE(median, 1.8);
    EXPECT_LE(p90, 12.0);
  }
}

}  // namespace
