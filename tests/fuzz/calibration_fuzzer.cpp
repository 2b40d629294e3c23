// calibration.json: cameras, lidars, IMU frames and sensor biases.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "camera/calibration_reader.h"
#include "parameters/command_line_parameters.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandLineParameters defaults(0, nullptr, false);
  CommandLineParameters run = defaults;
  std::istringstream stream(fuzzing::textOf(data, size));
  // Malformed text; missing, mistyped or implausible members.
  fuzzing::refusedOnlyAsDocumented([&] { api::readCalibrationJson(run, stream); });
  return 0;
}
