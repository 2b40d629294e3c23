#ifndef QUORLIS_UTIL_PROCESS_H
#define QUORLIS_UTIL_PROCESS_H

#include <initializer_list>
#include <string>
#include <vector>

namespace util {

// Where a command's standard error goes.
enum class CommandErrors {
  kShow,     // the caller's standard error
  kDiscard,  // /dev/null, for a program whose failure the caller reports in its own words
};

// Runs a program with an argument vector (arguments[0] is the program, searched on PATH) without a
// shell, so file names and configuration text never become shell syntax. Returns everything the
// program wrote to standard output, line ends included. Throws std::runtime_error ("Quorlis error:
// ...") when the program cannot be started or does not exit with one of `successStatuses` (a
// program such as pgrep says "nothing found" with status 1).
std::string runCommand(const std::vector<std::string>& arguments,
                       std::initializer_list<int> successStatuses = {0},
                       CommandErrors errors = CommandErrors::kShow);

// Runs a fixed command line of the caller's own through /bin/sh and returns its standard output.
// Never pass text from outside (paths, configuration) in `command`: use runCommand instead.
// Throws like runCommand ("popen() failed" when the shell cannot be started).
std::string runShellCommand(const std::string& command);

// True when `name -version` runs and exits with status 0 (output discarded).
bool isCommandAvailable(const std::string& name);

}  // namespace util

#endif
