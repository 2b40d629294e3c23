#ifndef QUORLIS_WRAPPERS_OAK_CONFIGURATION_YAML_H
#define QUORLIS_WRAPPERS_OAK_CONFIGURATION_YAML_H

// The VIO configuration YAML that the plug-in hands to the engine builder, made from the switches
// of a Configuration that concern the engine.

#include <string>

#include "wrappers/oak/configuration.h"

namespace quorlis {
namespace daiPlugin {

// One "key: value" line per setting, ending with the "parameterSets: [...]" line. Monocular
// configurations also turn the engine's stereo points off ("useStereoPoints: False"), without
// which the engine refuses a single camera, unless an internal parameter sets them. Throws
// std::runtime_error ("Quorlis ERROR: ...") when useSlam is on with
// keyframeCandidateEveryNthFrame below 1, and when a path field or an internal parameter holds a
// line break or another control character (it would split or end the document). Paths that are
// not plain YAML scalars are written double-quoted with escapes; other paths stay byte for byte.
std::string buildConfigurationYaml(const Configuration& configuration);

}  // namespace daiPlugin
}  // namespace quorlis

#endif
