// data.jsonl as the replay reads it: every record of the input through the recording reader, and
// the frame-rate estimate over the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "replay/input/input_jsonl.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// The recording folder the inputs are written into, removed when the run ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorlis-fuzz-replay-XXXXXX").string();
    path = mkdtemp(pattern.data());
    // A video file for each camera a frames line may name, so that frames with images are read.
    for (const char* video : {"data.mkv", "data2.mkv", "data3.mkv", "data4.mkv", "data5.mkv"}) {
      std::ofstream(path + "/" + video);
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

// What the records held, kept so that reading the values is not optimised away.
volatile double recordSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFolder folder;
  std::ofstream(folder.path + "/data.jsonl", std::ios::binary | std::ios::trunc)
      << fuzzing::textOf(data, size);
  // The first byte switches the optional line kinds on, so that both readings are covered.
  odometry::InputJSONL::Settings settings;
  const bool switchesOn = size > 0 && (data[0] & 1) == 0;
  settings.readGlobalPose = switchesOn;
  settings.useVpsPose = settings.useVpsPoseAsExternalPose = switchesOn;
  double sum = 0;
  // The reader refuses bad values with "Quorlis error: ..." (std::runtime_error) or the JSON
  // library's own errors; anything else escapes as a finding.
  const auto documented = [](auto read) {
    try {
      read();
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error& error) {
      if (typeid(error) != typeid(std::runtime_error)) throw;
    }
  };
  std::unique_ptr<odometry::InputI> input;
  documented([&] { input = odometry::InputJSONL::create(folder.path, settings); });
  if (!input) return 0;
  documented([&] {
    odometry::InputData record;
    while (input->read(record)) {
      sum += record.time + record.frameNumber;
      if (record.frames.present) {
        for (const auto& frame : record.frames.value) sum += frame.width + frame.features.size();
      }
      if (record.lidar.present) sum += record.lidar.value.points.size();
      if (record.jsonLine.present) sum += record.jsonLine.value.size();
    }
  });
  documented([&] {
    double fps = 0;
    input->estimateFrameRate(fps);
    sum += fps;
  });
  recordSink = sum;
  return 0;
}
