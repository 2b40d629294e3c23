/*
 * Checks how a calibration view is built from a camera list, one scale factor per camera and the
 * odometry parameters, and what it then answers. The tests make their input with `camera` and
 * `twoCameras` and build through `view`; where building must fail, `constructionError` returns the
 * message instead. `odometry::Parameters` is both input and output: building reads the frame
 * mapping and camera rotations from it, and writes back the time shift and, on request, the first
 * camera's extrinsics. So those parameters have to be filled in before `view` is called and
 * inspected after it. Two parameterised suites cover frame mapping and rotation codes, and the
 * last test repeats the main checks on recorded calibration data.
 */
#include "api/calibration_view.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/shared_data.h"

namespace {

using api::CameraCalibration;
using api::CameraCalibrations;
using test_support::errorOf;

// Derives most fields from `fx`, so that two cameras differ in nearly every value and a mixed-up
// index shows. With 500 the result has focal lengths 500 and 501, a roll time of 0.005 s and no
// left-to-right shutter; with 700 the roll time is 0.007 s and the flag is set, as 700 exceeds
// 600.
CameraCalibration camera(int width, int height, double fx, double shiftSeconds = 0) {
  CameraCalibration c;
  c.focalLengthX = fx;
  c.focalLengthY = fx + 1;
  c.principalPointX = width / 2.0;
  c.principalPointY = height / 2.0;
  c.imageWidth = width;
  c.imageHeight = height;
  c.imuToCameraShiftSeconds = shiftSeconds;
  c.shutterRollTimeSeconds = fx / 1e5;
  c.rollingShutterLeftToRight = fx > 600;
  // Fills column by column: `i % 4` is the row and `i / 4` the column, so for `fx` 500 entry (1,
  // 0) is 501 and entry (0, 1) is 504. All entries differ, which exposes a swapped row or lost
  // sign. The upper part is no real rotation; the tests only compare entries.
  for (int i = 0; i < 16; ++i) c.imuToCamera(i % 4, i / 4) = i + fx;
  c.imuToCamera.row(3) << 0, 0, 0, 1;
  return c;
}

CameraCalibrations twoCameras() { return {camera(1280, 720, 500), camera(640, 480, 700)}; }

// Takes `parameters` by mutable reference because building writes results into it, which some
// tests read back. An empty `scales` is replaced by 1.0 for each camera, so a list of the wrong
// length can only be tried with at least one element.
std::unique_ptr<api::Calibration> view(const CameraCalibrations& cameras,
                                       odometry::Parameters& parameters,
                                       std::vector<double> scales = {}) {
  if (scales.empty()) scales.assign(cameras.size(), 1.0);
  return api::createCalibration(cameras, scales, parameters);
}

std::string constructionError(const CameraCalibrations& cameras, odometry::Parameters& parameters,
                              std::vector<double> scales = {}) {
  return errorOf<std::runtime_error>([&] { view(cameras, parameters, scales); });
}

// `frameToCameraInd` is the configured list and `mapping` the camera index expected for each
// frame. They differ in the identity case, where a lone 0 is expected to give {0, 1}; an empty
// list gives no frames at all.
struct MappingCase {
  const char* name;
  std::vector<std::int32_t> frameToCameraInd;
  std::vector<std::size_t> mapping;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const MappingCase& value, std::ostream* os) { *os << value.name; }

class FrameToCamera : public testing::TestWithParam<MappingCase> {};

TEST_P(FrameToCamera, Mapping) {
  odometry::Parameters parameters;
  parameters.odometry.frameToCameraInd = GetParam().frameToCameraInd;
  const CameraCalibrations cameras = twoCameras();
  const auto calibration = view(cameras, parameters);
  const std::vector<std::size_t>& mapping = GetParam().mapping;
  EXPECT_EQ(calibration->getFrameToCameraIndices(), mapping);
  for (std::size_t frame = 0; frame < mapping.size(); ++frame) {
    EXPECT_EQ(calibration->getCamera(frame).focalLengthX, cameras[mapping[frame]].focalLengthX);
    EXPECT_EQ(calibration->getExtrinsics(frame), cameras[mapping[frame]].imuToCamera);
  }
  // The first frame index past the end equals the number of mapped frames, so the message shows
  // the same number twice: "2 / 2" for the swapped case and "0 / 0" for the empty one.
  const std::size_t beyond = mapping.size();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { calibration->getCamera(beyond); }),
            "Quorlis error: Cannot get camera for frame " + std::to_string(beyond) + " / " +
                std::to_string(beyond) + ".");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { calibration->getExtrinsics(beyond); }),
            "Quorlis error: Cannot get extrinsics for frame " + std::to_string(beyond) + " / " +
                std::to_string(beyond) + ".");
  // Frames without a camera are not checked.
  EXPECT_NO_THROW(calibration->checkFrameResolution(beyond, 1, 1));
}

// The name generator ends each test's name with the case name, as in
// `CalibrationView/FrameToCamera.Mapping/swapped`. GoogleTest wants such names unique and without
// spaces or punctuation, so new cases must keep to that.
INSTANTIATE_TEST_SUITE_P(
    CalibrationView, FrameToCamera,
    testing::Values(MappingCase{"identity", {0}, {0, 1}}, MappingCase{"swapped", {1, 0}, {1, 0}},
                    MappingCase{"repeated", {1, 1, 0}, {1, 1, 0}}, MappingCase{"empty", {}, {}}),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

TEST(CalibrationView, RefusesIndicesWithoutACamera) {
  // With two cameras the valid indices are 0 and 1, so 2 is the first too large and -1 the first
  // too small. Both pairs deduce to a vector and a `const char*`, the common type that the braced
  // list needs.
  for (const auto& [indices, error] :
       {std::pair{std::vector<std::int32_t>{0, 2}, "Invalid index 2 in `frameToCameraInd`."},
        std::pair{std::vector<std::int32_t>{-1}, "Invalid index -1 in `frameToCameraInd`."}}) {
    odometry::Parameters parameters;
    parameters.odometry.frameToCameraInd = indices;
    EXPECT_EQ(constructionError(twoCameras(), parameters),
              std::string("Quorlis error: ") + error + " Calibration has 2 cameras.");
  }
}

TEST(CalibrationView, RefusesNonPositiveIntrinsicsInOrder) {
  struct Case {
    const char* field;
    // A pointer to member lets one loop spoil a different field in each case, leaving the others
    // valid so that the message can only name this one.
    double CameraCalibration::*member;
    double value;
    const char* printed;
  };
  // Zero counts as invalid, for the principal point too. NaN needs a check that fails for it:
  // `value <= 0` is false for NaN and would let it through, while `!(value > 0)` catches it.
  for (const Case& c :
       {Case{"focalLengthX", &CameraCalibration::focalLengthX, -2, "-2.000000"},
        Case{"focalLengthY", &CameraCalibration::focalLengthY,
             std::numeric_limits<double>::quiet_NaN(), "nan"},
        Case{"principalPointX", &CameraCalibration::principalPointX, 0, "0.000000"},
        Case{"principalPointY", &CameraCalibration::principalPointY, 0, "0.000000"}}) {
    CameraCalibrations cameras = twoCameras();
    // Spoils the second camera, so that the index in the message has to be counted and cannot be a
    // constant 0. `c.member` is evaluated before `.*` applies it.
    cameras[1].*c.member = c.value;
    odometry::Parameters parameters;
    EXPECT_EQ(
        constructionError(cameras, parameters),
        std::string("Quorlis error: Camera 1 has invalid ") + c.field + " (" + c.printed + ")");
  }
}

TEST(CalibrationView, RefusesMissingAndNonPositiveScales) {
  odometry::Parameters parameters;
  // One scale for two cameras raises `std::out_of_range`, which is a logic error and not a runtime
  // error, so this case cannot go through `constructionError`.
  EXPECT_THROW(view(twoCameras(), parameters, {1.0}), std::out_of_range);
  EXPECT_EQ(constructionError(twoCameras(), parameters, {1.0, 0.0}),
            "Quorlis error: Camera 1 has invalid scale factor (0.000000)");
  EXPECT_EQ(constructionError(twoCameras(), parameters, {-0.5, 1.0}),
            "Quorlis error: Camera 0 has invalid scale factor (-0.500000)");
}

TEST(CalibrationView, ScaledIntrinsicsAndExpectedWidth) {
  odometry::Parameters parameters;
  const CameraCalibrations cameras = twoCameras();
  const auto calibration = view(cameras, parameters, {0.5, 1.0});
  const CameraCalibration scaled = calibration->getCamera(0);
  // Camera 0 has focal lengths 500 and 501 and its centre at (640, 360); at scale 0.5 that gives
  // 250, 250.5, 320 and 180. Halving is exact in binary, hence the exact comparisons.
  EXPECT_EQ(scaled.focalLengthX, 250);
  EXPECT_EQ(scaled.focalLengthY, 250.5);
  EXPECT_EQ(scaled.principalPointX, 320);
  EXPECT_EQ(scaled.principalPointY, 180);
  EXPECT_EQ(scaled.imageWidth, 1280);  // the image size is not scaled
  // Only the width is compared: 1280 * 0.5 = 640 passes even with a height of 999, while 641 is
  // refused although 360 would be the right height.
  EXPECT_NO_THROW(calibration->checkFrameResolution(0, 640, 999));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { calibration->checkFrameResolution(0, 641, 360); }),
            "Quorlis error: Camera #0 frame resolution 641x360 does not match scaled "
            "calibration.json inputWidth: 640.");
  EXPECT_NO_THROW(calibration->checkFrameResolution(1, 640, 480));

  EXPECT_EQ(calibration->getRollingShutters().size(), 2u);
  // Uses the same expression as `camera`, 700 / 1e5, so both sides round alike and can be compared
  // exactly.
  EXPECT_EQ(calibration->getRollingShutters()[1].shutterRollTimeSeconds, 700 / 1e5);
  EXPECT_TRUE(calibration->getRollingShutters()[1].rollingShutterLeftToRight);
  EXPECT_FALSE(calibration->getRollingShutters()[0].rollingShutterLeftToRight);
  EXPECT_EQ(calibration->getAllExtrinsics()[1], cameras[1].imuToCamera);
}

TEST(CalibrationView, CameraWithoutImageSizeAcceptsAnyWidth) {
  CameraCalibrations cameras = twoCameras();
  // A width of -1 stands for an unknown image size and turns the width check off for this camera.
  cameras[0].imageWidth = -1;
  odometry::Parameters parameters;
  const auto calibration = view(cameras, parameters, {0.5, 1.0});
  EXPECT_NO_THROW(calibration->checkFrameResolution(0, 12345, 1));
}

// `rotations` is the configured list, `camera` the one camera whose extrinsics may change and
// `code` the turn expected for it. The code can differ from the configured entry, as for the
// unknown code 7, which is expected to have no effect.
struct RotationCase {
  const char* name;
  std::vector<std::int32_t> rotations;
  int camera;
  int code;  // 0: unchanged
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const RotationCase& value, std::ostream* os) { *os << value.name; }

class CameraRotations : public testing::TestWithParam<RotationCase> {};

TEST_P(CameraRotations, TurnExtrinsicsAndExpectedWidth) {
  const RotationCase& c = GetParam();
  odometry::Parameters parameters;
  parameters.tracker.cameraRotations = c.rotations;
  const CameraCalibrations cameras = twoCameras();
  const auto calibration = view(cameras, parameters, {0.5, 0.5});
  for (int k = 0; k < 2; ++k) {
    const Eigen::Matrix4d& original = cameras[k].imuToCamera;
    const Eigen::Matrix4d turned = calibration->getAllExtrinsics()[k];
    const int code = k == c.camera ? c.code : 0;
    Eigen::Matrix4d expected = original;
    // Rows 0 and 1 are the camera's x and y axes. For camera 1 they start with 700 and 701, so
    // code 1 gives rows starting with -701 and 700, code 2 gives -700 and -701, and code 3 gives
    // 701 and -700. Rows 2 and 3 stay as they are. Reading from `original` matters, since
    // `expected` is being overwritten.
    if (code == 1) expected << -original.row(1), original.row(0), original.bottomRows<2>();
    if (code == 2) expected << -original.row(0), -original.row(1), original.bottomRows<2>();
    if (code == 3) expected << original.row(1), -original.row(0), original.bottomRows<2>();
    EXPECT_EQ(turned, expected) << "camera " << k;
    // Quarter turns swap the expected width for the height.
    const int calibrated = code % 2 == 1 ? cameras[k].imageHeight : cameras[k].imageWidth;
    // Both cameras are scaled by 0.5. Camera 1 is 640x480, so it expects 320 unturned and 240
    // after a quarter turn; camera 0 under code 3 expects 720 / 2 = 360. One pixel more must be
    // refused.
    const int expectedWidth = calibrated / 2;
    EXPECT_NO_THROW(calibration->checkFrameResolution(k, expectedWidth, 1)) << "camera " << k;
    EXPECT_ANY_THROW(calibration->checkFrameResolution(k, expectedWidth + 1, 1));
    // The intrinsics are not exchanged.
    EXPECT_EQ(calibration->getCamera(k).focalLengthX, cameras[k].focalLengthX / 2);
  }
}

// A leading -1 disables the whole list, so the 1 behind it does not turn camera 1. A list shorter
// than the number of cameras leaves the remaining ones unturned.
INSTANTIATE_TEST_SUITE_P(CalibrationView, CameraRotations,
                         testing::Values(RotationCase{"disabled", {-1, 1}, 1, 0},
                                         RotationCase{"secondOnly", {0, 1}, 1, 1},
                                         RotationCase{"half", {2, 0}, 0, 2},
                                         RotationCase{"threeQuarters", {0, 3}, 1, 3},
                                         RotationCase{"unknownCode", {7, 0}, 0, 0},
                                         RotationCase{"shortList", {3}, 0, 3}),
                         [](const testing::TestParamInfo<RotationCase>& info) {
                           return info.param.name;
                         });

TEST(CalibrationView, CopiesTheFirstCamerasExtrinsicsBeforeTurning) {
  odometry::Parameters parameters;
  parameters.tracker.cameraRotations = {1, 1};
  const CameraCalibrations cameras = twoCameras();
  view(cameras, parameters);
  EXPECT_EQ(parameters.imuToCamera, odometry::kIdentityMatrix4d);

  // With both cameras set to turn, the copied matrix must still equal the unturned input. Copying
  // after the turn would store rows 0 and 1 exchanged, with one sign flipped.
  parameters.odometry.copyFirstCameraImuToCamera = true;
  view(cameras, parameters);
  // Views the stored numbers as a matrix without copying them. Eigen reads them column by column,
  // so the parameters have to hold them in that order.
  EXPECT_EQ(Eigen::Map<const Eigen::Matrix4d>(parameters.imuToCamera.data()),
            cameras[0].imuToCamera);
}

TEST(CalibrationView, CameraTimeShiftIsTheMeanUnlessConfigured) {
  const CameraCalibrations cameras = {camera(640, 480, 500, 0.01), camera(640, 480, 500, 0.03)};
  odometry::Parameters parameters;
  view(cameras, parameters);
  EXPECT_DOUBLE_EQ(parameters.odometry.cameraTimeShiftSeconds, 0.02);

  // A value that is already set survives the build, although the mean of these cameras would be
  // 0.02 again. The zero-shift check below therefore starts from fresh parameters.
  parameters.odometry.cameraTimeShiftSeconds = 0.005;
  view(cameras, parameters);
  EXPECT_EQ(parameters.odometry.cameraTimeShiftSeconds, 0.005);

  odometry::Parameters unshifted;
  view(twoCameras(), unshifted);
  EXPECT_EQ(unshifted.odometry.cameraTimeShiftSeconds, 0);
}

TEST(CalibrationView, ExcerptCalibrationAtHalfResolution) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  CameraCalibrations cameras = test_support::readEurocCalibration();
  ASSERT_EQ(cameras.size(), 2u);
  // Gives only the second camera a shift, so that the mean checked at the end is (0 + 0.004) / 2 =
  // 0.002.
  cameras[1].imuToCameraShiftSeconds = 0.004;
  odometry::Parameters parameters;
  parameters.tracker.cameraRotations = {0, 3};
  const auto calibration = view(cameras, parameters, {0.5, 0.5});

  const CameraCalibration left = calibration->getCamera(0);
  EXPECT_DOUBLE_EQ(left.focalLengthX, 458.654 / 2);
  EXPECT_DOUBLE_EQ(left.focalLengthY, 457.296 / 2);
  EXPECT_DOUBLE_EQ(left.principalPointX, 367.215 / 2);
  EXPECT_DOUBLE_EQ(left.principalPointY, 248.375 / 2);
  // Scaling the image leaves the distortion coefficients alone, unlike the focal lengths and the
  // principal point.
  EXPECT_EQ(left.distortionCoefficients, cameras[0].distortionCoefficients);
  EXPECT_NO_THROW(calibration->checkFrameResolution(0, 376, 240));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { calibration->checkFrameResolution(0, 752, 480); }),
            "Quorlis error: Camera #0 frame resolution 752x480 does not match scaled "
            "calibration.json inputWidth: 376.");
  // The second camera arrives turned by three quarters: 480 / 2 pixels wide.
  EXPECT_NO_THROW(calibration->checkFrameResolution(1, 240, 376));
  EXPECT_ANY_THROW(calibration->checkFrameResolution(1, 376, 240));
  const Eigen::Matrix4d& original = cameras[1].imuToCamera;
  // Code 3 again: new row 0 is the old row 1 and new row 1 the negated old row 0. The conversions
  // to `Eigen::Vector4d` give both sides one plain type to compare and print.
  EXPECT_EQ(Eigen::Vector4d(calibration->getExtrinsics(1).row(0)),
            Eigen::Vector4d(original.row(1)));
  EXPECT_EQ(Eigen::Vector4d(calibration->getExtrinsics(1).row(1)),
            Eigen::Vector4d(-original.row(0)));
  EXPECT_EQ(calibration->getExtrinsics(0), cameras[0].imuToCamera);
  EXPECT_DOUBLE_EQ(parameters.odometry.cameraTimeShiftSeconds, 0.002);
}

}  // namespace
