/*
 * Checks how resolution names become image sizes and DepthAI enumeration members, and how a
 * Configuration decides the size of the primary camera image. Mono and colour names go through
 * separate tables, so a name valid for one can be refused for the other. Refusals are
 * std::runtime_error. The tests of whole configurations apply small changes to a default one and
 * compare only the resulting size.
 */
#include "wrappers/oak/resolutions.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlis {
namespace daiPlugin {
namespace {

TEST(Resolutions, TablesGiveSizesAndEnumerationMembers) {
  struct Row {
    bool mono;
    const char* text;
    int width, height;
    const char* properties;
    const char* member;
  };
  const std::vector<Row> rows = {
      {true, "400p", 640, 400, "MonoCameraProperties", "THE_400_P"},
      {true, "800p", 1280, 800, "MonoCameraProperties", "THE_800_P"},
      {true, "1200p", 1920, 1200, "MonoCameraProperties", "THE_1200_P"},
      {false, "4K", 3840, 2160, "ColorCameraProperties", "THE_4_K"},
      {false, "1080p", 1920, 1080, "ColorCameraProperties", "THE_1080_P"},
      {false, "1200p", 1920, 1200, "ColorCameraProperties", "THE_1200_P"},
      {false, "720p", 1280, 720, "ColorCameraProperties", "THE_720_P"},
      {false, "800p", 1280, 800, "ColorCameraProperties", "THE_800_P"},
  };
  for (const Row& row : rows) {
    const CameraResolution r = row.mono ? monoResolution(row.text) : colorResolution(row.text);
    EXPECT_EQ(r.size.width, row.width) << row.text;
    EXPECT_EQ(r.size.height, row.height) << row.text;
    // The class and member names are C strings, so they are compared by content; EXPECT_EQ would
    // compare the pointers.
    EXPECT_STREQ(r.propertiesClass, row.properties) << row.text;
    EXPECT_STREQ(r.member, row.member) << row.text;
  }
}

TEST(Resolutions, UnknownNamesAreRefusedCaseSensitively) {
  // 720p and 4K are colour names only, and 400p in the loop below is a mono name only, so each
  // table must refuse the other's entries.
  for (const char* text : {"800P", "720p", "4K", ""}) {
    try {
      monoResolution(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Quorlis ERROR: invalid or unsupported mono input resolution ") + text);
    }
  }
  for (const char* text : {"800P", "400p", "4k"}) {
    try {
      colorResolution(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Quorlis ERROR: invalid or unsupported color input resolution ") +
                    text);
    }
  }
}

TEST(Resolutions, PrimaryCameraSize) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> change;
    int width, height;
  };
  // Gives a change that selects colour stereo at `text`. The pointer is captured by value because
  // the returned lambda outlives the parameter.
  const auto colorStereo = [](const char* text) {
    return [text](Configuration& c) {
      c.useColorStereoCameras = true;
      c.inputResolution = text;
    };
  };
  // The cap is a fixed size, not a proportional reduction: 3840x2160 becomes 1280x800, although a
  // third of it would be 1280x720. An image that already fits, such as 1280x720, is left alone.
  const std::vector<Case> cases = {
      {"mono default", [](Configuration&) {}, 640, 400},
      {"mono 1200p", [](Configuration& c) { c.inputResolution = "1200p"; }, 1920, 1200},
      {"colour stereo 4K with depth is capped", colorStereo("4K"), 1280, 800},
      {"colour stereo 1200p is capped", colorStereo("1200p"), 1280, 800},
      {"colour stereo 720p keeps its size", colorStereo("720p"), 1280, 720},
      {"colour stereo unrectified without depth is full size",
       [&](Configuration& c) {
         colorStereo("1080p")(c);
         // Full size in stereo needs both changes; the next case keeps the tracker on and is
         // capped again.
         c.useFeatureTracker = false;
         c.forceUnrectified = true;
       },
       1920, 1080},
      {"colour stereo unrectified with the tracker is capped",
       [&](Configuration& c) {
         colorStereo("1080p")(c);
         c.forceUnrectified = true;
       },
       1280, 800},
      {"colour mono is full size",
       [&](Configuration& c) {
         colorStereo("4K")(c);
         // Without stereo the tracker, still on by default, does not bring in the cap;
         // forceRectified in the next case does.
         c.useStereo = false;
       },
       3840, 2160},
      {"colour mono rectified on the device is capped",
       [&](Configuration& c) {
         colorStereo("4K")(c);
         c.useStereo = false;
         c.forceRectified = true;
       },
       1280, 800},
  };
  for (const Case& testCase : cases) {
    Configuration c;
    testCase.change(c);
    const ImageSize size = primaryCameraResolution(c);
    EXPECT_EQ(size.width, testCase.width) << testCase.name;
    EXPECT_EQ(size.height, testCase.height) << testCase.name;
  }
  Configuration defaultColorStereo;
  // The default resolution gives 640x400 for mono cameras, a size the colour table does not offer,
  // so switching to colour cameras without choosing a resolution is refused.
  defaultColorStereo.useColorStereoCameras = true;
  EXPECT_THROW(primaryCameraResolution(defaultColorStereo), std::runtime_error);
}

TEST(Resolutions, ColorImageForMonoHeight) {
  // Each row is mono height, image width, colour height. The width is the mono camera's; heights
  // 400 and 800 give 16:9 images of 360 and 720 rows, while 1200 keeps all its rows.
  const std::vector<std::array<int, 3>> rows = {{400, 640, 360}, {800, 1280, 720},
                                                {1200, 1920, 1200}};
  for (const auto& [height, width, colorHeight] : rows) {
    // The sensor mode follows the name passed in, not the mono height, so it stays at 1080p for
    // all rows.
    const ColorResolutionForMonoHeight r = colorResolutionForMonoHeight(height, "1080p");
    EXPECT_EQ(r.image.width, width);
    EXPECT_EQ(r.image.height, colorHeight);
    EXPECT_EQ(r.sensor.size.width, 1920);
    EXPECT_STREQ(r.sensor.member, "THE_1080_P");
  }
  // Capture starts before the call because the warning is written before the exception leaves it,
  // and is read after the catch so that it ends on either path.
  testing::internal::CaptureStderr();
  try {
    colorResolutionForMonoHeight(720, "1080p");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Quorlis ERROR: cannot find suitable color resolution");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorlis WARN: unsuitable mono height 720\n");
}

}  // namespace
}  // namespace daiPlugin
}  // namespace quorlis
