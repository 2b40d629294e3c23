/*
 * Names the calling thread and pins it to CPUs through pthread and Linux scheduler calls. A failed
 * system call is reported on standard error and the thread carries on. The text form of the
 * affinity call parses its list and passes the numbers to the vector form.
 */
#include "util/threads.h"

#include <cstdio>

#include <pthread.h>
#include <sched.h>

#include "util/strings.h"

namespace util {
namespace {

// The kernel limit: 16 bytes including the terminator.
constexpr std::size_t kMaxThreadNameLength = 15;
constexpr int kCpuSetBits = 1024;
static_assert(sizeof(cpu_set_t) * 8 == kCpuSetBits, "CPU sets are expected to hold 1024 bits");

}  // namespace

void setThreadName(std::string name) {
  if (name.empty()) return;
  if (name.size() > kMaxThreadNameLength) name.resize(kMaxThreadNameLength);
  if (pthread_setname_np(pthread_self(), name.c_str()) != 0) {
    std::fprintf(stderr, "Quorlis ERROR: Failed to set thread name: %s\n\n", name.c_str());
    return;
  }
  char readBack[kMaxThreadNameLength + 1];
  if (pthread_getname_np(pthread_self(), readBack, sizeof(readBack)) != 0) {
    std::fprintf(stderr, "Quorlis ERROR: Failed to read thread name: %s\n\n", name.c_str());
  }
}

void setThreadCpuAffinity(const std::string& cpuList) {
  // An empty piece, as in "0,,2", reaches std::stoi and throws std::invalid_argument.
  setThreadCpuAffinity(
      splitList(cpuList, ',', [](const std::string& piece) { return std::stoi(piece); }));
}

void setThreadCpuAffinity(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t cpuSet;
  CPU_ZERO(&cpuSet);
  for (int cpu : cpus) {
    // If no number passes this test, the set stays empty and the system call below fails.
    if (cpu >= 0 && cpu < kCpuSetBits) CPU_SET(cpu, &cpuSet);
  }
  int result = sched_setaffinity(0, sizeof(cpuSet), &cpuSet);
  if (result != 0)
    std::fprintf(stderr, "Quorlis ERROR: Failed to set thread affinity: %d\n\n", result);
}

}  // namespace util
