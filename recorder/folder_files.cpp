/*
 * Writes whole text or binary files below one folder, replacing a file that already exists. A file
 * that cannot be written is reported on standard error, once per path, and the caller gets no
 * result.
 */
#include "recorder/internal/folder_files.h"

#include <cstdio>
#include <fstream>

#include "util/files.h"

namespace recorder {

void FolderFiles::writeText(const std::string& name, const std::string& text) {
  const std::string path = folder_ + "/" + name;
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  file << text << '\n';
  // Closing flushes the stream, so the test after it catches late write errors as well as a failed
  // open.
  file.close();
  if (!file) reportUnwritable(path);
}

void FolderFiles::writeBinary(const std::string& subfolder, const std::string& name,
                              const std::vector<std::uint8_t>& bytes) {
  // Joined here rather than formatted: a long folder name must not be cut.
  const std::string directory = folder_ + "/" + subfolder;
  if (!util::isDirectory(directory)) util::makeDirectories(directory);
  const std::string path = directory + "/" + name;
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) reportUnwritable(path);
}

void FolderFiles::reportUnwritable(const std::string& path) {
  // Holding the lock over both search and insertion makes two threads that fail on the same path
  // print one message.
  std::lock_guard<std::mutex> lock(reportedMutex_);
  for (const std::string& reported : reportedFiles_) {
    if (reported == path) return;
  }
  reportedFiles_.push_back(path);
  std::fprintf(stderr, "Quorlis ERROR: Couldn't write %s\n", path.c_str());
}

}  // namespace recorder
