#include "util/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/errors.h"

extern char** environ;

namespace util {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> argumentPointers(const std::vector<std::string>& arguments) {
  std::vector<char*> pointers;
  for (const std::string& argument : arguments)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Throws unless the wait status says "exited with 0".
void checkExitStatus(const std::string& command, int status) {
  if (status == -1) fail("could not wait for `%s`", command.c_str());
  if (WIFSIGNALED(status))
    fail("`%s` was terminated by signal %d", command.c_str(), WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    fail("`%s` exited with status %d", command.c_str(), WEXITSTATUS(status));
  }
}

pid_t spawn(const std::vector<std::string>& arguments, FileActions& actions) {
  if (arguments.empty()) fail("runCommand: empty argument list");
  std::vector<char*> argv = argumentPointers(arguments);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (error != 0) fail("cannot run `%s`: %s", arguments[0].c_str(), std::strerror(error));
  return pid;
}

}  // namespace

ProcessOutput::ProcessOutput(const std::vector<std::string>& arguments,
                             StandardError standardError) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) fail("pipe() failed: %s", std::strerror(errno));
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (standardError == StandardError::kDiscard) {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  try {
    pid_ = spawn(arguments, actions);
  } catch (...) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw;
  }
  close(pipeEnds[1]);
  pipe_ = pipeEnds[0];
  program_ = arguments[0];
}

ProcessOutput::~ProcessOutput() { closeAndWait(); }

std::size_t ProcessOutput::read(void* buffer, std::size_t size) {
  std::size_t total = 0;
  char* bytes = static_cast<char*>(buffer);
  while (pipe_ >= 0 && total < size) {
    const ssize_t count = ::read(pipe_, bytes + total, size - total);
    if (count > 0) {
      total += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  return total;
}

void ProcessOutput::finish() {
  if (pid_ < 0) return;
  checkExitStatus(program_, closeAndWait());
}

int ProcessOutput::closeAndWait() {
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  if (pid_ < 0) return -1;
  const int status = waitForExit(pid_);
  pid_ = -1;
  return status;
}

std::string runCommand(const std::vector<std::string>& arguments, StandardError standardError) {
  ProcessOutput process(arguments, standardError);
  std::string output;
  char buffer[4096];
  for (;;) {
    const std::size_t count = process.read(buffer, sizeof(buffer));
    output.append(buffer, count);
    if (count < sizeof(buffer)) break;
  }
  process.finish();
  return output;
}

std::string runShellCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) fail("popen() failed");
  std::string output;
  char buffer[128];
  while (std::fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  checkExitStatus(command, pclose(pipe));
  return output;
}

bool isCommandAvailable(const std::string& name) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  try {
    pid_t pid = spawn({name, "-version"}, actions);
    int status = waitForExit(pid);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace util
