// data.jsonl as the calibration tool reads it: sensor samples, frames lines and poses.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "wrappers/calibration/datasets/jsonl_reader.h"

// What the callbacks received, kept so that reading the values is not optimised away.
volatile double callbackSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorlis::calibration::JsonlReader;
  JsonlReader reader;
  double sum = 0;
  reader.onGyroscope = [&](double t, double x, double y, double z) { sum += t + x + y + z; };
  reader.onAccelerometer = [&](double t, double x, double y, double z) { sum += t + x + y + z; };
  reader.onFrames = [&](std::vector<JsonlReader::FrameParameters> frames) {
    for (const auto& frame : frames) sum += frame.time + frame.cameraInd + frame.focalLengthX;
  };
  reader.onPose = [&](const JsonlReader::Pose& pose) { sum += pose.orientation.sum(); };
  std::istringstream stream(fuzzing::textOf(data, size));
  try {
    // The first line decides whether "pose" objects are filtered by name.
    reader.read(stream, size > 0 && data[0] == '{' ? "" : "groundTruth");
  } catch (const std::runtime_error&) {  // "data.jsonl line N: ..." for every malformed line
  }
  callbackSink = sum;
  return 0;
}
