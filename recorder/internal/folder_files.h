#ifndef QUORLIS_RECORDER_INTERNAL_FOLDER_FILES_H
#define QUORLIS_RECORDER_INTERNAL_FOLDER_FILES_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace recorder {

// The files of a recording folder besides the event file and the videos: the text files the
// caller hands over (calibration, configuration) and the descriptor files of frame sets. A file
// that cannot be written is reported once per path. Any thread may write.
class FolderFiles {
 public:
  explicit FolderFiles(const std::string& folder) : folder_(folder) {}

  const std::string& folder() const { return folder_; }

  // Truncates the file `name` and writes the text and a newline.
  void writeText(const std::string& name, const std::string& text);
  // Truncates the file `name` of the subfolder `subfolder` (made when missing) and writes the
  // bytes.
  void writeBinary(const std::string& subfolder, const std::string& name,
                   const std::vector<std::uint8_t>& bytes);

 private:
  void reportUnwritable(const std::string& path);

  const std::string folder_;
  std::mutex reportedMutex_;
  // Files already reported as not writable.
  std::vector<std::string> reportedFiles_;
};

}  // namespace recorder

#endif
