// The argument list itself, one entry per input line: every supplied name is read with every
// getter. Reading all of them leaves nothing unused, and each name is found by its digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "parameters/parameter_digest.h"
#include "parameters/parameter_source.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

template <class Getter>
void readAs(Getter get) {
  try {
    get();
  } catch (const std::invalid_argument&) {  // text that is not a value of the type
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::ArgumentLines arguments(fuzzing::textOf(data, size));
  ParameterSource source;
  try {
    source.parseArguments(arguments.count(), arguments.vector());
  } catch (const std::invalid_argument&) {  // a repeated name
    return 0;
  } catch (const std::runtime_error&) {  // an entry without dashes or name
    return 0;
  }
  for (const std::string& name : source.unusedNames()) {
    if (!source.has(name) || source.nameOfDigest(parameterDigest(name)) != name) std::abort();
    readAs([&] { source.getInt(name); });
    readAs([&] { source.getUnsigned(name); });
    readAs([&] { source.getFloat(name); });
    readAs([&] { source.getDouble(name); });
    readAs([&] { source.getBool(name); });
    readAs([&] { source.getString(name); });
    readAs([&] { source.getStringVector(name); });
    readAs([&] { source.getIntVector(name); });
    readAs([&] { source.getDoubleVector(name); });
  }
  source.rejectUnused();  // must not throw: every name was read
  return 0;
}
