#ifndef QUORLIS_RECORDER_INTERNAL_SYSTEM_USAGE_SOURCES_H
#define QUORLIS_RECORDER_INTERNAL_SYSTEM_USAGE_SOURCES_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recorder/system_usage_monitor.h"

namespace recorder {

// Where a usage monitor reads from (tests give a fake proc tree and command runner).
struct SystemUsageSources {
  std::string procRoot = "/proc";
  // Runs a program from its argument vector and returns its standard output; pgrep's exit status
  // 1 ("no process matched") is not an error.
  std::function<std::string(const std::vector<std::string>&)> runCommand;
};

// The real sources: /proc and util::runCommand.
SystemUsageSources systemUsageSources();

std::unique_ptr<SystemUsageMonitor> createSystemUsageMonitor(SystemUsageSources sources);

}  // namespace recorder

#endif
