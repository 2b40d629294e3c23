#ifndef QUORLIS_UTIL_PROCESS_H
#define QUORLIS_UTIL_PROCESS_H

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace util {

// What a started program's standard error is connected to.
enum class StandardError {
  kInherit,  // the caller's standard error
  kDiscard,  // /dev/null
};

// A program started with an argument vector (arguments[0] is the program, searched on PATH),
// without a shell, whose standard output the caller reads as a byte stream while it runs. Its
// standard input is /dev/null; the pipe is close-on-exec, so programs started meanwhile by other
// threads do not hold it open. Destruction closes the pipe (a program still writing then gets
// SIGPIPE) and waits for the program.
class ProcessOutput {
 public:
  // Throws std::runtime_error ("Quorlis error: cannot run `<program>`: ...") when the program
  // cannot be started.
  explicit ProcessOutput(const std::vector<std::string>& arguments,
                         StandardError standardError = StandardError::kInherit);
  ~ProcessOutput();
  ProcessOutput(const ProcessOutput&) = delete;
  ProcessOutput& operator=(const ProcessOutput&) = delete;

  // Reads `size` bytes into `buffer`, fewer only at the end of the output (the program closed it
  // or ended). Returns the count read.
  std::size_t read(void* buffer, std::size_t size);

  // Closes the pipe and waits for the program. Throws std::runtime_error unless it exited with
  // status 0 ("`<program>` exited with status N", "... was terminated by signal N"). Called once,
  // before destruction; reading afterwards returns 0.
  void finish();

 private:
  // Closes the pipe and waits; the wait status, or -1 when waiting failed.
  int closeAndWait();

  std::string program_;
  int pipe_ = -1;
  pid_t pid_ = -1;
};

// Runs a program with an argument vector as ProcessOutput does and returns everything it wrote to
// standard output, line ends included. Throws std::runtime_error ("Quorlis error: ...") when the
// program cannot be started or does not exit with status 0.
std::string runCommand(const std::vector<std::string>& arguments,
                       StandardError standardError = StandardError::kInherit);

// Runs a fixed command line of the caller's own through /bin/sh and returns its standard output.
// Never pass text from outside (paths, configuration) in `command`: use runCommand instead.
// Throws like runCommand ("popen() failed" when the shell cannot be started).
std::string runShellCommand(const std::string& command);

// True when `name -version` runs and exits with status 0 (output discarded).
bool isCommandAvailable(const std::string& name);

}  // namespace util

#endif
