// The EuRoC excerpt through the public API as euroc_run feeds it: the VIO starts tracking within
// 2 s of frames and keeps tracking a device that hardly moves, one output per frame set at its
// time, the same trajectory from a second run, and the output frame of the calibration applied
// exactly.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tools/runner/euroc_runner.h"

namespace {

namespace fs = std::filesystem;

// QUORLIS_SHARED_DATA_DIR comes from the build, and the folder may be missing at run time. Tests
// that read it therefore go through the EurocExcerptRun fixture, which skips them in that case.
const fs::path kExcerpt = fs::path(QUORLIS_SHARED_DATA_DIR) / "euroc-v101-excerpt";
// YAML text that the excerpt runs share. Tests add settings by appending more lines, so the final
// newline must stay, or the first added key would run into the last value.
constexpr char kSettings[] = "vioThread: false\nmaxOpenCvThreads: 0\n";

// A file that can't be opened gives an empty string and no error, so a caller that depends on the
// content has to check for that itself.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Varies the calibration alone. Two calls with the same text are therefore runs with equal inputs,
// which the repeatability test relies on.
euroc::RunResult runExcerpt(const std::string& calibration) {
  euroc::RunOptions options;
  options.dataset = kExcerpt;
  options.calibrationJson = calibration;
  options.configurationYaml = kSettings;
  return euroc::run(options);
}

Eigen::Vector3d positionOf(const quorlis::Pose& pose) {
  return {pose.position.x, pose.position.y, pose.position.z};
}

// Eigen's four-scalar constructor takes w first, although coeffs() holds x, y, z, w. Passing the
// fields in storage order would compile and give a different rotation.
Eigen::Quaterniond orientationOf(const quorlis::Pose& pose) {
  return Eigen::Quaterniond(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                            pose.orientation.z);
}

// The largest distance of a TRACKING output from the first one; every output after the first
// TRACKING one must be TRACKING.
double largestDistance(const euroc::RunResult& run) {
  const auto first = std::find_if(
      run.outputs.begin(), run.outputs.end(),
      [](const euroc::RunOutput& o) { return o.status == quorlis::TrackingStatus::TRACKING; });
  if (first == run.outputs.end()) {
    ADD_FAILURE() << "never TRACKING";
    // ADD_FAILURE doesn't leave the function, and the ASSERT macros can't be used in one that
    // returns a value. Infinity exceeds any finite limit, so the caller's EXPECT_LE fails as well.
    return INFINITY;
  }
  double largest = 0;
  // Starts at the first TRACKING output itself, which contributes a distance of 0. The non-fatal
  // check lets the loop report each later output that lost tracking, with its time, and still
  // finish the maximum.
  for (auto it = first; it != run.outputs.end(); ++it) {
    EXPECT_EQ(it->status, quorlis::TrackingStatus::TRACKING) << "at " << it->pose.time;
    largest = std::max(largest, (positionOf(it->pose) - positionOf(first->pose)).norm());
  }
  std::printf("largest distance from the first TRACKING position: %.4f m\n", largest);
  return largest;
}

// Holds one default run for the whole suite, because the tests compare their own runs with it. The
// state is static and shared, so a test may read plain_ and calibration_ but must not change them,
// or later tests would depend on the order of execution.
class EurocExcerptRun : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. With the folder absent both pointers stay null, and
  // SetUp takes the null plain_ as its signal to skip.
  static void SetUpTestSuite() {
    if (!fs::exists(kExcerpt)) return;
    calibration_ = new std::string(readText(kExcerpt / "calibration.json"));
    plain_ = new euroc::RunResult(runExcerpt(*calibration_));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete calibration_;
    plain_ = nullptr;
    calibration_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which is why the bodies dereference plain_
    // and calibration_ without a check.
    if (!plain_) GTEST_SKIP() << "shared data folder " << kExcerpt << " is absent";
  }

  static std::string* calibration_;
  static euroc::RunResult* plain_;
};

std::string* EurocExcerptRun::calibration_ = nullptr;
euroc::RunResult* EurocExcerptRun::plain_ = nullptr;

TEST_F(EurocExcerptRun, TracksSoonAndKeepsTrackingInPlace) {
  const euroc::RunResult& run = *plain_;
  EXPECT_EQ(run.frameTimes.size(), 95u);
  // cam1 lists four rows more than cam0, without images.
  EXPECT_EQ(run.unpairedRows, 4u);
  EXPECT_EQ(run.missingImages, 0u);
  ASSERT_FALSE(run.outputs.empty());
  const auto first = std::find_if(
      run.outputs.begin(), run.outputs.end(),
      [](const euroc::RunOutput& o) { return o.status == quorlis::TrackingStatus::TRACKING; });
  // Fatal, since the next lines dereference the iterator.
  ASSERT_NE(first, run.outputs.end());
  std::printf("first TRACKING %.3f s after the first frame, %zu outputs\n",
              first->pose.time - run.frameTimes.front(), run.outputs.size());
  EXPECT_LE(first->pose.time - run.frameTimes.front(), 2.0);
  EXPECT_LE(largestDistance(run), 0.05);

  // Each output at a frame time, in order, none twice.
  std::size_t k = 0;
  // Both lists are walked forward together. Frames older than the output are passed over, and the
  // matched frame is consumed by the increment at the end. If an output repeated the time of frame
  // 10, k would already be 11, and the comparison with frame 11's later time would fail. An output
  // out of order fails in the same way.
  for (const euroc::RunOutput& output : run.outputs) {
    while (k < run.frameTimes.size() && run.frameTimes[k] < output.pose.time) ++k;
    ASSERT_LT(k, run.frameTimes.size()) << "output at " << output.pose.time;
    EXPECT_EQ(output.pose.time, run.frameTimes[k]);
    ++k;
  }
  EXPECT_EQ(run.outputs.back().pose.time, run.frameTimes.back());
}

// A frame range gives those pairs alone, on the whole recording's clock (the IMU rows are all
// given), as a folder whose camera rows were cut to them would.
TEST_F(EurocExcerptRun, AFrameRangeGivesThosePairsOnTheRecordingsClock) {
  euroc::RunOptions options;
  options.dataset = kExcerpt;
  options.calibrationJson = *calibration_;
  options.configurationYaml = kSettings;
  // Both ends are included: 40 to 69 is 69 - 40 + 1 = 30 pairs.
  options.frames = {40, 69};
  const euroc::RunResult part = euroc::run(options);
  EXPECT_EQ(part.origin, plain_->origin);
  EXPECT_EQ(part.imuRows, plain_->imuRows);
  ASSERT_EQ(part.frameTimes.size(), 30u);
  EXPECT_EQ(part.frameTimes.front(), plain_->frameTimes[40]);
  EXPECT_EQ(part.frameTimes.back(), plain_->frameTimes[69]);
  EXPECT_EQ(part.outputs.back().pose.time, plain_->frameTimes[69]);

  // The default last stands for an open end and is cut to what the recording has: from 90 on,
  // frames 90 to 94 remain, five in all.
  options.frames = {90, euroc::FrameRange().last};
  EXPECT_EQ(euroc::run(options).frameTimes,
            std::vector<double>(plain_->frameTimes.begin() + 90, plain_->frameTimes.end()));
  // With 95 frames the highest index is 94, so 95 is the smallest first index that leaves nothing
  // to run.
  options.frames = {95, euroc::FrameRange().last};
  try {
    euroc::run(options);
    ADD_FAILURE() << "a range past the last frame accepted";
  } catch (const euroc::InputError& e) {
    EXPECT_EQ(std::string(e.what()), kExcerpt.string() + ": no frames 95 to " +
                                         std::to_string(euroc::FrameRange().last) +
                                         " among its 95");
  }
}

TEST_F(EurocExcerptRun, MonoRunFeedsCamZeroAlone) {
  euroc::RunOptions options;
  options.dataset = kExcerpt;
  options.calibrationJson = *calibration_;
  options.configurationYaml = std::string(kSettings) + "useStereo: false\nuseEkfInit: false\n";
  const euroc::RunResult run = euroc::run(options);
  EXPECT_FALSE(run.stereo);
  EXPECT_TRUE(plain_->stereo);
  // Every cam0 row, none waiting for a partner.
  EXPECT_EQ(run.frameTimes.size(), 95u);
  // The stereo run counts four unpaired rows on the same data. Here cam1's extra rows must not
  // count, as no pairing takes place.
  EXPECT_EQ(run.unpairedRows, 0u);
  ASSERT_FALSE(run.outputs.empty());
  EXPECT_EQ(run.outputs.back().status, quorlis::TrackingStatus::TRACKING);
  EXPECT_EQ(run.outputs.back().pose.time, run.frameTimes.back());
}

// The EuRoC configuration (the recording's IMU noise) keeps the resting device in place, stereo
// and mono alike; with the defaults a mono run drifts 0.36 m in the 4.7 s.
TEST_F(EurocExcerptRun, EurocConfigurationKeepsBothModesInPlace) {
  const std::string configuration = readText(fs::path(QUORLIS_CONFIG_DIR) / "euroc.yaml");
  ASSERT_FALSE(configuration.empty());
  // Each case carries its own limit, as the mono run is allowed 0.05 m and the stereo run 0.02 m.
  const struct {
    const char* mode;
    double limit;  // m
  } cases[] = {{"useStereo: true\n", 0.02}, {"useStereo: false\nuseEkfInit: false\n", 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    euroc::RunOptions options;
    options.dataset = kExcerpt;
    options.calibrationJson = *calibration_;
    // Joined as plain text, so euroc.yaml has to end with a newline for the first line of
    // kSettings to stay a line of its own.
    options.configurationYaml = configuration + kSettings + c.mode;
    EXPECT_LE(largestDistance(euroc::run(options)), c.limit);
  }
}

TEST_F(EurocExcerptRun, SecondRunGivesTheSameTrajectory) {
  const euroc::RunResult again = runExcerpt(*calibration_);
  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(again.outputs.size(), plain_->outputs.size());
  for (std::size_t i = 0; i < again.outputs.size(); ++i) {
    const quorlis::Pose& a = again.outputs[i].pose;
    const quorlis::Pose& b = plain_->outputs[i].pose;
    EXPECT_EQ(a.time, b.time);
    // Exact equality with no tolerance: any difference in the order of floating-point operations
    // between the two runs would show up here.
    EXPECT_EQ(positionOf(a), positionOf(b)) << "output " << i;
    EXPECT_EQ(orientationOf(a).coeffs(), orientationOf(b).coeffs()) << "output " << i;
    EXPECT_EQ(again.outputs[i].status, plain_->outputs[i].status);
  }
}

// A reader that falls behind the engine, on the output thread (it dwells on the first output): a
// full queue of two discards the oldest outputs, and the run counts them; without discarding the
// engine waits for the reader and every output arrives.
TEST_F(EurocExcerptRun, ASlowReaderLosesOutputsOnlyToAFullQueueThatDiscards) {
  for (const bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discarding" : "waiting");
    euroc::RunOptions options;
    options.dataset = kExcerpt;
    options.calibrationJson = *calibration_;
    options.configurationYaml =
        std::string(kSettings) +
        "outputBufferSize: 2\ndiscardOldOutputs: " + (discard ? "true" : "false") + "\n";
    // The flag lives inside the lambda, hence mutable. std::exchange returns true on the first
    // call alone, so the reader sleeps for half a second once and then keeps up. Each pass of the
    // loop builds a new lambda, so both cases get their own delay.
    options.outputObserver = [first = true](std::shared_ptr<const quorlis::VioOutput>) mutable {
      if (std::exchange(first, false)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    const euroc::RunResult run = euroc::run(options);
    std::printf("%zu outputs delivered, %llu discarded\n", run.outputs.size(),
                static_cast<unsigned long long>(run.discardedOutputs));
    // No output may vanish uncounted: those delivered and those discarded together must equal the
    // number from the undisturbed run.
    EXPECT_EQ(run.outputs.size() + run.discardedOutputs, plain_->outputs.size());
    // Checks both directions: at least one loss when discarding is on, and none when it is off.
    EXPECT_EQ(run.discardedOutputs > 0, discard);
    // After losses, index i no longer refers to the same frame in both runs, so positions are
    // compared only in the waiting case.
    if (discard) continue;
    ASSERT_EQ(run.outputs.size(), plain_->outputs.size());
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
      EXPECT_EQ(positionOf(run.outputs[i].pose), positionOf(plain_->outputs[i].pose)) << i;
    }
  }
}

TEST_F(EurocExcerptRun, OutputFrameOfTheCalibrationIsAppliedToEveryPose) {
  nlohmann::json document = nlohmann::json::parse(*calibration_);
  // Borrows the first camera's transform as the output frame, so the expected poses can be worked
  // out from the plain run.
  document["imuToOutput"] = document["cameras"][0]["imuToCamera"];
  Eigen::Matrix4d imuToOutput;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) imuToOutput(r, c) = document["imuToOutput"][r][c].get<double>();
  }
  // A pose maps the body frame to the world, so moving it to the output frame needs the inverse on
  // the right: outputToWorld = imuToWorld * outputToImu. For example, if imuToOutput were a pure
  // shift by (1, 0, 0), an unrotated IMU at p would give an output position of p - (1, 0, 0).
  const Eigen::Matrix4d outputToImu = imuToOutput.inverse();
  const euroc::RunResult turned = runExcerpt(document.dump());
  ASSERT_EQ(turned.outputs.size(), plain_->outputs.size());
  for (std::size_t i = 0; i < turned.outputs.size(); ++i) {
    const quorlis::Pose& plain = plain_->outputs[i].pose;
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld.topLeftCorner<3, 3>() = orientationOf(plain).toRotationMatrix();
    imuToWorld.topRightCorner<3, 1>() = positionOf(plain);
    const Eigen::Matrix4d expected = imuToWorld * outputToImu;
    const quorlis::Pose& pose = turned.outputs[i].pose;
    EXPECT_EQ(pose.time, plain.time);
    // A small tolerance instead of equality, as the expected pose is computed here by separate
    // arithmetic that may round differently.
    EXPECT_LE((positionOf(pose) - expected.topRightCorner<3, 1>()).norm(), 1e-9) << i;
    // The angle between the rotations is compared, not the coefficients, because q and -q describe
    // the same rotation.
    EXPECT_LE(orientationOf(pose).angularDistance(
                  Eigen::Quaterniond(Eigen::Matrix3d(expected.topLeftCorner<3, 3>()))),
              1e-9)
        << i;
    EXPECT_EQ(turned.outputs[i].status, plain_->outputs[i].status);
  }
}

// Two seconds of black frames in the middle: what the outputs show (printed for the report), and
// that the run goes on to the last frame.
TEST_F(EurocExcerptRun, BlackFramesInTheMiddle) {
  euroc::RunOptions options;
  options.dataset = kExcerpt;
  options.calibrationJson = *calibration_;
  options.configurationYaml = kSettings;
  // The times come from the plain run, which has the same clock as this one. The window is half
  // open, from 1.5 s up to but not including 3.5 s after the first frame.
  const double from = plain_->frameTimes.front() + 1.5;
  const double to = from + 2.0;
  options.alterImages = [&](double time, cv::Mat& left, cv::Mat& right) {
    if (time >= from && time < to) {
      // setTo overwrites the pixels in place, so size and type stay as the engine expects them.
      left.setTo(0);
      right.setTo(0);
    }
  };
  const euroc::RunResult run = euroc::run(options);
  ASSERT_FALSE(run.outputs.empty());
  int previous = -1;
  double largest = 0;
  for (const euroc::RunOutput& output : run.outputs) {
    // Measured from the first output whatever its status, unlike largestDistance, which starts at
    // the first TRACKING one and requires tracking from there on.
    largest = std::max(largest, (positionOf(output.pose) - positionOf(run.outputs[0].pose)).norm());
    const int status = static_cast<int>(output.status);
    if (status != previous) {
      std::printf("black frames %.2f-%.2f s: status %d from %.3f s at %.4f %.4f %.4f\n",
                  from - run.frameTimes.front(), to - run.frameTimes.front(), status,
                  output.pose.time - run.frameTimes.front(), output.pose.position.x,
                  output.pose.position.y, output.pose.position.z);
      previous = status;
    }
  }
  std::printf("black frames: %zu outputs, largest distance from the first output %.4f m\n",
              run.outputs.size(), largest);
  EXPECT_EQ(run.outputs.back().pose.time, run.frameTimes.back());
}

// Works through a ladder of inputs in one temporary folder: each step repairs the previous error
// or introduces the next, and the same options are used again. The steps depend on the files left
// by those before them, so their order matters. It needs no shared data and therefore doesn't use
// the fixture.
TEST(EurocRunInput, BadInputIsNamedWithFileAndLine) {
  const fs::path folder = fs::temp_directory_path() / "quorlis_euroc_run_test";
  // Clears what an interrupted earlier run may have left, since stale images would change which
  // error comes first.
  fs::remove_all(folder);
  for (const char* sensor : {"cam0/data", "cam1/data", "imu0"})
    fs::create_directories(folder / sensor);
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before euroc::run reads it.
  std::ofstream(folder / "cam0" / "data.csv") << "#timestamp [ns],filename\n100,100.png\n";
  std::ofstream(folder / "cam1" / "data.csv") << "#timestamp [ns],filename\n100,100.png\n";
  std::ofstream(folder / "imu0" / "data.csv") << "# header\n100,0,0,0,0,0,9.8\n105,0,0,x,0,0,9.8\n";
  euroc::RunOptions options;
  options.dataset = folder;
  const std::string camera = R"({"model": "pinhole", "focalLengthX": 20, "focalLengthY": 20,
      "principalPointX": 8, "principalPointY": 4, "imageWidth": 16, "imageHeight": 8,
      "imuToCamera": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]})";
  options.calibrationJson = R"({"cameras": [)" + camera + ", " + camera + "]}";
  options.configurationYaml = "vioThread: false\n";
  // Stays empty if nothing is thrown, so a run that wrongly succeeds fails the comparison below.
  // It is cleared before each further attempt, or an old message could pass for a new one.
  std::string message;
  try {
    euroc::run(options);
  } catch (const euroc::InputError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, (folder / "imu0" / "data.csv").string() + ":3: malformed number 'x'");

  // Opening the stream truncates the old file. This version has no header line, and the run must
  // get past it to reach the images.
  std::ofstream(folder / "imu0" / "data.csv") << "100,0,0,0,0,0,9.8\n";
  // The pair's images exist but are not images.
  std::ofstream(folder / "cam0" / "data" / "100.png") << "not a png";
  std::ofstream(folder / "cam1" / "data" / "100.png") << "not a png";
  message.clear();
  try {
    euroc::run(options);
  } catch (const euroc::InputError& e) {
    message = e.what();
  }
  // Both images are bad, and the one from cam0 is expected in the message.
  EXPECT_EQ(message, (folder / "cam0" / "data" / "100.png").string() + ": unreadable image");

  // One real pair and one IMU row: nothing to output.
  const cv::Mat grey(8, 16, CV_8UC1, cv::Scalar(128));
  // Replaces the bad files with grey images of 8 rows by 16 columns, matching the calibration's
  // imageWidth of 16 and imageHeight of 8.
  cv::imwrite((folder / "cam0" / "data" / "100.png").string(), grey);
  cv::imwrite((folder / "cam1" / "data" / "100.png").string(), grey);
  message.clear();
  try {
    euroc::run(options);
  } catch (const euroc::InputError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, folder.string() + ": the run gave no output");

  std::ofstream(folder / "imu0" / "data.csv") << "#timestamp [ns],w_x,w_y,w_z,a_x,a_y,a_z\n";
  message.clear();
  try {
    euroc::run(options);
  } catch (const euroc::InputError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, (folder / "imu0" / "data.csv").string() + ": no IMU rows");

  options.dataset = folder / "absent";
  message.clear();
  try {
    euroc::run(options);
  } catch (const euroc::InputError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, (folder / "absent").string() + ": no such folder");
  // The checks above are all non-fatal, so a failed one doesn't keep the folder from being
  // removed.
  fs::remove_all(folder);
}

}  // namespace

namespace {

TEST(EurocRunInput, FrameRangesAreFirstDashLast) {
  // Covers a closed range, one with an open end, which takes the default last, and a single frame
  // given as first equal to last.
  const struct {
    const char* text;
    std::size_t first;
    std::size_t last;
  } ranges[] = {{"0-99", 0, 99}, {"100-", 100, euroc::FrameRange().last}, {"7-7", 7, 7}};
  for (const auto& range : ranges) {
    const euroc::FrameRange parsed = euroc::parseFrameRange(range.text);
    EXPECT_EQ(parsed.first, range.first) << range.text;
    EXPECT_EQ(parsed.last, range.last) << range.text;
  }
  // Includes a reversed range, signs, missing parts and a number too large for std::size_t. The
  // loop variable is a std::string so that it can be joined into the expected message.
  for (const std::string bad :
       {"", "5", "-5", "a-9", "1-b", "3-2", "+1-4", "1--4", "99999999999999999999999-"}) {
    try {
      euroc::parseFrameRange(bad);
      ADD_FAILURE() << "'" << bad << "' accepted";
    } catch (const euroc::InputError& e) {
      // rfind with position 0 can match only at the start, so this tests a prefix: for "5" the
      // message must begin with "frames 5: ". The reason after it is left open.
      EXPECT_EQ(std::string(e.what()).rfind("frames " + bad + ": ", 0), 0u) << e.what();
    }
  }
}

// The programs' arguments: overrides in their order, a bare name meaning true; "-=value" and
// dashes alone are refused with the argument named.
TEST(EurocRunInput, CommandLineSplitsOverridesFromPositionalArguments) {
  std::vector<std::string> words = {"euroc_run", "data",  "-useStereo=false", "--vioThread", "out",
                                    "-name=",    "-a=b=c"};
  std::vector<char*> argv;
  // argv points into the strings of words, so words must outlive it and must not be changed in
  // size afterwards.
  for (std::string& word : words) argv.push_back(word.data());
  const euroc::CommandLine line =
      euroc::parseCommandLine(static_cast<int>(argv.size()), argv.data());
  // The program name is dropped, and "out" stays positional although it follows the bare
  // "--vioThread": a value is taken only after an equals sign.
  EXPECT_EQ(line.positional, (std::vector<std::string>{"data", "out"}));
  // One or two leading dashes are accepted. The split is at the first equals sign, so "-a=b=c"
  // gives "a" and "b=c", and "-name=" gives an empty value, not "true".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"useStereo", "false"}, {"vioThread", "true"}, {"name", ""}, {"a", "b=c"}};
  EXPECT_EQ(line.overrides, expected);

  // In each of these nothing is left for a name once the dashes are removed.
  for (std::string bad : {"-=1", "--", "---=x"}) {
    std::vector<std::string> badWords = {"euroc_run", bad};
    std::vector<char*> badArgv = {badWords[0].data(), badWords[1].data()};
    try {
      euroc::parseCommandLine(2, badArgv.data());
      ADD_FAILURE() << bad << " accepted";
    } catch (const euroc::InputError& e) {
      // The argument is quoted as typed, with its dashes, so the user can find it on the command
      // line.
      EXPECT_EQ(std::string(e.what()), "argument " + bad + ": expected -name=value");
    }
  }
}

}  // namespace
