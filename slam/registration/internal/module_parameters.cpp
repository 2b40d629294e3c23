/*
 * Converts module settings between numbers and the texts that store them. Both directions pin
 * their stream to the classic locale, so the decimal separator stays a point whatever the global
 * locale is.
 */
#include "slam/registration/internal/module_parameters.h"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace slam {

std::string parameterText(float value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << static_cast<double>(value);
  return stream.str();
}

std::string parameterText(int value) { return std::to_string(value); }

double numberParameter(const ModuleParameters& parameters, const std::string& key,
                       const char* moduleName) {
  const auto found = parameters.find(key);
  if (found == parameters.end()) {
    throw std::invalid_argument(std::string("Quorlis error: ") + moduleName + " needs the setting \"" +
                                key + "\"");
  }
  std::istringstream stream(found->second);
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  // The end-of-text test makes the whole text count: "0.5m" would read as 0.5 but leaves "m"
  // behind and is refused, and so is "0.5 " with a trailing space.
  if (stream.fail() || !stream.eof()) {
    throw std::invalid_argument(std::string("Quorlis error: ") + moduleName + " setting \"" + key +
                                "\" is not a number: \"" + found->second + "\"");
  }
  return value;
}

}  // namespace slam
