// The camera-IMU phase's driver and its two initialisations on datasets set up by hand: the
// corner window, poses, gravity and rate of the initialisation, the rotation fits against exact
// gyroscope data, the motion-capture alignment, the console output and every failure.
#include "wrappers/calibration/imu_phase/cam_imu_calib_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/wrappers/calibration/camera_phase/synthetic_views.h"
#include "tests/wrappers/calibration/imu_phase/imu_test_dataset.h"

namespace {

using rigcal::CamImuCalibState;
using rigcal::testing_support::ImuTestDataset;
using test_support::errorOf;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kFrameStart = 1000 * kMs;
constexpr std::int64_t kFrameInterval = 50 * kMs;

std::int64_t frameTime(int k) { return kFrameStart + k * kFrameInterval; }

util::SO3 rotation(double x, double y, double z) {
  return util::SO3::exp(Eigen::Vector3d(x, y, z));
}

double angleBetween(const util::SO3& a, const util::SO3& b) {
  return (a.inverse() * b).log().norm();
}

// Two pinhole cameras, camera 1 12 cm to the side and turned a little.
rigcal::Calibration<double> twoCameraCalibration() {
  rigcal::Calibration<double> calib;
  for (int c = 0; c < 2; ++c) {
    calib.camera_models.emplace_back(
        rigcal::PinholeCamera<double>(Eigen::Vector4d(450, 451, 376, 240)));
    calib.image_sizes.emplace_back(752, 480);
  }
  calib.T_i_c = {util::SE3(rotation(0.1, -0.2, 0.05), Eigen::Vector3d(0.01, 0.02, -0.03)),
                 util::SE3(rotation(0.12, -0.18, 0.04), Eigen::Vector3d(0.13, 0.02, -0.03))};
  return calib;
}

// The orientation of the IMU in the pattern frame at frame k, upside down above the board:
// turning about its z axis and, scaled by `wobble`, about the other two.
util::SO3 imuOrientation(int k, double wobble = 1.0) {
  const double t = 0.05 * k;
  return rotation(M_PI, 0, 0) * rotation(wobble * 0.3 * std::sin(4.1 * t),
                                         wobble * 0.25 * std::sin(3.3 * t + 1),
                                         0.6 * std::sin(2.7 * t + 2));
}

class CamImuCalibStateTest : public ::testing::Test {
 protected:
  CamImuCalibStateTest() : dataset(std::make_shared<ImuTestDataset>()) {
    state.pattern =
        std::make_shared<rigcal::CalibrationPattern>(rigcal::testing_support::kAprilGrid6x6);
    for (int k = 0; k < 20; ++k) dataset->frames.push_back(frameTime(k));
  }

  // The state on the dataset, past setCalibration with `calib`.
  void start(const rigcal::Calibration<double>& calib) {
    state.setDataset(dataset);
    state.setCalibration(calib);
  }

  // Camera poses of a rig whose true IMU-to-camera rotations are `truth`, at every frame, and
  // gyroscope samples that measure the IMU's rotational velocity of each frame pair exactly:
  // index 0 far away, then per pair the true value 1 ms before the pair's first frame, a wrong
  // one 1 ms after it (a tie, lost by the higher index) and one in the pair's middle.
  void exactRotations(const std::vector<util::SO3>& truth, double wobble = 1.0) {
    dataset->gyro.push_back({-kFrameStart, Eigen::Vector3d(9, 9, 9)});
    for (int k = 0; k + 1 < static_cast<int>(dataset->frames.size()); ++k) {
      const Eigen::Vector3d omega =
          (imuOrientation(k, wobble).inverse() * imuOrientation(k + 1, wobble)).log() / 0.05;
      dataset->gyro.push_back({frameTime(k) - kMs, omega});
      dataset->gyro.push_back({frameTime(k) + kMs, Eigen::Vector3d(5, -5, 5)});
      dataset->gyro.push_back({frameTime(k) + 25 * kMs, Eigen::Vector3d(-5, 5, 5)});
    }
    for (int k = 0; k < static_cast<int>(dataset->frames.size()); ++k) {
      for (std::size_t c = 0; c < truth.size(); ++c) {
        rigcal::InitialPoseData pose;
        pose.T_a_c = util::SE3(imuOrientation(k, wobble) * truth[c], Eigen::Vector3d(0.3, 0.3, 1));
        pose.num_inliers = 40;
        state.initial_poses[{frameTime(k), c}] = pose;
      }
    }
  }

  std::shared_ptr<ImuTestDataset> dataset;
  CamImuCalibState state;
};

TEST_F(CamImuCalibStateTest, SetCalibrationStartsAFreshStateOnACopy) {
  rigcal::Calibration<double> calib = twoCameraCalibration();
  state.imu_noise_std = {0.1, 0.2, 0.3, 0.4};
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    state.keep_camera_phase_calib = keep;
    state.camera_phase_calib.reset();
    state.setDataset(dataset);
    ASSERT_TRUE(state.poses_opt);
    state.reprojected_corners[{1, 0}] = {};
    state.setCalibration(calib);
    EXPECT_FALSE(state.poses_opt);
    EXPECT_TRUE(state.reprojected_corners.empty());
    ASSERT_TRUE(state.calib_opt && state.calib_opt->calib && state.calib_opt->mocap_calib);
    const rigcal::Calibration<double>& working = *state.calib_opt->calib;
    EXPECT_EQ(working.accelerometer_noise_std, Eigen::Vector3d::Constant(0.1));
    EXPECT_EQ(working.gyroscope_noise_std, Eigen::Vector3d::Constant(0.2));
    EXPECT_EQ(working.accelerometer_bias_std, Eigen::Vector3d::Constant(0.3));
    EXPECT_EQ(working.gyroscope_bias_std, Eigen::Vector3d::Constant(0.4));
    EXPECT_EQ(working.T_i_c[1].matrix(), calib.T_i_c[1].matrix());
    EXPECT_EQ(state.calib_opt->mocap_calib->T_moc_w.matrix(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(state.calib_opt->mocap_calib->mocap_time_offset_ns, 0);
    EXPECT_EQ(static_cast<bool>(state.camera_phase_calib), keep);
    if (keep) {
      EXPECT_NE(state.camera_phase_calib.get(), state.calib_opt->calib.get());
      EXPECT_EQ(state.camera_phase_calib->T_i_c[1].matrix(), calib.T_i_c[1].matrix());
    }
  }
}

// Gyroscope velocities that equal R* times the cameras' exactly give R = R*: per camera, or from
// camera 0 for the whole rig (whose other cameras' poses are then not read). Each velocity is
// paired with the sample nearest its pair's first frame, the lower index winning a tie.
TEST_F(CamImuCalibStateTest, ExactGyroscopeVelocitiesGiveTheTrueRotation) {
  const rigcal::Calibration<double> calib = twoCameraCalibration();
  const util::SO3 offsets[2] = {rotation(0.05, -0.08, 0.03), rotation(-0.06, 0.02, 0.09)};
  const std::vector<util::SO3> truth = {offsets[0] * calib.T_i_c[0].so3(),
                                        offsets[1] * calib.T_i_c[1].so3()};
  exactRotations(truth);
  for (const bool rigid : {false, true}) {
    SCOPED_TRACE(rigid);
    state.keep_camera_phase_calib = rigid;
    start(calib);
    if (rigid) {
      for (int k = 0; k < 20; ++k) state.initial_poses.erase({frameTime(k), 1});
    }
    testing::internal::CaptureStdout();
    state.initImuToCamExtrinsics(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Done Camera-IMU extrinsics initialization:\nT_i_c0:\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nT_i_c1:\n"), std::string::npos);
    for (std::size_t c = 0; c < 2; ++c) {
      const util::SO3& correction = offsets[rigid ? 0 : c];
      const util::SE3& result = state.calib_opt->calib->T_i_c[c];
      EXPECT_LT(angleBetween(result.so3(), correction * calib.T_i_c[c].so3()), 1e-9) << c;
      // The correction has no translation, yet turns the transform's translation.
      EXPECT_LT((result.translation() - correction * calib.T_i_c[c].translation()).norm(), 1e-12);
    }
    const util::SE3 correction = state.computeCamImuCorrection(0);
    EXPECT_EQ(correction.translation(), Eigen::Vector3d::Zero());
  }
}

TEST_F(CamImuCalibStateTest, BaseCalibrationTransformsAreCopiedAsTheyAre) {
  rigcal::Calibration<double> base = twoCameraCalibration();
  base.T_i_c[0] = util::SE3(rotation(1, 2, 3), Eigen::Vector3d(0.5, 0.6, 0.7));
  dataset->base = base;
  start(twoCameraCalibration());
  testing::internal::CaptureStdout();
  state.initImuToCamExtrinsics(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Initialized IMU-to-cam extrinsics from base calibration.\n");
  EXPECT_EQ(state.calib_opt->calib->T_i_c[0].matrix(), base.T_i_c[0].matrix());
  EXPECT_EQ(state.calib_opt->calib->T_i_c[1].matrix(), base.T_i_c[1].matrix());

  testing::internal::CaptureStdout();
  state.initImuToCamExtrinsics(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  dataset->base->T_i_c.pop_back();
  EXPECT_THROW(state.initImuToCamExtrinsics(false), std::out_of_range);
}

TEST_F(CamImuCalibStateTest, RotationFitFailuresAreClearErrors) {
  const rigcal::Calibration<double> calib = twoCameraCalibration();
  EXPECT_EQ(errorOf([&] {
              state.initImuToCamExtrinsics(false);
            }).rfind("Quorlis ERROR: assert failed: 'calib_opt' at ", 0),
            0u);

  exactRotations({calib.T_i_c[0].so3(), calib.T_i_c[1].so3()});
  const auto gyro = dataset->gyro;
  start(calib);
  // Without gyroscope samples, or with one (the first is never a candidate).
  for (const std::size_t samples : {0, 1}) {
    dataset->gyro.assign(gyro.begin(), gyro.begin() + static_cast<long>(samples));
    EXPECT_EQ(errorOf([&] { state.initImuToCamExtrinsics(false); }),
              "Quorlis ERROR: No IMU data found. Use `--visual_only`.");
  }
  dataset->gyro = gyro;
  // A camera without poses has no velocities: the fit fails, not the IMU.
  for (int k = 0; k < 20; ++k) state.initial_poses.erase({frameTime(k), 1});
  EXPECT_EQ(errorOf([&] { state.initImuToCamExtrinsics(false); }),
            "Quorlis ERROR: Failed to compute cam-IMU correction.");
  // A rig that stands still: no rotation to fit.
  for (auto& [key, pose] : state.initial_poses) pose.T_a_c = util::SE3();
  dataset->gyro.clear();
  for (int k = 0; k < 40; ++k)
    dataset->gyro.push_back({frameTime(0) + 5 * kMs * k, Eigen::Vector3d::Zero()});
  EXPECT_EQ(errorOf([&] { state.initImuToCamExtrinsics(false); }),
            "Quorlis ERROR: Failed to compute cam-IMU correction.");
}

// Rotation about one axis with a wobble of 1e-4 of it still gives a rotation, with a warning
// that names the eigenvalue ratio; rotation about every axis gives none.
TEST_F(CamImuCalibStateTest, RotationAboutOneAxisOnlyWarns) {
  const rigcal::Calibration<double> calib = twoCameraCalibration();
  for (const double wobble : {1.0, 1e-4}) {
    SCOPED_TRACE(wobble);
    dataset->gyro.clear();
    state.initial_poses.clear();
    exactRotations({calib.T_i_c[0].so3(), calib.T_i_c[1].so3()}, wobble);
    start(calib);
    testing::internal::CaptureStderr();
    const util::SE3 correction = state.computeCamImuCorrection(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(correction.matrix().allFinite());
    if (wobble < 1) {
      EXPECT_EQ(err.rfind("Quorlis WARN: the cameras turned about one axis only (smallest to "
                          "largest eigenvalue of the rotational velocities' moments ",
                          0),
                0u)
          << err;
      EXPECT_EQ(err.back(), '\n');
    } else {
      EXPECT_EQ(err, "");
      EXPECT_LT(correction.so3().log().norm(), 1e-9);
    }
  }
}

// The measurements of one initialisation window.
class ImuPhaseWindowTest : public CamImuCalibStateTest {
 protected:
  ImuPhaseWindowTest() {
    for (std::int64_t t = 900 * kMs; t <= 2000 * kMs; t += 5 * kMs) {
      dataset->accel.push_back({t, Eigen::Vector3d(0, 0, 9.81)});
      dataset->gyro.push_back({t, Eigen::Vector3d(0.01, 0.02, 0.03)});
    }
  }

  rigcal::CalibCornerData corners(int count) {
    rigcal::CalibCornerData record;
    for (int id = 0; id < count; ++id) {
      record.corner_ids.push_back(id);
      record.corners.emplace_back(100 + id, 200);
    }
    return record;
  }

  void addPose(int frame, std::size_t camera, const util::SE3& T_a_c) {
    rigcal::InitialPoseData pose;
    pose.T_a_c = T_a_c;
    pose.num_inliers = 10;
    state.initial_poses[{frameTime(frame), camera}] = pose;
  }

  // Corners in camera 1 at frames 2 and 7 only (camera 0 has empty records at 1 and 8, and three
  // corners at 4: too few), four corners in camera 0 at frame 5, poses for both cameras at frames
  // 2 to 7.
  void fillWindow() {
    state.detected_corners[{frameTime(1), 0}] = {};
    state.detected_corners[{frameTime(8), 0}] = {};
    state.detected_corners[{frameTime(2), 1}] = corners(30);
    state.detected_corners[{frameTime(7), 1}] = corners(30);
    state.detected_corners[{frameTime(4), 0}] = corners(3);
    state.detected_corners[{frameTime(5), 0}] = corners(4);
    for (int k = 2; k <= 7; ++k) {
      addPose(k, 0, util::SE3(rotation(M_PI, 0, 0.1 * k), Eigen::Vector3d(0.3, 0.3, 1.0)));
      addPose(k, 1, util::SE3(rotation(M_PI, 0.2, 0.1 * k), Eigen::Vector3d(0.4, 0.3, 1.0)));
    }
  }

  std::string initialise() {
    testing::internal::CaptureStdout();
    try {
      state.initOptimizationFromCorners();
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ImuPhaseWindowTest, WindowPosesGravityAndRate) {
  fillWindow();
  // A pose time equal to a sample's time takes the next sample as gravity.
  const std::size_t at_frame2 = static_cast<std::size_t>((frameTime(2) - 900 * kMs) / (5 * kMs));
  ASSERT_EQ(dataset->accel[at_frame2].time_ns, frameTime(2));
  dataset->accel[at_frame2 + 1].value = Eigen::Vector3d(0.5, -0.3, 9.7);
  dataset->ground_truth_times = {frameTime(1), frameTime(3), frameTime(8)};
  dataset->ground_truth_poses.resize(3);
  const rigcal::Calibration<double> calib = twoCameraCalibration();
  start(calib);
  const std::string out = initialise();
  EXPECT_EQ(out, "Initialized optimization. IMU frequency: 200Hz\n");

  const rigcal::SplineOptimization<5, double>& s = *state.calib_opt;
  EXPECT_EQ(s.min_time_ns, frameTime(2));
  EXPECT_EQ(s.max_time_ns, frameTime(7));
  std::vector<std::pair<std::int64_t, int>> images;
  for (const auto& record : s.corner_measurements)
    images.emplace_back(record.timestamp_ns, record.cam_id);
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, (std::vector<std::pair<std::int64_t, int>>{
                        {frameTime(2), 1}, {frameTime(5), 0}, {frameTime(7), 1}}));
  // One pose per frame time, from camera 0.
  ASSERT_EQ(s.pose_measurements.size(), 6u);
  const util::SE3 expected =
      state.initial_poses.at({frameTime(2), 0}).T_a_c * calib.T_i_c[0].inverse();
  EXPECT_LT((s.pose_measurements.front().data.matrix() - expected.matrix()).norm(), 1e-12);
  EXPECT_LT((s.g - expected.so3() * Eigen::Vector3d(0.5, -0.3, 9.7)).norm(), 1e-12);
  EXPECT_EQ(s.accel_measurements.size(), 51u);
  EXPECT_EQ(s.gyro_measurements.size(), 51u);
  ASSERT_EQ(s.mocap_measurements.size(), 1u);
  EXPECT_EQ(s.mocap_measurements[0].timestamp_ns, frameTime(3));
  EXPECT_NEAR(s.calib->update_rate_hz, 200.0, 1e-9);
  EXPECT_GT(s.numKnots(), 0u);
  // Projections of every frame time the trajectory covers, for both cameras.
  EXPECT_EQ(state.reprojected_corners.size(), 12u);
  EXPECT_EQ(state.reprojected_corners.begin()->second.points.size(), 144u);
}

// Fifty gyroscope samples 4 and 6 ms apart by turns give the rate of their 49 intervals; without
// a sample around any pose time gravity comes from the sample nearest the first pose.
TEST_F(ImuPhaseWindowTest, FewSamplesStillGiveRateAndGravity) {
  fillWindow();
  dataset->gyro.clear();
  std::int64_t t = frameTime(2);
  for (int k = 0; k < 50; ++k) {
    dataset->gyro.push_back({t, Eigen::Vector3d::Zero()});
    t += (k % 2 == 0 ? 4 : 6) * kMs;
  }
  dataset->accel = {{100 * kMs, Eigen::Vector3d(1, 0, 0)}, {200 * kMs, Eigen::Vector3d(0, 1, 0)}};
  start(twoCameraCalibration());
  const std::string out = initialise();
  const double rate = 49 / 0.244;
  EXPECT_NEAR(state.calib_opt->calib->update_rate_hz, rate, 1e-9);
  char expected[80];
  std::snprintf(expected, sizeof expected, "Initialized optimization. IMU frequency: %.0fHz\n",
                rate);
  EXPECT_EQ(out, expected);
  const util::SE3& first = state.calib_opt->pose_measurements.front().data;
  EXPECT_LT((state.calib_opt->g - first.so3() * Eigen::Vector3d(0, 1, 0)).norm(), 1e-12);
}

TEST_F(ImuPhaseWindowTest, WindowsThatCannotStartFailBeforeAnyStep) {
  struct Case {
    const char* name;
    std::function<void(CamImuCalibState&, ImuTestDataset&)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no corners",
       [](CamImuCalibState& state, ImuTestDataset&) { state.detected_corners.clear(); },
       "Quorlis ERROR: No corners found, cannot initialize."},
      {"too few corners everywhere",
       [](CamImuCalibState& state, ImuTestDataset&) { state.min_imu_phase_corners = 31; },
       "Quorlis ERROR: No image between 1100000000 and 1350000000 ns has at least 31 corners "
       "(min_imu_phase_corners); the camera-IMU phase cannot start."},
      {"no initial pose",
       [](CamImuCalibState& state, ImuTestDataset&) { state.initial_poses.clear(); },
       "Quorlis ERROR: No initial camera pose between 1100000000 and 1350000000 ns; the "
       "camera-IMU trajectory cannot start."},
      {"one gyroscope sample",
       [](CamImuCalibState&, ImuTestDataset& dataset) { dataset.gyro.resize(1); },
       "Quorlis ERROR: 1 gyroscope sample(s): the IMU rate needs at least two; the camera-IMU "
       "phase cannot start."},
      {"no accelerometer sample",
       [](CamImuCalibState&, ImuTestDataset& dataset) { dataset.accel.clear(); },
       "Quorlis ERROR: No accelerometer sample; the camera-IMU phase cannot start."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fillWindow();
    state.min_imu_phase_corners = 4;
    const auto accel = dataset->accel;
    const auto gyro = dataset->gyro;
    c.damage(state, *dataset);
    start(twoCameraCalibration());
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { state.initOptimizationFromCorners(); }), c.error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              c.name == std::string("no corners") ? "No corners found, cannot initialize.\n" : "");
    EXPECT_EQ(state.calib_opt->numKnots(), 0u);
    dataset->accel = accel;
    dataset->gyro = gyro;
  }
  CamImuCalibState empty;
  EXPECT_EQ(errorOf([&] {
              empty.initOptimizationFromCorners();
            }).rfind("Quorlis ERROR: assert failed: 'calib_opt' at ", 0),
            0u);
}

// Motion capture: the marker's rotational velocities against exact gyroscope values give the
// marker-to-IMU rotation, and the world lands where the first in-range pose of the track's second
// half puts it.
class MocapInitTest : public ImuPhaseWindowTest {
 protected:
  // A track at `times` of a marker T_i_mark_true on the IMU, and gyroscope samples at the same
  // times (after one at index 0 that is never chosen) measuring the marker pairs exactly.
  void track(const std::vector<std::int64_t>& times) {
    dataset->ground_truth_times = times;
    dataset->ground_truth_poses.clear();
    dataset->gyro = {{0, Eigen::Vector3d(9, 9, 9)}};
    const std::size_t n = times.size();
    for (std::size_t k = 0; k < n; ++k) {
      dataset->ground_truth_poses.push_back(
          T_moc_w_true *
          util::SE3(imuOrientation(static_cast<int>(k)), Eigen::Vector3d(0.1 * k, 0, 1)) *
          T_i_mark_true);
    }
    for (std::size_t k = 0; k < n; ++k) {
      // The velocity of the first pair with a time step that starts at this sample's time.
      Eigen::Vector3d omega = Eigen::Vector3d::Zero();
      for (std::size_t j = k; j + 1 < n && times[j] == times[k]; ++j) {
        if (times[j + 1] == times[j]) continue;
        omega = (imuOrientation(static_cast<int>(j)).inverse() *
                 imuOrientation(static_cast<int>(j + 1)))
                    .log() /
                (1e-9 * static_cast<double>(times[j + 1] - times[j]));
        break;
      }
      dataset->gyro.push_back({times[k], omega});
    }
  }

  // The standard output of initMocap. Its few short pairs turn mostly about one axis, which the
  // warning on standard error (dropped here) says; the exact data still give the exact rotation.
  std::string initMocap() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      state.initMocap();
    } catch (...) {
      testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      throw;
    }
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }

  const util::SE3 T_moc_w_true{rotation(0.1, 0.2, 1.5), Eigen::Vector3d(1, 2, 0.5)};
  const util::SE3 T_i_mark_true{rotation(0.3, -0.2, 0.1), Eigen::Vector3d(0.05, 0.02, -0.04)};
};

TEST_F(MocapInitTest, MessagesWithoutOptimisationOrTrack) {
  testing::internal::CaptureStderr();
  state.initMocap();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Initalize optimization first.\n");

  fillWindow();
  track({frameTime(3)});
  dataset->gyro = {{frameTime(2), Eigen::Vector3d::Zero()},
                   {frameTime(7), Eigen::Vector3d::Zero()}};
  start(twoCameraCalibration());
  initialise();
  testing::internal::CaptureStderr();
  state.initMocap();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The dataset contains no mocap data. Aborting mocap optimization.\n");
  EXPECT_EQ(state.calib_opt->mocap_calib->T_i_mark.matrix(), Eigen::Matrix4d::Identity());
}

TEST_F(MocapInitTest, RotationFromTheGyroscopeAndAlignmentFromTheSecondHalf) {
  fillWindow();
  // Six poses; pair 2-3 has no time step and is skipped. The second half starts at index 3
  // (frame 3, inside the trajectory's [frame 2, frame 7]); index 0 lies before it.
  const std::vector<std::int64_t> times = {frameTime(1) + 0 * kMs,  frameTime(2) + 10 * kMs,
                                           frameTime(2) + 30 * kMs, frameTime(2) + 30 * kMs,
                                           frameTime(3) + 20 * kMs, frameTime(9)};
  track(times);
  for (const bool with_base : {false, true}) {
    SCOPED_TRACE(with_base);
    if (with_base) {
      dataset->base = twoCameraCalibration();
      dataset->base->T_i_o = util::SE3(rotation(-0.4, 0.3, 0.2), Eigen::Vector3d(1, 1, 1));
    }
    start(twoCameraCalibration());
    initialise();
    const std::string out = initMocap();
    EXPECT_EQ(out, with_base ? "Initialized mocap transform from dataset.\n" : "");
    const rigcal::MocapCalibration<double>& mocap = *state.calib_opt->mocap_calib;
    EXPECT_LT(angleBetween(mocap.T_i_mark.so3(), T_i_mark_true.so3()), 1e-6);
    EXPECT_EQ(mocap.T_i_mark.translation(), Eigen::Vector3d::Zero());
    const util::SE3 expected = (state.calib_opt->spline.pose(times[3]) * mocap.T_i_mark *
                                dataset->ground_truth_poses[3].inverse())
                                   .inverse();
    EXPECT_LT((mocap.T_moc_w.matrix() - expected.matrix()).norm(), 1e-12);
    EXPECT_EQ(mocap.mocap_time_offset_ns, 0);
  }
}

TEST_F(MocapInitTest, FailuresAfterTheRotationOrBeforeIt) {
  fillWindow();
  // Every in-range time lies in the track's first half.
  track({frameTime(2), frameTime(3), frameTime(4), frameTime(9), frameTime(10), frameTime(11)});
  start(twoCameraCalibration());
  initialise();
  EXPECT_EQ(errorOf([&] { initMocap(); }), "Quorlis ERROR: Failed to initialize mocap.");
  EXPECT_LT(angleBetween(state.calib_opt->mocap_calib->T_i_mark.so3(), T_i_mark_true.so3()), 1e-6);
  EXPECT_EQ(state.calib_opt->mocap_calib->T_moc_w.matrix(), Eigen::Matrix4d::Identity());

  // Only equal times: no velocity to fit.
  state.calib_opt->mocap_calib->T_i_mark = util::SE3();
  dataset->ground_truth_times = {frameTime(3), frameTime(3)};
  dataset->ground_truth_poses.resize(2);
  EXPECT_EQ(errorOf([&] { initMocap(); }), "Quorlis ERROR: Failed to initialize mocap.");
  dataset->ground_truth_times = {frameTime(3), frameTime(4)};
  dataset->gyro.resize(1);
  EXPECT_EQ(errorOf([&] { initMocap(); }),
            "Quorlis ERROR: No IMU data found. Use `--visual_only`.");
  EXPECT_EQ(state.calib_opt->mocap_calib->T_i_mark.matrix(), Eigen::Matrix4d::Identity());
}

// The progress line, the report with every optional part, and no state.
TEST_F(ImuPhaseWindowTest, StepOutput) {
  CamImuCalibState empty;
  EXPECT_TRUE(empty.optimizeStep(false, "", {}));

  fillWindow();
  start(twoCameraCalibration());
  initialise();
  rigcal::StepOptions options;
  options.use_corners = true;
  testing::internal::CaptureStdout();
  state.optimizeStep(false, "Iteration 3/50. ", options);
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line.rfind("\rIteration 3/50. Mean reprojection error: ", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.size() - line.find('.', line.find("error: ")), 9u) << line;

  options.opt_cam_time_offset = options.opt_imu_scale = options.opt_mocap = true;
  options.stop_threshold = 1e9;
  testing::internal::CaptureStdout();
  const bool converged = state.optimizeStep(true, "", options);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(converged);
  std::size_t at = 0;
  for (const char* part : {"==================================\nIntrinsics camera0: ",
                           "\nIMU-to-camera0:\n",
                           "\nIntrinsics camera1: ",
                           "\nIMU-to-camera1:\n",
                           "\nIMU-to-mocap:\n",
                           "\nMocap time offset (s): ",
                           "\nIMU-camera time offset (s): ",
                           "\nAccelerometer bias additive: [",
                           "]\nAccelerometer bias scale:\n",
                           "\nGyroscope bias additive: [",
                           "]\nGyroscope bias scale:\n",
                           "\nGravity: [",
                           "], norm: ",
                           "\nGravity mocap: [",
                           "]\nCurrent error: ",
                           " num points ",
                           " mean error ",
                           " reprojection error ",
                           " mean reprojection ",
                           " opt time ",
                           "ms.\n\n==================================\nOptimization Converged !!\n"
                           "==================================\n\n"}) {
    const std::size_t found = report.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << report;
    at = found + std::string(part).size();
  }
  EXPECT_EQ(at, report.size());
}

}  // namespace
