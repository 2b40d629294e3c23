/*
 * Feeds the auto-exposure controller synthetic frames and compares what it reports through its
 * callback. Creating a controller already delivers one report, so a frame's report comes after
 * that one. Settings are checked at creation and behaviour through update, whose time stamps come
 * from the tests, so no test has to wait. The expected numbers rest on the default parameters:
 * target brightness 150, exposure time 3000 within 1000 to 30000 microseconds, gain 500 within 100
 * to 800. The closed-loop test lets the reported values set the brightness of the next frame.
 */
#include "api/auto_exposure.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/shared_data.h"

namespace {

using api::AutoExposureController;
using quorlis::AutoExposureOutput;
using quorlis::ColorFormat;
using test_support::errorOf;

// A controller with a callback that records every report.
struct Recorder {
  // Entry 0 is the report made during creation, so the first frame that causes a report lands at
  // index 1.
  std::vector<AutoExposureOutput> reports;
  // Declared after the reports and therefore destroyed before them, so the vector outlives the
  // controller that writes to it.
  std::unique_ptr<AutoExposureController> controller;

  // The callback keeps this object's address, so a Recorder has to stay where it was built.
  // Settings that create refuses make this constructor throw, which the settings test relies on.
  explicit Recorder(const odometry::Parameters& parameters = odometry::Parameters()) {
    controller = AutoExposureController::create(
        parameters, [this](const AutoExposureOutput& output) { reports.push_back(output); });
  }

  // A uniform grey frame of brightness `mean`.
  void frame(int mean, double time, int cameraIndex = 0) {
    // The cast keeps 8 bits, so the mean has to lie within 0 to 255 for the expected brightness to
    // hold.
    const std::vector<std::uint8_t> pixels(64 * 48, static_cast<std::uint8_t>(mean));
    // Stride 0 goes with rows that have no padding. The two zeros after the time stand for an
    // unknown exposure time and gain, so the controller works from its current ones.
    controller->update(64, 48, pixels.data(), ColorFormat::GRAY, 0, time, 0, 0, cameraIndex);
  }
};

// The defaults are the controller's default limits, so a call with the exposure time alone shows
// the list built without allowed values.
std::vector<std::uint32_t> candidates(std::uint32_t exposure,
                                      const std::vector<std::uint32_t>& allowed = {},
                                      std::uint32_t minExposure = 1000,
                                      std::uint32_t maxExposure = 30000) {
  // The leftover value must be gone afterwards: no expected list contains 12345, so a function
  // that appended without clearing would fail.
  std::vector<std::uint32_t> out = {12345};
  api::exposureCandidates(exposure, minExposure, maxExposure, allowed, out);
  return out;
}

TEST(AutoExposure, CandidateExposureTimes) {
  // The current value comes first, then pairs that multiply and divide it by growing factors: 1.1
  // gives 3300 and 2727, 1.5 gives 4500 and 2000, 2 gives 6000 and 1500. A factor of 5 gives 15000
  // and 600, which the lower limit raises to 1000. Results are rounded to the nearest integer, as
  // 30000 / 1.1 = 27272.7 shows below by coming out as 27273.
  EXPECT_EQ(candidates(3000), (std::vector<std::uint32_t>{3000, 3300, 2727, 4500, 2000, 6000, 1500,
                                                          15000, 1000, 30000}));
  // With a list, the result holds allowed values alone, each once. 3300 and 2727 from the free
  // case are not in it.
  EXPECT_EQ(candidates(3000, {1000, 2000, 3000, 4000, 8000, 16000}, 1000, 16000),
            (std::vector<std::uint32_t>{3000, 2000, 4000, 8000, 1000, 16000}));
  // At the limits the repeated bound is listed once.
  EXPECT_EQ(candidates(30000),
            (std::vector<std::uint32_t>{30000, 27273, 20000, 15000, 6000, 3000, 1000}));
}

// The size is asserted before indexing, since reading entry 0 of an empty vector would be
// undefined. Time -1 and camera -1 mark a report that belongs to no frame.
TEST(AutoExposure, ReportsTheInitialValuesAtConstruction) {
  Recorder recorder;
  ASSERT_EQ(recorder.reports.size(), 1u);
  const AutoExposureOutput& initial = recorder.reports[0];
  EXPECT_EQ(initial.brightnessError, 0);
  EXPECT_EQ(initial.meanBrightness, 0);
  EXPECT_EQ(initial.exposureTimes, (std::array<std::uint32_t, 2>{3000, 3000}));
  EXPECT_EQ(initial.gains, (std::array<std::uint32_t, 2>{500, 500}));
  EXPECT_EQ(initial.time, -1.0);
  EXPECT_EQ(initial.cameraIndex, -1);
  EXPECT_FALSE(recorder.controller->isConverged());
}

// One frame brightness and the exposure time and gain that the controller must choose for it when
// it starts from 3000 and 500.
struct ChoiceCase {
  int mean;
  std::uint32_t exposure;
  std::uint32_t gain;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << "mean " << c.mean << ", exposure " << c.exposure << ", gain " << c.gain;
}

// An empty fixture: each case builds its own Recorder, so no controller state passes from one
// brightness to the next.
class AutoExposureChoice : public testing::TestWithParam<ChoiceCase> {};

// Time 2.0 and camera 1 differ from the -1 values of the first report, so the last two checks show
// that both are passed through from the frame. The error is signed as target minus mean: 75 gives
// 75, and 255 gives -105.
TEST_P(AutoExposureChoice, FromDefaults) {
  const ChoiceCase& c = GetParam();
  Recorder recorder;
  recorder.frame(c.mean, 2.0, 1);
  ASSERT_EQ(recorder.reports.size(), 2u);
  const AutoExposureOutput& report = recorder.reports[1];
  EXPECT_EQ(report.exposureTimes, (std::array<std::uint32_t, 2>{c.exposure, c.exposure}));
  EXPECT_EQ(report.gains, (std::array<std::uint32_t, 2>{c.gain, c.gain}));
  EXPECT_EQ(report.meanBrightness, c.mean);
  EXPECT_EQ(report.brightnessError, 150 - c.mean);
  EXPECT_EQ(report.time, 2.0);
  EXPECT_EQ(report.cameraIndex, 1);
}

// Mean 75 asks for twice the brightness; a fifth of that correction gives 500 * (1 + 0.2) = 600.
// Mean 140 asks for 150 / 140, so 500 * (1 + 0.2 * 0.0714) = 507. The extremes go straight to a
// limit: mean 5 takes the longest exposure time with the gain kept, and mean 255 takes the lowest
// gain with the exposure time kept.
INSTANTIATE_TEST_SUITE_P(AutoExposure, AutoExposureChoice,
                         testing::Values(ChoiceCase{75, 3000, 600}, ChoiceCase{5, 30000, 500},
                                         ChoiceCase{255, 3000, 100}, ChoiceCase{140, 3000, 507}),
                         [](const testing::TestParamInfo<ChoiceCase>& info) {
                           // GoogleTest needs a unique name for each case, so two cases with the
                           // same mean would clash.
                           return "mean" + std::to_string(info.param.mean);
                         });

// The first list is out of order on purpose: the outcome must be the 3000 and 600 that mean 75
// gives without a list.
TEST(AutoExposure, AllowedListGivesTheSameChoiceAndItsLimits) {
  odometry::Parameters parameters;
  parameters.odometry.aeAllowedExposureValues = {16000, 1000, 4000, 2000, 8000, 3000};
  Recorder listed(parameters);
  listed.frame(75, 1.0);
  EXPECT_EQ(listed.reports.back().exposureTimes[0], 3000u);
  EXPECT_EQ(listed.reports.back().gains[0], 600u);

  // The list's ends replace the configured limits (a minimum of 40000 would otherwise be
  // refused): a frame's own exposure time is held to them.
  parameters.odometry.aeAllowedExposureValues = {3000, 500};
  // 40000 also lies above the default maximum of 30000. The list still has to contain 3000, the
  // initial exposure time.
  parameters.odometry.aeMinExposureTime = 40000;
  Recorder limited(parameters);
  // Brightness 150 is exactly the target, so no correction hides the exposure time taken from the
  // frame.
  const std::vector<std::uint8_t> pixels(64 * 48, 150);
  // 0.0001 s is 100 microseconds, below the smallest listed value, so it is raised to 500.
  limited.controller->update(64, 48, pixels.data(), ColorFormat::GRAY, 0, 1, 0.0001f, 0, 0);
  EXPECT_EQ(limited.reports.back().exposureTimes[0], 500u);
  Recorder limitedAbove(parameters);
  // 0.01 s is 10000 microseconds, above the largest listed value, so it is lowered to 3000.
  limitedAbove.controller->update(64, 48, pixels.data(), ColorFormat::GRAY, 0, 1, 0.01f, 0, 0);
  EXPECT_EQ(limitedAbove.reports.back().exposureTimes[0], 3000u);
}

// One change to the default parameters and its outcome. An empty error means that the settings
// must be accepted; otherwise it is the message without the common prefix. The name also becomes
// part of the test's name, so it has to be unique and made of letters and digits.
struct SettingsCase {
  const char* name;
  std::function<void(odometry::OdometryParameters&)> change;
  std::string error;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const SettingsCase& value, std::ostream* os) { *os << value.name; }

class AutoExposureSettings : public testing::TestWithParam<SettingsCase> {};

// Building a Recorder is the whole test, because the checks run during creation. The helper
// returns a fixed text when nothing is thrown, so accepted and refused settings go through one
// comparison.
TEST_P(AutoExposureSettings, AreChecked) {
  odometry::Parameters parameters;
  GetParam().change(parameters.odometry);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Recorder recorder(parameters); }),
            GetParam().error.empty() ? "(no error)" : "Quorlis error: " + GetParam().error);
}

// Each case changes as little as possible, so that a single check can fail. The values at the ends
// matter most: damping 0.05 and 1.0 are both accepted, and equal exposure limits pass, while a
// minimum of 30001 against 30000 is refused. The equal limits are set to 3000 because the initial
// exposure time must still lie between them.
INSTANTIATE_TEST_SUITE_P(
    AutoExposure, AutoExposureSettings,
    testing::Values(
        SettingsCase{"defaults", [](auto&) {}, ""},
        SettingsCase{"targetAbove255", [](auto& p) { p.aeTargetBrightness = 256; },
                     "Auto-exposure: invalid target brightness value 256 (0-255)"},
        SettingsCase{"dampingAtLowerEnd", [](auto& p) { p.aeDampingFactor = 0.05f; }, ""},
        SettingsCase{"dampingAtUpperEnd", [](auto& p) { p.aeDampingFactor = 1.0f; }, ""},
        SettingsCase{"dampingTooLow", [](auto& p) { p.aeDampingFactor = 0.04f; },
                     "Auto-exposure: aeDampingFactor (0.040000) must be in interval (0.05, 1.0)"},
        SettingsCase{"dampingTooHigh", [](auto& p) { p.aeDampingFactor = 1.01f; },
                     "Auto-exposure: aeDampingFactor (1.010000) must be in interval (0.05, 1.0)"},
        SettingsCase{"zeroStride", [](auto& p) { p.aeStride = 0; },
                     "Auto-exposure: aeStride must be > 0"},
        SettingsCase{"exposureLimitsCrossed", [](auto& p) { p.aeMinExposureTime = 30001; },
                     "Auto-exposure: aeMinExposureTime (30001) must be less than "
                     "aeMaxExposureTime (30000)"},
        SettingsCase{"equalExposureLimits",
                     [](auto& p) { p.aeMinExposureTime = p.aeMaxExposureTime = 3000; }, ""},
        SettingsCase{"gainLimitsCrossed", [](auto& p) { p.aeMinGain = 900; },
                     "Auto-exposure: aeMinGain (900) must be less than aeMaxGain (800)"},
        SettingsCase{"goodGainOutside", [](auto& p) { p.aeMaxGoodGain = 50; },
                     "Auto-exposure: aeMaxGoodGain (50) must be within range [aeMinGain (100), "
                     "aeMaxGain (800)]"},
        SettingsCase{"initialExposureNotListed",
                     [](auto& p) {
                       // Both values are positive, so the absence of the default initial value
                       // 3000 is what gets refused.
                       p.aeAllowedExposureValues = {1000, 2000};
                     },
                     "Auto-exposure: aeInitialExposureTime (3000) must be included in "
                     "aeAllowedExposureValues"},
        SettingsCase{"listValueNotPositive",
                     [](auto& p) {
                       // 3000 is in the list so that the initial value is found and the zero alone
                       // causes the refusal.
                       p.aeAllowedExposureValues = {0, 3000};
                     },
                     "All values in 'aeAllowedExposureValues' must be positive."},
        SettingsCase{"emptyListIsNoList", [](auto& p) { p.aeAllowedExposureValues = {}; }, ""},
        SettingsCase{"initialExposureOutside", [](auto& p) { p.aeInitialExposureTime = 500; },
                     "Auto-exposure: aeInitialExposureTime (500) must be within range "
                     "[aeMinExposureTime (1000), aeMaxExposureTime (30000)]"},
        SettingsCase{"initialGainOutside", [](auto& p) { p.aeInitialGain = 801; },
                     "Auto-exposure: aeInitialGain (801) must be within range [aeMinGain (100), "
                     "aeMaxGain (800)]"},
        // Candidate gains are divided by the exposure time.
        SettingsCase{"zeroMinimumExposure",
                     [](auto& p) {
                       // The initial value goes to 0 as well and so lies within the changed
                       // limits; the refusal has to come from the check that the minimum is
                       // positive.
                       p.aeMinExposureTime = 0;
                       p.aeInitialExposureTime = 0;
                     },
                     "Auto-exposure: aeMinExposureTime (0) must be greater than 0"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// The first frame raises the gain to 600 and starts the wait. A frame 0.1 s later is dropped
// without a report, and one 0.16 s later is measured.
TEST(AutoExposure, WaitsTheSettleTimeAfterAChange) {
  Recorder recorder;
  recorder.frame(75, 1.0);
  ASSERT_EQ(recorder.reports.size(), 2u);
  recorder.frame(20, 1.1);  // inside the settle time: not measured
  EXPECT_EQ(recorder.reports.size(), 2u);
  // Measured with the new values: 600 is the current gain now.
  recorder.frame(140, 1.16);
  ASSERT_EQ(recorder.reports.size(), 3u);
  EXPECT_EQ(recorder.reports[2].meanBrightness, 140);
  // 600 * (1 + 0.2 * (150 / 140 - 1)) = 608.6, rounded to 609. Starting from the old gain of 500
  // would give 507.
  EXPECT_EQ(recorder.reports[2].gains[0], 609u);
}

// The frames are a second apart, well past the settle time, so a missing report can't be put down
// to waiting.
TEST(AutoExposure, ConvergesOnASmallErrorAfterOneAdjustment) {
  Recorder recorder;
  // Error 9 is small enough to converge, yet this first frame is still reported.
  recorder.frame(141, 1.0);
  EXPECT_TRUE(recorder.controller->isConverged());
  ASSERT_EQ(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[1].brightnessError, 9);

  // Once converged, errors below the tolerance change nothing and report nothing.
  recorder.frame(145, 2.0);
  EXPECT_EQ(recorder.reports.size(), 2u);
  // Error 50 is beyond the tolerance and brings a new report, but the converged state stays set.
  recorder.frame(100, 3.0);
  EXPECT_EQ(recorder.reports.size(), 3u);
  EXPECT_TRUE(recorder.controller->isConverged());
}

// An empty callback means that nobody applies new values, so there is no change to wait for: the
// second frame is measured although it comes just 0.05 s after the first. Its error is -5, so a
// frame slightly too bright converges as well.
TEST(AutoExposure, WithoutCallbackOnlyTracksConvergence) {
  odometry::Parameters parameters;
  const auto controller = AutoExposureController::create(parameters, {});
  const std::vector<std::uint8_t> dark(64 * 48, 30);
  controller->update(64, 48, dark.data(), ColorFormat::GRAY, 0, 1.0, 0, 0, 0);
  EXPECT_FALSE(controller->isConverged());
  const std::vector<std::uint8_t> good(64 * 48, 155);
  controller->update(64, 48, good.data(), ColorFormat::GRAY, 0, 1.05, 0, 0, 0);
  EXPECT_TRUE(controller->isConverged());
}

TEST(AutoExposure, WarnsWhenNotConvergedForTenSeconds) {
  odometry::Parameters parameters;
  const auto controller = AutoExposureController::create(parameters, {});
  const std::vector<std::uint8_t> dark(64 * 48, 30);
  testing::internal::CaptureStderr();
  // The 10 s count from the first frame's time, not from zero, or the frame at 100 would already
  // warn. One warning falls due around 110 and the next by 121.5; the frames in between show that
  // it isn't repeated for each frame.
  for (const double time : {100.0, 105.0, 110.0, 110.5, 111.0, 121.5}) {
    controller->update(64, 48, dark.data(), ColorFormat::GRAY, 0, time, 0, 0, 0);
  }
  const std::string warning = "Quorlis WARN: Auto-exposure has not finished initializing in 10s.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);

  // With waiting switched off, the same dark frames pass both 10 s marks in silence.
  parameters.odometry.aeWaitForConvergence = false;
  const auto quiet = AutoExposureController::create(parameters, {});
  testing::internal::CaptureStderr();
  for (const double time : {100.0, 111.0, 122.0}) {
    quiet->update(64, 48, dark.data(), ColorFormat::GRAY, 0, time, 0, 0, 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AutoExposure, MeasuresASparseGridInsideTheMargin) {
  odometry::Parameters parameters;
  // A 20 x 20 image has nothing inside a margin of 10.
  Recorder margin(parameters);
  // Without any sample the mean is reported as 0; a reading of 200 would show that the margin was
  // ignored.
  const std::vector<std::uint8_t> bright(20 * 20, 200);
  margin.controller->update(20, 20, bright.data(), ColorFormat::GRAY, 0, 1, 0, 0, 0);
  EXPECT_EQ(margin.reports.back().meanBrightness, 0);

  // Only every 5th pixel of every 5th row from (10, 10) on counts, and the stride is in pixels.
  cv::Mat image(40, 40, CV_8UC1, cv::Scalar(0));
  // The samples sit at 10, 15, 20 and 25 in both directions. As x and y run over the same values,
  // the differences cancel and the mean is exactly 100. All other pixels are 0, so reading one of
  // them would lower it.
  for (int y = 10; y < 30; y += 5) {
    for (int x = 10; x < 30; x += 5) image.at<std::uint8_t>(y, x) = 100 + x - y;
  }
  // The padding is 255, so taking the width of 40 for the row step would mix bright padding into
  // the samples.
  cv::Mat padded(40, 64, CV_8UC1, cv::Scalar(255));
  image.copyTo(padded(cv::Rect(0, 0, 40, 40)));
  Recorder grid(parameters);
  grid.controller->update(40, 40, padded.data, ColorFormat::GRAY, 64, 1, 0, 0, 0);
  EXPECT_EQ(grid.reports.back().meanBrightness, 100);

  // Colour pixels count as the mean of their first three channels, in any channel order.
  parameters.odometry.aeBorderMargin = 0;
  // Margin 0 and a step of 1 are needed for images of one or two pixels to be sampled at all.
  parameters.odometry.aeStride = 1;
  for (const ColorFormat format : {ColorFormat::RGBA, ColorFormat::BGRA}) {
    Recorder colour(parameters);
    // (30 + 60 + 91) / 3 = 60.3, truncated to 60. Counting the fourth channel would give 109.
    const std::uint8_t pixel[4] = {30, 60, 91, 255};
    colour.controller->update(1, 1, pixel, format, 0, 1, 0, 0, 0);
    EXPECT_EQ(colour.reports.back().meanBrightness, 60);
  }
  Recorder rgb(parameters);
  // The second pixel starts at byte 3, and its mean of 50.3 counts as 50.
  const std::uint8_t pixels[6] = {10, 20, 30, 40, 50, 61};
  rgb.controller->update(2, 1, pixels, ColorFormat::BGR, 0, 1, 0, 0, 0);
  EXPECT_EQ(rgb.reports.back().meanBrightness, 35);  // (20 + 50) / 2
}

TEST(AutoExposure, RefusesFormatsWithoutEightBitChannels) {
  Recorder recorder;
  // Large enough for 32 x 24 pixels of 4 bytes, so the buffer covers the widest format tried.
  const std::vector<std::uint8_t> pixels(64 * 48 * 4, 0);
  // One controller serves all three formats, so a refusal must leave it able to refuse the next
  // frame too.
  for (const ColorFormat format : {ColorFormat::GRAY16, ColorFormat::FLOAT32, ColorFormat::NONE}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                recorder.controller->update(32, 24, pixels.data(), format, 0, 1, 0, 0, 0);
              }),
              "Quorlis error: Auto-exposure: Unsupported color format: " +
                  std::to_string(static_cast<int>(format)));
  }
}

// The frames are at the target brightness, so the reported values are the frame's own, without a
// correction on top.
TEST(AutoExposure, KnownFrameExposureAndGainReplaceTheCurrentOnes) {
  Recorder recorder;
  const std::vector<std::uint8_t> pixels(64 * 48, 150);
  // 7812.5 us, truncated, and never beyond the limits; the gain is truncated too.
  recorder.controller->update(64, 48, pixels.data(), ColorFormat::GRAY, 0, 1, 0.0078125f, 612.9f,
                              0);
  EXPECT_EQ(recorder.reports.back().exposureTimes[0], 7812u);
  EXPECT_EQ(recorder.reports.back().gains[0], 612u);
  Recorder limited;
  // 0.5 s is 500000 microseconds and is held to the maximum of 30000.
  limited.controller->update(64, 48, pixels.data(), ColorFormat::GRAY, 0, 1, 0.5f, 0, 0);
  EXPECT_EQ(limited.reports.back().exposureTimes[0], 30000u);
  // A gain below 1 would truncate to 0 and leave nothing to scale: it counts as 1.
  Recorder fractional;
  // The reported gain of 1 is below the minimum gain of 100, so a known gain is not held to the
  // gain limits as the exposure time is to its own.
  fractional.controller->update(64, 48, pixels.data(), ColorFormat::GRAY, 0, 1, 0.005f, 0.5f, 0);
  ASSERT_FALSE(fractional.reports.empty());
  EXPECT_EQ(fractional.reports.back().gains[0], 1u);
}

// A camera whose frame is a real frame scaled by exposure time x gain, clipped to 8 bits.
class SimulatedCamera {
 public:
  // At `referenceProduct` (exposure time x gain) the frame has about the target brightness.
  SimulatedCamera(cv::Mat frame, double referenceProduct)
      : frame_(std::move(frame)), referenceProduct_(referenceProduct) {
    // Reads the member, because the parameter has been moved from. A black frame has mean 0 and
    // can't be scaled to the target.
    frameScale_ = 150.0 / cv::mean(frame_)[0];
  }

  // The brightness depends on the product alone, so doubling the exposure time and halving the
  // gain gives the same image. The conversion writes to a new matrix and leaves the stored frame,
  // whose pixels are shared with the caller's, unchanged.
  cv::Mat capture(std::uint32_t exposure, std::uint32_t gain) const {
    cv::Mat image;
    frame_.convertTo(image, CV_8U, frameScale_ * exposure * gain / referenceProduct_);
    return image;
  }

 private:
  cv::Mat frame_;
  double referenceProduct_;
  double frameScale_;
};

std::vector<cv::Mat> excerptFrames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::sharedDataPath(
           std::string(test_support::kEurocFolder) + "/mav0/cam0/data"))) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting gives each run the same sequence of frames.
  std::sort(names.begin(), names.end());
  std::vector<cv::Mat> frames;
  for (const std::string& name : names) {
    frames.push_back(test_support::readGreyPng(test_support::eurocFramePath(0, name)));
  }
  return frames;
}

// A factor of 0.1 starts the loop at about a tenth of the target brightness, and 4.0 at four times
// it, where many pixels clip at 255.
struct ClosedLoopCase {
  const char* name;
  // Initial brightness relative to the target.
  double brightnessFactor;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ClosedLoopCase& value, std::ostream* os) { *os << value.name; }

class AutoExposureClosedLoop : public testing::TestWithParam<ClosedLoopCase> {};

// Plays the part of a camera that obeys the controller: each image is captured with the values
// last reported, and the report on it sets the next capture.
TEST_P(AutoExposureClosedLoop, ConvergesOnRealFramesAndStays) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const std::vector<cv::Mat> frames = excerptFrames();
  ASSERT_EQ(frames.size(), 95u);
  odometry::Parameters parameters;
  const odometry::OdometryParameters& p = parameters.odometry;
  const double initialProduct = double(p.aeInitialExposureTime) * p.aeInitialGain;
  // Declared before the controller, since the callback writes to them as early as the report made
  // during creation.
  std::uint32_t exposure = p.aeInitialExposureTime, gain = p.aeInitialGain;
  const auto controller =
      AutoExposureController::create(parameters, [&](const AutoExposureOutput& output) {
        exposure = output.exposureTimes[0];
        gain = output.gains[0];
      });

  constexpr int kFrames = 400;
  // 200 frames at 20 Hz are 10 s, half of the run.
  constexpr int kConvergenceLimit = 200;
  std::vector<int> errors;
  int convergedAt = -1;
  for (int i = 0; i < kFrames; ++i) {
    const double time = 0.05 * i;  // 20 Hz
    // The excerpt's 95 frames repeat to fill 400. With the initial product 3000 * 500 = 1500000, a
    // factor of 0.1 puts the target at 15000000, for instance 30000 * 500, and a factor of 4 puts
    // it at 375000, for instance 3000 * 125. Both lie within the limits.
    const SimulatedCamera camera(frames[i % frames.size()],
                                 initialProduct / GetParam().brightnessFactor);
    const cv::Mat image = camera.capture(exposure, gain);
    // The captured matrix is newly allocated and has no row padding, as stride 0 requires.
    controller->update(image.cols, image.rows, image.data, ColorFormat::GRAY, 0, time, 0, 0, 0);
    // Taken over the whole image, while the controller sees a sparse grid, so the two errors may
    // differ a little.
    errors.push_back(150 - static_cast<int>(cv::mean(image)[0]));
    // Keeps the first converged frame; later ones must not move the start of the check below.
    if (convergedAt < 0 && controller->isConverged()) convergedAt = i;
  }
  ASSERT_GE(convergedAt, 0);
  EXPECT_LT(convergedAt, kConvergenceLimit);
  // After convergence (and the settle time of the last change) the brightness stays close.
  int worst = 0;
  // Four frames are 0.2 s, longer than the 0.16 s after which a change is known to be measured
  // again.
  for (int i = convergedAt + 4; i < kFrames; ++i) worst = std::max(worst, std::abs(errors[i]));
  EXPECT_LT(worst, static_cast<int>(p.aeBrightnessTolerance));
  std::cout << GetParam().name << ": converged after " << convergedAt
            << " frames; largest error afterwards " << worst << "; exposure " << exposure
            << " us, gain " << gain << "\n";
}

INSTANTIATE_TEST_SUITE_P(AutoExposure, AutoExposureClosedLoop,
                         testing::Values(ClosedLoopCase{"tenTimesTooDark", 0.1},
                                         ClosedLoopCase{"fourTimesTooBright", 4.0}),
                         [](const testing::TestParamInfo<ClosedLoopCase>& info) {
                           return info.param.name;
                         });

}  // namespace
