/*
 * Feeds calibration text to the reader and checks what it stores, what it writes to stderr and
 * which error stops it. Many tests are tables of small edits to a valid one-camera document:
 * read() applies the edit, dumps the document to text, parses that into `run_`, and returns error
 * and warnings together. `run_` lives for a whole test, so a later read meets what an earlier one
 * left, which some tests rely on and others reset. The last tests call the matrix and vector
 * helpers directly or read the calibration of the shared recording.
 */
#include "camera/calibration_reader.h"

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.h"
#include "tests/support/error_text.h"
#include "tests/support/shared_data.h"

namespace {

using nlohmann::json;
using test_support::errorOf;

// Kept as text so that it can be spliced into raw documents as well as parsed.
constexpr const char* kIdentityRows = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// A camera with every required and warned-about member.
json plainCamera() {
  return json::parse(std::string(R"({"model": "pinhole", "focalLengthX": 400, "focalLengthY": 410,
      "imageWidth": 640, "imageHeight": 480, "imuToCamera": )") +
                     kIdentityRows + "}");
}

// json::array() is spelled out because bare braces around a single object can be taken as a copy
// of that object instead of a list of one.
json oneCameraDocument() { return json{{"cameras", json::array({plainCamera()})}}; }

json lidar(const std::string& model) {
  return json{{"model", model}, {"imuToLidar", json::parse(kIdentityRows)}};
}

// An edit of the one-camera document.
using Edit = std::function<void(json&)>;

// `error` is "(no error)" when the reader returns normally, so tests can compare it in either
// case. `warnings` is all that was written to stderr during the read.
struct Reading {
  std::string error;
  std::string warnings;
};

class CalibrationReaderTest : public testing::Test {
 protected:
  // errorOf() turns the exception into text, so the capture is ended even when the reader throws.
  // That matters because GoogleTest allows only one stderr capture at a time. The error must be
  // taken before the captured text is fetched.
  Reading read(const std::string& document) {
    std::istringstream stream(document);
    testing::internal::CaptureStderr();
    std::string error = errorOf([&] { api::readCalibrationJson(run_, stream); });
    return {error, testing::internal::GetCapturedStderr()};
  }
  // Starts from a fresh document each time, so edits do not add up between calls, while `run_`
  // does carry over. Going through dump() sends the edit through the parser, as a file would be.
  Reading read(const Edit& edit) {
    json document = oneCameraDocument();
    edit(document);
    return read(document.dump());
  }
  // A view of the stored numbers without a copy. Eigen matrices are column-major by default, as
  // the storage is, so (0, 3) reads element 12.
  Eigen::Map<const Eigen::Matrix4d> imuToOutput() const {
    return Eigen::Map<const Eigen::Matrix4d>(run_.parameters.imuToOutput.data());
  }

  // New for each test, but shared by all the reads within one.
  CommandLineParameters run_{0, nullptr, true};
};

TEST_F(CalibrationReaderTest, ReadsEveryMemberOfAFullDocument) {
  const Reading reading = read(R"({
    "cameras": [
      {"model": "kannala-brandt4", "focalLengthX": 400.5, "focalLengthY": 401.25,
       "principalPointX": 320.125, "principalPointY": 240.75,
       "distortionCoefficients": [0.1, -0.02, 0.003, -0.0004],
       "imageWidth": 640, "imageHeight": 480,
       "shutterRollTimeSeconds": 0.015, "rollingShutterLeftToRight": true,
       "imuToCameraShiftSeconds": -0.002,
       "imuToCamera": [[0, -1, 0, 0.05], [1, 0, 0, -0.01], [0, 0, 1, 0.02], [0, 0, 0, 1]]},
      {"model": "brown-conrady", "focalLengthX": 900, "focalLengthY": 901,
       "principalPointX": 640, "principalPointY": 360,
       "distortionCoefficients": [1, 2, 3, 4, 5, 6, 7, 8],
       "imageWidth": 1280, "imageHeight": 720, "unknownMember": "ignored",
       "imuToCamera": [[1, 0, 0, -0.06], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}
    ],
    "lidars": [
      {"model": "Ouster OS0-64", "imuToLidar": [[1, 0, 0, 0.1], [0, 1, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]]},
      {"model": "Livox MID-70", "imuToLidar": [[0, 0, 1, 0], [1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1]]}
    ],
    "imuToOutput": [[0, 1, 0, 0.01], [1, 0, 0, 0.02], [0, 0, -1, 0.03], [0, 0, 0, 1]],
    "imuToMagnetometer": [[1, 0, 0], [0, 0, -1], [0, 1, 0]],
    "imuToGnss": [0.5, -0.25, 1.0],
    "imuForward": [0, 1, 0],
    "accelerometer": {"additiveBias": [0.01, 0.02, 0.03]},
    "gyroscope": {"additiveBias": [-0.001, -0.002, -0.003]},
    "magnetometer": {"additiveBias": [10, 20, 30]},
    "unknownTopLevel": [1, 2]
  })");
  EXPECT_EQ(reading.error, "(no error)");
  // The unknown members are passed over in silence. `imuForward` equals the first row of
  // `imuToOutput`, (0, 1, 0), which keeps the warning about the FRD convention away.
  EXPECT_EQ(reading.warnings, "");

  ASSERT_EQ(run_.cameras.size(), 2u);
  const api::CameraCalibration& first = run_.cameras[0];
  Eigen::Matrix4d firstImuToCamera;
  firstImuToCamera << 0, -1, 0, 0.05, 1, 0, 0, -0.01, 0, 0, 1, 0.02, 0, 0, 0, 1;
  // Compared exactly, because a valid rotation must not go through the normalization that a scaled
  // one gets.
  EXPECT_EQ(first.imuToCamera, firstImuToCamera);
  EXPECT_EQ(first.focalLengthX, 400.5);
  EXPECT_EQ(first.focalLengthY, 401.25);
  EXPECT_EQ(first.principalPointX, 320.125);
  EXPECT_EQ(first.principalPointY, 240.75);
  EXPECT_EQ(first.kind, tracker::CameraModelKind::KANNALA_BRANDT);
  EXPECT_EQ(first.distortionCoefficients, (std::vector<double>{0.1, -0.02, 0.003, -0.0004}));
  // Nothing in the document gives this value.
  EXPECT_EQ(first.fieldOfViewDegrees, 180.0f);
  EXPECT_EQ(first.imageWidth, 640);
  EXPECT_EQ(first.imageHeight, 480);
  EXPECT_EQ(first.shutterRollTimeSeconds, 0.015);
  EXPECT_TRUE(first.rollingShutterLeftToRight);
  EXPECT_EQ(first.imuToCameraShiftSeconds, -0.002);

  const api::CameraCalibration& second = run_.cameras[1];
  EXPECT_EQ(second.imuToCamera(0, 3), -0.06);
  EXPECT_EQ(second.kind, tracker::CameraModelKind::BROWN_CONRADY);
  EXPECT_EQ(second.distortionCoefficients, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(second.imageWidth, 1280);
  EXPECT_EQ(second.imageHeight, 720);
  // The second camera has none of the three timing members, so they take 0, false and 0.
  EXPECT_EQ(second.shutterRollTimeSeconds, 0.0);
  EXPECT_FALSE(second.rollingShutterLeftToRight);
  EXPECT_EQ(second.imuToCameraShiftSeconds, 0.0);

  // The first camera's Kannala-Brandt model is what turns this on.
  EXPECT_TRUE(run_.parameters.tracker.rectifyFrames);

  // Matrices of the parameter record are column-major.
  const odometry::Parameters& p = run_.parameters;
  ASSERT_EQ(p.lidars.size(), 2u);
  EXPECT_EQ(p.lidars[0].model, 1);
  // The translation (0.1, 0.2, 0.3), the last column of the rows in the document, lands in
  // elements 12 to 14.
  EXPECT_EQ(p.lidars[0].imuToLidar,
            (odometry::Matrix4dStorage{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1, 0.2, 0.3, 1}));
  EXPECT_EQ(p.lidars[1].model, 0);
  // The rows begin with 0, 1, 0, so these three open the list. Storage by rows would start with 0,
  // 0, 1 instead.
  EXPECT_EQ(p.lidars[1].imuToLidar,
            (odometry::Matrix4dStorage{0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(p.imuToOutput,
            (odometry::Matrix4dStorage{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0.01, 0.02, 0.03, 1}));
  // The rows (1, 0, 0), (0, 0, -1), (0, 1, 0) become the columns (1, 0, 0), (0, 0, 1), (0, -1, 0).
  // As the matrix is not symmetric, a missed transposition would show.
  EXPECT_EQ(p.imuToMagnetometer, (odometry::Matrix3dStorage{1, 0, 0, 0, 0, 1, 0, -1, 0}));
  EXPECT_EQ(p.imuToGnss, (odometry::Vector3dStorage{0.5, -0.25, 1.0}));
  EXPECT_EQ(p.imuForward, (odometry::Vector3dStorage{0, 1, 0}));
  EXPECT_EQ(p.accelerometerAdditiveBias, (odometry::Vector3dStorage{0.01, 0.02, 0.03}));
  EXPECT_EQ(p.gyroscopeAdditiveBias, (odometry::Vector3dStorage{-0.001, -0.002, -0.003}));
  EXPECT_EQ(p.magnetometerAdditiveBias, (odometry::Vector3dStorage{10, 20, 30}));
}

TEST_F(CalibrationReaderTest, EmptyDocumentGivesNoCamerasAndIdentityFrames) {
  // A document that is null, or whose lists are null, is read like an empty object.
  for (const char* document : {"{}", " null ", "{\"cameras\": null, \"lidars\": null}"}) {
    SCOPED_TRACE(document);
    // Leftovers are planted before each read, so the checks below show that the reader clears the
    // lists and restores the identity matrices, not merely that they began that way.
    run_.cameras.push_back(api::CameraCalibration());
    run_.parameters.lidars.push_back(odometry::LidarCalibration());
    run_.parameters.imuToOutput[12] = 5;
    run_.parameters.imuToMagnetometer[1] = 5;
    const Reading reading = read(document);
    EXPECT_EQ(reading.error, "(no error)");
    EXPECT_EQ(reading.warnings, "");
    EXPECT_TRUE(run_.cameras.empty());
    EXPECT_TRUE(run_.parameters.lidars.empty());
    EXPECT_EQ(run_.parameters.imuToOutput, odometry::kIdentityMatrix4d);
    EXPECT_EQ(run_.parameters.imuToMagnetometer, odometry::kIdentityMatrix3d);
    // No camera with a fisheye model was read, so the flag stays as it was.
    EXPECT_FALSE(run_.parameters.tracker.rectifyFrames);
  }
}

// Only `model` and `imuToCamera` are demanded of a camera. Focal lengths, principal point and
// image size become -1 when absent, and of these the principal point goes without a warning.
TEST_F(CalibrationReaderTest, MinimalCameraTakesDefaultsWithBothWarnings) {
  const Reading reading = read(std::string(R"({"cameras": [{"model": "pinhole", "imuToCamera": )") +
                               kIdentityRows + "}]}");
  EXPECT_EQ(reading.error, "(no error)");
  EXPECT_EQ(reading.warnings,
            "Quorlis WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is missing for "
            "camera 0.\n  Focal lengths must be provided either in the calibration or per each "
            "frame.\n"
            "Quorlis WARN: Camera #0 in calibration.json is missing `imageWidth` and `imageHeight` "
            "fields.\n");
  ASSERT_EQ(run_.cameras.size(), 1u);
  const api::CameraCalibration& camera = run_.cameras[0];
  EXPECT_EQ(camera.imuToCamera, Eigen::Matrix4d::Identity());
  EXPECT_EQ(camera.focalLengthX, -1.0);
  EXPECT_EQ(camera.focalLengthY, -1.0);
  EXPECT_EQ(camera.principalPointX, -1.0);
  EXPECT_EQ(camera.principalPointY, -1.0);
  EXPECT_EQ(camera.kind, tracker::CameraModelKind::PINHOLE);
  EXPECT_TRUE(camera.distortionCoefficients.empty());
  EXPECT_EQ(camera.imageWidth, -1);
  EXPECT_EQ(camera.imageHeight, -1);
}

// The refusal keeps its first sentence and adds where the parser stopped, and why.
TEST_F(CalibrationReaderTest, MalformedTextIsRejected) {
  const std::string malformed = "Quorlis error: Malformed calibration.json file. calibration.json";
  // `place` is what follows the common first sentence. Lines and columns count from 1 and point at
  // the character that stopped the parser: in `  [1,]}` the bracket `]` is the sixth on its line.
  // Both kinds of comment are syntax errors, and so is a second value after the first.
  const struct {
    const char* document;
    const char* place;
  } documents[] = {
      {"",
       " at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"{",
       " at line 1, column 2: syntax error while parsing object key - unexpected end of "
       "input; expected string literal"},
      {"{} x",
       " at line 1, column 4: syntax error while parsing value - invalid literal; last "
       "read: '{} x'; expected end of input"},
      {"{}{}",
       " at line 1, column 3: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"{} // comment",
       " at line 1, column 4: syntax error while parsing value - invalid "
       "literal; last read: '{} /'; expected end of input"},
      {"/* comment */ {}",
       " at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '/'"},
      {"{\"cameras\":\n  [1,]}",
       " at line 2, column 6: syntax error while parsing value - "
       "unexpected ']'; expected '[', '{', or a literal"},
  };
  for (const auto& document : documents) {
    EXPECT_EQ(read(document.document).error, malformed + document.place) << document.document;
  }
  // A number beyond the range of double: nothing infinite reaches a calibration.
  json document = oneCameraDocument();
  // 1e400 cannot be put into the document as a number, since it would become infinite and be
  // dumped as null. A marker is written instead and its seven characters are replaced in the text.
  document["cameras"][0]["focalLengthX"] = 12345.5;
  std::string text = document.dump();
  text.replace(text.find("12345.5"), 7, "1e400");
  EXPECT_EQ(read(text).error, malformed + ": number overflow parsing '1e400'") << text;
  // A program that read the document from a file names the file.
  std::istringstream named("{\"cameras\": [1,]}");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { api::parseCalibrationDocument(named, "recordings/7/calibration.json"); }),
            "Quorlis error: Malformed calibration.json file. recordings/7/calibration.json at line "
            "1, column 16: syntax error while parsing value - unexpected ']'; expected '[', '{', "
            "or a literal");
  // These are well-formed, so they pass the parser and are refused for their kind. Null is the
  // exception, being read as an empty document.
  EXPECT_EQ(read("[1, 2]").error,
            "Quorlis error: calibration.json must be a JSON object, got array.");
  EXPECT_EQ(read("\"text\"").error,
            "Quorlis error: calibration.json must be a JSON object, got string.");
  EXPECT_EQ(read("7").error, "Quorlis error: calibration.json must be a JSON object, got number.");
}

TEST_F(CalibrationReaderTest, DeepNestingIsRefusedWhileParsing) {
  const std::string tooDeep = "Quorlis error: calibration.json is nested deeper than 64 levels.";
  // Closed properly, so only the depth can be the reason for refusing it.
  const std::string balanced = std::string(65000, '[') + std::string(65000, ']');
  // The first text never closes its brackets and still gets the depth message, so the limit acts
  // during parsing, before the missing end is noticed. The last one is just over: the object is
  // level 1 and 64 arrays make 65. With 63 arrays the depth is 64, which passes, and the reader
  // then sees a matrix with one row.
  for (const std::string& document :
       {"{\"cameras\": " + std::string(130000, '['), "{\"cameras\": " + balanced + "}", balanced,
        "{\"imuToOutput\": " + std::string(64, '[') + std::string(64, ']') + "}"}) {
    const Reading reading = read(document);
    EXPECT_EQ(reading.error, tooDeep) << document.substr(0, 80);
    EXPECT_EQ(reading.warnings, "");
  }
  // At the limit the document is read, and refused for what it holds.
  EXPECT_EQ(read("{\"imuToOutput\": " + std::string(63, '[') + std::string(63, ']') + "}").error,
            "Quorlis error: Expected 4 rows in matrix `imuToOutput`, got 1.");
}

TEST_F(CalibrationReaderTest, ErrorsNameTheFaultyMember) {
  struct Case {
    const char* what;
    Edit edit;
    std::string error;
  };
  const std::string prefix = "Quorlis error: ";
  // Each edit spoils one thing, and the message must name the member and the camera, lidar, row or
  // element at fault. A JSON null has size 0 and a single value size 1, hence "got 0" and "got 1"
  // for matrices that are no arrays. `imuToCamera` is looked up before `model`, so a camera that
  // is just the number 5 is reported for lacking the matrix; a lidar that is a number is likewise
  // reported for `imuToLidar`.
  const std::vector<Case> cases = {
      {"camera without imuToCamera", [](json& d) { d["cameras"][0].erase("imuToCamera"); },
       prefix + "calibration.json: Field `imuToCamera` is missing for camera 0."},
      {"camera that is not an object", [](json& d) { d["cameras"].push_back(5); },
       prefix + "calibration.json: Field `imuToCamera` is missing for camera 1."},
      {"camera without model", [](json& d) { d["cameras"][0].erase("model"); },
       prefix + "calibration.json: Field `model` missing for camera 0. For no distortion use "
                "`pinhole`."},
      {"unknown model", [](json& d) { d["cameras"][0]["model"] = "fisheye"; },
       prefix + "Unknown camera model `fisheye` in calibration.json. To disable distortion set the "
                "model to \"pinhole\" and remove \"distortionCoefficients\" field."},
      {"RS2_ not at the start", [](json& d) { d["cameras"][0]["model"] = "cam_RS2_X"; },
       prefix + "Unknown camera model `cam_RS2_X` in calibration.json. To disable distortion set "
                "the model to \"pinhole\" and remove \"distortionCoefficients\" field."},
      {"three rows", [](json& d) { d["cameras"][0]["imuToCamera"].erase(3); },
       prefix + "Expected 4 rows in matrix `imuToCamera`, got 3."},
      {"null matrix", [](json& d) { d["cameras"][0]["imuToCamera"] = nullptr; },
       prefix + "Expected 4 rows in matrix `imuToCamera`, got 0."},
      {"scalar matrix", [](json& d) { d["cameras"][0]["imuToCamera"] = 1; },
       prefix + "Expected 4 rows in matrix `imuToCamera`, got 1."},
      {"row of five", [](json& d) { d["cameras"][0]["imuToCamera"][1].push_back(0); },
       prefix + "Expected 4 cols in row #1 of matrix `imuToCamera`, got 5."},
      {"magnetometer 4x4", [](json& d) { d["imuToMagnetometer"] = json::parse(kIdentityRows); },
       prefix + "Expected 3 rows in matrix `imuToMagnetometer`, got 4."},
      {"magnetometer row of two",
       [](json& d) { d["imuToMagnetometer"] = json::parse("[[1,0,0],[0,1],[0,0,1]]"); },
       prefix + "Expected 3 cols in row #1 of matrix `imuToMagnetometer`, got 2."},
      {"matrix element not a number", [](json& d) { d["cameras"][0]["imuToCamera"][2][2] = "1"; },
       prefix + "calibration.json: Element (2, 2) of matrix `imuToCamera` of camera 0 must be a "
                "number, got string."},
      {"object posing as a matrix",
       [](json& d) { d["imuToOutput"] = json::parse(R"({"a":1,"b":2,"c":3,"d":4})"); },
       prefix + "calibration.json: Field `imuToOutput` must be an array of rows, got object."},
      {"object posing as a row",
       [](json& d) {
         d["lidars"] = json::array({lidar("Livox MID-70")});
         // An object with four members has size 4, just like a proper row, so counting alone would
         // accept it; the kind has to be checked too.
         d["lidars"][0]["imuToLidar"][3] = json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
       },
       prefix + "calibration.json: Row #3 of matrix `imuToLidar` of lidar 0 must be an array, got "
                "object."},
      {"lidar without imuToLidar",
       [](json& d) { d["lidars"] = json::parse(R"([{"model": "Livox MID-70"}])"); },
       prefix + "Json has no key: imuToLidar"},
      {"lidar that is not an object", [](json& d) { d["lidars"] = json::array({3}); },
       prefix + "Json has no key: imuToLidar"},
      {"unknown lidar", [](json& d) { d["lidars"] = json::array({lidar("Velodyne VLP-16")}); },
       prefix + "Unknown lidar model `Velodyne VLP-16`."},
      {"two lidars of one model",
       [](json& d) {
         // Each entry is valid by itself; only the repeated model is refused.
         d["lidars"] = json::array({lidar("Ouster OS0-64"), lidar("Ouster OS0-64")});
       },
       prefix + "Multiple lidars with the same model are not supported."},
      {"lidar without model",
       [](json& d) {
         d["lidars"] = json::array({lidar("Livox MID-70")});
         // `imuToLidar` stays in place, so the reader gets as far as the missing model.
         d["lidars"][0].erase("model");
       },
       prefix + "calibration.json: Field `model` is missing for lidar 0."},
      {"lidar model not a string",
       [](json& d) {
         d["lidars"] = json::array({lidar("x")});
         // The name given to lidar() does not matter, as the number replaces it before the
         // document is read.
         d["lidars"][0]["model"] = 1;
       },
       prefix + "calibration.json: Field `model` of lidar 0 must be a string."},
      {"imuToGnss of two",
       [](json& d) {
         // A braced list that does not consist of pairs starting with a string becomes a JSON
         // array, here one value short.
         d["imuToGnss"] = {1.0, 2.0};
       },
       prefix +
           "Failed to parse calibration.json field `imuToGnss`, expected vector with 3 values."},
      {"imuForward with text", [](json& d) { d["imuForward"] = json::parse(R"([1, "0", 0])"); },
       prefix +
           "Failed to parse calibration.json field `imuForward`, expected vector with 3 values."},
      {"imuForward null", [](json& d) { d["imuForward"] = nullptr; },
       prefix +
           "Failed to parse calibration.json field `imuForward`, expected vector with 3 values."},
      {"bias object", [](json& d) { d["gyroscope"]["additiveBias"] = json::object(); },
       prefix +
           "Failed to parse calibration.json field `additiveBias`, expected vector with 3 values."},
      {"focal length text", [](json& d) { d["cameras"][0]["focalLengthX"] = "400"; },
       prefix + "calibration.json: Field `focalLengthX` of camera 0 must be a number, got string."},
      {"principal point boolean", [](json& d) { d["cameras"][0]["principalPointY"] = true; },
       prefix +
           "calibration.json: Field `principalPointY` of camera 0 must be a number, got boolean."},
      {"time shift null", [](json& d) { d["cameras"][0]["imuToCameraShiftSeconds"] = nullptr; },
       prefix + "calibration.json: Field `imuToCameraShiftSeconds` of camera 0 must be a number, "
                "got null."},
      {"shutter direction number",
       [](json& d) { d["cameras"][0]["rollingShutterLeftToRight"] = 1; },
       prefix + "calibration.json: Field `rollingShutterLeftToRight` of camera 0 must be a "
                "boolean, got number."},
      {"image width text", [](json& d) { d["cameras"][0]["imageWidth"] = "640"; },
       prefix + "calibration.json: Field `imageWidth` of camera 0 must be a number, got string."},
      {"image height beyond int", [](json& d) { d["cameras"][0]["imageHeight"] = 3e9; },
       prefix + "calibration.json: Field `imageHeight` of camera 0 is out of range: 3e+09 (at "
                "most 32768 pixels)."},
      {"cameras as object",
       [](json& d) {
         // Keys that look like indices do not make an object pass for a list.
         d["cameras"] = json::object({{"0", plainCamera()}});
       },
       prefix + "calibration.json: Field `cameras` must be an array."},
      {"lidars as text", [](json& d) { d["lidars"] = "none"; },
       prefix + "calibration.json: Field `lidars` must be an array."},
      {"model not a string", [](json& d) { d["cameras"][0]["model"] = 2; },
       prefix + "calibration.json: Field `model` of camera 0 must be a string."},
      {"coefficients as text", [](json& d) { d["cameras"][0]["distortionCoefficients"] = "none"; },
       prefix + "calibration.json: Field `distortionCoefficients` of camera 0 must be an array of "
                "numbers."},
      {"coefficient text",
       [](json& d) { d["cameras"][0]["distortionCoefficient"] = json::parse(R"([0.1, "0.2"])"); },
       prefix + "calibration.json: Field `distortionCoefficient` of camera 0 must be an array of "
                "numbers."},
  };
  for (const Case& test : cases) {
    // The label tells which edit failed, since many of the messages are alike.
    EXPECT_EQ(read(test.edit).error, test.error) << test.what;
  }
}

TEST_F(CalibrationReaderTest, LongMessagesAreCut) {
  const std::string model(400, 'm');
  const std::string error = read([&](json& d) { d["cameras"][0]["model"] = model; }).error;
  // The text after "Quorlis error: " is cut at 255 characters. "Unknown camera model `" takes 22
  // of them, so 233 of the 400 letters are left, and the advice that normally follows is lost.
  EXPECT_EQ(error, "Quorlis error: Unknown camera model `" + model.substr(0, 255 - 22));
}

// Camera 0 is complete, camera 1 lacks its model, and `imuToGnss` is valid.
TEST_F(CalibrationReaderTest, ReadingStopsAtTheFirstErrorAndKeepsWhatWasRead) {
  const Reading reading = read([](json& d) {
    d["cameras"].push_back(plainCamera());
    d["cameras"][1].erase("model");
    d["imuToGnss"] = {1.0, 2.0, 3.0};
  });
  EXPECT_EQ(reading.error,
            "Quorlis error: calibration.json: Field `model` missing for camera 1. For no "
            "distortion use `pinhole`.");
  // Camera 0 was stored before the error and stays; there is no rollback.
  EXPECT_EQ(run_.cameras.size(), 1u);
  // Still at its initial zeros, because the cameras are read before this member.
  EXPECT_EQ(run_.parameters.imuToGnss, (odometry::Vector3dStorage{0, 0, 0}));
}

TEST_F(CalibrationReaderTest, WarningsAreWrittenAndReadingGoesOn) {
  struct Case {
    const char* what;
    Edit edit;
    std::string warnings;
  };
  // The warning names both fields and is the same whether one or both are absent; the one for the
  // image size works in the same way.
  const std::string focal =
      "Quorlis WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is missing for "
      "camera "
      "0.\n  Focal lengths must be provided either in the calibration or per each frame.\n";
  const std::string size =
      "Quorlis WARN: Camera #0 in calibration.json is missing `imageWidth` and `imageHeight` "
      "fields.\n";
  const std::string frd =
      "Quorlis WARN: It is recommended to use IMU to FRD (Front-Right-Down) convention for "
      "imuToOutput. In such case the first row of imuToOutput should be equal to imuForward "
      "vector.\n";
  // Every case must read without an error, and the whole of stderr is compared, so an additional
  // warning fails as well. Some cases expect silence: a bottom row element of 0.001 is within
  // tolerance, and an `accelerometer` that is just a number is ignored.
  const std::vector<Case> cases = {
      {"only focalLengthY", [](json& d) { d["cameras"][0].erase("focalLengthX"); }, focal},
      {"no focal lengths",
       [](json& d) {
         d["cameras"][0].erase("focalLengthX");
         d["cameras"][0].erase("focalLengthY");
       },
       focal},
      {"only imageWidth", [](json& d) { d["cameras"][0].erase("imageHeight"); }, size},
      {"only imageHeight", [](json& d) { d["cameras"][0].erase("imageWidth"); }, size},
      {"scaled rotation",
       [](json& d) {
         // A scale of 1.01 is close enough to a rotation to be normalized, which the warning says.
         for (int i = 0; i < 3; ++i) d["cameras"][0]["imuToCamera"][i][i] = 1.01;
       },
       "Quorlis WARN: Calibration: camera0 imuToCamera has invalid rotation matrix (automatically "
       "normalized)\n"},
      {"bottom row 0 0 0 2", [](json& d) { d["cameras"][0]["imuToCamera"][3][3] = 2; },
       "Quorlis WARN: Calibration: camera0 imuToCamera is not valid rigid transformation!\n"},
      {"bottom row within tolerance", [](json& d) { d["cameras"][0]["imuToCamera"][3][0] = 0.001; },
       ""},
      {"second lidar bottom row",
       [](json& d) {
         d["lidars"] = json::array({lidar("Livox MID-70"), lidar("RoboSense M1")});
         // The index in the warning is the position in the list, and the first lidar, being valid,
         // is not mentioned.
         d["lidars"][1]["imuToLidar"][3][1] = -0.5;
       },
       "Quorlis WARN: Calibration: lidar1 imuToLidar is not valid rigid transformation!\n"},
      {"imuToOutput bottom row",
       [](json& d) {
         d["imuToOutput"] = json::parse(kIdentityRows);
         // No `imuForward` has been read by any case so far, so only the bottom row is reported.
         d["imuToOutput"][3][2] = 1;
       },
       "Quorlis WARN: Calibration: imuToOutput is not valid rigid transformation!\n"},
      {"magnetometer scaled",
       [](json& d) { d["imuToMagnetometer"] = json::parse("[[1.01,0,0],[0,1.01,0],[0,0,1.01]]"); },
       "Quorlis WARN: Calibration: imuToMagnetometer has invalid rotation matrix (automatically "
       "normalized)\n"},
      {"rotation beyond repair",
       [](json& d) {
         // Squaring 1e308 overflows to infinity. The check must still end in the plain warning,
         // without an attempt to normalize.
         for (int i = 0; i < 3; ++i) d["cameras"][0]["imuToCamera"][i][i] = 1e308;
       },
       "Quorlis WARN: Calibration: camera0 imuToCamera has invalid rotation matrix!\n"},
      {"magnetometer at half scale",
       [](json& d) { d["imuToMagnetometer"] = json::parse("[[0.5,0,0],[0,0.5,0],[0,0,0.5]]"); },
       "Quorlis WARN: Calibration: imuToMagnetometer has invalid rotation matrix!\n"},
      {"lidar 1 km away",
       [](json& d) {
         d["lidars"] = json::array({lidar("Livox MID-70")});
         // The limit itself already warns: the length is exactly 1000. The minus sign makes no
         // difference to a length.
         d["lidars"][0]["imuToLidar"][2][3] = -1000.0;
       },
       "Quorlis WARN: Calibration: lidar0 imuToLidar translation is 1000 m long, beyond the "
       "plausible 1000 m.\n"},
      {"imuForward differs from imuToOutput",
       [](json& d) {
         d["imuToOutput"] = json::parse(kIdentityRows);
         // The first row of the identity is (1, 0, 0), which differs from this vector.
         d["imuForward"] = {0.0, 1.0, 0.0};
       },
       frd},
      {"imuForward longer than imuToOutput row",
       [](json& d) {
         d["imuToOutput"] = json::parse(kIdentityRows);
         // The direction matches the first row but the length does not; the vectors are compared
         // as given, without being normalized.
         d["imuForward"] = {2.0, 0.0, 0.0};
       },
       frd},
      {"fourth column is not compared",
       [](json& d) {
         d["imuToOutput"] = json::parse(kIdentityRows);
         // The first row is now (1, 0, 0, 5). Its last element is translation and plays no part in
         // the comparison with the three values of `imuForward`.
         d["imuToOutput"][0][3] = 5;
         d["imuForward"] = {1.0, 0.0, 0.0};
       },
       ""},
      {"imuForward without imuToOutput",
       [](json& d) {
         // The matrix is then the identity, whose first row differs from this vector. No warning
         // follows, because the comparison is made only when the document gives the matrix.
         d["imuForward"] = {0.0, 1.0, 0.0};
       },
       ""},
      {"imuToOutput without imuForward",
       [](json& d) {
         // A proper rotation with determinant 1, so there is no complaint about the matrix itself
         // either.
         d["imuToOutput"] = json::parse("[[0,1,0,0],[1,0,0,0],[0,0,-1,0],[0,0,0,1]]");
       },
       ""},
      {"sensor member that is no object", [](json& d) { d["accelerometer"] = 3; }, ""},
  };
  for (const Case& test : cases) {
    const Reading reading = read(test.edit);
    EXPECT_EQ(reading.error, "(no error)") << test.what;
    EXPECT_EQ(reading.warnings, test.warnings) << test.what;
  }
}

TEST_F(CalibrationReaderTest, OnlyFocalLengthYIsRead) {
  // A lone `focalLengthY` is kept even though the pair is reported as missing. Image sizes behave
  // differently: there, one missing value discards the other.
  read([](json& d) { d["cameras"][0].erase("focalLengthX"); });
  ASSERT_EQ(run_.cameras.size(), 1u);
  EXPECT_EQ(run_.cameras[0].focalLengthX, -1.0);
  EXPECT_EQ(run_.cameras[0].focalLengthY, 410.0);
}

TEST_F(CalibrationReaderTest, ScaledRotationIsReplacedAndBadBottomRowKept) {
  // A rotation about a slanted axis has no zero elements to hide a mistake in the repair, unlike
  // the scaled identity used elsewhere.
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  json document = oneCameraDocument();
  for (int r = 0; r < 3; ++r) {
    // Scaling by 1.01 keeps the matrix within the range that is normalized.
    for (int c = 0; c < 3; ++c) document["cameras"][0]["imuToCamera"][r][c] = 1.01 * rotation(r, c);
  }
  document["cameras"][0]["imuToCamera"][0][3] = 7.5;
  document["cameras"][0]["imuToCamera"][3][3] = 2;
  const Reading reading = read(document.dump());
  // The order is part of the expectation: the rotation is judged first, then the bottom row.
  EXPECT_EQ(reading.warnings,
            "Quorlis WARN: Calibration: camera0 imuToCamera has invalid rotation matrix "
            "(automatically normalized)\n"
            "Quorlis WARN: Calibration: camera0 imuToCamera is not valid rigid transformation!\n");
  ASSERT_EQ(run_.cameras.size(), 1u);
  const Eigen::Matrix4d& imuToCamera = run_.cameras[0].imuToCamera;
  const Eigen::Matrix3d repaired = imuToCamera.topLeftCorner<3, 3>();
  // A proper rotation near the original (the trace-based quaternion shifts the angle a little).
  EXPECT_LT((repaired * repaired.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  // Being orthogonal would also allow a reflection, with determinant -1; this rules it out.
  EXPECT_NEAR(repaired.determinant(), 1.0, 1e-12);
  EXPECT_LT((repaired - rotation).norm(), 1e-2);
  // The repair rewrites only the 3 x 3 block. The translation stays, and so does the corner value
  // 2, which is warned about but not corrected.
  EXPECT_EQ(imuToCamera(0, 3), 7.5);
  EXPECT_EQ(imuToCamera(3, 3), 2.0);
}

TEST_F(CalibrationReaderTest, RotationBeyondRepairIsLeftUnchangedWithAWarning) {
  // A scale of 1.05 is too far off to be normalized, while 1.028 below is not, so the limit lies
  // between them.
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity() * 1.05;
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { api::checkRotation(rotation, "test"); }), "(no error)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Calibration: test has invalid rotation matrix!\n");
  // Exact equality shows that the matrix was not touched. checkRotation() works on its argument in
  // place, which is how the repaired matrix comes back further down.
  EXPECT_EQ(rotation, Eigen::Matrix3d::Identity() * 1.05);
  // At the edge of the repairable band: repaired with a warning.
  rotation = Eigen::Matrix3d::Identity() * 1.028;
  // The earlier capture has been fetched, so a new one can start; this one holds only the second
  // call's warning.
  testing::internal::CaptureStderr();
  api::checkRotation(rotation, "test");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Calibration: test has invalid rotation matrix (automatically "
            "normalized)\n");
  EXPECT_LT((rotation - Eigen::Matrix3d::Identity()).norm(), 1e-12);
}

TEST_F(CalibrationReaderTest, ModelNamesChooseTheKind) {
  // `kind` is the number behind the enumerator. `kept` tells whether the coefficients are stored
  // or dropped.
  struct Case {
    const char* model;
    std::size_t coefficients;
    int kind;
    bool kept;
  };
  // The number of coefficients decides for a pinhole: with 8 it becomes kind 2, the same as
  // `brown-conrady`, and with 0, 3 or 5 it stays kind 0. Names that begin with `RS2_` give kind 0
  // whatever follows, and their coefficients are dropped, even when there are 8.
  const std::vector<Case> cases = {
      {"kannala-brandt4", 4, 1, true},
      {"kannala-brandt4", 18, 1, true},
      {"kannala-brandt18", 18, 1, true},
      {"omnidir", 6, 4, true},
      {"brown-conrady", 8, 2, true},
      {"brown-conrady", 14, 2, true},
      {"pinhole", 8, 2, true},
      {"pinhole", 3, 0, true},
      {"pinhole", 5, 0, true},
      {"pinhole", 0, 0, true},
      {"RS2_DISTORTION_BROWN_CONRADY", 5, 0, false},
      {"RS2_", 8, 0, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.model) + " with " + std::to_string(test.coefficients));
    std::vector<double> coefficients;
    // The values run 0.5, 0.375, 0.25 and so on, through 0 at the fifth and then below it. All of
    // them differ, so a list that is cut or reordered would show.
    for (std::size_t i = 0; i < test.coefficients; ++i) coefficients.push_back(0.5 - 0.125 * i);
    const Reading reading = read([&](json& d) {
      d["cameras"][0]["model"] = test.model;
      d["cameras"][0]["distortionCoefficients"] = coefficients;
    });
    EXPECT_EQ(reading.error, "(no error)");
    ASSERT_EQ(run_.cameras.size(), 1u);
    EXPECT_EQ(static_cast<int>(run_.cameras[0].kind), test.kind);
    EXPECT_EQ(run_.cameras[0].distortionCoefficients,
              test.kept ? coefficients : std::vector<double>());
  }
}

TEST_F(CalibrationReaderTest, SingularCoefficientListWins) {
  read([](json& d) {
    d["cameras"][0]["distortionCoefficients"] = {1.0, 2.0, 3.0};
    // Both spellings are present and disagree in length and content, so the result shows which one
    // was used. The whole numbers are read as doubles.
    d["cameras"][0]["distortionCoefficient"] = {4, 5, 6, 7, 8, 9, 10, 11};
  });
  ASSERT_EQ(run_.cameras.size(), 1u);
  // Eight coefficients of the winning list make the pinhole a Brown-Conrady camera.
  EXPECT_EQ(run_.cameras[0].kind, tracker::CameraModelKind::BROWN_CONRADY);
  EXPECT_EQ(run_.cameras[0].distortionCoefficients,
            (std::vector<double>{4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(CalibrationReaderTest, FisheyeModelOnTheFirstTwoCamerasTurnsOnRectification) {
  struct Case {
    std::vector<const char*> models;
    bool rectify;
  };
  // One fisheye model among the first two cameras is enough, in either place. A third camera does
  // not count, and neither `brown-conrady` nor an `RS2_` name sets the flag.
  const std::vector<Case> cases = {
      {{"omnidir"}, true},
      {{"kannala-brandt4", "pinhole"}, true},
      {{"pinhole", "kannala-brandt4"}, true},
      {{"pinhole", "kannala-brandt18"}, true},
      {{"pinhole", "pinhole", "omnidir"}, false},
      {{"brown-conrady", "RS2_X"}, false},
  };
  for (const Case& test : cases) {
    // The reader sets the flag but does not clear it, so without a new `run_` the first case would
    // leave it on for those that expect false.
    run_ = CommandLineParameters(0, nullptr, true);
    read([&](json& d) {
      d["cameras"] = json::array();
      for (const char* model : test.models) {
        d["cameras"].push_back(plainCamera());
        d["cameras"].back()["model"] = model;
      }
    });
    EXPECT_EQ(run_.cameras.size(), test.models.size());
    EXPECT_EQ(run_.parameters.tracker.rectifyFrames, test.rectify) << test.models.back();
  }
  // Never switched back off.
  read(oneCameraDocument().dump());
  // The last case above left the flag off, and a pinhole camera does not turn it on. Once it has
  // been set by hand, the same document does not turn it off either.
  EXPECT_FALSE(run_.parameters.tracker.rectifyFrames);
  run_.parameters.tracker.rectifyFrames = true;
  read(oneCameraDocument().dump());
  EXPECT_TRUE(run_.parameters.tracker.rectifyFrames);
}

TEST_F(CalibrationReaderTest, ImageSizeIsReadAsInt) {
  struct Case {
    json width;
    json height;
    int expectedWidth;
    int expectedHeight;
  };
  // Fractions are cut off, so 640.7 gives 640. The limit applies to the value after the cut, which
  // is why 32768.9 passes as 32768. A boolean counts as 0 or 1, and -1.9 becomes -1, the mark for
  // no size.
  const std::vector<Case> cases = {
      {640.7, 480.2, 640, 480},
      {-1.9, -1.5, -1, -1},  // truncated toward zero: none
      {true, 7u, 1, 7},
      {32768.9, 32768, 32768, 32768},
  };
  for (const Case& test : cases) {
    const Reading reading = read([&](json& d) {
      d["cameras"][0]["imageWidth"] = test.width;
      d["cameras"][0]["imageHeight"] = test.height;
    });
    EXPECT_EQ(reading.error, "(no error)") << test.width;
    ASSERT_EQ(run_.cameras.size(), 1u);
    EXPECT_EQ(run_.cameras[0].imageWidth, test.expectedWidth);
    EXPECT_EQ(run_.cameras[0].imageHeight, test.expectedHeight);
  }
  // The width 640 is still in the document but is not used alone: without the height, both become
  // -1.
  read([](json& d) { d["cameras"][0].erase("imageHeight"); });
  ASSERT_EQ(run_.cameras.size(), 1u);
  EXPECT_EQ(run_.cameras[0].imageWidth, -1);
  EXPECT_EQ(run_.cameras[0].imageHeight, -1);
}

TEST_F(CalibrationReaderTest, ImageSizeBeyondAnyCameraIsRefused) {
  const std::string range = " (at most 32768 pixels).";
  // The first width is one over the limit. The message shows at most six significant digits, so
  // the largest int appears as 2.14748e+09. Large negative values are refused too, unlike the
  // small ones that only draw a warning.
  const std::vector<std::pair<json, std::string>> cases = {
      {32769, "32769"},
      {1e9, "1e+09"},
      {std::numeric_limits<int>::max(), "2.14748e+09"},
      {-3e9, "-3e+09"},
  };
  for (const auto& [width, shown] : cases) {
    const json& value = width;  // a structured binding cannot be captured before C++20
    EXPECT_EQ(read([&](json& d) { d["cameras"][0]["imageWidth"] = value; }).error,
              "Quorlis error: calibration.json: Field `imageWidth` of camera 0 is out of range: " +
                  shown + range)
        << width;
  }
}

// Sizes no image has are kept as written, with a warning; the focal lengths and principal points
// are then judged without an image size.
TEST_F(CalibrationReaderTest, ImageSizesNoImageHasAreKeptWithAWarning) {
  const std::string range = " (1 to 32768 pixels, or -1 for none).\n";
  // The document value, what is stored, and what the warning shows. The last two can differ: -3.9
  // is stored as -3 but shown as written.
  const std::vector<std::tuple<json, int, std::string>> cases = {
      {0, 0, "0"},
      {false, 0, "0"},
      {-3.9, -3, "-3.9"},
  };
  for (const auto& [height, kept, shown] : cases) {
    const json& value = height;
    const Reading reading = read([&](json& d) { d["cameras"][0]["imageHeight"] = value; });
    EXPECT_EQ(reading.error, "(no error)") << value;
    EXPECT_EQ(reading.warnings,
              "Quorlis WARN: calibration.json: Field `imageHeight` of camera 0 is " + shown +
                  ", not an image size" + range)
        << value;
    ASSERT_EQ(run_.cameras.size(), 1u);
    // An odd height does not cost the width its value, in contrast to a height that is missing.
    EXPECT_EQ(run_.cameras[0].imageWidth, 640);
    EXPECT_EQ(run_.cameras[0].imageHeight, kept);
  }
}

TEST_F(CalibrationReaderTest, LidarModelsAreKeptInFileOrder) {
  // Listed from model number 4 down to 0, hence the expected size - 1 - k: the first name gives 5
  // - 1 - 0 = 4 and the last gives 0. "RoboSense M1" is also the beginning of the first name, so
  // names must be matched whole.
  const std::vector<std::string> names = {"RoboSense M1 XYZIRT", "RoboSense M1",
                                          "Hesai PandarXT-32", "Ouster OS0-64", "Livox MID-70"};
  const Reading reading = read([&](json& d) {
    d["lidars"] = json::array();
    for (std::size_t k = 0; k < names.size(); ++k) {
      d["lidars"].push_back(lidar(names[k]));
      // Each lidar gets its position in the list as its z translation, so a matrix attached to the
      // wrong model would be noticed.
      d["lidars"][k]["imuToLidar"][2][3] = static_cast<double>(k);
    }
  });
  EXPECT_EQ(reading.error, "(no error)");
  ASSERT_EQ(run_.parameters.lidars.size(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(run_.parameters.lidars[k].model, static_cast<int>(names.size() - 1 - k)) << names[k];
    // Row 2 of column 3 in column-major storage is element 3 * 4 + 2 = 14.
    EXPECT_EQ(run_.parameters.lidars[k].imuToLidar[14], static_cast<double>(k));
  }
}

TEST_F(CalibrationReaderTest, SecondDocumentReplacesListsAndKeepsAbsentFields) {
  // The first document sets all the fields checked below to values other than their defaults, so
  // that kept and reset can be told apart afterwards.
  read(
      R"({"cameras": [], "lidars": [{"model": "Livox MID-70", "imuToLidar": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],
           "imuToOutput": [[1,0,0,3],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
           "imuToMagnetometer": [[0,1,0],[-1,0,0],[0,0,1]],
           "imuToGnss": [1, 2, 3], "imuForward": [1, 0, 0],
           "accelerometer": {"additiveBias": [4, 5, 6]}, "gyroscope": {"additiveBias": [7, 8, 9]}})");
  ASSERT_EQ(run_.parameters.lidars.size(), 1u);
  // Confirms that the matrix arrived, without which the later comparison with the identity would
  // prove nothing.
  EXPECT_EQ(imuToOutput()(0, 3), 3.0);

  json second = oneCameraDocument();
  // The only sensor field that the second document gives; the others are absent.
  second["gyroscope"]["additiveBias"] = {-1, -2, -3};
  const Reading reading = read(second.dump());
  EXPECT_EQ(reading.warnings, "");
  EXPECT_EQ(run_.cameras.size(), 1u);
  // Lists and the two matrices are rebuilt on each read, so absence empties them or makes them the
  // identity. The vectors are written only when their member is present, so the old values of
  // `imuToGnss`, `imuForward` and the accelerometer bias survive. Reading two documents into one
  // object can therefore mix them.
  EXPECT_TRUE(run_.parameters.lidars.empty());
  EXPECT_EQ(run_.parameters.imuToOutput, odometry::kIdentityMatrix4d);
  EXPECT_EQ(run_.parameters.imuToMagnetometer, odometry::kIdentityMatrix3d);
  EXPECT_EQ(run_.parameters.imuToGnss, (odometry::Vector3dStorage{1, 2, 3}));
  EXPECT_EQ(run_.parameters.imuForward, (odometry::Vector3dStorage{1, 0, 0}));
  EXPECT_EQ(run_.parameters.accelerometerAdditiveBias, (odometry::Vector3dStorage{4, 5, 6}));
  EXPECT_EQ(run_.parameters.gyroscopeAdditiveBias, (odometry::Vector3dStorage{-1, -2, -3}));
}

TEST(MatrixToJson, RoundTripsExactlyThroughText) {
  Eigen::Matrix4d matrix;
  // Values that suffer when too few digits are written: 1/3, the neighbour of 1.0 just above it,
  // which differs by about 2.2e-16, and magnitudes near both ends of the double range.
  matrix << 0.1, 1.0 / 3, -2, 1e-300, 1e300, -0.0, 5, std::nextafter(1.0, 2.0), 7, 8, 9, 10, 0, 0,
      0, 1;
  const json rows = api::matrixToJson(matrix);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 4u);
  for (int r = 0; r < 4; ++r) {
    ASSERT_EQ(rows[r].size(), 4u);
    for (int c = 0; c < 4; ++c) {
      // Whole numbers such as -2 must also be stored as floating point, not turned into JSON
      // integers.
      EXPECT_TRUE(rows[r][c].is_number_float()) << r << "," << c;
      EXPECT_EQ(rows[r][c].get<double>(), matrix(r, c)) << r << "," << c;
    }
  }
  const json document = json::parse(json{{"imuToCamera", rows}}.dump());
  // The upper left block is no rotation at all and still comes back unchanged, so readMatrix4()
  // only reads; judging and normalizing are done elsewhere.
  EXPECT_EQ(api::readMatrix4(document, "imuToCamera"), matrix);
}

TEST(ReadVector3, LeavesOutputAloneWithoutMember) {
  std::array<double, 3> output = {1, 2, 3};
  api::readVector3(json::parse(R"({"other": [4, 5, 6]})"), "imuToGnss", output);
  // An array has no named members, so it is treated like an object that lacks the member instead
  // of being an error.
  api::readVector3(json::array({json::array({4, 5, 6})}), "imuToGnss", output);
  EXPECT_EQ(output, (std::array<double, 3>{1, 2, 3}));
  // With the member present all three values are replaced, and whole numbers mix freely with
  // fractions.
  api::readVector3(json::parse(R"({"imuToGnss": [4, 5.5, -6]})"), "imuToGnss", output);
  EXPECT_EQ(output, (std::array<double, 3>{4, 5.5, -6}));
}

TEST_F(CalibrationReaderTest, EurocCalibrationReadsWithoutWarnings) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  std::ifstream file(test_support::sharedDataPath("euroc-v101-excerpt/calibration.json"));
  ASSERT_TRUE(file.is_open());
  std::stringstream text;
  // The file is read into a string because read() takes text; this way its warnings are captured
  // like those of the other documents.
  text << file.rdbuf();
  const Reading reading = read(text.str());
  EXPECT_EQ(reading.error, "(no error)");
  EXPECT_EQ(reading.warnings, "");
  ASSERT_EQ(run_.cameras.size(), 2u);
  for (const api::CameraCalibration& camera : run_.cameras) {
    EXPECT_EQ(camera.kind, tracker::CameraModelKind::BROWN_CONRADY);
    EXPECT_EQ(camera.imageWidth, 752);
    EXPECT_EQ(camera.imageHeight, 480);
    // Eight coefficients are what Brown-Conrady cameras have elsewhere in these tests, whether
    // named so or given as a pinhole.
    EXPECT_EQ(camera.distortionCoefficients.size(), 8u);
  }
  // The numbers are compared exactly, as reading decimal text gives the same double as the literal
  // here. They are taken from both cameras, so a swap would be noticed.
  EXPECT_EQ(run_.cameras[0].focalLengthX, 458.654);
  EXPECT_EQ(run_.cameras[1].principalPointY, 255.238);
  EXPECT_EQ(run_.cameras[1].imuToCamera(0, 3), -0.044901980682);
  // Brown-Conrady distortion does not call for rectification, unlike the fisheye models.
  EXPECT_FALSE(run_.parameters.tracker.rectifyFrames);
}

}  // namespace
