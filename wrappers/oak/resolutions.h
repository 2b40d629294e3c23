#ifndef QUORLIS_WRAPPERS_OAK_RESOLUTIONS_H
#define QUORLIS_WRAPPERS_OAK_RESOLUTIONS_H

// The one place that relates resolution names, pixel sizes and the depthai sensor-resolution
// enumeration members. Names are compared exactly and case-sensitively.

#include <cstdint>
#include <string>

#include "wrappers/oak/configuration.h"

namespace quorlis {
namespace daiPlugin {

struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A sensor resolution: its pixel size and where its enumeration member lives in the depthai
// module (depthai.<propertiesClass>.SensorResolution.<member>).
struct CameraResolution {
  ImageSize size;
  const char* propertiesClass = "";
  const char* member = "";
};

// Mono sensors: "400p", "800p", "1200p". Throws "Quorlis ERROR: invalid or unsupported mono input
// resolution <text>" otherwise.
CameraResolution monoResolution(const std::string& text);
// Colour sensors: "4K", "1080p", "1200p", "720p", "800p". Throws "... color input resolution ...".
CameraResolution colorResolution(const std::string& text);

// Size of the images of the primary and secondary cameras: the mono sensor size, or for colour
// stereo cameras the colour sensor size, capped to 1280 x 800 unless the full image is fed.
ImageSize primaryCameraResolution(const Configuration& configuration);

struct ColorResolutionForMonoHeight {
  CameraResolution sensor;  // the named colour resolution
  ImageSize image;          // the colour image size matching the mono height
};

// Heights 400, 800 and 1200 give colour images of 640 x 360, 1280 x 720 and 1920 x 1200; any
// other height warns "unsuitable mono height" and throws "cannot find suitable color resolution".
ColorResolutionForMonoHeight colorResolutionForMonoHeight(std::int32_t monoHeight,
                                                         const std::string& colorText);

}  // namespace daiPlugin
}  // namespace quorlis

#endif
