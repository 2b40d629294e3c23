#ifndef QUORLIS_RECORDER_COLOR_FORMAT_NAMES_H
#define QUORLIS_RECORDER_COLOR_FORMAT_NAMES_H

#include <string>

#include "quorlis/types.h"

namespace recorder {

// The name of a pixel format in a recording's event file: "none", "gray", "rgb", "rgba" (for the
// values 3 and 4), "gray16", "encoded_h264". Throws std::runtime_error for the BGR layouts ("BGR(A)
// color formats should not be used in JSONL") and for any other value ("Unsupported recorder
// color format %d").
std::string colorFormatName(quorlis::ColorFormat format);

// The format of a name: "gray", "rgb", "rgba" (read as RGB), "gray16", "none"; exact and
// case-sensitive. Throws std::runtime_error "Unsupported recorder color format %s" for any other.
quorlis::ColorFormat parseColorFormatName(const std::string& name);

}  // namespace recorder

#endif
