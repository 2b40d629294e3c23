#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_PATHS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_PATHS_H

#include <string>
#include <vector>

namespace quorlis {
namespace calibration {

// The endings of video files, in the order in which a recording folder's videos are looked for:
// "ts", "mov", "avi", "mp4", "mkv".
const std::vector<std::string>& videoExtensions();

// True when the path ends in a dot and one of videoExtensions, compared case-sensitively
// (clip.MP4 is not a video file).
bool isVideoFile(const std::string& path);

// `folder` without one trailing "/", then "/" and `name`. Throws std::runtime_error "Quorlis
// ERROR: Cannot join string to empty path." for an empty folder.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace calibration
}  // namespace quorlis

#endif
