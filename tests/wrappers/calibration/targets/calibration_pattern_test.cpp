/*
 * Checks how a pattern JSON text becomes a board and how that board is then used for detection.
 * Each test builds a CalibrationPattern, whose constructor parses the text, fills corner_pos_3d by
 * corner id and throws on bad input. Several tests hand the pattern to makeCalibrationPattern and
 * query the resulting target for corner id rows or for the corners of one frame. Corner ids tie
 * the two together: they index corner_pos_3d and appear in the rows and in the detection records.
 * Console output is captured, either to compare it or to keep it out of the test log.
 */
#include "wrappers/calibration/targets/calibration_pattern.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/runner/argument_checks.h"

namespace {

using rigcal::CalibCornerData;
using rigcal::CalibrationPattern;
using rigcal::ImageData;
using rigcal::makeCalibrationPattern;
using test_support::errorOf;
using testing::HasSubstr;

// The pattern JSON that the argument checks build for a pattern type and size.
std::string templateFor(const std::string& patternType, float tagSize) {
  // setupPattern leaves its result in args.pattern_json, so the boards tested here come from the
  // same text as in a real run. GoogleTest allows one stdout capture at a time, so do not call
  // this helper while a test has its own capture open.
  quorlis::calibration::Args args;
  args.pattern_type = patternType;
  args.tag_size = tagSize;
  testing::internal::CaptureStdout();
  quorlis::calibration::setupPattern(args, false, true);
  testing::internal::GetCapturedStdout();
  return args.pattern_json;
}

TEST(CalibrationPattern, TemplatesLayOutTheirBoards) {
  struct Case {
    std::string type;
    float size;
    std::size_t count;
    int id;
    Eigen::Vector4d position;
  };
  // An AprilGrid has four ids per tag. Id 28 is corner 0 of tag 7, in tag row 1 and column 1: with
  // tags of 0.05 and a gap of 0.3 tag sides it starts at 0.05 * 1.3 = 0.065. Id 30 is the opposite
  // corner, one tag side further on both axes. Checkerboard ids run along a row of nine, so 53 is
  // column 8 of row 5: (8 * 0.03, 5 * 0.03).
  const std::vector<Case> cases = {
      {"aprilgrid-6x6", 0.05f, 144, 28, {0.065, 0.065, 0, 1}},
      {"aprilgrid-6x6", 0.05f, 144, 30, {0.115, 0.115, 0, 1}},
      {"aprilgrid-6x6", 0.05f, 144, 1, {0.05, 0, 0, 1}},
      {"checkerboard-9x6", 0.03f, 54, 10, {0.03, 0.03, 0, 1}},
      {"checkerboard-9x6", 0.03f, 54, 53, {0.24, 0.15, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " corner " + std::to_string(c.id));
    CalibrationPattern pattern(templateFor(c.type, c.size));
    // An assertion that ends the test, because the next check indexes corner_pos_3d without a
    // bounds check.
    ASSERT_EQ(pattern.corner_pos_3d.size(), c.count);
    // The templates carry the size as float text.
    EXPECT_TRUE(pattern.corner_pos_3d[static_cast<std::size_t>(c.id)].isApprox(c.position, 1e-6))
        << pattern.corner_pos_3d[static_cast<std::size_t>(c.id)].transpose();
  }
}

TEST(CalibrationPattern, CircleGridIsAsymmetric) {
  CalibrationPattern pattern(
      R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.02})");
  ASSERT_EQ(pattern.corner_pos_3d.size(), 44u);
  // Ids run in groups of four. Id 5 is the second circle of group 1, so x is 1 * 0.01; odd groups
  // are shifted by half the point distance in y, giving 0.02 + 0.01 = 0.03. Id 8 opens group 2,
  // which has no shift, so its y is back at 0.
  EXPECT_TRUE(pattern.corner_pos_3d[5].isApprox(Eigen::Vector4d(0.01, 0.03, 0, 1)));
  EXPECT_TRUE(pattern.corner_pos_3d[8].isApprox(Eigen::Vector4d(0.02, 0.0, 0, 1)));
  // Rows: every second detection row at one position, on one straight line.
  const auto rows = makeCalibrationPattern(pattern)->getCornerIdRows();
  ASSERT_EQ(rows.size(), 4u);
  // Ids step by eight, two groups at a time, because the groups between are shifted by half a
  // distance and would make the line zigzag. Six of the eleven groups have an even index, hence
  // six ids.
  EXPECT_EQ(rows[1], (std::vector<int>{1, 9, 17, 25, 33, 41}));
}

TEST(CalibrationPattern, CornerIdRowsFollowTheBoardLines) {
  CalibrationPattern grid(templateFor("aprilgrid-6x6", 0.05f));
  const auto gridRows = makeCalibrationPattern(grid)->getCornerIdRows();
  // Six tag rows with a lower and an upper corner line each give twelve lines, and six tags with
  // two corners on each give twelve ids per line.
  ASSERT_EQ(gridRows.size(), 12u);
  for (const auto& row : gridRows) EXPECT_EQ(row.size(), 12u);
  // The lower lines of all tag rows come first, then the upper ones: entry 1 holds corners 0 and 1
  // of tags 6 to 11, and entry 6 holds corners 2 and 3 of tags 0 to 5. The list is therefore not
  // sorted by y.
  EXPECT_THAT(gridRows[1], testing::ElementsAre(24, 25, 28, 29, 32, 33, 36, 37, 40, 41, 44, 45));
  EXPECT_THAT(gridRows[6], testing::ElementsAre(2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23));
  // Every row's corners lie on one board line of constant y.
  for (const auto& row : gridRows) {
    for (int id : row) EXPECT_EQ(grid.corner_pos_3d[id].y(), grid.corner_pos_3d[row[0]].y());
  }

  CalibrationPattern board(templateFor("checkerboard-9x6", 0.03f));
  const auto boardRows = makeCalibrationPattern(board)->getCornerIdRows();
  ASSERT_EQ(boardRows.size(), 6u);
  EXPECT_THAT(boardRows[2], testing::ElementsAre(18, 19, 20, 21, 22, 23, 24, 25, 26));
}

TEST(CalibrationPattern, FirstKindWordDecides) {
  // A note mentioning "checkerboard" makes a custom file a checkerboard without its members.
  EXPECT_THAT(errorOf([] {
                CalibrationPattern pattern(
                    R"({"kind": "custom", "note": "like a checkerboard", "features3d": [],
                        "images": []})");
              }),
              HasSubstr("targetCols"));
  // "tagCols" alone is enough for an AprilGrid.
  CalibrationPattern grid(R"({"tagCols": 2, "tagRows": 3, "tagSize": 0.1, "tagSpacing": 0.5})");
  EXPECT_EQ(grid.corner_pos_3d.size(), 24u);
  // Tag 3 on a grid two tags wide sits in row 1, column 1. It starts at 0.1 * 1.5 = 0.15, and
  // corner 2 adds the tag side, giving 0.25.
  EXPECT_TRUE(grid.corner_pos_3d[4 * 3 + 2].isApprox(Eigen::Vector4d(0.25, 0.25, 0, 1)));

  for (const std::string text : {"", R"({"kind": "ring", "rows": 3})"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { CalibrationPattern pattern(text); }),
              "Quorlis ERROR: Unknown calibration pattern type");
    // The same message is both printed and thrown; only the thrown text carries the "Quorlis
    // ERROR: " prefix.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown calibration pattern type\n");
  }
}

TEST(CalibrationPattern, BadTextsAreRefusedAtTheStart) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Some numbers are picked for overflow. 4294967296 is 2^32, which would become 0 if cut to 32
  // bits; 100000 * 100000 tags exceed a 32-bit count; 1e300 seconds cannot be held as 64-bit
  // nanoseconds. Custom files are checked entry by entry, and the message names the frame and
  // point at fault.
  const std::vector<Case> cases = {
      {R"({"kind": "checkerboard", "targetCols": 9, "targetRows": 6, "rowSpacingMeters": 0.1})",
       "colSpacingMeters"},
      {R"({"kind": "checkerboard", "targetCols": "9", "targetRows": 6, "rowSpacingMeters": 0.1,
           "colSpacingMeters": 0.1})",
       ""},
      {R"({"kind": "checkerboard", "targetCols": 4294967296, "targetRows": 6,
           "rowSpacingMeters": 0.1, "colSpacingMeters": 0.1})",
       ""},
      {R"({"kind": "checkerboard", "targetCols": 9.5, "targetRows": 6, "rowSpacingMeters": 0.1,
           "colSpacingMeters": 0.1})",
       ""},
      {R"({"kind": "checkerboard", "targetCols": 0, "targetRows": 6, "rowSpacingMeters": 0.1,
           "colSpacingMeters": 0.1})",
       "\"targetCols\" is 0"},
      {R"({"tagCols": 100000, "tagRows": 100000, "tagSize": 0.1, "tagSpacing": 0.3})",
       "at most"},
      {R"({"kind": "checkerboard", "targetCols": 9,)", ""},
      {R"({"kind": "ext_checker-ish", "note": "custom"})", "\"kind\" is \"ext_checker-ish\""},
      {R"({"kind": 3, "note": "custom"})", ""},
      {R"({"kind": "custom", "features3d": [[0, 0]], "images": []})",
       "\"features3d\" entry 0 holds 2 numbers"},
      {R"({"kind": "custom", "features3d": [[0, 0, 0]],
           "images": [{"id": 0, "time": 1, "cameraId": 0, "points2d": [{"pixel": [3], "id": 0}]}]})",
       "frame 0, point 0: \"pixel\" holds 1 numbers"},
      {R"({"kind": "custom", "features3d": [[0, 0, 0]],
           "images": [{"id": 0, "time": 1, "cameraId": 0,
                       "points2d": [{"pixel": [3, 4], "id": 0}, {"pixel": [3, 4], "id": 1}]}]})",
       "frame 0, point 1: corner id 1 is not on the board (0 to 0)"},
      {R"({"kind": "ext_checker", "targetCols": 3, "targetRows": 3, "rowSpacingMeters": 0.1,
           "colSpacingMeters": 0.1,
           "images": [{"id": 0, "time": 1e300, "cameraId": 0, "points2d": []}]})",
       "\"time\" 1e+300 s is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing an external checkerboard can print its frame count, so stdout is held back for every
    // row.
    testing::internal::CaptureStdout();
    const std::string error = errorOf<std::exception>([&] { CalibrationPattern pattern(c.text); });
    testing::internal::GetCapturedStdout();
    EXPECT_NE(error, "(no error)");
    EXPECT_THAT(error, HasSubstr(c.error));
  }
  // The first case of the table is accepted once complete; the refusals are not false alarms.
  EXPECT_NO_THROW(CalibrationPattern(
      R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [], "kind2": "ext_checker"})"));
}

TEST(CalibrationPattern, DeepNestingIsRefusedBeforeTheArchiveReadsIt) {
  // The brackets balance, so the text is well-formed JSON and depth is the reason for the refusal.
  // The checkerboard members are missing too, yet the depth error is the one reported, so that
  // check has to come first.
  const std::string text = R"({"kind": "checkerboard", "deep": )" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  EXPECT_THAT(errorOf([&] { CalibrationPattern pattern(text); }), HasSubstr("deeper than 64"));
}

// An image for detectors that do not look at it.
ImageData blankImage() {
  ImageData image;
  image.image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(8, 8);
  return image;
}

TEST(CalibrationPattern, CustomTargetReturnsTheFilesPoints) {
  // Surplus numbers are ignored: the fourth value of the first feature and the third of the first
  // pixel have no effect, whereas too few numbers are refused.
  CalibrationPattern pattern(R"({"kind": "custom",
      "features3d": [[0, 0, 0.5, 9], [1, 0, 0], [1, 1, 0]],
      "images": [
        {"id": 7, "time": 0.1234567891, "cameraId": 1,
         "points2d": [{"pixel": [10.5, 20.25, 99], "id": 2}, {"pixel": [1, 2], "id": 0}]},
        {"id": 8, "time": 2.0, "cameraId": 0, "points2d": []}]})");
  EXPECT_TRUE(pattern.corner_pos_3d[0].isApprox(Eigen::Vector4d(0, 0, 0.5, 1)));
  const auto target = makeCalibrationPattern(pattern);
  CalibCornerData good, bad;
  // An old entry in the rejected record, which the detection call must clear even though it
  // rejects nothing itself.
  bad.append(Eigen::Vector2d(1, 1), 5, 1.0);
  // Truncated to 123456789 ns, not rounded.
  target->detectCorners(blankImage(), good, bad, 123456789, 1);
  // Points keep the order of the file and are not sorted by id.
  EXPECT_THAT(good.corner_ids, testing::ElementsAre(2, 0));
  EXPECT_EQ(good.corners[0], Eigen::Vector2d(10.5, 20.25));
  EXPECT_THAT(good.radii, testing::ElementsAre(2.0, 2.0));
  EXPECT_TRUE(bad.corners.empty() && bad.corner_ids.empty() && bad.radii.empty());

  // Three lookups that give no corners: the right time with the other camera, a time one
  // nanosecond off, and a frame that exists but lists no points. The first starts with the two
  // corners found above still in `good`, so it also shows that a miss clears old results.
  for (const auto& [time, camera] : std::vector<std::pair<std::int64_t, int>>{
           {123456789, 0}, {123456790, 1}, {2000000000, 0}}) {
    target->detectCorners(blankImage(), good, bad, time, camera);
    EXPECT_TRUE(good.corners.empty() && good.corner_ids.empty() && good.radii.empty()) << time;
  }
  EXPECT_EQ(errorOf([&] { target->getCornerIdRows(); }),
            "Quorlis ERROR: Custom calibration pattern requires base calibration");
}

TEST(CalibrationPattern, ExternalCheckerboardCountsFramesAndWarnsOfDuplicates) {
  std::string images;
  for (int i = 0; i < 250; ++i) {
    // Frames 0 and 1 share the time 1.5 s and the rest use their index as seconds, so exactly one
    // pair collides. The pixel's x is the frame index, which later tells which of the two was
    // kept.
    images += std::string(i ? "," : "") + R"({"id": )" + std::to_string(i) +
              R"(, "time": )" + (i < 2 ? "1.5" : std::to_string(i)) +
              R"(, "cameraId": 0, "points2d": [{"pixel": [)" + std::to_string(i) +
              R"(, 1], "id": 4}]})";
  }
  const std::string text = R"({"kind": "ext_checker", "targetCols": 3, "targetRows": 2,
      "rowSpacingMeters": 0.1, "colSpacingMeters": 0.2, "images": [)" + images + "]}";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  CalibrationPattern pattern(text);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Duplicate timestamp 1500000000 (cam 0) in custom calibration target!\n");
  // The count covers all frames read, including the one whose timestamp is a duplicate.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 250 frames\n");
  // Id 4 is column 1 of row 1 on a board three wide. The two spacings differ, so swapping them
  // would show: x takes the column spacing 0.2, y the row spacing 0.1.
  EXPECT_TRUE(pattern.corner_pos_3d[4].isApprox(Eigen::Vector4d(0.2, 0.1, 0, 1)));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto target = makeCalibrationPattern(pattern);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  CalibCornerData good, bad;
  target->detectCorners(blankImage(), good, bad, 1500000000, 0);
  ASSERT_EQ(good.corners.size(), 1u);
  EXPECT_EQ(good.corners[0].x(), 1.0);  // the second frame with that time
  // Unlike a custom target, an external checkerboard knows its layout and can return its rows,
  // though its corners also come from the file.
  EXPECT_THAT(target->getCornerIdRows(),
              testing::ElementsAre(testing::ElementsAre(0, 1, 2), testing::ElementsAre(3, 4, 5)));
}

}  // namespace
