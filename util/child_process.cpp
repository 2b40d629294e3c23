#include "util/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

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

// Both ends of a close-on-exec pipe, closed at destruction unless taken.
struct PipeEnds {
  int read = -1;
  int write = -1;

  void open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe() failed: %s", std::strerror(errno));
    read = ends[0];
    write = ends[1];
  }
  ~PipeEnds() {
    closeEnd(read);
    closeEnd(write);
  }
  static void closeEnd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  static int take(int& fd) {
    int taken = fd;
    fd = -1;
    return taken;
  }
};

std::vector<char*> argumentPointers(const std::vector<std::string>& arguments) {
  std::vector<char*> pointers;
  for (const std::string& argument : arguments)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const ChildStreams& streams) {
  if (arguments.empty()) fail("cannot run a program from an empty argument list");
  PipeEnds input;
  PipeEnds output;
  FileActions actions;
  if (streams.pipeInput) {
    input.open();
    posix_spawn_file_actions_adddup2(actions.get(), input.read, STDIN_FILENO);
  }
  if (streams.output == ChildOutput::Pipe) {
    output.open();
    posix_spawn_file_actions_adddup2(actions.get(), output.write, STDOUT_FILENO);
  } else if (streams.output == ChildOutput::Discard) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (streams.discardErrors) {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv = argumentPointers(arguments);
  int error = posix_spawnp(&pid_, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (error != 0) fail("cannot run `%s`: %s", arguments[0].c_str(), std::strerror(error));
  inputFd_ = PipeEnds::take(input.write);
  outputFd_ = PipeEnds::take(output.read);
}

ChildProcess::~ChildProcess() {
  closeInput();
  closeOutput();
  wait();
}

int ChildProcess::releaseInput() { return PipeEnds::take(inputFd_); }

void ChildProcess::closeInput() { PipeEnds::closeEnd(inputFd_); }

void ChildProcess::closeOutput() { PipeEnds::closeEnd(outputFd_); }

int ChildProcess::wait() {
  if (waited_) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  waited_ = true;
  status_ = status;
  return status_;
}

BrokenPipeSignalSuppression::BrokenPipeSignalSuppression() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &signals_, &previousMask_);
}

BrokenPipeSignalSuppression::~BrokenPipeSignalSuppression() {
  // A failed write raised SIGPIPE for this thread while it was blocked: take it off before the
  // old mask could deliver it.
  if (!wasPending_) {
    const timespec noWait{0, 0};
    while (sigtimedwait(&signals_, nullptr, &noWait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

bool writeFully(int fd, const void* data, std::size_t size) {
  std::vector<iovec> pieces = {{const_cast<void*>(data), size}};
  return writeFully(fd, pieces);
}

bool writeFully(int fd, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t written = writev(fd, &pieces[first], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Step over what was written: whole pieces, then part of the next one.
    while (written > 0) {
      iovec& piece = pieces[first];
      const std::size_t step = std::min(piece.iov_len, static_cast<std::size_t>(written));
      piece.iov_base = static_cast<char*>(piece.iov_base) + step;
      piece.iov_len -= step;
      written -= static_cast<ssize_t>(step);
      if (piece.iov_len == 0) ++first;
    }
  }
  return true;
}

std::size_t readFully(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  std::size_t total = 0;
  errno = 0;
  while (total < size) {
    const ssize_t count = read(fd, bytes + total, size - total);
    if (count > 0) {
      total += static_cast<std::size_t>(count);
    } else if (count == 0) {
      errno = 0;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return total;
}

}  // namespace util
