/*
 * Queues SLAM requests and gives each submitter a completion with a future, so that it need not
 * wait for the step itself. A submitted request is paired with a pooled completion; the worker
 * takes the pairs from the front and fulfils the promise with what the step returns or throws.
 * Without a worker the same step runs inside the submitting call. One mutex guards the queue, the
 * stop flag and the debug sink pointer, while steps run outside it.
 */
#include "slam/entry/async_slam.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/threads.h"

namespace slam {
namespace {

class AsyncSlam : public Slam {
 public:
  AsyncSlam(const odometry::Parameters& parameters, odometry::MapperOutputSink* mapperOutputs,
            SyncSlamFactory makeCore)
      : parameters_(parameters),
        mapperOutputs_(mapperOutputs),
        makeCore_(std::move(makeCore)),
        asyncResultPool_([] { return std::make_unique<AsyncResult>(); },
                         "SLAM async result store", 0),
        resultPool_([] { return std::make_unique<Result>(); }, "SLAM result store", 0) {
    // Started in the body, once all members exist, since the loop uses the mutex, the condition
    // variable and the queue at once.
    if (parameters.slam.slamWorkerThread) worker_ = std::thread([this] { workerLoop(); });
  }

  ~AsyncSlam() override {
    if (worker_.joinable()) {
      {
        // Set under the mutex, so that the worker cannot test the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopRequested_ = true;
      }
      queueCondition_.notify_one();
      worker_.join();
    }
    // Then the members in reverse order: the queued requests are dropped unprocessed, and the
    // core goes last, since its destruction ends the SLAM run (map file, final mapper output).
  }

  std::shared_ptr<AsyncResult> submit(std::shared_ptr<const Input> request) override {
    // A joinable worker doubles as the mode switch; there is no separate flag.
    if (!worker_.joinable()) return runHere(*request);
    std::shared_ptr<AsyncResult> asyncResult;
    {
      // Covers the pool as well as the queue, so that concurrent submitters take different
      // completions.
      std::lock_guard<std::mutex> lock(queueMutex_);
      asyncResult = takeAsyncResult();
      requestQueue_.emplace_back(std::move(request), asyncResult);
    }
    queueCondition_.notify_one();
    return asyncResult;
  }

  // The sink is read when the core is made, so a value set later does not reach an existing core
  // through here.
  void setControlValue(DebugSink* debugSink) override {
    std::lock_guard<std::mutex> lock(queueMutex_);
    debugSink_ = debugSink;
  }

 private:
  using Entry = std::pair<std::shared_ptr<const Input>, std::shared_ptr<AsyncResult>>;

  // A completion with a fresh promise and its future.
  std::shared_ptr<AsyncResult> takeAsyncResult() {
    std::shared_ptr<AsyncResult> asyncResult = asyncResultPool_.next();
    // A pooled record may have served an earlier request, and a promise can be fulfilled only
    // once.
    asyncResult->promise = std::promise<std::shared_ptr<Result>>();
    asyncResult->future = asyncResult->promise.get_future();
    return asyncResult;
  }

  // Runs one step on the calling thread: the worker, or the submitter without one.
  std::shared_ptr<Result> step(const Input& request) {
    std::shared_ptr<Result> result = resultPool_.next();
    // If the factory throws, the pointer stays null and the next request tries to make the core
    // again.
    if (!syncSlam_) {
      DebugSink* debugSink;
      {
        // Held just for the pointer copy: making the core and running the step must not block
        // submitters.
        std::lock_guard<std::mutex> lock(queueMutex_);
        debugSink = debugSink_;
      }
      syncSlam_ = makeCore_(parameters_, request, mapperOutputs_, debugSink);
    }
    syncSlam_->process(request, *result);
    return result;
  }

  std::shared_ptr<AsyncResult> runHere(const Input& request) {
    std::shared_ptr<AsyncResult> asyncResult = takeAsyncResult();
    asyncResult->promise.set_value(step(request));
    return asyncResult;
  }

  void workerLoop() {
    const std::string& cpus = parameters_.odometry.slamThreadCpuAffinity;
    try {
      util::setThreadCpuAffinity(cpus);
    } catch (const std::exception&) {
      // An unreadable list must not end the process from this thread.
      std::fprintf(stderr, "Quorlis WARN: SLAM worker: unreadable slamThreadCpuAffinity `%s`\n",
                   cpus.c_str());
    }
    for (;;) {
      Entry entry;
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        // The predicate covers spurious wake-ups and requests queued before the wait began.
        queueCondition_.wait(lock, [this] { return stopRequested_ || !requestQueue_.empty(); });
        if (stopRequested_) return;
        // Moved out, so that the step runs with the mutex released.
        entry = std::move(requestQueue_.front());
        requestQueue_.pop_front();
      }
      try {
        entry.second->promise.set_value(step(*entry.first));
      } catch (...) {
        entry.second->promise.set_exception(std::current_exception());
      }
    }
  }

  const odometry::Parameters& parameters_;
  odometry::MapperOutputSink* mapperOutputs_;
  SyncSlamFactory makeCore_;
  std::unique_ptr<SyncSlam> syncSlam_;
  util::Allocator<AsyncResult> asyncResultPool_;
  util::Allocator<Result> resultPool_;
  DebugSink* debugSink_ = nullptr;
  bool stopRequested_ = false;
  std::mutex queueMutex_;
  std::condition_variable queueCondition_;
  std::deque<Entry> requestQueue_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters& parameters,
                                      odometry::MapperOutputSink* mapperOutputs,
                                      SyncSlamFactory makeCore) {
  return std::make_unique<AsyncSlam>(parameters, mapperOutputs, std::move(makeCore));
}

}  // namespace slam
