#ifndef QUORLIS_UTIL_FILES_H
#define QUORLIS_UTIL_FILES_H

#include <cstddef>
#include <string>

// Small file and path helpers. None of them throws: failure shows in the result.
namespace util {

// The whole file, bytes unchanged; an empty text when it cannot be opened.
std::string readFile(const std::string& path);
// True when the path can be opened for reading.
bool fileExists(const std::string& path);
// True when the file existed and was removed.
bool removeFileIfExists(const std::string& path);
bool isDirectory(const std::string& path);
// True for an existing regular file or directory.
bool isFileOrDirectory(const std::string& path);
// mkdir with mode 0755: 0 on success, -1 on failure.
int makeDirectory(const std::string& path);
// Creates the directory and its missing parents; true when the directory exists afterwards.
bool makeDirectories(const std::string& path);
// Looks for the file of `path` first at `path`, then in up to `maxLevels` ancestors of its
// directory (not the directory itself again), and last in the working directory when the path
// runs out of slashes. Returns the path found, or an empty text.
std::string findFileUpwards(const std::string& path, std::size_t maxLevels);

// The text after the last "." anywhere in the path; empty when there is none.
std::string fileExtension(const std::string& path);
// The text before the last "."; the whole path when there is none.
std::string removeExtension(const std::string& path);
// The text before the last "/"; "." when there is none.
std::string directoryOf(const std::string& path);
// The text after the last "/"; the whole path when there is none.
std::string fileNameOf(const std::string& path);
// Removes one trailing "/".
std::string stripTrailingSlash(const std::string& path);
// stripTrailingSlash(a) + "/" + b.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace util

#endif
