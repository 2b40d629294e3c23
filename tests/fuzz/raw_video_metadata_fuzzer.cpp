// data.bin.json as the replay's ffmpeg reader takes it: the metadata of a raw video recording.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "replay/video/ffmpeg_reader.h"
#include "tests/fuzz/fuzz_target.h"

// What the metadata held, kept so that reading it is not optimised away.
volatile double metadataSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Refusals are "Quorlis error: ..." (std::runtime_error) or the JSON library's own errors;
  // anything else escapes as a finding.
  try {
    const odometry::RawVideoMetadata metadata =
        odometry::parseRawVideoMetadata(fuzzing::textOf(data, size), "data.bin.json");
    // Accepted metadata always describes a frame that may be allocated.
    if (metadata.width < 1 || metadata.height < 1 ||
        std::int64_t{metadata.width} * metadata.height * 4 > (std::int64_t{1} << 32)) {
      throw std::logic_error("accepted a frame size outside the limits");
    }
    metadataSink = metadata.fps + metadata.width + metadata.pixelFormat.size();
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error& error) {
    if (typeid(error) != typeid(std::runtime_error)) throw;
  }
  return 0;
}
