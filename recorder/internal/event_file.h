#ifndef QUORLIS_RECORDER_INTERNAL_EVENT_FILE_H
#define QUORLIS_RECORDER_INTERNAL_EVENT_FILE_H

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "util/worker_pool.h"

namespace recorder {

// The event file of a recording (data.jsonl) and the one worker ("RecJSONL") that writes its
// lines: the callers' threads queue one job per line, and the jobs run in queued order. The file
// is truncated at construction and gets its first line (versionLine) before any job can run.
class EventFile {
 public:
  // The file `fileName` in `folder`; one that does not open is reported, and lines then go
  // nowhere.
  EventFile(const std::string& folder, const std::string& fileName);

  // Queues a job writing one line of kind `kind`; a job that throws writes nothing and reports
  // one "Quorlis ERROR: " line naming the kind.
  template <typename Job>
  void post(const char* kind, Job&& job) {
    pool_->submit([kind, job = std::forward<Job>(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Quorlis ERROR: %s line not recorded: %s\n", kind, e.what());
      }
    });
  }

  // For the jobs only.
  std::ofstream& stream() { return stream_; }

  // Runs every queued job and stops the worker; nothing may be queued afterwards.
  void finish();
  void close() { stream_.close(); }

 private:
  std::ofstream stream_;
  std::unique_ptr<util::WorkerPool> pool_;
};

}  // namespace recorder

#endif
