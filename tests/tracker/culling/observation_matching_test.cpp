#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/tracker/culling/track_culling_fixture.h"

namespace {

using culling_test::Descriptor;
using culling_test::Session;
using tracker::Feature;
using tracker::FrameDescriptorKind;
using Status = tracker::Feature::Status;

// A predictor that sends every point to one fixed pixel.
tracker::TrackPredictor predictAt(float x, float y) {
  return [x, y](const std::vector<cv::Point2f>& points, const std::vector<int>&,
                const tracker::CameraFrame*, const tracker::CameraFrame*, int, int,
                std::vector<cv::Point2f>& predicted) {
    predicted.assign(points.size(), {x, y});
  };
}

// One camera, one keypoint per frame set: whether the second frame set continues the first's
// track (id 0) or opens a new one (id 1).
class OneCameraMatching : public testing::Test {
 protected:
  void SetUp() override {
    session_.linkCameras(1);
    std::mt19937 rng(3);
    orb_ = culling_test::randomDescriptor<32>(rng);
    freak_ = culling_test::randomDescriptor<64>(rng);
  }

  // Runs two frame sets with the given keypoints of the second; the id of its first track.
  template <class Keypoint>
  int continuedId(const Keypoint& first, const std::vector<Keypoint>& second,
                  FrameDescriptorKind kind) {
    session_.frameNumber = 0;
    session_.create(kind);
    auto& keypoints = culling_test::keypointsOf(*session_.frames[0], &first);
    keypoints = {first};
    session_.step();
    keypoints = second;
    session_.step();
    if (session_.output.features.empty()) return -1;
    return session_.output.features.front().trackLength == 2 ? session_.output.features.front().id
                                                             : -1;
  }

  Session session_;
  Descriptor<32> orb_;
  Descriptor<64> freak_;
};

TEST_F(OneCameraMatching, AcceptsDistancesUpToTheLimit) {
  session_.parameters.slam.maxDescriptorDistance = 0.25f;
  const auto orbAt = [](const Descriptor<32>& d) { return culling_test::orb(200, 200, d); };
  const auto freakAt = [](const Descriptor<64>& d) { return culling_test::freak(200, 200, d, -1); };
  // 64 of 256 bits and 128 of 512 bits are exactly a quarter.
  EXPECT_EQ(
      continuedId(orbAt(orb_), {orbAt(culling_test::flipBits(orb_, 64))}, FrameDescriptorKind::ORB),
      0);
  EXPECT_EQ(
      continuedId(orbAt(orb_), {orbAt(culling_test::flipBits(orb_, 65))}, FrameDescriptorKind::ORB),
      -1);
  EXPECT_EQ(continuedId(freakAt(freak_), {freakAt(culling_test::flipBits(freak_, 128, 100))},
                        FrameDescriptorKind::FREAK),
            0);
  EXPECT_EQ(continuedId(freakAt(freak_), {freakAt(culling_test::flipBits(freak_, 129, 100))},
                        FrameDescriptorKind::FREAK),
            -1);
  // Bits in the last word count too.
  EXPECT_EQ(continuedId(freakAt(freak_), {freakAt(culling_test::flipBits(freak_, 129, 383))},
                        FrameDescriptorKind::FREAK),
            -1);
}

TEST_F(OneCameraMatching, PredictionsMustLieInsideTheSourceImage) {
  const auto keypoint = culling_test::orb(5, 5, orb_);
  struct Case {
    float x;
    float y;
    bool matched;
  };
  const Case cases[] = {{0.0f, 0.0f, true},    {639.9f, 479.9f, false},  // far from the keypoint
                        {640.0f, 5.0f, false}, {5.0f, 480.0f, false},   {-0.01f, 5.0f, false},
                        {NAN, 5.0f, false},    {5.0f, 5.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "prediction " << c.x << ", " << c.y);
    session_.predictor = predictAt(c.x, c.y);
    EXPECT_EQ(continuedId(keypoint, {keypoint}, FrameDescriptorKind::ORB), c.matched ? 0 : -1);
  }
}

TEST_F(OneCameraMatching, ScoresDescriptorDistanceAndPredictionDistance) {
  // The track's keypoint lies away from where it is predicted; the penalty measures from the
  // prediction, in units of the 720-pixel side (a 480-pixel image makes a pixel count 1.5 times).
  session_.predictor = predictAt(200, 200);
  const auto first = culling_test::orb(300, 250, orb_);
  const auto atPrediction = culling_test::orb(200, 200, culling_test::flipBits(orb_, 20));
  struct Case {
    tracker::CameraFrameBase::OrbKeypoint other;
    float weight;
    float chosenX;
  };
  const Case cases[] = {
      // 20 bits at the prediction or 10 bits 27 pixels away.
      {culling_test::orb(225, 210, culling_test::flipBits(orb_, 10, 100)), 0.0f, 225.0f},
      {culling_test::orb(225, 210, culling_test::flipBits(orb_, 10, 100)), 0.005f, 200.0f},
      // 20 bits at the prediction (0.078) or 4 bits 10 pixels away (0.016 + 15 x weight).
      {culling_test::orb(210, 200, culling_test::flipBits(orb_, 4, 100)), 0.005f, 200.0f},
      {culling_test::orb(210, 200, culling_test::flipBits(orb_, 4, 100)), 0.004f, 210.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "other at " << c.other.x << ", weight " << c.weight);
    session_.parameters.tracker.descriptorMatchDistanceWeight = c.weight;
    ASSERT_EQ(continuedId(first, {atPrediction, c.other}, FrameDescriptorKind::ORB), 0);
    const Feature* track = session_.delivered(0);
    EXPECT_EQ(track->pixel[0].x, c.chosenX);
    EXPECT_EQ(track->observationIndex[0], c.chosenX == 200.0f ? 0 : 1);
  }
}

TEST_F(OneCameraMatching, PenalisesSizeRatiosOfFreakKeypointsOnly) {
  session_.parameters.tracker.descriptorMatchDistanceWeight = 0.0f;
  // Same size with 12 differing bits, or another size (twice by default) with 6.
  const auto chosen = [&](float sourceSize, float weight, float otherSize = 20.0f) {
    session_.parameters.tracker.descriptorMatchScaleWeight = weight;
    const auto first = culling_test::freak(200, 200, freak_, sourceSize);
    EXPECT_EQ(continuedId(
                  first,
                  {culling_test::freak(200, 200, culling_test::flipBits(freak_, 12), 10.0f),
                   culling_test::freak(201, 200, culling_test::flipBits(freak_, 6, 64), otherSize)},
                  FrameDescriptorKind::FREAK),
              0);
    return session_.delivered(0)->pixel[0].x;
  };
  EXPECT_EQ(chosen(10.0f, 0.1f), 200.0f);
  EXPECT_EQ(chosen(10.0f, 0.1f, 5.0f), 200.0f);  // half the size costs as much as twice
  EXPECT_EQ(chosen(10.0f, 0.0f), 201.0f);
  EXPECT_EQ(chosen(0.0f, 0.1f), 201.0f);  // no size, no penalty

  // ORB keypoints have no size.
  session_.parameters.tracker.descriptorMatchScaleWeight = 0.1f;
  ASSERT_EQ(continuedId(culling_test::orb(200, 200, orb_),
                        {culling_test::orb(200, 200, culling_test::flipBits(orb_, 12)),
                         culling_test::orb(201, 200, culling_test::flipBits(orb_, 6, 64))},
                        FrameDescriptorKind::ORB),
            0);
  EXPECT_EQ(session_.delivered(0)->pixel[0].x, 201.0f);
}

TEST(ObservationMatching, EachObservationJoinsOneTrackAtMost) {
  Session session;
  session.linkCameras(1);
  std::mt19937 rng(8);
  const Descriptor<32> d = culling_test::randomDescriptor<32>(rng);
  session.frames[0]->orbKeypoints = {culling_test::orb(100, 100, culling_test::flipBits(d, 30)),
                                     culling_test::orb(104, 100, d)};
  session.create(FrameDescriptorKind::ORB);
  session.step();
  // One keypoint now, closer to track 0 in the image but to track 1 in descriptor.
  session.frames[0]->orbKeypoints = {culling_test::orb(101, 100, culling_test::flipBits(d, 2))};
  session.step();
  EXPECT_EQ(session.deliveredIds(), (std::vector<int>{1}));
  EXPECT_EQ(session.delivered(1)->trackLength, 2u);
}

TEST(ObservationMatching, PredictorsMustPredictEveryPoint) {
  Session session;
  session.linkCameras(1);
  session.create(FrameDescriptorKind::ORB);
  std::mt19937 rng(9);
  session.frames[0]->orbKeypoints = {
      culling_test::orb(10, 10, culling_test::randomDescriptor<32>(rng)),
      culling_test::orb(20, 10, culling_test::randomDescriptor<32>(rng))};
  session.step();
  session.predictor = [](const std::vector<cv::Point2f>& points, const std::vector<int>&,
                         const tracker::CameraFrame*, const tracker::CameraFrame*, int, int,
                         std::vector<cv::Point2f>& predicted) {
    predicted.assign(points.begin(), points.end() - 1);
  };
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { session.step(); }),
            "vector::_M_range_check: __n (which is 1) >= this->size() (which is 1)");
}

// Three cameras that all overlap, only camera 0 opening tracks.
class AcrossCameras : public testing::Test {
 protected:
  void SetUp() override {
    session_.linkCameras(3);
    session_.parameters.tracker.descriptorMatchMaxCameras = 1;
    std::mt19937 rng(12);
    p_ = culling_test::randomDescriptor<32>(rng);
    q_ = culling_test::randomDescriptor<32>(rng);
  }

  void keypoints(std::size_t camera, std::vector<tracker::CameraFrameBase::OrbKeypoint> list) {
    session_.frames[camera]->orbKeypoints = std::move(list);
  }

  Session session_;
  Descriptor<32> p_;
  Descriptor<32> q_;
};

TEST_F(AcrossCameras, KeepsATrackWithTheCameraItWasFirstMatchedIn) {
  session_.create(FrameDescriptorKind::ORB);
  // P is seen by camera 2 first, Q by nobody else.
  keypoints(0, {culling_test::orb(100, 100, p_), culling_test::orb(400, 300, q_)});
  keypoints(2, {culling_test::orb(98, 100, culling_test::flipBits(p_, 3))});
  session_.step();
  EXPECT_EQ(session_.delivered(0)->cameraIndex[1], 2);
  EXPECT_EQ(session_.delivered(0)->status[1], Status::TRACKED);
  EXPECT_EQ(session_.delivered(1)->cameraIndex[1], -1);

  // Now camera 1 sees both: Q gains camera 1, P (bound to camera 2) is not offered to it.
  keypoints(1, {culling_test::orb(99, 100, culling_test::flipBits(p_, 2)),
                culling_test::orb(398, 300, culling_test::flipBits(q_, 2))});
  keypoints(2, {});
  session_.step();
  const Feature* p = session_.delivered(0);
  const Feature* q = session_.delivered(1);
  ASSERT_TRUE(p && q);
  EXPECT_EQ(p->status[1], Status::NONE);
  EXPECT_EQ(p->cameraIndex[1], 2);  // kept from before
  EXPECT_EQ(p->pixel[1].x, -1.0f);
  EXPECT_EQ(q->status[1], Status::TRACKED);
  EXPECT_EQ(q->cameraIndex[1], 1);
  EXPECT_EQ(q->observationIndex[1], 1);
  EXPECT_EQ(q->pixel[1].x, 398.0f);
  EXPECT_EQ(session_.output.descriptors.entries[0].hasSecond, false);

  // Q, bound to camera 1, is matched there again.
  session_.step();
  EXPECT_EQ(session_.delivered(1)->status[1], Status::TRACKED);
  EXPECT_EQ(session_.delivered(1)->trackLength, 3u);
}

TEST_F(AcrossCameras, RecordsPredictionsOfTheRequestedPass) {
  session_.predictor = [](const std::vector<cv::Point2f>& points, const std::vector<int>&,
                          const tracker::CameraFrame*, const tracker::CameraFrame*, int sourceAge,
                          int, std::vector<cv::Point2f>& predicted) {
    predicted.clear();
    for (const cv::Point2f& p : points) predicted.emplace_back(p.x + 1.0f + sourceAge, p.y);
  };
  keypoints(0, {culling_test::orb(100, 100, p_)});
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    session_.parameters.tracker.trackerDebugMode = static_cast<odometry::TrackerDebugMode>(mode);
    session_.create(FrameDescriptorKind::ORB);
    tracker::FrameSetDebugRecord debug;
    session_.step(&debug);
    session_.step(&debug);
    ASSERT_EQ(debug.predictedPixels.size(), 3u);
    if (mode == 1) {
      // Over time, under the camera itself.
      EXPECT_EQ(debug.predictedPixels[0].at(0).x, 102.0f);
      EXPECT_TRUE(debug.predictedPixels[1].empty());
    } else {
      // Across cameras, under the target camera.
      EXPECT_TRUE(debug.predictedPixels[0].empty());
      EXPECT_EQ(debug.predictedPixels[1].at(0).x, 101.0f);
      EXPECT_EQ(debug.predictedPixels[2].at(0).x, 101.0f);
    }
  }
}

// The pinhole rig whose second camera sits 10 cm to the right: epipolar curves are image rows.
class EpipolarMatching : public testing::Test {
 protected:
  void SetUp() override {
    rig_ = epipolar_test::pinholeRig();
    std::mt19937 rng(13);
    d_ = culling_test::randomDescriptor<32>(rng);
  }

  // Whether the keypoint of camera 0 gains the keypoint of camera 1 at `second` as its second
  // observation.
  bool matches(const Eigen::Vector2f& second, float threshold,
               std::shared_ptr<const tracker::Camera> secondCamera = nullptr,
               tracker::FrameSetDebugRecord* debug = nullptr) {
    Session session;
    session.link({{rig_.width, rig_.height, rig_.imuToCamera[0], rig_.cameras[0]},
                  {rig_.width, rig_.height, rig_.imuToCamera[1],
                   secondCamera ? secondCamera : rig_.cameras[1]}});
    session.parameters.tracker.epipolarThresholdPixels = threshold;
    session.parameters.tracker.epipolarDebugMode = odometry::EpipolarDebugMode::TRACKING;
    session.create(FrameDescriptorKind::ORB);
    session.frames[0]->orbKeypoints = {culling_test::orb(300, 200, d_)};
    session.frames[1]->orbKeypoints = {culling_test::orb(second.x(), second.y(), d_)};
    session.step(debug);
    return session.delivered(0)->status[1] == Status::TRACKED;
  }

  epipolar_test::Rig rig_;
  Descriptor<32> d_;
};

TEST_F(EpipolarMatching, CandidatesMustLieOnTheEpipolarCurve) {
  // The radius is 5 x 480 / 720 pixels.
  EXPECT_TRUE(matches({280.0f, 200.0f}, 5.0f));
  EXPECT_TRUE(matches({280.0f, 203.2f}, 5.0f));
  EXPECT_FALSE(matches({280.0f, 203.4f}, 5.0f));
  EXPECT_FALSE(matches({280.0f, 215.0f}, 5.0f));
  EXPECT_TRUE(matches({280.0f, 215.0f}, 0.0f));
}

TEST_F(EpipolarMatching, AnEmptyCurveSkipsTheObservation) {
  const auto blind = std::make_shared<epipolar_test::RefusingCamera>(
      rig_.cameras[1], [](const Eigen::Vector2d&) { return false; },
      [](const Eigen::Vector3d&) { return true; });
  EXPECT_FALSE(matches({280.0f, 200.0f}, 5.0f, blind));
  // Without the test no curve is computed at all.
  EXPECT_TRUE(matches({280.0f, 200.0f}, 0.0f, blind));
}

TEST_F(EpipolarMatching, RecordsTheCurvesOfTheMatchesOfTheFirstPair) {
  tracker::FrameSetDebugRecord debug;
  ASSERT_TRUE(matches({280.0f, 200.0f}, 5.0f, nullptr, &debug));
  ASSERT_EQ(debug.firstPixels.size(), 1u);
  EXPECT_EQ(debug.firstPixels[0].x, 300.0f);
  EXPECT_EQ(debug.secondPixels[0].x, 280.0f);
  ASSERT_EQ(debug.curves.size(), 1u);
  EXPECT_FALSE(debug.curves[0].empty());
}

}  // namespace
