#ifndef QUORLIS_UTIL_PROFILER_H
#define QUORLIS_UTIL_PROFILER_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

// A named, thread-safe registry of timing samples in milliseconds, keyed by sample name.
//
// For every name it keeps the latest sample and a running sum and count. With sample histories
// (keepSamples) it also keeps every sample and a per-frame total, from which quantiles are
// reported. nextFrame(), called by the module that owns the profiler, turns sums into per-frame
// averages. Data only accumulates; there is no reset.
class Profiler {
 public:
  // Measures the steady-clock time from its creation to its destruction and records it, once,
  // under "group|name" (or "name" for an empty group).
  class Timer {
   public:
    // Starts without taking the profiler's mutex. `profiler` must not be null and must outlive
    // the timer.
    Timer(Profiler* profiler, const std::string& name, const std::string& group);
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

   private:
    std::chrono::steady_clock::time_point start_;
    std::string name_;
    std::string group_;
    Profiler* profiler_;
  };

  Profiler(const std::string& name, bool keepSamples);

  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  const std::string& name() const { return name_; }

  void addSample(const std::string& name, double milliseconds);

  // Counts one frame; with sample histories, starts a new per-frame total for every name.
  void nextFrame();

  // True once a sample was recorded.
  bool hasReportData() const;
  // True once a sample was recorded and a frame was counted.
  bool hasFrameData() const;

  // A timer on this profiler, started while the profiler's mutex is held.
  Timer timer(const std::string& name, const std::string& group);

  // Text reports; names are listed in ascending byte order, each data line begins with "\n" and
  // the text has no final newline.
  std::string printPreviousTimings() const;
  std::string printPerFrameAverages() const;
  std::string printPerCallAverages() const;
  // Sums per group, where a name "group|rest" belongs to "group" and other names to "Ungroupped".
  std::string printTotals(bool inSeconds) const;
  // Quantiles of the per-frame totals when frames were counted, else of the single samples.
  // Needs sample histories. A fraction outside [0, 1] throws "Quorlis error: x:200".
  std::string printQuantiles(const std::vector<double>& fractions) const;

 private:
  struct Total {
    double sum = 0.0;
    double count = 0.0;
  };

  std::unordered_map<std::string, double> latest_;
  std::unordered_map<std::string, Total> totals_;
  std::unordered_map<std::string, std::vector<double>> perCallSamples_;
  std::unordered_map<std::string, std::vector<double>> perFrameSums_;
  double frames_ = 0.0;
  mutable std::mutex mutex_;
  const bool keepSamples_;
  const std::string name_;
};

// A timer on the profiler in `slot`, recording when released; null when the slot is empty.
std::unique_ptr<Profiler::Timer> startTimer(const std::unique_ptr<Profiler>& slot,
                                            const std::string& name, const std::string& group);

// Process-wide profilers, read by the engine's timing points. They stay empty (and timing costs
// only the test of the slot) unless createGlobalProfilers() fills them; they are destroyed at
// program exit.
extern std::unique_ptr<Profiler> vioFunctionsProfiler;    // "VIO functions"
extern std::unique_ptr<Profiler> vioTotalProfiler;        // "VIO total"
extern std::unique_ptr<Profiler> extraProfiler;           // "Extra (overlapping)"
extern std::unique_ptr<Profiler> slamProfiler;            // "SLAM"
extern std::unique_ptr<Profiler> reconstructionProfiler;  // "Reconstruction"
extern std::unique_ptr<Profiler> autoExposureProfiler;    // "Auto exposure"
extern std::unique_ptr<Profiler> vpsProfiler;             // "VPS"

// Fills the process-wide slots, in the order above, with new profilers; profilers already in them
// are destroyed. Not thread-safe against timing points that read the slots.
void createGlobalProfilers(bool keepSamples);

}  // namespace util

#endif
