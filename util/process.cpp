/*
 * Runs external programs, either directly from an argument list or through the shell, and turns
 * the way they end into a result or an exception. Both functions that return output read the
 * stream first, then collect the wait status and pass it to one shared check. The availability
 * probe tests the status itself and answers false when starting the program throws a runtime
 * error.
 */
#include "util/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "util/child_process.h"
#include "util/errors.h"

namespace util {
namespace {

// Throws unless the wait status says "exited with" one of `successStatuses`.
void checkExitStatus(const std::string& command, int status,
                     std::initializer_list<int> successStatuses) {
  // Tested first because -1 is an error return and not a wait status, so the macros below would
  // misread it.
  if (status == -1) fail("could not wait for `%s`", command.c_str());
  if (WIFSIGNALED(status))
    fail("`%s` was terminated by signal %d", command.c_str(), WTERMSIG(status));
  // With {0, 1} as the list, status 1 passes and status 2 throws.
  if (WIFEXITED(status) && std::find(successStatuses.begin(), successStatuses.end(),
                                     WEXITSTATUS(status)) == successStatuses.end()) {
    fail("`%s` exited with status %d", command.c_str(), WEXITSTATUS(status));
  }
}

}  // namespace

std::string runCommand(const std::vector<std::string>& arguments,
                       std::initializer_list<int> successStatuses, CommandErrors errors) {
  ChildStreams streams;
  streams.output = ChildOutput::Pipe;
  streams.discardErrors = errors == CommandErrors::kDiscard;
  ChildProcess child(arguments, streams);
  std::string output;
  char buffer[4096];
  for (;;) {
    const std::size_t count = readFully(child.outputFd(), buffer, sizeof(buffer));
    output.append(buffer, count);
    // A partly filled buffer is taken as the end of the stream; output of exactly 4096 bytes needs
    // a second pass that appends nothing.
    if (count < sizeof(buffer)) break;
  }
  child.closeOutput();
  // The wait follows the reading, since a child with more output than the pipe holds would block
  // on its write while this side waited for its exit.
  checkExitStatus(arguments[0], child.wait(), successStatuses);
  return output;
}

std::string runShellCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) fail("popen() failed");
  std::string output;
  char buffer[128];
  while (std::fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  checkExitStatus(command, pclose(pipe), {0});
  return output;
}

bool isCommandAvailable(const std::string& name) {
  ChildStreams streams;
  streams.output = ChildOutput::Discard;
  streams.discardErrors = true;
  try {
    ChildProcess child({name, "-version"}, streams);
    int status = child.wait();
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace util
