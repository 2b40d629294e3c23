// Hostile and careless input through the public API: every refusal is an exception of one of the
// interface's own kinds whose text begins "Quorlis error: ", names what was bad and stays short
// whatever the input was. One row per case: how the public API is called, the exception type it
// must throw and a fragment of the expected message.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorlis/vio.h"
#include "tests/api/vio_fixture.h"

namespace {

using vio_fixture::eurocCalibration;
using vio_fixture::yaml;

// The exception types a refusal of the public API may have: exactly these, never a subclass of
// them that a library defines (yaml-cpp's exceptions derive from std::runtime_error).
enum class Kind { RUNTIME_ERROR, INVALID_ARGUMENT };

struct Refusal {
  const char* what;
  std::function<void()> call;
  Kind kind;
  std::string fragment;
};

// Longest message a refusal may carry: it quotes at most an excerpt of the bad input.
constexpr std::size_t kMaxMessageLength = 1024;

void buildWithYaml(const std::string& configuration,
                   const std::string& calibration = eurocCalibration()) {
  quorlis::Vio::builder()
      .setCalibrationJSON(calibration)
      .setConfigurationYAML(configuration)
      .build();
}

void buildWithJson(const std::string& configuration) {
  quorlis::Vio::builder()
      .setCalibrationJSON(eurocCalibration())
      .setConfigurationJSON(configuration)
      .build();
}

// YAML lines "unknownNameN: 1" for N from 0 to count - 1.
std::string unknownNames(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "unknownName" + std::to_string(i) + ": 1\n";
  return text;
}

std::string kindName(Kind kind) {
  return kind == Kind::RUNTIME_ERROR ? "std::runtime_error" : "std::invalid_argument";
}

void expectRefusal(const Refusal& refusal) {
  SCOPED_TRACE(refusal.what);
  try {
    refusal.call();
  } catch (const std::exception& error) {
    const std::string message = error.what();
    const std::type_info& expected = refusal.kind == Kind::RUNTIME_ERROR
                                         ? typeid(std::runtime_error)
                                         : typeid(std::invalid_argument);
    EXPECT_TRUE(typeid(error) == expected)
        << "threw " << typeid(error).name() << ", expected " << kindName(refusal.kind) << ": "
        << message.substr(0, 300);
    EXPECT_EQ(message.rfind("Quorlis error: ", 0), 0u) << message.substr(0, 300);
    EXPECT_NE(message.find(refusal.fragment), std::string::npos)
        << message.substr(0, 300) << "\n  lacks: " << refusal.fragment;
    EXPECT_LE(message.size(), kMaxMessageLength) << message.substr(0, 300);
    return;
  }
  ADD_FAILURE() << "no refusal";
}

TEST(Refusals, ConfigurationAndCalibrationTextOfBuild) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  const std::string longText(100000, 'x');
  const std::vector<Refusal> refusals = {
      // Calibration text.
      {"calibration that is an array", [] { buildWithYaml(yaml(), "[]"); }, Kind::RUNTIME_ERROR,
       "calibration.json must be a JSON object, got array."},
      {"calibration that is a number", [] { buildWithYaml(yaml(), "7"); }, Kind::RUNTIME_ERROR,
       "calibration.json must be a JSON object, got number."},
      {"calibration that does not parse", [] { buildWithYaml(yaml(), "{\"cameras\": ["); },
       Kind::RUNTIME_ERROR, "Malformed calibration.json file."},
      {"calibration with a camera list that is an object",
       [] { buildWithYaml(yaml(), R"({"cameras": {"a": 1}})"); }, Kind::RUNTIME_ERROR,
       "calibration.json: Field `cameras` must be an array."},
      {"focal length that is text",
       [] {
         nlohmann::json calibration = nlohmann::json::parse(eurocCalibration());
         calibration["cameras"][1]["focalLengthX"] = "458";
         buildWithYaml(yaml(), calibration.dump());
       },
       Kind::RUNTIME_ERROR,
       "calibration.json: Field `focalLengthX` of camera 1 must be a number, got string."},

      // Configuration YAML.
      {"boolean that is neither true nor false", [] { buildWithYaml(yaml("vioThread: maybe\n")); },
       Kind::INVALID_ARGUMENT, "invalid boolean value for vioThread: maybe"},
      {"integer given as a list",
       [] { buildWithYaml(yaml("maxSuccessfulVisualUpdates: [1, 2]\n")); }, Kind::INVALID_ARGUMENT,
       "invalid integer value for maxSuccessfulVisualUpdates: [1, 2]"},
      {"unsigned given as a negative number",
       [] { buildWithYaml(yaml("triangulationMaxIterations: -1\n")); }, Kind::INVALID_ARGUMENT,
       "invalid unsigned value for triangulationMaxIterations: -1"},
      {"list given without brackets", [] { buildWithYaml(yaml("cameraRotations: 1,2\n")); },
       Kind::INVALID_ARGUMENT,
       "Failed to parse node `1,2` as vector. Are square brackets missing? (parameter "
       "cameraRotations)"},
      {"list with an element that is no number",
       [] { buildWithYaml(yaml("frameToCameraInd: [0, x]\n")); }, Kind::INVALID_ARGUMENT,
       "invalid int value for std::vector<frameToCameraInd>: [0, x]"},
      {"YAML that does not parse", [] { buildWithYaml(yaml("vioThread: [false\n")); },
       Kind::RUNTIME_ERROR, "Malformed configuration YAML at line"},
      {"YAML that is a list", [] { buildWithYaml("[1, 2]"); }, Kind::INVALID_ARGUMENT,
       "configuration YAML must be a mapping, got: [1, 2]"},
      {"YAML key that is a list", [] { buildWithYaml("[1, 2]: 3"); }, Kind::INVALID_ARGUMENT,
       "configuration YAML key must be a name, got: [1, 2]"},
      {"20,000 unknown names", [] { buildWithYaml(unknownNames(20000)); }, Kind::RUNTIME_ERROR,
       "invalid parameter(s): unknownName0 unknownName1 unknownName10 unknownName100 "
       "unknownName1000 unknownName10000 unknownName10001 unknownName10002 unknownName10003 "
       "unknownName10004 and 19990 more"},
      {"one unknown name of 100 KB", [longText] { buildWithJson("{\"" + longText + "\": \"1\"}"); },
       Kind::RUNTIME_ERROR, "invalid parameter(s): " + std::string(200, 'x') + "..."},
      {"enumeration value that names no value",
       [] { buildWithYaml(yaml("trackScoringMethod: sideways\n")); }, Kind::INVALID_ARGUMENT,
       "Unknown parameter for trackScoringMethod: SIDEWAYS"},
      {"parameter set that does not exist", [] { buildWithYaml(yaml("parameterSets: [warp]\n")); },
       Kind::INVALID_ARGUMENT, "Unknown parameter set: warp"},
      {"tracker mask number beyond the double range",
       [] { buildWithYaml(yaml("trackerMasks: \"1e400,0,0,0\"\n")); }, Kind::INVALID_ARGUMENT,
       "invalid number `1e400` in trackerMasks: 1e400,0,0,0"},
      {"tracker mask that is not a number",
       [] { buildWithYaml(yaml("trackerMasks: \"0,0,1,1_0,0,half,1\"\n")); },
       Kind::INVALID_ARGUMENT, "invalid number `half` in trackerMasks: 0,0,1,1_0,0,half,1"},
      {"tracker mask that is not finite",
       [] { buildWithYaml(yaml("trackerMasks: \"0,0,nan,1\"\n")); }, Kind::INVALID_ARGUMENT,
       "invalid number `nan` in trackerMasks: 0,0,nan,1"},
      {"tracker mask text of 100 KB",
       [longText] { buildWithYaml(yaml("trackerMasks: \"0,0," + longText + "\"\n")); },
       Kind::INVALID_ARGUMENT, "in trackerMasks: 0,0," + std::string(196, 'x') + "..."},
      {"value that is out of range", [] { buildWithYaml(yaml("maxMonoTrackFraction: 2\n")); },
       Kind::INVALID_ARGUMENT, "invalid value for maxMonoTrackFraction: 2 (must be at most 1)"},

      // Configuration JSON.
      {"JSON boolean that is neither true nor false",
       [] { buildWithJson(R"({"vioThread": "maybe"})"); }, Kind::INVALID_ARGUMENT,
       "invalid boolean value for vioThread: maybe"},
      {"JSON that does not parse", [] { buildWithJson(R"({"vioThread": )"); }, Kind::RUNTIME_ERROR,
       "Malformed configuration JSON: "},
      {"JSON that is a list", [] { buildWithJson("[1]"); }, Kind::INVALID_ARGUMENT,
       "configuration JSON must be an object, got: [1]"},
      {"JSON number member", [] { buildWithJson(R"({"vioThread": false})"); },
       Kind::INVALID_ARGUMENT,
       "configuration JSON member `vioThread` must be a string, got: false"},
      {"JSON unknown name", [] { buildWithJson(R"({"noSuchParameter": "1"})"); },
       Kind::RUNTIME_ERROR, "invalid parameter(s): noSuchParameter"},

      // Builder settings.
      {"both configuration texts",
       [] {
         quorlis::Vio::builder()
             .setCalibrationJSON(eurocCalibration())
             .setConfigurationYAML(yaml())
             .setConfigurationJSON("{}")
             .build();
       },
       Kind::RUNTIME_ERROR, "must have either calibration YAML or JSON"},
  };
  for (const Refusal& refusal : refusals) expectRefusal(refusal);
}

TEST(Refusals, InputOperationsAndBitmaps) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  constexpr int kWidth = 752;
  constexpr int kHeight = 480;
  std::unique_ptr<quorlis::Vio> built = quorlis::Vio::builder()
                                            .setCalibrationJSON(eurocCalibration())
                                            .setConfigurationYAML(yaml())
                                            .build();
  quorlis::Vio& vio = *built;
  static std::vector<std::uint8_t> pixels(kWidth * kHeight * 4, 128);
  const std::uint8_t* grey = pixels.data();
  const double nan = std::nan("");
  const quorlis::Matrix3d identity = vio_fixture::diagonal(1, 1, 1);
  const std::vector<Refusal> refusals = {
      // Pixels.
      {"mono frame without pixels",
       [&] { vio.addFrameMono(0.1, kWidth, kHeight, nullptr, quorlis::ColorFormat::GRAY, 0); },
       Kind::RUNTIME_ERROR, "Got a null pixel pointer for a 752x480 image"},
      {"stereo frame without right pixels",
       [&] {
         vio.addFrameStereo(0.1, kWidth, kHeight, grey, nullptr, quorlis::ColorFormat::GRAY, 0);
       },
       Kind::RUNTIME_ERROR, "Got a null pixel pointer for a 752x480 image"},
      {"bitmap reference with a stride shorter than a row",
       [] {
         quorlis::Bitmap::createReference(16, 2, quorlis::ColorFormat::GRAY, pixels.data(), 10);
       },
       Kind::RUNTIME_ERROR, "Row stride 10 is shorter than a row of 16 bytes"},
      {"bitmap too large to allocate",
       [] { quorlis::Bitmap::create(1 << 30, 1 << 30, quorlis::ColorFormat::RGBA); },
       Kind::RUNTIME_ERROR, "Could not allocate a 1073741824x1073741824 bitmap"},
      {"16-bit stereo pair",
       [&] {
         vio.addFrameStereo(0.1, kWidth, kHeight, grey, grey, quorlis::ColorFormat::GRAY16, 0);
       },
       Kind::RUNTIME_ERROR,
       "Got image color format 7, which the tracker cannot take (addFrameStereo)"},
      {"floating-point mono frame",
       [&] { vio.addFrameMono(0.1, kWidth, kHeight, grey, quorlis::ColorFormat::FLOAT32, 0); },
       Kind::RUNTIME_ERROR,
       "Got image color format 8, which the tracker cannot take (addFrameMono)"},
      {"colour depth image",
       [&] {
         vio.addFrameRGBD(0.1, kWidth, kHeight, grey, grey, quorlis::ColorFormat::RGB,
                          quorlis::ColorFormat::RGB, 0, 0.001);
       },
       Kind::RUNTIME_ERROR, "Unsupported depth format 2"},
      {"frame time that is not a number",
       [&] { vio.addFrameMono(nan, kWidth, kHeight, grey, quorlis::ColorFormat::GRAY, 0); },
       Kind::RUNTIME_ERROR, "(addFrame* timestamp)"},
      // Numbers.
      {"accelerometer beyond 100 g",
       [&] {
         vio.addAcc(0.1, {0, 0, 1e6});
       },
       Kind::RUNTIME_ERROR,
       "Got unexpectedly large floating point input `1000000.000000` (addAcc)."},
      {"gyroscope beyond 100 rad/s",
       [&] {
         vio.addGyro(0.1, {-1e4, 0, 0});
       },
       Kind::RUNTIME_ERROR,
       "Got unexpectedly large floating point input `-10000.000000` (addGyro)."},
      {"1e300 written out is cut, the operation stays", [&] { vio.addSpeed(0.1, 1e300, 1); },
       Kind::RUNTIME_ERROR, "...` (addSpeed)."},
      {"velocity that is not a number",
       [&] {
         vio.addVelocity(0.1, {nan, 0, 0}, identity);
       },
       Kind::RUNTIME_ERROR, "Got non-finite floating point input `"},
      {"visualisation of any kind", [&] { vio.requestVisualization("anything"); },
       Kind::RUNTIME_ERROR, "Unsupported visualization type: anything."},
  };
  for (const Refusal& refusal : refusals) expectRefusal(refusal);
  // The limits themselves pass.
  EXPECT_EQ(vio_fixture::errorOf([&] { vio.addAcc(0.2, {0, 0, 980.665}); }), "");
  EXPECT_EQ(vio_fixture::errorOf([&] { vio.addGyro(0.2, {0, -100, 0}); }), "");
}

}  // namespace
