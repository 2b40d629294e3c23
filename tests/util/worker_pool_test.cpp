#include "util/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A one-shot gate a task can block on until the test opens it.
class Gate {
 public:
  void open() { promise_.set_value(); }
  void pass() const { opened_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(WorkerPool, OneWorkerRunsTasksInSubmissionOrder) {
  auto pool = util::WorkerPool::create(1);
  std::vector<int> order;
  std::shared_ptr<util::Future> last;
  for (int i = 0; i < 10; ++i) last = pool->submit([&order, i] { order.push_back(i); });
  util::waitForFuture(last);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WorkerPool, SeveralWorkersRunTasksInParallel) {
  // Each task waits for the other one: both finish only if they run at the same time.
  auto pool = util::WorkerPool::create(2);
  Gate first;
  Gate second;
  auto a = pool->submit([&] {
    first.open();
    second.pass();
  });
  auto b = pool->submit([&] {
    second.open();
    first.pass();
  });
  a->wait();
  b->wait();
}

TEST(WorkerPool, TaskMaySubmitToItsOwnPool) {
  auto pool = util::WorkerPool::create(1);
  std::promise<std::shared_ptr<util::Future>> inner;
  std::atomic<bool> innerRan{false};
  pool->submit([&] { inner.set_value(pool->submit([&] { innerRan = true; })); });
  inner.get_future().get()->wait();
  EXPECT_TRUE(innerRan);
}

TEST(WorkerPool, DroppedFutureDoesNotCancelItsTask) {
  auto pool = util::WorkerPool::create(1);
  Gate gate;
  auto blocker = pool->submit([&] { gate.pass(); });
  std::atomic<bool> ran{false};
  pool->submit([&] { ran = true; });  // future dropped while the task is still queued
  auto after = pool->submit([] {});
  gate.open();
  after->wait();
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, DestroyingRightAfterCreationDoesNotHang) {
  for (int threads : {1, 2, 8}) util::WorkerPool::create(threads).reset();
}

TEST(WorkerPool, WithoutThreadsTasksNeverRunAndTheirFuturesAreReleased) {
  for (int threads : {0, -3}) {
    auto pool = util::WorkerPool::create(threads);
    bool ran = false;
    auto future = pool->submit([&ran] { ran = true; });
    pool.reset();
    future->wait();  // must not hang once the pool is gone
    EXPECT_FALSE(ran) << threads;
  }
}

TEST(WorkerPool, DestructionFinishesRunningTaskAndDiscardsQueuedOnes) {
  auto pool = util::WorkerPool::create(1);
  Gate started;
  Gate release;
  std::atomic<bool> runningDone{false};
  std::atomic<int> queuedRuns{0};
  auto running = pool->submit([&] {
    started.open();
    release.pass();
    runningDone = true;
  });
  auto captured = std::make_shared<int>(0);
  std::vector<std::shared_ptr<util::Future>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool->submit([&queuedRuns, captured] { ++queuedRuns; }));
  started.pass();

  std::thread destroyer([&pool] { pool.reset(); });
  // Give the destructor time to set the stop flag before the running task may return; the order
  // cannot be observed from outside the pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.open();
  destroyer.join();

  EXPECT_TRUE(runningDone);
  running->wait();
  for (const auto& future : queued) future->wait();
  EXPECT_EQ(queuedRuns, 0);
  EXPECT_EQ(captured.use_count(), 1);  // the discarded callables are gone
}

TEST(WorkerPool, ThrowingOrEmptyTaskIsReportedAndThePoolGoesOn) {
  auto pool = util::WorkerPool::create(1);
  testing::internal::CaptureStderr();
  pool->submit([] { throw std::runtime_error("task broke"); })->wait();
  pool->submit(std::function<void()>())->wait();
  bool ran = false;
  pool->submit([&ran] { ran = true; })->wait();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(errors.find("Quorlis ERROR: A worker pool task failed: task broke\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Quorlis ERROR: A worker pool task failed: bad_function_call\n"), std::string::npos) << errors;
}

TEST(Future, WaitReturnsAtOnceOnceTheTaskHasRun) {
  auto pool = util::WorkerPool::create(1);
  int runs = 0;
  auto future = pool->submit([&runs] { ++runs; });
  util::waitForFuture(future);
  util::waitForFuture(future);
  future->wait();
  EXPECT_EQ(runs, 1);
}

TEST(BoundedProcessingQueue, RingSizeZeroRunsTasksOnThePostingThread) {
  util::BoundedProcessingQueue queue(0, "unused");
  std::thread::id runner;
  queue.post([&runner] { runner = std::this_thread::get_id(); }, false);
  EXPECT_EQ(runner, std::this_thread::get_id());
  EXPECT_THROW(queue.post(std::function<void()>(), false), std::bad_function_call);
}

TEST(BoundedProcessingQueue, RunsTasksInOrderOnItsNamedThread) {
  util::BoundedProcessingQueue queue(3, "replayQueueWorker");
  std::vector<int> order;
  std::string name;
  std::thread::id runner;
  for (int i = 0; i < 8; ++i) queue.post([&order, i] { order.push_back(i); }, false);
  queue.post(
      [&] {
        name = currentThreadName();
        runner = std::this_thread::get_id();
      },
      true);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(name, "replayQueueWork");
  EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(BoundedProcessingQueue, PostWaitsForTheTaskRingSizePostsEarlier) {
  util::BoundedProcessingQueue queue(2, "bounded");
  std::atomic<bool> firstDone{false};
  queue.post(
      [&firstDone] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        firstDone = true;
      },
      false);
  queue.post([] {}, false);
  // The third post reuses the first task's slot, so it returns only after that task has finished.
  queue.post([] {}, false);
  EXPECT_TRUE(firstDone);
}

}  // namespace
