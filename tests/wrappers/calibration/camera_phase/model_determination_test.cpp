// Whether the camera phase's views determine the model: spread views against one view, or one
// view repeated, which fit as well but leave the focal length free.
#include "wrappers/calibration/camera_phase/model_determination.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wrappers/calibration/camera_phase/synthetic_rig.h"
#include "tests/wrappers/calibration/memory_dataset.h"
#include "wrappers/calibration/camera_phase/cam_calib_state.h"

namespace rigcal {
namespace {

struct Case {
  const char* name;
  const char* cam_model;
  // Which of the rig's views make up the dataset, one frame each.
  std::vector<int> views;
  bool determined;
  // The focal length's spread stays below this share of it.
  double spreadShare;
};

TEST(ModelDetermination, SpreadViewsDetermineTheModelAndOneViewRepeatedDoesNot) {
  const CalibrationPattern pattern(testing_support::kAprilGrid6x6);
  const testing_support::SyntheticRig rig =
      testing_support::makeRig(pattern, {testing_support::eurocLens(0)}, 30, 0.3, 21);
  std::vector<int> all;
  for (int k = 0; k < 30; ++k) all.push_back(k);
  const std::vector<Case> cases = {
      {"30 views", "pinhole-radtan4", all, true, 0.005},
      {"30 views, rational model", "pinhole-radtan8", all, true, 0.005},
      {"30 views, double sphere", "ds", all, true, 0.005},
      {"3 views", "pinhole-radtan4", {0, 10, 20}, true, kMaxFocalSpreadShare},
      {"one view", "pinhole-radtan4", {5}, false, 0},
      {"one view, double sphere", "ds", {5}, false, 0},
      {"one view 20 times", "pinhole-radtan4", std::vector<int>(20, 5), false, 0},
      {"one view 4 times, pinhole", "pinhole", {5, 5, 5, 5}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CamCalibState state;
    state.pattern = std::make_shared<CalibrationPattern>(testing_support::kAprilGrid6x6);
    state.pose_ransac_options.seed = 7;
    state.cam_model = c.cam_model;
    std::vector<std::int64_t> times;
    for (std::size_t k = 0; k < c.views.size(); ++k) {
      times.push_back(100'000'000LL * static_cast<std::int64_t>(k));
      const ImageKey view{rig.times.at(static_cast<std::size_t>(c.views[k])), 0};
      ASSERT_TRUE(rig.corners.count(view));
      state.detected_corners[{times.back(), 0}] = rig.corners.at(view);
    }
    // Frame times only: the corners come from the rig.
    state.setDataset(std::make_shared<test_support::MemoryDataset>(
        1, times, std::vector<std::vector<ImageData>>(times.size()), 752, 480));
    testing::internal::CaptureStdout();
    state.initCamIntrinsics();
    state.loadOrComputeInitialPoses(state.poses_opt->calib);
    state.initExtrinsics();
    state.setupOptimization();
    int steps = 0;
    while (steps < 70 && !state.optimizeStep(false, "", StepOptions())) ++steps;
    testing::internal::GetCapturedStdout();

    const std::vector<CameraDetermination> cameras =
        assessModelDetermination(*state.poses_opt, 4.0);
    ASSERT_EQ(cameras.size(), 1u);
    const CameraDetermination& camera = cameras[0];
    std::printf("%s: focal length %.1f +- %.3g px from %zu images\n", c.name, camera.focal_length,
                camera.focal_spread, camera.images);
    EXPECT_EQ(camera.images, c.views.size());
    EXPECT_EQ(camera.determined(), c.determined);
    const std::vector<std::string> warnings = undeterminedModelWarnings(cameras);
    if (c.determined) {
      EXPECT_LT(camera.focal_spread, c.spreadShare * camera.focal_length);
      EXPECT_EQ(camera.distinct_views, c.views.size());
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // The repeated view counts as one pose, however many images repeat it: twenty of them leave
    // the model as free as one.
    EXPECT_EQ(camera.distinct_views, 1u);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string images =
        c.views.size() == 1 ? "1 image " : std::to_string(c.views.size()) + " images ";
    EXPECT_NE(warnings[0].find("camera 0: the views do not determine its model: focal length "),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find("from " + images + "showing the target from 1 pose"),
              std::string::npos)
        << warnings[0];
  }
}

}  // namespace
}  // namespace rigcal
