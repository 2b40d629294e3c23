#include "tools/runner/run_configuration.h"

#include <sstream>

#include "tools/runner/euroc_runner.h"

namespace euroc {

Variant parseVariant(const std::string& text) {
  Variant variant;
  const std::size_t colon = text.find(':');
  variant.name = text.substr(0, colon);
  if (variant.name.empty() || variant.name.find('/') != std::string::npos) {
    throw InputError("-variant=" + text + ": expected a name (no '/') before ':'");
  }
  if (colon == std::string::npos) return variant;
  std::istringstream entries(text.substr(colon + 1));
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    const std::size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == entry.size()) {
      throw InputError("-variant=" + text + ": expected name=value, got '" + entry + "'");
    }
    variant.overrides.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return variant;
}

std::string runConfiguration(const std::string& yaml, Overrides overrides, bool features) {
  if (!configurationNames(yaml, overrides, "vioThread")) {
    overrides.emplace_back("vioThread", "false");
  }
  if (features && !configurationNames(yaml, overrides, "useStereo")) {
    overrides.emplace_back("useStereo", "false");
  }
  // The filter initialiser needs stereo frames: a mono run starts without it unless told.
  if (!configurationNames(yaml, overrides, "useEkfInit") &&
      !configuredForStereo(mergeConfiguration(yaml, overrides))) {
    overrides.emplace_back("useEkfInit", "false");
  }
  return mergeConfiguration(yaml, overrides);
}

}  // namespace euroc
