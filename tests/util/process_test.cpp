#include "util/process.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace {

using test_support::errorOf;
using test_support::TemporaryDirectory;
using test_support::WorkingDirectory;

TEST(RunCommand, ReturnsStandardOutputWithLineEnds) {
  EXPECT_EQ(util::runCommand({"printf", "%s\\n", "first", "second"}), "first\nsecond\n");
  EXPECT_EQ(util::runCommand({"true"}), "");
}

TEST(RunCommand, ArgumentsAreNeverShellText) {
  TemporaryDirectory dir;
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
  EXPECT_EQ(errorOf([] {
              util::runCommand({"sh", "-c", "echo partial; exit 3"});
            }),
            "Quorlis error: `sh` exited with status 3");
  EXPECT_EQ(errorOf([] {
              util::runCommand({"sh", "-c", "kill -9 $$"});
            }),
            "Quorlis error: `sh` was terminated by signal 9");
  EXPECT_EQ(errorOf([] { util::runCommand({"quorlis-no-such-program"}); }),
            "Quorlis error: cannot run `quorlis-no-such-program`: No such file or directory");
  EXPECT_THROW(util::runCommand({}), std::runtime_error);
}

TEST(RunCommand, StandardErrorIsInheritedOrDiscarded) {
  const std::vector<std::string> program = {"sh", "-c", "echo to-error >&2; echo to-output"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::runCommand(program), "to-output\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to-error\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::runCommand(program, util::StandardError::kDiscard), "to-output\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProcessOutput, StreamsTheOutputInPiecesOfAnySize) {
  util::ProcessOutput process({"printf", "%s", "0123456789"});
  char piece[4];
  ASSERT_EQ(process.read(piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "0123");
  ASSERT_EQ(process.read(piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "4567");
  // The end of the output gives a short read, and every read after it nothing.
  EXPECT_EQ(process.read(piece, 4), 2u);
  EXPECT_EQ(std::string(piece, 2), "89");
  EXPECT_EQ(process.read(piece, 4), 0u);
  process.finish();
  EXPECT_EQ(process.read(piece, 4), 0u);
}

TEST(ProcessOutput, StandardInputIsEmpty) {
  // cat copies its input, so it ends at once instead of waiting for the caller's input.
  util::ProcessOutput process({"cat"});
  char byte;
  EXPECT_EQ(process.read(&byte, 1), 0u);
  process.finish();
}

TEST(ProcessOutput, ReportsTheExitStatusOnFinish) {
  util::ProcessOutput process({"sh", "-c", "echo partial; exit 5"});
  char buffer[16];
  EXPECT_EQ(process.read(buffer, sizeof(buffer)), 8u);
  EXPECT_EQ(errorOf([&] { process.finish(); }), "Quorlis error: `sh` exited with status 5");
  EXPECT_EQ(errorOf([] { util::ProcessOutput({"quorlis-no-such-program"}); }),
            "Quorlis error: cannot run `quorlis-no-such-program`: No such file or directory");
}

TEST(ProcessOutput, DestructionStopsAProgramThatIsStillWriting) {
  // `yes` writes forever; closing the pipe ends it and the destructor's wait returns.
  util::ProcessOutput process({"yes"});
  char buffer[100];
  EXPECT_EQ(process.read(buffer, sizeof(buffer)), sizeof(buffer));
}

TEST(RunShellCommand, RunsFixedTextThroughTheShell) {
  EXPECT_EQ(util::runShellCommand("echo one | tr o O"), "One\n");
  // Output longer than one read buffer arrives whole.
  EXPECT_EQ(util::runShellCommand("printf '%0300d'").size(), 300u);
  EXPECT_EQ(errorOf([] { util::runShellCommand("exit 4"); }),
            "Quorlis error: `exit 4` exited with status 4");
}

TEST(IsCommandAvailable, RunsTheNameWithVersionFlagAndNoShell) {
  TemporaryDirectory dir;
  const std::string tool = dir.write("quorlis-fake-tool", "#!/bin/sh\n[ \"$1\" = -version ]\n");
  chmod(tool.c_str(), 0755);
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  EXPECT_TRUE(util::isCommandAvailable("quorlis-fake-tool"));
  EXPECT_FALSE(util::isCommandAvailable("quorlis-no-such-program"));
  EXPECT_FALSE(util::isCommandAvailable("false"));
  {
    WorkingDirectory inside(dir.path());
    EXPECT_FALSE(util::isCommandAvailable("quorlis-fake-tool; touch injected #"));
    EXPECT_FALSE(util::fileExists("injected"));
  }
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
