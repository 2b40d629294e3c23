// Binary maps: the input read with and without the version check, and a map that loads written
// back out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "slam/files/map_binary.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = fuzzing::textOf(data, size);
  for (const bool skipVersionCheck : {false, true}) {
    std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
    std::istringstream stream(bytes);
    try {
      fuzzing::refusedOnlyAsDocumented([&] {
        if (!slam::readBinary(*map, stream, skipVersionCheck)) return;
        std::ostringstream written;
        slam::writeBinary(*map, written, true);
      });
    } catch (const std::out_of_range& error) {
      // An observation naming a descriptor that is not in the table.
      if (typeid(error) != typeid(std::out_of_range)) throw;
    }
  }
  return 0;
}
