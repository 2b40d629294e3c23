#include "tracker/tracking/feature_subsampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/frames/track_types.h"
#include "util/bitmap.h"

namespace {

using tracker::Feature;
using Status = Feature::Status;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

Feature trackOf(int externalId, Status status = Status::TRACKED) {
  Feature track;
  track.id = externalId + 1000;
  track.externalId = externalId;
  track.cameraIndex = {0, -1};
  track.status = {status, Status::NONE};
  track.pixel[0] = {1, 1};
  return track;
}

std::vector<int> externalIdsOf(const std::vector<Feature>& tracks) {
  std::vector<int> ids;
  for (const Feature& track : tracks) ids.push_back(track.externalId);
  return ids;
}

// A one-camera frame set whose frame brings features, laid out the way the API does it; with
// `depth` the frame is a depth image (2 m everywhere but the left half of the top row) carrying a
// depth frame, which makes it the layout's depth-feature camera.
class SubsamplerTest : public ::testing::Test {
 protected:
  tracker::FeatureTrackerInput frameWith(const std::vector<api::MonoFeature>& features,
                                         bool depth = false) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->reset(0, layout, 0.0);
    frameSet->resize(1);
    tracker::CameraFrame& frame = *frameSet->frames[0];
    frame.setReady(true);
    frame.camera = camera;
    frame.monoFeatures = features;
    if (depth) {
      cv::Mat units(kHeight, kWidth, CV_16UC1, cv::Scalar(2000));
      units(cv::Rect(0, 0, kWidth / 2, 1)).setTo(0);
      frame.bitmap = util::Bitmap::createFromMat(units);
      frame.setDepth(true);
      frame.setDepthScale(0.001);
      frame.depthFrame = tracker::DepthFrame::create(parameters);
      frame.depthFrame->setup(kWidth, kHeight, true, 0.001, camera, camera, nullptr, nullptr);
      frame.depthFrame->setImage(frame.bitmap, nullptr);
    } else {
      frame.setWidth(kWidth);
      frame.setHeight(kHeight);
    }
    layout->rebuild(*frameSet, {0}, {Eigen::Matrix4d::Identity()}, {{}}, parameters);
    tracker::FeatureTrackerInput input;
    input.frameSet = frameSet;
    return input;
  }

  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera =
      tracker::createCamera(test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 50, 50,
                                                         kWidth / 2.0, kHeight / 2.0),
                            kWidth, kHeight);
  std::unique_ptr<tracker::FeatureSubsampler> subsampler =
      tracker::FeatureSubsampler::create(tracker::FrameSet(), parameters);
  std::vector<Feature> candidates;
};

TEST_F(SubsamplerTest, TracksFollowFeatureIdsAndOnlyUntrackedFeaturesAreOffered) {
  const auto input = frameWith({{7, 10.5f, 20.25f}, {9, 30, 40}});
  ASSERT_TRUE(input.frameSet->hasFeatureCamera());
  std::vector<Feature> tracks = {trackOf(7), trackOf(11), trackOf(9, Status::LOST)};
  subsampler->track(input, nullptr, {}, tracks, nullptr);

  EXPECT_EQ(tracks[0].status[0], Status::TRACKED);
  EXPECT_FLOAT_EQ(tracks[0].pixel[0].x, 10.5f);
  EXPECT_FLOAT_EQ(tracks[0].pixel[0].y, 20.25f);
  EXPECT_FLOAT_EQ(tracks[0].depth, -1.0f);
  EXPECT_EQ(tracks[1].status[0], Status::LOST);
  // An invalid track is not continued, but its id still counts as tracked.
  EXPECT_EQ(tracks[2].status[0], Status::LOST);
  EXPECT_FLOAT_EQ(tracks[2].pixel[0].x, 1.0f);

  subsampler->detect(input, {}, candidates, 10, nullptr);
  EXPECT_TRUE(candidates.empty());

  tracks.pop_back();
  subsampler->track(input, nullptr, {}, tracks, nullptr);
  candidates.push_back(trackOf(99));  // replaced
  subsampler->detect(input, {}, candidates, 10, nullptr);
  ASSERT_EQ(candidates.size(), 1u);
  const Feature& candidate = candidates[0];
  EXPECT_EQ(candidate.id, -1);
  EXPECT_EQ(candidate.externalId, 9);
  EXPECT_EQ(candidate.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
  EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
  EXPECT_FLOAT_EQ(candidate.pixel[0].x, 30);
  EXPECT_FLOAT_EQ(candidate.pixel[0].y, 40);
  EXPECT_FLOAT_EQ(candidate.pixel[1].x, -1);
  EXPECT_EQ(candidate.trackLength, 0u);
  EXPECT_EQ(candidate.lastFrameNumber, -1);
  EXPECT_FLOAT_EQ(candidate.depth, -1.0f);
}

TEST_F(SubsamplerTest, NoFeaturesChangeNothingAndOfferNothing) {
  // A frame set with features first, so that the layout has a feature camera.
  frameWith({{1, 1, 1}});
  const auto input = frameWith({});
  std::vector<Feature> tracks = {trackOf(7)};
  subsampler->track(input, nullptr, {}, tracks, nullptr);
  EXPECT_EQ(tracks[0].status[0], Status::TRACKED);
  EXPECT_FLOAT_EQ(tracks[0].pixel[0].x, 1.0f);
  candidates.push_back(trackOf(99));
  subsampler->detect(input, {}, candidates, 10, nullptr);
  EXPECT_TRUE(candidates.empty());
}

TEST_F(SubsamplerTest, CandidatesComeInTheSameRandomOrderInEveryRun) {
  std::vector<api::MonoFeature> features;
  for (int id = 0; id < 40; ++id) features.push_back({id, 1.0f * id, 1});
  const auto input = frameWith(features);

  // The subsampler's generator is default-seeded (5489), whatever the tracker's seed.
  parameters.odometry.randomSeed = 7;
  std::vector<std::vector<int>> orders;
  for (int run = 0; run < 2; ++run) {
    const auto fresh = tracker::FeatureSubsampler::create(*input.frameSet, parameters);
    std::vector<Feature> none;
    fresh->track(input, nullptr, {}, none, nullptr);
    for (int call = 0; call < 2; ++call) {
      fresh->detect(input, {}, candidates, 0, nullptr);
      orders.push_back(externalIdsOf(candidates));
    }
  }
  EXPECT_EQ(orders[0], orders[2]);
  EXPECT_EQ(orders[1], orders[3]);
  EXPECT_NE(orders[0], orders[1]);
  // Every feature is offered once, and not in its given order.
  std::vector<int> sorted = orders[0];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NE(orders[0], sorted);
  std::vector<int> given;
  for (const api::MonoFeature& feature : features) given.push_back(feature.id);
  EXPECT_EQ(sorted, given);

  // The first order is a walk from the back over the given order, swapping element i with the
  // one at (next draw of a 5489-seeded engine) mod (i + 1).
  std::mt19937 reference(5489u);
  std::vector<int> expected = given;
  for (std::size_t i = expected.size() - 1; i >= 1; --i) {
    std::swap(expected[i], expected[reference() % (i + 1)]);
  }
  EXPECT_EQ(orders[0], expected);
}

TEST_F(SubsamplerTest, DepthFeaturesCarryTheRangeOfTheirPixel) {
  // The principal point sees 2 m straight ahead; the top-left pixels have no depth.
  const auto input = frameWith({{1, kWidth / 2.0f, kHeight / 2.0f}, {2, 3, 0}, {3, 40, 30}}, true);
  ASSERT_TRUE(input.frameSet->hasDepthFeatureCamera());
  std::vector<Feature> tracks = {trackOf(1)};
  subsampler->track(input, nullptr, {}, tracks, nullptr);
  EXPECT_NEAR(tracks[0].depth, 2.0, 1e-4);

  subsampler->detect(input, {}, candidates, 0, nullptr);
  ASSERT_EQ(candidates.size(), 2u);
  for (const Feature& candidate : candidates) {
    if (candidate.externalId == 2) {
      EXPECT_LE(candidate.depth, 0.0f);
    } else {
      const double x = (40 - kWidth / 2.0) / 50;
      const double y = (30 - kHeight / 2.0) / 50;
      EXPECT_NEAR(candidate.depth, 2.0 * std::sqrt(1 + x * x + y * y), 1e-3);
    }
  }

  // Without a depth frame a depth-feature camera gives nothing.
  const_cast<tracker::FrameSet&>(*input.frameSet).frames[0]->depthFrame.reset();
  tracks[0].pixel[0] = {5, 5};
  subsampler->track(input, nullptr, {}, tracks, nullptr);
  EXPECT_FLOAT_EQ(tracks[0].pixel[0].x, 5.0f);
  subsampler->detect(input, {}, candidates, 0, nullptr);
  EXPECT_TRUE(candidates.empty());
}

// ---------------------------------------------------------------------------------------------
// Coverage.

Feature at(int id, float x, float y) {
  Feature track;
  track.id = id;
  track.pixel[0] = {x, y};
  return track;
}

TEST(FeatureCoverageTest, GridHasFifteenCellsAlongTheLongerSide) {
  struct Case {
    int width, height;
    int columns, rows;
    double cellWidth, cellHeight;
  };
  const Case cases[] = {
      {640, 480, 15, 11, 640.0 / 15, 480.0 / 11},
      {480, 640, 11, 15, 480.0 / 11, 640.0 / 15},
      {752, 480, 15, 10, 752.0 / 15, 48.0},  // 480 / 50.13 = 9.57 rounds to 10
      {300, 300, 15, 15, 20.0, 20.0},
      {1000, 10, 15, 1, 1000.0 / 15, 10.0},  // at least one cell across
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.width << "x" << test.height);
    const auto snapshot = tracker::FeatureCoverage::create(test.width, test.height)->snapshot(0);
    EXPECT_EQ(snapshot->startLength.cols(), test.columns);
    EXPECT_EQ(snapshot->startLength.rows(), test.rows);
    EXPECT_EQ(snapshot->recentEndLength.rows(), test.rows);
    EXPECT_DOUBLE_EQ(snapshot->cellWidth, test.cellWidth);
    EXPECT_DOUBLE_EQ(snapshot->cellHeight, test.cellHeight);
    EXPECT_EQ(snapshot->endLength.sum(), 0.0);
  }
  EXPECT_EQ(
      test_support::errorOf<std::runtime_error>([] { tracker::FeatureCoverage::create(0, 480); }),
      "Quorlis error: Feature coverage needs a positive image size, got 0x480");
}

TEST(FeatureCoverageTest, RemovalsAddTheSquareRootOfTheTravelToStartAndEndCells) {
  // 640 x 480: cells of 42.67 x 43.64 pixels.
  const auto coverage = tracker::FeatureCoverage::create(640, 480);
  coverage->add(at(1, 10, 10), 0.0);
  coverage->add(at(1, 300, 300), 0.5);   // already open: keeps its first entry
  coverage->remove(at(1, 10, 26), 1.0);  // 16 px down: length 4, cells (0, 0)
  coverage->add(at(2, 100, 100), 1.0);
  coverage->remove(at(2, 100 + 3, 100 + 4), 2.0);  // 5 px: cells (2, 2)
  coverage->add(at(3, 630, 470), 2.0);
  coverage->remove(at(3, 700, -30), 3.0);  // beyond the right and top borders: cell (14, 0)

  const auto snapshot = coverage->snapshot(3.0);
  EXPECT_DOUBLE_EQ(snapshot->startLength(0, 0), 4.0);
  EXPECT_DOUBLE_EQ(snapshot->endLength(0, 0), 4.0);
  EXPECT_DOUBLE_EQ(snapshot->startLength(2, 2), std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(snapshot->endLength(2, 2), std::sqrt(5.0));
  const double third = std::sqrt(std::hypot(70.0, 500.0));
  EXPECT_DOUBLE_EQ(snapshot->startLength(10, 14), third);
  EXPECT_DOUBLE_EQ(snapshot->endLength(0, 14), third);
  EXPECT_DOUBLE_EQ(snapshot->startLength.sum(), 4.0 + std::sqrt(5.0) + third);
  EXPECT_DOUBLE_EQ(snapshot->recentEndLength.sum(), snapshot->endLength.sum());

  // Removed tracks are closed, and unknown ones are refused.
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { coverage->remove(at(1, 0, 0), 4.0); }),
            "map::at");
  EXPECT_THROW(coverage->remove(at(4, 0, 0), 4.0), std::out_of_range);
}

TEST(FeatureCoverageTest, RecentMatricesCoverTheLastFifteenSeconds) {
  const auto coverage = tracker::FeatureCoverage::create(640, 480);
  coverage->add(at(1, 10, 10), 0.0);
  coverage->remove(at(1, 10, 26), 80.0);  // at t - 20
  coverage->add(at(2, 300, 300), 0.0);
  coverage->remove(at(2, 300, 309), 95.0);  // at t - 5

  const auto now = coverage->snapshot(100.0);
  EXPECT_DOUBLE_EQ(now->startLength.sum(), 7.0);
  EXPECT_DOUBLE_EQ(now->recentStartLength.sum(), 3.0);
  // From (300, 300) in cell (7, 6) to (300, 309) in cell (7, 7).
  EXPECT_DOUBLE_EQ(now->recentStartLength(6, 7), 3.0);
  EXPECT_DOUBLE_EQ(now->recentEndLength(7, 7), 3.0);
  EXPECT_DOUBLE_EQ(now->recentStartLength(0, 0), 0.0);

  // The old event was dropped for good: an earlier moment does not bring it back.
  const auto earlier = coverage->snapshot(90.0);
  EXPECT_DOUBLE_EQ(earlier->recentStartLength.sum(), 3.0);
  // An event exactly 15 s old is dropped too.
  EXPECT_DOUBLE_EQ(coverage->snapshot(110.0)->recentStartLength.sum(), 0.0);
  EXPECT_DOUBLE_EQ(coverage->snapshot(110.0)->endLength.sum(), 7.0);
}

}  // namespace
