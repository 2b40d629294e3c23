// calibration.json: cameras, lidars, IMU frames and sensor biases.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camera/calibration_reader.h"
#include "parameters/command_line_parameters.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandLineParameters defaults(0, nullptr, false);
  CommandLineParameters run = defaults;
  std::istringstream stream(fuzzing::textOf(data, size));
  try {
    api::readCalibrationJson(run, stream);
  } catch (const nlohmann::json::exception&) {  // members of the wrong type or size
  } catch (const std::runtime_error&) {         // malformed text; missing or bad members
  }
  return 0;
}
