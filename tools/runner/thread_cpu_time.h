#ifndef QUORLIS_TOOLS_RUNNER_THREAD_CPU_TIME_H
#define QUORLIS_TOOLS_RUNNER_THREAD_CPU_TIME_H

// The calling thread's CPU time: benchmarks report it next to wall time, which other processes on
// a shared machine disturb far more.

#include <time.h>

namespace tools {

// CPU time consumed so far by the calling thread, in seconds.
inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace tools

#endif
