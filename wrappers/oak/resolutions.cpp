/*
 * Maps the configuration's resolution names to pixel sizes and depthai sensor modes through one
 * table for mono and one for colour cameras, and throws for a name that the chosen table lacks. On
 * top of these lookups it derives the image size that VIO works with, and from that image's height
 * the size of a matching colour image.
 */
#include "wrappers/oak/resolutions.h"

#include <array>

#include "wrappers/oak/errors.h"

namespace quorlis {
namespace daiPlugin {

namespace {

struct NamedResolution {
  const char* name;
  CameraResolution resolution;
};

const char* const kMonoProperties = "MonoCameraProperties";
const char* const kColorProperties = "ColorCameraProperties";

const std::array<NamedResolution, 3> kMonoTable = {{
    {"400p", {{640, 400}, kMonoProperties, "THE_400_P"}},
    {"800p", {{1280, 800}, kMonoProperties, "THE_800_P"}},
    {"1200p", {{1920, 1200}, kMonoProperties, "THE_1200_P"}},
}};

const std::array<NamedResolution, 5> kColorTable = {{
    {"4K", {{3840, 2160}, kColorProperties, "THE_4_K"}},
    {"1080p", {{1920, 1080}, kColorProperties, "THE_1080_P"}},
    {"1200p", {{1920, 1200}, kColorProperties, "THE_1200_P"}},
    {"720p", {{1280, 720}, kColorProperties, "THE_720_P"}},
    {"800p", {{1280, 800}, kColorProperties, "THE_800_P"}},
}};

// The comparison is exact, case included: "4K" is found and "4k" is not. The result points into
// the static table, so it stays valid after the call.
template <std::size_t N>
const CameraResolution* findResolution(const std::array<NamedResolution, N>& table,
                                       const std::string& text) {
  for (const NamedResolution& entry : table) {
    if (text == entry.name) return &entry.resolution;
  }
  return nullptr;
}

// Colour stereo cameras whose full sensor image is fed: unrectified stereo without depth, or
// monocular mode without device rectification.
bool feedsFullColorSensor(const Configuration& c) {
  // In stereo, a switch that needs depth rules out the full image even when forceUnrectified is
  // set.
  if (c.useStereo) {
    return !c.useFeatureTracker && !c.useColor && !c.useGrayDepth && c.forceUnrectified;
  }
  return !c.forceRectified || c.forceUnrectified;
}

}  // namespace

CameraResolution monoResolution(const std::string& text) {
  const CameraResolution* found = findResolution(kMonoTable, text);
  if (found == nullptr) throwPluginError("invalid or unsupported mono input resolution %s", text.c_str());
  return *found;
}

CameraResolution colorResolution(const std::string& text) {
  const CameraResolution* found = findResolution(kColorTable, text);
  if (found == nullptr) {
    throwPluginError("invalid or unsupported color input resolution %s", text.c_str());
  }
  return *found;
}

ImageSize primaryCameraResolution(const Configuration& configuration) {
  if (!configuration.useColorStereoCameras) {
    return monoResolution(configuration.inputResolution).size;
  }
  const ImageSize sensor = colorResolution(configuration.inputResolution).size;
  // When the full image is not fed, 1080p, 1200p and 4K sensors all yield 1280x800, while 720p
  // keeps its own 1280x720.
  if (feedsFullColorSensor(configuration) || sensor.height <= 800) return sensor;
  return {1280, 800};
}

ColorResolutionForMonoHeight colorResolutionForMonoHeight(std::int32_t monoHeight,
                                                         const std::string& colorText) {
  ColorResolutionForMonoHeight result;
  result.sensor = colorResolution(colorText);
  // Only the mono heights have an entry. A 720-row image from colour stereo cameras, for instance,
  // ends in the default case, which warns with the height and then throws, so no result leaves
  // without an image size.
  switch (monoHeight) {
    case 400: result.image = {640, 360}; break;
    case 800: result.image = {1280, 720}; break;
    case 1200: result.image = {1920, 1200}; break;
    default:
      warnPlugin("unsuitable mono height %d\n", static_cast<int>(monoHeight));
      throwPluginError("cannot find suitable color resolution");
  }
  return result;
}

}  // namespace daiPlugin
}  // namespace quorlis
