#ifndef QUORLIS_PARAMETERS_ARGUMENT_YAML_H
#define QUORLIS_PARAMETERS_ARGUMENT_YAML_H

#include <string>

// The configuration YAML entry that the engine reads as it reads the argument "-name=value": for
// a list parameter (parameterSets, cameraRotations, ...) the comma-separated pieces of the value
// as a sequence ("parameterSets: [slam-light, fast-vio]"; an empty value is an empty list), for any
// other name the value as one text, quoted where YAML would read it otherwise ("a: b", "#", "~").
// One line, without its line end. For programs that hand their arguments to the engine inside
// a configuration YAML.
std::string argumentAsYaml(const std::string& name, const std::string& value);

// Whether `name` is a list parameter, whose argument value is a comma-separated list.
bool isListParameter(const std::string& name);

#endif
