/*
 * Checks how an observed target corner becomes a Huber-weighted residual in the normal equations,
 * and how an evaluator sums the corners of a frame. linearize_point adds to blocks and counters
 * owned by the caller, so the tests call it corner by corner and compare the totals with
 * references of their own: central differences, values worked out by hand, or a plain loop over
 * the kernel. Corners that cannot be used must leave these sums untouched. The common data holds
 * pointers to the corner list and the calibration record, so both have to outlive the kernel that
 * reads them.
 */
#include "wrappers/calibration/optimization/linearize_base.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wrappers/calibration/model_cases.h"
#include "util/se3.h"
#include "wrappers/calibration/optimization/camera_poses_error_evaluator.h"

namespace rigcal {
namespace {

using testing_support::ModelCase;

// A planar target of 5 x 4 corners, 5 cm apart, in the plane z = 0.
Vec4dList targetCorners() {
  Vec4dList corners;
  for (int row = 0; row < 4; ++row) {
    // Corners are stored row by row, so the id is 5 · row + col: id 7 is row 1, column 2, at
    // (0.10, 0.05).
    for (int col = 0; col < 5; ++col)
      corners.push_back(Eigen::Vector4d(0.05 * col, 0.05 * row, 0, 1));
  }
  return corners;
}

// The target about half a metre in front of the camera, slightly turned.
util::SE3 targetInCamera() {
  // The target is 0.2 wide and 0.15 high with its origin in a corner, so the shift by −0.1 and
  // −0.07 puts its middle near the optical axis, where the models can project the whole board.
  return util::SE3(util::SO3::exp(Eigen::Vector3d(0.2, -0.15, 0.1)),
                   Eigen::Vector3d(-0.1, -0.07, 0.45));
}

// Only the address of the list is stored, so the caller must keep the list alive. The calibration
// record is not set here; the evaluator test adds it itself.
LinearizeBase<double>::CalibCommonData commonData(const Vec4dList* corners, double huber) {
  LinearizeBase<double>::CalibCommonData data;
  data.calib_corner_pos_3d = corners;
  data.huber_thresh = huber;
  return data;
}

template <class Model>
class CornerKernelTest : public ::testing::Test {
 protected:
  const Model model = ModelCase<Model>::make();
  const Vec4dList corners = targetCorners();
};

TYPED_TEST_SUITE(CornerKernelTest, testing_support::AllModels);

// The blocks are the weighted sums over the corners of the residual's derivatives, taken here
// by central differences: with respect to a left motion (Exp(ω), υ) · T_c_w and to the
// intrinsics.
TYPED_TEST(CornerKernelTest, BlocksAreWeightedSumsOfTheResidualDerivatives) {
  using Model = TypeParam;
  constexpr int N = Model::N;
  const double huber = 2.0;
  const LinearizeBase<double> kernel(commonData(&this->corners, huber));
  const util::SE3 T_c_w = targetInCamera();

  // Observations off the projections by up to 3 pixels, so that some exceed the threshold.
  Vec2dList observed;
  for (std::size_t i = 0; i < this->corners.size(); ++i) {
    Eigen::Vector2d pixel;
    ASSERT_TRUE(this->model.project(T_c_w.matrix() * this->corners[i], pixel)) << i;
    // With the threshold of 2 both branches of the weight occur: corner 1 is off by (2.98, −1.33),
    // length 3.26, and gets weight 2/3.26 ≈ 0.61, while corner 2 is off by only 0.80 and keeps
    // weight 1.
    observed.push_back(pixel + Eigen::Vector2d(std::sin(1.7 * i) * 3, std::cos(2.3 * i) * 2));
  }

  // The blocks are not reset before the loop; the comparison relies on them being zero after
  // construction.
  LinearizeBase<double>::PoseCalibH<N> cph;
  double error = 0, reprojectionError = 0;
  int numPoints = 0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    kernel.linearize_point(observed[i], static_cast<int>(i), T_c_w.matrix(), this->model, &cph,
                           error, numPoints, reprojectionError);
  }

  // Projection minus observation. The sign matters for b_pose and b_intr, which would flip with
  // it, while the H blocks would not change.
  const auto residual = [&](const util::SE3& pose, const Model& camera, std::size_t i) {
    Eigen::Vector2d pixel;
    camera.project(pose.matrix() * this->corners[i], pixel);
    return Eigen::Vector2d(pixel - observed[i]);
  };
  Eigen::Matrix<double, 6, 6> H_pose = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 1> b_pose = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, N, 6> H_intr_pose = Eigen::Matrix<double, N, 6>::Zero();
  Eigen::Matrix<double, N, N> H_intr = Eigen::Matrix<double, N, N>::Zero();
  Eigen::Matrix<double, N, 1> b_intr = Eigen::Matrix<double, N, 1>::Zero();
  double expectedError = 0, expectedReprojection = 0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const Eigen::Vector2d r = residual(T_c_w, this->model, i);
    Eigen::Matrix<double, 2, 6> J_xi;
    for (int k = 0; k < 6; ++k) {
      const double h = 1e-6;
      util::Vector6d step = util::Vector6d::Zero();
      step[k] = h;
      // The step multiplies the pose from the left, so it moves the target in camera axes.
      // Multiplying from the right would give the derivatives for another parameterisation and
      // other blocks.
      J_xi.col(k) =
          (residual(util::decoupledIncrement(util::SE3(), step) * T_c_w, this->model, i) -
           residual(util::decoupledIncrement(util::SE3(), -step) * T_c_w, this->model, i)) /
          (2 * h);
    }
    Eigen::Matrix<double, 2, N> J_k;
    for (int k = 0; k < N; ++k) {
      const double h = 1e-6 * std::max(1.0, std::abs(this->model.getParam()[k]));
      typename Model::VecN plus = this->model.getParam(), minus = plus;
      plus[k] += h;
      minus[k] -= h;
      J_k.col(k) = (residual(T_c_w, Model(plus), i) - residual(T_c_w, Model(minus), i)) / (2 * h);
    }
    const double e = r.norm();
    // At e = huber both forms give 1, so the weight has no jump there.
    const double w = e < huber ? 1.0 : huber / e;
    H_pose += w * J_xi.transpose() * J_xi;
    b_pose += w * J_xi.transpose() * r;
    // Intrinsics are the rows and the pose the columns, which gives an N x 6 block.
    H_intr_pose += w * J_k.transpose() * J_xi;
    H_intr += w * J_k.transpose() * J_k;
    b_intr += w * J_k.transpose() * r;
    // The linear branch meets the square one at the threshold: 2h · h − h² = h². For h = 2 and e =
    // 3.26 the cost is 9.04 instead of 10.63. The cost has no factor of one half.
    expectedError += e < huber ? e * e : 2 * huber * e - huber * huber;
    // The reprojection error sums plain pixel distances, without weight or threshold.
    expectedReprojection += e;
  }
  EXPECT_EQ(numPoints, static_cast<int>(observed.size()));
  EXPECT_NEAR(error, expectedError, 1e-9 * expectedError);
  EXPECT_NEAR(reprojectionError, expectedReprojection, 1e-12 * expectedReprojection);
  const double tolerance = 1e-6;
  EXPECT_LE((cph.H_pose - H_pose).norm(), tolerance * H_pose.norm());
  EXPECT_LE((cph.b_pose - b_pose).norm(), tolerance * b_pose.norm());
  EXPECT_LE((cph.H_intr_pose - H_intr_pose).norm(), tolerance * H_intr_pose.norm());
  EXPECT_LE((cph.H_intr - H_intr).norm(), tolerance * H_intr.norm());
  EXPECT_LE((cph.b_intr - b_intr).norm(), tolerance * b_intr.norm());

  // Without blocks the sums are the same.
  double plainError = 0, plainReprojection = 0;
  int plainPoints = 0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    kernel.linearize_point(observed[i], static_cast<int>(i), T_c_w.matrix(), this->model, nullptr,
                           plainError, plainPoints, plainReprojection);
  }
  // Exact equality: leaving out the blocks must not change the way the sums are computed.
  EXPECT_EQ(plainError, error);
  EXPECT_EQ(plainReprojection, reprojectionError);
  EXPECT_EQ(plainPoints, numPoints);
}

// A pinhole camera with f = 100 at the origin of the image and a corner straight ahead, observed
// `offset` pixels to the side.
struct HuberCase {
  // The observation is moved along x only, so the length of the residual equals this offset.
  double offset;
  double threshold;
  double weight;
  double cost;
};

// The corner (0, 0, 1) projects to (0, 0). In the first case e = 10 exceeds the threshold 4, so
// the weight is 4/10 = 0.4 and the cost 2 · 4 · 10 − 16 = 64.
TEST(CornerKernel, HuberWeightAndCost) {
  const Vec4dList corners = {Eigen::Vector4d(0, 0, 1, 1)};
  const PinholeCamera<double> camera(Eigen::Vector4d(100, 100, 0, 0));
  const std::vector<HuberCase> cases = {
      {10, 4, 0.4, 64},  // 2 · 4 · 10 − 16
      {4, 4, 1, 16},     // at the threshold: weight 4/4 = 1, cost e²
      {1, 4, 1, 1},
      {3, 0.5, 0.5 / 3, 2 * 0.5 * 3 - 0.25},
  };
  for (const HuberCase& c : cases) {
    const LinearizeBase<double> kernel(commonData(&corners, c.threshold));
    LinearizeBase<double>::PoseCalibH<4> cph;
    // The sums start at values other than zero, so overwriting them instead of adding would be
    // noticed.
    double error = 0.5, reprojectionError = 1.5;
    int numPoints = 2;
    kernel.linearize_point(Eigen::Vector2d(c.offset, 0), 0, Eigen::Matrix4d::Identity(), camera,
                           &cph, error, numPoints, reprojectionError);
    EXPECT_NEAR(error, 0.5 + c.cost, 1e-12) << c.offset;
    EXPECT_DOUBLE_EQ(reprojectionError, 1.5 + c.offset);
    EXPECT_EQ(numPoints, 3);
    // Residual (−offset, 0); at p = (0, 0, 1) the pixel moves by 100 per unit of x translation.
    EXPECT_NEAR(cph.H_pose(0, 0), c.weight * 100 * 100, 1e-9) << c.offset;
    // For the first case b_pose(0) is 0.4 · 100 · (−10) = −400 and H_pose(0, 0) is 0.4 · 10000 =
    // 4000. Entry 0 of the pose step is the translation along x.
    EXPECT_NEAR(cph.b_pose(0), c.weight * 100 * -c.offset, 1e-9) << c.offset;
  }
}

TEST(CornerKernel, CornersThatDoNotProjectAddNothing) {
  const Vec4dList corners = {Eigen::Vector4d(0, 0, 1, 1), Eigen::Vector4d(0, 0, 0.99e-5, 1),
                             Eigen::Vector4d(10, 0, 1, 1)};
  const LinearizeBase<double> kernel(commonData(&corners, 4));
  LinearizeBase<double>::PoseCalibH<4> cph;
  // A marker that must survive, so a skipped corner may neither add to the blocks nor clear them.
  cph.H_pose(2, 3) = 7;
  double error = 0, reprojectionError = 0;
  int numPoints = 0;
  // Too close to the camera.
  const PinholeCamera<double> camera(Eigen::Vector4d(100, 100, 0, 0));
  kernel.linearize_point(Eigen::Vector2d(0, 0), 1, Eigen::Matrix4d::Identity(), camera, &cph, error,
                         numPoints, reprojectionError);
  // A pixel beyond the largest double.
  const PinholeCamera<double> huge(Eigen::Vector4d(1e308, 100, 0, 0));
  // Here x = 10 gives 1e308 · 10, which overflows to infinity. Once added, it would spoil the sums
  // for the corners that follow.
  kernel.linearize_point(Eigen::Vector2d(0, 0), 2, Eigen::Matrix4d::Identity(), huge, &cph, error,
                         numPoints, reprojectionError);
  // The same corner without blocks, since the plain sums need the finite check just as much.
  kernel.linearize_point(Eigen::Vector2d(0, 0), 2, Eigen::Matrix4d::Identity(), huge, nullptr,
                         error, numPoints, reprojectionError);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(reprojectionError, 0);
  EXPECT_EQ(numPoints, 0);
  Eigen::Matrix<double, 6, 6> expected = Eigen::Matrix<double, 6, 6>::Zero();
  expected(2, 3) = 7;
  EXPECT_EQ(cph.H_pose, expected);
  EXPECT_EQ(cph.H_intr, (Eigen::Matrix4d::Zero()));
}

TEST(CornerKernel, CornerIdsOutsideTheTarget) {
  const Vec4dList corners = {Eigen::Vector4d(0, 0, 1, 1), Eigen::Vector4d(0.1, 0, 1, 1)};
  const LinearizeBase<double> kernel(commonData(&corners, 4));
  const PinholeCamera<double> camera(Eigen::Vector4d(100, 100, 0, 0));
  LinearizeBase<double>::PoseCalibH<4> cph;
  double error = 0, reprojectionError = 0;
  int numPoints = 0;
  // One past the end: reported, left out.
  ::testing::internal::CaptureStderr();
  // Ids count from 0, so with two corners the first id outside is 2. The call returns normally,
  // and the message holds the id and the number of corners.
  kernel.linearize_point(Eigen::Vector2d(0, 0), 2, Eigen::Matrix4d::Identity(), camera, &cph, error,
                         numPoints, reprojectionError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "corner_id 2 / 2\n");
  EXPECT_EQ(numPoints, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(cph.H_pose, (Eigen::Matrix<double, 6, 6>::Zero()));
  // Negative: the range check of the corner list.
  EXPECT_THROW(kernel.linearize_point(Eigen::Vector2d(0, 0), -1, Eigen::Matrix4d::Identity(),
                                      camera, &cph, error, numPoints, reprojectionError),
               std::out_of_range);
  // The exception is raised before the corner is counted, so the sums remain as they were.
  EXPECT_EQ(numPoints, 0);
}

TEST(CameraPosesErrorEvaluator, SumsTheFramesCornersFromTheRigPose) {
  const Vec4dList corners = targetCorners();
  Calibration<double> calibration;
  calibration.T_i_c.push_back(util::SE3());
  // Only the second camera has a transform other than the identity. Using the wrong entry of T_i_c
  // would change the pixels and thus the sums.
  calibration.T_i_c.push_back(
      util::SE3(util::SO3::exp(Eigen::Vector3d(0, 0.05, 0)), Eigen::Vector3d(0.1, 0, 0)));
  LinearizeBase<double>::CalibCommonData data = commonData(&corners, 1.0);
  data.calib_record = &calibration;
  PosesByTime poses;
  const util::SE3 T_w_i = targetInCamera().inverse();
  poses[1000] = T_w_i;

  const KannalaBrandtCamera4<double> camera = ModelCase<KannalaBrandtCamera4<double>>::make();
  FrameCornerData frame;
  frame.timestamp_ns = 1000;
  frame.cam_id = 1;
  // The rig pose and the camera's place in the rig are chained to T_w_c, then inverted to take
  // target points into the camera.
  const Eigen::Matrix4d T_c_w = (T_w_i * calibration.T_i_c[1]).inverse().matrix();
  // The ids have gaps, so position k in the frame differs from the corner id; pairing a pixel with
  // corner k instead of corner_ids[k] would fail.
  for (int id : {0, 3, 7, 19}) {
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera.project(T_c_w * corners[id], pixel));
    // The shift grows with the id, from 0.25 pixels for corner 0 to about 9.5 for corner 19, so
    // the threshold of 1 leaves corners on both sides.
    frame.corners.push_back(pixel + Eigen::Vector2d(0.5 * id, -0.25));
    frame.corner_ids.push_back(id);
  }

  CameraPosesErrorEvaluator evaluator(data, 42, &poses);
  // The evaluator must add to what is already there; the reference sum below starts at 1 for the
  // same reason.
  evaluator.error = 1;
  evaluator.evaluateFrame(frame, camera);
  double error = 1, reprojectionError = 0;
  int numPoints = 0;
  const LinearizeBase<double> kernel(data);
  for (std::size_t k = 0; k < frame.corners.size(); ++k) {
    kernel.linearize_point(frame.corners[k], frame.corner_ids[k], T_c_w, camera, nullptr, error,
                           numPoints, reprojectionError);
  }
  // Compared with a relative tolerance, so the evaluator is free to compose the transform in
  // another order and round differently.
  EXPECT_NEAR(evaluator.error, error, 1e-12 * error);
  EXPECT_NEAR(evaluator.reprojection_error, reprojectionError, 1e-12 * reprojectionError);
  EXPECT_EQ(evaluator.num_points, 4);
  EXPECT_EQ(evaluator.opt_size, 42u);

  FrameCornerData unknownTime = frame;
  unknownTime.timestamp_ns = 2000;
  // A timestamp without a pose and, below, a camera index past the two transforms both raise
  // out_of_range before a corner is counted, so num_points is still 4 at the end.
  EXPECT_THROW(evaluator.evaluateFrame(unknownTime, camera), std::out_of_range);
  FrameCornerData unknownCamera = frame;
  unknownCamera.cam_id = 2;
  EXPECT_THROW(evaluator.evaluateFrame(unknownCamera, camera), std::out_of_range);
  EXPECT_EQ(evaluator.num_points, 4);
}

}  // namespace
}  // namespace rigcal
