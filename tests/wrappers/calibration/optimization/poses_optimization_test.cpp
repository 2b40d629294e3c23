/*
 * Checks the joint optimisation of rig poses, camera extrinsics and lens parameters against
 * synthetic rigs whose true values are known. makeRig supplies the truth and the corners, fill
 * copies both into an optimiser and calls init, and the tests then either run
 * CameraPosesLinearizer on a single frame or call lmStep. One parameter order runs through it all,
 * poses first, then extrinsics, then intrinsics, and the block keys written as plain numbers
 * depend on it. Several tests capture standard output, because the damping and quality of the
 * trial steps are read from the printed lines.
 */
#include "wrappers/calibration/optimization/poses_optimization.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wrappers/calibration/camera_phase/synthetic_rig.h"
#include "wrappers/calibration/optimization/camera_poses_linearizer.h"

namespace rigcal {
namespace {

using testing_support::makeRig;
using testing_support::SyntheticRig;

// An optimiser filled from `rig` the way the camera phase fills it, starting at the truth.
void fill(PosesOptimization& opt, const SyntheticRig& rig, const CalibrationPattern& pattern) {
  // The calibration is a copy, so a test can disturb opt.calib and still compare the result with
  // rig.truth.
  opt.calib = std::make_shared<Calibration<double>>(rig.truth);
  opt.pattern_corners_3d = pattern.corner_pos_3d;
  for (std::size_t k = 0; k < rig.times.size(); ++k) opt.poses_by_time[rig.times[k]] = rig.T_w_i[k];
  for (const std::int64_t t : rig.times) {
    for (std::size_t c = 0; c < rig.truth.T_i_c.size(); ++c) {
      const auto record = rig.corners.find(ImageKey{t, c});
      if (record == rig.corners.end()) continue;
      FrameCornerData frame;
      frame.timestamp_ns = t;
      frame.cam_id = static_cast<int>(c);
      frame.corners = record->second.corners;
      frame.corner_ids = record->second.corner_ids;
      opt.frame_corners.push_back(frame);
    }
  }
  // init comes last: the offsets and opt_size that tests read straight after fill have to match
  // the poses and calibration set above.
  opt.init();
}

// GoogleTest builds a new fixture for each test, so no test sees lenses changed by another. Both
// lenses have to be pinhole-radtan8 with 12 parameters: the expected offsets count on that size,
// and std::get on another model type would throw std::bad_variant_access.
class PosesOptimizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lenses = {testing_support::eurocLens(0), testing_support::eurocLens(1)};
  }
  const CalibrationPattern pattern{testing_support::kAprilGrid6x6};
  AlignedVector<AnyCameraModel> lenses;
};

TEST_F(PosesOptimizationTest, LayoutPutsPosesThenExtrinsicsThenIntrinsics) {
  const SyntheticRig rig = makeRig(pattern, lenses, 5, 0.0, 1);
  PosesOptimization opt;
  fill(opt, rig, pattern);
  // Five poses of 6 parameters take 0 to 29, so the extrinsics start at 30 and 36. The last entry
  // of each list is the end of its section: 30 + 2 * 6 = 42 and 42 + 2 * 12 = 66, which is also
  // opt_size.
  EXPECT_EQ(opt.offset_T_i_c, (std::vector<std::size_t>{30, 36, 42}));
  EXPECT_EQ(opt.offset_intrinsics, (std::vector<std::size_t>{42, 54, 66}));
  EXPECT_EQ(opt.opt_size, 66u);
  std::vector<std::size_t> pose_offsets;
  for (const auto& [t, offset] : opt.offset_poses) pose_offsets.push_back(offset);
  std::sort(pose_offsets.begin(), pose_offsets.end());
  EXPECT_EQ(pose_offsets, (std::vector<std::size_t>{0, 6, 12, 18, 24}));
}

// Which blocks one image adds: camera 0 none at its extrinsic, camera 1 its three extrinsic
// blocks; with camera 0 at the identity its pose block is the kernel's H_pose.
TEST_F(PosesOptimizationTest, FramesOfCameraZeroAddNoExtrinsicTerms) {
  const SyntheticRig rig = makeRig(pattern, lenses, 1, 0.5, 2);
  PosesOptimization opt;
  fill(opt, rig, pattern);
  opt.common_data.huber_thresh = 4.0;
  ASSERT_EQ(opt.frame_corners.size(), 2u);
  const auto& model0 = std::get<PinholeRadtan8Camera<double>>(opt.calib->camera_models[0].variant);
  const FrameCornerData& frame0 = opt.frame_corners[0].cam_id == 0 ? opt.frame_corners[0]
                                                                   : opt.frame_corners[1];
  const FrameCornerData& frame1 = opt.frame_corners[0].cam_id == 1 ? opt.frame_corners[0]
                                                                   : opt.frame_corners[1];

  CameraPosesLinearizer only0(opt.common_data, opt.opt_size, &opt.poses_by_time);
  only0.linearizeFrame(frame0, model0);
  LinearizeBase<double>::PoseCalibH<12> cph;
  double e = 0, r = 0;
  int n = 0;
  // Camera 0 has the identity as T_i_c, so the inverse of T_w_i is already the transform from
  // world to camera.
  const Eigen::Matrix4d T_c_w = opt.poses_by_time.at(frame0.timestamp_ns).inverse().matrix();
  for (std::size_t j = 0; j < frame0.corners.size(); ++j) {
    only0.linearize_point(frame0.corners[j], frame0.corner_ids[j], T_c_w, model0, &cph, e, n, r);
  }
  using Key = SparseHashAccumulator<double>::BlockKey;
  // With a single pose the layout is pose 0 to 5, extrinsics at 6 and 12, intrinsics at 18 and 30.
  const int p = 0, e0 = 6, i0 = 18;
  ASSERT_EQ(only0.accum.blocks().size(), 3u);
  EXPECT_TRUE(only0.accum.findBlock(Key{p, p, 6, 6})->isApprox(cph.H_pose, 1e-12));
  EXPECT_TRUE(only0.accum.rhs().segment<6>(p).isApprox(-cph.b_pose, 1e-12));
  EXPECT_NE(only0.accum.findBlock(Key{i0, p, 12, 6}), nullptr);
  EXPECT_NE(only0.accum.findBlock(Key{i0, i0, 12, 12}), nullptr);
  // A tolerance of 0 asks for exact zeros in the extrinsic segment of camera 0. That extrinsic has
  // to stay fixed: moving all poses by X and all extrinsics by the inverse of X would leave the
  // projections unchanged, so the system would have no unique solution.
  EXPECT_TRUE(only0.accum.rhs().segment<6>(e0).isZero(0));
  EXPECT_EQ(only0.num_points, n);
  EXPECT_DOUBLE_EQ(only0.error, e);

  const auto& model1 = std::get<PinholeRadtan8Camera<double>>(opt.calib->camera_models[1].variant);
  CameraPosesLinearizer only1(opt.common_data, opt.opt_size, &opt.poses_by_time);
  only1.linearizeFrame(frame1, model1);
  const int e1 = 12, i1 = 30;
  // Pose, extrinsic and intrinsics each couple with themselves and with one another, and just the
  // lower half is stored: 3 diagonal blocks plus 3 below them make 6.
  EXPECT_EQ(only1.accum.blocks().size(), 6u);
  EXPECT_NE(only1.accum.findBlock(Key{e1, p, 6, 6}), nullptr);
  EXPECT_NE(only1.accum.findBlock(Key{e1, e1, 6, 6}), nullptr);
  EXPECT_NE(only1.accum.findBlock(Key{i1, e1, 12, 6}), nullptr);
  EXPECT_FALSE(only1.accum.rhs().segment<6>(e1).isZero(0));
}

// The active-parameter count freezes the tail of the intrinsics: 8 and 10 on pinhole-radtan8;
// −1, 0 and 12 freeze nothing.
TEST_F(PosesOptimizationTest, ActiveParameterCountZeroesTheFrozenRows) {
  const SyntheticRig rig = makeRig(pattern, lenses, 1, 0.5, 3);
  for (const int active : {8, 10, -1, 0, 12}) {
    SCOPED_TRACE(active);
    PosesOptimization opt;
    fill(opt, rig, pattern);
    opt.common_data.huber_thresh = 4.0;
    opt.calib->camera_models[0].active_param_count = active;
    const FrameCornerData& frame = opt.frame_corners[0].cam_id == 0 ? opt.frame_corners[0]
                                                                    : opt.frame_corners[1];
    CameraPosesLinearizer lin(opt.common_data, opt.opt_size, &opt.poses_by_time);
    lin.linearizeFrame(frame, std::get<PinholeRadtan8Camera<double>>(
                                  opt.calib->camera_models[0].variant));
    using Key = SparseHashAccumulator<double>::BlockKey;
    const Eigen::MatrixXd& H = *lin.accum.findBlock(Key{18, 18, 12, 12});
    const Eigen::MatrixXd& H_ip = *lin.accum.findBlock(Key{18, 0, 12, 6});
    const Eigen::VectorXd b = lin.accum.rhs().segment(18, 12);
    // For 8 active parameters 12 - 8 = 4 rows are frozen, 8 to 11; for 10 just rows 10 and 11.
    // Values outside 1 to 11 give 0 frozen rows.
    const int frozen = active >= 1 && active <= 11 ? 12 - active : 0;
    for (int k = 0; k < 12; ++k) {
      const bool zero = k >= 12 - frozen;
      // Comparing two booleans tests both directions: a frozen row must be exactly zero and an
      // active one must not be. The coupling block H_ip is checked by row alone, because its
      // columns belong to the pose.
      EXPECT_EQ(H.row(k).isZero(0), zero) << k;
      EXPECT_EQ(H.col(k).isZero(0), zero) << k;
      EXPECT_EQ(H_ip.row(k).isZero(0), zero) << k;
      EXPECT_EQ(b[k] == 0, zero) << k;
    }
  }
}

// From focal lengths 2 % off, the principal point 3 px off, extrinsic 5 mm and 0.5° off and disturbed poses, exact corners lead
// back to the truth; camera 0's extrinsic never moves and frozen parameters keep their value.
TEST_F(PosesOptimizationTest, ConvergesToTheTrueRigFromExactCorners) {
  const SyntheticRig rig = makeRig(pattern, lenses, 20, 0.0, 4);
  PosesOptimization opt;
  fill(opt, rig, pattern);
  for (AnyCameraModel& model : opt.calib->camera_models) {
    Eigen::VectorXd step = Eigen::VectorXd::Zero(model.paramCount());
    step.head<4>() << 9, -9, 3, -2;
    model.addIncrement(step);
  }
  opt.calib->T_i_c[1] = opt.calib->T_i_c[1] *
                        util::SE3(util::SO3::exp(Eigen::Vector3d(0.0087, 0, 0)),
                                  Eigen::Vector3d(0.005, 0, 0));
  for (auto& [t, pose] : opt.poses_by_time) {
    pose = pose * util::SE3(util::SO3::exp(Eigen::Vector3d(0.01, -0.01, 0)),
                            Eigen::Vector3d(0.01, 0, -0.01));
  }
  bool converged = false;
  double error = 0, reprojection = 0;
  int points = 0;
  int steps = 0;
  while (!converged && steps < 70) {
    converged = opt.lmStep(4.0, 1e-8, false, error, points, reprojection);
    ++steps;
  }
  EXPECT_TRUE(converged);
  // Convergence alone is no proof of success, since lmStep also returns true after ten rejections;
  // the mean reprojection error tells the two apart.
  EXPECT_LT(reprojection / points, 1e-6);
  for (std::size_t c = 0; c < 2; ++c) {
    Eigen::VectorXd estimate, truth;
    opt.calib->camera_models[c].getParameters(estimate);
    rig.truth.camera_models[c].getParameters(truth);
    EXPECT_TRUE(estimate.head<8>().isApprox(truth.head<8>(), 1e-6)) << estimate.transpose();
  }
  EXPECT_EQ(opt.calib->T_i_c[0].translation(), Eigen::Vector3d::Zero());
  EXPECT_EQ(opt.calib->T_i_c[0].unitQuaternion().coeffs(),
            Eigen::Quaterniond::Identity().coeffs());
  EXPECT_LT((opt.calib->T_i_c[1].translation() - rig.truth.T_i_c[1].translation()).norm(), 1e-7);
}

// The damping update of each accepted step follows the printed step quality.
TEST_F(PosesOptimizationTest, AcceptedStepsScaleTheDampingByTheStepQuality) {
  const SyntheticRig rig = makeRig(pattern, lenses, 8, 0.3, 5);
  PosesOptimization opt;
  fill(opt, rig, pattern);
  opt.calib->T_i_c[1].translation().x() += 0.01;
  double error = 0, reprojection = 0;
  int points = 0;
  for (int step = 0; step < 4; ++step) {
    const double lambda = opt.lambda;
    testing::internal::CaptureStdout();
    opt.lmStep(4.0, 1e-8, true, error, points, reprojection);
    const std::string out = testing::internal::GetCapturedStdout();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match,
                                  std::regex(R"(\[ACCEPTED\] lambda:(\S+) step_quality: (\S+))")))
        << out;
    // The accepted lambda must still be the one from before the call, so no rejection came first:
    // that would have at least doubled it. The tolerance allows for the six significant digits
    // printed.
    EXPECT_NEAR(std::stod(match[1]), lambda, 1e-5 * lambda);
    const double q = std::stod(match[2]);
    // A quality of 0.5 gives 1 - 0 = 1 and leaves the damping alone, 0.75 gives 1 - 0.125 = 0.875,
    // and 1 gives 0, which the lower bound lifts to 1/3. A poor step with a quality near 0 almost
    // doubles the damping.
    const double factor = std::max(1.0 / 3, 1 - std::pow(2 * q - 1, 3));
    EXPECT_NEAR(opt.lambda, std::max(1e-12, lambda * factor), 1e-6 * opt.lambda);
    EXPECT_EQ(opt.lambda_nu, 2.0);
    EXPECT_EQ(opt.consecutive_rejections, 0u);
  }
}

// A corner that is not a number makes every solve fail: ten rejections, the damping raised
// 2e-6, 8e-6, 6.4e-5 ... up to the cap, the state unchanged and the call converged.
TEST_F(PosesOptimizationTest, TenRejectionsEndTheStepWithTheStateUnchanged) {
  const SyntheticRig rig = makeRig(pattern, lenses, 4, 0.3, 6);
  PosesOptimization opt;
  fill(opt, rig, pattern);
  opt.frame_corners[0].corners[0].x() = std::nan("");
  // The calibration itself is copied, not the shared pointer, which would compare the result with
  // itself.
  const Calibration<double> before = *opt.calib;
  const PosesByTime poses_before = opt.poses_by_time;
  double error = 0, reprojection = 0;
  int points = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(opt.lmStep(4.0, 1e-8, true, error, points, reprojection));
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lambdas;
  const std::regex rejected(R"(\[REJECTED\] lambda:(\S+) step_quality: nan)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), rejected); it != std::sregex_iterator();
       ++it) {
    lambdas.push_back((*it)[1]);
  }
  // Each rejection multiplies lambda by a factor that itself doubles: 1e-6 * 2, then * 4, * 8 and
  // so on up to 2.097152, printed as 2.09715. The next product, 2.097152 * 128 = 268.4, is cut to
  // 100, where the remaining trials stay.
  EXPECT_EQ(lambdas, (std::vector<std::string>{"1e-06", "2e-06", "8e-06", "6.4e-05", "0.001024",
                                               "0.032768", "2.09715", "100", "100", "100"}));
  EXPECT_NE(out.find("[CONVERGED]"), std::string::npos);
  EXPECT_EQ(out.find("[ACCEPTED]"), std::string::npos);
  EXPECT_EQ(opt.lambda, 100.0);
  EXPECT_EQ(opt.consecutive_rejections, 10u);
  EXPECT_TRUE(std::isnan(error));
  for (std::size_t c = 0; c < 2; ++c) {
    Eigen::VectorXd a, b;
    opt.calib->camera_models[c].getParameters(a);
    before.camera_models[c].getParameters(b);
    // Parameters and matrices are compared without tolerance, so undoing a trial by subtracting
    // its step, with the rounding that brings, would not be enough.
    EXPECT_EQ(a, b);
    EXPECT_EQ(opt.calib->T_i_c[c].matrix(), before.T_i_c[c].matrix());
  }
  for (const auto& [t, pose] : poses_before) {
    EXPECT_EQ(opt.poses_by_time.at(t).matrix(), pose.matrix());
  }
}

// Noisy corners from a start without distortion: on its way the rational model's coefficients
// wander, and with them its valid radius. A step after which some corners fall outside it would
// lower the error sum by their residuals alone; no such step is taken, so every accepted step
// keeps every corner and the run ends at the minimum.
TEST_F(PosesOptimizationTest, NoStepLeavesCornersOutsideTheValidRegion) {
  const SyntheticRig rig = makeRig(pattern, lenses, 40, 0.3, 11);
  PosesOptimization opt;
  fill(opt, rig, pattern);
  std::size_t corners = 0;
  for (const FrameCornerData& frame : opt.frame_corners) corners += frame.corners.size();
  for (AnyCameraModel& model : opt.calib->camera_models) {
    Eigen::VectorXd undistorted;
    model.getParameters(undistorted);
    undistorted.tail<8>().setZero();
    auto& radtan = std::get<PinholeRadtan8Camera<double>>(model.variant);
    // radtan refers into model.variant, so this replaces the lens in place and leaves the other
    // fields of AnyCameraModel, such as active_param_count, as they were.
    radtan = PinholeRadtan8Camera<double>(undistorted);
  }
  bool converged = false;
  double error = 0, reprojection = 0;
  int points = 0;
  testing::internal::CaptureStdout();
  for (int step = 0; step < 200 && !converged; ++step) {
    converged = opt.lmStep(4.0, 1e-14, true, error, points, reprojection);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(converged);
  // The dot doesn't match a line break, so the captured count belongs to the same printed line as
  // its [ACCEPTED] mark.
  const std::regex accepted(R"(\[ACCEPTED\].* num points (\d+))");
  int steps = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), accepted);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(std::stoul((*it)[1]), corners) << (*it)[0];
    ++steps;
  }
  // Without this bound the loop above would also pass if no accepted step had been printed.
  EXPECT_GT(steps, 5);
  EXPECT_EQ(static_cast<std::size_t>(points), corners);
}

TEST_F(PosesOptimizationTest, ResetCalibMakesOneModelPerNameAndIdentityExtrinsics) {
  PosesOptimization opt;
  opt.resetCalib(3, {"kb4", "pinhole", "pinhole-radtan4"});
  ASSERT_EQ(opt.calib->camera_models.size(), 3u);
  EXPECT_STREQ(opt.calib->camera_models[0].modelName(), "kb4");
  EXPECT_STREQ(opt.calib->camera_models[1].modelName(), "pinhole");
  // The name pinhole-radtan4 is represented by the eight-coefficient model with 8 active
  // parameters, four intrinsics and four coefficients, so the last four of its 12 stay frozen.
  EXPECT_STREQ(opt.calib->camera_models[2].modelName(), "pinhole-radtan8");
  EXPECT_EQ(opt.calib->camera_models[2].active_param_count, 8);
  ASSERT_EQ(opt.calib->T_i_c.size(), 3u);
  for (const util::SE3& T : opt.calib->T_i_c) EXPECT_TRUE(T.matrix().isIdentity(0));
}

}  // namespace
}  // namespace rigcal
