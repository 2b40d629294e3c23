// Run options and parameters from command-line entries, one per input line ("-name=value").
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "parameters/command_line_parameters.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// "-h" and "-help" print the help and end the process, as they should.
bool asksForHelp(const fuzzing::ArgumentLines& arguments) {
  for (const std::string& entry : arguments.entries()) {
    const std::size_t dashes = entry.find_first_not_of('-');
    if (dashes == 0 || dashes == std::string::npos) continue;
    const std::string name = entry.substr(dashes, entry.find('=') - dashes);
    if (name == "h" || name == "help") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandLineParameters defaults(0, nullptr, false);
  const fuzzing::ArgumentLines arguments(fuzzing::textOf(data, size));
  if (asksForHelp(arguments)) return 0;
  for (const bool apply : {false, true}) {
    CommandLineParameters run = defaults;
    try {
      run.parseCommandLine(arguments.count(), arguments.vector(), apply);
    } catch (const std::invalid_argument&) {  // a bad value; a repeated name
    } catch (const std::runtime_error&) {     // an entry without a name; unknown names
    }
  }
  return 0;
}
