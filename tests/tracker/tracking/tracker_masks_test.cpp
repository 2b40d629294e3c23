/*
 * Checks how a mask text of fractions becomes pixel rectangles per camera, and how those
 * rectangles then change the statuses of tracks. The fixture writes the text into the parameters
 * and links frames of chosen sizes; some tests call the parser directly, the others go through
 * applyTrackerMasks, which parses on first use and keeps the result in a TrackerMaskState. That
 * state decides whether the text is read again, so the tests on errors and caching make repeated
 * calls with one state. Table-driven cases cover parsing, refusals and status changes, while
 * missing frames and caching have tests of their own.
 */
#include "tracker/tracking/tracker_masks.h"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/tracker/epipolar_test_rig.h"
#include "tracker/frames/frame_set.h"

// Found by argument-dependent lookup from the comparisons of mask lists.
namespace tracker {

// Compares each coordinate exactly, with no tolerance, so a rectangle that is one pixel off fails
// the test. A field added to the mask must be added here too, or the list comparisons will ignore
// it.
bool operator==(const TrackerMask& a, const TrackerMask& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 && a.camera == b.camera;
}

// GoogleTest uses this to print the masks of a failed comparison; without it the output would be
// raw bytes.
std::ostream& operator<<(std::ostream& out, const TrackerMask& mask) {
  return out << "{" << mask.x0 << ", " << mask.y0 << ", " << mask.x1 << ", " << mask.y1
             << ", camera " << mask.camera << "}";
}

}  // namespace tracker

namespace {

using Status = tracker::Feature::Status;
using tracker::TrackerMask;

struct Size {
  int width;
  int height;
};

// Frames of the given sizes and the parameter text of the masks.
class MaskFixture {
 protected:
  // The position of a size in the list is the camera number expected in the masks: the second size
  // belongs to camera 1.
  std::vector<tracker::CameraFrame*> link(const std::vector<Size>& sizes) {
    std::vector<epipolar_test::FrameSpec> specs;
    for (const Size& size : sizes) {
      specs.emplace_back();
      specs.back().width = size.width;
      specs.back().height = size.height;
    }
    return epipolar_test::linkFrames(frameSet, specs);
  }

  // The text has to be in the parameters before the call, because the parser takes it from there
  // and not as an argument.
  std::vector<TrackerMask> parse(const std::string& text, const std::vector<Size>& sizes) {
    parameters.tracker.trackerMasks = text;
    return tracker::parseTrackerMasks(link(sizes), parameters);
  }

  tracker::FrameSet frameSet;
  odometry::Parameters parameters;
};

const std::vector<Size> kTwoVga = {{640, 480}, {640, 480}};

struct ParseCase {
  std::string name;
  std::string text;
  std::vector<Size> sizes;
  // Order matters, since whole vectors are compared: masks of camera 0 come before those of camera
  // 1, and masks of one camera follow the order of the text.
  std::vector<TrackerMask> expected;
};

// Makes GoogleTest show a case by its name instead of dumping the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class MaskParsingTest : public MaskFixture, public ::testing::TestWithParam<ParseCase> {};

TEST_P(MaskParsingTest, FractionsBecomePixelRectanglesOfTheirCameras) {
  EXPECT_EQ(parse(GetParam().text, GetParam().sizes), GetParam().expected);
}

// Four numbers make one mask: x values are multiplied by the width and y values by the height, so
// 0,0.8,1,1 at 640x480 gives y from 0.8 * 480 = 384 to 480. Without an underscore each camera gets
// the whole text; with one, part n belongs to camera n and an empty part gives that camera
// nothing. In the truncation case -0.0015 * 640 = -0.96 becomes 0, not -1, and 0.999 * 640 =
// 639.36 becomes 639.
INSTANTIATE_TEST_SUITE_P(
    TrackerMasks, MaskParsingTest,
    ::testing::Values(
        ParseCase{"EmptyTextGivesNoMasks", "", kTwoVga, {}},
        ParseCase{"TextWithoutSeparatorMasksEveryCamera",
                  "0,0,0.5,0.5",
                  kTwoVga,
                  {{0, 0, 320, 240, 0}, {0, 0, 320, 240, 1}}},
        ParseCase{
            "BottomFifth", "0,0.8,1,1", kTwoVga, {{0, 384, 640, 480, 0}, {0, 384, 640, 480, 1}}},
        ParseCase{"OnePartPerCamera",
                  "0,0,1,1_0,0,0.1,0.1",
                  kTwoVga,
                  {{0, 0, 640, 480, 0}, {0, 0, 64, 48, 1}}},
        ParseCase{
            "TrailingSeparatorMasksCameraZeroOnly", "0,0,0.2,1_", kTwoVga, {{0, 0, 128, 480, 0}}},
        ParseCase{
            "LeadingSeparatorMasksCameraOneOnly", "_0,0,0.5,1", kTwoVga, {{0, 0, 320, 480, 1}}},
        ParseCase{"IncompleteGroupIsIgnored",
                  "0,0,0.5,0.5,0.1,0.2,0.3",
                  kTwoVga,
                  {{0, 0, 320, 240, 0}, {0, 0, 320, 240, 1}}},
        ParseCase{"GroupsKeepTheirOrder",
                  "0,0,0.1,0.1,0.9,0.9,1,1_",
                  kTwoVga,
                  {{0, 0, 64, 48, 0}, {576, 432, 640, 480, 0}}},
        // The third part is never read, so its bad number does not matter.
        ParseCase{"PartsBeyondTheCamerasAreIgnored",
                  "0,0,1,1_0,0,1,1_bad",
                  kTwoVga,
                  {{0, 0, 640, 480, 0}, {0, 0, 640, 480, 1}}},
        ParseCase{"EachCameraScalesByItsOwnSize",
                  "0.25,0.5,0.75,1",
                  {{640, 480}, {1280, 720}},
                  {{160, 240, 480, 480, 0}, {320, 360, 960, 720, 1}}},
        ParseCase{"PixelsTruncateTowardZero",
                  "-0.0015,0.0015,0.999,0.999",
                  {{640, 480}},
                  {{0, 0, 639, 479, 0}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Every refusal is a std::invalid_argument that names the parameter.
struct InvalidCase {
  std::string name;
  std::string text;
  // The complete error text, compared for equality, so a change of wording in the parser has to be
  // repeated in the table.
  std::string message;
};

void PrintTo(const InvalidCase& c, std::ostream* out) { *out << c.name; }

class MaskErrorTest : public MaskFixture, public ::testing::TestWithParam<InvalidCase> {};

TEST_P(MaskErrorTest, BadTextFailsAndIsParsedAgainNextTime) {
  const std::vector<tracker::CameraFrame*> frames = link(kTwoVga);
  std::vector<tracker::Feature> tracks(1);
  tracker::TrackerMaskState state;
  parameters.tracker.trackerMasks = GetParam().text;
  // Captures by reference, so the second call sees the corrected text while using the same state,
  // frames and tracks.
  const auto apply = [&] { tracker::applyTrackerMasks(frames, tracks, state, parameters); };
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>(apply), GetParam().message);
  // If a failed parse set the flag, the next call would skip the text and go on without its masks.
  EXPECT_FALSE(state.parsed);

  parameters.tracker.trackerMasks = "0,0,0.5,0.5";
  apply();
  EXPECT_TRUE(state.parsed);
  // One group without an underscore gives one mask for each of the two cameras.
  EXPECT_EQ(state.masks.size(), 2u);
}

// The first four cases fail while a number is read, and their message quotes the piece and the
// whole text. 1e999 is beyond the largest double, about 1.8e308. 1e12 is a valid double, but 1e12
// * 640 does not fit in an int, so it fails later, at scaling, and the message shows the parsed
// value as 1e+12 rather than the original spelling.
INSTANTIATE_TEST_SUITE_P(
    TrackerMasks, MaskErrorTest,
    ::testing::Values(
        InvalidCase{"Word", "0,0,abc,1", "invalid number `abc` in trackerMasks: 0,0,abc,1"},
        InvalidCase{"EmptyPiece", "0,,1,1", "invalid number `` in trackerMasks: 0,,1,1"},
        InvalidCase{"BeyondDoubleRange", "0,0,1e999,1",
                    "invalid number `1e999` in trackerMasks: 0,0,1e999,1"},
        InvalidCase{"NotFinite", "nan,0,1,1", "invalid number `nan` in trackerMasks: nan,0,1,1"},
        InvalidCase{"PixelBeyondIntRange", "0,0,1e12,1",
                    "Quorlis error: trackerMasks fraction `1e+12` is out of range."}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

class TrackerMaskTest : public MaskFixture, public ::testing::Test {};

TEST_F(TrackerMaskTest, MissingFrameIsReportedAndGetsNoMasks) {
  std::vector<tracker::CameraFrame*> frames = link(kTwoVga);
  frames[1] = nullptr;
  parameters.tracker.trackerMasks = "0,0,1,1";
  ::testing::internal::CaptureStderr();
  const std::vector<TrackerMask> shared = tracker::parseTrackerMasks(frames, parameters);
  // Comparing the whole captured output also proves that camera 0 caused no warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Failed to set tracker masks for camera 1.\n");
  EXPECT_EQ(shared, (std::vector<TrackerMask>{{0, 0, 640, 480, 0}}));

  // The same with one part per camera. Camera 1 must still get the second part and keep its
  // number, although no frame stands before it.
  frames = link(kTwoVga);
  frames[0] = nullptr;
  parameters.tracker.trackerMasks = "0,0,1,1_0,0,0.5,0.5";
  ::testing::internal::CaptureStderr();
  const std::vector<TrackerMask> perCamera = tracker::parseTrackerMasks(frames, parameters);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Failed to set tracker masks for camera 0.\n");
  EXPECT_EQ(perCamera, (std::vector<TrackerMask>{{0, 0, 320, 240, 1}}));
}

TEST_F(TrackerMaskTest, MasksAreParsedOnceUntilTheOwnerResets) {
  const std::vector<tracker::CameraFrame*> frames = link(kTwoVga);
  std::vector<tracker::Feature> tracks;
  tracker::TrackerMaskState state;

  // An empty text counts as parsed too: a later text is not seen.
  tracker::applyTrackerMasks(frames, tracks, state, parameters);
  EXPECT_TRUE(state.parsed);
  EXPECT_TRUE(state.masks.empty());
  parameters.tracker.trackerMasks = "0,0,1,1";
  tracker::applyTrackerMasks(frames, tracks, state, parameters);
  EXPECT_TRUE(state.masks.empty());

  // Clearing the flag is enough to have the text read again; the mask list need not be touched.
  state.parsed = false;
  tracker::applyTrackerMasks(frames, tracks, state, parameters);
  EXPECT_EQ(state.masks.size(), 2u);
  // Emptying the text does not remove masks that are already parsed.
  parameters.tracker.trackerMasks = "";
  tracker::applyTrackerMasks(frames, tracks, state, parameters);
  EXPECT_EQ(state.masks.size(), 2u);
}

struct ApplyCase {
  std::string name;
  // Index 0 is the first observation and index 1 the second, here and in the arrays below; camera
  // -1 goes with a missing second observation.
  std::array<std::int32_t, 2> cameras;
  std::array<tracker::Feature::Pixel, 2> pixels;
  std::array<Status, 2> statuses;
  bool allowMonoTracks;
  std::array<Status, 2> expected;
};

void PrintTo(const ApplyCase& c, std::ostream* out) { *out << c.name; }

class MaskApplyTest : public MaskFixture, public ::testing::TestWithParam<ApplyCase> {};

// Camera 0 masks its top-left quarter (0, 0, 320, 240), camera 1 its bottom-right quarter
// (320, 240, 640, 480).
TEST_P(MaskApplyTest, ObservationsInsideAMaskOfTheirCameraAreMasked) {
  const ApplyCase& c = GetParam();
  parameters.tracker.trackerMasks = "0,0,0.5,0.5_0.5,0.5,1,1";
  parameters.tracker.allowMonoTracks = c.allowMonoTracks;
  // The first track keeps its default values and shows that tracks without observations are passed
  // over; the second carries the case.
  std::vector<tracker::Feature> tracks(2);
  tracks[1].cameraIndex = c.cameras;
  tracks[1].pixel = c.pixels;
  tracks[1].status = c.statuses;
  tracks[1].id = 7;
  tracker::TrackerMaskState state;
  tracker::applyTrackerMasks(link(kTwoVga), tracks, state, parameters);

  EXPECT_EQ(tracks[1].status, c.expected);
  // Masking changes the statuses but leaves the id alone.
  EXPECT_EQ(tracks[1].id, 7);
  // A track without observations is never masked.
  EXPECT_EQ(tracks[0].status, (std::array<Status, 2>{Status::NONE, Status::NONE}));
}

constexpr Status T = Status::TRACKED;
constexpr Status M = Status::MASKED;
constexpr Status N = Status::NONE;

// Pixels are truncated before the comparison and both bounds are inclusive: 320.7 becomes 320 and
// lies inside a mask ending at 320, while 321.0 lies outside. A masked first observation takes the
// second with it, wherever that one lies and even if it is NONE or already rejected. A masked
// second observation leaves the first tracked when mono tracks are allowed, and otherwise masks
// both.
INSTANTIATE_TEST_SUITE_P(
    TrackerMasks, MaskApplyTest,
    ::testing::Values(
        ApplyCase{"FirstPixelTruncatesIntoTheMask",
                  {0, 1},
                  {{{320.7f, 10}, {100, 100}}},
                  {T, T},
                  true,
                  {M, M}},
        ApplyCase{
            "FirstPixelJustOutside", {0, 1}, {{{321.0f, 10}, {100, 100}}}, {T, T}, true, {T, T}},
        ApplyCase{"FarBoundsAreInclusive",
                  {0, 1},
                  {{{320.99f, 240.5f}, {100, 100}}},
                  {T, T},
                  true,
                  {M, M}},
        ApplyCase{"MaskOfAnotherCameraDoesNotApply",
                  {1, 0},
                  {{{100, 100}, {500, 400}}},
                  {T, T},
                  true,
                  {T, T}},
        ApplyCase{"MaskedSecondKeepsTheFirstWithMonoTracks",
                  {0, 1},
                  {{{500, 400}, {400, 300}}},
                  {T, T},
                  true,
                  {T, M}},
        ApplyCase{"MaskedSecondMasksTheTrackWithoutMonoTracks",
                  {0, 1},
                  {{{500, 400}, {400, 300}}},
                  {T, T},
                  false,
                  {M, M}},
        ApplyCase{"MaskedFirstMasksBoth",
                  {0, 1},
                  {{{10, 10}, {400, 300}}},
                  {T, Status::TRACKED_UPGRADED},
                  true,
                  {M, M}},
        ApplyCase{"EarlierRejectionIsOverwritten",
                  {0, 1},
                  {{{10, 10}, {10, 10}}},
                  {Status::LOST, Status::OUTLIER},
                  true,
                  {M, M}},
        ApplyCase{"MonoTrackInsideGetsBothStatuses",
                  {1, -1},
                  {{{639.9f, 479.9f}, {-1, -1}}},
                  {T, N},
                  true,
                  {M, M}},
        ApplyCase{
            "MonoTrackOutsideIsKept", {0, -1}, {{{600, 10}, {-1, -1}}}, {T, N}, false, {T, N}}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

}  // namespace
