// JSON configuration: the input as a file of parameters and as a file of run options.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "parameters/command_line_parameters.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandLineParameters defaults(0, nullptr, false);
  const std::string text = fuzzing::textOf(data, size);
  for (const bool options : {false, true}) {
    CommandLineParameters run = defaults;
    std::istringstream stream(text);
    fuzzing::refusedOnlyAsDocumented([&] {
      if (options) {
        run.applyOptionsJson(stream);
      } else {
        run.applyJson(stream);
      }
    });
  }
  return 0;
}
