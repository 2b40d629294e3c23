// First intrinsics guesses from exact synthetic detections: the plane-based pinhole estimator and
// the grid-row search under the unified model.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/wrappers/calibration/camera_phase/synthetic_views.h"
#include "wrappers/calibration/camera_phase/initial_intrinsics.h"
#include "wrappers/calibration/camera_phase/internal/grid_rows.h"
#include "wrappers/calibration/models/pinhole_camera.h"
#include "wrappers/calibration/models/unified_camera.h"

namespace rigcal {
namespace {

using namespace testing_support;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Negative values that no estimate would produce, so any write to the output shows up.
const Eigen::Vector4d kUntouched(-1, -2, -3, -4);

UnifiedCamera<double> unifiedCamera(double f) {
  UnifiedCamera<double>::VecN p;
  // The centre is (639.5, 359.5), the middle of the image when pixel centres have whole
  // coordinates. With the fifth parameter at 0.5, the row fit's gamma comes out as twice f, for
  // example 620 for 310.
  p << f, f, kWidth * 0.5 - 0.5, kHeight * 0.5 - 0.5, 0.5;
  return UnifiedCamera<double>(p);
}

// The result refers into the given vector and copies nothing. The vector must outlive the call
// that uses the references and must not grow meanwhile.
std::vector<std::reference_wrapper<const CalibCornerData>> references(
    const std::vector<CalibCornerData>& records) {
  return {records.begin(), records.end()};
}

struct PinholeViews {
  const char* what;
  // (tilt about x, tilt about y) per view, radians.
  std::vector<std::pair<double, double>> tilts;
};

TEST(EstimatePinholeFromCorners, TiltedViewsGiveTheFocalLengthsAndTheCentreIsFixed) {
  // The two focal lengths differ so that swapping or averaging them would be noticed. The centre
  // is that of the image, because the estimator assumes it and does not solve for it.
  const PinholeCamera<double> camera(Eigen::Vector4d(520, 500, 639.5, 359.5));
  CalibrationPattern pattern(kAprilGrid6x6);
  // A view tilted about one image axis alone ties the two focal lengths together by a single
  // equation, so the first case needs both of its views. A slanted tilt yields two equations, and
  // one view is enough.
  const std::vector<PinholeViews> cases = {
      {"views tilted about x and about y", {{0.5, 0.0}, {0.0, -0.4}}},
      {"one view tilted about a slanted axis", {{0.4, 0.3}}},
      {"three views", {{-0.3, 0.2}, {0.6, 0.1}, {0.1, 0.5}}},
  };
  for (const PinholeViews& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CalibCornerData> records;
    for (const auto& [tiltX, tiltY] : c.tilts) {
      records.push_back(projectedCorners(
          camera, pattern, boardView(boardCentre(pattern), 0.9, tiltX, tiltY), kWidth, kHeight));
      // Guards the setup: most of the 144 corners must land inside the image, otherwise the case
      // would test a poor view instead of the estimator.
      ASSERT_GT(records.back().corners.size(), 100u);
    }
    Eigen::Vector4d intrinsics = kUntouched;
    ASSERT_TRUE(estimatePinholeFromCorners(references(records), pattern, kWidth, kHeight,
                                           intrinsics));
    // Exact up to the single-precision points handed to the homography fit.
    EXPECT_NEAR(intrinsics[0], 520, 0.02);
    EXPECT_NEAR(intrinsics[1], 500, 0.02);
    // Compared exactly, since the centre is computed from the image size and never passes through
    // the fit.
    EXPECT_EQ(intrinsics[2], 639.5);
    EXPECT_EQ(intrinsics[3], 359.5);

    // The order of corners and images changes nothing beyond rounding.
    for (CalibCornerData& record : records) {
      // Corners and ids are reversed together, because a corner is matched to its board point by
      // the id at the same index.
      std::reverse(record.corners.begin(), record.corners.end());
      std::reverse(record.corner_ids.begin(), record.corner_ids.end());
    }
    std::reverse(records.begin(), records.end());
    Eigen::Vector4d reordered;
    ASSERT_TRUE(estimatePinholeFromCorners(references(records), pattern, kWidth, kHeight,
                                           reordered));
    EXPECT_NEAR(reordered[0], intrinsics[0], 1e-6 * intrinsics[0]);
    EXPECT_NEAR(reordered[1], intrinsics[1], 1e-6 * intrinsics[1]);
  }
}

TEST(EstimatePinholeFromCorners, FailuresLeaveTheOutputUntouched) {
  CalibrationPattern pattern(kAprilGrid6x6);
  Eigen::Vector4d intrinsics = kUntouched;
  // Without images there is nothing to solve, and this is reported as false, not as an exception.
  EXPECT_FALSE(estimatePinholeFromCorners({}, pattern, kWidth, kHeight, intrinsics));
  EXPECT_EQ(intrinsics, kUntouched);

  // OpenCV finds no homography for corners that all fall on one pixel: false at once, nothing
  // written, although the first image was good.
  const PinholeCamera<double> camera(Eigen::Vector4d(500, 500, 639.5, 359.5));
  std::vector<CalibCornerData> records = {
      projectedCorners(camera, pattern, boardView(boardCentre(pattern), 0.9, 0.4, 0.3)),
      projectedCorners(camera, pattern, boardView(boardCentre(pattern), 0.9, 0.3, 0.4))};
  // The ids stay in place, so this record still offers a full set of matches and fails only in the
  // homography fit. The good record stands first, which would expose an estimate written before
  // all images are done.
  std::fill(records[1].corners.begin(), records[1].corners.end(), Eigen::Vector2d(5, 5));
  EXPECT_FALSE(estimatePinholeFromCorners(references(records), pattern, kWidth, kHeight,
                                          intrinsics));
  EXPECT_EQ(intrinsics, kUntouched);
}

// A 6-column AprilGrid's first row holds 12 ids (the lower edges of its first tag row).
std::vector<int> aprilGridRow() {
  CalibrationPattern pattern(kAprilGrid6x6);
  // The row is returned by value because the pattern object that supplies it is a temporary and is
  // gone after this statement.
  return makeCalibrationPattern(pattern)->getCornerIdRows().front();
}

struct CandidateCase {
  const char* what;
  std::vector<int> row;
  std::vector<int> missing;
  // Number of points of every evaluation, in order.
  std::vector<long> expectedSizes;
  // The smaller of the requested 9 and the row length, so a row of 5 uses 5.
  std::size_t expectedM;
};

// Points are collected along the row, and each detected id triggers an evaluation once the count
// has reached m. With the third id missing, the ninth position brings only 8 points, so the
// evaluations come at positions ten to twelve with 9, 10 and 11. A row of 5 with one id missing
// never gets past 4 and gives none.
TEST(GridRowCandidates, EveryDetectedIdFromTheMthOnGivesOneEvaluation) {
  const std::vector<int> april = aprilGridRow();
  ASSERT_EQ(april.size(), 12u);
  const std::vector<CandidateCase> cases = {
      {"AprilGrid row, all detected", april, {}, {9, 10, 11, 12}, 9},
      {"AprilGrid row, third id missing", april, {april[2]}, {9, 10, 11}, 9},
      {"checkerboard row of 5", {0, 1, 2, 3, 4}, {}, {5}, 5},
      {"checkerboard row of 5, one missing", {0, 1, 2, 3, 4}, {3}, {}, 5},
  };
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.what);
    CalibCornerData record;
    for (int id : c.row) {
      if (std::find(c.missing.begin(), c.missing.end(), id) == c.missing.end()) {
        // Each id has its own position, so a point taken out of order would show.
        record.append(Eigen::Vector2d(10.0 * id, 3.0 * id), id, 2.0);
      }
    }
    std::vector<long> sizes;
    forEachGridRowCandidate(record, {c.row}, Eigen::Vector2d(5, 5), 9,
                            [&](const Eigen::MatrixXd& points, std::size_t m) {
                              sizes.push_back(static_cast<long>(points.rows()));
                              // The callback receives the same m each time, however many points
                              // have been gathered by then.
                              EXPECT_EQ(m, c.expectedM);
                              // Rows (u, v, 0.5, −(u² + v²)/2) about the centre, in row order.
                              const Eigen::Vector2d first =
                                  record.corners.front() - Eigen::Vector2d(5, 5);
                              // Each evaluation starts again from the first corner of the row. For
                              // id 0 at (0, 0), the offset from the centre is (-5, -5) and the row
                              // becomes (-5, -5, 0.5, -25).
                              EXPECT_EQ(points.row(0),
                                        Eigen::RowVector4d(first.x(), first.y(), 0.5,
                                                           -0.5 * first.squaredNorm()));
                            });
    EXPECT_EQ(sizes, c.expectedSizes);
  }
}

// Builds the point matrix independently of the code under test, in the order of the record. The
// matrix is sized for the full row and cut to the ids actually found, so rows that were never
// filled are not returned.
Eigen::MatrixXd rowPoints(const CalibCornerData& record, const std::vector<int>& ids,
                          const Eigen::Vector2d& centre) {
  Eigen::MatrixXd points(static_cast<Eigen::Index>(ids.size()), 4);
  Eigen::Index count = 0;
  for (std::size_t i = 0; i < record.corner_ids.size(); ++i) {
    if (std::find(ids.begin(), ids.end(), record.corner_ids[i]) == ids.end()) continue;
    const Eigen::Vector2d uv = record.corners[i] - centre;
    points.row(count++) << uv.x(), uv.y(), 0.5, -0.5 * uv.squaredNorm();
  }
  return points.topRows(count);
}

TEST(GridRowGamma, UnifiedRowsGiveTwiceTheFocalLengthAndDegenerateRowsNone) {
  const UnifiedCamera<double> camera = unifiedCamera(310);
  const Eigen::Vector2d centre(639.5, 359.5);
  CalibrationPattern pattern(kAprilGrid6x6);
  const CalibCornerData record =
      projectedCorners(camera, pattern, boardView(boardCentre(pattern), 0.5, 0.3, -0.2, 0.4));
  const std::vector<int> row = aprilGridRow();
  const Eigen::MatrixXd points = rowPoints(record, row, centre);
  // The whole row has to be visible, otherwise the prefixes taken below would not mean what they
  // say.
  ASSERT_EQ(points.rows(), 12);
  const std::optional<double> gamma = gridRowGamma(points);
  ASSERT_TRUE(gamma);
  EXPECT_NEAR(*gamma, 620, 1e-6);
  // The first four points suffice; three do not.
  EXPECT_NEAR(gridRowGamma(points.topRows(4)).value_or(0), 620, 1e-4);
  EXPECT_FALSE(gridRowGamma(points.topRows(3)));

  // A board line whose plane holds the optical axis images to a straight line through the
  // centre: nx² + ny² = 1.
  Eigen::MatrixXd throughCentre(6, 4);
  for (int i = 0; i < 6; ++i) {
    // The half steps from -2.5 to 2.5 place the points evenly on both sides of the centre without
    // touching it; the first one is (-100, -62.5).
    const Eigen::Vector2d uv = (i - 2.5) * Eigen::Vector2d(40, 25);
    throughCentre.row(i) << uv.x(), uv.y(), 0.5, -0.5 * uv.squaredNorm();
  }
  EXPECT_FALSE(gridRowGamma(throughCentre));
}

TEST(EstimateIntrinsicsFromGridRows, UnifiedViewGivesTheFocalLengthAtTheImageCentre) {
  CalibrationPattern pattern(kAprilGrid6x6);
  // The search samples at random while it estimates poses; the seed keeps the outcome the same
  // from run to run.
  const PoseRansacOptions seeded{7u};
  for (double f : {250.0, 480.0}) {
    SCOPED_TRACE(f);
    const CalibCornerData record =
        projectedCorners(unifiedCamera(f), pattern,
                         boardView(boardCentre(pattern), 0.7, 0.35, 0.25, 0.3), kWidth, kHeight);
    ASSERT_GT(record.corners.size(), 100u);
    Eigen::Vector4d intrinsics = kUntouched;
    ASSERT_TRUE(estimateIntrinsicsFromGridRows(record, pattern, kWidth, kHeight, intrinsics, 9,
                                               seeded));
    // The tolerance is relative, 0.00025 pixels at 250 and 0.00048 at 480. The rows yield one
    // focal length, which is written to both entries, so the second must equal the first exactly.
    EXPECT_NEAR(intrinsics[0], f, 1e-6 * f);
    EXPECT_EQ(intrinsics[1], intrinsics[0]);
    EXPECT_EQ(intrinsics.tail<2>(), Eigen::Vector2d(639.5, 359.5));
  }
}

TEST(EstimateIntrinsicsFromGridRows, RefusalsAndTargetErrors) {
  // The same vector goes through all three calls below and is compared once at the end, so neither
  // the false returns nor the exception may write to it.
  Eigen::Vector4d intrinsics = kUntouched;
  // No corners: false before any target is made, so even the custom target raises nothing.
  CalibrationPattern custom(
      R"({"kind": "custom", "features3d": [[0, 0, 0], [1, 0, 0]], "images": []})");
  EXPECT_FALSE(estimateIntrinsicsFromGridRows(CalibCornerData(), custom, kWidth, kHeight,
                                              intrinsics, 9));
  CalibCornerData two;
  // Two corners are too few for any row, but they get past the check for an empty record, which is
  // what lets the custom target raise its error.
  two.append(Eigen::Vector2d(1, 2), 0, 2.0);
  two.append(Eigen::Vector2d(3, 4), 1, 2.0);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              estimateIntrinsicsFromGridRows(two, custom, kWidth, kHeight, intrinsics, 9);
            }),
            "Quorlis ERROR: Custom calibration pattern requires base calibration");

  // Rows of three corners give no candidate (a circle needs four points), whatever the view.
  CalibrationPattern narrow(R"({"kind": "checkerboard", "targetCols": 3, "targetRows": 8,
      "rowSpacingMeters": 0.05, "colSpacingMeters": 0.05})");
  const CalibCornerData record = projectedCorners(
      unifiedCamera(300), narrow, boardView(boardCentre(narrow), 0.5, 0.3, 0.2), kWidth, kHeight);
  // All 3 × 8 corners are present, so the refusal comes from the length of the rows and not from
  // missing detections.
  ASSERT_EQ(record.corners.size(), 24u);
  EXPECT_FALSE(
      estimateIntrinsicsFromGridRows(record, narrow, kWidth, kHeight, intrinsics, 9, {7u}));
  EXPECT_EQ(intrinsics, kUntouched);
}

TEST(SumReprojectionErrors, SumsPixelDistancesOfAllCorners) {
  const UnifiedCamera<double> camera = unifiedCamera(300);
  CalibrationPattern pattern(kAprilGrid6x6);
  const util::SE3 pose = boardView(boardCentre(pattern), 0.8, 0.2, 0.1);
  CalibCornerData record = projectedCorners(camera, pattern, pose);
  // Starts at a value that no sum of distances can have, so the first check fails if the sum is
  // not written.
  double sum = -1;
  EXPECT_EQ(sumReprojectionErrors(camera, record, pattern, pose, sum), 144u);
  EXPECT_NEAR(sum, 0, 1e-9);
  // The first shift is 5 pixels long and the second 2, which makes 7. Summing squares would give
  // 29, and averaging would give about 0.05.
  record.corners[5] += Eigen::Vector2d(3, 4);
  record.corners[77] -= Eigen::Vector2d(0, 2);
  EXPECT_EQ(sumReprojectionErrors(camera, record, pattern, pose, sum), 144u);
  EXPECT_NEAR(sum, 7, 1e-9);
  // An empty record counts no corners and must overwrite the 7 from the previous call with zero,
  // so a caller that divides by the count has to check it first.
  EXPECT_EQ(sumReprojectionErrors(camera, CalibCornerData(), pattern, pose, sum), 0u);
  EXPECT_EQ(sum, 0);
}

}  // namespace
}  // namespace rigcal
