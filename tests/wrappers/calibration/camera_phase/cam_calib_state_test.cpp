/*
 * Drives the camera calibration state through its phases: intrinsics from detected corners,
 * initial poses with their cache, extrinsics between cameras, setup of the optimiser and its
 * steps. A fixture supplies the pattern and a fixed random seed, and a dataset made of frame times
 * alone stands in for recorded images. The small tests put hand-made poses and corners straight
 * into the state to isolate one rule each, and compare printed and thrown text literally. The last
 * test runs the phases in order on noisy synthetic corners, where each phase relies on what the
 * earlier ones left in the shared state.
 */
#include "wrappers/calibration/camera_phase/cam_calib_state.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"
#include "tests/wrappers/calibration/camera_phase/synthetic_rig.h"
#include "tests/wrappers/calibration/memory_dataset.h"

namespace rigcal {
namespace {

using testing_support::makeRig;
using testing_support::SyntheticRig;

// A dataset of frame times only (corners come from the test), with an optional base calibration.
class FrameTimesDataset : public test_support::MemoryDataset {
 public:
  // Each frame gets an empty image list. The frames are passed on as a copy on purpose: moving
  // them in the same call that reads their size could leave the size at zero, because the order in
  // which arguments are evaluated is not fixed.
  FrameTimesDataset(std::size_t cameras, std::vector<std::int64_t> frames, int width = 752,
                    int height = 480, const Calibration<double>* base = nullptr)
      : MemoryDataset(cameras, frames, std::vector<std::vector<ImageData>>(frames.size()), width,
                      height),
        base_(base) {}
  const Calibration<double>* get_base_calibration() const override { return base_; }

 private:
  // Not owned; the calibration has to stay alive for as long as the dataset may be asked for it.
  // Null means that there is no base calibration.
  const Calibration<double>* base_;
};

InitialPoseData poseWith(const util::SE3& T_a_c, std::size_t inliers) {
  InitialPoseData pose;
  pose.T_a_c = T_a_c;
  pose.num_inliers = inliers;
  return pose;
}

// Translations from here are at least 0.8 long, far above the length at which removeInvalidPoses
// drops a pose, so only the inlier count can disqualify them. The optional rotation is about y, in
// radians.
util::SE3 shifted(double x, double rotation = 0) {
  return util::SE3(util::SO3::exp(Eigen::Vector3d(0, rotation, 0)), Eigen::Vector3d(x, 0.01, 0.8));
}

class CamCalibStateTest : public ::testing::Test {
 protected:
  CamCalibStateTest() {
    state.pattern = std::make_shared<CalibrationPattern>(testing_support::kAprilGrid6x6);
    // Pose estimation draws random samples; a fixed seed makes each run repeat the same ones.
    state.pose_ransac_options.seed = 7;
  }
  // Tests that touch poses_opt call this first; the one that steps without an optimiser leaves it
  // out.
  void useDataset(std::size_t cameras, std::vector<std::int64_t> frames, int width = 752,
                  int height = 480, const Calibration<double>* base = nullptr) {
    state.setDataset(
        std::make_shared<FrameTimesDataset>(cameras, std::move(frames), width, height, base));
  }
  CamCalibState state;
};

TEST(RemoveInvalidPosesTest, RemovesShortTranslationsAndPosesWithoutInliers) {
  InitialPoseMap poses;
  // The lengths bracket the limit: 0.001 is removed although it has 20 inliers, while 0.0011
  // stays. The third pose is long enough but has no inliers, so two of the three go.
  poses[{1, 0}] = poseWith(util::SE3(util::SO3(), Eigen::Vector3d(0.001, 0, 0)), 20);
  poses[{2, 0}] = poseWith(util::SE3(util::SO3(), Eigen::Vector3d(0, 0.0011, 0)), 20);
  poses[{3, 0}] = poseWith(util::SE3(util::SO3(), Eigen::Vector3d(0.5, 0, 0)), 0);
  testing::internal::CaptureStdout();
  removeInvalidPoses(poses);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed 2/3 invalid poses.\n");
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses.begin()->first, (ImageKey{2, 0}));

  testing::internal::CaptureStdout();
  removeInvalidPoses(poses);
  // With nothing left to remove, the summary line is not printed at all.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Frame 1: a tie, the pose comes from camera 0. Frame 2: camera 1 has exactly min_pose_inliers.
// Frame 3: one inlier too few, both cameras' records are left out.
TEST_F(CamCalibStateTest, SetupTakesEachFramePoseFromItsBestCamera) {
  useDataset(2, {10, 20, 30});
  state.poses_opt->resetCalib(2, {"pinhole", "pinhole"});
  for (AnyCameraModel& model : state.poses_opt->calib->camera_models) {
    model.initFromPinhole(500, 500, 376, 240);
  }
  const util::SE3 T_i_c1(util::SO3(), Eigen::Vector3d(0.1, 0, 0));
  // Camera 1 sits 0.1 along x from camera 0, so a frame pose taken from camera 1 differs visibly
  // from the camera pose it was derived from.
  state.poses_opt->calib->T_i_c[1] = T_i_c1;
  state.initial_poses[{10, 0}] = poseWith(shifted(0.1), 20);
  state.initial_poses[{10, 1}] = poseWith(shifted(0.3), 20);
  state.initial_poses[{20, 0}] = poseWith(shifted(0.1), 4);
  state.initial_poses[{20, 1}] = poseWith(shifted(0.4), 5);
  state.initial_poses[{30, 0}] = poseWith(shifted(0.1), 4);
  // Every frame and camera gets a corner, frame 30 included, so whatever is missing from the
  // optimiser later was left out because of its poses and not for lack of detections.
  for (std::int64_t t : {10, 20, 30}) {
    for (std::size_t c = 0; c < 2; ++c) {
      CalibCornerData record;
      record.append(Eigen::Vector2d(300, 200), 0, 2);
      state.detected_corners[{t, c}] = record;
    }
  }
  testing::internal::CaptureStdout();
  state.setupOptimization();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nInitialized optimization.\n");

  const PosesOptimization& opt = *state.poses_opt;
  ASSERT_EQ(opt.poses_by_time.size(), 2u);
  EXPECT_TRUE(opt.poses_by_time.at(10).matrix().isApprox(shifted(0.1).matrix(), 1e-15));
  // The frame pose is the camera pose times the inverse of that camera's extrinsics. Here x
  // becomes 0.4 - 0.1 = 0.3; taking camera 0 with its 4 inliers would have given 0.1.
  EXPECT_TRUE(opt.poses_by_time.at(20).matrix().isApprox(
      (shifted(0.4) * T_i_c1.inverse()).matrix(), 1e-15));
  // Two usable frames times two cameras; the two records of frame 30 are the ones dropped.
  EXPECT_EQ(opt.frame_corners.size(), 4u);
  for (const FrameCornerData& frame : opt.frame_corners) EXPECT_NE(frame.timestamp_ns, 30);
  EXPECT_EQ(opt.pattern_corners_3d.size(), 144u);

  // The reprojections keep an entry for all six images, even where no pose exists. Such an entry
  // has no points, while a frame with a pose gets the whole pattern projected.
  ASSERT_EQ(state.reprojected_corners.size(), 6u);
  EXPECT_TRUE(state.reprojected_corners.at({30, 0}).points.empty());
  EXPECT_EQ(state.reprojected_corners.at({20, 1}).points.size(), 144u);
}

TEST_F(CamCalibStateTest, SetupWithoutAnyUsableFrameThrows) {
  useDataset(1, {10});
  state.poses_opt->resetCalib(1, {"pinhole"});
  // Four inliers are one short of the minimum, so the only frame is unusable and setup must throw
  // instead of starting with nothing to optimise.
  state.initial_poses[{10, 0}] = poseWith(shifted(0.1), 4);
  state.detected_corners[{10, 0}] = CalibCornerData();
  try {
    state.setupOptimization();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Quorlis ERROR: Initializing optimization failed: Only invalid frames.");
  }
}

TEST_F(CamCalibStateTest, OptimizeStepWithoutOptimiserConvergesSilently) {
  testing::internal::CaptureStdout();
  // No dataset has been set here. The step reports convergence, so a loop that waits for it ends,
  // and even the given prefix is not printed.
  EXPECT_TRUE(state.optimizeStep(false, "Iteration 1/70. ", StepOptions()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The model list: one name serves every camera; otherwise one name per camera; an empty name
// (an empty list or a trailing comma) is an invalid camera type.
TEST_F(CamCalibStateTest, ModelListIsSplitAtCommas) {
  const AlignedVector<AnyCameraModel> lenses = {testing_support::fisheyeLens(0),
                                                testing_support::fisheyeLens(1),
                                                testing_support::fisheyeLens(2)};
  const SyntheticRig rig = makeRig(*state.pattern, lenses, 6, 0.0, 3, 640, 480);
  useDataset(3, rig.times, 640, 480);
  state.detected_corners = rig.corners;

  struct Case {
    const char* list;
    const char* error;  // null: succeeds with three kb4 models
  };
  // In the "kb4," case the split yields two names for three cameras, yet the error is about the
  // empty name: an invalid name is reported ahead of a wrong count.
  for (const Case& c : {Case{"kb4", nullptr},
                        Case{"kb4,pinhole", "Quorlis ERROR: Number of cameras 3 does not match "
                                            "number of camera types 2."},
                        Case{"kb4,", "Quorlis ERROR: invalid camera type "},
                        Case{"", "Quorlis ERROR: invalid camera type "}}) {
    SCOPED_TRACE(c.list);
    state.cam_model = c.list;
    testing::internal::CaptureStdout();
    try {
      state.initCamIntrinsics();
      // The capture ends on both paths and before any ASSERT. An ASSERT leaves the test at once,
      // and a capture still open would make the next attempt to start one abort the program.
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(c.error, nullptr);
      ASSERT_EQ(state.poses_opt->calib->camera_models.size(), 3u);
      for (const AnyCameraModel& model : state.poses_opt->calib->camera_models) {
        EXPECT_STREQ(model.modelName(), "kb4");
      }
      EXPECT_EQ(state.poses_opt->calib->image_sizes.size(), 3u);
    } catch (const std::runtime_error& error) {
      testing::internal::GetCapturedStdout();
      ASSERT_NE(c.error, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

// Up to 100 frames every frame is scanned, from 101 on every third: one usable image at frame
// index 1 is found at 100 frames and missed at 101.
TEST_F(CamCalibStateTest, IntrinsicsScanEveryThirdFrameBeyondOneHundred) {
  const AlignedVector<AnyCameraModel> lenses = {
      AnyCameraModel(PinholeCamera<double>(Eigen::Vector4d(500, 500, 375.5, 239.5)))};
  const SyntheticRig rig = makeRig(*state.pattern, lenses, 2, 0.0, 4);
  // With 100 frames the scan visits index 1; with 101 it visits 0, 3, 6 and so on and passes over
  // it.
  for (const std::size_t frames : {100u, 101u}) {
    SCOPED_TRACE(frames);
    std::vector<std::int64_t> times;
    for (std::size_t k = 0; k < frames; ++k) times.push_back(50'000'000LL * (k + 1));
    useDataset(1, times);
    state.cam_model = "pinhole";
    state.detected_corners.clear();
    // The corners of the rig's second frame are filed under the second time of this dataset,
    // because the scan looks them up by the dataset's own frame times.
    state.detected_corners[{times[1], 0}] = rig.corners.at({rig.times[1], 0});
    testing::internal::CaptureStdout();
    try {
      state.initCamIntrinsics();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(frames, 100u);
      EXPECT_NE(out.find("Initialized camera 0 with pinhole model. You should set pinhole model "
                         "for this camera!"),
                std::string::npos);
      Eigen::VectorXd params;
      state.poses_opt->calib->camera_models[0].getParameters(params);
      // The true focal length is 500; one percent is close enough for a first guess that the
      // optimiser refines later.
      EXPECT_NEAR(params[0], 500, 5);
    } catch (const std::runtime_error& error) {
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(frames, 101u);
      EXPECT_STREQ(error.what(), "Quorlis ERROR: No corners detected in camera #0, cannot "
                                 "initialize.");
    }
  }
}

TEST_F(CamCalibStateTest, BaseModelIsCopiedWhenItMatchesAndReplacedOtherwise) {
  Calibration<double> base;
  // The base gets a model and extrinsics but no image size, so the size checked further down has
  // to come from the dataset.
  base.camera_models.push_back(testing_support::fisheyeLens(0));
  base.T_i_c.push_back(util::SE3(util::SO3(), Eigen::Vector3d(0.01, 0.02, 0.03)));
  useDataset(1, {10}, 640, 480, &base);

  state.cam_model = "kb4";
  testing::internal::CaptureStdout();
  state.initCamIntrinsics();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Camera #0: Copied base camera calibration.\n");
  Eigen::VectorXd copied, expected;
  state.poses_opt->calib->camera_models[0].getParameters(copied);
  base.camera_models[0].getParameters(expected);
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(state.poses_opt->calib->image_sizes.at(0), Eigen::Vector2i(640, 480));

  state.cam_model = "kb2";
  testing::internal::CaptureStdout();
  state.initCamIntrinsics();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Camera #0: Base camera calibration model `kb4` does not match `--cam_model kb2`, "
            "replacing intrinsics.\n");
  const AnyCameraModel& replaced = state.poses_opt->calib->camera_models[0];
  // Four pinhole parameters plus two for distortion are active in kb2. The pinhole part is carried
  // over bit for bit, while the distortion starts again from zero, since coefficients fitted for
  // another model would not fit this one.
  EXPECT_EQ(replaced.active_param_count, 6);
  Eigen::VectorXd params;
  replaced.getParameters(params);
  EXPECT_EQ(params.head<4>(), expected.head<4>());
  EXPECT_TRUE(params.tail<4>().isZero(0));
  // Replacing the intrinsics must leave the extrinsics alone; initExtrinsics below relies on them
  // and only reports that it uses them.
  EXPECT_EQ(state.poses_opt->calib->T_i_c[0].translation(), Eigen::Vector3d(0.01, 0.02, 0.03));

  testing::internal::CaptureStdout();
  state.initExtrinsics();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nUsing initial extrinsics from base calibration.\n");
}

TEST_F(CamCalibStateTest, DatasetsWithoutCamerasOrImageSizeAreRefused) {
  useDataset(0, {10});
  EXPECT_THROW(
      {
        try {
          state.initCamIntrinsics();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Quorlis ERROR: The dataset has no cameras.");
          // Rethrown so that the outer macro can check the type, after the text has been compared
          // here.
          throw;
        }
      },
      std::runtime_error);
  // Width and height must both be positive; a single zero is enough to be refused.
  useDataset(1, {10}, 0, 480);
  try {
    state.initCamIntrinsics();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Quorlis ERROR: The dataset's image size 0x480 is not positive.");
  }
}

// Camera 0 shares views with 1 and 2 only, so the chain continues from camera 0 after adding 1;
// camera 3 sees the target with no other camera and keeps the identity with a warning. The pair
// 0-1 keeps the first frame of its largest common inlier count (30 and 12 beat 12 and 12).
TEST_F(CamCalibStateTest, ExtrinsicsChainThroughTheBestSharedViews) {
  useDataset(4, {10, 20, 30, 40});
  state.poses_opt->resetCalib(4, {"pinhole", "pinhole", "pinhole", "pinhole"});
  // Frames 10 and 20 both link cameras 0 and 1 but disagree about the offset. Seen from camera 0,
  // frame 10 puts camera 1 at (0.1, 0, 0) with a turn of 0.1 about y, while frame 20 puts it at
  // (0.4, 0, 0) with none, so the result shows which frame was used.
  state.initial_poses[{10, 0}] = poseWith(shifted(0.1), 30);
  state.initial_poses[{10, 1}] = poseWith(shifted(0.2, 0.1), 12);
  state.initial_poses[{20, 0}] = poseWith(shifted(0.1), 12);
  state.initial_poses[{20, 1}] = poseWith(shifted(0.5), 12);
  state.initial_poses[{30, 0}] = poseWith(shifted(0.1), 10);
  state.initial_poses[{30, 2}] = poseWith(shifted(0.3, -0.2), 10);
  // Zero inliers make this view worthless as a link, so frame 30 does not connect camera 3 to the
  // others. Its 40 inliers in frame 40 do not help, because no other camera has a pose there.
  state.initial_poses[{30, 3}] = poseWith(shifted(0.9), 0);
  state.initial_poses[{40, 3}] = poseWith(shifted(0.9), 40);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  state.initExtrinsics();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nEstimating initial extrinsics.\n");
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Quorlis WARN: camera 3 "), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("camera 2"), std::string::npos);

  const AlignedVector<util::SE3>& T_i_c = state.poses_opt->calib->T_i_c;
  // Camera 0 anchors the chain with an exact identity. The extrinsics of a linked camera are then
  // the inverse of camera 0's pose times that camera's own pose in the shared frame.
  EXPECT_TRUE(T_i_c[0].matrix().isIdentity(0));
  EXPECT_TRUE(T_i_c[1].matrix().isApprox((shifted(0.1).inverse() * shifted(0.2, 0.1)).matrix(),
                                         1e-12));
  EXPECT_TRUE(T_i_c[2].matrix().isApprox(
      (shifted(0.1).inverse() * shifted(0.3, -0.2)).matrix(), 1e-12));
  // An identity here means "not known" and not "measured as zero"; the warning on stderr is the
  // only thing that tells them apart.
  EXPECT_TRUE(T_i_c[3].matrix().isIdentity(0));
}

// The corner cache: written into the folder with or without its trailing "/", then loaded.
TEST_F(CamCalibStateTest, CornerAndPoseCachesAreSavedThenLoaded) {
  const AlignedVector<AnyCameraModel> lenses = {testing_support::eurocLens(0)};
  const SyntheticRig rig = makeRig(*state.pattern, lenses, 4, 0.2, 5);
  for (const char* suffix : {"", "/"}) {
    test_support::TemporaryDirectory dir;
    state.cache_folder = dir.path() + suffix;
    useDataset(1, rig.times);
    state.detected_corners = rig.corners;
    state.poses_opt->calib = std::make_shared<Calibration<double>>(rig.truth);
    // The path is built the same way for both suffixes, so a doubled slash in the printed message
    // would fail the test.
    const std::string posesPath = dir / "init_poses.cereal";
    testing::internal::CaptureStdout();
    // The folder is new, so this call finds no cache, computes the poses and writes them.
    state.loadOrComputeInitialPoses(state.poses_opt->calib);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Saved initial camera poses to: " + posesPath + "\n");
    ASSERT_EQ(state.initial_poses.size(), 4u);

    // This state is given no detected corners, so its four poses can only come from the file.
    CamCalibState second;
    second.pattern = state.pattern;
    second.cache_folder = state.cache_folder;
    second.setDataset(state.dataset);
    testing::internal::CaptureStdout();
    second.loadOrComputeInitialPoses(state.poses_opt->calib);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loaded initial poses from:    " + posesPath + "\n");
    ASSERT_EQ(second.initial_poses.size(), 4u);
    for (const auto& [key, pose] : state.initial_poses) {
      const InitialPoseData& loaded = second.initial_poses.at(key);
      EXPECT_EQ(loaded.num_inliers, pose.num_inliers);
      EXPECT_TRUE(loaded.T_a_c.matrix().isApprox(pose.T_a_c.matrix(), 1e-15));
      EXPECT_EQ(loaded.reprojected_corners, pose.reprojected_corners);
    }
    // No temporary file may stay next to the cache once saving has finished.
    EXPECT_FALSE(std::filesystem::exists(posesPath + ".tmp"));
  }
}

// The whole camera phase on noisy corners of a stereo rig: parameters near the truth and a mean
// reprojection error at the noise's expected value σ √(π/2).
TEST_F(CamCalibStateTest, CameraPhaseRecoversTheRigFromNoisyCorners) {
  const double sigma = 0.3;
  const AlignedVector<AnyCameraModel> lenses = {testing_support::eurocLens(0),
                                                testing_support::eurocLens(1)};
  const SyntheticRig rig = makeRig(*state.pattern, lenses, 60, sigma, 6);
  useDataset(2, rig.times);
  state.detected_corners = rig.corners;
  state.cam_model = "pinhole-radtan4";
  testing::internal::CaptureStdout();
  // The order matters: poses need intrinsics, extrinsics need the poses of several cameras in one
  // frame, and setup needs both to place each frame.
  state.initCamIntrinsics();
  state.loadOrComputeInitialPoses(state.poses_opt->calib);
  state.initExtrinsics();
  state.setupOptimization();
  StepOptions options;
  int steps = 0;
  while (steps < 70 && !state.optimizeStep(false, "", options)) ++steps;
  const std::string out = testing::internal::GetCapturedStdout();
  // The step that converges is not counted, so 70 means that the loop gave up.
  EXPECT_LT(steps, 70) << out;

  const Calibration<double>& estimate = *state.poses_opt->calib;
  for (std::size_t c = 0; c < 2; ++c) {
    Eigen::VectorXd e, t;
    estimate.camera_models[c].getParameters(e);
    rig.truth.camera_models[c].getParameters(t);
    // The first four parameters may be off by half a percent each; the distortion terms are not
    // compared one by one.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(e[k], t[k], 0.005 * t[k]) << c << " " << k;
  }
  const util::SE3 relative = estimate.T_i_c[1];
  EXPECT_LT((relative.translation() - rig.truth.T_i_c[1].translation()).norm(), 0.001);
  EXPECT_LT(testing_support::rotationAngle(relative, rig.truth.T_i_c[1]), 0.1 * M_PI / 180);

  double error = 0, reprojection = 0;
  int points = 0;
  // One more step is taken for its statistics: the summed reprojection error and the number of
  // points behind it, whose quotient is the mean error per corner.
  state.poses_opt->lmStep(4.0, 1e-8, false, error, points, reprojection);
  // For independent Gaussian noise of the same size in u and v, the mean distance is 0.3 × 1.2533,
  // about 0.376 pixels. Ten percent either way accepts 0.338 to 0.414, so an error that is too
  // small fails as well.
  const double expected = sigma * std::sqrt(M_PI / 2);
  EXPECT_NEAR(reprojection / points, expected, 0.1 * expected);
}

}  // namespace
}  // namespace rigcal
