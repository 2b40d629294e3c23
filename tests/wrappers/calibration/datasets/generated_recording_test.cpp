// A generated recording folder read end to end: two cameras of 640 x 480 at 20 Hz whose frames
// are distinct rendered patterns, a 200 Hz gyroscope and a 100 Hz accelerometer from the inertial
// simulator, ground-truth poses among other poses, a repeated frame time (whose second record
// lacks an image), a missing image and a base calibration.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/calibration_recording.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/temporary_directory.h"
#include "tests/wrappers/calibration/datasets/video_fixtures.h"
#include "wrappers/calibration/datasets/dataset_factory.h"

namespace {

using calibration_test::isShiftedGrey;
using Times = std::vector<std::int64_t>;

constexpr double kStart = 1000.0;           // the recording's clock at the first frame, s
constexpr double kImuStart = kStart - 0.1;  // the IMU starts earlier: it sets the time base
constexpr int kCameras = 2;
const cv::Size kImageSize(640, 480);

// Frame, IMU and pose times count from the first IMU pair.
std::int64_t datasetTime(double recordedTime) {
  // Subtracts before scaling and truncates toward zero, so the first frame gives (1000.0 - 999.9)
  // * 1e9, cut to 100000000. The tests compare for equality, so the arithmetic has to match the
  // dataset's to the last nanosecond.
  return static_cast<std::int64_t>((recordedTime - kImuStart) * 1e9);
}

struct FramesRecord {
  double time;
  std::array<bool, kCameras> hasImage;
  std::array<cv::Mat, kCameras> images;  // where hasImage
};

// Generates the data, writes it as a recording folder and keeps what was written as the
// expectation for the tests. The constructor does all of this; load then reads the folder back, so
// dir has to live as long as datasets are loaded from it.
struct Recording {
  test_support::TemporaryDirectory dir;
  std::vector<FramesRecord> records;
  // Written times and values.
  std::vector<std::pair<double, Eigen::Vector3d>> gyroscope, accelerometer;
  std::vector<double> truthTimes;
  std::vector<Eigen::Quaterniond> truthOrientations;
  std::vector<Eigen::Vector3d> truthPositions;

  Recording() {
    const test_support::RockingLoopTrajectory trajectory;
    test_support::ImuModel model;
    model.rate = 200;
    for (const auto& s : test_support::simulateImu(trajectory, model, 0, 1.1)) {
      gyroscope.emplace_back(kImuStart + s.time, s.gyroscope);
    }
    // The same trajectory and span at half the rate: accelerometer samples lie 10 ms apart and
    // gyroscope samples 5 ms, so the dataset has to interpolate.
    model.rate = 100;
    for (const auto& s : test_support::simulateImu(trajectory, model, 0, 1.1)) {
      accelerometer.emplace_back(kImuStart + s.time, s.accelerometer);
    }

    // Each camera's frames are windows moving over one rendered image.
    std::array<cv::Mat, kCameras> canvas;
    for (int c = 0; c < kCameras; ++c) {
      // The canvas is 64 pixels larger both ways, which leaves room for the window offsets of 0 to
      // 63 below.
      canvas[c] = test_support::blobImage(kImageSize + cv::Size(64, 64), 11 + c);
    }
    for (int k = 0; k < 20; ++k) {
      records.push_back({kStart + 0.05 * k, {true, k != 5}, {}});
      // The repeat of frame 10 at 1000.5 s makes 21 records for 20 distinct times. Camera 1 has no
      // image in it, nor in frame 5.
      if (k == 10) records.push_back({kStart + 0.05 * k, {true, false}, {}});
    }
    for (std::size_t r = 0; r < records.size(); ++r) {
      for (int c = 0; c < kCameras; ++c) {
        if (!records[r].hasImage[c]) continue;
        // r runs to 20, so the x offset 3 r stays at 60 or less and is different for each record,
        // while y wraps: r = 13 gives 65 % 64 = 1.
        const cv::Point offset(static_cast<int>(r * 3 % 64), static_cast<int>(r * 5 % 64));
        records[r].images[c] = canvas[c](cv::Rect(offset, kImageSize)).clone();
      }
    }

    test_support::RecordingWriter writer(dir.path());
    for (const auto& [t, value] : gyroscope) writer.addGyroscope(t, value);
    for (const auto& [t, value] : accelerometer) writer.addAccelerometer(t, value);
    for (const FramesRecord& record : records) {
      writer.addFrames(record.time, {record.hasImage[0], record.hasImage[1]});
    }
    for (int k = 0; k <= 10; ++k) {
      const double t = kStart + 0.1 * k;
      const Eigen::Vector4d q = trajectory.worldToImuQuaternion(t - kImuStart);
      const Eigen::Vector3d p = trajectory.at(t - kImuStart).position;
      truthTimes.push_back(t);
      // Eigen's constructor takes w first, which is also the order of q.
      truthOrientations.emplace_back(q[0], q[1], q[2], q[3]);
      truthPositions.push_back(p);
      writer.addPose(t, "groundTruth", 2 * q, p);  // twice unit length: the dataset normalises
      // The same times under another name, with negated positions: picking poses without regard to
      // the name would show in the ground-truth test.
      writer.addPose(t, "vio", Eigen::Vector4d(1, 0, 0, 0), -p);
    }
    // A second ground-truth pose at a time already taken.
    writer.addPose(kStart + 0.5, "groundTruth", Eigen::Vector4d(1, 0, 0, 0), {9, 9, 9});
    // Samples, frames and poses were added kind by kind, so they are put in time order before the
    // file is written.
    writer.sortByTime();
    writer.writeJsonl();
    writer.writeCalibration(test_support::pinholeCalibrationJson(kCameras));

    for (int c = 0; c < kCameras; ++c) {
      std::vector<cv::Mat> video;
      for (const FramesRecord& record : records) {
        // The video holds the existing images back to back: 21 for camera 0, 19 for camera 1. A
        // frame's place in it therefore differs from its record index once an image is missing.
        if (record.hasImage[c]) video.push_back(record.images[c]);
      }
      // Camera 1 as raw grey frames: both ways of storing a video read back bit for bit.
      test_support::writeVideo(writer.videoPath(c), video, 20,
                               c == 1 ? test_support::VideoCodec::kUncompressed
                                      : test_support::VideoCodec::kLossless);
    }
  }

  // The first record of every distinct time.
  std::vector<const FramesRecord*> frameRecords() const {
    std::vector<const FramesRecord*> first;
    for (const FramesRecord& record : records) {
      // records is in time order, so comparing with the last one kept is enough. The pointers stay
      // valid as long as records is not changed.
      if (first.empty() || first.back()->time < record.time) first.push_back(&record);
    }
    return first;
  }

  std::shared_ptr<rigcal::VioDataset> load(bool preload) const {
    rigcal::LoadDatasetArgs args;
    args.dataset_path = dir.path();
    args.preload_images = preload;
    args.base_calibration_path = dir / "calibration.json";
    args.ground_truth_pose_name = "groundTruth";
    // Both streams are captured around the load and compared whole, so an extra message fails the
    // calling test. EXPECT is used because ASSERT cannot return from a function with a result.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto dataset = quorlis::calibration::loadCalibrationDataset(args);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: duplicate timestamp in pose data\n");
    EXPECT_EQ(printed, "Loading base calibration from " + (dir / "calibration.json") + "\n" +
                           (preload ? "Loading videos/images into RAM. This may take a while.\n"
                                    : ""));
    return dataset;
  }
};

class GeneratedRecording : public testing::Test {
 protected:
  // One recording serves the whole suite and is built before its first test; the tests read it
  // through a const reference and must not alter it.
  static void SetUpTestSuite() { recording_ = new Recording(); }
  static void TearDownTestSuite() {
    delete recording_;
    recording_ = nullptr;
  }
  static Recording* recording_;
};
Recording* GeneratedRecording::recording_ = nullptr;

TEST_F(GeneratedRecording, TimeLists) {
  const Recording& r = *recording_;
  const auto dataset = r.load(false);
  EXPECT_EQ(dataset->get_camera_count(), 2u);
  EXPECT_TRUE(dataset->has_imu());
  Times frames, recorded;
  for (const FramesRecord* record : r.frameRecords()) {
    frames.push_back(datasetTime(record->time));
    recorded.push_back(static_cast<std::int64_t>(record->time * 1e9));
  }
  ASSERT_EQ(frames.size(), 20u);
  EXPECT_EQ(dataset->get_frame_timestamps(), frames);
  EXPECT_EQ(dataset->get_recorded_frame_timestamps(), recorded);
  for (int c = 0; c < kCameras; ++c) {
    Times camera;
    for (const FramesRecord& record : r.records) {
      if (record.hasImage[c]) camera.push_back(datasetTime(record.time));
    }
    EXPECT_EQ(dataset->get_camera_timestamps(c), camera) << c;
  }
  // Camera 0 counts 1000.5 s twice because the repeated record has its image; camera 1 lacks that
  // one and frame 5, so 21 - 2 = 19.
  EXPECT_EQ(dataset->get_camera_timestamps(0).size(), 21u);
  EXPECT_EQ(dataset->get_camera_timestamps(1).size(), 19u);
  int width = 0, height = 0;
  dataset->get_image_dimensions(width, height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  ASSERT_NE(dataset->get_base_calibration(), nullptr);
  EXPECT_EQ(dataset->get_base_calibration()->camera_models.size(), 2u);
  EXPECT_EQ(dataset->get_base_calibration()->T_i_c.size(), 2u);
}

TEST_F(GeneratedRecording, PairedImuSamplesFollowTheAccelerometerLinearly) {
  const Recording& r = *recording_;
  const auto dataset = r.load(false);
  const auto& gyro = dataset->get_gyro_samples();
  const auto& accel = dataset->get_accel_samples();
  // Every gyroscope sample lies within the accelerometer's time span, so each gives a pair.
  ASSERT_EQ(gyro.size(), r.gyroscope.size());
  ASSERT_EQ(accel.size(), r.gyroscope.size());
  // j moves forward with the gyroscope times, which ascend; the bound on j + 2 keeps j + 1 a valid
  // index at the end.
  std::size_t j = 0;
  double largestError = 0;
  for (std::size_t k = 0; k < r.gyroscope.size(); ++k) {
    const auto& [t, rate] = r.gyroscope[k];
    while (j + 2 < r.accelerometer.size() && r.accelerometer[j + 1].first <= t) ++j;
    const auto& [t0, a0] = r.accelerometer[j];
    const auto& [t1, a1] = r.accelerometer[j + 1];
    const Eigen::Vector3d expected = a0 + (t - t0) / (t1 - t0) * (a1 - a0);
    EXPECT_EQ(gyro[k].time_ns, datasetTime(t));
    EXPECT_EQ(accel[k].time_ns, datasetTime(t));
    EXPECT_EQ(gyro[k].value, rate);
    largestError = std::max(largestError, (accel[k].value - expected).cwiseAbs().maxCoeff());
  }
  EXPECT_LT(largestError, 1e-12);
}

TEST_F(GeneratedRecording, GroundTruthPoses) {
  const Recording& r = *recording_;
  const auto dataset = r.load(false);
  const auto& times = dataset->get_ground_truth_timestamps();
  const auto& poses = dataset->get_ground_truth_poses();
  // Eleven poses: the vio ones and the second pose at 1000.5 s are left out.
  ASSERT_EQ(times.size(), r.truthTimes.size());
  ASSERT_EQ(poses.size(), r.truthTimes.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i], datasetTime(r.truthTimes[i]));
    // angularDistance treats q and -q as the same rotation, so a sign flip is no failure.
    EXPECT_LT(poses[i].unitQuaternion().angularDistance(r.truthOrientations[i]), 1e-12);
    EXPECT_NEAR(poses[i].unitQuaternion().norm(), 1, 1e-15);
    EXPECT_EQ(poses[i].translation(), r.truthPositions[i]);
  }
}

TEST_F(GeneratedRecording, ImagesStreamingAndPreloaded) {
  const Recording& r = *recording_;
  const std::vector<const FramesRecord*> records = r.frameRecords();
  const cv::Mat black = cv::Mat::zeros(kImageSize, CV_8UC1);
  auto check = [&](const std::vector<rigcal::ImageData>& images, std::size_t i) {
    ASSERT_EQ(images.size(), 2u);
    for (int c = 0; c < kCameras; ++c) {
      const cv::Mat& expected = records[i]->hasImage[c] ? records[i]->images[c] : black;
      EXPECT_TRUE(isShiftedGrey(images[c], expected)) << "frame " << i << " camera " << c;
    }
  };
  {
    const auto dataset = r.load(false);
    const Times& times = dataset->get_frame_timestamps();
    for (std::size_t i = 0; i < times.size(); ++i) {
      const auto images = dataset->get_image_data(times[i]);
      check(images, i);
      // frame_index counts distinct times and not video frames: from i = 11 on, camera 0's video
      // is one frame ahead because of the repeat.
      EXPECT_EQ(images[0].frame_index, static_cast<int>(i));
    }
  }
  const auto dataset = r.load(true);
  const Times& times = dataset->get_frame_timestamps();
  // Goes from last to first, unlike the streaming loop. The decrement sits in the condition
  // because an unsigned i never falls below 0.
  for (std::size_t i = times.size(); i-- > 0;) check(dataset->get_image_data(times[i]), i);
  // Answers from memory share their images.
  EXPECT_EQ(dataset->get_image_data(times[3])[1].image, dataset->get_image_data(times[3])[1].image);
}

}  // namespace
