/*
 * Checks a calibration record in three ways: the values it holds when freshly built, the powers a
 * vignette spline derives from its knot spacing, and whether a copied record is independent of its
 * source. The copy test fills two cameras with their extrinsics, image sizes and a spline, copies
 * the record, then changes some entries in the copy and some in the source and reads the other
 * side back. The remaining two tests only build an object and read it.
 */
#include "wrappers/calibration/models/calibration.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace rigcal {
namespace {

TEST(Calibration, FreshRecordDefaults) {
  const auto calibration = std::make_shared<Calibration<double>>();
  EXPECT_TRUE(calibration->T_i_c.empty());
  EXPECT_TRUE(calibration->camera_models.empty());
  EXPECT_TRUE(calibration->image_sizes.empty());
  EXPECT_TRUE(calibration->vignette_splines.empty());
  EXPECT_EQ(calibration->T_i_o.matrix(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(calibration->camera_time_offset_ns, 0);
  EXPECT_EQ(calibration->accelerometer_calibration_bias, (Eigen::Matrix<double, 9, 1>::Zero()));
  EXPECT_EQ(calibration->gyroscope_calibration_bias, (Eigen::Matrix<double, 12, 1>::Zero()));
  EXPECT_EQ(calibration->update_rate_hz, 200.0);
  EXPECT_EQ(calibration->gyroscope_noise_std, Eigen::Vector3d::Constant(0.000282));
  EXPECT_EQ(calibration->accelerometer_noise_std, Eigen::Vector3d::Constant(0.016));
  EXPECT_EQ(calibration->gyroscope_bias_std, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(calibration->accelerometer_bias_std, Eigen::Vector3d::Constant(0.001));
  // Fixed-size Eigen members may be accessed with aligned SIMD instructions. make_shared does not
  // go through a class's own operator new, so the address it really yields is tested here.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(calibration.get()) % 16, 0u);
}

TEST(Calibration, VignetteSplineKeepsItsSpacingPowers) {
  VignetteSpline spline(50000000000, 0);
  EXPECT_EQ(spline.spacing_ns, 50000000000);
  EXPECT_EQ(spline.start_ns, 0);
  EXPECT_EQ(spline.inverse_spacing_powers[0], 1.0);
  // The spacing of 50000000000 ns is 50 s and the powers are per second: 1/50 = 0.02, then 0.02² =
  // 0.0004 and 0.02³ = 0.000008.
  EXPECT_DOUBLE_EQ(spline.inverse_spacing_powers[1], 0.02);
  EXPECT_DOUBLE_EQ(spline.inverse_spacing_powers[2], 0.0004);
  EXPECT_DOUBLE_EQ(spline.inverse_spacing_powers[3], 0.000008);
  EXPECT_TRUE(spline.knots.empty());
}

TEST(Calibration, CopyIsDeep) {
  Calibration<double> original;
  for (const char* name : {"kb2", "pinhole-radtan8"}) {
    std::string modelName = name;
    original.camera_models.push_back(makeCameraModel(modelName));
    original.camera_models.back().initFromPinhole(400, 401, 320, 240);
    original.T_i_c.push_back(
        util::SE3(util::SO3::exp(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(1, 2, 3)));
    original.image_sizes.push_back(Eigen::Vector2i(640, 480));
  }
  VignetteSpline spline(50000000000, 0);
  spline.knots = {1.0, 0.9, 0.7};
  original.vignette_splines.push_back(spline);
  original.camera_time_offset_ns = 12345;
  original.gyroscope_calibration_bias[7] = 0.5;
  original.update_rate_hz = 400;

  Calibration<double> copy = original;
  ASSERT_EQ(copy.camera_models.size(), 2u);
  EXPECT_EQ(copy.camera_models[0].kind(), CameraModelKind::kKannalaBrandt4);
  // The count must travel with the copy: this model takes an increment of 8 entries below, yet
  // only 6 of its parameters count as active.
  EXPECT_EQ(copy.camera_models[0].active_param_count, 6);
  EXPECT_EQ(copy.camera_models[1].kind(), CameraModelKind::kPinholeRadtan8);
  EXPECT_EQ(copy.vignette_splines[0].knots, std::deque<double>({1.0, 0.9, 0.7}));
  EXPECT_EQ(copy.T_i_c[1].matrix(), original.T_i_c[1].matrix());
  EXPECT_EQ(copy.camera_time_offset_ns, 12345);
  EXPECT_EQ(copy.gyroscope_calibration_bias[7], 0.5);
  EXPECT_EQ(copy.update_rate_hz, 400);

  // Changes to either record leave the other as it was.
  copy.camera_models[0].addIncrement(Eigen::VectorXd::Ones(8));
  copy.vignette_splines[0].knots.push_back(0.5);
  copy.T_i_c[0].translation().x() = -9;
  copy.image_sizes[1].x() = 1;
  // The second model is changed in the source instead of the copy, so sharing would show in either
  // direction. It takes 12 entries: 4 intrinsics and 8 distortion coefficients.
  original.camera_models[1].addIncrement(Eigen::VectorXd::Ones(12));
  Eigen::VectorXd params;
  original.camera_models[0].getParameters(params);
  // The increment of ones went to the copy's first model, so a shared parameter vector would give
  // 401 here.
  EXPECT_EQ(params[0], 400);
  copy.camera_models[1].getParameters(params);
  EXPECT_EQ(params[0], 400);
  EXPECT_EQ(original.vignette_splines[0].knots.size(), 3u);
  EXPECT_EQ(original.T_i_c[0].translation().x(), 1);
  EXPECT_EQ(original.image_sizes[1].x(), 640);
}

}  // namespace
}  // namespace rigcal
