// The EuRoC excerpt recorded through the public API and replayed into the real engine: the outputs
// equal the live run's bit for bit, a replay that records again writes the same event file and
// frames, and the extended callback hands out the recording's images.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/internal_api_implementation.h"
#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "tests/replay/run/replay_folder.h"
#include "tests/replay/video/recorded_frames.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"
#include "util/process.h"
#include "util/profiler.h"

namespace {

const std::string kExcerpt = "euroc-v101-excerpt";
// The images have to survive the recording exactly, because outputs are compared bit for bit and
// images pixel by pixel. FFV1 is a lossless codec, the gray pixel format avoids a colour
// conversion, and -g 1 makes each frame decodable on its own.
const std::string kLossless =
    "recorderColorCodec: ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 "
    "-threads 2\nrecorderPixelFormat: gray\n";

// The live runs read every output on the output thread, as an application does, and lose none:
// fed as fast as it goes, the engine waits for an output thread that falls behind instead of
// discarding the oldest outputs of its full queue, and destroying the engine still delivers those
// queued.
const std::string kLiveDelivery = "vioThread: false\ndiscardOldOutputs: false\n";

// What is compared of one output: time, status, pose, velocity and covariances, as doubles.
using Kept = std::vector<double>;

// Copies the numbers out, so the result does not depend on how long the output lives. The vector
// has 30 entries: 12 scalars starting with time and status, then 9 for each of the two
// covariances. The tag is not among them.
Kept keep(const quorlis::VioOutput& output) {
  const quorlis::Pose& pose = output.pose;
  Kept kept = {pose.time,
               static_cast<double>(output.status),
               pose.position.x,
               pose.position.y,
               pose.position.z,
               pose.orientation.x,
               pose.orientation.y,
               pose.orientation.z,
               pose.orientation.w,
               output.velocity.x,
               output.velocity.y,
               output.velocity.z};
  // Each 3x3 matrix is appended row by row, position covariance first; the order only has to be
  // the same on both sides of a comparison.
  for (const quorlis::Matrix3d* m : {&output.positionCovariance, &output.velocityCovariance}) {
    for (const auto& row : *m) kept.insert(kept.end(), row.begin(), row.end());
  }
  return kept;
}

// Equal as doubles, bit for bit.
bool same(const Kept& a, const Kept& b) {
  // The sizes are compared first so that memcmp stays within both buffers. Comparing bytes is
  // stricter than == for zeros, as 0.0 and -0.0 differ, and looser for NaN, as two NaNs with the
  // same bits are equal.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct LiveRun {
  std::vector<Kept> outputs;
};

// Runs a dataset through the engine while recording into `folder` and returns the outputs in the
// order they were delivered. `extraYaml` is appended to kLiveDelivery, which ends in a newline, so
// it must start with a key of its own. The dataset folder must contain calibration.json.
LiveRun recordLive(const std::string& folder, const std::string& extraYaml,
                   const std::string& dataset = kExcerpt) {
  euroc::RunOptions run;
  run.dataset = test_support::sharedDataPath(dataset);
  run.calibrationJson =
      replay_test::readText(test_support::sharedDataPath(dataset + "/calibration.json"));
  run.configurationYaml = kLiveDelivery + extraYaml;
  run.recordingFolder = folder;
  LiveRun live;
  std::mutex mutex;
  // The observer is called on the output thread and refers to locals of this function, hence the
  // lock. The outputs are returned without it, which relies on delivery having ended when
  // euroc::run returns.
  run.outputObserver = [&](std::shared_ptr<const quorlis::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    live.outputs.push_back(keep(*output));
  };
  euroc::run(run);
  return live;
}

class EurocReplay : public testing::Test {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(kExcerpt);
    // Skipping in SetUp keeps the test body from running. The RGB test also calls ffmpeg itself to
    // encode its video.
    if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(EurocReplay, OutputsEqualTheLiveRunsAndFramesComeWithTheirImages) {
  // The same checks run for both ways of storing the images, encoded video and raw files, each
  // with a fresh recording and a live run of its own to compare with.
  for (const std::string& storage : {kLossless, std::string("recordRawFiles: true\n")}) {
    SCOPED_TRACE(storage);
    test_support::TemporaryDirectory recording;
    const LiveRun live = recordLive(recording.path(), storage);
    // Without this minimum, a live run and a replay that both gave nothing would count as equal.
    ASSERT_GT(live.outputs.size(), 50u);

    // Only the folder is passed on: the calibration and settings of the live run are not repeated
    // here, so the comparison also covers what the replay takes from the recording.
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(recording.path(), quorlis::Vio::builder()).build();
    std::vector<Kept> replayed;
    std::size_t withBothFrames = 0;
    std::map<int, cv::Mat> firstImages;
    int firstTag = -1;
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const quorlis::VioOutput> output,
            const std::vector<std::shared_ptr<const quorlis::Frame>>& frames) {
          replayed.push_back(keep(*output));
          // Counts an output only if it has exactly two frames with camera 0 before camera 1; the
          // check after the replay requires this of every output.
          if (frames.size() == 2 && frames[0]->index == 0 && frames[1]->index == 1) {
            ++withBothFrames;
          }
          // -1 stands for "no output with frames yet", so this block runs for one output only. The
          // assertion after the replay that firstTag is not negative shows that it ran.
          if (firstTag < 0 && !frames.empty()) {
            firstTag = output->tag;
            for (const auto& frame : frames) {
              const quorlis::Bitmap& image = *frame->image;
              // The cv::Mat built here only wraps the bitmap's memory, with rows taken as tightly
              // packed. clone() makes the copy that outlives the callback. The const_cast is there
              // because the constructor takes a non-const pointer; the pixels are only read.
              firstImages[frame->index] =
                  cv::Mat(image.getHeight(), image.getWidth(), CV_8UC1,
                          const_cast<std::uint8_t*>(image.getDataRO()))
                      .clone();
            }
          }
        });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();

    // Equal counts are asserted before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(replayed.size(), live.outputs.size());
    for (std::size_t i = 0; i < replayed.size(); ++i) {
      ASSERT_TRUE(same(replayed[i], live.outputs[i])) << "output " << i;
    }
    EXPECT_EQ(withBothFrames, replayed.size());
    // The images of the first output with frames are the recording's PNGs of its frame number.
    ASSERT_GE(firstTag, 0);
    const std::string mav = test_support::sharedDataPath(kExcerpt + "/mav0/");
    // PNG files are named by their time stamp. The tag serves directly as the position in camera
    // 0's stamp list, and the same stamp names the file of both cameras; at() throws if the tag
    // lies beyond the list.
    const std::vector<std::int64_t> stamps =
        test_support::readEurocFrameStamps(mav + "cam0/data.csv");
    // Checked before the lookups below, because operator[] on the map would insert an empty image
    // for a missing camera.
    ASSERT_EQ(firstImages.size(), 2u);
    for (int camera = 0; camera < 2; ++camera) {
      const cv::Mat expected =
          cv::imread(mav + (camera == 0 ? "cam0" : "cam1") + "/data/" +
                         std::to_string(stamps.at(static_cast<std::size_t>(firstTag))) + ".png",
                     cv::IMREAD_GRAYSCALE);
      // NORM_INF is the largest absolute difference of any pixel, so 0.0 means identical images; a
      // single pixel off by one level would give 1.0.
      EXPECT_EQ(cv::norm(firstImages[camera], expected, cv::NORM_INF), 0.0);
    }
  }
}

TEST_F(EurocReplay, ARecordingReplayedIntoARecordingEngineComesBackTheSame) {
  test_support::TemporaryDirectory recording;
  recordLive(recording.path(), "recordRawFiles: true\n");
  test_support::TemporaryDirectory again;
  {
    // The inner scope destroys the replay before the files in `again` are read, so the comparison
    // does not see files that are still being written.
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(recording.path(),
                                 quorlis::Vio::builder().setRecordingFolder(again.path()))
            .build();
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
  }
  // Drops the lines that contain the quoted key "systemMetrics" and keeps the rest in order. The
  // key is searched as text, without parsing the JSON, so the remaining lines are compared exactly
  // as written.
  auto withoutMetrics = [](const std::string& path) {
    std::vector<std::string> lines;
    for (const std::string& line : replay_test::readLines(path)) {
      if (line.find("\"systemMetrics\"") == std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  const std::vector<std::string> first = withoutMetrics(recording / "data.jsonl");
  const std::vector<std::string> second = withoutMetrics(again / "data.jsonl");
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], second[i]) << "line " << i;
  for (const std::string file : {"data.bin", "data2.bin"}) {
    // The files are compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print the
    // binary contents on failure. A difference in the first file does not stop the check of the
    // second.
    EXPECT_TRUE(replay_test::readText(recording / file) == replay_test::readText(again / file))
        << file;
  }
}

// A replay waits for every SLAM result instead of taking each when the SLAM worker happens to
// finish it: replays of the moving segment with SLAM and its map points in the filter give the
// same outputs bit for bit.
TEST_F(EurocReplay, ReplaysWithSlamRepeatBitForBit) {
  const std::string segment = "euroc-mh01-segment";
  // The fixture's SetUp only asks for the excerpt, so the other dataset has to be required here.
  QUORLIS_REQUIRE_SHARED_DATA(segment);
  test_support::TemporaryDirectory recording;
  // The live outputs are ignored: SLAM is switched on only in the replays below, so those are
  // compared with each other and not with the live run.
  recordLive(recording.path(), kLossless, segment);
  std::vector<std::vector<Kept>> replays;
  for (int run = 0; run < 3; ++run) {
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(recording.path(),
                                 quorlis::Vio::builder().setConfigurationYAML(
                                     "useSlam: true\nuseSlamMapPoints: true\n"))
            .build();
    // The reference points into `replays` and could dangle once a later pass adds an element. It
    // is used only by this pass's replay, which is destroyed at the end of the loop body.
    std::vector<Kept>& outputs = replays.emplace_back();
    replay->setOutputCallback([&outputs](std::shared_ptr<const quorlis::VioOutput> output) {
      outputs.push_back(keep(*output));
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
  }
  ASSERT_GT(replays[0].size(), 100u);
  // Replay 0 is the reference for replays 1 and 2.
  for (int run = 1; run < 3; ++run) {
    ASSERT_EQ(replays[run].size(), replays[0].size()) << "replay " << run;
    for (std::size_t i = 0; i < replays[0].size(); ++i) {
      ASSERT_TRUE(same(replays[run][i], replays[0][i])) << "replay " << run << ", output " << i;
    }
  }
}

// One raw recording of the excerpt for the delivery tests.
class EurocDelivery : public EurocReplay {
 protected:
  // Runs once for the whole suite, before the SetUp of its first test. If the dataset is absent,
  // recording_ stays null and the data check in EurocReplay::SetUp, which still runs for each
  // test, comes into play.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(test_support::sharedDataPath(kExcerpt))) return;
    recording_ = new test_support::TemporaryDirectory();
    recordLive(recording_->path(), "recordRawFiles: true\n");
  }
  static void TearDownTestSuite() {
    delete recording_;
    recording_ = nullptr;
  }
  // Dereferences recording_, so it may be called only when the suite's recording was made. The
  // tests share this folder and must not change it; the RGB test works on a copy.
  static std::string folder() { return recording_->path(); }

  static test_support::TemporaryDirectory* recording_;
};

test_support::TemporaryDirectory* EurocDelivery::recording_ = nullptr;

using FrameList = std::vector<std::shared_ptr<const quorlis::Frame>>;

TEST_F(EurocDelivery, MonoReplaysGiveOneFramePerOutput) {
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder(), quorlis::Vio::builder().setConfigurationYAML(
                                             "useStereo: false\nuseEkfInit: false"))
          .build();
  std::size_t frameOutputs = 0;
  std::size_t others = 0;
  replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const quorlis::VioOutput>, const FrameList& frames) {
        // The size is tested first, so frames[0] is read only when it exists, and the image
        // pointer is tested before its width. 752 is the width of the EuRoC images.
        const bool mono = frames.size() == 1 && frames[0]->index == 0 && frames[0]->image &&
                          frames[0]->image->getWidth() == 752 &&
                          frames[0]->cameraPose.camera != nullptr;
        // Every output raises exactly one of the two counters, so others == 0 means that no output
        // missed any of the conditions above.
        ++(mono ? frameOutputs : others);
      });
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
  EXPECT_GT(frameOutputs, 50u);
  EXPECT_EQ(others, 0u);
}

// With outputs at IMU samples, those outputs come without frames; frame outputs keep their frames
// when the frame tags are the latency counter's. With timing statistics the latency record holds
// the time from feeding a gyroscope sample or a frame to its output.
TEST_F(EurocDelivery, ImuOutputsComeWithoutFramesAndLatenciesAreRecorded) {
  // One configuration with the kind of output it should give, the latency entry that must appear
  // in the record and the one that must not.
  struct Case {
    const char* name;
    std::string yaml;
    bool imuOutputs;  // else frame outputs
    const char* latency;
    const char* absent;
  };
  const std::vector<Case> cases = {
      {"IMU outputs",
       "useTriggerOutputGenerator: true\noutputOnImu: true\noutputOnFrames: false\n"
       "measureGyroLatency: true\n",
       true, "gyro->output latency", "frame->output latency"},
      {"frame outputs", "measureFrameLatency: true\n", false, "frame->output latency",
       "gyro->output latency"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(folder(), quorlis::Vio::builder().setConfigurationYAML(
                                               "timingStatistics: true\n" + c.yaml))
            .build();
    std::size_t outputs = 0;
    std::size_t withFrames = 0;
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const quorlis::VioOutput> output, const FrameList& frames) {
          ++outputs;
          // The tag tells the two kinds apart: outputs at IMU samples have tags below 1, frame
          // outputs have tags from 1 up.
          EXPECT_EQ(output->tag < 1, c.imuOutputs) << output->tag;
          // Adds 1 for exactly two frames and 0 otherwise. A single frame would go unnoticed in
          // this count, which is why the IMU case also requires an empty list.
          withFrames += frames.size() == 2;
          if (c.imuOutputs) {
            EXPECT_TRUE(frames.empty()) << output->tag;
          }
        });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_GT(outputs, c.imuOutputs ? 500u : 50u);
    // Frame outputs must each come with both frames; IMU outputs must never do so.
    EXPECT_EQ(withFrames, c.imuOutputs ? 0u : outputs);
    // getLatencyRecord belongs to the internal interface. The cast is to a reference, so it throws
    // std::bad_cast rather than giving null if the replay is of another type. The record itself
    // may be null, hence the assertion before its use.
    const util::Profiler* latencies =
        dynamic_cast<replay::InternalReplay&>(*replay).getLatencyRecord();
    ASSERT_NE(latencies, nullptr);
    EXPECT_EQ(latencies->name(), "Latency");
    const std::string averages = latencies->printPerCallAverages();
    EXPECT_NE(averages.find(c.latency), std::string::npos) << averages;
    EXPECT_EQ(averages.find(c.absent), std::string::npos) << averages;
  }
}

TEST_F(EurocDelivery, HeldImagesExhaustTheCopyPool) {
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder(), quorlis::Vio::builder()).build();
  // Declared after the replay and therefore destroyed before it, so the held images are released
  // while the replay still exists.
  std::vector<FrameList> held;
  replay->setExtendedOutputCallback(
      [&held](std::shared_ptr<const quorlis::VioOutput>, const FrameList& frames) {
        // Copying the list copies the shared pointers, not the pixels. Each image keeps an owner
        // after the callback returns, so it cannot be handed out again.
        held.push_back(frames);
      });
  replay->setPlaybackSpeed(-1);
  // Capturing starts just before the replay and ends just after it, so `errors` holds only what
  // was written to stderr in between.
  testing::internal::CaptureStderr();
  replay->runReplay();
  const std::string errors = testing::internal::GetCapturedStderr();
  // Two grey images per output: the 51st output would need the 101st image.
  EXPECT_EQ(held.size(), 50u);
  EXPECT_NE(errors.find("Allocator `Replay API copyBitmap()` reached max capacity: 100."),
            std::string::npos);
}

// The excerpt's left camera with a flat depth image (2 m in millimetres), fed live as aligned
// RGB-D frames while recording with raw files.
constexpr std::uint16_t kDepthMillimetres = 2000;

// The outputs are not read; only the recording matters. The engine is destroyed when the function
// returns, so the caller replays a folder that is no longer being written.
void recordRgbd(const std::string& folder) {
  const std::string mav = test_support::sharedDataPath(kExcerpt + "/mav0/");
  const std::vector<test_support::EurocImuRow> imu =
      test_support::readEurocImu(mav + "imu0/data.csv");
  const std::vector<std::int64_t> stamps =
      test_support::readEurocFrameStamps(mav + "cam0/data.csv");
  std::unique_ptr<quorlis::Vio> built =
      quorlis::Vio::builder()
          .setCalibrationJSON(
              replay_test::readText(test_support::sharedDataPath(kExcerpt + "/calibration.json")))
          .setConfigurationYAML(kLiveDelivery + "recordRawFiles: true\n")
          .setRecordingFolder(folder)
          .build();
  // The sized RGB-D input is called through the internal interface; `built` keeps the ownership.
  auto& vio = dynamic_cast<api::InternalAPI&>(*built);
  // The earlier of the first IMU sample and the first frame becomes time 0, so no time fed to the
  // engine is negative. Both lists must have at least one entry.
  const std::int64_t origin = std::min(imu.front().stamp, stamps.front());
  auto row = imu.begin();
  for (const std::int64_t stamp : stamps) {
    // Feeds the IMU samples up to and including the frame's stamp before the frame itself. `row`
    // carries on from frame to frame, so each sample is fed once: with samples every 5 ms and
    // frames at 0 and 50 ms, the second frame is preceded by the ten samples from 5 to 50 ms.
    // Samples after the last frame are not fed.
    for (; row != imu.end() && row->stamp <= stamp; ++row) {
      const double t = test_support::secondsSince(row->stamp, origin);
      vio.addGyro(t, {row->gyroscope.x(), row->gyroscope.y(), row->gyroscope.z()});
      vio.addAcc(t, {row->accelerometer.x(), row->accelerometer.y(), row->accelerometer.z()});
    }
    const cv::Mat image =
        cv::imread(mav + "cam0/data/" + std::to_string(stamp) + ".png", cv::IMREAD_GRAYSCALE);
    const cv::Mat depth(image.size(), CV_16UC1, cv::Scalar(kDepthMillimetres));
    // The last argument scales depth values to metres: 2000 * 0.001 = 2 m. The depth image has the
    // size of the grey one, so the two are aligned pixel by pixel.
    vio.addFrameRGBDSized(test_support::secondsSince(stamp, origin), image.cols, image.rows,
                          depth.cols, depth.rows, image.data, depth.data, quorlis::ColorFormat::GRAY,
                          quorlis::ColorFormat::GRAY16, 0, 0.001);
  }
}

// An RGB-D replay hands out the colour frame and the depth frame, both posed with camera 0.
TEST_F(EurocReplay, RgbdReplaysGiveTheColourAndTheDepthFrame) {
  test_support::TemporaryDirectory recording;
  recordRgbd(recording.path());
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(recording.path(), quorlis::Vio::builder()).build();
  std::size_t outputs = 0;
  std::size_t rgbd = 0;
  replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const quorlis::VioOutput> output,
          const std::vector<std::shared_ptr<const quorlis::Frame>>& frames) {
        ++outputs;
        // An output without frames is counted in `outputs` but not in `rgbd`, so the equality at
        // the end of the test fails if there is even one.
        if (frames.empty()) return;
        // Inside the callback a failed ASSERT leaves only the callback. The test is marked as
        // failed, but the replay goes on with the next output.
        ASSERT_EQ(frames.size(), 2u) << output->tag;
        const quorlis::Frame& colour = *frames[0];
        const quorlis::Frame& depth = *frames[1];
        EXPECT_EQ(colour.index, 0);
        EXPECT_EQ(depth.index, 1);
        ASSERT_TRUE(colour.image && depth.image);
        EXPECT_EQ(colour.image->getColorFormat(), quorlis::ColorFormat::GRAY);
        EXPECT_EQ(colour.image->getWidth(), 752);
        EXPECT_EQ(depth.image->getColorFormat(), quorlis::ColorFormat::GRAY16);
        const cv::Mat pixels = depth.image->asOpenCV();
        double low = 0;
        double high = 0;
        // If both the smallest and the largest value are 2000, every depth pixel came through the
        // recording unchanged.
        cv::minMaxLoc(pixels, &low, &high);
        EXPECT_EQ(low, kDepthMillimetres);
        EXPECT_EQ(high, kDepthMillimetres);
        // Aligned depth is posed with the colour camera.
        EXPECT_EQ(depth.cameraPose.pose.position.x, colour.cameraPose.pose.position.x);
        EXPECT_EQ(depth.cameraPose.pose.orientation.w, colour.cameraPose.pose.orientation.w);
        ++rgbd;
      });
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
  EXPECT_GT(outputs, 50u);
  EXPECT_EQ(rgbd, outputs);
}

// A copy of the recording with an auxiliary RGB video whose frame k is grey level 2k, and the
// given members in the calibration's auxiliary entry.
void writeRgbRecording(const std::string& from, const test_support::TemporaryDirectory& to,
                       const std::string& cameraMembers) {
  // Works on a copy because the source is the recording shared by the suite; the calibration
  // rewritten below is the one in `to`.
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy(entry.path(), to / entry.path().filename().string());
  }
  nlohmann::json calibration = nlohmann::json::parse(replay_test::readText(to / "calibration.json"));
  // `cameraMembers` is inserted right before the closing brace, so it must be empty or begin with
  // a comma, as in ,"distortionCoefficients":[...]. The identity matrix gives the RGB camera the
  // same orientation as the primary one.
  calibration["auxiliary"] = nlohmann::json::parse(
      R"([{"rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1]],"imageWidth":64,"imageHeight":48,)"
      R"("focalLengthX":50,"focalLengthY":50,"principalPointX":32,"principalPointY":24)" +
      cameraMembers + "}]");
  to.write("calibration.json", calibration.dump());
  test_support::TemporaryDirectory pngs;
  // The largest level is 2 * 119 = 238, which still fits into 8 bits, so each of the 120 frames
  // has a level of its own.
  for (int k = 0; k < 120; ++k) {
    char name[32];
    // The zero-padded name has to match the %04d.png pattern given to ffmpeg, which reads the
    // images in the order of their numbers.
    std::snprintf(name, sizeof name, "%04d.png", k);
    cv::imwrite(pngs / name, cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(2 * k)));
  }
  // -qp 0 makes x264 lossless and yuv444p keeps the full colour resolution, so only the conversion
  // between RGB and YUV can shift a level slightly. At 20 frames per second, frame k is at k / 20
  // s.
  util::runCommand({"ffmpeg", "-v", "error", "-y", "-framerate", "20", "-i", pngs / "%04d.png",
                    "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", to / "rgb_video.mp4"});
}

// True when `camera` projects like a pinhole camera without distortion, at the image corner.
bool projectsAsPinhole(const quorlis::Camera& camera) {
  const quorlis::Matrix3d k = camera.getIntrinsicMatrix();
  // With focal length 50 and centre (32, 24) this ray lands at 50 * -0.6 + 32 = 2 and 50 * -0.45 +
  // 24 = 1.5, close to the top left corner. Radial distortion grows with the distance from the
  // centre, where it would not show.
  const quorlis::Vector3d ray{-0.6, -0.45, 1.0};
  quorlis::PixelCoordinates pixel{};
  if (!camera.rayToPixel(ray, pixel)) return false;
  // The expected pixel comes from the camera's own matrix, so the test holds for any focal length
  // and centre, without skew. A ray the camera cannot project has already counted as not pinhole.
  return std::abs(pixel.x - (k[0][0] * ray.x + k[0][2])) < 1e-6 &&
         std::abs(pixel.y - (k[1][1] * ray.y + k[1][2])) < 1e-6;
}

TEST_F(EurocDelivery, AuxiliaryRgbFramesFollowTheFramesFed) {
  struct Case {
    const char* name;
    std::string cameraMembers;
    std::string yaml;
    bool pinhole;  // the RGB frame's camera
  };
  // The same distortion appears twice: without undistortion the frame's camera must keep it, and
  // with undistortion the frame must come with a pinhole camera.
  const std::vector<Case> cases = {
      {"as recorded", "", "", true},
      {"distorted, as recorded", R"(,"distortionCoefficients":[0.2,0.05,0,0,0,0,0,0])", "", false},
      {"distorted, undistorted", R"(,"distortionCoefficients":[0.2,0.05,0,0,0,0,0,0])",
       "undistortRgbFrames: true\nundistortEnabled: true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TemporaryDirectory withRgb;
    writeRgbRecording(folder(), withRgb, c.cameraMembers);
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(withRgb.path(),
                                 quorlis::Vio::builder().setConfigurationYAML(c.yaml))
            .build();
    std::size_t withImage = 0;
    std::size_t outputs = 0;
    std::size_t stereoFrames = 0;
    // Collects addresses, so it tells camera objects apart by identity and not by their
    // parameters. The pointers own nothing and are used while the replay still exists.
    std::set<const quorlis::Camera*> rgbCameras;
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const quorlis::VioOutput> output, const FrameList& frames) {
          ++outputs;
          // The RGB frame comes first; the camera frames follow unless the output came after its
          // frame set left the five kept ones.
          ASSERT_TRUE(frames.size() == 3u || frames.size() == 1u) << frames.size();
          stereoFrames += frames.size() == 3u;
          const quorlis::Frame& rgb = *frames[0];
          EXPECT_EQ(rgb.index, 2);
          ASSERT_TRUE(rgb.cameraPose.camera);
          rgbCameras.insert(rgb.cameraPose.camera.get());
          // An RGB frame may come without an image and is then not counted; the check after the
          // replay requires that this never happened.
          if (!rgb.image) return;
          ++withImage;
          ASSERT_EQ(rgb.image->getWidth(), 64);
          ASSERT_EQ(rgb.image->getHeight(), 48);
          // The frame of the output's tag: tags count the frames fed from 1. Undistortion keeps
          // a uniform image's level at the centre.
          const cv::Mat pixels = rgb.image->asOpenCV();
          // Row 24, column 32 is the centre of the 64x48 image. The column is multiplied by the
          // channel count to get a byte offset, and the first channel is enough because the frames
          // are grey.
          const int level = pixels.ptr<std::uint8_t>(24)[32 * pixels.channels()];
          // Tag 31 belongs to frame 30 of the video, whose level is 60. The tolerance leaves room
          // for rounding in the colour conversion.
          EXPECT_NEAR(level, 2 * (output->tag - 1), 2) << output->tag;
        });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_GT(outputs, 50u);
    EXPECT_GT(stereoFrames, outputs / 2);
    EXPECT_EQ(withImage, outputs);
    // One camera for every RGB frame: the calibrated one, or the undistorted frames' pinhole.
    ASSERT_EQ(rgbCameras.size(), 1u);
    EXPECT_EQ(projectsAsPinhole(**rgbCameras.begin()), c.pinhole);
  }
}

// The 30 s feature flight, fed through the feature input while recording, replays into the same
// outputs.
TEST(FeatureFlightReplay, RecordedFeatureInputsReplayIntoTheSameOutputs) {
  const std::string flight = "euroc-v101-features-30s";
  QUORLIS_REQUIRE_SHARED_DATA(flight);
  const std::string folder = test_support::sharedDataPath(flight);
  const std::string calibration = replay_test::readText(folder + "/calibration.json");
  const std::string yaml = kLiveDelivery + "useStereo: false\nuseEkfInit: false\n";
  const auto imu = test_support::readEurocImu(folder + "/imu.csv");
  // Groups the feature rows into frames by time stamp. The map also sorts the frames by time,
  // whatever the order of the file, while the features of one frame keep their file order.
  std::map<std::int64_t, std::vector<api::MonoFeature>> frames;
  for (const test_support::EurocFeatureRow& row :
       test_support::readEurocFeatures(folder + "/features.csv")) {
    frames[row.stamp].push_back({row.trackId, row.x, row.y});
  }
  const nlohmann::json camera = nlohmann::json::parse(calibration).at("cameras").at(0);
  const int width = camera.at("imageWidth").get<int>();
  const int height = camera.at("imageHeight").get<int>();

  test_support::TemporaryDirectory recording;
  std::vector<Kept> live;
  {
    // The engine lives in an inner scope because destroying it delivers the outputs still queued.
    // Only after that is `live` complete and no longer written by the output thread.
    std::unique_ptr<quorlis::Vio> built = quorlis::Vio::builder()
                                              .setCalibrationJSON(calibration)
                                              .setConfigurationYAML(yaml)
                                              .setRecordingFolder(recording.path())
                                              .build();
    auto& vio = dynamic_cast<api::InternalAPI&>(*built);
    vio.setOutputCallback(
        [&live](std::shared_ptr<const quorlis::VioOutput> output) { live.push_back(keep(*output)); });
    const std::int64_t origin = imu.front().stamp;
    auto frame = frames.begin();
    for (const test_support::EurocImuRow& row : imu) {
      const double t = test_support::secondsSince(row.stamp, origin);
      vio.addGyro(t, {row.gyroscope.x(), row.gyroscope.y(), row.gyroscope.z()});
      vio.addAcc(t, {row.accelerometer.x(), row.accelerometer.y(), row.accelerometer.z()});
      // A frame is fed after the first IMU sample that is not earlier than it: with samples at 0,
      // 5 and 10 ms, a frame at 7 ms follows the sample at 10 ms. Each frame is fed once, and
      // frames after the last sample are not fed.
      for (; frame != frames.end() && frame->first <= row.stamp; ++frame) {
        vio.addFrameFeatures(test_support::secondsSince(frame->first, origin), width, height,
                             frame->second.data(), frame->second.size(), 0);
      }
    }
  }
  ASSERT_GT(live.size(), 100u);

  std::vector<Kept> replayed;
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(recording.path(), quorlis::Vio::builder()).build();
  replay->setOutputCallback([&replayed](std::shared_ptr<const quorlis::VioOutput> output) {
    replayed.push_back(keep(*output));
  });
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
  // Checked before the loop, which runs over the live outputs and indexes the replayed ones with
  // the same i.
  ASSERT_EQ(replayed.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_TRUE(same(replayed[i], live[i])) << "output " << i;
  }
}

}  // namespace
