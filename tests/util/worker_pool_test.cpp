/*
 * Exercises the worker pool, its futures and the bounded queue with real threads. Gates and
 * one-worker pools force the interleavings that matter, and finishesInTime turns a hang into a
 * failure. Task results are read only after a wait that covers the task, which is why many of them
 * are plain variables.
 */
#include "util/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "tests/support/gate.h"

namespace {

using test_support::Gate;
using test_support::kPatience;

// Whether the future becomes ready within kPatience. A waiter that runs out is left behind
// (detached); the test fails, and the test run's time limit catches a pool that then hangs.
bool finishesInTime(const std::shared_ptr<util::Future>& future) {
  // The detached thread may outlive this call, so it shares ownership of the promise and the
  // future instead of referring to locals.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ready = done->get_future();
  std::thread([future, done] {
    future->wait();
    done->set_value();
  }).detach();
  return ready.wait_for(kPatience) == std::future_status::ready;
}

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
  // With one worker, the last task being done means that the earlier ones are too, so `order` can
  // be read without a lock.
  ASSERT_TRUE(finishesInTime(last));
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
  EXPECT_TRUE(finishesInTime(a));
  EXPECT_TRUE(finishesInTime(b));
}

TEST(WorkerPool, TaskMaySubmitToItsOwnPool) {
  auto pool = util::WorkerPool::create(1);
  std::promise<std::shared_ptr<util::Future>> inner;
  std::atomic<bool> innerRan{false};
  // The outer task hands the inner future out instead of waiting for it: the only worker would
  // otherwise wait for a task that it alone can run.
  pool->submit([&] { inner.set_value(pool->submit([&] { innerRan = true; })); });
  std::future<std::shared_ptr<util::Future>> submitted = inner.get_future();
  ASSERT_EQ(submitted.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(finishesInTime(submitted.get()));
  EXPECT_TRUE(innerRan);
}

TEST(WorkerPool, DroppedFutureDoesNotCancelItsTask) {
  auto pool = util::WorkerPool::create(1);
  Gate gate;
  // Keeps the only worker busy, so the next task is certainly still queued when its future is
  // dropped. Once `after` is ready, that task's turn has passed.
  auto blocker = pool->submit([&] { gate.pass(); });
  std::atomic<bool> ran{false};
  pool->submit([&] { ran = true; });  // future dropped while the task is still queued
  auto after = pool->submit([] {});
  gate.open();
  ASSERT_TRUE(finishesInTime(after));
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, DestroyingRightAfterCreationDoesNotHang) {
  for (int threads : {1, 2, 8}) util::WorkerPool::create(threads).reset();
}

TEST(WorkerPool, WithoutThreadsTasksNeverRunAndTheirFuturesAreReleased) {
  for (int threads : {0, -3}) {
    auto pool = util::WorkerPool::create(threads);
    bool ran = false;
    // Submitting still yields a future, and destroying the pool makes it ready. A ready future
    // therefore means finished or discarded, not that the task ran.
    auto future = pool->submit([&ran] { ran = true; });
    pool.reset();
    EXPECT_TRUE(finishesInTime(future)) << threads;  // must not hang once the pool is gone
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
  // Each queued callable holds a copy, so the use count shows whether the callables themselves
  // have been destroyed.
  auto captured = std::make_shared<int>(0);
  std::vector<std::shared_ptr<util::Future>> queued;
  for (int i = 0; i < 3; ++i)
    queued.push_back(pool->submit([&queuedRuns, captured] { ++queuedRuns; }));
  // Without this wait the destruction could begin before the worker took the first task, which
  // would then be discarded as well.
  started.pass();

  // reset() blocks until the running task ends, and that task waits for `release`, so the
  // destruction needs its own thread.
  std::thread destroyer([&pool] { pool.reset(); });
  // The queued tasks are discarded as the destruction begins, while the running task still runs:
  // once a queued future is ready, the worker can no longer start another task.
  EXPECT_TRUE(finishesInTime(queued.back()));
  release.open();
  destroyer.join();

  EXPECT_TRUE(runningDone);
  EXPECT_TRUE(finishesInTime(running));
  for (const auto& future : queued) EXPECT_TRUE(finishesInTime(future));
  EXPECT_EQ(queuedRuns, 0);
  EXPECT_EQ(captured.use_count(), 1);  // the discarded callables are gone
}

TEST(WorkerPool, ThrowingOrEmptyTaskIsReportedAndThePoolGoesOn) {
  auto pool = util::WorkerPool::create(1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(finishesInTime(pool->submit([] { throw std::runtime_error("task broke"); })));
  // An empty function is accepted on submission and throws std::bad_function_call only when the
  // worker calls it, so it is reported like a failing task.
  EXPECT_TRUE(finishesInTime(pool->submit(std::function<void()>())));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(finishesInTime(pool->submit([&ran] { ran = true; })));
  // Read after the third task has finished; the single worker has by then dealt with both
  // failures.
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(errors.find("Quorlis ERROR: A worker pool task failed: task broke\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Quorlis ERROR: A worker pool task failed: bad_function_call\n"),
            std::string::npos)
      << errors;
}

TEST(Future, WaitReturnsAtOnceOnceTheTaskHasRun) {
  auto pool = util::WorkerPool::create(1);
  int runs = 0;
  auto future = pool->submit([&runs] { ++runs; });
  ASSERT_TRUE(finishesInTime(future));
  // The future was waited for before, so waiting has to be repeatable and must not consume the
  // result.
  util::waitForFuture(future);
  future->wait();
  EXPECT_EQ(runs, 1);
}

TEST(BoundedProcessingQueue, RingSizeZeroRunsTasksOnThePostingThread) {
  util::BoundedProcessingQueue queue(0, "unused");
  std::thread::id runner;
  queue.post([&runner] { runner = std::this_thread::get_id(); }, false);
  EXPECT_EQ(runner, std::this_thread::get_id());
  // The task runs inside post(), so its exception reaches the caller; on a queue with its own
  // thread it is logged instead.
  EXPECT_THROW(queue.post(std::function<void()>(), false), std::bad_function_call);
}

TEST(BoundedProcessingQueue, RunsTasksInOrderOnItsNamedThread) {
  util::BoundedProcessingQueue queue(3, "replayQueueWorker");
  std::vector<int> order;
  std::string name;
  std::thread::id runner;
  // Eight posts into three slots make the ring wrap around, so the order is checked across reused
  // slots.
  for (int i = 0; i < 8; ++i) queue.post([&order, i] { order.push_back(i); }, false);
  queue.post(
      [&] {
        name = currentThreadName();
        runner = std::this_thread::get_id();
      },
      true);
  // Passing true made the last post wait for its own task, and tasks run in order, so the earlier
  // ones are done and these variables can be read.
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

TEST(BoundedProcessingQueue, RingOfOneAlternatesAndSurvivesAThrowingTask) {
  util::BoundedProcessingQueue queue(1, "bounded");
  std::vector<std::atomic<bool>> done(20);
  std::atomic<int> runs{0};
  for (std::size_t i = 0; i < done.size(); ++i) {
    queue.post(
        [&, i] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          done[i] = true;
          ++runs;
        },
        false);
    // With one slot, this post waited for the previous task: posting alternates with running.
    if (i > 0) {
      EXPECT_TRUE(done[i - 1]) << i;
    }
  }
  testing::internal::CaptureStderr();
  // This post does not wait for its task, so the failure must surface in the log, not here.
  queue.post([] { throw std::runtime_error("decoder failed"); }, false);
  queue.post([&runs] { ++runs; }, false);  // reuses the throwing task's slot
  // Waiting for a throwing task must return normally. It also makes sure that the messages are
  // written before the capture ends.
  queue.post([] { throw std::runtime_error("again"); }, true);
  const std::string errors = testing::internal::GetCapturedStderr();
  queue.post([&runs] { ++runs; }, true);
  // Twenty from the loop, one in the slot reused after the first failure and one after the second.
  EXPECT_EQ(runs, 22);
  EXPECT_NE(errors.find("Quorlis ERROR: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("decoder failed"), std::string::npos) << errors;
}

}  // namespace
