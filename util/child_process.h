#ifndef QUORLIS_UTIL_CHILD_PROCESS_H
#define QUORLIS_UTIL_CHILD_PROCESS_H

#include <string>
#include <vector>

#include <cstddef>

#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace util {

// What becomes of a child's standard output.
enum class ChildOutput {
  Inherit,  // the parent's standard output
  Pipe,     // a pipe whose read end the parent holds (outputFd)
  Discard,  // /dev/null
};

struct ChildStreams {
  // The child's standard input is a pipe whose write end the parent holds (inputFd); otherwise
  // the child shares the parent's standard input.
  bool pipeInput = false;
  ChildOutput output = ChildOutput::Inherit;
  // Standard error goes to /dev/null instead of the parent's standard error.
  bool discardErrors = false;
};

// A program started from an argument vector (arguments[0] is the program, searched on PATH),
// never through a shell, so paths and configuration text reach it as they are. The parent's pipe
// ends are close-on-exec: no other child of the program inherits them and keeps a pipe open.
// Destruction closes the parent's pipe ends and then waits for the child.
class ChildProcess {
 public:
  // Starts the program at once. Throws std::runtime_error "Quorlis error: pipe() failed: ..."
  // when a pipe cannot be made and "Quorlis error: cannot run `<program>`: <reason>" when the
  // program cannot be started (missing, not executable, no process left); nothing is left open.
  ChildProcess(const std::vector<std::string>& arguments, const ChildStreams& streams);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of the child's standard input, -1 without one or once released or closed.
  int inputFd() const { return inputFd_; }
  // The read end of the child's standard output, -1 without one or once closed.
  int outputFd() const { return outputFd_; }

  // Hands the write end of the input pipe to the caller, who closes it from then on.
  int releaseInput();
  void closeInput();
  void closeOutput();

  // Waits for the child to end and returns its wait status (as waitpid gives it; -1 when it cannot
  // be waited for). Later calls return the same status.
  int wait();

 private:
  pid_t pid_ = -1;
  int inputFd_ = -1;
  int outputFd_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

// While it lives, a write of the calling thread into a pipe whose reader has gone fails with EPIPE
// instead of raising SIGPIPE, which by default ends the process. A SIGPIPE that was already
// pending before is left pending.
class BrokenPipeSignalSuppression {
 public:
  BrokenPipeSignalSuppression();
  ~BrokenPipeSignalSuppression();
  BrokenPipeSignalSuppression(const BrokenPipeSignalSuppression&) = delete;
  BrokenPipeSignalSuppression& operator=(const BrokenPipeSignalSuppression&) = delete;

 private:
  sigset_t signals_;
  sigset_t previousMask_;
  bool wasPending_ = false;
};

// Writes every byte to `fd` (a pipe's write end, say), retrying after interruptions and short
// writes; no stdio buffer sits in between, so no flush of all streams ever writes to the pipe.
// Returns false at the first failure, with errno telling why. The vector form writes the pieces
// in order with as few calls as it can and uses the vector up.
bool writeFully(int fd, const void* data, std::size_t size);
bool writeFully(int fd, std::vector<iovec>& pieces);

// Reads from `fd` (a pipe's read end, say) until `size` bytes have arrived, retrying after
// interruptions and short reads. Returns the count read: fewer than `size` only at the end of the
// input or at a failure (errno telling which: 0 at the end).
std::size_t readFully(int fd, void* data, std::size_t size);

}  // namespace util

#endif
