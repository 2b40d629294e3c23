/*
 * Recognises video files by their ending and joins paths, refusing an empty folder before the
 * shared util routine sees it.
 */
#include "wrappers/calibration/core/paths.h"

#include "util/files.h"
#include "wrappers/calibration/core/errors.h"

namespace quorlis {
namespace calibration {

const std::vector<std::string>& videoExtensions() {
  static const std::vector<std::string> extensions = {"ts", "mov", "avi", "mp4", "mkv"};
  return extensions;
}

bool isVideoFile(const std::string& path) {
  for (const std::string& extension : videoExtensions()) {
    // The dot is part of the ending, so "charts" does not count as a "ts" file. The size test
    // guards the unsigned subtraction, which would wrap around for a path shorter than the ending.
    const std::string ending = "." + extension;
    if (path.size() >= ending.size() &&
        path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
      return true;
    }
  }
  return false;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) rigcal::throwCalibrationError("Cannot join string to empty path.");
  return util::joinPath(folder, name);
}

}  // namespace calibration
}  // namespace quorlis
