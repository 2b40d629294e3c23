#ifndef QUORLIS_TOOLS_RUNNER_RUN_CONFIGURATION_H
#define QUORLIS_TOOLS_RUNNER_RUN_CONFIGURATION_H

// The configuration the recording runners give the engine: a YAML file, the command line's
// overrides and a variant's own entries, with the settings a replay needs unless told otherwise.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace euroc {

using Overrides = std::vector<std::pair<std::string, std::string>>;

// The text of a parameter file (YAML). Throws InputError when it cannot be read, and
// std::runtime_error "Malformed <path> at line L, column C: <reason>" for YAML that does not
// parse (the place where the reader stopped), so that the refusal names the file and not the
// configuration it becomes part of.
std::string readParameterFile(const std::filesystem::path& path);
// The text of a calibration.json document. Throws InputError when it cannot be read, and
// std::runtime_error "Quorlis error: Malformed calibration.json file. <path> at line L, column C:
// <reason>" for JSON that does not parse.
std::string readCalibrationFile(const std::filesystem::path& path);

// The YAML text with `overrides` in place of its own top-level entries of the same names; each
// override reads as the argument "-name=value" does (a list parameter's comma-separated value
// becomes a sequence). The overrides are one argument list: a name given twice is refused with
// std::invalid_argument "Got parameter `-<name>` multiple times." unless
// "allowDuplicateParameters" (empty or "true") comes before the repeat, after which the later
// value wins.
std::string mergeConfiguration(const std::string& yaml, const Overrides& overrides);

// A named set of entries on top of the configuration.
struct Variant {
  std::string name;
  Overrides overrides;
};
// "NAME" or "NAME:name=value,name=value"; a list parameter's value takes the pieces up to the next
// name=value ("parameterSets=slam-light,fast-vio,useSlam=true"). Throws InputError for an empty
// name, a name with '/' (it names a folder), an entry that is not name=value and a name given twice
// among its entries (as mergeConfiguration refuses it).
Variant parseVariant(const std::string& text);

// The configuration of one run: the YAML with the overrides (mergeConfiguration), the engine on
// the feeding thread (`vioThread: false`: a recording is read faster than real time, and no frame
// may be dropped for want of it) and, for mono input (a feature folder, `useStereo: false`),
// without the stereo initialiser (`useEkfInit: false`), unless the YAML or the overrides say
// otherwise.
std::string runConfiguration(const std::string& yaml, Overrides overrides, bool features);
// The configuration of a variant's run: the variant's entries, a list of their own, on top of the
// YAML with the command line's overrides (a variant's entry replaces the command line's).
std::string variantConfiguration(const std::string& yaml, const Overrides& commandLine,
                                 const Overrides& variantEntries, bool features);

}  // namespace euroc

#endif
