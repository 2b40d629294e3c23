// Initial target poses from exact synthetic detections, through every camera model.

#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/wrappers/calibration/camera_phase/synthetic_views.h"
#include "tests/wrappers/calibration/model_cases.h"
#include "wrappers/calibration/camera_phase/initial_poses.h"

namespace rigcal {
namespace {

using namespace testing_support;

// Checks pose estimation from a known camera and board pose, first for one image and then for a
// whole map of detections. Each test projects the pattern's corners from a chosen view, spoils or
// trims some of them, and compares the estimated pose with that view. The map tests also fix what
// the result holds for accepted and refused images, and which inputs throw. The seed here is
// shared by the tests that compare poses, so their random samples are repeatable.
const PoseRansacOptions kSeeded{11u};

// The expected values match 1 - cos θ ≈ θ²/2 with θ = √2 / focal length: (√2/500)²/2 = 4e-6.
// Halving the focal length doubles the angle and so quadruples the threshold, to 16e-6.
TEST(PoseRansacThreshold, AboutRootTwoPixelsOfAngle) {
  EXPECT_NEAR(poseRansacThreshold(500), 4.0e-6, 1e-9);
  EXPECT_NEAR(poseRansacThreshold(250), 16.0e-6, 1e-8);
}

template <class Model>
class EstimatePatternPoseRansac : public ::testing::Test {};
TYPED_TEST_SUITE(EstimatePatternPoseRansac, testing_support::AllModels);

TYPED_TEST(EstimatePatternPoseRansac, FindsTheTruePoseAmongOutliers) {
  const TypeParam camera = testing_support::ModelCase<TypeParam>::make();
  CalibrationPattern pattern(kAprilGrid6x6);
  const util::SE3 truth = boardView(boardCentre(pattern), 0.9, 0.35, -0.25, 0.5);
  CalibCornerData record = projectedCorners(camera, pattern, truth);
  // The inlier count below rests on this size: indices 0, 4, ..., 140 are 36 spoiled corners,
  // which leaves 144 - 36 = 108.
  ASSERT_EQ(record.corners.size(), 144u);
  // Every fourth corner 25 pixels off.
  for (std::size_t i = 0; i < record.corners.size(); i += 4) {
    record.corners[i] += Eigen::Vector2d(15, -20);
  }
  util::SE3 pose;
  EXPECT_EQ(estimatePatternPoseRansac(camera, record, pattern, pose, kSeeded), 108u);
  EXPECT_LT((pose.translation() - truth.translation()).norm(), 1e-6);
  EXPECT_LT(rotationAngle(pose, truth), 1e-6);

  // Too few corners for a sample: no pose, the given one stays.
  record.corners.resize(3);
  record.corner_ids.resize(3);
  const util::SE3 given = truth;
  // A pose other than identity, so that a reset would show. The comparison below can be exact
  // because an untouched pose has gone through no arithmetic.
  pose = given;
  EXPECT_EQ(estimatePatternPoseRansac(camera, record, pattern, pose, kSeeded), 0u);
  EXPECT_EQ(pose.translation(), given.translation());
}

// The first `count` corners of a record.
CalibCornerData firstCorners(const CalibCornerData& record, std::size_t count) {
  // `count` must not exceed the record's size, as nothing checks it here. Position, id and radius
  // are appended together so that they stay matched by index.
  CalibCornerData part;
  for (std::size_t i = 0; i < count; ++i) {
    part.append(record.corners[i], record.corner_ids[i], record.radii[i]);
  }
  return part;
}

TEST(ComputeInitialPoses, EveryImageGetsAnEntryAndOnlyAcceptedOnesProjections) {
  CalibrationPattern pattern(kAprilGrid6x6);
  const PinholeCamera<double> pinhole(Eigen::Vector4d(500, 500, 319.5, 239.5));
  // α > 0.5: pixels beyond the valid radius cannot be unprojected.
  UnifiedCamera<double>::VecN unifiedParameters;
  // With α = 0.8 the unified model's largest image radius is 1/√(2α - 1) = 1/√0.6 ≈ 1.29 focal
  // lengths, about 387 pixels here.
  unifiedParameters << 300, 300, 319.5, 239.5, 0.8;
  const UnifiedCamera<double> unified(unifiedParameters);
  Calibration<double> calibration;
  calibration.camera_models = {AnyCameraModel(pinhole), AnyCameraModel(unified)};

  const util::SE3 view = boardView(boardCentre(pattern), 1.2, 0.2, 0.3, 0.1);
  const CalibCornerData full = projectedCorners(pinhole, pattern, view);
  // Nine corners of which the second camera can unproject eight.
  CalibCornerData nine = firstCorners(projectedCorners(unified, pattern, view), 8);
  // Lies 600 pixels from the principal point, two focal lengths, and so beyond that radius. Id 100
  // is on the board, so the record passes the id check and meets the minimum of nine, yet can
  // yield at most eight inliers.
  nine.append(Eigen::Vector2d(319.5 + 2 * 300, 239.5), 100, 2.0);

  CalibCornerMap detected;
  detected[{100, 0}] = full;
  detected[{200, 0}] = firstCorners(full, 8);
  detected[{300, 0}] = CalibCornerData();
  detected[{400, 1}] = nine;
  detected[{500, 0}] = firstCorners(full, 60);
  InitialPoseMap poses;
  // An entry for an image that is not in `detected`. The size of five afterwards shows that the
  // map is rebuilt from the detections, not merged into.
  poses[{1, 0}] = InitialPoseData();
  computeInitialPoses(calibration, pattern, detected, poses, 9, kSeeded);
  ASSERT_EQ(poses.size(), 5u);

  for (const ImageKey key : {ImageKey{100, 0}, ImageKey{500, 0}}) {
    SCOPED_TRACE(key.frame_time_ns);
    const InitialPoseData& accepted = poses.at(key);
    // The detections are exact, so each of them must count as an inlier: 144 for the first key, 60
    // for the second.
    EXPECT_EQ(accepted.num_inliers, detected.at(key).corners.size());
    EXPECT_LT((accepted.T_a_c.translation() - view.translation()).norm(), 1e-6);
    // All 144 board corners, not only the detected ones (P3P rounds to about 1e-5 pixels).
    ASSERT_EQ(accepted.reprojected_corners.size(), 144u);
    // Both keys share one view, so the full record serves as reference for both. Comparing by
    // index works because the projections are in corner id order.
    for (std::size_t i = 0; i < full.corners.size(); ++i) {
      EXPECT_LT((accepted.reprojected_corners[i] - full.corners[i]).norm(), 1e-4);
    }
  }
  // Eight corners are refused before RANSAC, an empty record too: identity pose, no projections.
  for (const ImageKey key : {ImageKey{200, 0}, ImageKey{300, 0}}) {
    SCOPED_TRACE(key.frame_time_ns);
    const InitialPoseData& refused = poses.at(key);
    EXPECT_EQ(refused.num_inliers, 0u);
    EXPECT_EQ(refused.T_a_c.translation(), Eigen::Vector3d::Zero());
    EXPECT_TRUE(refused.reprojected_corners.empty());
  }
  // Refused after RANSAC with at most eight inliers: the pose found stays, unmarked.
  const InitialPoseData& eight = poses.at({400, 1});
  // Zero inliers is the mark of refusal, not the number RANSAC found. The pose beside it may look
  // valid, so callers must test the count and not the pose.
  EXPECT_EQ(eight.num_inliers, 0u);
  EXPECT_LT((eight.T_a_c.translation() - view.translation()).norm(), 1e-6);
  EXPECT_TRUE(eight.reprojected_corners.empty());

  computeInitialPoses(calibration, pattern, CalibCornerMap(), poses, 9, kSeeded);
  EXPECT_TRUE(poses.empty());
}

TEST(ComputeInitialPoses, ImagesOfUnknownCamerasOrCornersAreRefused) {
  CalibrationPattern pattern(kAprilGrid6x6);
  const PinholeCamera<double> pinhole(Eigen::Vector4d(500, 500, 319.5, 239.5));
  Calibration<double> calibration;
  calibration.camera_models = {AnyCameraModel(pinhole)};
  CalibCornerMap detected;
  // With one model in the calibration, 0 is the only valid camera index, so 1 is the first one out
  // of range.
  detected[{100, 1}] = projectedCorners(pinhole, pattern, boardView(boardCentre(pattern), 1, 0, 0));
  InitialPoseMap poses;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { computeInitialPoses(calibration, pattern, detected, poses, 9); }),
            "Quorlis ERROR: Corners of camera 1, but the calibration has 1 cameras.");
  // Removes the record of camera 1, which could otherwise raise the first error again and hide the
  // one tested next.
  detected.clear();
  detected[{100, 0}] = projectedCorners(pinhole, pattern, boardView(boardCentre(pattern), 1, 0, 0));
  // One past the last id of the 144 corners. Only the id changes, so the record keeps its length
  // and its camera is known.
  detected[{100, 0}].corner_ids[3] = 144;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { computeInitialPoses(calibration, pattern, detected, poses, 9); }),
            "Quorlis ERROR: Corner id 144 is not on the calibration pattern (0 to 143).");
}

}  // namespace
}  // namespace rigcal
