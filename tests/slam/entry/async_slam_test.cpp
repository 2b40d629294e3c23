/*
 * Tests the asynchronous SLAM front with fake cores, both inline, where a step runs inside
 * `submit`, and with a worker thread that takes requests from a queue. The factory gives each core
 * a reference to the test's `CoreLog`, through which the test scripts failures or holds a step at
 * a gate, then reads back what ran, where and in what order. Completions and results come from two
 * separate stores with room for 100 records each. A log must be declared before its SLAM object,
 * because the core writes to it on destruction.
 */
#include "slam/entry/async_slam.h"

#include <sched.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "tests/support/error_text.h"
#include "tests/support/gate.h"

namespace slam {
namespace {

using test_support::errorOf;
using test_support::Gate;
using test_support::kPatience;

// What the fake cores of one SLAM object saw, shared with the test.
struct CoreLog {
  // Guards the plain fields that cores write. `gated` and `failing` are read without it, so they
  // have to be filled before the first request; `inProcess` is atomic because steps change it
  // outside the lock.
  std::mutex mutex;
  std::vector<std::int32_t> processed;  // frame numbers, in processing order
  std::vector<std::thread::id> processThreads;
  int made = 0;
  int destroyed = 0;
  DebugSink* debugSink = nullptr;
  std::thread::id destroyedOn;
  bool destroyedAfterLastStep = false;
  std::set<int> cpus;  // affinity seen by the last step
  // The step of the one frame number in `gated` opens `entered` and waits at `gate`; frame
  // numbers in `failing` throw.
  std::set<std::int32_t> gated;
  std::set<std::int32_t> failing;
  Gate entered;
  Gate gate;
  std::atomic<int> inProcess{0};
};

class FakeCore : public SyncSlam {
 public:
  explicit FakeCore(CoreLog& log) : log_(log) {}
  ~FakeCore() override {
    // A test must not hold this mutex while its SLAM object is destroyed on the same thread. A
    // lock declared after `slam` meets that, as it is released first.
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.destroyed;
    log_.destroyedOn = std::this_thread::get_id();
    log_.destroyedAfterLastStep = log_.inProcess == 0;
  }
  int process(const Slam::Input& request, Slam::Result& result) override {
    ++log_.inProcess;
    if (log_.gated.count(request.frameNumber)) {
      // `entered` opens first so that a test can tell the step has begun. The wait comes before
      // the mutex is taken, so a held step does not keep others from the log.
      log_.entered.open();
      log_.gate.pass();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread, so this records the affinity of whichever thread runs the
    // step.
    sched_getaffinity(0, sizeof(set), &set);
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.cpus.clear();
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) log_.cpus.insert(c);
      }
      log_.processed.push_back(request.frameNumber);
      log_.processThreads.push_back(std::this_thread::get_id());
    }
    --log_.inProcess;
    // The throw comes after the step has been logged and counted out, so a failing frame still
    // appears in `processed` and `inProcess` stays balanced.
    if (log_.failing.count(request.frameNumber)) {
      throw std::runtime_error("Quorlis error: step " + std::to_string(request.frameNumber));
    }
    result.keyFrames.clear();
    result.keyFrames.emplace_back().frameId = request.frameNumber;
    return 1;
  }

 private:
  CoreLog& log_;
};

SyncSlamFactory fakeFactory(CoreLog& log, int failFirstCreations = 0) {
  return [&log, failFirstCreations](const odometry::Parameters&, const Slam::Input&,
                                    odometry::MapperOutputSink*,
                                    DebugSink* debugSink) -> std::unique_ptr<SyncSlam> {
    std::lock_guard<std::mutex> lock(log.mutex);
    // `made` counts attempts, failed ones included: with `failFirstCreations` = 1 the first call
    // sees 0 < 1 and throws, the second sees 1 < 1 and makes a core, leaving `made` at 2.
    if (log.made++ < failFirstCreations) throw std::runtime_error("Quorlis error: no core");
    log.debugSink = debugSink;
    return std::make_unique<FakeCore>(log);
  };
}

std::shared_ptr<const Slam::Input> request(std::int32_t frameNumber) {
  auto input = std::make_shared<Slam::Input>();
  input->frameNumber = frameNumber;
  return input;
}

std::int32_t frameOf(const std::shared_ptr<Slam::AsyncResult>& asyncResult) {
  // The bounded wait turns a stuck worker into a test failure, with -1 as a number no test
  // submits. An error stored in the future is thrown again by `get`.
  if (asyncResult->future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "result never ready";
    return -1;
  }
  return asyncResult->future.get()->keyFrames.at(0).frameId;
}

odometry::Parameters parametersWithWorker(bool worker) {
  odometry::Parameters parameters;
  parameters.slam.slamWorkerThread = worker;
  return parameters;
}

const char* const kStoreFull = "Quorlis error: Allocator `SLAM async result store` reached max "
                               "capacity: 100.";

TEST(AsyncSlamInline, StepsRunOnTheSubmittingThreadAndReportTheirErrorsThere) {
  const odometry::Parameters parameters = parametersWithWorker(false);
  CoreLog log;
  log.failing = {2};
  DebugSink sink;
  {
    // The first creation fails: no core, and the next request tries again.
    std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log, 1));
    slam->setControlValue(&sink);
    EXPECT_EQ(errorOf([&] { slam->submit(request(0)); }), "Quorlis error: no core");
    EXPECT_EQ(log.made, 1);

    const std::shared_ptr<Slam::AsyncResult> first = slam->submit(request(1));
    // A zero wait is enough because an inline step has finished before `submit` returns.
    ASSERT_EQ(first->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(first->future.get()->keyFrames.at(0).frameId, 1);
    EXPECT_EQ(log.made, 2);
    EXPECT_EQ(log.debugSink, &sink);
    EXPECT_EQ(log.processThreads.at(0), std::this_thread::get_id());

    // A later sink does not reach the existing core; a failing step throws out of submit.
    DebugSink other;
    slam->setControlValue(&other);
    EXPECT_EQ(errorOf([&] { slam->submit(request(2)); }), "Quorlis error: step 2");
    EXPECT_EQ(frameOf(slam->submit(request(3))), 3);
    EXPECT_EQ(log.made, 2);
    EXPECT_EQ(log.debugSink, &sink);
    // The failed step 2 neither destroyed nor replaced the core, and request 3 went on to use it.
    EXPECT_EQ(log.destroyed, 0);
  }
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(log.destroyedOn, std::this_thread::get_id());
}

TEST(AsyncSlamInline, TheCompletionStoreHoldsOneHundredAndRenewsAReleasedRecord) {
  const odometry::Parameters parameters = parametersWithWorker(false);
  CoreLog log;
  std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
  std::vector<std::shared_ptr<Slam::AsyncResult>> held;
  for (int i = 0; i < 100; ++i) held.push_back(slam->submit(request(i)));
  EXPECT_EQ(errorOf([&] { slam->submit(request(100)); }), kStoreFull);
  EXPECT_EQ(log.processed.size(), 100u) << "the refused request ran no step";

  // Releasing one completion (and the result its future held) frees that record for the next
  // request, with a fresh promise.
  Slam::AsyncResult* const released = held[40].get();
  held[40].reset();
  // The other 99 records are still held, so this request can only get the released one; `released`
  // serves just as an address to compare.
  const std::shared_ptr<Slam::AsyncResult> renewed = slam->submit(request(101));
  EXPECT_EQ(renewed.get(), released);
  EXPECT_EQ(frameOf(renewed), 101);
}

TEST(AsyncSlamInline, AResultTheCallerHoldsIsNeverHandedToANewStep) {
  const odometry::Parameters parameters = parametersWithWorker(false);
  CoreLog log;
  std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
  const std::shared_ptr<Slam::Result> held = slam->submit(request(0))->future.get();
  // Collects distinct addresses over the 20 requests: `held` keeps one of five records out of use,
  // so 4 remain to be reused.
  std::set<const Slam::Result*> handedOut;
  for (int i = 1; i <= 20; ++i) {
    const std::shared_ptr<Slam::Result> result = slam->submit(request(i))->future.get();
    EXPECT_NE(result.get(), held.get()) << "request " << i;
    EXPECT_EQ(result->keyFrames.at(0).frameId, i);
    handedOut.insert(result.get());
  }
  // The released ones went round the store's first five records.
  EXPECT_EQ(handedOut.size(), 4u);
  EXPECT_EQ(held->keyFrames.at(0).frameId, 0);
}

TEST(AsyncSlam, AFullResultStoreFailsTheStepWhereItRuns) {
  const char* const resultStoreFull =
      "Quorlis error: Allocator `SLAM result store` reached max capacity: 100.";
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "with the worker" : "without the worker");
    const odometry::Parameters parameters = parametersWithWorker(worker);
    CoreLog log;
    std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
    std::vector<std::shared_ptr<Slam::Result>> held;
    // The completions are temporaries and are given up at once while their results are kept, so it
    // is the result store that fills and not the completion store.
    for (int i = 0; i < 100; ++i) held.push_back(slam->submit(request(i))->future.get());
    if (worker) {
      // The error goes into the request's future, and the worker goes on.
      const std::shared_ptr<Slam::AsyncResult> refused = slam->submit(request(100));
      ASSERT_EQ(refused->future.wait_for(kPatience), std::future_status::ready);
      EXPECT_EQ(errorOf([&] { refused->future.get(); }), resultStoreFull);
    } else {
      EXPECT_EQ(errorOf([&] { slam->submit(request(100)); }), resultStoreFull);
    }
    EXPECT_EQ(log.processed.size(), 100u) << "the refused request ran no step";
    held.pop_back();
    EXPECT_EQ(frameOf(slam->submit(request(101))), 101);
  }
}

// Creating the SLAM object does not call the factory; a request does, so an unused object has no
// core to destroy.
TEST(AsyncSlamInline, NoRequestMeansNoCore) {
  const odometry::Parameters parameters = parametersWithWorker(false);
  CoreLog log;
  createAsyncSlam(parameters, nullptr, fakeFactory(log)).reset();
  EXPECT_EQ(log.made, 0);
  EXPECT_EQ(log.destroyed, 0);
}

TEST(AsyncSlamWorker, RequestsCompleteInSubmissionOrderOnOneOtherThread) {
  const odometry::Parameters parameters = parametersWithWorker(true);
  CoreLog log;
  log.gated = {0};
  std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
  std::vector<std::shared_ptr<Slam::AsyncResult>> results;
  // Frame 0 waits at the gate, which opens only further down, so a `submit` that waited for its
  // step would hang in this loop.
  for (int i = 0; i < 3; ++i) results.push_back(slam->submit(request(i)));
  // The first step is held: none is ready, submit did not wait for it.
  for (const auto& r : results) {
    EXPECT_EQ(r->future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  log.gate.open();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frameOf(results[i]), i);
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.processed, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(std::set<std::thread::id>(log.processThreads.begin(), log.processThreads.end()).size(),
            1u);
  EXPECT_NE(log.processThreads.at(0), std::this_thread::get_id());
}

TEST(AsyncSlamWorker, AFullCompletionStoreLeavesTheQueueAsItWas) {
  const odometry::Parameters parameters = parametersWithWorker(true);
  CoreLog log;
  log.gated = {0};
  std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
  std::vector<std::shared_ptr<Slam::AsyncResult>> held;
  // With frame 0 held, the other 99 requests stay queued while their completions use up the store.
  for (int i = 0; i < 100; ++i) held.push_back(slam->submit(request(i)));
  EXPECT_EQ(errorOf([&] { slam->submit(request(100)); }), kStoreFull);
  log.gate.open();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(frameOf(held[i]), i);
  held.clear();
  // Every one of the 100 ran, the refused one did not; the store has room again.
  EXPECT_EQ(frameOf(slam->submit(request(101))), 101);
  std::lock_guard<std::mutex> lock(log.mutex);
  // The 100 accepted requests plus frame 101; a refused request left in the queue would make it
  // 102.
  ASSERT_EQ(log.processed.size(), 101u);
  EXPECT_EQ(log.processed.back(), 101);
}

TEST(AsyncSlamWorker, AFailingStepReachesItsFutureAndTheWorkerGoesOn) {
  const odometry::Parameters parameters = parametersWithWorker(true);
  CoreLog log;
  log.failing = {1};
  std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
  const auto first = slam->submit(request(0));
  const auto failing = slam->submit(request(1));
  const auto after = slam->submit(request(2));
  EXPECT_EQ(frameOf(first), 0);
  // Waiting first keeps `get` from blocking without limit; a stored exception counts as ready too.
  ASSERT_EQ(failing->future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(errorOf([&] { failing->future.get(); }), "Quorlis error: step 1");
  EXPECT_EQ(frameOf(after), 2);
}

TEST(AsyncSlamWorker, TheWorkerIsPinnedToTheListedCpus) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  std::set<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &own)) allowed.insert(c);
  }
  // The highest CPU this thread may use, so the pinned case asks for one that is allowed. With an
  // empty list the worker is expected to keep the full allowed set.
  const int cpu = *allowed.rbegin();
  struct Case {
    std::string list;
    std::set<int> expected;
  };
  for (const Case& c : {Case{"", allowed}, Case{std::to_string(cpu), {cpu}}}) {
    odometry::Parameters parameters = parametersWithWorker(true);
    parameters.odometry.slamThreadCpuAffinity = c.list;
    CoreLog log;
    std::unique_ptr<Slam> slam = createAsyncSlam(parameters, nullptr, fakeFactory(log));
    EXPECT_EQ(frameOf(slam->submit(request(0))), 0);
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.cpus, c.expected) << "list '" << c.list << "'";
  }
}

TEST(AsyncSlamWorker, DestructionFinishesTheStepInProgressThenDestroysTheCore) {
  const odometry::Parameters parameters = parametersWithWorker(true);
  CoreLog log;
  log.gated = {0};
  auto slam = std::shared_ptr<Slam>(createAsyncSlam(parameters, nullptr, fakeFactory(log)));
  std::vector<std::shared_ptr<Slam::AsyncResult>> results;
  for (int i = 0; i < 4; ++i) results.push_back(slam->submit(request(i)));
  // Makes sure step 0 is running before destruction starts; otherwise the stop could come before
  // any step and `ran` could be 0.
  log.entered.pass();

  std::thread::id destroyer;
  std::thread destruction([&] {
    destroyer = std::this_thread::get_id();
    slam.reset();
  });
  // `reset` waits for the step in progress, so the gate must open before the join or both threads
  // would wait for ever. The worker may or may not take more requests before it sees the stop,
  // hence `ran` can be 1 to 4.
  log.gate.open();
  destruction.join();

  // The step in progress completed; the ones taken after it (if the stop came late) form a
  // prefix of the queue, and the rest never became ready.
  std::lock_guard<std::mutex> lock(log.mutex);
  const std::size_t ran = log.processed.size();
  ASSERT_GE(ran, 1u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const bool ready =
        results[i]->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // Destroying an unfulfilled promise would make its future ready with a broken-promise error,
    // so a dropped request must also keep its promise alive while the test holds the completion.
    EXPECT_EQ(ready, i < ran) << "request " << i;
    if (i < ran) {
      EXPECT_EQ(log.processed[i], static_cast<std::int32_t>(i));
    }
  }
  EXPECT_EQ(frameOf(results[0]), 0);
  EXPECT_EQ(log.destroyed, 1);
  // The core dies on the thread that destroys the SLAM object, not on the worker. `destroyer` is
  // written by that thread and read only after the join.
  EXPECT_EQ(log.destroyedOn, destroyer);
  EXPECT_TRUE(log.destroyedAfterLastStep);
}

}  // namespace
}  // namespace slam
