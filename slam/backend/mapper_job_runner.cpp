#include "slam/backend/mapper_job_runner.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "parameters/parameters.h"
#include "util/errors.h"
#include "util/threads.h"

namespace slam {
namespace {

// Waiting for a free slot or for a result polls at this interval instead of waiting on a
// condition, so that neither side ever blocks the other's locks.
constexpr std::chrono::milliseconds kPollInterval{2};

class ThreadedMapperJobRunner : public MapperJobRunner {
 public:
  ThreadedMapperJobRunner(std::unique_ptr<MapperJob> job, const odometry::Parameters& parameters)
      : parameters_(parameters), job_(std::move(job)) {
    const odometry::SlamParameters& slam = parameters.slam;
    std::uint32_t slotCount = slam.slamJobSlotsSet ? slam.slamJobSlots : 1;
    // The defaults ask for 0 slots; a runner without a slot could never take a job.
    if (slotCount == 0) slotCount = 1;
    slots_.resize(slotCount);
    for (std::uint64_t index = 0; index < slotCount; ++index) freeSlots_.insert(index);
    worker_ = std::thread(&ThreadedMapperJobRunner::workerLoop, this);
  }

  ~ThreadedMapperJobRunner() override {
    {
      std::lock_guard<std::mutex> lock(slotMutex_);
      stopped_ = true;
    }
    closeQueue();
    worker_.join();
  }

  bool submit(const FillFunction& fill) override {
    std::uint64_t index = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (stopped_) return true;
        if (!freeSlots_.empty()) {
          index = *freeSlots_.begin();
          freeSlots_.erase(freeSlots_.begin());
          break;
        }
      }
      std::this_thread::sleep_for(kPollInterval);
    }

    try {
      fill(slots_.at(index));
    } catch (...) {
      // The slot goes back, else a failed fill would leave a one-slot runner waiting forever.
      releaseSlot(index);
      throw;
    }

    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (!closed_) requests_.push_back({true, index});
    }
    queueCondition_.notify_one();
    return true;
  }

  bool poll(const ConsumeFunction& consume, bool wait) override {
    for (;;) {
      {
        // Held across consume, so that the worker's swap cannot change the record under it.
        std::lock_guard<std::mutex> lock(resultMutex_);
        if (ready_) {
          consume(published_);
          ready_ = false;
          return true;
        }
      }
      if (!wait) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

 private:
  struct Request {
    bool run = false;
    std::uint64_t slot = 0;
  };

  void workerLoop() {
    const std::string& cpuList = parameters_.odometry.slamThreadCpuAffinity;
    if (!cpuList.empty()) {
      try {
        util::setThreadCpuAffinity(cpuList);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Quorlis ERROR: Failed to set thread affinity: %s\n", error.what());
      }
    }

    for (;;) {
      Request request;
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueCondition_.wait(lock, [this] { return closed_ || !requests_.empty(); });
        if (closed_) return;
        request = requests_.front();
        requests_.pop_front();
      }
      if (!request.run) return;

      runJob(slots_.at(request.slot));
      releaseSlot(request.slot);
      const bool stop = working_.stop;
      {
        std::lock_guard<std::mutex> lock(resultMutex_);
        std::swap(working_, published_);
        ready_ = true;
      }
      if (stop) {
        {
          std::lock_guard<std::mutex> lock(slotMutex_);
          stopped_ = true;
        }
        closeQueue();
        return;
      }
    }
  }

  // An exception must not leave the worker thread, where it would end the process: it becomes an
  // unrecoverable failure of the job.
  void runJob(MapperJobSlot& slot) {
    try {
      job_->run(slot, working_);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Quorlis ERROR: %s\n", error.what());
      working_.stop = true;
    } catch (...) {
      std::fprintf(stderr, "Quorlis ERROR: unknown exception in a mapper job\n");
      working_.stop = true;
    }
  }

  void releaseSlot(std::uint64_t index) {
    std::lock_guard<std::mutex> lock(slotMutex_);
    freeSlots_.insert(index);
  }

  // Drops the queued requests (their jobs never run) and ends the worker's wait.
  void closeQueue() {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      requests_.clear();
      closed_ = true;
    }
    queueCondition_.notify_one();
  }

  const odometry::Parameters& parameters_;
  // Destroyed last: its destructor may run the final bundle adjustment.
  std::unique_ptr<MapperJob> job_;
  std::vector<MapperJobSlot> slots_;

  std::deque<Request> requests_;
  std::mutex queueMutex_;
  std::condition_variable queueCondition_;
  bool closed_ = false;

  std::mutex slotMutex_;
  bool stopped_ = false;
  std::set<std::uint64_t> freeSlots_;

  MapperJobResult working_;
  std::mutex resultMutex_;
  bool ready_ = false;
  MapperJobResult published_;

  std::thread worker_;
};

class InlineMapperJobRunner : public MapperJobRunner {
 public:
  explicit InlineMapperJobRunner(std::unique_ptr<MapperJob> job) : job_(std::move(job)) {}

  bool submit(const FillFunction& fill) override {
    fill(slot_);
    pending_ = true;
    job_->run(slot_, result_);
    return true;
  }

  bool poll(const ConsumeFunction& consume, bool wait) override {
    if (!pending_) {
      // Nothing was submitted: waiting would never end.
      util::checkConsistency(!wait, 56);
      return false;
    }
    consume(result_);
    pending_ = false;
    return true;
  }

 private:
  std::unique_ptr<MapperJob> job_;
  MapperJobSlot slot_;
  bool pending_ = false;
  MapperJobResult result_;
};

}  // namespace

std::unique_ptr<MapperJobRunner> createMapperJobRunner(std::unique_ptr<MapperJob> job,
                                                       const odometry::Parameters& parameters) {
  if (parameters.slam.slamWorkerThread) {
    return std::make_unique<ThreadedMapperJobRunner>(std::move(job), parameters);
  }
  return std::make_unique<InlineMapperJobRunner>(std::move(job));
}

}  // namespace slam
