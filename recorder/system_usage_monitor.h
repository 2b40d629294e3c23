#ifndef QUORLIS_RECORDER_SYSTEM_USAGE_MONITOR_H
#define QUORLIS_RECORDER_SYSTEM_USAGE_MONITOR_H

#include <memory>
#include <ostream>

namespace recorder {

// CPU usage samples of a recording: of the whole machine, of the program's own process and of
// every process named ffmpeg, from the Linux proc file system. Not thread-safe: one thread (the
// recorder's event-file worker) calls sample.
class SystemUsageMonitor {
 public:
  static std::unique_ptr<SystemUsageMonitor> create();
  virtual ~SystemUsageMonitor() = default;

  // Writes one line of the event file when usages since the previous sample are known:
  // {"systemMetrics":{"cpu":{"processes":[{"name":"Quorlis SDK","usagePercent":12},
  // {"name":"FFmpeg","usagePercent":35}],"systemTotalUsagePercent":27}},"time":12.5} and flushes.
  // The first sample only takes the counters and writes nothing. A process seen for the first
  // time appears from its second sample on; one that has ended is skipped. Throws
  // std::invalid_argument or std::out_of_range ("stof") for proc files that do not read as
  // numbers, std::out_of_range for a stat line of fewer than 15 fields, and the errors of
  // util::runCommand when pgrep cannot be run.
  virtual void sample(std::ostream& output, double time) = 0;
};

}  // namespace recorder

#endif
