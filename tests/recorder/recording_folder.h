#ifndef QUORLIS_TESTS_RECORDER_RECORDING_FOLDER_H
#define QUORLIS_TESTS_RECORDER_RECORDING_FOLDER_H

// Reading a recording folder back: the lines of data.jsonl, files as bytes, and a usage monitor
// that writes a line per sample.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/system_usage_monitor.h"

namespace recorder_test {

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a file without their newlines; a last line without a newline is kept as well.
inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readBytes(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every line after the version line, parsed.
inline std::vector<nlohmann::json> readEventLines(const std::string& folder) {
  std::vector<nlohmann::json> values;
  const std::vector<std::string> lines = readLines(folder + "/data.jsonl");
  for (std::size_t i = 1; i < lines.size(); ++i) values.push_back(nlohmann::json::parse(lines[i]));
  return values;
}

// Writes {"systemMetrics":{"cpu":{"samples":n}},"time":t} per sample, or throws when told to.
class CountingMonitor : public recorder::SystemUsageMonitor {
 public:
  explicit CountingMonitor(bool failing = false) : failing_(failing) {}
  void sample(std::ostream& output, double time) override {
    if (failing_) throw std::runtime_error("proc files unreadable");
    nlohmann::json line{{"systemMetrics", {{"cpu", {{"samples", ++samples_}}}}}, {"time", time}};
    output << line.dump() << '\n';
    output.flush();
  }

 private:
  bool failing_;
  int samples_ = 0;
};

}  // namespace recorder_test

#endif
