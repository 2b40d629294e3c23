// Hostile and careless input through the public API: every refusal is the interface's one kind of
// exception, std::runtime_error, whose text begins "Quorlis error: ", names what was bad (never
// only the number of a failed check, "x:NNN") and stays short whatever the input was. One row per
// case: how the public API is called and a fragment of the expected message.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.h"
#include "quorlis/vio.h"
#include "tests/api/vio_fixture.h"

namespace {

using vio_fixture::eurocCalibration;
using vio_fixture::yaml;

// Drives the public API with bad input and checks the exception that comes back. Each test fills a
// vector of these rows, and expectRefusal runs a row's call and compares the text of what it
// throws with the row's fragment. The first table builds a new Vio for each row, while the second
// builds one Vio and passes bad values to its operations, so there a refused call must leave the
// object fit for the next row. The expectations are non-fatal, so one failing row does not hide
// the rows after it.
struct Refusal {
  const char* what;
  // Must throw from inside the call itself. Work done while the table is being filled runs outside
  // expectRefusal's try block, and an exception there would end the whole test instead of failing
  // one row.
  std::function<void()> call;
  // Matched as a substring anywhere in the message, so an empty fragment would match everything
  // and check nothing beyond the general rules.
  std::string fragment;
};

// Longest message a refusal may carry: it quotes at most an excerpt of the bad input.
constexpr std::size_t kMaxMessageLength = 1024;

// Only the side effect of throwing matters, and a Vio that does get built is dropped at once. The
// calibration defaults to the fixture's text, so a row that passes a bad configuration alone is
// refused for that configuration.
void buildWithYaml(const std::string& configuration,
                   const std::string& calibration = eurocCalibration()) {
  // The setters and build() are one chain, so a row holds whether the text is refused when it is
  // set or when the object is built.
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
  // The names are written in numeric order, but the refusal lists them in text order: 0, 1, 10,
  // 100, 1000, 10000 to 10004. That makes ten names quoted, and 20000 - 10 leaves the "19990 more"
  // that the row expects.
  std::string text;
  for (int i = 0; i < count; ++i) text += "unknownName" + std::to_string(i) + ": 1\n";
  return text;
}

// Exactly std::runtime_error: callers catch that one type, so neither std::invalid_argument nor
// std::out_of_range nor a library's subclass of std::runtime_error (yaml-cpp's) may escape.
void expectRefusal(const Refusal& refusal) {
  // Adds the row's description to each failure reported below, since the line numbers are the same
  // for every row.
  SCOPED_TRACE(refusal.what);
  try {
    refusal.call();
  } catch (const std::exception& error) {
    // Copied because the checks below search and cut the text as a std::string.
    const std::string message = error.what();
    // The catch clause takes the exception by reference, so typeid gives the dynamic type that was
    // thrown. Comparing with == rejects subclasses, which a catch of std::runtime_error would let
    // through.
    EXPECT_TRUE(typeid(error) == typeid(std::runtime_error))
        << "threw " << typeid(error).name()
        << ", expected std::runtime_error: " << message.substr(0, 300);
    // Searching backwards from position 0 can match only at index 0, which makes this a "starts
    // with" test.
    EXPECT_EQ(message.rfind("Quorlis error: ", 0), 0u) << message.substr(0, 300);
    // regex_match has to cover the whole message, so "Quorlis error: x:12" fails here while the
    // same text followed by an explanation passes.
    EXPECT_FALSE(std::regex_match(message, std::regex("Quorlis error: x:[0-9]+"))) << message;
    EXPECT_NE(message.find(refusal.fragment), std::string::npos)
        << message.substr(0, 300) << "\n  lacks: " << refusal.fragment;
    // Counts bytes, prefix included. The rows with 100,000 characters of input are the ones that
    // put this limit to the test.
    EXPECT_LE(message.size(), kMaxMessageLength) << message.substr(0, 300);
    // Leaves before the failure below, which is reached only when the call returned without
    // throwing.
    return;
  }
  ADD_FAILURE() << "no refusal";
}

TEST(Refusals, ConfigurationAndCalibrationTextOfBuild) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // Captured by value where it is used, so those rows own their copy. The expected excerpt is 200
  // characters followed by "...": 200 times x for the unknown name, and "0,0," plus 196 times x
  // for the tracker masks.
  const std::string longText(100000, 'x');
  // Parse positions count from 1 and point just past the end of a text that stops early:
  // {"cameras": [ has 13 characters, so the error is at column 14, and {"vioThread": with its
  // trailing space has 14, so it is at column 15.
  const std::vector<Refusal> refusals = {
      // Calibration text.
      {"calibration that is an array", [] { buildWithYaml(yaml(), "[]"); },
       "calibration.json must be a JSON object, got array."},
      {"calibration that is a number", [] { buildWithYaml(yaml(), "7"); },
       "calibration.json must be a JSON object, got number."},
      {"calibration that does not parse", [] { buildWithYaml(yaml(), "{\"cameras\": ["); },
       "Malformed calibration.json file. calibration.json at line 1, column 14: syntax error"},
      {"calibration with a camera list that is an object",
       [] { buildWithYaml(yaml(), R"({"cameras": {"a": 1}})"); },
       "calibration.json: Field `cameras` must be an array."},
      {"focal length that is text",
       [] {
         // Starts from the valid calibration and changes one field, so the type of that field is
         // the only thing left to refuse.
         nlohmann::json calibration = nlohmann::json::parse(eurocCalibration());
         // Index 1 is the second camera, and the message counts from 0 in the same way. The
         // fixture needs at least two cameras, because this operator[] would add missing array
         // elements instead of failing.
         calibration["cameras"][1]["focalLengthX"] = "458";
         buildWithYaml(yaml(), calibration.dump());
       },
       "calibration.json: Field `focalLengthX` of camera 1 must be a number, got string."},

      // Configuration YAML.
      {"boolean that is neither true nor false", [] { buildWithYaml(yaml("vioThread: maybe\n")); },
       "invalid boolean value for vioThread: maybe"},
      {"integer given as a list",
       [] { buildWithYaml(yaml("maxSuccessfulVisualUpdates: [1, 2]\n")); },
       "invalid integer value for maxSuccessfulVisualUpdates: [1, 2]"},
      {"unsigned given as a negative number",
       [] { buildWithYaml(yaml("triangulationMaxIterations: -1\n")); },
       "invalid unsigned value for triangulationMaxIterations: -1"},
      {"list given without brackets", [] { buildWithYaml(yaml("cameraRotations: 1,2\n")); },
       "Failed to parse node `1,2` as vector. Are square brackets missing? (parameter "
       "cameraRotations)"},
      {"list with an element that is no number",
       [] { buildWithYaml(yaml("frameToCameraInd: [0, x]\n")); },
       "invalid int value for std::vector<frameToCameraInd>: [0, x]"},
      {"YAML that does not parse", [] { buildWithYaml(yaml("vioThread: [false\n")); },
       "Malformed configuration YAML at line"},
      {"YAML that is a list", [] { buildWithYaml("[1, 2]"); },
       "configuration YAML must be a mapping, got: [1, 2]"},
      {"YAML key that is a list", [] { buildWithYaml("[1, 2]: 3"); },
       "configuration YAML key must be a name, got: [1, 2]"},
      {"20,000 unknown names", [] { buildWithYaml(unknownNames(20000)); },
       "invalid parameter(s): unknownName0 unknownName1 unknownName10 unknownName100 "
       "unknownName1000 unknownName10000 unknownName10001 unknownName10002 unknownName10003 "
       "unknownName10004 and 19990 more"},
      {"one unknown name of 100 KB", [longText] { buildWithJson("{\"" + longText + "\": \"1\"}"); },
       "invalid parameter(s): " + std::string(200, 'x') + "..."},
      {"enumeration value that names no value",
       [] { buildWithYaml(yaml("trackScoringMethod: sideways\n")); },
       "Unknown parameter for trackScoringMethod: SIDEWAYS"},
      {"parameter set that does not exist", [] { buildWithYaml(yaml("parameterSets: [warp]\n")); },
       "Unknown parameter set: warp"},
      {"tracker mask number beyond the double range",
       [] { buildWithYaml(yaml("trackerMasks: \"1e400,0,0,0\"\n")); },
       "invalid number `1e400` in trackerMasks: 1e400,0,0,0"},
      {"tracker mask that is not a number",
       [] { buildWithYaml(yaml("trackerMasks: \"0,0,1,1_0,0,half,1\"\n")); },
       "invalid number `half` in trackerMasks: 0,0,1,1_0,0,half,1"},
      {"tracker mask that is not finite",
       [] { buildWithYaml(yaml("trackerMasks: \"0,0,nan,1\"\n")); },
       "invalid number `nan` in trackerMasks: 0,0,nan,1"},
      {"tracker mask text of 100 KB",
       [longText] { buildWithYaml(yaml("trackerMasks: \"0,0," + longText + "\"\n")); },
       "in trackerMasks: 0,0," + std::string(196, 'x') + "..."},
      {"value that is out of range", [] { buildWithYaml(yaml("maxMonoTrackFraction: 2\n")); },
       "invalid value for maxMonoTrackFraction: 2 (must be at most 1)"},

      // Configuration JSON.
      {"JSON boolean that is neither true nor false",
       [] { buildWithJson(R"({"vioThread": "maybe"})"); },
       "invalid boolean value for vioThread: maybe"},
      {"JSON that does not parse", [] { buildWithJson(R"({"vioThread": )"); },
       "Malformed configuration JSON at line 1, column 15: syntax error while parsing value"},
      {"JSON member given twice",
       [] { buildWithJson(R"({"vioThread": "false", "vioThread": "true"})"); },
       "Got parameter `-vioThread` multiple times."},
      {"JSON that is a list", [] { buildWithJson("[1]"); },
       "configuration JSON must be an object, got: [1]"},
      {"JSON number member", [] { buildWithJson(R"({"vioThread": false})"); },
       "configuration JSON member `vioThread` must be a string, got: false"},
      {"JSON unknown name", [] { buildWithJson(R"({"noSuchParameter": "1"})"); },
       "invalid parameter(s): noSuchParameter"},

      // Builder settings.
      {"both configuration texts",
       [] {
         // The YAML is the same text that the other test builds with successfully, so it is the
         // presence of both texts that is refused.
         quorlis::Vio::builder()
             .setCalibrationJSON(eurocCalibration())
             .setConfigurationYAML(yaml())
             .setConfigurationJSON("{}")
             .build();
       },
       "Got both a configuration YAML and a configuration JSON: give one of them."},
  };
  for (const Refusal& refusal : refusals) expectRefusal(refusal);
}

TEST(Refusals, InputOperationsAndBitmaps) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // The expected messages spell out 752x480, so a change of these sizes has to be made in the
  // fragments too.
  constexpr int kWidth = 752;
  constexpr int kHeight = 480;
  std::unique_ptr<quorlis::Vio> built = quorlis::Vio::builder()
                                            .setCalibrationJSON(eurocCalibration())
                                            .setConfigurationYAML(yaml())
                                            .build();
  // The rows capture this reference, so the object it refers to has to outlive the loop at the
  // end.
  quorlis::Vio& vio = *built;
  // The frame operations beside the public ones, for the bindings and the device plug-in.
  auto& internal = dynamic_cast<api::InternalAPIImplementation&>(vio);
  // Static so that a lambda without captures can use it. Four bytes a pixel cover the widest
  // format passed with these sizes, and the same buffer serves as left, right, colour and depth
  // image.
  static std::vector<std::uint8_t> pixels(kWidth * kHeight * 4, 128);
  const std::uint8_t* grey = pixels.data();
  const double nan = std::nan("");
  const quorlis::Matrix3d identity = vio_fixture::diagonal(1, 1, 1);
  // Messages give colour formats as numbers (GRAY 1, RGB 2, GRAY16 7, FLOAT32 8), so renumbering
  // the enumeration breaks these rows. The bitmap of 1 << 30 pixels a side would need 2^62 bytes
  // at four bytes a pixel, which still fits a signed 64-bit size but not memory.
  const std::vector<Refusal> refusals = {
      // Pixels.
      {"mono frame without pixels",
       [&] { vio.addFrameMono(0.1, kWidth, kHeight, nullptr, quorlis::ColorFormat::GRAY, 0); },
       "Got a null pixel pointer for a 752x480 image"},
      {"stereo frame without right pixels",
       [&] {
         vio.addFrameStereo(0.1, kWidth, kHeight, grey, nullptr, quorlis::ColorFormat::GRAY, 0);
       },
       "Got a null pixel pointer for a 752x480 image"},
      {"bitmap reference with a stride shorter than a row",
       [] {
         // A grey row of 16 pixels takes 16 bytes, so a stride of 10 would make rows overlap.
         quorlis::Bitmap::createReference(16, 2, quorlis::ColorFormat::GRAY, pixels.data(), 10);
       },
       "Row stride 10 is shorter than a row of 16 bytes"},
      {"bitmap too large to allocate",
       [] { quorlis::Bitmap::create(1 << 30, 1 << 30, quorlis::ColorFormat::RGBA); },
       "Could not allocate a 1073741824x1073741824 bitmap"},
      {"16-bit stereo pair",
       [&] {
         vio.addFrameStereo(0.1, kWidth, kHeight, grey, grey, quorlis::ColorFormat::GRAY16, 0);
       },
       "Got image color format 7, which the tracker cannot take (addFrameStereo)"},
      {"floating-point mono frame",
       [&] { vio.addFrameMono(0.1, kWidth, kHeight, grey, quorlis::ColorFormat::FLOAT32, 0); },
       "Got image color format 8, which the tracker cannot take (addFrameMono)"},
      {"colour depth image",
       [&] {
         vio.addFrameRGBD(0.1, kWidth, kHeight, grey, grey, quorlis::ColorFormat::RGB,
                          quorlis::ColorFormat::RGB, 0, 0.001);
       },
       "Unsupported depth format 2"},
      {"frame time that is not a number",
       [&] { vio.addFrameMono(nan, kWidth, kHeight, grey, quorlis::ColorFormat::GRAY, 0); },
       "(addFrame* timestamp)"},
      {"frame without pixels, 0x0",
       [&] { vio.addFrameMono(0.1, 0, 0, grey, quorlis::ColorFormat::GRAY, 0); },
       "Got a 0x0 frame; a frame needs at least one pixel a side (addFrameMono)."},
      {"stereo frame of no rows",
       [&] { vio.addFrameStereo(0.1, kWidth, 0, grey, grey, quorlis::ColorFormat::GRAY, 0); },
       "Got a 752x0 frame; a frame needs at least one pixel a side (addFrameStereo)."},
      {"depth image of no columns",
       [&] {
         // The colour size is valid and only the depth width is 0, so the 0x480 in the message
         // shows that the depth size is checked separately.
         internal.addFrameRGBDSized(0.1, kWidth, kHeight, 0, kHeight, grey, grey,
                                    quorlis::ColorFormat::GRAY, quorlis::ColorFormat::GRAY16, 0,
                                    0.001);
       },
       "Got a 0x480 frame; a frame needs at least one pixel a side (addFrameRGBDSized)."},
      {"empty bitmap as a frame",
       [&] {
         // The temporary bitmap lives until the end of the full expression, so the reference stays
         // valid during the call. Creating an empty bitmap is allowed; using it as a frame is not.
         internal.addFrameMonoFromBitmap(
             0.1, *quorlis::Bitmap::create(0, 0, quorlis::ColorFormat::GRAY), 0);
       },
       "Got a 0x0 frame; a frame needs at least one pixel a side (addFrameMonoFromBitmap)."},
      {"pixels of an empty bitmap",
       [] { quorlis::Bitmap::create(0, 0, quorlis::ColorFormat::GRAY)->getDataRO(); },
       "getDataRO() of an empty 0x0 bitmap: it holds no pixels."},
      {"stereo bitmaps of two sizes",
       [&] {
         // Both bitmaps hold 8 pixels, so comparing total sizes would miss the mismatch; width and
         // height have to be compared.
         const auto left = quorlis::Bitmap::create(4, 2, quorlis::ColorFormat::GRAY);
         const auto right = quorlis::Bitmap::create(2, 4, quorlis::ColorFormat::GRAY);
         internal.addFrameStereoFromBitmaps(0.1, *left, *right, 0);
       },
       "Got a left 4x2 bitmap of color format 1 and a right 2x4 one of format 1"},
      {"negative camera index",
       [&] { vio.addFrameMono(0.1, kWidth, kHeight, grey, quorlis::ColorFormat::GRAY, -1); },
       "Got camera index -1; camera indices start at 0 (addFrameMono)."},
      {"negative camera index of a depth frame",
       [&] {
         vio.addFrameRGBD(0.1, kWidth, kHeight, grey, grey, quorlis::ColorFormat::GRAY,
                          quorlis::ColorFormat::GRAY16, -2, 0.001);
       },
       "Got camera index -2; camera indices start at 0 (addFrameRGBD)."},
      // Places that are not on the globe.
      {"latitude of 1000 degrees",
       [&] {
         vio.addGnss(0.1, {1000, 8, 400}, identity);
       },
       "Got latitude `1000.000000` outside -90 to 90 degrees (addGnss)."},
      {"latitude just beyond the pole",
       [&] {
         // Exceeds the lower limit by a thousandth of a degree, which catches a check that rounds
         // or that looks only at the upper limit.
         vio.addGlobalPose(0.1, {-90.001, 8, 400}, {0, 0, 0, 1}, identity, 1);
       },
       "Got latitude `-90.001000` outside -90 to 90 degrees (addGlobalPose)."},
      {"longitude of 200 degrees",
       [&] {
         vio.addGnss(0.1, {47, 200, 400}, identity);
       },
       "Got longitude `200.000000` outside -180 to 180 degrees (addGnss)."},
      {"altitude that is not a number",
       [&] {
         vio.addGnss(0.1, {47, 8, nan}, identity);
       },
       "Got non-finite floating point input `nan` (addGnss)."},
      {"ray to a place beyond the pole",
       [&] {
         vio.addFrameCameraRaysToWgs({{{0, 0, 1}, {91, 0, 0}, 1.0}}, 0, 0.1);
       },
       "Got latitude `91.000000` outside -90 to 90 degrees (addFrameCameraRaysToWgs)."},
      // Numbers.
      {"accelerometer beyond 100 g",
       [&] {
         // The limit is 100 times 9.80665, or 980.665, which the end of this test passes in as an
         // accepted value.
         vio.addAcc(0.1, {0, 0, 1e6});
       },
       "Got unexpectedly large floating point input `1000000.000000` (addAcc)."},
      {"gyroscope beyond 100 rad/s",
       [&] {
         // A negative value, so the limit has to apply to the magnitude and not just to large
         // positive rates.
         vio.addGyro(0.1, {-1e4, 0, 0});
       },
       "Got unexpectedly large floating point input `-10000.000000` (addGyro)."},
      {"1e300 written out is cut, the operation stays", [&] { vio.addSpeed(0.1, 1e300, 1); },
       "...` (addSpeed)."},
      {"velocity that is not a number",
       [&] {
         // The fragment stops before the value, so this row fixes the kind of refusal but not how
         // the number is printed.
         vio.addVelocity(0.1, {nan, 0, 0}, identity);
       },
       "Got non-finite floating point input `"},
      {"visualisation of any kind", [&] { vio.requestVisualization("anything"); },
       "Unsupported visualization type: anything."},
  };
  for (const Refusal& refusal : refusals) expectRefusal(refusal);
  // The limits themselves pass.
  EXPECT_EQ(vio_fixture::errorOf([&] { vio.addAcc(0.2, {0, 0, 980.665}); }), "");
  // An empty string means that nothing was refused. The accepted calls come after the refused ones
  // on the same object, so they also show that it still takes input.
  EXPECT_EQ(vio_fixture::errorOf([&] { vio.addGyro(0.2, {0, -100, 0}); }), "");
}

}  // namespace
