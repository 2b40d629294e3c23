#ifndef QUORLIS_UTIL_THREADS_H
#define QUORLIS_UTIL_THREADS_H

#include <string>
#include <vector>

// Naming and pinning of the calling thread. Failures are written to standard error, never thrown.
namespace util {

// Names the calling thread; names longer than 15 characters are cut. An empty name does nothing.
void setThreadName(std::string name);

// Pins the calling thread to a comma-separated list of CPU numbers ("0,2"). Pieces are read with
// std::stoi, whose std::invalid_argument / std::out_of_range propagate before anything is pinned.
// An empty list does nothing.
void setThreadCpuAffinity(const std::string& cpuList);

// Pins the calling thread to the given CPUs; numbers outside 0-1023 are ignored, an empty list
// does nothing.
void setThreadCpuAffinity(const std::vector<int>& cpus);

}  // namespace util

#endif
