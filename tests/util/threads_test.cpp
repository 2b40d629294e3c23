/*
 * Names and pins short-lived threads, then reads the result back from the system instead of
 * trusting the call. Each change happens inside onNewThread, which joins before it returns, so
 * lambdas may capture locals by reference.
 */
#include "util/threads.h"

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// Runs `body` on a fresh thread so that naming and pinning do not leak into the test runner.
void onNewThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

std::string currentThreadName() {
  // Linux thread names hold 15 characters plus the terminating zero.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

std::set<int> currentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Thread id 0 means the calling thread, so this must run on the thread that was pinned.
  sched_getaffinity(0, sizeof(set), &set);
  std::set<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
  }
  return cpus;
}

TEST(SetThreadName, CutsToFifteenCharacters) {
  onNewThread([] {
    util::setThreadName("vio");
    EXPECT_EQ(currentThreadName(), "vio");
    // pthread_setname_np rejects a longer name instead of shortening it, so the cut has to come
    // first.
    util::setThreadName("mapperOutputThread");
    EXPECT_EQ(currentThreadName(), "mapperOutputThr");
    util::setThreadName("");
    EXPECT_EQ(currentThreadName(), "mapperOutputThr");
  });
}

TEST(SetThreadCpuAffinity, PinsToTheListedCpus) {
  const std::set<int> available = currentAffinity();
  ASSERT_FALSE(available.empty());
  // CPU 0 may be outside the allowed set, for example in a container, so the first permitted one
  // is used.
  const int first = *available.begin();
  onNewThread([&] {
    util::setThreadCpuAffinity(std::to_string(first));
    EXPECT_EQ(currentAffinity(), std::set<int>{first});
  });
  onNewThread([&] {
    util::setThreadCpuAffinity(std::to_string(first) +
                               ",5000,-3");  // out-of-range numbers are ignored
    EXPECT_EQ(currentAffinity(), std::set<int>{first});
  });
  if (available.size() >= 2) {
    const int second = *std::next(available.begin());
    onNewThread([&] {
      util::setThreadCpuAffinity(std::to_string(first) + "," + std::to_string(second));
      EXPECT_EQ(currentAffinity(), (std::set<int>{first, second}));
    });
  }
}

TEST(SetThreadCpuAffinity, EmptyListKeepsAffinityAndBadListThrowsBeforePinning) {
  const std::set<int> before = currentAffinity();
  onNewThread([&] {
    util::setThreadCpuAffinity("");
    util::setThreadCpuAffinity(std::vector<int>{});
    // A new thread inherits its creator's affinity, which makes `before` the right value to
    // compare with.
    EXPECT_EQ(currentAffinity(), before);
    // The valid leading 0 must not be applied before the empty piece is rejected; the last check
    // of this test would show such partial pinning.
    EXPECT_THROW(util::setThreadCpuAffinity("0,,2"), std::invalid_argument);
    EXPECT_THROW(util::setThreadCpuAffinity("0,x"), std::invalid_argument);
    EXPECT_THROW(util::setThreadCpuAffinity("99999999999"), std::out_of_range);
    EXPECT_EQ(currentAffinity(), before);
  });
}

}  // namespace
