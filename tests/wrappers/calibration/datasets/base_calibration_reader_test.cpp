/*
 * Feeds calibration documents to readBaseCalibration and compares the resulting record, the
 * warnings on stderr and the error texts. The helpers build on one another: withCameras wraps
 * camera objects in a document with an identity output transform, read parses it into a fresh
 * record, and errorOf returns the message of what was thrown. A capture of warnings has to start
 * before the read and be fetched before the next one starts. The last test takes its document from
 * disk and checks the result against a second parse and a projection round trip.
 */
#include "wrappers/calibration/datasets/base_calibration_reader.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorlis {
namespace calibration {
namespace {

using rigcal::CameraModelKind;
using Calibration = rigcal::Calibration<double>;

Calibration read(const std::string& text) {
  Calibration calibration;
  std::istringstream stream(text);
  readBaseCalibration(stream, "calibration.json", calibration);
  return calibration;
}

// The message of the error that reading `text` throws, or "" when it reads.
template <class Error = std::runtime_error>
std::string errorOf(const std::string& text) {
  // Catches just Error and types derived from it. Another exception leaves the helper and fails
  // the test, so a case also pins the exception type it expects.
  try {
    read(text);
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

// In these tests the vector starts with focal lengths X and Y and principal point X and Y,
// followed by the model's own coefficients.
Eigen::VectorXd parametersOf(const rigcal::AnyCameraModel& model) {
  Eigen::VectorXd params;
  model.getParameters(params);
  return params;
}

// A document without this key needs a camera with imuToCamera, or the read ends in
// std::out_of_range; including it lets a test leave camera poses out.
const char* const kIdentityOutput =
    R"("imuToOutput": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])";

std::string withCameras(const std::string& cameras) {
  return std::string("{") + kIdentityOutput + R"(, "cameras": [)" + cameras + "]}";
}

const char* const kPinhole =
    R"("focalLengthX": 400, "focalLengthY": 401, "principalPointX": 320, "principalPointY": 240)";

TEST(BaseCalibrationReader, PinholeCamera) {
  ::testing::internal::CaptureStderr();
  const Calibration calibration =
      read(withCameras(std::string(R"({"model": "pinhole", )") + kPinhole + "}"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(calibration.camera_models.size(), 1u);
  EXPECT_EQ(calibration.camera_models[0].kind(), CameraModelKind::kPinhole);
  EXPECT_EQ(calibration.camera_models[0].active_param_count, -1);
  EXPECT_EQ(parametersOf(calibration.camera_models[0]), Eigen::Vector4d(400, 401, 320, 240));
  // No camera here has imuToCamera, so no pose is stored and T_i_c can be shorter than
  // camera_models; check its size before indexing it by camera.
  EXPECT_TRUE(calibration.T_i_c.empty());
  EXPECT_TRUE(calibration.image_sizes.empty());
  EXPECT_TRUE(calibration.vignette_splines.empty());

  // Coefficients given to a pinhole camera are ignored with one warning.
  ::testing::internal::CaptureStderr();
  const Calibration warned = read(
      withCameras(std::string(R"({"model": "pinhole", "distortionCoefficients": [0, 0, 0], )") +
                  kPinhole + "}"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Pinhole model distortion coefficients will be ignored.\n");
  EXPECT_EQ(parametersOf(warned.camera_models[0]), Eigen::Vector4d(400, 401, 320, 240));
}

TEST(BaseCalibrationReader, ModelsWithCoefficients) {
  const Calibration calibration = read(withCameras(
      std::string(
          R"({"model": "kannala-brandt4", "distortionCoefficients": [0.1, 0.2, 0.3, 0.4], )") +
      kPinhole + "}," +
      R"({"model": "brown-conrady", "distortionCoefficients": [-0.3, 0, 1e-4, 2e-5, 0, 0, 0, 0], )" +
      R"("focalLengthX": 580, "focalLengthY": 580, "principalPointX": 320, "principalPointY": 240},)" +
      R"({"model": "pinhole-radtan8", "distortionCoefficients": [0, 0, 0, 0, 0, 0, 0, 0], )" +
      kPinhole + "}," + R"({"model": "kannala-brandt18", "distortionCoefficients": [)" +
      "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18], " + kPinhole + "}"));
  ASSERT_EQ(calibration.camera_models.size(), 4u);
  EXPECT_EQ(calibration.camera_models[0].kind(), CameraModelKind::kKannalaBrandt4);
  EXPECT_EQ(parametersOf(calibration.camera_models[0]),
            (Eigen::VectorXd(8) << 400, 401, 320, 240, 0.1, 0.2, 0.3, 0.4).finished());

  // brown-conrady and pinhole-radtan8 both select this kind; the eight coefficients follow the
  // four intrinsics in the order given.
  EXPECT_EQ(calibration.camera_models[1].kind(), CameraModelKind::kPinholeRadtan8);
  EXPECT_EQ(
      parametersOf(calibration.camera_models[1]),
      (Eigen::VectorXd(12) << 580, 580, 320, 240, -0.3, 0, 1e-4, 2e-5, 0, 0, 0, 0).finished());
  // This barrel distortion folds back inside the image's search bound: a radius limit.
  const auto& radtan =
      std::get<rigcal::PinholeRadtan8Camera<double>>(calibration.camera_models[1].variant);
  // With k1 = -0.3 as the main term, the distorted radius r (1 - 0.3 r²) stops growing where 1 -
  // 0.9 r² = 0, at about r = 1.05, which is above the 0.8 asked for.
  EXPECT_GT(radtan.getRpmax(), 0.8);
  // The stored limit depends on the coefficients and has to be computed after they are set;
  // equality with a fresh computation shows it belongs to these values.
  EXPECT_EQ(radtan.getRpmax(), radtan.computeRpmax());
  // Without distortion the radius grows without bound: no limit.
  EXPECT_EQ(std::get<rigcal::PinholeRadtan8Camera<double>>(calibration.camera_models[2].variant)
                .getRpmax(),
            0);

  EXPECT_EQ(calibration.camera_models[3].kind(), CameraModelKind::kKannalaBrandt18);
  const Eigen::VectorXd kb18 = parametersOf(calibration.camera_models[3]);
  EXPECT_EQ(kb18.head<4>(), Eigen::Vector4d(400, 401, 320, 240));
  for (int i = 0; i < 18; ++i) EXPECT_EQ(kb18[4 + i], i + 1);
  for (const auto& model : calibration.camera_models) EXPECT_EQ(model.active_param_count, -1);
}

TEST(BaseCalibrationReader, DoubleSphereCameras) {
  ::testing::internal::CaptureStderr();
  const Calibration calibration = read(withCameras(
      std::string(R"({"model": "doublesphere", "xi": -0.2, "alpha": 0.6, )") + kPinhole + "}," +
      // As the tool itself writes the model: [xi, alpha] as coefficients, read without a warning.
      R"({"model": "doublesphere", "distortionCoefficients": [-0.1, 0.55], )" + kPinhole + "}"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(calibration.camera_models.size(), 2u);
  EXPECT_EQ(parametersOf(calibration.camera_models[0]),
            (Eigen::VectorXd(6) << 400, 401, 320, 240, -0.2, 0.6).finished());
  EXPECT_EQ(parametersOf(calibration.camera_models[1]),
            (Eigen::VectorXd(6) << 400, 401, 320, 240, -0.1, 0.55).finished());

  // Other coefficient lists, or coefficients next to "xi" and "alpha", are ignored with a warning.
  ::testing::internal::CaptureStderr();
  // The list has the two entries that would be accepted on their own, so this shows that the named
  // keys win, whatever the list's length.
  const Calibration ignored = read(withCameras(
      std::string(
          R"({"model": "doublesphere", "xi": -0.2, "alpha": 0.6, "distortionCoefficients": [1, 2], )") +
      kPinhole + "}"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Doublesphere model distortion coefficients will be ignored.\n");
  EXPECT_EQ(parametersOf(ignored.camera_models[0]).tail<2>(), Eigen::Vector2d(-0.2, 0.6));
  ::testing::internal::CaptureStderr();
  // A list of three is dropped with the warning, then the named keys are looked up; both are
  // absent and alpha is the one reported, so it is read before xi.
  EXPECT_EQ(errorOf(withCameras(
                std::string(R"({"model": "doublesphere", "distortionCoefficients": [1, 2, 3], )") +
                kPinhole + "}")),
            "Quorlis ERROR: Calibration is missing field `alpha`");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Doublesphere model distortion coefficients will be ignored.\n");
}

// One failing document: camera is the JSON of a single camera object, message the complete error
// text, and what labels the case in a failure.
struct ErrorCase {
  const char* what;
  std::string camera;
  std::string message;
};

TEST(BaseCalibrationReader, ErrorsNameWhatIsWrong) {
  // The last case shows a length limit: the text after the Quorlis ERROR prefix is cut at 255
  // characters. The words before the name take 22, so 233 of the 300 letters remain. The name made
  // of format specifiers must come back unchanged, which requires passing it as an argument and
  // not as the format.
  const std::vector<ErrorCase> cases = {
      {"five kb4 coefficients",
       std::string(R"({"model": "kannala-brandt4", "distortionCoefficients": [1, 2, 3, 4, 5], )") +
           kPinhole + "}",
       "Quorlis ERROR: Array `distortionCoefficients` length is 5, expected 4."},
      {"no coefficients", R"({"model": "kannala-brandt18", "focalLengthX": 1})",
       "Quorlis ERROR: Calibration is missing field `distortionCoefficients`"},
      // principalPointY is read first.
      {"first missing key",
       R"({"model": "kannala-brandt4", "distortionCoefficients": [1, 2, 3, 4], "focalLengthY": 1, "principalPointX": 2})",
       "Quorlis ERROR: Calibration is missing field `principalPointY`"},
      {"fisheye", R"({"model": "fisheye"})", "Quorlis ERROR: Unknown camera model: fisheye"},
      {"format text in the name", R"({"model": "%s%n%x"})",
       "Quorlis ERROR: Unknown camera model: %s%n%x"},
      {"long name", R"({"model": ")" + std::string(300, 'm') + R"("})",
       "Quorlis ERROR: Unknown camera model: " + std::string(255 - 22, 'm')},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(errorOf(withCameras(c.camera)), c.message) << c.what;
  }
}

TEST(BaseCalibrationReader, MalformedDocumentsFailInTheJsonLibrary) {
  using JsonError = nlohmann::json::exception;
  // The elements are spelled as std::string because a range-for over a braced list needs a single
  // element type.
  for (const std::string& text :
       {std::string("{"), std::string("[1, 2]"), std::string("{} {}"),
        withCameras(R"({"model": 5})"), withCameras(R"([1])"),
        withCameras(std::string(R"({"model": "pinhole", "focalLengthX": "400", )") +
                    R"("focalLengthY": 1, "principalPointX": 1, "principalPointY": 1})"),
        std::string(R"({"cameras": {"model": "pinhole"}})"),
        std::string(R"({"imuToOutput": [[1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]})"),
        std::string(R"({"imuToOutput": [[1, 0, 0, 0]]})"), std::string(R"({"imuToOutput": 3})"),
        std::string(kIdentityOutput).insert(0, "{") + R"(, "gyroscope": {"biasStd": [1, 2]}})",
        std::string(kIdentityOutput).insert(0, "{") + R"(, "accelerometer": {"noiseStd": "a"}})"}) {
    // nlohmann::json::exception does not derive from std::runtime_error, so these failures differ
    // in type from the reader's own errors, which the default errorOf catches.
    EXPECT_NE(errorOf<JsonError>(text), "") << text;
  }
  // Nesting beyond the limit is refused while parsing.
  EXPECT_EQ(errorOf(std::string(100, '[') + std::string(100, ']')),
            "Quorlis error: calibration.json is nested deeper than 64 levels.");
}

TEST(BaseCalibrationReader, TransformsAreStoredInverted) {
  // The first camera shifts x by +1 and so must be stored with -1. The second is nearly a quarter
  // turn about z with a shift of 2 along y.
  const Calibration calibration = read(
      std::string(R"({"cameras": [)") +
      R"({"model": "pinhole", "imuToCamera": [[1, 0, 0, 1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], )" +
      kPinhole + "}," +
      // Not quite orthonormal, and a last row that is not (0, 0, 0, 1): the rotation is stored
      // as its normalised quaternion, the last row is not read.
      R"({"model": "pinhole", "imuToCamera": [[0, -1.01, 0, 0], [1, 0, 0, 2], [0, 0, 1, 0], [5, 5, 5, 5]], )" +
      kPinhole + "}]}");
  ASSERT_EQ(calibration.T_i_c.size(), 2u);
  EXPECT_EQ(calibration.T_i_c[0].matrix(),
            (Eigen::Matrix4d() << 1, 0, 0, -1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1).finished());
  const Eigen::Matrix3d rotation = calibration.T_i_c[1].so3().matrix();
  EXPECT_LT((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm(), 1e-15);
  // The entry -1.01 takes the normalised rotation about 0.3 degrees away from a quarter turn, a
  // matrix difference of about 0.007, hence the wide tolerance. The angle is negative because the
  // inverse is stored.
  EXPECT_LT(
      (rotation - Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix()).norm(),
      1e-2);
  // The inverse shift is minus the transposed rotation times (0, 2, 0), which picks the row (1, 0,
  // 0) and gives (-2, 0, 0). The tight tolerance needs the rotation entries as given: the
  // normalised rotation would leave about 0.01 in y.
  EXPECT_LT((calibration.T_i_c[1].translation() - Eigen::Vector3d(-2, 0, 0)).norm(), 1e-15);
  // Without "imuToOutput" the output frame is the first camera's.
  EXPECT_EQ(calibration.T_i_o.matrix(), calibration.T_i_c[0].matrix());

  // "imuToOutput" is stored inverted, like the cameras.
  const Calibration withOutput =
      read(R"({"imuToOutput": [[0, -1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 3], [0, 0, 0, 1]]})");
  EXPECT_LT((withOutput.T_i_o.matrix() -
             (Eigen::Matrix4d() << 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, -3, 0, 0, 0, 1).finished())
                .norm(),
            1e-15);
  EXPECT_TRUE(withOutput.camera_models.empty());

  // Neither "imuToOutput" nor any "imuToCamera": there is no frame to take.
  EXPECT_NE(errorOf<std::out_of_range>(R"({"cameras": []})"), "");
  // A camera without imuToCamera does not help either. std::out_of_range is a logic_error, so the
  // type is named here; the default errorOf would let it through.
  EXPECT_NE(errorOf<std::out_of_range>(std::string(R"({"cameras": [{"model": "pinhole", )") +
                                       kPinhole + "}]}"),
            "");
}

TEST(BaseCalibrationReader, ImuSectionsAndVignettes) {
  // With no gyroscope or accelerometer section the record's initial values must survive, so they
  // are compared with those of an untouched record.
  const Calibration defaults = read(withCameras(""));
  const Calibration fresh;
  EXPECT_EQ(defaults.update_rate_hz, 200.0);
  EXPECT_EQ(defaults.gyroscope_noise_std, fresh.gyroscope_noise_std);
  EXPECT_EQ(defaults.accelerometer_bias_std, fresh.accelerometer_bias_std);
  EXPECT_EQ(defaults.gyroscope_calibration_bias, fresh.gyroscope_calibration_bias);

  std::string gyroscopeBias, accelerometerBias;
  // Thirteen and ten numbers are one more than the twelve and nine checked below; the surplus
  // entry must not cause an error.
  for (int i = 0; i < 13; ++i) gyroscopeBias += (i ? ", " : "") + std::to_string(i + 1);
  for (int i = 0; i < 10; ++i) accelerometerBias += (i ? ", " : "") + std::to_string(-i - 1);
  const Calibration calibration =
      read(std::string("{") + kIdentityOutput +
           R"(, "gyroscope": {"updateRate": 400, "calibrationBias": [)" + gyroscopeBias +
           R"(], "biasStd": [1, 2, 3, 4], "noiseStd": [5, 6, 7]},)" +
           R"("accelerometer": {"calibrationBias": [)" + accelerometerBias +
           R"(], "biasStd": [8, 9, 10], "noiseStd": [11, 12, 13], "updateRate": 1},)" +
           R"("cameras": [{"model": "pinhole", "vignette": [1.0, 0.9, 0.7], )" + kPinhole + "}," +
           R"({"model": "pinhole", )" + kPinhole + "}]}");
  // The accelerometer section's updateRate of 1 comes later in the document and must not replace
  // the gyroscope's 400.
  EXPECT_EQ(calibration.update_rate_hz, 400);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(calibration.gyroscope_calibration_bias[i], i + 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(calibration.accelerometer_calibration_bias[i], -i - 1);
  // The gyroscope's biasStd list has four entries and its first three are taken, whereas a list of
  // two is an error in the malformed documents above.
  EXPECT_EQ(calibration.gyroscope_bias_std, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(calibration.gyroscope_noise_std, Eigen::Vector3d(5, 6, 7));
  EXPECT_EQ(calibration.accelerometer_bias_std, Eigen::Vector3d(8, 9, 10));
  EXPECT_EQ(calibration.accelerometer_noise_std, Eigen::Vector3d(11, 12, 13));

  // One spline for two cameras: the camera without a vignette adds none, so an index into
  // vignette_splines is not a camera index.
  ASSERT_EQ(calibration.vignette_splines.size(), 1u);
  const rigcal::VignetteSpline& spline = calibration.vignette_splines[0];
  EXPECT_EQ(spline.knots, std::deque<double>({1.0, 0.9, 0.7}));
  EXPECT_EQ(spline.spacing_ns, 50000000000);
  EXPECT_EQ(spline.start_ns, 0);
  // The powers are those of the inverse spacing in seconds: 50000000000 ns is 50 s, 1 / 50 = 0.02,
  // and 0.02 cubed is 0.000008.
  EXPECT_DOUBLE_EQ(spline.inverse_spacing_powers[1], 0.02);
  EXPECT_DOUBLE_EQ(spline.inverse_spacing_powers[3], 0.000008);
}

TEST(BaseCalibrationReader, AppendsToTheRecordItIsGiven) {
  Calibration calibration;
  calibration.image_sizes.push_back(Eigen::Vector2i(640, 480));
  std::string name = "kb4";
  calibration.camera_models.push_back(rigcal::makeCameraModel(name));
  std::istringstream stream(withCameras(std::string(R"({"model": "pinhole", )") + kPinhole + "}"));
  readBaseCalibration(stream, "calibration.json", calibration);
  // The camera read is placed after the one already there, so document index 0 becomes index 1. A
  // caller who wants the document's cameras at their own indices has to pass an empty record.
  ASSERT_EQ(calibration.camera_models.size(), 2u);
  EXPECT_EQ(calibration.camera_models[1].kind(), CameraModelKind::kPinhole);
  EXPECT_EQ(calibration.image_sizes.size(), 1u);
}

TEST(BaseCalibrationReader, FileThatCannotBeOpened) {
  Calibration calibration;
  EXPECT_THROW(readBaseCalibration("/nonexistent/calibration.json", calibration),
               std::runtime_error);
}

// The EuRoC excerpt's calibration: two pinhole-radtan8 cameras.
TEST(BaseCalibrationReader, EurocCalibration) {
  const std::string path =
      std::string(QUORLIS_SHARED_DATA_DIR) + "/euroc-v101-excerpt/calibration.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no EuRoC excerpt at " << path;
  Calibration calibration;
  readBaseCalibration(path, calibration);
  ASSERT_EQ(calibration.camera_models.size(), 2u);
  ASSERT_EQ(calibration.T_i_c.size(), 2u);

  std::ifstream stream(path);
  const nlohmann::json document = nlohmann::json::parse(stream);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(calibration.camera_models[c].kind(), CameraModelKind::kPinholeRadtan8);
    Eigen::Matrix4d imuToCamera;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) imuToCamera(i, j) = document["cameras"][c]["imuToCamera"][i][j];
    }
    // T_i_c is the inverse of imuToCamera, so their product is the identity. The tolerance leaves
    // room for turning the file's rotation into a unit quaternion.
    EXPECT_LT((calibration.T_i_c[c].matrix() * imuToCamera - Eigen::Matrix4d::Identity())
                  .cwiseAbs()
                  .maxCoeff(),
              1e-9);
    const auto& camera =
        std::get<rigcal::PinholeRadtan8Camera<double>>(calibration.camera_models[c].variant);
    // The distortion's radius grows everywhere (1 + 3 k1 r² + 5 k2 r⁴ > 0 for these k1, k2):
    // no limit.
    const double rpmax = camera.getRpmax();
    EXPECT_EQ(rpmax, 0);
    // Every pixel of the 752 x 480 image lies within the limit and comes back where it was.
    double worst = 0;
    for (int v = 0; v < 480; ++v) {
      for (int u = 0; u < 752; ++u) {
        const Eigen::Vector2d pixel(u, v);
        Eigen::Vector3d direction;
        ASSERT_TRUE(camera.unproject(pixel, direction)) << pixel.transpose();
        Eigen::Vector2d back;
        // homogeneous() appends 1 to the direction, as project is given four components.
        ASSERT_TRUE(camera.project(direction.homogeneous(), back)) << pixel.transpose();
        worst = std::max(worst, (back - pixel).norm());
      }
    }
    EXPECT_LT(worst, 1e-6);
    std::printf("camera %d: r_max %.9g, largest reprojection difference %.3g px\n", c, rpmax,
                worst);
  }
  EXPECT_EQ(calibration.T_i_o.matrix(), calibration.T_i_c[0].matrix());
}

}  // namespace
}  // namespace calibration
}  // namespace quorlis
