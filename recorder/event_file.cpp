#include "recorder/internal/event_file.h"

#include <cstdio>

#include "recorder/internal/recording_lines.h"
#include "util/threads.h"

namespace recorder {
namespace {

constexpr const char* kWorkerName = "RecJSONL";

}  // namespace

EventFile::EventFile(const std::string& folder, const std::string& fileName)
    : stream_(folder + "/" + fileName, std::ios::out | std::ios::trunc | std::ios::binary),
      pool_(util::WorkerPool::create(1)) {
  pool_->submit([] { util::setThreadName(kWorkerName); });
  if (!stream_.is_open()) {
    std::fprintf(stderr, "Quorlis ERROR: Couldn't open file in %s\n", folder.c_str());
  }
  // Written before any line job can run, so it is always the first line.
  writeLine(stream_, versionLine());
}

void EventFile::finish() {
  util::waitForFuture(pool_->submit([] {}));
  pool_.reset();
}

}  // namespace recorder
