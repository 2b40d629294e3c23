/*
 * Translates pixel formats into the names used in the event file and back, refusing values and
 * names it does not know. The two directions are not exact inverses: values 3 and 4 both become
 * "rgba", which parses to RGB.
 */
#include "recorder/color_format_names.h"

#include "util/errors.h"
#include "util/strings.h"

namespace recorder {

std::string colorFormatName(quorlis::ColorFormat format) {
  // Switching on the integer allows a case for 4, which has no enumerator.
  switch (static_cast<int>(format)) {
    case 0:
      return "none";
    case 1:
      return "gray";
    case 2:
      return "rgb";
    case 3:
    case 4:  // not named by the API enumeration; read back as RGB like 3
      return "rgba";
    case 5:
    case 6:
      // util::fail throws, so control does not run on into case 7.
      util::fail("BGR(A) color formats should not be used in JSONL");
    case 7:
      return "gray16";
    case 9:
      return "encoded_h264";
    default:
      util::fail("Unsupported recorder color format %d", static_cast<int>(format));
  }
}

quorlis::ColorFormat parseColorFormatName(const std::string& name) {
  if (name == "gray") return quorlis::ColorFormat::GRAY;
  if (name == "rgb" || name == "rgba") return quorlis::ColorFormat::RGB;
  if (name == "gray16") return quorlis::ColorFormat::GRAY16;
  if (name == "none") return quorlis::ColorFormat::NONE;
  util::fail("Unsupported recorder color format %s", util::excerpt(name).c_str());
}

}  // namespace recorder
