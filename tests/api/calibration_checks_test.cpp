// Implausible calibration values build an engine with a warning that names the camera (or the
// device frame), the field and the value; what the engine cannot take is refused, naming the
// camera and the field; real calibrations and the shapes the tests and tools use are accepted
// without a word. Each row edits the EuRoC calibration.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorlis/vio.h"
#include "tests/api/public_runs.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/shared_data.h"

namespace {

using nlohmann::json;
using vio_fixture::eurocCalibration;
using vio_fixture::readText;
using vio_fixture::yaml;

using Edit = std::function<void(json&)>;

// One edit of the calibration and what building an engine with it must do. The rows fill these
// members by position, so their order matters, and the trailing defaults let a row stop after the
// error.
struct CalibrationCase {
  const char* what;
  // Works on a freshly parsed calibration, so an edit can remove or replace members without
  // affecting the next row.
  Edit edit;
  // The whole refusal, or empty when the calibration must be accepted.
  std::string error;
  // What an accepted calibration prints on standard error.
  std::string warnings = "";
  // setCalibrationJSONScaled's width; 0 builds with setCalibrationJSON.
  int scaledWidth = 0;
};

// Put in front of the expected refusals, because the thrown text is compared in full.
const std::string kPrefix = "Quorlis error: ";

// A full 4 x 4 transform, so that a row can change the translation in the last column and leave
// the rotation valid.
json identityRows() { return json::parse("[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"); }

// Replaces camera 0 (keeping its imuToCamera) by the members of `camera`.
Edit cameraZero(const std::string& camera) {
  // Captures the text by value, since the returned function runs after the argument is gone.
  return [camera](json& d) {
    json replacement = json::parse(camera);
    // Read before the camera is overwritten. Any other member that the new text leaves out is gone
    // afterwards, which is how the pinhole row ends up without an image size.
    replacement["imuToCamera"] = d["cameras"][0]["imuToCamera"];
    d["cameras"][0] = replacement;
  };
}

// A member that the camera doesn't have yet is added, so this serves both to replace a value and
// to introduce another spelling of a field.
Edit setMember(int camera, const std::string& name, json value) {
  return [camera, name, value](json& d) { d["cameras"][camera][name] = value; };
}

// Touches the upper left 3 x 3 part alone. The translation stays as calibrated, so a warning can
// be traced to the rotation.
Edit setRotation(int camera, const json& rows) {
  return [camera, rows](json& d) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) d["cameras"][camera]["imuToCamera"][r][c] = rows[r][c];
    }
  };
}

// Builds one engine and compares the complete error and warning texts, so an extra warning fails a
// row just as a missing one does.
void expectCase(const CalibrationCase& test) {
  // Adds the row's description to a failure, as all rows of a table share one test.
  SCOPED_TRACE(test.what);
  json calibration = json::parse(eurocCalibration());
  test.edit(calibration);
  // The capture starts before the build and is read after the catch, so it ends on both paths. A
  // capture left open would break the next row, because GoogleTest allows one at a time.
  testing::internal::CaptureStderr();
  std::string error;
  try {
    // The built engine is not kept and is destroyed at the end of this statement, so anything it
    // prints while shutting down counts as a warning too. The height is always passed as 0,
    // leaving the scale to the width.
    quorlis::Vio::builder()
        .setCalibrationJSONScaled(calibration.dump(), test.scaledWidth, 0)
        .setConfigurationYAML(yaml())
        .build();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, test.error);
  // The warnings of a refused calibration are not compared; the refusal is what counts there.
  if (test.error.empty()) {
    EXPECT_EQ(warnings, test.warnings);
  }
}

TEST(CalibrationChecks, ImplausibleValuesBuildAnEngineWithAWarningNamingThem) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  const std::string warn = "Quorlis WARN: ";
  // Shared ending for both cameras, which have the same image size.
  const std::string eurocRange = " for a 752x480 image.\n";
  const std::string coefficient1e10 =
      " of field `distortionCoefficients` of camera 0 is 1e+10, beyond the plausible magnitude "
      "10000.\n";
  // Each coefficient gets a line of its own, numbered from 0, so eight bad values give eight
  // warnings in order.
  std::string eightCoefficients;
  for (int i = 0; i < 8; ++i) {
    eightCoefficients +=
        warn + "calibration.json: Coefficient #" + std::to_string(i) + coefficient1e10;
  }
  // The ranges follow from the image size. For a width of 752, the focal length may be 0.01 to 100
  // times that, 7.52 to 75200. The principal point may lie half an image outside: -376 to 1128
  // across and -240 to 720 down, so 721 is just past the end. An empty error in each row says that
  // the engine is still built.
  const std::vector<CalibrationCase> cases = {
      // Intrinsics: outside a plausible range of the image size.
      {"focal length 1e300", setMember(0, "focalLengthX", 1e300), "",
       warn +
           "calibration.json: Field `focalLengthX` of camera 0 is 1e+300, outside the plausible "
           "range 7.52 to 75200" +
           eurocRange},
      {"focal length 1e-300", setMember(1, "focalLengthY", 1e-300), "",
       warn +
           "calibration.json: Field `focalLengthY` of camera 1 is 1e-300, outside the plausible "
           "range 7.52 to 75200" +
           eurocRange},
      {"principal point far right", setMember(0, "principalPointX", 1e6), "",
       warn +
           "calibration.json: Field `principalPointX` of camera 0 is 1e+06, outside the "
           "plausible range -376 to 1128" +
           eurocRange},
      {"principal point below the image", setMember(1, "principalPointY", 721.0), "",
       warn +
           "calibration.json: Field `principalPointY` of camera 1 is 721, outside the plausible "
           "range -240 to 720" +
           eurocRange},
      {"focal length without an image size",
       [](json& d) {
         // Without a size, the range covers images from 1 to 32768 pixels: 0.01 * 1 to 100 * 32768
         // = 3276800. 1e7 lies above even that. The missing size brings its own warning, which
         // comes first.
         d["cameras"][0].erase("imageWidth");
         d["cameras"][0].erase("imageHeight");
         d["cameras"][0]["focalLengthX"] = 1e7;
       },
       "",
       warn + "Camera #0 in calibration.json is missing `imageWidth` and `imageHeight` fields.\n" +
           warn +
           "calibration.json: Field `focalLengthX` of camera 0 is 1e+07, outside the plausible "
           "range 0.01 to 3.2768e+06 for an image of unknown size.\n"},
      {"image width 0", setMember(0, "imageWidth", 0), "",
       warn + "calibration.json: Field `imageWidth` of camera 0 is 0, not an image size (1 to "
              "32768 pixels, or -1 for none).\n"},
      {"image height 0", setMember(1, "imageHeight", 0), "",
       warn + "calibration.json: Field `imageHeight` of camera 1 is 0, not an image size (1 to "
              "32768 pixels, or -1 for none).\n"},

      // Distortion: each coefficient beyond 1e4 in magnitude.
      {"eight coefficients of 1e10",
       setMember(0, "distortionCoefficients", std::vector<double>(8, 1e10)), "", eightCoefficients},
      {"one coefficient of -2e4 in the singular spelling",
       setMember(1, "distortionCoefficient", {0.1, 0.01, 0.0, 0.0, -2e4, 0.0, 0.0, 0.0}), "",
       warn + "calibration.json: Coefficient #4 of field `distortionCoefficient` of camera 1 is "
              "-20000, beyond the plausible magnitude 10000.\n"},

      // Rotations too far from one to be repaired are left as written.
      {"all-zero rotation", setRotation(1, json::parse("[[0,0,0],[0,0,0],[0,0,0]]")), "",
       warn + "Calibration: camera1 imuToCamera has invalid rotation matrix!\n"},
      {"rotation with a zero column", setRotation(0, json::parse("[[1,0,0],[0,1,0],[0,0,0]]")), "",
       warn + "Calibration: camera0 imuToCamera has invalid rotation matrix!\n"},
      {"mirror", setRotation(0, json::parse("[[1,0,0],[0,1,0],[0,0,-1]]")), "",
       warn + "Calibration: camera0 imuToCamera has invalid rotation matrix!\n"},
      {"rotation at half scale", setRotation(0, json::parse("[[0.5,0,0],[0,0.5,0],[0,0,0.5]]")), "",
       warn + "Calibration: camera0 imuToCamera has invalid rotation matrix!\n"},
      {"output frame without rotation",
       [](json& d) { d["imuToOutput"] = json::parse("[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]"); },
       "", warn + "Calibration: imuToOutput has invalid rotation matrix!\n"},
      {"magnetometer frame mirrored",
       [](json& d) { d["imuToMagnetometer"] = json::parse("[[-1,0,0],[0,1,0],[0,0,1]]"); }, "",
       warn + "Calibration: imuToMagnetometer has invalid rotation matrix!\n"},

      // Translations of 1 km or more.
      {"camera 1e30 m away", [](json& d) { d["cameras"][0]["imuToCamera"][0][3] = 1e30; }, "",
       warn + "Calibration: camera0 imuToCamera translation is 1e+30 m long, beyond the "
              "plausible 1000 m.\n"},
      {"camera 1000 m away",
       [](json& d) {
         // With the other two components set to 0 the length is exactly 1000, which already counts
         // as implausible; the accepted rows include 999.
         d["cameras"][1]["imuToCamera"][1][3] = 1000.0;
         d["cameras"][1]["imuToCamera"][0][3] = 0.0;
         d["cameras"][1]["imuToCamera"][2][3] = 0.0;
       },
       "",
       warn + "Calibration: camera1 imuToCamera translation is 1000 m long, beyond the "
              "plausible 1000 m.\n"},
      {"lidar 1e200 m away",
       [](json& d) {
         // The braces nest as an array that holds one object with two members, which is the form
         // that the index below needs.
         d["lidars"] = {{{"model", "Livox MID-70"}, {"imuToLidar", identityRows()}}};
         // The square of 1e200 is beyond the range of a double, yet the warning must give the
         // length as 1e+200 and not as infinity. The negative sign must not matter either.
         d["lidars"][0]["imuToLidar"][2][3] = -1e200;
       },
       "",
       warn + "Calibration: lidar0 imuToLidar translation is 1e+200 m long, beyond the "
              "plausible 1000 m.\n"},
      {"GNSS antenna 2 km away",
       [](json& d) {
         // Three plain numbers, a position without a rotation, so the length is the only thing to
         // judge.
         d["imuToGnss"] = {2000.0, 0.0, 0.0};
       },
       "",
       warn + "calibration.json: Field `imuToGnss` is 2000 m long, beyond the plausible 1000 m.\n"},
  };
  // A mismatch doesn't end the loop, so one run shows all the rows that differ.
  for (const CalibrationCase& test : cases) expectCase(test);
}

// What is still refused: sizes the engine would allocate for, values the engine's own stages
// cannot take (the camera models, the calibration view's positive intrinsics) and a scale beyond
// any image.
TEST(CalibrationChecks, RefusalsNameCameraAndField) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // These rows mark the border with the warnings above. A focal length of 1e-300 merely warns,
  // while a negative one is refused; a principal point of 721 warns, while -241 is refused. Five
  // coefficients fit neither of the two lengths the model takes. In the omnidirectional row the
  // fourth coefficient, -0.5, is the xi of the message. The last row leaves the calibration as it
  // is and fails on the scale: 10000000 / 752 = 13297.9, and 480 times that is 6382979.
  const std::vector<CalibrationCase> cases = {
      {"image height 1e9", setMember(1, "imageHeight", 1e9),
       kPrefix + "calibration.json: Field `imageHeight` of camera 1 is out of range: 1e+09 (at "
                 "most 32768 pixels)."},
      {"negative focal length", setMember(0, "focalLengthY", -458.0),
       kPrefix + "Camera 0 has invalid focalLengthY (-458.000000)"},
      {"principal point above the image", setMember(1, "principalPointY", -241.0),
       kPrefix + "Camera 1 has invalid principalPointY (-241.000000)"},
      {"coefficient count the model does not take",
       setMember(0, "distortionCoefficients", {0.1, 0.01, 0.0, 0.0, 0.001}),
       kPrefix +
           "Camera 0 cannot be built from calibration.json: Number of distortion coefficients "
           "(5) in the Brown-Conrady camera model must be 8 or 14."},
      {"omnidirectional camera with a negative xi",
       cameraZero(R"({"model": "omnidir", "focalLengthX": 700, "focalLengthY": 700,
           "principalPointX": 376, "principalPointY": 240, "imageWidth": 752, "imageHeight": 480,
           "distortionCoefficients": [-0.1, 0.01, 0, -0.5, 0, 0]})"),
       kPrefix + "Camera 0 cannot be built from calibration.json: The xi coeffient of omnidir "
                 "camera model must be greater than or equal to 0."},
      {"scaled to 10,000,000 pixels wide", [](json&) {},
       kPrefix + "Camera 0 images would be 10000000x6382979 pixels at scale 13297.9, outside 1 to "
                 "32768 pixels a side.",
       "", 10000000},
  };
  for (const CalibrationCase& test : cases) expectCase(test);
}

TEST(CalibrationChecks, RealCalibrationsAndCommonCameraShapesAreAccepted) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-features-30s");
  // Accepted doesn't mean silent in each row: the rotation that gets repaired and the pinhole
  // without a size list the exact warning they print. The distortion values of the rational model
  // reach about 30, far below the 10000 that warns. The stream with a coefficient of 1e9 must stay
  // silent, which shows that dropped coefficients aren't judged. Scaling to 1504 doubles 752 x 480
  // to 1504 x 960, well within 32768.
  const std::vector<CalibrationCase> cases = {
      {"EuRoC excerpt", [](json&) {}, ""},
      {"EuRoC 30 s features (ideal pinhole, principal point beyond the centre)",
       [](json& d) {
         // Replaces the whole document, so nothing of the excerpt's calibration remains in this
         // row.
         d = json::parse(
             readText(test_support::sharedDataPath("euroc-v101-features-30s/calibration.json")));
       },
       ""},
      {"EuRoC scaled to twice the width", [](json&) {}, "", "", 1504},
      {"EuRoC with an output frame 1 m away",
       [](json& d) {
         // A quarter turn about the z axis with a shift of 1 m along x: a proper rotation, so
         // there is nothing to warn about.
         d["imuToOutput"] = {{0, -1, 0, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
       },
       ""},
      {"camera 999 m away",
       [](json& d) {
         // The other two components are cleared so that the length is exactly 999, just under the
         // limit of 1000.
         d["cameras"][0]["imuToCamera"][0][3] = 999.0;
         d["cameras"][0]["imuToCamera"][1][3] = 0.0;
         d["cameras"][0]["imuToCamera"][2][3] = 0.0;
       },
       ""},
      {"rotation scaled by 1.01 (repaired)",
       [](json& d) {
         // A scale of 1.01 is close enough to a rotation to be normalized, whereas the half-scale
         // rotation in the warning table is left as written. The warning says which of the two
         // happened.
         for (int r = 0; r < 3; ++r) {
           for (int c = 0; c < 3; ++c) {
             // The value has to be read out as a double first, because a JSON value can't be
             // multiplied.
             d["cameras"][0]["imuToCamera"][r][c] =
                 1.01 * d["cameras"][0]["imuToCamera"][r][c].get<double>();
           }
         }
       },
       "",
       "Quorlis WARN: Calibration: camera0 imuToCamera has invalid rotation matrix "
       "(automatically normalized)\n"},
      {"fisheye with four coefficients (a RealSense T265 camera)",
       cameraZero(R"({"model": "kannala-brandt4", "focalLengthX": 285.72,
           "focalLengthY": 286.58, "principalPointX": 418.38, "principalPointY": 400.97,
           "distortionCoefficients": [-0.0056, 0.0419, -0.0393, 0.0066],
           "imageWidth": 848, "imageHeight": 800})"),
       ""},
      {"rational model with its usual large terms (an OAK-D camera)",
       cameraZero(R"({"model": "brown-conrady", "focalLengthX": 795.2, "focalLengthY": 795.0,
           "principalPointX": 651.3, "principalPointY": 403.9,
           "distortionCoefficients": [-6.81, 29.94, 0.0006, 0.0012, -12.71, -6.87, 30.14, -12.93,
                                      0, 0, 0, 0, 0, 0],
           "imageWidth": 1280, "imageHeight": 800})"),
       ""},
      {"omnidirectional camera",
       cameraZero(R"({"model": "omnidir", "focalLengthX": 1100, "focalLengthY": 1098,
           "principalPointX": 640, "principalPointY": 400,
           "distortionCoefficients": [-0.3, 0.1, 0.5, 1.5, 0.001, -0.001],
           "imageWidth": 1280, "imageHeight": 800})"),
       ""},
      {"pinhole without an image size (the frame-input tests' cameras)",
       cameraZero(R"({"model": "pinhole", "focalLengthX": 400, "focalLengthY": 410,
           "principalPointX": 330, "principalPointY": 250})"),
       "",
       "Quorlis WARN: Camera #0 in calibration.json is missing `imageWidth` and `imageHeight` "
       "fields.\n"},
      {"RealSense stream whose coefficients are dropped",
       cameraZero(R"({"model": "RS2_DISTORTION_INVERSE_BROWN_CONRADY", "focalLengthX": 615.0,
           "focalLengthY": 615.2, "principalPointX": 320.5, "principalPointY": 240.1,
           "distortionCoefficients": [1e9, 0, 0, 0, 0], "imageWidth": 640, "imageHeight": 480})"),
       ""},
  };
  for (const CalibrationCase& test : cases) expectCase(test);
}

// An engine built from an implausible calibration runs the stereo excerpt without a fault: the
// frames are taken and every output is finite (what it is worth is left to the user the build
// warned).
TEST(CalibrationChecks, EnginesOfImplausibleCalibrationsRunTheExcerpt) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // Edits taken from the warning table, as a calibration that merely warns at build time must also
  // survive being used.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"all-zero rotation", setRotation(1, json::parse("[[0,0,0],[0,0,0],[0,0,0]]"))},
      {"mirror", setRotation(0, json::parse("[[1,0,0],[0,1,0],[0,0,-1]]"))},
      {"camera 1e30 m away", [](json& d) { d["cameras"][0]["imuToCamera"][0][3] = 1e30; }},
      {"eight coefficients of 1e10",
       setMember(0, "distortionCoefficients", std::vector<double>(8, 1e10))},
      {"focal length 1e300", setMember(0, "focalLengthX", 1e300)},
      {"focal length 1e-300", setMember(1, "focalLengthY", 1e-300)},
      {"principal point far right", setMember(0, "principalPointX", 1e6)},
      // Only the width is compared with the frames'.
      {"image height 0", setMember(1, "imageHeight", 0)},
  };
  for (const auto& [what, edit] : cases) {
    SCOPED_TRACE(what);
    // Parsed anew for each case, so the edits don't add up.
    json calibration = json::parse(eurocCalibration());
    edit(calibration);
    public_runs::Feed feed;
    feed.calibration = calibration.dump();
    // Limits the run to the first second, which must still bring more than ten outputs.
    feed.until = 1.0;
    const public_runs::Recorded run = public_runs::runStereoExcerpt(feed);
    EXPECT_GT(run.outputs.size(), 10u);
    for (const public_runs::Delivered& output : run.outputs) {
      // Asserts instead of expecting, so the first output that isn't finite ends the test and its
      // time is shown, without a failure for each one that follows.
      ASSERT_TRUE(output.finite()) << output.time;
    }
    // Counts error lines alone. The warnings that these calibrations bring at build time carry
    // another word and don't matter here.
    EXPECT_EQ(public_runs::count(run.errors, "Quorlis ERROR"), 0) << run.errors;
  }
}

// A camera calibrated 0 pixels wide takes no frame: each is refused as of a mismatched size, and
// the engine goes on.
TEST(CalibrationChecks, FramesOfACameraCalibratedZeroWideAreRefused) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  json calibration = json::parse(eurocCalibration());
  // The build merely warns about a width of 0, so the mismatch has to be caught when a frame
  // arrives.
  calibration["cameras"][0]["imageWidth"] = 0;
  // Keeps the expected warning out of the test's output. Its text is dropped here, since the table
  // above covers the one for a zero width.
  testing::internal::CaptureStderr();
  std::unique_ptr<quorlis::Vio> vio = quorlis::Vio::builder()
                                          .setCalibrationJSON(calibration.dump())
                                          .setConfigurationYAML(yaml())
                                          .build();
  testing::internal::GetCapturedStderr();
  // One mid-grey buffer of the real image size serves as both the left and the right image.
  const std::vector<std::uint8_t> grey(752 * 480, 128);
  for (int k = 0; k < 3; ++k) {
    // Gives 0.1, 0.2 and 0.3. Each span fed below starts where the last one ended, so time runs on
    // without a gap or an overlap.
    const double t = 0.1 * (k + 1);
    vio_fixture::feedRest(*vio, t - 0.1, t);
    // The second camera keeps its proper width, but the pair is refused as a whole and the message
    // names camera 0. Repeating it three times shows that a refusal doesn't change how the next
    // frame is treated.
    EXPECT_EQ(vio_fixture::errorOf([&] {
                vio->addFrameStereo(t, 752, 480, grey.data(), grey.data(),
                                    quorlis::ColorFormat::GRAY, 0);
              }),
              "Quorlis error: Camera #0 frame resolution 752x480 does not match scaled "
              "calibration.json inputWidth: 0.");
  }
  // Continues from the time of the last refused frame. This helper gives an empty text when
  // nothing is thrown, so the engine must still take data after the three refusals.
  EXPECT_EQ(vio_fixture::errorOf([&] { vio_fixture::feedRest(*vio, 0.3, 0.4); }), "");
}

}  // namespace
