// YAML configuration: the input as a file of parameters.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "parameters/command_line_parameters.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandLineParameters defaults(0, nullptr, false);
  CommandLineParameters run = defaults;
  std::istringstream stream(fuzzing::textOf(data, size));
  fuzzing::refusedOnlyAsDocumented([&] { run.applyYaml(stream); });
  return 0;
}
