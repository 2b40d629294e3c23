/*
 * Follows the making of map points from the bottom up: intersecting two rays, storing a point with
 * its descriptors, matching keypoints through depth hypotheses, and the triangulator that works on
 * two key frames or on a depth image. The scenes are synthetic: a known world point is projected
 * into each key frame, and the result is compared with it. Descriptors come from a generator with
 * a fixed seed, so runs repeat. Map point ids come from a counter owned by the test and passed by
 * pointer, so it must live as long as the triangulator.
 */
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/building/depth_hypothesis_matcher.h"
#include "slam/building/map_point_creation.h"
#include "slam/building/map_point_triangulator.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

constexpr double kFocal = 400.0;
using Descriptor = std::array<std::uint8_t, 32>;

// Keeps the low byte of each generated number. Two such descriptors differ in about half of their
// 256 bits, which separates a stranger clearly from an exact copy at distance 0.
Descriptor randomDescriptor(std::mt19937& random) {
  Descriptor descriptor;
  for (std::uint8_t& byte : descriptor) byte = static_cast<std::uint8_t>(random());
  return descriptor;
}

util::Transform at(const Eigen::Vector3d& position) {
  return util::Transform::make(position, Eigen::Quaterniond::Identity());
}

// A pinhole camera 0 (the body frame) and key frames placed by the tests.
class TriangulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const double intrinsics[4] = {kFocal, kFocal, 320.0, 240.0};
    map->addCamera(0).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
  }

  KeyFrame& addKeyFrame(std::int32_t id, const util::Transform& pose) {
    KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.pose = pose;
    return keyFrame;
  }

  // The pixel at which camera 0 of a key frame at `pose` sees the world point.
  Eigen::Vector2f pixelOf(const util::Transform& pose, const Eigen::Vector3d& world) const {
    // A pose maps camera to world coordinates, hence the inverse. The pixel is not clipped to an
    // image: from (1, 0, 0) the point (0, 0, 0.5) is at (-1, 0, 0.5) and lands at x = 400 * -2 +
    // 320 = -480.
    const Eigen::Vector3d p = util::transformPoint(util::Transform::inverse(pose), world);
    return Eigen::Vector2f(static_cast<float>(kFocal * p.x() / p.z() + 320.0),
                           static_cast<float>(kFocal * p.y() / p.z() + 240.0));
  }

  // Adds one keypoint with any number of descriptor rows, which all get the same octave. The rows
  // go in right after their keypoint.
  static void addKeypoint(tracker::KeypointDescriptors& set, const Eigen::Vector2f& pixel,
                          const std::vector<Descriptor>& rows, std::int32_t octave = 0) {
    tracker::KeypointDescriptors::Keypoint keypoint;
    keypoint.x = pixel.x();
    keypoint.y = pixel.y();
    set.addKeypoint(keypoint);
    for (const Descriptor& row : rows) set.addDescriptor(row.data(), row.size(), octave, 0.0f);
  }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::mt19937 random{5};
};

TEST(TriangulateRays, AcceptsTheLargestDistanceAndRejectsTheSmallest) {
  // Camera 2 one metre to the right of camera 1; both see the point (0, 0, 4).
  const util::Transform secondToFirst = at(Eigen::Vector3d(1, 0, 0));
  const Eigen::Vector3d truth(0, 0, 4);
  const Eigen::Vector3d b1 = truth.normalized();
  const Eigen::Vector3d b2 = (truth - Eigen::Vector3d(1, 0, 0)).normalized();
  Eigen::Vector3d point;
  ASSERT_TRUE(triangulateRays(b1, b2, secondToFirst, 0.25, 1e6, point));
  EXPECT_NEAR((point - truth).norm(), 0.0, 1e-12);

  // Taken from the computed point and not written as 4, so that rounding cannot shift the two
  // boundary checks. The distance counts from the first camera: the second one is 4.12 away, yet a
  // maximum of about 4 accepts the point.
  const double distance = point.norm();
  EXPECT_TRUE(triangulateRays(b1, b2, secondToFirst, 0.25, distance, point));
  EXPECT_FALSE(triangulateRays(b1, b2, secondToFirst, distance, 1e6, point));

  // A recognisable value that both failing calls must leave alone: the output is written on
  // success only.
  const Eigen::Vector3d untouched(7, 8, 9);
  point = untouched;
  EXPECT_FALSE(triangulateRays(b1, b1, at(Eigen::Vector3d::Zero()), 0.0, 1e6, point))
      << "parallel rays";
  // The lines still cross at (0, 0, 4), but at negative lengths along both reversed rays.
  EXPECT_FALSE(triangulateRays(-b1, -b2, secondToFirst, 0.0, 1e6, point))
      << "the rays meet behind both cameras";
  EXPECT_EQ(point, untouched);
}

TEST_F(TriangulationTest, CreatedMapPointsCarryDirectionAndLogSize) {
  const KeyFrame& keyFrame = addKeyFrame(3, at(Eigen::Vector3d(1, 0, 0)));
  tracker::KeypointDescriptors rows;
  // Keypoint 0 is a decoy with one row at octave 0. Using it by mistake would change both the
  // number of stored rows and the log size.
  addKeypoint(rows, Eigen::Vector2f(0, 0), {randomDescriptor(random)}, 0);
  addKeypoint(rows, Eigen::Vector2f(1, 1), {randomDescriptor(random), randomDescriptor(random)}, 2);
  std::int32_t nextId = 40;
  const Eigen::Vector3d inCamera(0, 3, 4);
  // The camera is mounted at identity and the key frame stands at (1, 0, 0), so (0, 3, 4) in the
  // camera becomes (1, 3, 4) in the world. The counter supplies id 40 and moves on to 41.
  Observation& observation = createMapPoint(*map, nextId, 1.2f, keyFrame,
                                            util::Transform::identity(), inCamera, 500.0f, rows, 1);
  EXPECT_EQ(observation.mapPointId, 40);
  EXPECT_EQ(nextId, 41);
  EXPECT_TRUE(map->hasObservation(3, 40));
  EXPECT_NEAR((map->mapPoint(40).position - Eigen::Vector3d(1, 3, 4)).norm(), 0.0, 1e-12);
  std::vector<FeatureRecord> stored;
  for (const DescriptorView view : map->descriptors(40)) stored.push_back(view.feature);
  ASSERT_EQ(stored.size(), 2u) << "every row of the keypoint";
  for (const FeatureRecord& record : stored) {
    // The direction is (0, 3, 4) divided by its length 5, and it is the same for both rows.
    EXPECT_NEAR((record.viewDirection - Eigen::Vector3f(0, 0.6f, 0.8f)).norm(), 0.0f, 1e-6f);
    // Distance over focal length, times the pyramid scale once per octave: ln(0.01 * 1.44), about
    // -4.24.
    EXPECT_NEAR(record.logScale, std::log(5.0 / 500.0 * 1.2 * 1.2), 1e-6);
  }
}

TEST_F(TriangulationTest, HypothesesLieAtTheFiveInverseDistanceSteps) {
  // Previous camera at the origin, current one a metre to the right: the point on the previous
  // keypoint's ray at distance d appears atan(1 / d) off the current axis, so the hypotheses
  // (76°, 71.6°, 63.4°, 45°, 0°) lie more than the 10° limit apart. A point at 10 m (5.7°) is
  // taken by the farthest hypothesis, one at 2 m (26.6°) by none.
  const util::Transform previousPose = at(Eigen::Vector3d::Zero());
  const util::Transform currentPose = at(Eigen::Vector3d(1, 0, 0));
  addKeyFrame(1, previousPose);
  addKeyFrame(2, currentPose);
  // Maps points from the previous camera to the current one; here it is a shift by (-1, 0, 0).
  const util::Transform relativePose =
      util::Transform::compose(util::Transform::inverse(currentPose), previousPose);
  const Descriptor look = randomDescriptor(random);
  tracker::KeypointDescriptors previous;
  // The keypoint sits on the principal point, so its ray is the optical axis and the hypotheses
  // lie at (0, 0, d).
  addKeypoint(previous, Eigen::Vector2f(320, 240), {look});

  DepthHypothesisMatcher matcher(parameters);
  struct Case {
    double distance;
    bool matched;
  };
  // The first five distances have inverse values 4, 3, 2, 1 and almost 0, one for each hypothesis.
  // The last two lie between hypotheses: 10 m is 5.7° from the farthest one and passes, while 2 m
  // is 18.4° from the 45° one and fails.
  for (const Case& c : {Case{0.25, true}, Case{1.0 / 3.0, true}, Case{0.5, true}, Case{1.0, true},
                        Case{1e6, true}, Case{10.0, true}, Case{2.0, false}}) {
    SCOPED_TRACE(c.distance);
    tracker::KeypointDescriptors current;
    // Taking index 0 for the stranger makes the expected query index 1, which a result left at
    // zero could not imitate.
    addKeypoint(current, Eigen::Vector2f(0, 0), {randomDescriptor(random)});  // a stranger
    addKeypoint(current, pixelOf(currentPose, Eigen::Vector3d(0, 0, c.distance)), {look});
    const std::vector<DescriptorMatch>& matches =
        matcher.match(*map, 2, previous, current, map->camera(0), kFocal, relativePose);
    // Stops the test on a wrong count, because the checks below read the first element.
    ASSERT_EQ(matches.size(), c.matched ? 1u : 0u);
    if (c.matched) {
      EXPECT_EQ(matches[0].query, 1) << "current keypoint";
      EXPECT_EQ(matches[0].mapPointId, 0) << "previous keypoint";
      EXPECT_EQ(matches[0].distance, 0.0f);
    }
  }
  EXPECT_EQ(map->mapPointCount(), 0u) << "hypotheses stay out of the map";

  // Seen from nearly the same place, all five hypotheses of both rows lie within the limit: the
  // pair is still reported once.
  addKeyFrame(3, at(Eigen::Vector3d(0.001, 0, 0)));
  tracker::KeypointDescriptors twoRows;
  addKeypoint(twoRows, Eigen::Vector2f(320, 240), {look, look});
  tracker::KeypointDescriptors current;
  // Five hypotheses for each of two rows give ten ways to reach this keypoint. Even the nearest
  // hypothesis, at 0.25 m, shifts by only about 0.23° over the 1 mm baseline.
  addKeypoint(current, Eigen::Vector2f(320.1f, 240), {look});
  const std::vector<DescriptorMatch>& matches =
      matcher.match(*map, 3, twoRows, current, map->camera(0), kFocal,
                    util::Transform::compose(util::Transform::inverse(map->keyFrame(3, false).pose),
                                             previousPose));
  EXPECT_EQ(matches.size(), 1u);
}

TEST_F(TriangulationTest, TemporalPointsComeFromMatchedKeypointsOfBothKeyFrames) {
  // A baseline small enough that the 2 m to 4 m points lie within 10° of the farthest hypothesis.
  const util::Transform previousPose = at(Eigen::Vector3d::Zero());
  // The baseline is about 0.154 m long, which at 2 m gives a parallax of roughly 4.4°. The slight
  // turn about y checks that the relative rotation is taken into account.
  const util::Transform currentPose =
      util::Transform::make(Eigen::Vector3d(0.15, 0.02, 0.03),
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY())));
  addKeyFrame(1, previousPose);
  addKeyFrame(2, currentPose);
  std::vector<Eigen::Vector3d> points;
  tracker::KeypointDescriptors previous, current;
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  // Point, previous keypoint and current keypoint are added together and so share the index i. The
  // checks below rely on this when they turn an id back into a point.
  for (int i = 0; i < 30; ++i) {
    const Eigen::Vector3d point(spread(random), 0.7 * spread(random), 3.0 + spread(random));
    // One descriptor per point, used in both key frames, so a true pair has distance 0.
    const Descriptor look = randomDescriptor(random);
    points.push_back(point);
    addKeypoint(previous, pixelOf(previousPose, point), {look});
    addKeypoint(current, pixelOf(currentPose, point), {look});
  }
  // A current keypoint whose twin lies far off the epipolar geometry finds no map point.
  const Descriptor odd = randomDescriptor(random);
  // The two pixels look in directions about 64° apart, far more than the small baseline and turn
  // can explain. The identical descriptor alone must not make a pair.
  addKeypoint(previous, Eigen::Vector2f(100, 100), {odd});
  addKeypoint(current, Eigen::Vector2f(500, 400), {odd});

  std::int32_t nextId = 100;
  tracker::FrameSet frameSet;
  frameSet.reset(0, tracker::FrameSetConfig::create(), 0.0);
  std::unique_ptr<MapPointTriangulator> triangulator =
      MapPointTriangulator::create(frameSet, &nextId, parameters);
  const util::Transform relativePose =
      util::Transform::compose(util::Transform::inverse(currentPose), previousPose);
  const std::int64_t made = triangulator->triangulateWithPrevious(
      *map, map->camera(0), 1, 2, previous, current, relativePose, kFocal);
  // There are 31 pairs with equal descriptors; the odd one is missing from the count.
  EXPECT_EQ(made, 30);
  for (std::int32_t id = 100; id < nextId; ++id) {
    // Matches of equal distance keep the keypoint order, so keypoint k made point 100 + k.
    const Eigen::Vector3d& truth = points[id - 100];
    const Observation& now = map->observation(2, id);
    const Observation& before = map->observation(1, id);
    // The tolerance grows with distance, since the points are computed from pixels rounded to
    // float and cannot be as exact as in the ray test.
    EXPECT_NEAR((map->mapPoint(id).position - truth).norm(), 0.0, 1e-3 * truth.norm());
    // Points triangulated over time keep an adjustable distance, unlike the points taken from a
    // depth image in the stereo test.
    EXPECT_FALSE(now.distanceFixed);
    ASSERT_EQ(now.entries.size(), 1u);
    ASSERT_EQ(before.entries.size(), 1u);
    EXPECT_NEAR(now.distance, (truth - currentPose.translation).norm(), 1e-3 * truth.norm());
    EXPECT_NEAR(before.distance, truth.norm(), 1e-3 * truth.norm());
    EXPECT_EQ(Eigen::Vector2f(before.entries[0].x, before.entries[0].y),
              pixelOf(previousPose, truth));
    EXPECT_EQ(Eigen::Vector2f(now.entries[0].x, now.entries[0].y), pixelOf(currentPose, truth));
  }

  // Without a baseline nothing is made; a negative previous id leaves the previous key frame alone.
  addKeyFrame(3, previousPose);
  // Key frame 3 stands where key frame 1 does and the same keypoints are passed twice. The
  // descriptors agree perfectly, but the rays of a pair are parallel and give no depth.
  EXPECT_EQ(triangulator->triangulateWithPrevious(*map, map->camera(0), 1, 3, previous, previous,
                                                  util::Transform::identity(), kFocal),
            0);
  const std::uint64_t before = map->mapPointIdList(1).size();
  // Creates another 30 points under new ids for key frame 2, although it already has points from
  // the same keypoints. Only the observations in the previous key frame are left out.
  EXPECT_EQ(triangulator->triangulateWithPrevious(*map, map->camera(0), -1, 2, previous, current,
                                                  relativePose, kFocal),
            30);
  EXPECT_EQ(map->mapPointIdList(1).size(), before);
}

TEST_F(TriangulationTest, StereoPointsAtTheDepthOfTheFrameSet) {
  // A stereo frame set whose left frame carries depth 2 m on the left half of the image only.
  const std::shared_ptr<const tracker::Camera> camera = tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, kFocal, kFocal, 320, 240),
      640, 480);
  const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  tracker::FrameSet frameSet;
  frameSet.reset(0, layout, 0.0);
  frameSet.resize(2);
  for (auto& frame : frameSet.frames) {
    frame->setReady(true);
    frame->camera = camera;
    frame->bitmap = util::Bitmap::createZeroed(640, 480, quorlis::ColorFormat::GRAY);
  }
  layout->rebuild(frameSet, {0, 1}, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {},
                  parameters);
  ASSERT_TRUE(frameSet.hasStereoPair());
  std::shared_ptr<util::Bitmap> depthImage =
      util::Bitmap::createZeroedOfDatatype(640, 480, 1, util::datatype::FLOAT32);
  // Columns 0 to 319 get a depth of 2; the rest stays 0, which the checks below show to count as
  // no depth.
  depthImage->getMat()(cv::Rect(0, 0, 320, 480)).setTo(2.0);
  std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
  depth->setup(640, 480, true, 1.0, camera, camera, nullptr, nullptr);
  depth->setImage(depthImage, nullptr);
  frameSet.frames[0]->depthFrame = depth;

  // The camera transform leads from the body to the camera, so -0.1 puts camera 1 at +0.1 along
  // the body's x axis.
  map->addCamera(1).transform = at(Eigen::Vector3d(-0.1, 0, 0));
  const KeyFrame& keyFrame = addKeyFrame(1, at(Eigen::Vector3d(0, 0, 1)));
  tracker::KeypointDescriptors keypoints;
  // The first and third pixel fall on the half with depth, the second one, at x = 500, does not.
  for (const Eigen::Vector2f& pixel :
       {Eigen::Vector2f(100, 100), Eigen::Vector2f(500, 100), Eigen::Vector2f(300, 400)}) {
    addKeypoint(keypoints, pixel, {randomDescriptor(random)});
  }

  std::int32_t nextId = 7;
  std::unique_ptr<MapPointTriangulator> triangulator =
      MapPointTriangulator::create(frameSet, &nextId, parameters);
  tracker::KeypointDescriptors freeKeypoints;
  std::vector<std::int32_t> keypointMapPoints;
  EXPECT_EQ(
      triangulator->triangulateStereo(*map, frameSet, map->camera(0), map->camera(1), keypoints,
                                      kFocal, freeKeypoints, keypointMapPoints, keyFrame),
      2);
  // One entry per keypoint in keypoint order, with -1 for the one without depth; no id is spent on
  // it.
  EXPECT_EQ(keypointMapPoints, (std::vector<std::int32_t>{7, -1, 8}));
  EXPECT_EQ(freeKeypoints.size(), 0u) << "unrestricted: nothing is left to other steps";
  for (const std::int32_t id : {7, 8}) {
    const Observation& observation = map->observation(1, id);
    EXPECT_TRUE(observation.distanceFixed);
    ASSERT_EQ(observation.entries.size(), 1u);
    EXPECT_EQ(observation.entries[0].cameraId, 0);
    EXPECT_NEAR(map->mapPoint(id).position.z(), 3.0, 1e-5) << "2 m deep, seen from z = 1";
    // Depth runs along the optical axis, while the observation stores the length of the ray. Pixel
    // (100, 100) at depth 2 is (-1.1, -0.7, 2) from the key frame, so its distance is about 2.39.
    EXPECT_NEAR(observation.distance,
                (map->mapPoint(id).position - keyFrame.pose.translation).norm(), 1e-5);
  }

  // With local-map association on, the keypoint without depth stays free for it.
  parameters.slam.stereoLocalMapAssociation = true;
  // The triangulator was created before the flag changed and still follows it, so it reads the
  // caller's parameters and these must outlive it. The call replaces the earlier keypoint table
  // and makes new points 9 and 10.
  EXPECT_EQ(
      triangulator->triangulateStereo(*map, frameSet, map->camera(0), map->camera(1), keypoints,
                                      kFocal, freeKeypoints, keypointMapPoints, keyFrame),
      2);
  ASSERT_EQ(freeKeypoints.size(), 1u);
  EXPECT_EQ(freeKeypoints.keypointAt(0).x, 500.0f);
  EXPECT_EQ(keypointMapPoints, (std::vector<std::int32_t>{9, -1, 10}));
}

}  // namespace
}  // namespace slam
