#include "util/files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace util {
namespace {

bool statMode(const std::string& path, mode_t& mode) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  mode = status.st_mode;
  return true;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) { return std::ifstream(path).is_open(); }

bool removeFileIfExists(const std::string& path) {
  return fileExists(path) && std::remove(path.c_str()) == 0;
}

// File-type tests use S_ISDIR / S_ISREG: testing single mode bits would also accept block
// devices and sockets, whose type codes share those bits.
bool isDirectory(const std::string& path) {
  mode_t mode;
  return statMode(path, mode) && S_ISDIR(mode);
}

bool isFileOrDirectory(const std::string& path) {
  mode_t mode;
  return statMode(path, mode) && (S_ISDIR(mode) || S_ISREG(mode));
}

int makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755); }

bool makeDirectories(const std::string& path) {
  if (makeDirectory(path) == 0) return true;
  if (errno == ENOENT) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return makeDirectories(path.substr(0, slash)) && makeDirectory(path) == 0;
  }
  if (errno == EEXIST) return isDirectory(path);
  return false;
}

std::string findFileUpwards(const std::string& path, std::size_t maxLevels) {
  if (fileExists(path)) return path;
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || maxLevels == 0) return {};
  const std::string name = path.substr(slash + 1);
  std::string directory = path.substr(0, slash);
  for (std::size_t levels = 0;;) {
    slash = directory.rfind('/');
    if (slash == std::string::npos) return fileExists(name) ? name : std::string();
    directory.resize(slash);
    std::string candidate = directory + "/" + name;
    if (fileExists(candidate)) return candidate;
    if (++levels >= maxLevels) return {};
  }
}

std::string fileExtension(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string removeExtension(const std::string& path) { return path.substr(0, path.rfind('.')); }

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stripTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string joinPath(const std::string& a, const std::string& b) {
  return stripTrailingSlash(a) + "/" + b;
}

}  // namespace util
