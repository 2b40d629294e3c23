// Whole calibration runs through quorlis::calibration::run over recording folders written here:
// blank frames at the recording's times with a corner cache of a known rig next to them, so that
// the run starts from exact corners plus known noise.
#include "wrappers/calibration/runner/run.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera/calibration_reader.h"
#include "camera/camera.h"
#include "parameters/command_line_parameters.h"
#include "tests/support/calibration_recording.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tests/wrappers/calibration/camera_phase/synthetic_rig.h"
#include "tests/wrappers/calibration/rendered_cameras.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/camera_phase/calibration_caches.h"
#include "wrappers/calibration/datasets/base_calibration_reader.h"
#include "wrappers/calibration/datasets/dataset_factory.h"
#include "wrappers/calibration/runner/calibration_output.h"

namespace {

using quorlis::calibration::Args;
using rigcal::testing_support::SyntheticRig;

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr double kSigma = 0.3;

// A recording folder of `frames` blank frames per camera at 20 Hz, no IMU.
void writeBlankRecording(const std::string& folder, int cameras, int frames) {
  std::filesystem::create_directories(folder);
  test_support::RecordingWriter writer(folder);
  for (int k = 0; k < frames; ++k) writer.addFrames(0.05 * k, std::vector<bool>(cameras, true));
  writer.writeJsonl();
  const std::vector<cv::Mat> blank(frames, cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)));
  for (int c = 0; c < cameras; ++c) test_support::writeVideo(writer.videoPath(c), blank);
}

// The rig's corners keyed by the dataset's own frame times (frame k of the rig at frame k).
rigcal::CalibCornerMap atFrameTimes(const SyntheticRig& rig,
                                    const std::vector<std::int64_t>& times) {
  rigcal::CalibCornerMap corners;
  for (const auto& [key, record] : rig.corners) {
    const std::size_t k = static_cast<std::size_t>(
        std::find(rig.times.begin(), rig.times.end(), key.frame_time_ns) - rig.times.begin());
    corners[{times.at(k), key.camera}] = record;
  }
  return corners;
}

struct RunOutput {
  std::string result;
  std::string out;
  nlohmann::json json;
};

RunOutput runCapturing(Args& args) {
  RunOutput run;
  testing::internal::CaptureStdout();
  try {
    run.result = quorlis::calibration::run(args);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  run.out = testing::internal::GetCapturedStdout();
  if (!run.result.empty()) run.json = nlohmann::json::parse(run.result);
  return run;
}

double meanReprojection(const nlohmann::json& report) {
  double sum = 0;
  std::size_t n = 0;
  for (const nlohmann::json& image : report["data"]) {
    for (const nlohmann::json& e : image["error_cam"]) {
      sum += e.get<double>();
      ++n;
    }
  }
  return sum / static_cast<double>(n);
}

Eigen::Matrix4d matrixOf(const nlohmann::json& rows) {
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m(r, c) = rows.at(r).at(c).get<double>();
  }
  return m;
}

struct RigCase {
  const char* name;
  const char* cam_model;
  rigcal::AlignedVector<rigcal::AnyCameraModel> lenses;
  // How far apart (relative) two runs from different starts may end.
  double repeatTolerance;
};

class CalibrationRunTest : public ::testing::Test {
 protected:
  // A recording folder whose name holds quotes, a "$" and blanks, with a corner cache of `rig`
  // in the work folder; returns the arguments of a visual-only run over it.
  Args prepare(const SyntheticRig& rig, int cameras) {
    const std::string folder = dir / "it's \"a $HOME\" rec";
    writeBlankRecording(folder, cameras, static_cast<int>(rig.times.size()));
    rigcal::LoadDatasetArgs load;
    load.dataset_path = folder;
    const std::vector<std::int64_t> times =
        quorlis::calibration::loadCalibrationDataset(load)->get_frame_timestamps();
    std::filesystem::create_directories(dir / "work");
    rigcal::saveCornerCache(dir / "work/detected_corners.cereal", atFrameTimes(rig, times), {});
    Args args;
    args.dataset_path = folder;
    args.calib_pattern_path = dir.write("pattern.json", rigcal::testing_support::kAprilGrid6x6);
    args.visual_only = true;
    args.work_folder = dir / "work";
    args.report_path = dir / "report.json";
    return args;
  }

  test_support::TemporaryDirectory dir;
  const rigcal::CalibrationPattern pattern{rigcal::testing_support::kAprilGrid6x6};
};

// Known noise: corners of a stereo rig plus σ = 0.3 px. The intrinsics and the extrinsic come
// back within 0.5 %, 1 mm and 0.1°, the mean reprojection error is σ √(π/2) within 10 %, and a
// second run over both caches reaches the same minimum (the rational model: a neighbouring one).
TEST_F(CalibrationRunTest, StereoRigsFromCachedNoisyCorners) {
  // The rational model has no single minimum here: its numerator and denominator can share a
  // root (a pole cancelled by a zero) at any squared radius the corners cover, and each such pair
  // is a narrow minimum of its own that absorbs the noise of the corners at that radius. Runs
  // from different starts (the initial intrinsics come from pose searches seeded with the clock
  // in seconds; one pair in three to five) end in different ones, some 2e-5 to 1.4e-4
  // (relative) apart, their mean reprojection up to 6e-5 px; the other models have one minimum.
  const std::vector<RigCase> cases = {
      {"euroc lenses as pinhole-radtan4", "pinhole-radtan4",
       {rigcal::testing_support::eurocLens(0), rigcal::testing_support::eurocLens(1)}, 1e-8},
      {"euroc lenses as pinhole-radtan8", "pinhole-radtan8",
       {rigcal::testing_support::eurocLens(0), rigcal::testing_support::eurocLens(1)}, 1e-3},
      {"fisheye lenses as kb4", "kb4",
       {rigcal::testing_support::fisheyeLens(0), rigcal::testing_support::fisheyeLens(1)}, 1e-8},
  };
  for (const RigCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "work");
    const SyntheticRig rig = rigcal::testing_support::makeRig(pattern, c.lenses, 40, kSigma, 11);
    Args args = prepare(rig, 2);
    args.cam_model = c.cam_model;
    // The initial intrinsics are not cached and come from pose searches seeded by the clock, so
    // two runs start apart: both must reach the minimum itself to agree.
    args.stop_threshold = 1e-14;
    args.cam_iterations = 200;
    const RunOutput first = runCapturing(args);
    ASSERT_FALSE(first.result.empty()) << first.out;
    EXPECT_NE(first.out.find("Loaded detected corners from: "), std::string::npos);
    EXPECT_NE(first.out.find("Saved initial camera poses to: "), std::string::npos);
    EXPECT_NE(first.out.find("Skipping IMU-camera extrinsics calibration."), std::string::npos);
    ASSERT_EQ(first.json.size(), 2u);
    EXPECT_EQ(first.json.begin().key(), "calibration");

    const nlohmann::json& cameras = first.json["calibration"]["cameras"];
    const char* keys[] = {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"};
    for (std::size_t i = 0; i < 2; ++i) {
      Eigen::VectorXd truth;
      rig.truth.camera_models[i].getParameters(truth);
      for (int k = 0; k < 4; ++k) {
        const double estimate = cameras[i][keys[k]].get<double>();
        std::printf("%s camera %zu %s %.3f (true %.3f, %.3f %%)\n", c.name, i, keys[k], estimate,
                    truth[k], 100 * (estimate - truth[k]) / truth[k]);
        EXPECT_NEAR(estimate, truth[k], 0.005 * truth[k]) << keys[k];
      }
    }
    const Eigen::Matrix4d T_c1_i = matrixOf(cameras[1]["imuToCamera"]);
    const util::SE3 T_i_c1 =
        util::SE3(util::SO3::fromRotationMatrix(T_c1_i.topLeftCorner<3, 3>()),
                  T_c1_i.topRightCorner<3, 1>())
            .inverse();
    const double position = (T_i_c1.translation() - rig.truth.T_i_c[1].translation()).norm();
    const double angle = rigcal::testing_support::rotationAngle(T_i_c1, rig.truth.T_i_c[1]);
    const double mean = meanReprojection(first.json["report"]);
    std::printf("%s: extrinsic %.3f mm %.4f deg, mean reprojection %.4f px (noise %.4f px)\n",
                c.name, 1000 * position, angle * 180 / M_PI, mean, kSigma * std::sqrt(M_PI / 2));
    EXPECT_LT(position, 0.001);
    EXPECT_LT(angle, 0.1 * M_PI / 180);
    EXPECT_NEAR(mean, kSigma * std::sqrt(M_PI / 2), 0.1 * kSigma * std::sqrt(M_PI / 2));

    // The pose searches of the initial intrinsics draw from a sampler seeded with the clock's
    // seconds: the second run starts in another second.
    const std::time_t firstSecond = std::time(nullptr);
    while (std::time(nullptr) == firstSecond) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Args again = prepare(rig, 2);
    std::filesystem::remove(dir / "work/detected_corners.cereal");
    rigcal::LoadDatasetArgs load;
    load.dataset_path = again.dataset_path;
    rigcal::saveCornerCache(
        dir / "work/detected_corners.cereal",
        atFrameTimes(rig, quorlis::calibration::loadCalibrationDataset(load)->get_frame_timestamps()),
        {});
    again.cam_model = c.cam_model;
    again.stop_threshold = args.stop_threshold;
    again.cam_iterations = args.cam_iterations;
    const RunOutput second = runCapturing(again);
    EXPECT_NE(second.out.find("Loaded initial poses from:    "), std::string::npos);
    const nlohmann::json& repeated = second.json["calibration"]["cameras"];
    double largest = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      for (const char* key : keys) {
        const double value = cameras[i][key].get<double>();
        largest = std::max(largest, std::abs(repeated[i][key].get<double>() - value) / value);
      }
      const Eigen::Matrix4d a = matrixOf(repeated[i]["imuToCamera"]);
      const Eigen::Matrix4d b = matrixOf(cameras[i]["imuToCamera"]);
      largest = std::max(largest, (a - b).cwiseAbs().maxCoeff());
    }
    const double meanAgain = meanReprojection(second.json["report"]);
    std::printf("%s: second run from both caches differs by %.3g (relative), its mean "
                "reprojection by %.3g px\n",
                c.name, largest, std::abs(meanAgain - mean));
    // At the minimum itself both runs end some 1e-12 to 2e-9 apart: over 104 pairs of starts the
    // largest differences were 1.97e-9 (kb4) and 5.0e-10 (pinhole-radtan4), as far as the
    // convergence test at a change of 1e-14 px lets the weakest direction settle.
    EXPECT_LT(largest, c.repeatTolerance);
    EXPECT_NEAR(meanAgain, mean, c.repeatTolerance * mean);
  }
}

// The run's own lines: the phase header, one step that converges at once ("Iteration 1/70."),
// the hint-free visual-only end; the result written to the work folder and the report file.
TEST_F(CalibrationRunTest, DriverStopsAfterAConvergedStepAndWritesBothFiles) {
  const SyntheticRig rig = rigcal::testing_support::makeRig(
      pattern, {rigcal::testing_support::eurocLens(0), rigcal::testing_support::eurocLens(1)}, 12,
      kSigma, 12);
  Args args = prepare(rig, 2);
  args.cam_model = "pinhole-radtan4";
  args.stop_threshold = 1e9;
  const RunOutput run = runCapturing(args);
  EXPECT_NE(run.out.find("\n--- Camera calibration phase\n"), std::string::npos);
  EXPECT_NE(run.out.find("\rIteration 1/70. Mean reprojection error: "), std::string::npos);
  EXPECT_EQ(run.out.find("Iteration 2/70."), std::string::npos);
  EXPECT_EQ(run.out.find("time-synchronized"), std::string::npos);
  std::ifstream calibration(dir / "work/output/calibration.json");
  EXPECT_EQ(nlohmann::json::parse(calibration), run.json["calibration"]);
  std::ifstream report(dir / "report.json");
  EXPECT_EQ(nlohmann::json::parse(report), run.json["report"]);
  for (const auto& [key, value] : run.json["report"]["data"][0].items()) {
    EXPECT_EQ(key.find("cam_imu"), std::string::npos) << key;
  }

  // Not visual-only over a recording without IMU samples: the phase header, the
  // time-synchronisation hint unless a shift or the offset estimate is asked for, then the hint
  // to run visual-only, before anything is written.
  // (A frame shift would move the frame times away from the corner cache's: the flag is used.)
  for (const bool estimateOffset : {false, true}) {
    Args imu = prepare(rig, 2);
    imu.visual_only = false;
    imu.cam_model = "pinhole-radtan4";
    imu.opt_cam_time_offset = estimateOffset;
    testing::internal::CaptureStdout();
    try {
      quorlis::calibration::run(imu);
      testing::internal::GetCapturedStdout();
      FAIL();
    } catch (const std::runtime_error& error) {
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_STREQ(error.what(), "Quorlis ERROR: No IMU data found. Use `--visual_only`.");
      EXPECT_NE(out.find("\n--- IMU-camera extrinsics calibration phase\n"), std::string::npos);
      EXPECT_EQ(out.find("Assuming the camera and IMU sensors are time-synchronized.") !=
                    std::string::npos,
                !estimateOffset);
    }
  }
}

// One camera as an mp4 file: the run is made visual-only with the 0.05 m default pattern.
TEST_F(CalibrationRunTest, VideoFileRunsVisualOnlyWithTheDefaultPattern) {
  const std::string video = dir / "clip $1 'x'.mp4";
  const std::vector<cv::Mat> blank(30, cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)));
  test_support::writeVideo(video, blank, 10, test_support::VideoCodec::kLossy);
  const rigcal::CalibrationPattern defaultPattern(
      R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
  SyntheticRig rig = rigcal::testing_support::makeRig(
      defaultPattern, {rigcal::testing_support::eurocLens(0)}, 30, kSigma, 13);
  // Frame i of a video file is at i x 100 ms; the rig's boards stand closer for the small tags.
  rigcal::LoadDatasetArgs load;
  load.dataset_path = video;
  const std::vector<std::int64_t> times =
      quorlis::calibration::loadCalibrationDataset(load)->get_frame_timestamps();
  std::filesystem::create_directories(dir / "work");
  rigcal::saveCornerCache(dir / "work/detected_corners.cereal", atFrameTimes(rig, times), {});
  Args args;
  args.dataset_path = video;
  args.cam_model = "pinhole-radtan4";
  args.work_folder = dir / "work";
  const RunOutput run = runCapturing(args);
  EXPECT_TRUE(args.visual_only);
  EXPECT_FLOAT_EQ(args.tag_size, 0.05f);
  EXPECT_NE(run.out.find("Enabling visual-only calibration mode."), std::string::npos);
  ASSERT_FALSE(run.result.empty()) << run.out;
  Eigen::VectorXd truth;
  rig.truth.camera_models[0].getParameters(truth);
  EXPECT_NEAR(run.json["calibration"]["cameras"][0]["focalLengthX"].get<double>(), truth[0],
              0.005 * truth[0]);
}

TEST_F(CalibrationRunTest, MissingDatasetAndNoCornersGiveAnEmptyResult) {
  Args missing;
  missing.dataset_path = dir / "absent";
  testing::internal::CaptureStderr();
  const RunOutput none = runCapturing(missing);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(none.result, "");
  EXPECT_EQ(none.out.find("--- Camera calibration phase"), std::string::npos);

  const std::string folder = dir / "blank";
  writeBlankRecording(folder, 1, 3);
  Args blank;
  blank.dataset_path = folder;
  blank.calib_pattern_path = dir.write("pattern.json", rigcal::testing_support::kAprilGrid6x6);
  blank.visual_only = true;
  blank.work_folder = dir / "work";
  blank.report_path = dir / "report.json";
  const RunOutput aborted = runCapturing(blank);
  EXPECT_EQ(aborted.result, "");
  EXPECT_NE(aborted.out.find("Failed to detect any corners.\nAborting.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "work/output"));
  EXPECT_FALSE(std::filesystem::exists(dir / "report.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "work/detected_corners.cereal"));
}

TEST_F(CalibrationRunTest, UnwritableOutputAndDamagedCacheFailNamingTheFile) {
  const SyntheticRig rig = rigcal::testing_support::makeRig(
      pattern, {rigcal::testing_support::eurocLens(0), rigcal::testing_support::eurocLens(1)}, 12,
      kSigma, 14);
  Args args = prepare(rig, 2);
  args.output = dir / "missing/calibration.json";
  testing::internal::CaptureStdout();
  try {
    quorlis::calibration::run(args);
    testing::internal::GetCapturedStdout();
    FAIL();
  } catch (const std::runtime_error& error) {
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(error.what()),
              "Quorlis ERROR: Cannot open " + args.output + " for writing.");
  }

  Args damaged = prepare(rig, 2);
  std::filesystem::resize_file(dir / "work/detected_corners.cereal", 100);
  testing::internal::CaptureStdout();
  try {
    quorlis::calibration::run(damaged);
    testing::internal::GetCapturedStdout();
    FAIL();
  } catch (const std::runtime_error& error) {
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(error.what()).rfind("Quorlis ERROR: " + dir / "work/detected_corners.cereal" +
                                                  ": Failed to read ",
                                              0),
              0u)
        << error.what();
  }
}

// Known answer: AprilGrid views rendered through two engine cameras of a stereo rig, written as
// a recording folder and calibrated from the images. The intrinsics within 0.5 %, every ray the
// board covered within 0.2 px of the true model's pixel, the extrinsic within 1 mm and 0.1°, the
// mean reprojection error at most 1.2 x the mean detection error against the true pixels.
enum class RenderedRig { kEurocRadtan4, kEurocRadtan8, kFisheyeKb4 };

void calibrateRenderedRig(const test_support::TemporaryDirectory& dir, RenderedRig which) {
  const test_support::StereoRig euroc = test_support::eurocStereoRig();
  const std::vector<test_support::RenderedCamera> rendered = test_support::renderedCameras();
  const Eigen::Matrix4d eurocC1C0 = euroc.imuToCamera[1] * euroc.imuToCamera[0].inverse();
  Eigen::Matrix4d fisheyeC1C0 = Eigen::Matrix4d::Identity();
  fisheyeC1C0.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
  fisheyeC1C0.topRightCorner<3, 1>() = Eigen::Vector3d(-0.12, 0.003, 0.002);
  // The board 0.5 to 1.6 m from the EuRoC lenses (f 458 px), proportionally nearer the fisheye
  // (f 280 px), so that its tags span about 25 pixels or more. On smaller tags the sub-pixel
  // search, whose window is at least 3 pixels half-size, reaches past the tags' black border
  // into the data cells and drifts by 1 to 3 pixels (a third of the corners where the border is
  // narrower than the window, none where it is 1.5 windows wide).
  struct Case {
    const char* cam_model;
    const test_support::RenderedCamera* cameras[2];
    Eigen::Matrix4d c1c0;
    double nearest, farthest;
  };
  const std::vector<Case> cases = {
      {"pinhole-radtan4", {&rendered[0], &rendered[1]}, eurocC1C0, 0.5, 1.6},
      {"pinhole-radtan8", {&rendered[0], &rendered[1]}, eurocC1C0, 0.5, 1.6},
      {"kb4", {&rendered[3], &rendered[3]}, fisheyeC1C0, 0.3, 1.0},
  };
  const test_support::CalibrationBoard board = test_support::aprilGridBoard(6, 6, 0.088, 0.3);
  // 80 views, each pixel averaged over 3 x 3 samples: with 40 views the rays at the edge of the
  // covered area, seen by few views, ended up to 0.27 px off for some board poses.
  constexpr int kViews = 80;
  constexpr int kSamplesPerAxis = 3;
  {
    const Case& c = cases[static_cast<std::size_t>(which)];
    SCOPED_TRACE(c.cam_model);
    std::mt19937 random(31);
    Eigen::Isometry3d c1c0(c.c1c0);
    std::vector<cv::Mat> images[2];
    std::vector<Eigen::Isometry3d> boardPoses[2];
    // The rays of each camera once for all its views (the fisheye rig is one camera twice).
    const test_support::CameraRays leftRays(*c.cameras[0]->camera, kSamplesPerAxis);
    const std::unique_ptr<const test_support::CameraRays> rightRays =
        c.cameras[1] == c.cameras[0] ? nullptr
                                     : std::make_unique<const test_support::CameraRays>(
                                           *c.cameras[1]->camera, kSamplesPerAxis);
    const test_support::CameraRays* rays[2] = {&leftRays, rightRays ? rightRays.get() : &leftRays};
    for (int v = 0; v < kViews; ++v) {
      const Eigen::Isometry3d pose =
          test_support::randomBoardPose(random, board, c.nearest, c.farthest, 50.0);
      boardPoses[0].push_back(pose);
      boardPoses[1].push_back(c1c0 * pose);
      for (int cam = 0; cam < 2; ++cam) {
        images[cam].push_back(test_support::renderBoard(board, boardPoses[cam].back(), *rays[cam],
                                                        500 + 2 * v + cam));
      }
    }
    const std::string folder = dir / (std::string("rendered ") + c.cam_model);
    std::filesystem::create_directories(folder);
    test_support::RecordingWriter writer(folder);
    for (int v = 0; v < kViews; ++v) writer.addFrames(0.05 * v, {true, true});
    writer.writeJsonl();
    for (int cam = 0; cam < 2; ++cam) test_support::writeVideo(writer.videoPath(cam), images[cam]);

    std::filesystem::remove_all(dir / "work");
    Args args;
    args.dataset_path = folder;
    args.cam_model = c.cam_model;
    args.calib_pattern_path = dir.write("pattern.json", rigcal::testing_support::kAprilGrid6x6);
    args.visual_only = true;
    args.work_folder = dir / "work";
    const RunOutput run = runCapturing(args);
    ASSERT_FALSE(run.result.empty()) << run.out;
    const nlohmann::json& cameras = run.json["calibration"]["cameras"];

    // The estimated models, read back the way the tool reads a calibration.json.
    rigcal::Calibration<double> estimate;
    std::istringstream text(run.json["calibration"].dump());
    quorlis::calibration::readBaseCalibration(text, "estimate", estimate);
    const char* keys[] = {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"};
    double detectionSum = 0, worstRay = 0;
    std::size_t detections = 0;
    for (int cam = 0; cam < 2; ++cam) {
      Eigen::VectorXd truth;
      c.cameras[cam]->model.getParameters(truth);
      for (int k = 0; k < 4; ++k) {
        const double value = cameras[cam][keys[k]].get<double>();
        std::printf("rendered %s camera %d %s %.3f (true %.3f, %.3f %%)\n", c.cam_model, cam,
                    keys[k], value, truth[k], 100 * (value / truth[k] - 1));
        EXPECT_NEAR(value, truth[k], 0.005 * truth[k]) << keys[k];
      }
      for (const nlohmann::json& image : run.json["report"]["data"]) {
        if (image["camera_ind"] != cam) continue;
        const std::size_t frame = image["frame_ind"].get<std::size_t>();
        const auto truePixels =
            test_support::boardCornerPixels(board, boardPoses[cam].at(frame),
                                            test_support::View{*c.cameras[cam]->camera,
                                                               Eigen::Isometry3d::Identity()});
        for (std::size_t n = 0; n < image["corner_ids"].size(); ++n) {
          const std::size_t id = image["corner_ids"][n].get<std::size_t>();
          ASSERT_TRUE(truePixels.at(id).has_value());
          const Eigen::Vector2d truePixel = *truePixels[id];
          const Eigen::Vector2d detected(image["detected_px"][n].get<double>(),
                                         image["detected_py"][n].get<double>());
          detectionSum += (detected - truePixel).norm();
          ++detections;
          Eigen::Vector3d ray;
          ASSERT_TRUE(c.cameras[cam]->model.visit(
              [&](const auto& model) { return model.unproject(truePixel, ray); }));
          Eigen::Vector2d pixel;
          ASSERT_TRUE(estimate.camera_models[cam].visit(
              [&](const auto& model) { return model.project(ray.homogeneous(), pixel); }));
          worstRay = std::max(worstRay, (pixel - truePixel).norm());
        }
      }
    }
    const Eigen::Matrix4d T_c1_c0 = matrixOf(cameras[1]["imuToCamera"]);
    const double position = (T_c1_c0.topRightCorner<3, 1>() - c.c1c0.topRightCorner<3, 1>()).norm();
    const double angle = Eigen::AngleAxisd(T_c1_c0.topLeftCorner<3, 3>().transpose() *
                                           c.c1c0.topLeftCorner<3, 3>())
                             .angle();
    const double meanDetection = detectionSum / static_cast<double>(detections);
    const double mean = meanReprojection(run.json["report"]);
    std::printf("rendered %s: worst covered ray %.3f px, extrinsic %.3f mm %.4f deg, mean "
                "reprojection %.4f px, mean detection error %.4f px (%zu corners)\n",
                c.cam_model, worstRay, 1000 * position, angle * 180 / M_PI, mean, meanDetection,
                detections);
    // Over the board poses of four seeds the worst covered ray is 0.04-0.13 px, the intrinsics
    // within 0.025 %, the extrinsic within 0.06 mm and 0.01°, the mean reprojection error
    // 0.99-1.01 times the mean detection error.
    EXPECT_LT(worstRay, 0.2);
    EXPECT_LT(position, 0.001);
    EXPECT_LT(angle, 0.1 * M_PI / 180);
    EXPECT_LE(mean, 1.2 * meanDetection);
  }
}

TEST_F(CalibrationRunTest, RenderedEurocRigAsRadtan4) {
  calibrateRenderedRig(dir, RenderedRig::kEurocRadtan4);
}
TEST_F(CalibrationRunTest, RenderedEurocRigAsRadtan8) {
  calibrateRenderedRig(dir, RenderedRig::kEurocRadtan8);
}
TEST_F(CalibrationRunTest, RenderedFisheyeRigAsKb4) {
  calibrateRenderedRig(dir, RenderedRig::kFisheyeKb4);
}

// The real chessboard pairs as a recording folder, calibrated by the tool and, on the tool's own
// detected corners, by OpenCV's stereo calibration: RMS, focal lengths and baseline agree.
TEST_F(CalibrationRunTest, RealChessboardAgreesWithOpenCvStereoCalibration) {
  QUORLIS_REQUIRE_SHARED_DATA("chessboard-stereo-640x480");
  const int numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14};
  const std::string folder = dir / "chessboard";
  std::filesystem::create_directories(folder);
  test_support::RecordingWriter writer(folder);
  std::vector<cv::Mat> left, right;
  for (std::size_t k = 0; k < std::size(numbers); ++k) {
    char name[32];
    for (const char* side : {"left", "right"}) {
      std::snprintf(name, sizeof name, "%s%02d.jpg", side, numbers[k]);
      const cv::Mat grey = cv::imread(
          test_support::sharedDataPath("chessboard-stereo-640x480/") + name, cv::IMREAD_GRAYSCALE);
      ASSERT_FALSE(grey.empty()) << name;
      (side[0] == 'l' ? left : right).push_back(grey);
    }
    writer.addFrames(0.05 * static_cast<double>(k), {true, true});
  }
  writer.writeJsonl();
  test_support::writeVideo(writer.videoPath(0), left);
  test_support::writeVideo(writer.videoPath(1), right);

  struct ModelCase {
    const char* cam_model;
    int flags;
  };
  for (const ModelCase& c : {ModelCase{"pinhole-radtan4", cv::CALIB_FIX_K3},
                             ModelCase{"pinhole-radtan8", cv::CALIB_RATIONAL_MODEL}}) {
    SCOPED_TRACE(c.cam_model);
    std::filesystem::remove(dir / "work/init_poses.cereal");
    Args args;
    args.dataset_path = folder;
    args.cam_model = c.cam_model;
    args.pattern_type = "checkerboard-9x6";
    args.tag_size = 0.025f;
    args.visual_only = true;
    args.work_folder = dir / "work";
    const RunOutput run = runCapturing(args);
    ASSERT_FALSE(run.result.empty()) << run.out;
    const nlohmann::json& cameras = run.json["calibration"]["cameras"];
    double squares = 0, sum = 0;
    std::size_t n = 0;
    for (const nlohmann::json& image : run.json["report"]["data"]) {
      for (const nlohmann::json& e : image["error_cam"]) {
        squares += e.get<double>() * e.get<double>();
        sum += e.get<double>();
        ++n;
      }
    }
    const double toolRms = std::sqrt(squares / static_cast<double>(n));
    const Eigen::Matrix4d T_c1_c0 = matrixOf(cameras[1]["imuToCamera"]);
    const double toolBaseline = T_c1_c0.topRightCorner<3, 1>().norm();

    // OpenCV on the tool's corners of the frames both cameras saw whole.
    rigcal::CalibCornerMap detected, rejected;
    rigcal::LoadDatasetArgs load;
    load.dataset_path = folder;
    const std::vector<std::int64_t> times =
        quorlis::calibration::loadCalibrationDataset(load)->get_frame_timestamps();
    rigcal::CacheLimits limits{54, 2, &times};
    ASSERT_TRUE(rigcal::loadCornerCache(dir / "work/detected_corners.cereal", limits, detected,
                                        rejected));
    const rigcal::CalibrationPattern board(args.pattern_json);
    std::vector<std::vector<cv::Point3f>> objects;
    std::vector<std::vector<cv::Point2f>> points[2];
    for (const std::int64_t t : times) {
      const auto a = detected.find({t, 0}), b = detected.find({t, 1});
      if (a == detected.end() || b == detected.end() || a->second.corners.size() != 54 ||
          b->second.corners.size() != 54) {
        continue;
      }
      std::vector<cv::Point3f> object;
      for (int id : a->second.corner_ids) {
        const Eigen::Vector4d& p = board.corner_pos_3d[static_cast<std::size_t>(id)];
        object.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), 0.0f);
      }
      objects.push_back(object);
      for (int cam = 0; cam < 2; ++cam) {
        const rigcal::CalibCornerData& record = (cam == 0 ? a : b)->second;
        ASSERT_EQ(record.corner_ids, a->second.corner_ids);
        std::vector<cv::Point2f> image;
        for (const Eigen::Vector2d& corner : record.corners) {
          image.emplace_back(static_cast<float>(corner.x()), static_cast<float>(corner.y()));
        }
        points[cam].push_back(image);
      }
    }
    cv::Mat K[2], D[2];
    for (int cam = 0; cam < 2; ++cam) {
      std::vector<cv::Mat> rvecs, tvecs;
      cv::calibrateCamera(objects, points[cam], cv::Size(640, 480), K[cam], D[cam], rvecs, tvecs,
                          c.flags);
    }
    cv::Mat R, T, E, F;
    const double cvRms = cv::stereoCalibrate(objects, points[0], points[1], K[0], D[0], K[1], D[1],
                                             cv::Size(640, 480), R, T, E, F,
                                             c.flags | cv::CALIB_USE_INTRINSIC_GUESS);
    const double cvBaseline = cv::norm(T);
    std::printf("%s over %zu pairs: tool RMS %.4f px, mean %.4f px, fx %.3f / %.3f, fy %.3f / "
                "%.3f, baseline %.3f mm; OpenCV RMS %.4f px, fx %.3f / %.3f, fy %.3f / %.3f, "
                "baseline %.3f mm\n",
                c.cam_model, objects.size(), toolRms, sum / static_cast<double>(n),
                cameras[0]["focalLengthX"].get<double>(), cameras[1]["focalLengthX"].get<double>(),
                cameras[0]["focalLengthY"].get<double>(), cameras[1]["focalLengthY"].get<double>(),
                1000 * toolBaseline, cvRms, K[0].at<double>(0, 0), K[1].at<double>(0, 0),
                K[0].at<double>(1, 1), K[1].at<double>(1, 1), 1000 * cvBaseline);
    EXPECT_NEAR(toolRms, cvRms, 0.02 * cvRms);
    for (int cam = 0; cam < 2; ++cam) {
      EXPECT_NEAR(cameras[cam]["focalLengthX"].get<double>(), K[cam].at<double>(0, 0),
                  0.005 * K[cam].at<double>(0, 0));
      EXPECT_NEAR(cameras[cam]["focalLengthY"].get<double>(), K[cam].at<double>(1, 1),
                  0.005 * K[cam].at<double>(1, 1));
    }
    EXPECT_NEAR(toolBaseline, cvBaseline, 0.0005);
  }
}

// calibration.json as the engine reads it projects like the tool's own models.
TEST(CalibrationJsonReadbackTest, EngineCamerasProjectLikeTheToolsModels) {
  rigcal::PinholeRadtan8Camera<double>::VecN radtan;
  radtan << 458, 457, 367, 248, -0.28, 0.07, 0.0002, 0.00002, 0.001, 0.002, 0.003, 0.004;
  rigcal::Calibration<double> calibration;
  calibration.camera_models = {
      rigcal::AnyCameraModel(rigcal::PinholeCamera<double>(Eigen::Vector4d(500, 501, 320, 240))),
      rigcal::AnyCameraModel(rigcal::PinholeRadtan8Camera<double>(radtan)),
      rigcal::testing_support::fisheyeLens(0)};
  for (int i = 0; i < 3; ++i) {
    calibration.T_i_c.push_back(util::SE3(util::SO3::exp(Eigen::Vector3d(0.1 * i, 0, 0)),
                                          Eigen::Vector3d(0.1 * i, 0, 0)));
    calibration.image_sizes.push_back(Eigen::Vector2i(640, 480));
  }
  const nlohmann::json document = quorlis::calibration::calibrationToJson(
      calibration, &calibration, nullptr, 0.0);
  CommandLineParameters parameters(0, nullptr, true);
  std::istringstream stream(document.dump(4));
  api::readCalibrationJson(parameters, stream);
  ASSERT_EQ(parameters.cameras.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::unique_ptr<tracker::Camera> engine =
        tracker::createCamera(parameters.cameras[i], 640, 480);
    EXPECT_TRUE(parameters.cameras[i].imuToCamera.isApprox(
        calibration.T_i_c[i].inverse().matrix(), 1e-12));
    int checked = 0;
    for (double x = -0.4; x <= 0.4; x += 0.1) {
      for (double y = -0.3; y <= 0.3; y += 0.1) {
        const Eigen::Vector3d point(x, y, 1);
        Eigen::Vector2d tool, pixel;
        const bool valid = calibration.camera_models[i].visit(
            [&](const auto& model) { return model.project(point.homogeneous(), tool); });
        if (!valid || !engine->rayToPixel(point, pixel)) continue;
        EXPECT_LT((tool - pixel).norm(), 1e-9) << x << " " << y;
        ++checked;
      }
    }
    EXPECT_GT(checked, 50);
  }
}

}  // namespace
