// The command lines of the runner programs and files read whole.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "tools/runner/euroc_runner.h"
#include "tools/runner/internal/csv_rows.h"

namespace euroc {

// Every leading dash is dropped, so "--name=3" equals "-name=3", and a name without a value means
// "true". A lone "-" counts as positional.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() > 1 && argument[0] == '-') {
      const std::size_t name = argument.find_first_not_of('-');
      const std::string body = name == std::string::npos ? "" : argument.substr(name);
      // Only the first equals sign splits, so "-a=b=c" gives a the value "b=c"; "-=3" and "--"
      // have no name and are refused.
      const std::size_t equals = body.find('=');
      if (body.empty() || equals == 0) refuse("argument " + argument + ": expected -name=value");
      if (equals == std::string::npos) {
        line.overrides.emplace_back(body, "true");
      } else {
        line.overrides.emplace_back(body.substr(0, equals), body.substr(equals + 1));
      }
    } else {
      line.positional.push_back(argument);
    }
  }
  return line;
}

// Removes what it returns, so the entries left in overrides can go on to the configuration without
// the program's own options. Repeated names come back in their order, for the caller to judge.
std::vector<std::string> takeEntries(std::vector<std::pair<std::string, std::string>>& overrides,
                                     const std::string& name) {
  std::vector<std::string> values;
  for (auto entry = overrides.begin(); entry != overrides.end();) {
    if (entry->first == name) {
      values.push_back(entry->second);
      entry = overrides.erase(entry);
    } else {
      ++entry;
    }
  }
  return values;
}

// Searches the YAML as plain text, at its very start or right after a newline, so an indented or
// commented-out name does not count.
bool configurationNames(const std::string& yaml,
                        const std::vector<std::pair<std::string, std::string>>& overrides,
                        const std::string& name) {
  return std::any_of(overrides.begin(), overrides.end(),
                     [&](const auto& entry) { return entry.first == name; }) ||
         yaml.rfind(name + ":", 0) == 0 || yaml.find("\n" + name + ":") != std::string::npos;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(path.string() + ": cannot open file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) refuse(path.string() + ": read error");
  return text.str();
}

// The program's own status passes through; an exception becomes a line on stderr and status 1.
int runGuarded(const char* name, int (*program)(int, char**), int argc, char** argv) {
  try {
    return program(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  }
  return 1;
}

}  // namespace euroc
