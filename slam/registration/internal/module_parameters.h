#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_MODULE_PARAMETERS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_MODULE_PARAMETERS_H

#include <map>
#include <string>

namespace slam {

// A registration module's settings as texts by key. The texts are the configuration: modules read
// their values back from them, so a value passes through its text form exactly as written.
using ModuleParameters = std::map<std::string, std::string>;

// A module as configured: its name and its settings.
struct ModuleDescription {
  std::string name;
  ModuleParameters parameters;
};

// A float widened to double and written by a classic-locale stream with default formatting (at
// most six significant digits, exponent notation for very small values).
std::string parameterText(float value);
// Plain decimal, a leading minus when negative.
std::string parameterText(int value);

// The value of `key` read back in the classic locale. A missing key or a text that is not a
// number raises std::invalid_argument naming the module and the key.
double numberParameter(const ModuleParameters& parameters, const std::string& key,
                       const char* moduleName);

}  // namespace slam

#endif
