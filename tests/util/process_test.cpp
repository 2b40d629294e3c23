/*
 * Runs real programs to check the helpers for starting children, from whole commands whose output
 * is collected down to single pipes and signals. The command helpers return standard output and
 * turn a bad exit status, a fatal signal or a failed start into an exception. `ChildProcess`
 * leaves reading, writing and waiting to its caller, so these tests have to close pipe ends in the
 * right order to avoid blocking. Tests that change the working directory, `PATH` or a signal
 * disposition put it back, since the whole test program shares them.
 */
#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/child_process.h"

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace {

using test_support::errorOf;
using test_support::TemporaryDirectory;
using test_support::WorkingDirectory;

TEST(RunCommand, ReturnsStandardOutputWithLineEnds) {
  // The program receives a backslash and an n, which `printf` itself turns into a line end; it
  // reuses the format for the second argument.
  EXPECT_EQ(util::runCommand({"printf", "%s\\n", "first", "second"}), "first\nsecond\n");
  EXPECT_EQ(util::runCommand({"true"}), "");
}

TEST(RunCommand, ArgumentsAreNeverShellText) {
  TemporaryDirectory dir;
  // Files that a shell would create from the text below land in the temporary directory, where the
  // checks look for them. Being declared after `dir`, this object is destroyed first.
  WorkingDirectory inside(dir.path());
  const std::string hostile = "name; touch injected $(touch injected2) `touch injected3` | cat > x";
  EXPECT_EQ(util::runCommand({"printf", "%s", hostile}), hostile);
  EXPECT_FALSE(util::fileExists("injected"));
  EXPECT_FALSE(util::fileExists("injected2"));
  EXPECT_FALSE(util::fileExists("injected3"));
  EXPECT_FALSE(util::fileExists("x"));
}

TEST(RunCommand, ReportsFailureInsteadOfEmptyOutput) {
  EXPECT_EQ(errorOf([] { util::runCommand({"false"}); }),
            "Quorlis error: `false` exited with status 1");
  // Output was already produced before the failure; the exception takes its place, so a caller
  // never mistakes partial text for a result.
  EXPECT_EQ(errorOf([] {
              util::runCommand({"sh", "-c", "echo partial; exit 3"});
            }),
            "Quorlis error: `sh` exited with status 3");
  // `$$` is the shell's own process id, so the shell dies by the signal and has no exit status to
  // report.
  EXPECT_EQ(errorOf([] {
              util::runCommand({"sh", "-c", "kill -9 $$"});
            }),
            "Quorlis error: `sh` was terminated by signal 9");
  EXPECT_EQ(errorOf([] { util::runCommand({"quorlis-no-such-program"}); }),
            "Quorlis error: cannot run `quorlis-no-such-program`: No such file or directory");
  EXPECT_THROW(util::runCommand({}), std::runtime_error);
}

// The second argument lists the statuses that count as success, for programs that use 1 for an
// ordinary answer. Status 2 is not listed and still throws.
TEST(RunCommand, AcceptsTheGivenExitStatuses) {
  EXPECT_EQ(util::runCommand({"sh", "-c", "echo none; exit 1"}, {0, 1}), "none\n");
  EXPECT_EQ(errorOf([] { util::runCommand({"sh", "-c", "exit 2"}, {0, 1}); }),
            "Quorlis error: `sh` exited with status 2");
}

TEST(RunCommand, StandardErrorIsShownOrDiscarded) {
  const std::vector<std::string> program = {"sh", "-c", "echo to-error >&2; echo to-output"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::runCommand(program), "to-output\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to-error\n");
  // Fetching the captured text ended the first capture, so a second one is needed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::runCommand(program, {0}, util::CommandErrors::kDiscard), "to-output\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadFully, GathersPiecesOfAnySizeAndStopsShortAtTheEnd) {
  // The program writes in three separate pieces; each read asks across their boundaries.
  util::ChildStreams streams;
  streams.output = util::ChildOutput::Pipe;
  util::ChildProcess child({"sh", "-c", "printf 012; sleep 0.05; printf 3456; sleep 0.05; printf 789"},
                           streams);
  char piece[4];
  ASSERT_EQ(util::readFully(child.outputFd(), piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "0123");
  ASSERT_EQ(util::readFully(child.outputFd(), piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "4567");
  // Ten bytes in total give reads of 4, 4 and 2, then 0 at the end.
  EXPECT_EQ(util::readFully(child.outputFd(), piece, 4), 2u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(piece, 2), "89");
  EXPECT_EQ(util::readFully(child.outputFd(), piece, 4), 0u);
  // Zero bytes can mean the end or a failure; `errno` tells them apart, being 0 after the short
  // read above and EBADF for this invalid descriptor.
  EXPECT_EQ(util::readFully(-1, piece, 4), 0u);
  EXPECT_EQ(errno, EBADF);
}

TEST(ChildProcess, DestructionStopsAProgramThatIsStillWriting) {
  // `yes` writes forever; closing the pipe ends it and the destructor's wait returns.
  util::ChildStreams streams;
  streams.output = util::ChildOutput::Pipe;
  util::ChildProcess child({"yes"}, streams);
  char buffer[100];
  EXPECT_EQ(util::readFully(child.outputFd(), buffer, sizeof(buffer)), sizeof(buffer));
}

// Returns once no process holds the write end any longer, so a child that waits for its input to
// end must have that input closed first.
std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, count);
  return text;
}

TEST(ChildProcess, PipesBothWays) {
  util::ChildStreams streams;
  streams.pipeInput = true;
  streams.output = util::ChildOutput::Pipe;
  util::ChildProcess child({"tr", "a-z", "A-Z"}, streams);
  ASSERT_EQ(write(child.inputFd(), "hello", 5), 5);
  // `tr` runs until its input ends; without this the read below would wait forever. Writing before
  // reading is fine here because five bytes fit in the pipe.
  child.closeInput();
  EXPECT_EQ(readAll(child.outputFd()), "HELLO");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A finished child can be collected from the system only once, so the second call has to return
  // the remembered status.
  EXPECT_EQ(child.wait(), status);
}

TEST(ChildProcess, PipeEndsStayWithTheirOwnChild) {
  util::ChildStreams streams;
  streams.pipeInput = true;
  streams.output = util::ChildOutput::Pipe;
  util::ChildProcess first({"cat"}, streams);
  // A second child started meanwhile must not hold the first one's input open.
  util::ChildProcess second({"sleep", "5"}, streams);
  // `cat` ends when the last copy of its input's write end is closed. A copy inherited by `second`
  // would keep the next read waiting for as long as `sleep` runs.
  first.closeInput();
  EXPECT_EQ(readAll(first.outputFd()), "");
  EXPECT_TRUE(WIFEXITED(first.wait()));
  // Ends `sleep` early, so that destroying `second` does not wait out the five seconds.
  kill(second.pid(), SIGTERM);
}

TEST(ChildProcess, DiscardedOutputAndErrors) {
  util::ChildStreams streams;
  streams.output = util::ChildOutput::Discard;
  streams.discardErrors = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Waiting before the captures are read gives the program time to write whatever it would write.
  util::ChildProcess({"sh", "-c", "echo out; echo err >&2"}, streams).wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ChildProcess, ProgramThatCannotStart) {
  EXPECT_EQ(errorOf([] { util::ChildProcess({"quorlis-no-such-program"}, {}); }),
            "Quorlis error: cannot run `quorlis-no-such-program`: No such file or directory");
  EXPECT_THROW(util::ChildProcess({}, {}), std::runtime_error);
}

TEST(BrokenPipeSignalSuppression, WriteToAnEndedReaderFails) {
  // At the default disposition a SIGPIPE would end this test program.
  struct sigaction previous;
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaults, &previous);
  util::ChildStreams streams;
  streams.pipeInput = true;
  util::ChildProcess child({"true"}, streams);
  // Once the program has ended, nobody reads the pipe, so the write below fails every time instead
  // of depending on timing.
  child.wait();
  {
    util::BrokenPipeSignalSuppression suppression;
    EXPECT_EQ(write(child.inputFd(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  sigset_t pending;
  sigpending(&pending);
  // Checked after the suppression has ended: a signal left pending would mean that it was only
  // postponed and could still strike later.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(RunShellCommand, RunsFixedTextThroughTheShell) {
  EXPECT_EQ(util::runShellCommand("echo one | tr o O"), "One\n");
  // Output longer than one read buffer arrives whole.
  EXPECT_EQ(util::runShellCommand("printf '%0300d'").size(), 300u);
  // Here the message quotes the whole command text, whereas `runCommand` names only the program.
  EXPECT_EQ(errorOf([] { util::runShellCommand("exit 4"); }),
            "Quorlis error: `exit 4` exited with status 4");
}

TEST(IsCommandAvailable, RunsTheNameWithVersionFlagAndNoShell) {
  TemporaryDirectory dir;
  // The script succeeds only if its first argument is `-version`, so a positive answer proves that
  // the flag was passed.
  const std::string tool = dir.write("quorlis-fake-tool", "#!/bin/sh\n[ \"$1\" = -version ]\n");
  chmod(tool.c_str(), 0755);
  // Copied into a string before `setenv`, which may invalidate the pointer that `getenv` returns.
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  EXPECT_TRUE(util::isCommandAvailable("quorlis-fake-tool"));
  EXPECT_FALSE(util::isCommandAvailable("quorlis-no-such-program"));
  // `false` exists but exits with status 1: being found is not enough, the program must also
  // succeed.
  EXPECT_FALSE(util::isCommandAvailable("false"));
  {
    WorkingDirectory inside(dir.path());
    // The whole text is taken as one program name, which does not exist; a shell would have run
    // the tool and then created the file.
    EXPECT_FALSE(util::isCommandAvailable("quorlis-fake-tool; touch injected #"));
    EXPECT_FALSE(util::fileExists("injected"));
  }
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
