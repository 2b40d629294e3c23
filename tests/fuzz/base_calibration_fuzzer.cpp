// calibration.json as the calibration tool reads it: its base calibration.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_target.h"
#include "wrappers/calibration/datasets/base_calibration_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rigcal::Calibration<double> calibration;
  std::istringstream stream(fuzzing::textOf(data, size));
  try {
    quorlis::calibration::readBaseCalibration(stream, "calibration.json", calibration);
  } catch (const nlohmann::json::exception&) {  // malformed text; members of the wrong type or size
  } catch (const std::runtime_error&) {         // unknown model, missing key, wrong length, depth
  } catch (const std::out_of_range&) {          // no transform to take as the output frame
  }
  return 0;
}
