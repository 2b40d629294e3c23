/*
 * Builds the configuration of a run as YAML text. Input files are parsed just to find errors
 * early, and their text is passed on unchanged. Overrides are first reduced to one entry per name,
 * then take the place of the lines that set the same names. The replay defaults come last and fill
 * in names that neither the YAML nor the overrides mention, so an explicit setting wins.
 */
#include "tools/runner/run_configuration.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camera/calibration_reader.h"
#include "parameters/argument_yaml.h"
#include "parameters/parameter_source.h"
#include "tools/runner/euroc_runner.h"

namespace euroc {
namespace {

// The entries of one argument list as the engine takes them: each name once, with its value; the
// switch for duplicates is no entry. The rule is the engine's own, applied by a parameter source.
Overrides entriesOfOneList(const Overrides& overrides) {
  ParameterSource rule;
  Overrides entries;
  for (const auto& [name, value] : overrides) {
    rule.set(name, value);
    if (!rule.has(name)) continue;  // the switch itself
    // A repeat that the rule allowed overwrites the value in place, so the entry keeps its first
    // position. The lambda captures `name` through an initialiser because C++17 does not let it
    // capture a structured binding directly.
    const auto same =
        std::find_if(entries.begin(), entries.end(),
                     [&name = name](const auto& entry) { return entry.first == name; });
    if (same == entries.end()) {
      entries.emplace_back(name, value);
    } else {
      same->second = value;
    }
  }
  return entries;
}

}  // namespace

std::string readParameterFile(const std::filesystem::path& path) {
  const std::string text = readText(path);
  std::istringstream stream(text);
  // The temporary source is thrown away; the parse is run for the exception it raises on malformed
  // text.
  ParameterSource().parseYaml(stream, path.string());
  return text;
}

std::string readCalibrationFile(const std::filesystem::path& path) {
  const std::string text = readText(path);
  std::istringstream stream(text);
  api::parseCalibrationDocument(stream, path.string());
  return text;
}

// Works line by line: "a: 1" and "b: 2" with the override b=3 become "a: 1" and "b: 3". Replaced
// entries move to the end of the text.
std::string mergeConfiguration(const std::string& yaml, const Overrides& overrides) {
  const Overrides entries = entriesOfOneList(overrides);
  std::ostringstream out;
  std::istringstream lines(yaml);
  std::string line;
  while (std::getline(lines, line)) {
    bool replaced = false;
    // rfind with position 0 matches at the start of the line alone, so indented keys are left as
    // they are. The colon keeps a name from matching a longer one that begins with it.
    for (const auto& entry : entries) replaced |= line.rfind(entry.first + ":", 0) == 0;
    if (!replaced) out << line << "\n";
  }
  for (const auto& [name, value] : entries) out << argumentAsYaml(name, value) << "\n";
  return out.str();
}

// Cuts at the first colon, then at commas. A piece without '=' is joined to the entry before it
// when that one is a list parameter; otherwise it is refused.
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
    // A list parameter's value goes on over its commas: "parameterSets=slam-light,fast-vio".
    if (equals == std::string::npos && !variant.overrides.empty() &&
        isListParameter(variant.overrides.back().first)) {
      variant.overrides.back().second += "," + entry;
      continue;
    }
    // Refuses an empty name, a missing '=' and an empty value.
    if (equals == 0 || equals == std::string::npos || equals + 1 == entry.size()) {
      throw InputError("-variant=" + text + ": expected name=value, got '" + entry + "'");
    }
    variant.overrides.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  try {
    variant.overrides = entriesOfOneList(variant.overrides);
  } catch (const std::invalid_argument& repeated) {
    throw InputError("-variant=" + text + ": " + repeated.what());
  }
  return variant;
}

std::string runConfiguration(const std::string& yaml, Overrides overrides, bool features) {
  if (!configurationNames(yaml, overrides, "vioThread")) {
    overrides.emplace_back("vioThread", "false");
  }
  // Must come before the useEkfInit test, which asks the merged configuration whether the run is
  // stereo and so has to see this entry.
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

// The command line is merged into the text first, so a name that the variant gives again counts as
// a replacement and not as a duplicate in one list.
std::string variantConfiguration(const std::string& yaml, const Overrides& commandLine,
                                 const Overrides& variantEntries, bool features) {
  return runConfiguration(mergeConfiguration(yaml, commandLine), variantEntries, features);
}

}  // namespace euroc
