/*
 * Tests of the epipolar check, which rejects matches lying too far from the curve that a source
 * pixel's ray draws in the second image. Matches are synthesised by projecting a point at a known
 * depth through a two-camera rig and shifting it across its curve by a known distance, so the
 * expected verdict follows from the geometry. One fixture keeps the rig, the linked frames and
 * parallel point and status lists, and the rejection rewrites those statuses in place. Smaller
 * fixtures exercise the check of a single candidate and the recording of curves for debugging on
 * their own.
 */
#include "tracker/tracking/epipolar_check.h"

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/tracker/epipolar_test_rig.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace {

using epipolar_test::Rig;
using Points = std::vector<Eigen::Vector2f>;
using Status = tracker::Feature::Status;
using Statuses = std::vector<Status>;

// Matches between the two frames of a rig and the lists the rejection works on.
class EpipolarRejectionFixture {
 protected:
  // Must run before addMatch, which projects through `rig`, and before reject, which reads the
  // cameras and transforms through `frames`.
  void link(const Rig& linked) {
    rig = linked;
    frames = epipolar_test::linkRig(frameSet, rig);
  }

  // A match of the point at `depth` seen from `pixel`, moved `offset` pixels across the curve.
  void addMatch(const Eigen::Vector2d& pixel, double depth, double offset = 0,
                Status source = Status::TRACKED, Status target = Status::TRACKED) {
    // The projection is dereferenced unchecked, so callers must choose a pixel and depth that do
    // project into the second camera. A positive and a negative `offset` land on opposite sides of
    // the curve.
    const Eigen::Vector2d match = *epipolar_test::projectAtDepth(rig, pixel, depth) +
                                  offset * epipolar_test::curveNormal(rig, pixel, depth);
    sourcePoints.push_back(pixel.cast<float>());
    targetPoints.push_back(match.cast<float>());
    sourceStatuses.push_back(source);
    targetStatuses.push_back(target);
  }

  // Statuses are changed in place and matches with an invalid status are skipped, so a test that
  // calls this again must first set rejected entries back to TRACKED.
  void reject(bool keepSource = false, tracker::FrameSetDebugRecord* debug = nullptr) {
    tracker::rejectEpipolarOutliers(sourcePoints, targetPoints, *frames[0], *frames[1],
                                    sourceStatuses, targetStatuses, curve, parameters, keepSource,
                                    debug);
  }

  Rig rig;
  tracker::FrameSet frameSet;
  std::vector<tracker::CameraFrame*> frames;
  odometry::Parameters parameters;
  Points sourcePoints;
  Points targetPoints;
  Statuses sourceStatuses;
  Statuses targetStatuses;
  // Handed to the rejection as its curve buffer, and kept as a member so that a test can look at
  // its size afterwards.
  Points curve;
};

struct RigCase {
  Rig rig;
  bool keepSource;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RigCase.
void PrintTo(const RigCase& c, std::ostream* out) {
  *out << c.rig.name << (c.keepSource ? ", keeping the source" : "");
}

class EpipolarRejectionTest : public EpipolarRejectionFixture,
                              public ::testing::TestWithParam<RigCase> {};

// Matches of points at known depths across the image, every third one moved off its curve by
// three times the tolerance: exactly those are rejected.
TEST_P(EpipolarRejectionTest, ExactlyTheOffCurveMatchesAreRejected) {
  link(GetParam().rig);
  // Taken from the function under test, so the injected offset of three radii stays outside the
  // tolerance whatever the rig's size or the default threshold.
  const float radius = tracker::epipolarRadius(rig.width, rig.height, parameters);
  std::vector<bool> injected;
  // All of these must lie on the searched part of the curve, because an unshifted match at any of
  // them is expected to survive. A depth below the configured nearest one would be rejected even
  // with no offset.
  const double depths[] = {0.4, 1.0, 2.5, 7.0, 30.0, 500.0};
  for (int row = 1; row < 6; ++row) {
    for (int column = 1; column < 8; ++column) {
      // Interior grid points only, from 1/8 to 7/8 of the width and 1/6 to 5/6 of the height. With
      // 5 rows, 7 columns and 6 depths there are at most 210 matches, of which more than 100 must
      // remain after the visibility filter.
      const Eigen::Vector2d pixel(rig.width * column / 8.0, rig.height * row / 6.0);
      for (const double depth : depths) {
        const std::optional<Eigen::Vector2d> match =
            epipolar_test::projectAtDepth(rig, pixel, depth);
        // Skipping here keeps addMatch from dereferencing an empty projection. `injected` grows
        // only for matches that are added, so its index n is also the index into the point and
        // status lists.
        if (!match || !epipolar_test::isInside(rig, *match)) continue;
        // Matches 2, 5, 8 and so on are moved off. The status below alternates with period two, so
        // match 2 is off as TRACKED and match 5 is off as TRACKED_UPGRADED, and both statuses
        // occur among kept and rejected matches.
        const bool off = injected.size() % 3 == 2;
        // Upgraded second observations count as valid too.
        const Status target = injected.size() % 2 == 0 ? Status::TRACKED : Status::TRACKED_UPGRADED;
        addMatch(pixel, depth, off ? 3 * radius : 0, Status::TRACKED, target);
        injected.push_back(off);
      }
    }
  }
  ASSERT_GT(injected.size(), 100u);
  // Copied before the call overwrites the list; a surviving upgraded match must still be
  // TRACKED_UPGRADED, not merely valid.
  const Statuses targetBefore = targetStatuses;

  reject(GetParam().keepSource);
  EXPECT_LE(curve.size(), 12u);
  for (std::size_t n = 0; n < injected.size(); ++n) {
    const Status rejected = Status::EPIPOLAR_OUTLIER;
    const bool keepSource = GetParam().keepSource;
    EXPECT_EQ(targetStatuses[n], injected[n] ? rejected : targetBefore[n]) << "match " << n;
    // With `keepSource` a rejected match loses only its second observation; otherwise both sides
    // are marked.
    EXPECT_EQ(sourceStatuses[n], injected[n] && !keepSource ? rejected : Status::TRACKED)
        << "match " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(EpipolarRejection, EpipolarRejectionTest,
                         ::testing::Values(RigCase{epipolar_test::pinholeRig(), false},
                                           RigCase{epipolar_test::pinholeRig(), true},
                                           RigCase{epipolar_test::brownConradyRig(), false},
                                           RigCase{epipolar_test::fisheyeRig(), true}),
                         [](const ::testing::TestParamInfo<RigCase>& info) {
                           // The pinhole rig appears twice, so the suffix is what keeps the test
                           // names unique. GoogleTest accepts only letters, digits and underscores
                           // here, which rules out the comma used by PrintTo.
                           return info.param.rig.name +
                                  (info.param.keepSource ? "KeepingSource" : "");
                         });

struct RadiusCase {
  std::string name;
  int sourceWidth;
  int sourceHeight;
  int targetWidth;
  int targetHeight;
  // The tolerance for a source image whose smaller side is 720 pixels; other sizes scale it.
  float thresholdPixels;
  // Largest distance from the curve that still passes, and smallest that fails.
  float passes;
  // Together with `passes` this brackets the expected tolerance: for 640x480 and a threshold of 5
  // it is 5 * 480 / 720 = 3.33, between 3.3 and 3.37.
  float fails;
};

void PrintTo(const RadiusCase& c, std::ostream* out) { *out << c.name; }

class EpipolarRadiusTest : public EpipolarRejectionFixture,
                           public ::testing::TestWithParam<RadiusCase> {};

// The tolerance scales with the smaller side of the source image.
TEST_P(EpipolarRadiusTest, ToleranceScalesWithTheSourceImage) {
  const RadiusCase& c = GetParam();
  Rig sized = epipolar_test::pinholeRig(c.sourceWidth, c.sourceHeight);
  // Only the second camera is replaced, so the target image can differ in size from the source
  // while the rig's transforms stay as they were.
  sized.cameras[1] = epipolar_test::makeCamera(tracker::CameraModelKind::PINHOLE,
                                               0.8 * c.targetWidth, c.targetWidth, c.targetHeight);
  rig = sized;
  // The frames are linked directly instead of through link() because each needs its own size.
  // `rig` has to be assigned first, since both this call and addMatch read it.
  frames = epipolar_test::linkFrames(
      frameSet, {{c.sourceWidth, c.sourceHeight, rig.imuToCamera[0], rig.cameras[0]},
                 {c.targetWidth, c.targetHeight, rig.imuToCamera[1], rig.cameras[1]}});
  parameters.tracker.epipolarThresholdPixels = c.thresholdPixels;

  const Eigen::Vector2d pixel(c.sourceWidth * 0.6, c.sourceHeight * 0.4);
  // Each distance is tried on both sides of the curve, so a signed distance in place of an
  // absolute one would fail. The order passes, passes, fails, fails matches the statuses expected
  // below.
  addMatch(pixel, 3.0, c.passes);
  addMatch(pixel, 3.0, -c.passes);
  addMatch(pixel, 3.0, c.fails);
  addMatch(pixel, 3.0, -c.fails);
  reject();
  EXPECT_EQ(targetStatuses, (Statuses{Status::TRACKED, Status::TRACKED, Status::EPIPOLAR_OUTLIER,
                                      Status::EPIPOLAR_OUTLIER}));
}

INSTANTIATE_TEST_SUITE_P(
    EpipolarRejection, EpipolarRadiusTest,
    ::testing::Values(RadiusCase{"HdIsFivePixels", 1280, 720, 1280, 720, 5.0f, 4.95f, 5.05f},
                      RadiusCase{"VgaIsAThirdLess", 640, 480, 640, 480, 5.0f, 3.3f, 3.37f},
                      RadiusCase{"PortraitUsesTheWidth", 480, 640, 480, 640, 5.0f, 3.3f, 3.37f},
                      RadiusCase{"TargetSizeDoesNotMatter", 640, 480, 1280, 720, 5.0f, 3.3f, 3.37f},
                      RadiusCase{"ThresholdScalesLinearly", 640, 480, 640, 480, 10.0f, 6.6f, 6.7f}),
    [](const ::testing::TestParamInfo<RadiusCase>& info) { return info.param.name; });

// Expected values are threshold * shorter side / 720: 5 * 720 / 720 = 5, 5 * 480 / 720 = 10/3 and
// 2 * 1080 / 720 = 3.
TEST(EpipolarRadius, IsTheThresholdForA720PixelShortSide) {
  odometry::Parameters parameters;
  EXPECT_EQ(tracker::epipolarRadius(1280, 720, parameters), 5.0f);
  EXPECT_FLOAT_EQ(tracker::epipolarRadius(640, 480, parameters), 10.0f / 3);
  parameters.tracker.epipolarThresholdPixels = 2.0f;
  EXPECT_FLOAT_EQ(tracker::epipolarRadius(1920, 1080, parameters), 3.0f);
}

class EpipolarRejectionCaseTest : public EpipolarRejectionFixture, public ::testing::Test {
 protected:
  EpipolarRejectionCaseTest() { link(epipolar_test::pinholeRig()); }

  const Eigen::Vector2d pixel{400, 200};
};

TEST_F(EpipolarRejectionCaseTest, MatchesWithAnInvalidStatusAreNotTested) {
  // Each pair has at least one invalid side, and the 50 pixel offset would fail the distance test,
  // so unchanged statuses show that the match was skipped rather than passed.
  const Status pairs[][2] = {{Status::LOST, Status::TRACKED},
                             {Status::TRACKED, Status::OUTLIER},
                             {Status::NONE, Status::NONE},
                             {Status::MASKED, Status::TRACKED_UPGRADED},
                             {Status::EPIPOLAR_OUTLIER, Status::TRACKED},
                             {Status::TRACKED, Status::OUTSIDE_REGION}};
  for (const auto& pair : pairs) addMatch(pixel, 2.0, 50, pair[0], pair[1]);
  const Statuses sourceBefore = sourceStatuses;
  const Statuses targetBefore = targetStatuses;
  reject();
  EXPECT_EQ(sourceStatuses, sourceBefore);
  EXPECT_EQ(targetStatuses, targetBefore);
}

TEST_F(EpipolarRejectionCaseTest, ZeroOrNegativeThresholdDisablesTheTest) {
  addMatch(pixel, 2.0, 50);
  // The same match serves both rounds without a reset because a disabled test leaves its statuses
  // alone.
  for (const float threshold : {0.0f, -1.0f}) {
    parameters.tracker.epipolarThresholdPixels = threshold;
    reject();
    EXPECT_EQ(sourceStatuses[0], Status::TRACKED);
    EXPECT_EQ(targetStatuses[0], Status::TRACKED);
  }
}

TEST_F(EpipolarRejectionCaseTest, MatchWithoutACurveIsRejected) {
  // Only the frame's camera is wrapped. `rig` keeps the real one, so addMatch can still compute a
  // true match for the refused pixel. The exact comparison works because 400 and 200 survive the
  // conversion to float and back.
  frames[0]->camera = std::make_shared<epipolar_test::RefusingCamera>(
      rig.cameras[0], [this](const Eigen::Vector2d& refused) { return refused == pixel; },
      [](const Eigen::Vector3d&) { return false; });
  addMatch(pixel, 2.0);  // a true match, but its source pixel has no ray
  addMatch(Eigen::Vector2d(100, 300), 2.0);
  reject();
  EXPECT_EQ(sourceStatuses, (Statuses{Status::EPIPOLAR_OUTLIER, Status::TRACKED}));
  EXPECT_EQ(targetStatuses, (Statuses{Status::EPIPOLAR_OUTLIER, Status::TRACKED}));
}

// The curve starts at the nearest depth: a closer point lies beyond its end.
TEST_F(EpipolarRejectionCaseTest, NearestDepthComesFromTheParameters) {
  // The offset is zero, so only the extent of the curve can reject this match: depth 0.15 is
  // nearer than the default start of the curve but beyond the 0.1 set below.
  addMatch(pixel, 0.15);
  reject();
  EXPECT_EQ(targetStatuses[0], Status::EPIPOLAR_OUTLIER);

  // Without this reset the second call would skip the match and the old rejection would remain.
  sourceStatuses[0] = targetStatuses[0] = Status::TRACKED;
  parameters.odometry.epipolarMinDepth = 0.1;
  reject();
  EXPECT_EQ(targetStatuses[0], Status::TRACKED);
}

TEST_F(EpipolarRejectionCaseTest, FailureModeRecordsTheRejectedMatches) {
  frames[0]->camera = std::make_shared<epipolar_test::RefusingCamera>(
      rig.cameras[0], [](const Eigen::Vector2d& refused) { return refused.x() == 100; },
      [](const Eigen::Vector3d&) { return false; });
  // One match that passes, one rejected for its distance and one rejected because its source pixel
  // has no ray. Failure mode must record the last two, in this order.
  addMatch(pixel, 2.0);
  addMatch(pixel, 2.0, 20);
  addMatch(Eigen::Vector2d(100, 300), 2.0);
  tracker::FrameSetDebugRecord debug;

  for (const int mode : {0, 1, 2}) {
    parameters.tracker.epipolarDebugMode = static_cast<odometry::EpipolarDebugMode>(mode);
    reject(false, &debug);
    // Restores the rejected matches so that the next mode has the same failures to record or
    // ignore.
    sourceStatuses.assign(3, Status::TRACKED);
    targetStatuses.assign(3, Status::TRACKED);
  }
  EXPECT_TRUE(debug.curves.empty());

  parameters.tracker.epipolarDebugMode = odometry::EpipolarDebugMode::FAILURES;
  // Failure mode without a record must still work; the statuses are then restored so that the next
  // call meets the same three matches.
  reject(false, nullptr);
  sourceStatuses.assign(3, Status::TRACKED);
  targetStatuses.assign(3, Status::TRACKED);
  reject(false, &debug);
  ASSERT_EQ(debug.firstPixels.size(), 2u);
  ASSERT_EQ(debug.secondPixels.size(), 2u);
  ASSERT_EQ(debug.curves.size(), 2u);
  EXPECT_EQ(debug.firstPixels[0].x, 400);
  EXPECT_EQ(debug.secondPixels[0].x, targetPoints[1].x());
  EXPECT_EQ(debug.secondPixels[0].y, targetPoints[1].y());
  EXPECT_FALSE(debug.curves[0].empty());
  EXPECT_EQ(debug.firstPixels[1].x, 100);
  // A match without a curve gets an empty entry, which keeps the three debug lists parallel.
  EXPECT_TRUE(debug.curves[1].empty());
}

TEST_F(EpipolarRejectionCaseTest, ListsShorterThanTheSourcePointsAreRefused) {
  addMatch(pixel, 2.0);
  addMatch(pixel, 3.0);
  // Leaves two source statuses and one target status, the counts that the message must report.
  targetStatuses.pop_back();
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { reject(); }),
            "Quorlis error: epipolar check of 2 matches got 2 target points, 2 and 1 statuses.");
}

// The candidate-check and curve-recording tests work on these curves.
using Curve = std::vector<Eigen::Vector2f>;
using epipolar_test::RefusingCamera;
// A horizontal segment, so a candidate (5, y) lies exactly |y| pixels away from it.
const Curve kSegment = {{0, 0}, {10, 0}};

// A debug record and the parameters for checking candidates against the curve kSegment.
class EpipolarCandidateTest : public ::testing::Test {
 protected:
  bool check(const Curve& curve, const Eigen::Vector2f& candidate, bool withDebug) {
    // The radius is 1 pixel, so the candidates at distance 0.5 pass and those at 2 and 3 fail. The
    // source pixel (7, 8) is there to be recognised in the record.
    const tracker::EpipolarCheckContext context{1.0f, parameters, withDebug ? &debug : nullptr};
    return tracker::checkEpipolarCandidate(curve, context, Eigen::Vector2f(7, 8), candidate);
  }

  odometry::Parameters parameters;
  tracker::FrameSetDebugRecord debug;
};

TEST_F(EpipolarCandidateTest, RejectionsAreRecordedOnlyInFailureMode) {
  parameters.tracker.epipolarDebugMode = odometry::EpipolarDebugMode::FAILURES;
  EXPECT_TRUE(check(kSegment, {5, 0.5f}, true));
  // The candidate that just passed now fails for want of a curve. Unlike the rejection of whole
  // lists, this check records nothing in that case.
  EXPECT_FALSE(check({}, {5, 0.5f}, true));  // no curve: nothing to show
  EXPECT_FALSE(check(kSegment, {5, 3}, false));
  EXPECT_TRUE(debug.curves.empty());

  EXPECT_FALSE(check(kSegment, {5, 2}, true));
  ASSERT_EQ(debug.firstPixels.size(), 1u);
  ASSERT_EQ(debug.secondPixels.size(), 1u);
  ASSERT_EQ(debug.curves.size(), 1u);
  EXPECT_EQ(debug.firstPixels[0].x, 7);
  EXPECT_EQ(debug.firstPixels[0].y, 8);
  EXPECT_EQ(debug.secondPixels[0].x, 5);
  EXPECT_EQ(debug.secondPixels[0].y, 2);
  ASSERT_EQ(debug.curves[0].size(), 2u);
  EXPECT_EQ(debug.curves[0][1].x, 10);

  // The verdict does not depend on the debug mode, only the recording does: the count stays at the
  // one curve from failure mode.
  for (const int mode : {0, 1, 2}) {
    parameters.tracker.epipolarDebugMode = static_cast<odometry::EpipolarDebugMode>(mode);
    EXPECT_FALSE(check(kSegment, {5, 2}, true));
  }
  EXPECT_EQ(debug.curves.size(), 1u);
}

// The pinhole rig's frames, linked so that the recorder can read their cameras and transforms.
class EpipolarRecordTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so `rig` and `frameSet` must stay declared
  // before `frames`, whose initialiser uses both.
  EpipolarRecordTest()
      : rig(epipolar_test::pinholeRig()), frames(epipolar_test::linkRig(frameSet, rig)) {}

  void record(const std::vector<Status>& statuses) {
    tracker::recordEpipolarCurves(firstPixels, secondPixels, *frames[0], *frames[1], statuses,
                                  debug, 0.25f);
  }

  Rig rig;
  tracker::FrameSet frameSet;
  std::vector<tracker::CameraFrame*> frames;
  Curve firstPixels = {{100, 50}, {200, 60}, {300, 70}};
  Curve secondPixels = {{90, 50}, {190, 60}, {290, 70}};
  tracker::FrameSetDebugRecord debug;
};

TEST_F(EpipolarRecordTest, ValidPairsReplaceTheRecordedCurves) {
  // Five stale entries in each list, so that appending instead of replacing would show in the
  // sizes.
  debug.firstPixels.resize(5);
  debug.secondPixels.resize(5);
  debug.curves.resize(5);
  // The LOST pair in the middle is dropped, which moves the third pair to index 1 of the record.
  record({Status::TRACKED, Status::LOST, Status::TRACKED_UPGRADED});

  ASSERT_EQ(debug.firstPixels.size(), 2u);
  ASSERT_EQ(debug.secondPixels.size(), 2u);
  ASSERT_EQ(debug.curves.size(), 2u);
  EXPECT_EQ(debug.firstPixels[1].x, 300);
  EXPECT_EQ(debug.secondPixels[1].x, 290);
  Curve expected;
  // Uses the same 0.25 as record(), without which the point-by-point comparison for exact equality
  // would not hold.
  epipolar_test::curveOf(rig, Eigen::Vector2d(300, 70), expected, 0.25f);
  ASSERT_EQ(debug.curves[1].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(debug.curves[1][i].x, expected[i].x());
    EXPECT_EQ(debug.curves[1][i].y, expected[i].y());
  }

  // An empty status list means that no pair is filtered out, so all three are recorded and index 1
  // is the second pair again.
  record({});
  EXPECT_EQ(debug.curves.size(), 3u);
  EXPECT_EQ(debug.firstPixels[1].x, 200);
}

TEST_F(EpipolarRecordTest, UnprojectablePixelIsRecordedWithAnEmptyCurve) {
  // Refuses just the middle pixel; its entry must stay in place with an empty curve so that later
  // pairs keep their index.
  frames[0]->camera = std::make_shared<RefusingCamera>(
      rig.cameras[0], [](const Eigen::Vector2d& pixel) { return pixel.x() == 200; },
      [](const Eigen::Vector3d&) { return false; });
  record({});
  ASSERT_EQ(debug.curves.size(), 3u);
  EXPECT_FALSE(debug.curves[0].empty());
  EXPECT_TRUE(debug.curves[1].empty());
  EXPECT_EQ(debug.secondPixels[1].x, 190);
}

TEST_F(EpipolarRecordTest, ShortListsAreRefused) {
  secondPixels.pop_back();
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { record({}); }),
            "Quorlis error: epipolar curves of 3 pixels got 2 second pixels and 0 statuses.");
  // Restores the length of the second list, so the next error can come only from the statuses:
  // they may be absent altogether, but two for three pixels is refused.
  secondPixels.emplace_back(0, 0);
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
              record({Status::TRACKED, Status::TRACKED});
            }),
            "Quorlis error: epipolar curves of 3 pixels got 3 second pixels and 2 statuses.");
}

}  // namespace
