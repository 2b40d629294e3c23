// quorlis_demo -h: before the option table's own help, the usage of the program, the long name of
// every option the table shows by its alias, and a word on every general setting (which the
// replay acts on, which are only accepted); the table itself follows whole.

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_output.h"

namespace {

struct Option {
  std::string name;
  std::string alias;
  bool general;
};

std::vector<Option> options() {
  std::vector<Option> all;
  bool general = false;
#define QUORLIS_OPTION_GROUP(member, Type) general = std::string(#member) == "general";
#define QUORLIS_OPTION_GROUP_END()
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help) \
  all.push_back({#name, alias, general});
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) \
  all.push_back({#name, alias, general});
#include "codegen/command_line_options.def"
  return all;
}

test_support::ProgramOutput runDemo(const std::string& arguments) {
  return test_support::runCommand(std::string(QUORLIS_DEMO_PROGRAM) + " " + arguments + " 2>&1");
}

// Whether `text` names the option `-name` as a whole word.
bool names(const std::string& text, const std::string& name) {
  const std::string flag = "-" + name;
  for (std::size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
    const char next = at + flag.size() < text.size() ? text[at + flag.size()] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(next))) return true;
  }
  return false;
}

TEST(QuorlisDemoHelpTest, SaysWhatTheTableLeavesOutAndThenPrintsIt) {
  for (const char* help : {"-h", "-help", "--help", "-h=1 -useSlam=true"}) {
    const test_support::ProgramOutput run = runDemo(help);
    ASSERT_EQ(run.status, 0) << help << ":\n" << run.output;
    const std::size_t table = run.output.find("Supported arguments\n");
    ASSERT_NE(table, std::string::npos) << help << ":\n" << run.output;
    const std::string before = run.output.substr(0, table);
    EXPECT_EQ(before.rfind("usage: quorlis_demo [--config FILE.yaml] [-name=value ...]\n", 0), 0u)
        << help;
    for (const Option& option : options()) {
      if (!option.alias.empty()) {
        EXPECT_NE(before.find("-" + option.alias + " is -" + option.name), std::string::npos)
            << option.name;
      }
      // The viewer, visualisation and post-processing settings are named as a range.
      if (option.general) {
        EXPECT_TRUE(names(before, option.name)) << option.name;
      }
    }
    EXPECT_TRUE(names(before, "demo") && names(before, "randomSeed"));
    EXPECT_NE(before.find("codegen/parameter_definitions.def"), std::string::npos);
    // The table ends with its own last lines.
    EXPECT_NE(run.output.find("... or any of the values in codegen/parameter_definitions\n", table),
              std::string::npos);
  }
  // Without -h there is no help.
  const test_support::ProgramOutput plain = runDemo("-useSlam=true");
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output.find("usage:"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("slam.useSlam = true"), std::string::npos) << plain.output;
}

}  // namespace
