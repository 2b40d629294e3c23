// The replay_run program: its refusals leave no output folder and name what they refuse; its start
// and stop times are those of Replay::Builder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/replay/run/replay_folder.h"
#include "tests/support/temporary_directory.h"

// POSIX leaves the declaration to the program. Passing it to posix_spawn gives the child this
// process's environment.
extern char** environ;

namespace {

using replay_test::ReplayFolder;

struct ProgramRun {
  // Stays -1 when the program could not be started or was ended by a signal, which no exit status
  // can equal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs replay_run with `arguments`, its standard output and error caught in files of `scratch`.
ProgramRun runReplayRun(const std::vector<std::string>& arguments,
                 const test_support::TemporaryDirectory& scratch) {
  std::vector<std::string> words = {QUORLIS_REPLAY_RUN_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, so that vector must not change or go away before the spawn.
  // The null pointer below ends the list, as posix_spawn requires.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string outPath = scratch / "stdout";
  const std::string errPath = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC matters because one scratch folder serves several runs: without it, the tail of a
  // longer earlier output would remain in the file.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t child = 0;
  ProgramRun run;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Waiting for the child before the files are read makes sure that its output is complete.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = test_support::fileBytes(outPath);
  run.err = test_support::fileBytes(errPath);
  return run;
}

// Six frames at 1.0, 1.25 ... 2.25 s after an IMU sample.
void writeShortRecording(const ReplayFolder& folder) {
  std::vector<std::string> lines = {replay_test::gyroLine(0.9)};
  for (int f = 0; f < 6; ++f) lines.push_back(replay_test::framesLine(f, 1.0 + 0.25 * f));
  folder.writeLines(lines);
}

TEST(ReplayRunProgram, RefusalsNameWhatIsRefusedAndCreateNothing) {
  test_support::TemporaryDirectory scratch;
  const ReplayFolder folder(1, 6);
  writeShortRecording(folder);
  // The parent folder `out` does not exist either, so checking for `out` afterwards covers both
  // levels.
  const std::string output = scratch / "out/replayed";
  const std::string missing = scratch / "no-such-recording";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Start and stop times count from the first frame, not from the IMU sample at 0.9 s. The last
  // frame, at 2.25 s, lies 1.25 s after the first, so a start time of 2 is past the end.
  const std::vector<Case> cases = {
      {{missing, output}, "replay_run: Quorlis error: Recording folder not found at " + missing},
      {{folder.path(), output, "-startTime=1", "-stopTime=0.5"},
       "replay_run: Quorlis error: The start time 1 s is not before the stop time 0.5 s"},
      {{folder.path(), output, "-startTime=2"},
       "replay_run: Quorlis error: The start time 2 s is past the recording's last frame, 1.250 s "
       "after its first"},
      {{folder.path(), output, "-startTime=soon"},
       "replay_run: -startTime=soon: expected a number"},
      {{folder.path(), output, "-stopTime=1", "-stopTime=2"},
       "replay_run: -stopTime is given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ProgramRun run = runReplayRun(c.arguments, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST(ReplayRunProgram, HelpAndTheStartAndStopTimes) {
  test_support::TemporaryDirectory scratch;
  const ProgramRun help = runReplayRun({"--help"}, scratch);
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"FOLDER OUTPUT_DIR", "-startTime=S", "-stopTime=S", "-replaySpeed=S"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << help.out;
  }

  // From 0.5 s up to 1 s after the first frame: the frames at 1.5 and 1.75 s.
  const ReplayFolder folder(1, 6);
  writeShortRecording(folder);
  const std::string output = scratch / "replayed";
  // The window runs from 1.5 s to 2.0 s of recorded time. The frame at 1.5 s is kept and the one
  // at 2.0 s is left out, so the start is inclusive and the stop exclusive.
  const ProgramRun run =
      runReplayRun({folder.path(), output, "-startTime=0.5", "-stopTime=1.0"}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
  EXPECT_EQ(run.out.rfind("frames records: 2, ", 0), 0u) << run.out;
  const std::vector<std::string> frameTimes = replay_test::readLines(output + "/frame_times.txt");
  ASSERT_EQ(frameTimes.size(), 2u);
  EXPECT_EQ(frameTimes[0].rfind("1.500000000 ", 0), 0u);
  EXPECT_EQ(frameTimes[1].rfind("1.750000000 ", 0), 0u);
}

}  // namespace
