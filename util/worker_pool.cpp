#include "util/worker_pool.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "util/threads.h"

namespace util {
namespace {

class FutureImpl : public Future {
 public:
  FutureImpl() : future_(promise_.get_future()) {}

  void wait() override { future_.wait(); }

  // Called once: after the task has run, or when the pool discards it.
  void markDone() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::future<void> future_;
};

struct Task {
  std::shared_ptr<FutureImpl> future;
  std::function<void()> callable;
};

// Everything the workers and the submitters share; guarded by `mutex`.
struct SharedState {
  std::deque<Task> queue;
  std::mutex mutex;
  std::condition_variable taskAvailable;
  std::condition_variable workersChanged;
  bool stop = false;
  std::int32_t activeWorkers = 0;
};

void runTask(const std::function<void()>& callable) {
  try {
    callable();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quorlis ERROR: A worker pool task failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Quorlis ERROR: A worker pool task failed with an unknown exception.\n");
  }
}

class WorkerPoolImpl : public WorkerPool {
 public:
  explicit WorkerPoolImpl(std::int32_t threadCount) : state_(std::make_unique<SharedState>()) {
    try {
      for (std::int32_t i = 0; i < threadCount; ++i)
        workers_.emplace_back([this] { workerLoop(); });
    } catch (...) {
      // No started worker may be left running or unjoined.
      shutDown();
      throw;
    }
  }

  ~WorkerPoolImpl() override { shutDown(); }

  std::shared_ptr<Future> submit(const std::function<void()>& task) override {
    auto future = std::make_shared<FutureImpl>();
    Task entry{future, task};
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(entry));
    state_->taskAvailable.notify_one();
    return future;
  }

 private:
  void shutDown() {
    {
      // Stop only after every worker has entered its loop.
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->workersChanged.wait(lock, [this] {
        return static_cast<std::size_t>(state_->activeWorkers) == workers_.size();
      });
    }
    releaseState(std::move(state_));
    for (std::thread& worker : workers_) worker.join();
  }

  void workerLoop() {
    // The state outlives every worker's stay in this loop: the destructor releases it only after
    // the active count has dropped to 0.
    SharedState& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.activeWorkers;
    state.workersChanged.notify_all();
    while (true) {
      // Stop is tested before the queue, so a stopping pool leaves queued tasks unrun.
      if (state.stop) {
        --state.activeWorkers;
        state.workersChanged.notify_all();
        return;
      }
      if (state.queue.empty()) {
        state.taskAvailable.wait(lock);
        continue;
      }
      Task task = std::move(state.queue.front());
      state.queue.pop_front();
      lock.unlock();
      runTask(task.callable);
      task.future->markDone();
      // Captured objects are released without the mutex, so their destructors may submit.
      task = Task();
      lock.lock();
    }
  }

  static void releaseState(std::unique_ptr<SharedState> state) {
    std::deque<Task> discarded;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stop = true;
      state->taskAvailable.notify_all();
      discarded.swap(state->queue);
    }
    // Discarded tasks never run; their futures are released at once, so that no waiter hangs or
    // waits for the running tasks.
    for (Task& task : discarded) {
      task.callable = nullptr;
      task.future->markDone();
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->workersChanged.wait(lock, [&state] { return state->activeWorkers == 0; });
  }

  std::vector<std::thread> workers_;
  std::unique_ptr<SharedState> state_;
};

}  // namespace

std::unique_ptr<WorkerPool> WorkerPool::create(std::int32_t threadCount) {
  return std::make_unique<WorkerPoolImpl>(threadCount);
}

void waitForFuture(const std::shared_ptr<Future>& future) { future->wait(); }

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t ringSize, const std::string& threadName)
    : ring_(ringSize) {
  if (ringSize == 0) return;
  workerPool_ = WorkerPool::create(1);
  post([threadName] { setThreadName(threadName); }, false);
}

BoundedProcessingQueue::~BoundedProcessingQueue() = default;

void BoundedProcessingQueue::post(const std::function<void()>& task, bool wait) {
  if (!workerPool_) {
    task();
    return;
  }
  std::shared_ptr<Future> submitted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Future>& slot = ring_[index_];
    // The task posted ringSize posts earlier must be done before another one goes in flight.
    if (slot) waitForFuture(slot);
    slot = workerPool_->submit(task);
    index_ = (index_ + 1) % ring_.size();
    if (wait) submitted = slot;
  }
  if (submitted) waitForFuture(submitted);
}

}  // namespace util
