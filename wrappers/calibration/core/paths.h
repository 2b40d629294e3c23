#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_PATHS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_PATHS_H

#include <string>

namespace quorlis {
namespace calibration {

// True when the path ends in ".ts", ".mov", ".avi", ".mp4" or ".mkv", compared case-sensitively
// (clip.MP4 is not a video file).
bool isVideoFile(const std::string& path);

// `folder` without one trailing "/", then "/" and `name`. Throws std::runtime_error "Quorlis
// ERROR: Cannot join string to empty path." for an empty folder.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace calibration
}  // namespace quorlis

#endif
