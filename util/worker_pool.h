#ifndef QUORLIS_UTIL_WORKER_POOL_H
#define QUORLIS_UTIL_WORKER_POOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace util {

// Completion handle of one task submitted to a WorkerPool. It carries no result and no exception.
class Future {
 public:
  virtual ~Future() = default;

  // Blocks until the task has run, or until its pool discarded it (see WorkerPool). Returns at once
  // when that has already happened. Throws std::future_error (no_state) for a future without
  // shared state; a future made by submit always has one.
  virtual void wait() = 0;
};

// Calls future->wait(); the pointer must not be null.
void waitForFuture(const std::shared_ptr<Future>& future);

// Runs tasks on a fixed set of worker threads, taken from one first-in, first-out queue. Tasks
// start in submission order; with one thread (the usual configuration) they also finish in that
// order and never overlap. The threads get no name and no CPU affinity: a first task can set them.
//
// Destroying the pool lets the running tasks finish and discards the tasks still queued: they
// never run, and their futures become ready as soon as the destruction begins, so nobody waits on
// them forever. A caller that must not lose work waits on the futures of its tasks before
// destroying the pool. The destructor must not run on one of the pool's own workers.
//
// Tasks should not throw: an exception escaping a task (also the std::bad_function_call of an
// empty callable) is written to standard error as a "Quorlis ERROR: " line, and the task's future
// becomes ready as usual. A task must not wait for a later task of a one-thread pool.
class WorkerPool {
 public:
  // Starts `threadCount` workers; a count below 1 starts none, and submitted tasks then never
  // run. If a thread cannot be started, the workers already started are stopped and joined and the
  // std::system_error propagates.
  static std::unique_ptr<WorkerPool> create(std::int32_t threadCount);

  virtual ~WorkerPool() = default;

  // Queues a copy of `task` and returns its future. Any thread may submit, also a task of this
  // pool.
  virtual std::shared_ptr<Future> submit(const std::function<void()>& task) = 0;
};

// Runs tasks in posting order on one worker thread of its own while keeping at most `ringSize`
// tasks submitted and unfinished: a post first waits for the task posted `ringSize` posts earlier.
// This throttles a producer to the pace of its background consumer.
//
// With a ring size of 0 there is no worker and every task runs at once on the posting thread
// (its exceptions then reach the poster).
//
// Destroying the queue destroys its worker pool, which discards tasks not yet started; an owner
// that must not lose work first posts a task that does nothing, with waiting.
class BoundedProcessingQueue {
 public:
  // Starts the worker (for a ring size above 0) and, as its first task, names its thread
  // `threadName` (cut to 15 characters).
  BoundedProcessingQueue(std::size_t ringSize, const std::string& threadName);
  ~BoundedProcessingQueue();

  BoundedProcessingQueue(const BoundedProcessingQueue&) = delete;
  BoundedProcessingQueue& operator=(const BoundedProcessingQueue&) = delete;

  // Submits `task`; with `wait` true, returns only after it has run. Posters are serialised. A task
  // must not post to its own queue with waiting.
  void post(const std::function<void()>& task, bool wait);

 private:
  std::mutex mutex_;                           // held by a poster for the whole post
  std::vector<std::shared_ptr<Future>> ring_;  // future of the task last posted through each slot
  std::size_t index_ = 0;                      // slot of the next post
  std::unique_ptr<WorkerPool> workerPool_;     // one thread; none for a ring size of 0
};

}  // namespace util

#endif
