/*
 * Runs the enumeration parameters and options listed in two .def files through argument, YAML and
 * JSON input. Macros defined ahead of each include turn the enum entries into calls of
 * expectRoundTrips. That function builds a source with sourceOf, reads it into a default record
 * through applyAll or readOptions, and compares the member with the position of its name in
 * EnumValueNames. The counters at the end of both tests show that the lists really were expanded,
 * since an empty list would pass unnoticed.
 */
#include "parameters/parameter_enums.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/apply_parameters.h"
#include "parameters/command_line_parameters.h"
#include "tests/parameters/record_comparison.h"
#include "tests/parameters/source_helpers.h"
#include "tests/support/error_text.h"
#include "util/strings.h"

namespace {

using test_support::differingParameters;
using test_support::errorOf;

// The three kinds of configuration input.
enum class Input { ARGUMENTS, YAML, JSON };

const char* nameOf(Input input) {
  switch (input) {
    case Input::ARGUMENTS:
      return "arguments";
    case Input::YAML:
      return "YAML";
    case Input::JSON:
      return "JSON";
  }
  return "?";
}

std::unique_ptr<ParameterSource> sourceOf(Input input, const std::string& name,
                                          const std::string& value) {
  switch (input) {
    case Input::ARGUMENTS:
      return test_support::argumentSource({"-" + name + "=" + value});
    case Input::YAML:
      return test_support::yamlSource(name + ": " + value);
    case Input::JSON:
      // The value is quoted because a JSON source refuses members that are not strings; without
      // the quotes the number cases below would fail at parsing and not in the enum reader.
      return test_support::jsonSource("{\"" + name + "\": \"" + value + "\"}");
  }
  return nullptr;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

template <class Record>
using Reader = std::function<void(Record&, ParameterSource&)>;

// Supplies `name` with every value of `Enum`, written as its value name in upper, lower and mixed
// case, through every input, and reads it into a default record with `read`: the member takes the
// value whose number is the name's index in the table. With `differing` (the members that differ
// between two records), nothing else of the record changes. Numbers, in the value range or beyond
// it, and unknown names are refused with the readers' message.
template <class Record, class Enum>
void expectRoundTrips(
    const std::string& name, const std::function<Enum&(Record&)>& member,
    const Reader<Record>& read,
    const std::function<std::vector<std::string>(const Record&, const Record&)>& differing) {
  const auto& names = EnumValueNames<Enum>::names;
  for (const Input input : {Input::ARGUMENTS, Input::YAML, Input::JSON}) {
    SCOPED_TRACE(name + " from " + nameOf(input));
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string upper(names[i]);
      const std::string lower = lowerCase(upper);
      // A name such as ABC is tried as ABC, abc and Abc, so the lookup has to ignore case.
      for (const std::string& text : {upper, lower, upper.substr(0, 1) + lower.substr(1)}) {
        SCOPED_TRACE(text);
        // The record is fresh for each spelling, so a value left by the previous one cannot hide a
        // failed read.
        Record record;
        read(record, *sourceOf(input, name, text));
        const std::int32_t number = static_cast<std::int32_t>(member(record));
        EXPECT_EQ(number, static_cast<std::int32_t>(i));
        // An empty function means the caller has no way to compare whole records; the option test
        // passes nullptr and skips this check.
        if (differing) {
          Record expected;
          member(expected) = static_cast<Enum>(i);
          EXPECT_TRUE(differing(record, expected).empty());
        }
      }
    }
    const std::string count = std::to_string(names.size());
    // count is one past the last index: with four names it is 4, while 0 to 3 are indexes. Numbers
    // on both sides are refused, and so is a real name with one character added.
    for (const std::string& text : {std::string("0"), std::string("1"), count, std::string("-1"),
                                    std::string("bogus"), std::string(names[0]) + "_"}) {
      Record record;
      // The message carries the supplied text in upper case, so bogus is reported as BOGUS while
      // digits and signs stay as they are.
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { read(record, *sourceOf(input, name, text)); }),
                "Unknown parameter for " + name + ": " + util::toUpper(text));
    }
  }
}

// rejectUnused comes last, since it throws for names that nothing has read; a reader that skipped
// the parameter would fail here.
void applyAll(odometry::Parameters& record, ParameterSource& source) {
  applyParameters(record, source);
  source.rejectUnused();
}

void readOptions(CommandLineOptions& options, ParameterSource& source) {
  options.read(source);
  source.rejectUnused();
}

TEST(EnumerationParameters, EveryValueRoundTripsThroughEveryReader) {
  int enumerations = 0;
// The group macro opens a block that the end macro closes, so groupOf is a separate accessor in
// each group and the enum entries between them reach their member through it.
#define QUORLIS_PARAMETER_GROUP(group, Type)                                   \
  {                                                                            \
    const auto groupOf = [](odometry::Parameters& record) -> odometry::Type& { \
      return record.group;                                                     \
    };
#define QUORLIS_PARAMETER_GROUP_END() }
#define QUORLIS_PARAMETER(number, name, kind, defaultValue)
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values)                     \
  expectRoundTrips<odometry::Parameters, odometry::Type>(                                    \
      #name,                                                                                 \
      [&](odometry::Parameters& record) -> odometry::Type& { return groupOf(record).name; }, \
      applyAll, differingParameters);                                                        \
  ++enumerations;
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"
  EXPECT_EQ(enumerations, 18);
}

// Options are read under their name and their alias; the help's default text names the value an
// option starts at.
TEST(EnumerationOptions, EveryValueRoundTripsUnderNameAndAlias) {
  int enumerations = 0;
// maybe_unused is needed because a group without enumeration options leaves its accessor uncalled.
#define QUORLIS_OPTION_GROUP(group, Type) \
  {                                       \
    [[maybe_unused]] const auto groupOf = \
        [](CommandLineOptions& options) -> CommandLineOptions::Type& { return options.group; };
#define QUORLIS_OPTION_GROUP_END() }
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help)
// An option with an empty alias is tested under its name alone. at() throws if the starting value
// has no entry in the name table, so a default outside the table fails the test instead of reading
// past its end.
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help)                     \
  {                                                                                           \
    const std::function<CommandLineOptions::Type&(CommandLineOptions&)> member =              \
        [&](CommandLineOptions& options) -> CommandLineOptions::Type& {                       \
      return groupOf(options).name;                                                           \
    };                                                                                        \
    for (const std::string supplied : {#name, alias}) {                                       \
      if (!supplied.empty()) {                                                                \
        expectRoundTrips<CommandLineOptions, CommandLineOptions::Type>(supplied, member,      \
                                                                       readOptions, nullptr); \
      }                                                                                       \
    }                                                                                         \
    CommandLineOptions defaults;                                                              \
    const auto start = static_cast<std::size_t>(member(defaults));                            \
    EXPECT_EQ(EnumValueNames<CommandLineOptions::Type>::names.at(start), defaultText);        \
    ++enumerations;                                                                           \
  }
#include "codegen/command_line_options.def"
  EXPECT_EQ(enumerations, 3);
}

}  // namespace
