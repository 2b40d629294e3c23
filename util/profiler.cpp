/*
 * Collects named durations in milliseconds and formats them as text reports. A Timer takes the
 * clock when it is built and hands the elapsed time to addSample when it is destroyed; nextFrame
 * marks the frame borders that the per-frame figures rely on. Samples, frame marks and reports
 * share one set of maps under one mutex, so a report sees a consistent state. The global profilers
 * stay null until createGlobalProfilers runs, and startTimer accepts a null slot.
 */
#include "util/profiler.h"

#include <algorithm>
#include <cstddef>
#include <iomanip>
#include <map>
#include <sstream>
#include <utility>

#include "util/errors.h"

namespace util {
namespace {

constexpr int kLabelWidth = 35;
constexpr const char* kColumnGap = "   ";
constexpr const char* kUngrouped = "Ungroupped";

// Default stream notation: general, 6 significant digits.
std::string general(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

// Starts a data line with `label` right-aligned in the label column.
void writeLabel(std::ostream& out, const std::string& label) {
  // The width applies to the next insertion only, so whatever the caller writes afterwards is not
  // padded. A label longer than the column is written in full and pushes its line to the right.
  out << "\n" << std::setw(kLabelWidth) << label;
}

// Copies the map, because an unordered map has no dependable order and report lines should not
// change places between calls. The copy also lets a caller modify the values without touching the
// profiler. It takes no lock, so the caller must already hold the mutex.
template <class Value>
std::map<std::string, Value> sortedByName(const std::unordered_map<std::string, Value>& map) {
  return std::map<std::string, Value>(map.begin(), map.end());
}

}  // namespace

std::unique_ptr<Profiler> vioFunctionsProfiler;
std::unique_ptr<Profiler> vioTotalProfiler;
std::unique_ptr<Profiler> extraProfiler;
std::unique_ptr<Profiler> slamProfiler;
std::unique_ptr<Profiler> reconstructionProfiler;
std::unique_ptr<Profiler> autoExposureProfiler;
std::unique_ptr<Profiler> vpsProfiler;

// A second call destroys the earlier profilers with their samples. Timers hold plain pointers to
// their profiler, so none may still be running at that point.
void createGlobalProfilers(bool keepSamples) {
  vioFunctionsProfiler = std::make_unique<Profiler>("VIO functions", keepSamples);
  vioTotalProfiler = std::make_unique<Profiler>("VIO total", keepSamples);
  extraProfiler = std::make_unique<Profiler>("Extra (overlapping)", keepSamples);
  slamProfiler = std::make_unique<Profiler>("SLAM", keepSamples);
  reconstructionProfiler = std::make_unique<Profiler>("Reconstruction", keepSamples);
  autoExposureProfiler = std::make_unique<Profiler>("Auto exposure", keepSamples);
  vpsProfiler = std::make_unique<Profiler>("VPS", keepSamples);
}

Profiler::Timer::Timer(Profiler* profiler, const std::string& name, const std::string& group)
    : start_(std::chrono::steady_clock::now()), name_(name), group_(group), profiler_(profiler) {}

// Records the sample by locking the profiler's mutex, which is not recursive: a timer must not end
// on a thread that already holds it, and the profiler must outlive the timer.
Profiler::Timer::~Timer() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start_);
  // The cast comes before the division to keep the fraction: 2500000 ns gives 2.5 ms.
  const double milliseconds = static_cast<double>(elapsed.count()) / 1000000;
  // The bar joins group and name into one key, which printTotals takes apart again.
  profiler_->addSample(group_.empty() ? name_ : group_ + "|" + name_, milliseconds);
}

Profiler::Profiler(const std::string& name, bool keepSamples)
    : keepSamples_(keepSamples), name_(name) {}

// Two samples of 2 and 3 ms under one name in the same frame leave 3 as the latest value, a sum of
// 5 with count 2, per-call samples {2, 3} and a per-frame entry of 5.
void Profiler::addSample(const std::string& name, double milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  latest_[name] = milliseconds;
  Total& total = totals_[name];
  total.sum += milliseconds;
  total.count += 1;
  if (!keepSamples_) return;
  perCallSamples_[name].push_back(milliseconds);
  // A name's per-frame list starts with the frame of its first sample.
  auto frameSums = perFrameSums_.try_emplace(name, std::vector<double>{0.0}).first;
  frameSums->second.back() += milliseconds;
}

void Profiler::nextFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_ += 1.0;
  if (!keepSamples_) return;
  // Opens a new sum for each name known so far, so a name that is not timed in a frame keeps a 0
  // for it.
  for (auto& entry : perFrameSums_) entry.second.push_back(0.0);
}

bool Profiler::hasReportData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !latest_.empty();
}

bool Profiler::hasFrameData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !latest_.empty() && frames_ > 0;
}

Profiler::Timer Profiler::timer(const std::string& name, const std::string& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is released on return, before the timer can end and ask for the same mutex.
  return Timer(this, name, group);
}

std::string Profiler::printPreviousTimings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "Previous timings [ms]:";
  double total = 0.0;
  for (const auto& [name, milliseconds] : sortedByName(latest_)) {
    writeLabel(out, name);
    out << kColumnGap << milliseconds;
    // The latest values may come from different frames, so this total need not describe a single
    // frame.
    total += milliseconds;
  }
  writeLabel(out, "TOTAL");
  out << kColumnGap << total;
  return out.str();
}

std::string Profiler::printPerFrameAverages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "Per-frame average timings [ms]:\nFrame count: " << frames_;
  double total = 0.0;
  if (frames_ > 0) {
    for (const auto& [name, sums] : sortedByName(totals_)) {
      // Divides by frames and not by calls: 30 ms in 20 calls over 10 frames gives 3 ms here and
      // 1.5 ms in printPerCallAverages.
      const double average = sums.sum / frames_;
      writeLabel(out, name);
      out << kColumnGap << average;
      total += average;
    }
  }
  writeLabel(out, "TOTAL");
  out << kColumnGap << total;
  return out.str();
}

std::string Profiler::printPerCallAverages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "Per-call average timings [ms]:";
  double total = 0.0;
  for (const auto& [name, sums] : sortedByName(totals_)) {
    if (!(sums.count > 0)) continue;
    const double average = sums.sum / sums.count;
    writeLabel(out, name);
    out << kColumnGap << average << " = " << sums.sum << " / " << sums.count;
    // The total adds up the averages without weighting them by their call counts.
    total += average;
  }
  writeLabel(out, "TOTAL");
  out << kColumnGap << total;
  return out.str();
}

std::string Profiler::printTotals(bool inSeconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const double scale = inSeconds ? 0.001 : 1.0;

  // group -> shown name -> sum in milliseconds
  std::map<std::string, std::map<std::string, double>> groups;
  for (const auto& [name, sums] : totals_) {
    if (!(sums.count > 0)) continue;
    // Splits at the first bar, so "a|b|c" is shown as "b|c" in group "a". An ungrouped name that
    // contains a bar is split in the same way.
    const std::size_t bar = name.find('|');
    if (bar == std::string::npos) {
      groups[kUngrouped][name] = sums.sum;
    } else {
      groups[name.substr(0, bar)][name.substr(bar + 1)] = sums.sum;
    }
  }

  std::ostringstream out;
  out << "Total timings [" << (inSeconds ? "s" : "ms") << "]:";
  for (const auto& [group, names] : groups) {
    double groupTotal = 0.0;
    // The group sum has to be complete before the lines are written, as each line shows its share
    // of it: 30 ms of 120 ms prints 25.00 %.
    for (const auto& entry : names) groupTotal += entry.second;
    out << "\n";
    writeLabel(out, "[" + group + "]");
    for (const auto& [shownName, sum] : names) {
      // The guard avoids dividing by zero when the whole group took no measurable time.
      const double share = groupTotal > 0 ? 100 * sum / groupTotal : 0.0;
      writeLabel(out, shownName);
      out << kColumnGap << fixed(scale * sum, 1) << kColumnGap << fixed(share, 2) << " %";
    }
    writeLabel(out, group);
    out << " total" << kColumnGap << fixed(scale * groupTotal, 1);
  }
  return out.str();
}

std::string Profiler::printQuantiles(const std::vector<double>& fractions) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!keepSamples_) return "Quantile computation not enabled.";

  // Until nextFrame has run once there are no frame borders, so the single calls are ranked
  // instead.
  const bool perFrame = frames_ > 0;
  std::ostringstream out;
  out << (perFrame ? "Per-frame timing quantiles [ms]:" : "Per-call timing quantiles [ms]:");
  for (auto& [name, samples] : sortedByName(perFrame ? perFrameSums_ : perCallSamples_)) {
    if (samples.empty()) continue;
    // Sorts the copy made by sortedByName; the stored lists keep their recording order.
    std::sort(samples.begin(), samples.end());
    const std::size_t count = samples.size();
    writeLabel(out, name);
    for (double fraction : fractions) {
      // Checked before the conversion below, which is undefined for a negative value; NaN fails
      // the comparison as well.
      checkConsistency(fraction >= 0 && fraction <= 1, 200);
      // Picks an existing sample by rounding the position down, without interpolation: with 4
      // samples, 0.5 gives 1.5 and so index 1, while 1.0 gives the last index, 3.
      const auto index = static_cast<std::size_t>(static_cast<double>(count - 1) * fraction);
      checkConsistency(index < count, 202);
      writeLabel(out, general(100 * fraction));
      out << "%:" << kColumnGap << samples[index];
    }
  }
  return out.str();
}

std::unique_ptr<Profiler::Timer> startTimer(const std::unique_ptr<Profiler>& slot,
                                            const std::string& name, const std::string& group) {
  // With no profiler the caller gets a null pointer, whose destruction records nothing, so timed
  // code needs no check of its own.
  if (!slot) return nullptr;
  // Direct initialisation from the returned prvalue: the timer is neither copied nor moved.
  return std::unique_ptr<Profiler::Timer>(new Profiler::Timer(slot->timer(name, group)));
}

}  // namespace util
