#ifndef QUORLIS_TOOLS_RUNNER_RUN_CONFIGURATION_H
#define QUORLIS_TOOLS_RUNNER_RUN_CONFIGURATION_H

// The configuration the recording runners give the engine: a YAML file, the command line's
// overrides and a variant's own entries, with the settings a replay needs unless told otherwise.

#include <string>
#include <utility>
#include <vector>

namespace euroc {

using Overrides = std::vector<std::pair<std::string, std::string>>;

// A named set of entries on top of the configuration.
struct Variant {
  std::string name;
  Overrides overrides;
};
// "NAME" or "NAME:name=value,name=value". Throws InputError for an empty name, a name with '/'
// (it names a folder) and an entry that is not name=value.
Variant parseVariant(const std::string& text);

// The configuration of one run: the YAML with the overrides, the engine on the feeding thread
// (`vioThread: false`: a recording is read faster than real time, and no frame may be dropped for
// want of it) and, for mono input (a feature folder, `useStereo: false`), without the stereo
// initialiser (`useEkfInit: false`), unless the YAML or the overrides say otherwise.
std::string runConfiguration(const std::string& yaml, Overrides overrides, bool features);

}  // namespace euroc

#endif
