#ifndef QUORLIS_TESTS_SUPPORT_PROGRAM_OUTPUT_H
#define QUORLIS_TESTS_SUPPORT_PROGRAM_OUTPUT_H

// A program of the build run from a test as a user runs it: what it prints and its exit status.

#include <cstdio>
#include <string>

namespace test_support {

struct ProgramOutput {
  std::string output;  // standard output, and standard error when the command sends it there
  int status = -1;     // as pclose gives it; 0 for exit status 0
};

// Runs the shell command and reads its standard output to the end.
inline ProgramOutput runCommand(const std::string& command) {
  ProgramOutput run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
    run.output.append(buffer, read);
  }
  run.status = pclose(pipe);
  return run;
}

}  // namespace test_support

#endif
