#include "recorder/system_usage_monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "recorder/internal/system_usage_sources.h"
#include "util/files.h"
#include "util/process.h"
#include "util/strings.h"

namespace recorder {
namespace {

// Fields of /proc/<pid>/stat, numbered from 0 over the whole line: user and system time in
// clock ticks.
constexpr std::size_t kUserTimeField = 13;
constexpr std::size_t kSystemTimeField = 14;
// The fields from "state" on follow the parenthesised process name.
constexpr std::size_t kFirstFieldAfterName = 2;
// Place of the idle counter among the numbers of the aggregate "cpu" line of /proc/stat.
constexpr int kIdlePlace = 3;

// True when the whole text is a decimal integer that fits T.
template <class T>
bool parseWhole(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

// A percentage rounded half away from zero, kept within the 32-bit range (the counters of a
// process whose id was reused can give any value).
std::int32_t roundedPercent(double percent) {
  const double rounded = std::round(percent);
  if (!(rounded > -2147483648.0)) return INT32_MIN;
  if (!(rounded < 2147483647.0)) return INT32_MAX;
  return static_cast<std::int32_t>(rounded);
}

class SystemUsageMonitorImpl : public SystemUsageMonitor {
 public:
  explicit SystemUsageMonitorImpl(SystemUsageSources sources)
      : sources_(std::move(sources)),
        document_(nlohmann::json::parse(R"({"time": 0.0, "systemMetrics": {"cpu": {}}})")) {}

  void sample(std::ostream& output, double time) override {
    document_["time"] = time;
    nlohmann::json& cpu = document_["systemMetrics"]["cpu"];
    sampleSystemCpu(cpu);
    if (sampleProcesses(cpu)) {
      output << document_.dump() << "\n";
      output.flush();
    }
  }

 private:
  struct ProcessSample {
    float uptime = 0;      // seconds since boot at the sample
    float cpuSeconds = 0;  // user and system time of the process
  };

  void readTokens(const std::string& path) {
    text_ = util::readFile(path);
    tokens_.clear();
    util::splitString(text_, tokens_, ' ');
  }

  void sampleSystemCpu(nlohmann::json& cpu) {
    const std::string path = sources_.procRoot + "/stat";
    if (!util::fileExists(path)) return;
    text_ = util::readFile(path);
    line_ = text_.substr(0, text_.find('\n'));
    tokens_.clear();
    util::splitString(line_, tokens_, ' ');
    // 64-bit sums: the counters of a many-core machine pass 2^31 within days.
    std::int64_t total = 0;
    std::optional<std::int64_t> idle;
    int place = 0;
    for (std::size_t i = 1; i < tokens_.size(); ++i) {
      if (tokens_[i].empty()) continue;
      std::int64_t value = 0;
      if (!parseWhole(tokens_[i], value)) return;
      total += value;
      if (place == kIdlePlace) idle = value;
      ++place;
    }
    if (!idle) return;
    if (previousIdle_ && previousTotal_ && *previousTotal_ < total) {
      const float idleShare =
          static_cast<float>(*idle - *previousIdle_) / static_cast<float>(total - *previousTotal_);
      cpu["systemTotalUsagePercent"] = roundedPercent((1.0 - idleShare) * 100.0);
    }
    previousIdle_ = idle;
    previousTotal_ = total;
  }

  // The process ids to sample: the own process first, then every ffmpeg in pgrep's order.
  void listProcesses() {
    pids_.clear();
    pids_.push_back(static_cast<std::int32_t>(getpid()));
    text_ = sources_.runCommand({"pgrep", "ffmpeg"});
    tokens_.clear();
    util::splitString(text_, tokens_, '\n');
    for (const std::string& line : tokens_) {
      std::int32_t pid = 0;
      if (parseWhole(line, pid)) pids_.push_back(pid);
    }
  }

  // The user and system time of a stat line, counting the fields after the process name's closing
  // parenthesis so that a name with blanks does not shift them.
  float cpuTicks() {
    const std::size_t nameEnd = text_.rfind(')');
    std::size_t firstField = 0;
    if (nameEnd == std::string::npos) {
      line_ = text_;
    } else {
      line_ = text_.substr(std::min(nameEnd + 2, text_.size()));
      firstField = kFirstFieldAfterName;
    }
    tokens_.clear();
    util::splitString(line_, tokens_, ' ');
    return std::stof(tokens_.at(kUserTimeField - firstField)) +
           std::stof(tokens_.at(kSystemTimeField - firstField));
  }

  bool sampleProcesses(nlohmann::json& cpu) {
    const std::string uptimePath = sources_.procRoot + "/uptime";
    if (!util::fileExists(uptimePath)) return false;
    readTokens(uptimePath);
    const float uptime = std::stof(tokens_.at(0));
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    listProcesses();

    cpu["processes"] = nullptr;
    bool any = false;
    for (std::size_t k = 0; k < pids_.size(); ++k) {
      const std::string statPath = sources_.procRoot + "/" + std::to_string(pids_[k]) + "/stat";
      if (!util::fileExists(statPath)) continue;
      text_ = util::readFile(statPath);
      const float cpuSeconds = cpuTicks() / static_cast<float>(ticksPerSecond);
      const auto previous = previousProcesses_.find(pids_[k]);
      if (previous != previousProcesses_.end()) {
        const ProcessSample& before = previous->second;
        std::int32_t usage = 0;
        if (before.uptime < uptime) {
          const float cpuDelta = cpuSeconds - before.cpuSeconds;
          const float uptimeDelta = uptime - before.uptime;
          usage = roundedPercent(static_cast<double>(cpuDelta) * 100.0 /
                                 static_cast<double>(uptimeDelta));
        }
        cpu["processes"].push_back(
            {{"name", k == 0 ? "Quorlis SDK" : "FFmpeg"}, {"usagePercent", usage}});
        any = true;
      }
      previousProcesses_[pids_[k]] = {uptime, cpuSeconds};
    }
    return any;
  }

  const SystemUsageSources sources_;
  nlohmann::json document_;
  std::optional<std::int64_t> previousIdle_;
  std::optional<std::int64_t> previousTotal_;
  std::map<std::int32_t, ProcessSample> previousProcesses_;
  // Scratch reused by every sample.
  std::string text_;
  std::string line_;
  std::vector<std::string> tokens_;
  std::vector<std::int32_t> pids_;
};

}  // namespace

SystemUsageSources systemUsageSources() {
  SystemUsageSources sources;
  sources.runCommand = [](const std::vector<std::string>& arguments) {
    return util::runCommand(arguments, {0, 1});
  };
  return sources;
}

std::unique_ptr<SystemUsageMonitor> createSystemUsageMonitor(SystemUsageSources sources) {
  return std::make_unique<SystemUsageMonitorImpl>(std::move(sources));
}

std::unique_ptr<SystemUsageMonitor> SystemUsageMonitor::create() {
  return createSystemUsageMonitor(systemUsageSources());
}

}  // namespace recorder
