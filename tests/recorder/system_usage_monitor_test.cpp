#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include "recorder/internal/system_usage_sources.h"
#include "recorder/system_usage_monitor.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace {

using test_support::errorOf;
using test_support::TemporaryDirectory;

const long kTicks = sysconf(_SC_CLK_TCK);
const int kOwnPid = static_cast<int>(getpid());
constexpr int kFfmpegPid = 4242;

// A proc tree in a temporary folder and a pgrep whose output the test sets.
class FakeProc {
 public:
  FakeProc() {
    recorder::SystemUsageSources sources;
    sources.procRoot = dir_.path();
    sources.runCommand = [this](const std::vector<std::string>& arguments) {
      commands_.push_back(arguments);
      return pgrepOutput;
    };
    monitor_ = recorder::createSystemUsageMonitor(sources);
  }

  // The aggregate cpu line of /proc/stat with these counters, and a per-CPU line after it.
  void setCpu(const std::string& counters) {
    dir_.write("stat", "cpu  " + counters + "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5\n");
  }
  void setUptime(const std::string& seconds) { dir_.write("uptime", seconds + " 12.34\n"); }
  // A /proc/<pid>/stat line with this process name and user and system time in clock ticks.
  void setProcess(int pid, const std::string& name, long userTicks, long systemTicks) {
    dir_.write(std::to_string(pid) + "/stat",
               std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194560 100 0 0 0 " +
                   std::to_string(userTicks) + " " + std::to_string(systemTicks) +
                   " 0 0 20 0 1 0 50 1000 100 18446744073709551615\n");
  }
  void writeRaw(const std::string& relative, const std::string& text) {
    dir_.write(relative, text);
  }
  void remove(const std::string& relative) { std::filesystem::remove_all(dir_ / relative); }

  // What one sample writes.
  std::string sample(double time) {
    std::ostringstream output;
    monitor_->sample(output, time);
    return output.str();
  }

  std::string pgrepOutput;
  const std::vector<std::vector<std::string>>& commands() const { return commands_; }

 private:
  TemporaryDirectory dir_;
  std::vector<std::vector<std::string>> commands_;
  std::unique_ptr<recorder::SystemUsageMonitor> monitor_;
};

TEST(SystemUsageMonitor, TheDocumentedLine) {
  FakeProc proc;
  proc.pgrepOutput = std::to_string(kFfmpegPid) + "\n";
  proc.setCpu("100 0 100 800 0 0 0 0 0 0");
  proc.setUptime("100.00");
  proc.setProcess(kOwnPid, "recorder_tests", 0, 0);
  proc.setProcess(kFfmpegPid, "ffmpeg", 0, 0);
  EXPECT_EQ(proc.sample(2.5), "");

  // 10 s later: 27 of 100 ticks busy, 1.2 s of own CPU time, 3.5 s of ffmpeg's.
  proc.setCpu("110 0 117 873 0 0 0 0 0 0");
  proc.setUptime("110.00");
  proc.setProcess(kOwnPid, "recorder_tests", kTicks, kTicks * 2 / 10);
  proc.setProcess(kFfmpegPid, "ffmpeg", kTicks * 3, kTicks / 2);
  EXPECT_EQ(proc.sample(12.5),
            "{\"systemMetrics\":{\"cpu\":{\"processes\":[{\"name\":\"Quorlis SDK\","
            "\"usagePercent\":12},{\"name\":\"FFmpeg\",\"usagePercent\":35}],"
            "\"systemTotalUsagePercent\":27}},\"time\":12.5}\n");
  ASSERT_EQ(proc.commands().size(), 2u);
  EXPECT_EQ(proc.commands()[0], (std::vector<std::string>{"pgrep", "ffmpeg"}));
}

TEST(SystemUsageMonitor, CountersPast32Bits) {
  FakeProc proc;
  proc.setUptime("100");
  proc.setProcess(kOwnPid, "recorder_tests", 0, 0);
  proc.setCpu("3000000000 0 1000000000 4000000000 0 0 0 0 0 0");
  proc.sample(1);
  proc.setUptime("101");
  proc.setCpu("3000000030 0 1000000030 4000000040 0 0 0 0 0 0");
  const nlohmann::json line = nlohmann::json::parse(proc.sample(2));
  EXPECT_EQ(line["systemMetrics"]["cpu"]["systemTotalUsagePercent"], 60);
}

TEST(SystemUsageMonitor, ProcessesComeAndGo) {
  FakeProc proc;
  proc.setCpu("1 1 1 1");
  proc.setUptime("100");
  proc.setProcess(kOwnPid, "recorder_tests", 0, 0);
  proc.sample(1);

  // No ffmpeg running (pgrep prints nothing): only the own process.
  proc.setUptime("101");
  proc.setProcess(kOwnPid, "recorder_tests", kTicks / 2, 0);
  nlohmann::json line = nlohmann::json::parse(proc.sample(2));
  EXPECT_EQ(line["systemMetrics"]["cpu"]["processes"].dump(),
            "[{\"name\":\"Quorlis SDK\",\"usagePercent\":50}]");
  // The cpu counters did not grow: the old system value stays.
  EXPECT_FALSE(line["systemMetrics"]["cpu"].contains("systemTotalUsagePercent"));

  // Two ffmpeg processes appear (one with a blank in its name); lines that are not numbers are
  // skipped. They show from their second sample on.
  proc.pgrepOutput = "4242\nnot a pid\n4343\n";
  proc.setProcess(4242, "ffmpeg", 100, 0);
  proc.setProcess(4343, "ffmpeg worker", 200, 0);
  proc.setUptime("102");
  line = nlohmann::json::parse(proc.sample(3));
  EXPECT_EQ(line["systemMetrics"]["cpu"]["processes"].size(), 1u);

  proc.setUptime("104");
  proc.setProcess(4242, "ffmpeg", 100 + kTicks, 0);
  proc.setProcess(4343, "ffmpeg worker", 200, kTicks);
  line = nlohmann::json::parse(proc.sample(4));
  EXPECT_EQ(line["systemMetrics"]["cpu"]["processes"].dump(),
            "[{\"name\":\"Quorlis SDK\",\"usagePercent\":0},"
            "{\"name\":\"FFmpeg\",\"usagePercent\":50},{\"name\":\"FFmpeg\",\"usagePercent\":50}]");

  // One ffmpeg has ended: skipped. Uptime that did not grow gives 0.
  proc.remove("4242");
  proc.setProcess(4343, "ffmpeg worker", 200, 5 * kTicks);
  line = nlohmann::json::parse(proc.sample(5));
  EXPECT_EQ(line["systemMetrics"]["cpu"]["processes"].dump(),
            "[{\"name\":\"Quorlis SDK\",\"usagePercent\":0},"
            "{\"name\":\"FFmpeg\",\"usagePercent\":0}]");
  EXPECT_EQ(line["time"], 5.0);
}

TEST(SystemUsageMonitor, MissingAndBrokenProcFiles) {
  FakeProc proc;
  proc.setUptime("100");
  proc.setProcess(kOwnPid, "recorder_tests", 0, 0);
  // No /proc/stat: no system value, the processes still count.
  proc.sample(1);
  proc.setUptime("101");
  EXPECT_EQ(proc.sample(2),
            "{\"systemMetrics\":{\"cpu\":{\"processes\":[{\"name\":\"Quorlis SDK\","
            "\"usagePercent\":0}]}},\"time\":2.0}\n");

  // A counter that is not a number: no system value, the previous counters stay.
  proc.setCpu("1 2 3 4");
  proc.sample(3);
  proc.setCpu("1 2 x 9");
  proc.sample(4);
  proc.setCpu("11 2 3 4");
  const nlohmann::json line = nlohmann::json::parse(proc.sample(5));
  EXPECT_EQ(line["systemMetrics"]["cpu"]["systemTotalUsagePercent"], 100);

  // No /proc/uptime: no line.
  proc.remove("uptime");
  EXPECT_EQ(proc.sample(6), "");

  // Errors of the number conversions reach the caller.
  proc.setUptime("soon");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { proc.sample(7); }), "stof");
  proc.writeRaw("uptime", "");
  EXPECT_THROW(proc.sample(8), std::out_of_range);
  proc.setUptime("110");
  proc.writeRaw(std::to_string(kOwnPid) + "/stat",
                std::to_string(kOwnPid) + " (recorder_tests) S 1 1 1 0 -1 4194560 100 0 0 0 7\n");
  EXPECT_THROW(proc.sample(9), std::out_of_range);
}

double processCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The monitor's window runs from somewhere inside the first sample call to somewhere inside the
// second; the process's own clocks read around both calls bound what it can report, however long
// a loaded machine holds the test between the calls.
TEST(SystemUsageMonitor, RealProcWhileSpinning) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto monitor = recorder::SystemUsageMonitor::create();
  std::ostringstream first;
  const auto beforeFirst = Clock::now();
  const double cpuBeforeFirst = processCpuSeconds();
  monitor->sample(first, 1.0);
  const double cpuAfterFirst = processCpuSeconds();
  const auto afterFirst = Clock::now();
  EXPECT_EQ(first.str(), "");
  volatile std::uint64_t spin = 0;
  while (Clock::now() - afterFirst < std::chrono::milliseconds(900)) spin = spin + 1;
  std::this_thread::sleep_until(afterFirst + std::chrono::seconds(1));
  std::ostringstream second;
  const auto beforeSecond = Clock::now();
  const double cpuBeforeSecond = processCpuSeconds();
  monitor->sample(second, 2.0);
  const double cpuAfterSecond = processCpuSeconds();
  const auto afterSecond = Clock::now();
  const double lowest =
      100.0 * (cpuBeforeSecond - cpuAfterFirst) / seconds(afterSecond - beforeFirst);
  const double highest =
      100.0 * (cpuAfterSecond - cpuBeforeFirst) / seconds(beforeSecond - afterFirst);

  const nlohmann::json line = nlohmann::json::parse(second.str());
  const nlohmann::json& own = line["systemMetrics"]["cpu"]["processes"][0];
  EXPECT_EQ(own["name"], "Quorlis SDK");
  const int usage = own["usagePercent"].get<int>();
  // /proc counts CPU time and uptime in hundredths of a second.
  constexpr double kTickSlack = 3.0;
  EXPECT_GE(usage, lowest - kTickSlack);
  EXPECT_LE(usage, highest + kTickSlack);
  EXPECT_LE(usage, 100);
  EXPECT_TRUE(line["systemMetrics"]["cpu"].contains("systemTotalUsagePercent"));
}

}  // namespace
