/*
 * Builds parameter sources from short literals in tests: each helper creates a source, feeds it
 * one input through the matching parser and hands ownership to the caller.
 */
#ifndef QUORLIS_TESTS_PARAMETERS_SOURCE_HELPERS_H
#define QUORLIS_TESTS_PARAMETERS_SOURCE_HELPERS_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_source.h"

namespace test_support {

// An argument vector with a program name in front, as main() receives it.
class Arguments {
 public:
  Arguments(std::initializer_list<std::string> entries) : texts_{"program"} {
    texts_.insert(texts_.end(), entries.begin(), entries.end());
    // Pointers are taken only once all texts are in place, because growing the vector could move
    // the strings and leave earlier pointers dangling. They stay valid only while this object and
    // its texts live.
    for (const std::string& text : texts_) pointers_.push_back(text.c_str());
  }
  // Includes the program name, so two entries give 3.
  int count() const { return static_cast<int>(pointers_.size()); }
  const char* const* vector() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
};

inline std::unique_ptr<ParameterSource> argumentSource(std::initializer_list<std::string> entries) {
  auto source = std::make_unique<ParameterSource>();
  Arguments arguments(entries);
  source->parseArguments(arguments.count(), arguments.vector());
  return source;
}

inline std::unique_ptr<ParameterSource> yamlSource(const std::string& text) {
  auto source = std::make_unique<ParameterSource>();
  std::istringstream stream(text);
  source->parseYaml(stream);
  return source;
}

inline std::unique_ptr<ParameterSource> jsonSource(const std::string& text) {
  auto source = std::make_unique<ParameterSource>();
  std::istringstream stream(text);
  source->parseJson(stream);
  return source;
}

}  // namespace test_support

#endif
