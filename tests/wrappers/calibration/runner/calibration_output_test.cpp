/*
 * Checks how a finished calibration becomes the JSON document and where that document goes.
 * calibrationToJson is tested directly for its members, transforms and model names;
 * writeCalibrationJson builds on it, adds the time shift from Args, picks a destination and
 * returns the document it wrote. Most tests start from the two-camera calibration of twoCameras,
 * varying the second camera's model. The program's messages go to the standard streams, so tests
 * capture these either to compare them or to keep them out of the test log.
 */
#include "wrappers/calibration/runner/calibration_output.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"

namespace quorlis {
namespace calibration {
namespace {

// Camera 0 sits at the IMU's origin and camera 1 is turned and shifted, so a swapped or uninverted
// transform shows up in camera 1. The models differ as well: camera 0 is a plain pinhole without
// distortion.
rigcal::Calibration<double> twoCameras(const rigcal::AnyCameraModel& second) {
  rigcal::Calibration<double> calibration;
  rigcal::PinholeCamera<double> pinhole(Eigen::Vector4d(500, 501, 320, 240));
  calibration.camera_models = {rigcal::AnyCameraModel(pinhole), second};
  calibration.T_i_c = {util::SE3(),
                       util::SE3(util::SO3::exp(Eigen::Vector3d(0.01, 0.2, -0.03)),
                                 Eigen::Vector3d(0.11, -0.002, 0.003))};
  calibration.image_sizes = {Eigen::Vector2i(640, 480), Eigen::Vector2i(640, 480)};
  return calibration;
}

rigcal::AnyCameraModel radtan8() {
  rigcal::PinholeRadtan8Camera<double>::VecN p;
  // The first four values are the focal lengths and principal point; the eight after them are what
  // the document lists as distortionCoefficients, in this order.
  p << 458, 457, 367, 248, -0.28, 0.07, 0.0002, 0.00002, 0.001, 0.002, 0.003, 0.004;
  return rigcal::AnyCameraModel(rigcal::PinholeRadtan8Camera<double>(p));
}

Eigen::Matrix4d matrixOf(const nlohmann::json& rows) {
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    // The checked at() makes a missing row or column throw and fail the test instead of reading
    // past the end.
    for (int c = 0; c < 4; ++c) m(r, c) = rows.at(r).at(c).get<double>();
  }
  return m;
}

TEST(CalibrationOutputTest, VisualOnlyDocumentHoldsOnlyTheCameras) {
  const rigcal::Calibration<double> calibration = twoCameras(radtan8());
  // Passing the calibration as its own camera phase makes the chaining cancel out: inverse(T1) *
  // T0 * inverse(T0) is inverse(T1). That is why each camera can be compared with its own inverted
  // T_i_c. The time offset and the last argument are both zero, and no shift member is expected.
  const nlohmann::json document = calibrationToJson(calibration, &calibration, nullptr, 0.0);
  ASSERT_EQ(document.size(), 1u);
  ASSERT_EQ(document["cameras"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const nlohmann::json& camera = document["cameras"][i];
    EXPECT_FALSE(camera.contains("imuToCameraShiftSeconds"));
    EXPECT_TRUE(matrixOf(camera["imuToCamera"])
                    .isApprox(calibration.T_i_c[i].inverse().matrix(), 1e-12));
    EXPECT_EQ(camera["imageWidth"], 640);
    EXPECT_EQ(camera["imageHeight"], 480);
  }
  EXPECT_EQ(document["cameras"][0]["model"], "pinhole");
  EXPECT_FALSE(document["cameras"][0].contains("distortionCoefficients"));
  EXPECT_EQ(document["cameras"][1]["model"], "brown-conrady");
  EXPECT_EQ(document["cameras"][1]["distortionCoefficients"],
            nlohmann::json({-0.28, 0.07, 0.0002, 0.00002, 0.001, 0.002, 0.003, 0.004}));
  EXPECT_EQ(document["cameras"][0]["focalLengthY"], 501.0);

  // Members come out sorted, the bottom row as floating-point numbers.
  const std::string text = document.dump(4);
  const char* keys[] = {"\"distortionCoefficients\"", "\"focalLengthX\"", "\"focalLengthY\"",
                        "\"imageHeight\"", "\"imageWidth\"", "\"imuToCamera\"", "\"model\"",
                        "\"principalPointX\"", "\"principalPointY\""};
  std::size_t at = text.find("\"cameras\"");
  // Moves to the opening brace of the second camera: the inner find gives camera 0's brace, the
  // outer one the next. This works because camera 0 holds arrays but no nested object. Camera 1 is
  // needed since camera 0 has no distortionCoefficients.
  at = text.find('{', text.find('{', at) + 1);
  for (const char* key : keys) {
    const std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    // Each search starts at the previous key, so a key that came out too early is not found, and
    // the loop proves the order as well as the presence.
    at = next;
  }
  // The indent of 20 is five levels of four: document, cameras, camera, matrix, row. Integer
  // entries would print as 0 and 1 and not match.
  EXPECT_NE(text.find("0.0,\n                    0.0,\n                    0.0,\n"
                      "                    1.0"),
            std::string::npos);
}

// The camera-phase calibration supplies camera 0 to camera i; the result supplies IMU to camera 0.
TEST(CalibrationOutputTest, CameraPhaseCalibrationChainsTheTransforms) {
  const rigcal::Calibration<double> cameraPhase = twoCameras(radtan8());
  rigcal::Calibration<double> result = cameraPhase;
  result.T_i_c[0] = util::SE3(util::SO3::exp(Eigen::Vector3d(0.3, 0, 0)), Eigen::Vector3d(1, 2, 3));
  // Set to identity so that a document built from the result's own camera 1 pose would differ from
  // the expected matrix.
  result.T_i_c[1] = util::SE3();
  const nlohmann::json document = calibrationToJson(result, &cameraPhase, nullptr, 0.0);
  // Read from right to left: IMU to camera 0 by the result, back from camera 0 by the camera
  // phase, then on to camera 1 by the camera phase.
  const Eigen::Matrix4d expected = cameraPhase.T_i_c[1].inverse().matrix() *
                                   cameraPhase.T_i_c[0].matrix() *
                                   result.T_i_c[0].inverse().matrix();
  EXPECT_TRUE(matrixOf(document["cameras"][1]["imuToCamera"]).isApprox(expected, 1e-12));
}

TEST(CalibrationOutputTest, ModelsWithoutAJsonNameAreWrittenWithoutModel) {
  rigcal::DoubleSphereCamera<double>::VecN ds;
  // Six parameters: the last two, -0.2 and 0.6, are the ones expected as distortion coefficients.
  ds << 400, 395, 320, 240, -0.2, 0.6;
  const nlohmann::json dsDocument = calibrationToJson(
      twoCameras(rigcal::AnyCameraModel(rigcal::DoubleSphereCamera<double>(ds))), nullptr,
      nullptr, 0.0);
  EXPECT_EQ(dsDocument["cameras"][1]["model"], "doublesphere");
  EXPECT_EQ(dsDocument["cameras"][1]["distortionCoefficients"], nlohmann::json({-0.2, 0.6}));

  rigcal::ExtendedUnifiedCamera<double>::VecN eucm;
  eucm << 500, 490, 320, 240, 0.6, 1.1;
  // A model without a JSON name is not an error: one line names it on standard error and the
  // camera is still written.
  testing::internal::CaptureStderr();
  const nlohmann::json document = calibrationToJson(
      twoCameras(rigcal::AnyCameraModel(rigcal::ExtendedUnifiedCamera<double>(eucm))), nullptr,
      nullptr, 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Camera model conversion not supported: eucm\n");
  const nlohmann::json& camera = document["cameras"][1];
  EXPECT_FALSE(camera.contains("model"));
  EXPECT_FALSE(camera.contains("distortionCoefficients"));
  // Seven members remain: the transform, two image sizes, two focal lengths and two principal
  // point coordinates. Of the nine keys a full camera has here, only model and
  // distortionCoefficients are gone.
  EXPECT_EQ(camera.size(), 7u);

  // With no cameras nothing is added to the document, so it stays a JSON null and does not become
  // an empty object.
  EXPECT_EQ(calibrationToJson(rigcal::Calibration<double>(), nullptr, nullptr, 0.0).dump(), "null");
}

TEST(CalibrationOutputTest, TimeShiftIsTheNegatedOffsetAndFrameShift) {
  test_support::TemporaryDirectory dir;
  struct Case {
    std::int64_t offset_ns;
    double frame_shift;
    double expected;
  };
  // The offset is in nanoseconds and the frame shift in seconds, while the document uses seconds
  // for both: 5,000,000 ns becomes -0.005 and a shift of 0.02 becomes -0.02. Each case sets one
  // source and leaves the other at zero.
  for (const Case& c : {Case{0, 0.02, -0.02}, Case{5'000'000, 0.0, -0.005}}) {
    rigcal::Calibration<double> calibration = twoCameras(radtan8());
    calibration.camera_time_offset_ns = c.offset_ns;
    Args args;
    args.output = dir / "calibration.json";
    args.shift_frame_timestamps_seconds = c.frame_shift;
    testing::internal::CaptureStdout();
    const nlohmann::json document = writeCalibrationJson(args, calibration, &calibration, nullptr);
    testing::internal::GetCapturedStdout();
    for (const nlohmann::json& camera : document["cameras"]) {
      EXPECT_DOUBLE_EQ(camera["imuToCameraShiftSeconds"].get<double>(), c.expected);
    }
  }
}

TEST(CalibrationOutputTest, DocumentGoesToOutputElseWorkFolderElseStandardOutput) {
  test_support::TemporaryDirectory dir;
  const rigcal::Calibration<double> calibration = twoCameras(radtan8());
  Args args;
  args.output = dir / "given.json";
  // Both destinations are set, so output must win; the check below that "work" does not exist
  // shows the work folder is left untouched.
  args.work_folder = dir / "work";
  testing::internal::CaptureStdout();
  const nlohmann::json document = writeCalibrationJson(args, calibration, &calibration, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nCalibration written to: " + args.output + "\n");
  std::ifstream given(args.output);
  EXPECT_EQ(nlohmann::json::parse(given), document);
  EXPECT_FALSE(std::filesystem::exists(dir / "work"));

  // The work folder itself has to exist beforehand, but its "output" subfolder is not made here:
  // the writer creates it.
  std::filesystem::create_directory(dir / "work");
  args.output.clear();
  testing::internal::CaptureStdout();
  writeCalibrationJson(args, calibration, &calibration, nullptr);
  const std::string path = dir / "work/output/calibration.json";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + path + "\n");
  std::ifstream written(path);
  EXPECT_EQ(nlohmann::json::parse(written), document);

  // With both paths empty the document is printed, indented by four, under a different heading; no
  // file is named.
  args.work_folder.clear();
  testing::internal::CaptureStdout();
  writeCalibrationJson(args, calibration, &calibration, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nCalibration result:\n" + document.dump(4) + "\n");
}

TEST(CalibrationOutputTest, UnwritableOutputFailsNamingThePath) {
  test_support::TemporaryDirectory dir;
  const rigcal::Calibration<double> calibration = twoCameras(radtan8());
  Args args;
  args.output = dir / "no-such-folder/calibration.json";
  try {
    writeCalibrationJson(args, calibration, &calibration, nullptr);
    // Reached only if no exception was thrown. An exception of a type other than
    // std::runtime_error passes the handler below and is reported by GoogleTest as a failure too.
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Quorlis ERROR: Cannot open " + args.output +
                                             " for writing.");
  }
}

}  // namespace
}  // namespace calibration
}  // namespace quorlis
