// AprilTag definition files: the input as the file's contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "slam/files/april_tag_definitions.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a path: one scratch file per process.
  static const std::string path =
      "/tmp/quorlis-april-tag-fuzz-" + std::to_string(static_cast<long>(getpid())) + ".json";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<slam::AprilTagDefinition> definitions;
  fuzzing::refusedOnlyAsDocumented([&] { slam::loadAprilTagDefinitions(definitions, path); });
  std::remove(path.c_str());
  return 0;
}
