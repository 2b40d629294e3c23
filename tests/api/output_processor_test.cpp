/*
 * Drives an OutputProcessor with numbered outputs and checks which ones arrive, in what order, on
 * which thread, and when each is released. Outputs go in through addOutput() and addMapperOutput()
 * and come back through callbacks or by polling; a mutex-guarded collector records what many of
 * the callbacks receive. Release shows up as a counter raised by an output's destructor or by a
 * mapper delivery's completion. Tests that need outputs to stay queued hold the delivery thread
 * inside a callback on a shared future and let it go later. Locals are destroyed in reverse order,
 * so a callback that borrows locals declared after the processor must be finished with before they
 * go.
 */
#include "api/output_processor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "quorlis/mapping.h"
#include "tests/support/error_text.h"

namespace {

using api::OutputProcessor;
using OutputPointer = std::shared_ptr<const quorlis::VioOutput>;
using MapperOutputPointer = std::shared_ptr<const quorlis::mapping::MapperOutput>;
using std::chrono::seconds;

// Long enough for any healthy run; a test waiting this long has found a hang.
constexpr seconds kTimeout(60);

// Outputs numbered by their tag that count their releases.
class NumberedOutput : public quorlis::VioOutput {
 public:
  // `tag` belongs to the base class, so it is assigned in the body and not in the initialiser
  // list.
  NumberedOutput(int number, std::atomic<int>* released) : released_(released) { tag = number; }
  ~NumberedOutput() override {
    // Runs when the last shared pointer goes, so a raised counter proves that neither the
    // processor nor a callback still holds the output.
    if (released_) ++*released_;
  }
  // No test here looks at a pose, so a default one is enough.
  quorlis::CameraPose getCameraPose(int) const override { return {}; }

 private:
  // Not owned, and null for outputs nobody counts. The counter must outlive every output that
  // points to it, including those still queued when the processor is destroyed.
  std::atomic<int>* released_;
};

OutputPointer output(int number, std::atomic<int>* released = nullptr) {
  return std::make_shared<NumberedOutput>(number, released);
}

int numberOf(const OutputPointer& output) { return output->tag; }

// Mapper outputs numbered by their first updated key frame, whose completion counts releases.
std::shared_ptr<const odometry::MapperOutputDelivery> mapperOutput(
    int number, std::atomic<int>* released = nullptr) {
  auto output = std::make_shared<quorlis::mapping::MapperOutput>();
  // The single key frame number is the output's identity; numberOf() reads it back on the
  // receiving side.
  output->updatedKeyFrames = {number};
  std::function<void()> completion;
  // Without a counter the completion stays an empty std::function.
  if (released) completion = [released] { ++*released; };
  return odometry::makeMapperOutputDelivery(std::move(output), std::move(completion));
}

// at() throws std::out_of_range for an output that has no updated key frame.
int numberOf(const MapperOutputPointer& output) {
  return static_cast<int>(output->updatedKeyFrames.at(0));
}

std::string threadName() {
  // Linux limits a thread name to 15 characters and a terminator, so 16 bytes hold it whole. The
  // zeroed buffer yields an empty string should the call fail.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

struct Settings {
  std::uint64_t outputBufferSize = 30;
  std::uint64_t mapperOutputBufferSize = 4;
  bool discardOldOutputs = true;
  bool separateOutputThreads = false;
  bool useOutputThreads = true;
  bool pollVioOutputs = false;
};

std::unique_ptr<OutputProcessor> makeProcessor(const Settings& s) {
  // Four of the arguments are adjacent bools, so a swapped pair would still compile. Keep the
  // order in step with the declaration.
  return api::createOutputProcessor(s.outputBufferSize, s.mapperOutputBufferSize,
                                    s.discardOldOutputs, s.separateOutputThreads,
                                    s.useOutputThreads, s.pollVioOutputs);
}

Settings polling() {
  Settings s;
  s.pollVioOutputs = true;
  return s;
}

// Waits, with the test's time limit, until `condition` holds under `mutex`.
bool waitFor(std::mutex& mutex, std::condition_variable& changed,
             const std::function<bool()>& condition) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate runs with `mutex` held, and it is evaluated once more at the time limit, so the
  // result says whether the condition holds and not merely whether a notification came.
  return changed.wait_for(lock, kTimeout, condition);
}

// Checks `condition` every millisecond until it holds or the test's time limit has passed.
bool eventually(const std::function<bool()>& condition) {
  // Unlike waitFor(), no lock is held around `condition`, so it may read only atomics or call
  // functions that synchronise themselves. The steady clock keeps the limit unaffected by changes
  // to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Collects what callbacks receive and on which thread.
struct Deliveries {
  // Guards the vectors below, which two delivery threads may fill at the same time when outputs
  // and mapper outputs are served separately.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> outputs;
  std::vector<int> mapperOutputs;
  std::vector<std::string> outputThreads;
  std::vector<std::string> mapperThreads;

  OutputProcessor::OutputCallback outputCallback() {
    // Captures `this`, so the Deliveries object must stay alive and in place for as long as the
    // processor may call back.
    return [this](OutputPointer output) {
      std::lock_guard<std::mutex> lock(mutex);
      outputs.push_back(numberOf(output));
      outputThreads.push_back(threadName());
      changed.notify_all();
    };
  }
  OutputProcessor::MapperCallback mapperCallback() {
    return [this](MapperOutputPointer output) {
      std::lock_guard<std::mutex> lock(mutex);
      mapperOutputs.push_back(numberOf(output));
      mapperThreads.push_back(threadName());
      changed.notify_all();
    };
  }
  bool waitForCounts(std::size_t outputCount, std::size_t mapperCount) {
    // Pass 0 for a kind that does not matter. Surplus deliveries satisfy the wait too, so tests
    // that care about exact contents compare the vectors afterwards.
    return waitFor(mutex, changed, [&] {
      return outputs.size() >= outputCount && mapperOutputs.size() >= mapperCount;
    });
  }
};

TEST(OutputProcessor, PollingKeepsTheNewestThirtyAndWarnsOnce) {
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(polling());
  EXPECT_FALSE(processor->hasOutput());
  // Polling an empty queue returns a null pointer at once; it does not wait.
  EXPECT_FALSE(processor->getOutput());
  testing::internal::CaptureStderr();
  // The default queue holds 30, so output 31 pushes out output 1. That is the single warning, and
  // 2 to 31 remain to be read in order.
  for (int i = 1; i <= 31; ++i) processor->addOutput(output(i));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Discarding output! You are not reading outputs fast enough. "
            "(polling)\n");
  EXPECT_TRUE(processor->hasOutput());
  for (int i = 2; i <= 31; ++i) {
    const OutputPointer next = processor->getOutput();
    ASSERT_TRUE(next);
    EXPECT_EQ(numberOf(next), i);
  }
  EXPECT_FALSE(processor->getOutput());
  EXPECT_FALSE(processor->hasOutput());
}

TEST(OutputProcessor, QueueOfOneKeepsTheNewestOutputSilently) {
  Settings s = polling();
  s.outputBufferSize = 1;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  testing::internal::CaptureStderr();
  // A queue of one acts as a slot for the latest value: 2 replaces 1 and 3 replaces 2, and neither
  // replacement is reported.
  for (int i = 1; i <= 3; ++i) processor->addOutput(output(i));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(numberOf(processor->getOutput()), 3);
}

TEST(OutputProcessor, MapperQueueOfOneWarnsOnEveryReplacement) {
  Settings s;
  s.mapperOutputBufferSize = 1;
  s.separateOutputThreads = true;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  // The delivery thread holds the first mapper output until released, so later ones queue up.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstArrived;
  std::atomic<int> delivered{0};
  processor->setMapperCallback([&](MapperOutputPointer) {
    // Only the first delivery may enter this branch, because a second set_value() on the same
    // promise would throw.
    if (delivered++ == 0) {
      firstArrived.set_value();
      released.wait();
    }
  });
  processor->addMapperOutput(mapperOutput(1));
  // Output 1 must have left the queue before the next ones are added. Otherwise output 2 could
  // replace it and the number of warnings would depend on timing.
  ASSERT_EQ(firstArrived.get_future().wait_for(kTimeout), std::future_status::ready);
  testing::internal::CaptureStderr();
  // Output 2 takes the free slot, 3 replaces 2 and 4 replaces 3: two warnings, unlike the VIO
  // queue of one, which stays silent.
  for (int i = 2; i <= 4; ++i) processor->addMapperOutput(mapperOutput(i));
  const std::string warning =
      "Quorlis WARN: Discarding mapper output! You are not reading outputs fast enough.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
  release.set_value();
  processor->close();  // before the callback's promise goes
}

TEST(OutputProcessor, WaitForOutputReturnsTheNextOutput) {
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(polling());
  // The waiter may start before or after the output is added. Either order must hand it output 7.
  auto waiting = std::async(std::launch::async, [&] { return processor->waitForOutput(); });
  processor->addOutput(output(7));
  ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(numberOf(waiting.get()), 7);
}

TEST(OutputProcessor, CloseReleasesWaitersAndDropsLaterOutputs) {
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(polling());
  std::vector<std::future<OutputPointer>> waiters;
  for (int i = 0; i < 3; ++i) {
    // Several waiters, so that a close() waking only one of them would be noticed. One that starts
    // after the close must come back empty-handed as well.
    waiters.push_back(std::async(std::launch::async, [&] { return processor->waitForOutput(); }));
  }
  processor->close();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
  std::atomic<int> released{0};
  processor->addOutput(output(1, &released));
  // Already counted when addOutput() returns, so the closed processor kept no reference to the
  // output.
  EXPECT_EQ(released, 1);
  // After close() hasOutput() reports true although getOutput() returns null, so a caller that
  // loops until hasOutput() holds gets out of its loop.
  EXPECT_TRUE(processor->hasOutput());
  EXPECT_FALSE(processor->getOutput());
  EXPECT_FALSE(processor->waitForOutput());
  // Closing a second time must be harmless.
  processor->close();
}

TEST(OutputProcessor, QueuedOutputsAreReleasedUndeliveredAtDestruction) {
  // Declared outside the block because the outputs raise it while the processor is being
  // destroyed.
  std::atomic<int> released{0};
  {
    const std::unique_ptr<OutputProcessor> processor = makeProcessor(polling());
    for (int i = 0; i < 3; ++i) processor->addOutput(output(i, &released));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 3);
}

TEST(OutputProcessor, CallbacksCanBeSetOnlyBeforeProcessing) {
  using test_support::errorOf;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(Settings());
  Deliveries deliveries;
  processor->setOutputCallback(deliveries.outputCallback());
  // An empty callback replaces the one set just before. Both calls are accepted because nothing
  // has been processed yet.
  processor->setOutputCallback({});
  // Dropped for want of a callback, yet it starts the processing.
  processor->addOutput(output(1));
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { processor->setOutputCallback(deliveries.outputCallback()); }),
            "Quorlis error: Output callback must be set before any processing.");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { processor->setMapperCallback(deliveries.mapperCallback()); }),
            "Quorlis error: Mapper callback must be set before any processing.");

  // Declared after `deliveries` and therefore destroyed before it, so its mapper callback has a
  // live object to record into without an explicit close().
  const std::unique_ptr<OutputProcessor> polled = makeProcessor(polling());
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { polled->setOutputCallback(deliveries.outputCallback()); }),
      "Quorlis error: Output callback not supported with '-pollVioOutputs'");
  // The refused output callback above did not count as processing, so a mapper callback can still
  // be set, and polling mode does allow one.
  polled->setMapperCallback(deliveries.mapperCallback());
  EXPECT_TRUE(polled->hasMapperCallback());
  polled->addMapperOutput(mapperOutput(1));
  // The same call as before the mapper output now fails with a different message: once processing
  // has begun, that check comes ahead of the one for polling mode.
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { polled->setOutputCallback(deliveries.outputCallback()); }),
      "Quorlis error: Output callback must be set before any processing.");
}

TEST(OutputProcessor, EmptyMapperCallbackMeansNoMapperOutputs) {
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(Settings());
  EXPECT_FALSE(processor->hasMapperCallback());
  processor->setMapperCallback({});
  EXPECT_FALSE(processor->hasMapperCallback());
  std::atomic<int> released{0};
  processor->addMapperOutput(mapperOutput(1, &released));
  // With no callback to deliver to, the output is not queued, and its completion runs before
  // addMapperOutput() returns.
  EXPECT_EQ(released, 1);
}

TEST(OutputProcessor, CapacitiesBelowOneAreRefused) {
  using test_support::errorOf;
  Settings s;
  s.outputBufferSize = 0;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { makeProcessor(s); }),
            "Quorlis error: `outputBufferSize` must be at least 1, got 0.");
  // Made valid again so that the second error can come only from the mapper capacity.
  s.outputBufferSize = 1;
  s.mapperOutputBufferSize = 0;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { makeProcessor(s); }),
            "Quorlis error: `mapperOutputBufferSize` must be at least 1, got 0.");
}

TEST(OutputProcessor, PollingInCallbackModeTakesFromTheDeliveryQueue) {
  Settings s;
  s.separateOutputThreads = true;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstArrived;
  Deliveries deliveries;
  const auto record = deliveries.outputCallback();
  processor->setOutputCallback([&](OutputPointer output) {
    // Recorded before blocking, so output 1 is already in the list while it holds the delivery
    // thread.
    record(output);
    if (numberOf(output) == 1) {
      firstArrived.set_value();
      released.wait();
    }
  });
  processor->addOutput(output(1));
  // Until output 1 has been taken by the delivery thread, getOutput() below might receive it
  // instead of output 2.
  ASSERT_EQ(firstArrived.get_future().wait_for(kTimeout), std::future_status::ready);
  processor->addOutput(output(2));
  processor->addOutput(output(3));
  const OutputPointer taken = processor->getOutput();
  ASSERT_TRUE(taken);
  // The queue holds 2 and 3 at this point. The poll takes the older one, which leaves 3 for the
  // callback, hence {1, 3} at the end.
  EXPECT_EQ(numberOf(taken), 2);
  release.set_value();
  // Output 3 must reach the callback before close(), which could otherwise drop it from the queue.
  ASSERT_TRUE(deliveries.waitForCounts(2, 0));
  processor->close();
  EXPECT_EQ(deliveries.outputs, (std::vector<int>{1, 3}));
}

// One combination of the threading switches together with the thread names it should lead to.
// `outputThread` is empty for polling cases, where no output callback is set and the name is not
// compared.
struct ModeCase {
  const char* name;
  bool useOutputThreads, pollVioOutputs, separateOutputThreads;
  // The thread each kind of output reaches its callback on; "caller" is the producer's thread.
  const char* outputThread;
  const char* mapperThread;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ModeCase& value, std::ostream* os) { *os << value.name; }

class OutputProcessorModes : public testing::TestWithParam<ModeCase> {};

// Buffer sizes and discarding keep their defaults. The default mapper queue holds only 4, so tests
// that must not lose a mapper output enlarge it themselves.
Settings settingsOf(const ModeCase& c) {
  Settings s;
  s.useOutputThreads = c.useOutputThreads;
  s.pollVioOutputs = c.pollVioOutputs;
  s.separateOutputThreads = c.separateOutputThreads;
  return s;
}

TEST_P(OutputProcessorModes, DeliverOnTheThreadsOfTheMode) {
  const ModeCase& c = GetParam();
  Settings s = settingsOf(c);
  s.mapperOutputBufferSize = 10;  // room for every mapper output of the test
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  Deliveries deliveries;
  // In polling mode setOutputCallback() throws, so only the mapper callback is set there.
  if (!c.pollVioOutputs) processor->setOutputCallback(deliveries.outputCallback());
  processor->setMapperCallback(deliveries.mapperCallback());
  EXPECT_TRUE(processor->hasMapperCallback());

  const std::string caller = threadName();
  for (int i = 0; i < 5; ++i) {
    processor->addOutput(output(i));
    processor->addMapperOutput(mapperOutput(100 + i));
  }
  // All deliveries are awaited before close(), so none can be lost to the closing. Without threads
  // the counts are already reached and the wait returns at once.
  ASSERT_TRUE(deliveries.waitForCounts(c.pollVioOutputs ? 0 : 5, 5));
  processor->close();

  // Turns the placeholder "caller" into the name this test's own thread has at run time; other
  // names are compared literally.
  const auto expectedThread = [&](const char* name) {
    return std::string(name) == "caller" ? caller : std::string(name);
  };
  EXPECT_EQ(deliveries.mapperOutputs, (std::vector<int>{100, 101, 102, 103, 104}));
  for (const std::string& name : deliveries.mapperThreads) {
    EXPECT_EQ(name, expectedThread(c.mapperThread));
  }
  if (c.pollVioOutputs) {
    EXPECT_TRUE(deliveries.outputs.empty());
    // Closed: polling hands nothing out any more.
    EXPECT_FALSE(processor->getOutput());
  } else {
    EXPECT_EQ(deliveries.outputs, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const std::string& name : deliveries.outputThreads) {
      EXPECT_EQ(name, expectedThread(c.outputThread));
    }
  }
}

// With threads, polling leaves only mapper outputs to deliver, so the thread is called
// "mapperOutput" whether or not separate threads are requested. Without threads, even a polling
// processor runs the mapper callback on the producer's thread.
INSTANTIATE_TEST_SUITE_P(
    OutputProcessor, OutputProcessorModes,
    testing::Values(ModeCase{"noThreads", false, false, false, "caller", "caller"},
                    ModeCase{"noThreadsPolling", false, true, false, "", "caller"},
                    ModeCase{"allOutput", true, false, false, "allOutput", "allOutput"},
                    ModeCase{"separate", true, false, true, "vioOutput", "mapperOutput"},
                    ModeCase{"polling", true, true, false, "", "mapperOutput"},
                    ModeCase{"pollingSeparate", true, true, true, "", "mapperOutput"}),
    [](const testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// An engine being stopped closes the VIO outputs first and still delivers its last mapper outputs
// (SLAM's final map) until the processor is closed.
TEST_P(OutputProcessorModes, MapperOutputsGoOnAfterTheVioOutputsClose) {
  const ModeCase& c = GetParam();
  Settings s = settingsOf(c);
  s.mapperOutputBufferSize = 10;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  Deliveries deliveries;
  if (!c.pollVioOutputs) processor->setOutputCallback(deliveries.outputCallback());
  processor->setMapperCallback(deliveries.mapperCallback());
  processor->addOutput(output(1));
  processor->addMapperOutput(mapperOutput(100));
  // Output 1 has to be delivered before the VIO side closes, or it could be dropped from the queue
  // and the final comparison would fail.
  ASSERT_TRUE(deliveries.waitForCounts(c.pollVioOutputs ? 0 : 1, 1));

  std::future<OutputPointer> waiter;
  if (c.pollVioOutputs) {
    // The poller takes output 1 first: a waiter started with it still queued may take it before
    // the close or find it dropped, and only an empty queue shows that the close releases it.
    const OutputPointer first = processor->waitForOutput();
    ASSERT_TRUE(first);
    waiter = std::async(std::launch::async, [&] { return processor->waitForOutput(); });
  }
  processor->closeVioOutputs();
  if (c.pollVioOutputs) {
    ASSERT_EQ(waiter.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
  // Queued outputs drop theirs; delivered on the producer's thread, they still reach the callback
  // (as after close()).
  std::atomic<int> released{0};
  processor->addOutput(output(2, &released));
  EXPECT_EQ(released, 1);
  for (int i = 101; i <= 103; ++i) processor->addMapperOutput(mapperOutput(i));
  ASSERT_TRUE(deliveries.waitForCounts(0, 4));
  processor->close();
  EXPECT_EQ(deliveries.mapperOutputs, (std::vector<int>{100, 101, 102, 103}));
  // Polling has no output callback and records nothing. With delivery threads only output 1
  // arrives, while without threads output 2 still reaches the callback after the close, giving {1,
  // 2}.
  std::vector<int> outputs;
  if (!c.pollVioOutputs)
    outputs = c.useOutputThreads ? std::vector<int>{1} : std::vector<int>{1, 2};
  EXPECT_EQ(deliveries.outputs, outputs);
}

// An engine that has stopped hands its last outputs on: with a delivery thread the queued ones all
// reach the callback before finishVioOutputs() returns, later ones are dropped, and mapper outputs
// go on until close(). Polling (nobody drains the queue) closes instead.
TEST_P(OutputProcessorModes, FinishingDeliversTheQueuedOutputsThenTakesNoMore) {
  const ModeCase& c = GetParam();
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(settingsOf(c));
  Deliveries deliveries;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const OutputProcessor::OutputCallback keep = deliveries.outputCallback();
  if (!c.pollVioOutputs) {
    // The first output holds the delivery thread: the next ones wait in the queue.
    processor->setOutputCallback([keep, released](OutputPointer output) {
      // Waits before recording, so nothing is in the list until the test releases output 0.
      if (numberOf(output) == 0) released.wait();
      keep(std::move(output));
    });
  }
  processor->setMapperCallback(deliveries.mapperCallback());
  // A thread of its own is needed because without delivery threads addOutput() runs the callback
  // itself and would block this test on output 0 before it could release it.
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) processor->addOutput(output(i));
  });
  // A promise can be set only once. This call and the one further down are for opposite values of
  // `useOutputThreads`, so at most one of them runs.
  if (!c.useOutputThreads) release.set_value();  // delivered on the producer's thread
  if (c.useOutputThreads && !c.pollVioOutputs) {
    ASSERT_TRUE(eventually([&] { return processor->hasOutput(); }));
  }
  producer.join();
  std::future<OutputPointer> waiter;
  if (c.pollVioOutputs) {
    // Empties the queue first, so that only finishVioOutputs() can wake the waiter started next.
    while (processor->getOutput()) {
    }
    waiter = std::async(std::launch::async, [&] { return processor->waitForOutput(); });
  }
  std::future<void> finished =
      std::async(std::launch::async, [&] { processor->finishVioOutputs(); });
  if (c.useOutputThreads && !c.pollVioOutputs) {
    // Output 0 is still held and others are queued behind it, so finishing must not return yet.
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
  }
  ASSERT_EQ(finished.wait_for(kTimeout), std::future_status::ready);
  if (!c.pollVioOutputs) {
    // Outputs 0 to 4 were all in the queue's care before the finish began, and every one must have
    // been recorded by the time it returned.
    EXPECT_EQ(deliveries.outputs, (std::vector<int>{0, 1, 2, 3, 4}));
  } else {
    ASSERT_EQ(waiter.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
  std::atomic<int> releasedOutputs{0};
  processor->addOutput(output(5, &releasedOutputs));
  processor->addMapperOutput(mapperOutput(100));
  ASSERT_TRUE(deliveries.waitForCounts(0, 1));
  processor->close();
  // Dropped at once, or delivered on the producer's thread (as after close()) and then released.
  const std::size_t expected = c.useOutputThreads || c.pollVioOutputs ? 5u : 6u;
  EXPECT_EQ(deliveries.outputs.size(), c.pollVioOutputs ? 0u : expected);
  EXPECT_EQ(releasedOutputs, 1);
  // An output refused after finishing is not counted as discarded; that counter is for full
  // queues.
  EXPECT_EQ(processor->discardedOutputs(), 0u);
}

// A full queue that discards counts what it discards.
TEST(OutputProcessor, DiscardedOutputsAreCounted) {
  Settings s = polling();
  s.outputBufferSize = 3;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  // Captured only to keep the warnings out of the test log.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) processor->addOutput(output(i));
  testing::internal::GetCapturedStderr();
  // Ten outputs into three places: 0 to 6 are pushed out, which makes 7 discarded, and the oldest
  // one left is number 7.
  EXPECT_EQ(processor->discardedOutputs(), 7u);
  EXPECT_EQ(numberOf(processor->getOutput()), 7);
}

// Completions of mapper outputs: each runs once, after its callback has returned, also when the
// application keeps every output.
TEST_P(OutputProcessorModes, MapperCompletionsRunOnceAfterTheCallbackReturns) {
  const ModeCase& c = GetParam();
  Settings s = settingsOf(c);
  // The default of 4 could discard one of the five outputs while the delivery thread is busy, and
  // its callback event would be missing.
  s.mapperOutputBufferSize = 10;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<MapperOutputPointer> kept;
  processor->setMapperCallback([&](MapperOutputPointer output) {
    std::lock_guard<std::mutex> lock(mutex);
    // Holding on to every output shows that a completion does not depend on the output's last
    // reference going away.
    kept.push_back(output);
    events.push_back("callback " + std::to_string(numberOf(output)));
  });
  std::atomic<int> completed{0};
  for (int i = 0; i < 5; ++i) {
    auto output = std::make_shared<quorlis::mapping::MapperOutput>();
    output->updatedKeyFrames = {i};
    // `i` is captured by value because the completion may run after the loop has moved on.
    processor->addMapperOutput(odometry::makeMapperOutputDelivery(std::move(output), [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("completion " + std::to_string(i));
      ++completed;
    }));
    // Delivered on the producer's thread: the completion has run when the call returns.
    if (!c.useOutputThreads) {
      EXPECT_EQ(completed, i + 1);
    }
  }
  // Waits for the completions and not for the callbacks, since each completion comes after its
  // callback has returned.
  ASSERT_TRUE(eventually([&] { return completed == 5; }));
  processor->close();
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("callback " + std::to_string(i));
    expected.push_back("completion " + std::to_string(i));
  }
  // Strict alternation is expected: the completion of output 0 runs before the callback of output
  // 1 begins, and so on.
  EXPECT_EQ(events, expected);
  EXPECT_EQ(kept.size(), 5u);
}

TEST(OutputProcessor, MapperCompletionsOfUndeliveredOutputs) {
  for (const bool discardOldOutputs : {true, false}) {
    Settings s;
    s.separateOutputThreads = true;
    s.mapperOutputBufferSize = 2;
    s.discardOldOutputs = discardOldOutputs;
    const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> firstArrived;
    processor->setMapperCallback([&](MapperOutputPointer output) {
      if (numberOf(output) == 0) {
        firstArrived.set_value();
        released.wait();
      }
    });
    std::atomic<int> completed{0};
    testing::internal::CaptureStderr();
    processor->addMapperOutput(mapperOutput(0, &completed));
    ASSERT_EQ(firstArrived.get_future().wait_for(kTimeout), std::future_status::ready);
    processor->addMapperOutput(mapperOutput(1, &completed));
    // A completion may use the processor again, wherever it runs (here most likely in close()).
    processor->addMapperOutput(
        odometry::makeMapperOutputDelivery(std::make_shared<quorlis::mapping::MapperOutput>(), [&] {
          // The nested call would deadlock if the processor ran completions while holding a
          // non-recursive lock of its own.
          processor->addMapperOutput(mapperOutput(7, &completed));
          ++completed;
        }));
    // Left out when nothing is discarded: both places are taken and the delivery thread is held,
    // so a further output would block this thread.
    if (discardOldOutputs) {
      // The fourth output pushes the oldest queued one out; its completion runs at once.
      processor->addMapperOutput(mapperOutput(3, &completed));
      // Only output 1 has completed. Output 0 is still inside its callback, and the two newer
      // outputs are queued.
      EXPECT_EQ(completed, 1);
    }
    testing::internal::GetCapturedStderr();
    auto closing = std::async(std::launch::async, [&] {
      release.set_value();
      processor->close();
    });
    ASSERT_EQ(closing.wait_for(kTimeout), std::future_status::ready);
    const int afterClose = completed;
    // Discarding gives 5: outputs 0, 1 and 3, the one with the nested call, and the 7 it adds.
    // Without discarding output 3 was never added, which leaves 4.
    EXPECT_EQ(afterClose, discardOldOutputs ? 5 : 4);
    // A closed processor refuses later outputs, whose completions run before the call returns.
    std::atomic<int> reentered{0};
    processor->addMapperOutput(odometry::makeMapperOutputDelivery(
        std::make_shared<quorlis::mapping::MapperOutput>(), [&] {
          processor->addMapperOutput(mapperOutput(9, &completed));
          ++reentered;
        }));
    EXPECT_EQ(reentered, 1);
    // The nested output 9 accounts for the one extra count, and it too has completed when the
    // outer call returns.
    EXPECT_EQ(completed, afterClose + 1);
  }
}

// The parameter is the value of `useOutputThreads`.
class ThrowingCallbacks : public testing::TestWithParam<bool> {};

TEST_P(ThrowingCallbacks, AreReportedAndDeliveryGoesOn) {
  Settings s;
  s.useOutputThreads = GetParam();
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  Deliveries deliveries;
  const auto record = deliveries.outputCallback();
  processor->setOutputCallback([&](OutputPointer output) {
    // Recorded before the throw, so an output whose callback fails still counts as delivered.
    record(output);
    if (numberOf(output) == 1) throw std::runtime_error("callback failed");
  });
  const auto recordMapper = deliveries.mapperCallback();
  processor->setMapperCallback([&](MapperOutputPointer output) {
    recordMapper(output);
    // An int is not a std::exception, which leads to the message for unknown exceptions.
    throw 42;
  });
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) processor->addOutput(output(i));
  processor->addMapperOutput(mapperOutput(9));
  ASSERT_TRUE(deliveries.waitForCounts(3, 1));
  // The wait above can end while a callback has recorded its output but not yet thrown. Closing
  // before the captured text is read gives the report time to be written.
  processor->close();
  // One line each, in whichever order the two queues were served.
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string outputError =
      "Quorlis ERROR: The output callback threw an exception: callback failed\n";
  const std::string mapperError =
      "Quorlis ERROR: The mapper callback threw an unknown exception.\n";
  EXPECT_TRUE(errors == outputError + mapperError || errors == mapperError + outputError) << errors;
  // Output 2 arriving after output 1 threw is the proof that delivery goes on.
  EXPECT_EQ(deliveries.outputs, (std::vector<int>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(OutputProcessor, ThrowingCallbacks, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "deliveryThreads" : "producerThread";
                         });

TEST(OutputProcessor, PolledOutputsWaitInTheQueueWithAndWithoutThreads) {
  for (const bool useOutputThreads : {false, true}) {
    Settings s = polling();
    s.useOutputThreads = useOutputThreads;
    const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
    for (int i = 0; i < 3; ++i) processor->addOutput(output(i));
    // With polling on, outputs are queued in both settings and come out in the order they were
    // added.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(numberOf(processor->waitForOutput()), i);
  }
}

TEST(OutputProcessor, WithoutDiscardingAFullQueueMakesTheProducerWait) {
  Settings s = polling();
  s.outputBufferSize = 2;
  s.discardOldOutputs = false;
  const std::unique_ptr<OutputProcessor> processor = makeProcessor(s);
  processor->addOutput(output(1));
  processor->addOutput(output(2));
  auto producer = std::async(std::launch::async, [&] { processor->addOutput(output(3)); });
  // The producer cannot finish while the queue is full, however long it is given.
  EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(numberOf(processor->getOutput()), 1);
  // getOutput() does not wait, so the producer must have placed output 3 in the freed slot before
  // the queue is read any further.
  ASSERT_EQ(producer.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(numberOf(processor->getOutput()), 2);
  EXPECT_EQ(numberOf(processor->getOutput()), 3);
}

// Many producers (serialised as the engine serialises them) against a slow callback.
struct LoadCase {
  const char* name;
  bool separateOutputThreads;
  bool mapperQueue;
  bool discardOldOutputs;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const LoadCase& value, std::ostream* os) { *os << value.name; }

// Sets up a processor with a slow recording callback and offers produce() to flood it. Delivery
// threads write the vectors under `mutex_`, and the tests read them directly only after close().
class OutputProcessorLoad : public testing::TestWithParam<LoadCase> {
 protected:
  static constexpr int kOutputs = 100000;
  static constexpr int kProducers = 4;

  void SetUp() override {
    const LoadCase& c = GetParam();
    Settings s;
    s.separateOutputThreads = c.separateOutputThreads;
    s.discardOldOutputs = c.discardOldOutputs;
    processor_ = makeProcessor(s);
    // Sized before anything is delivered, so the callback can index it by output number without
    // growing it.
    delivered_.assign(kOutputs, 0);
    const auto onDelivery = [this](int number) {
      // The delay stays outside the lock, so it slows the delivery thread but not a reader of the
      // counts.
      slowDown();
      std::lock_guard<std::mutex> lock(mutex_);
      ++delivered_[number];
      order_.push_back(number);
      changed_.notify_all();
    };
    if (c.mapperQueue) {
      processor_->setMapperCallback(
          [onDelivery](MapperOutputPointer output) { onDelivery(numberOf(output)); });
    } else {
      processor_->setOutputCallback(
          [onDelivery](OutputPointer output) { onDelivery(numberOf(output)); });
    }
  }

  // A few microseconds of work per delivery.
  static void slowDown() {
    // Spins on the clock because a sleep this short usually lasts far longer, which would stretch
    // a run of 100000 outputs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    while (std::chrono::steady_clock::now() < end) {
    }
  }

  // Pushes every output once, numbered in push order, from several threads.
  void produce(std::atomic<int>* released) {
    std::mutex producerMutex;  // the engine's output mutex
    int next = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (;;) {
          // Held across both taking the number and adding the output, so numbers enter the queue
          // in rising order; the sorted-order check depends on it. When a full queue makes one
          // producer wait, the others wait here.
          std::lock_guard<std::mutex> lock(producerMutex);
          if (next == kOutputs) return;
          const int number = next++;
          if (GetParam().mapperQueue) {
            processor_->addMapperOutput(mapperOutput(number, released));
          } else {
            processor_->addOutput(output(number, released));
          }
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
  }

  int deliveredCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(order_.size());
  }

  std::unique_ptr<OutputProcessor> processor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // How often each number was delivered, which exposes duplicates.
  std::vector<int> delivered_;
  // The numbers in the order of their delivery.
  std::vector<int> order_;
};

TEST_P(OutputProcessorLoad, EveryOutputIsDeliveredOrDiscardedExactlyOnce) {
  std::atomic<int> released{0};
  testing::internal::CaptureStderr();
  produce(&released);
  // Every output is released once: after its delivery, or when discarded.
  ASSERT_TRUE(eventually([&] { return released == kOutputs; }));
  processor_->close();
  const std::string errors = testing::internal::GetCapturedStderr();

  const int delivered = deliveredCount();
  for (int number = 0; number < kOutputs; ++number) ASSERT_LE(delivered_[number], 1) << number;
  EXPECT_TRUE(std::is_sorted(order_.begin(), order_.end()));
  int warnings = 0;
  // Each discard writes one line containing the word once, so counting the word counts the
  // discarded outputs.
  for (std::size_t at = errors.find("Discarding"); at != std::string::npos;
       at = errors.find("Discarding", at + 1)) {
    ++warnings;
  }
  // An output lost without a warning, or reported and delivered as well, would upset this sum.
  EXPECT_EQ(warnings + delivered, kOutputs);
  if (GetParam().discardOldOutputs) {
    // With no discards the case would not have tested discarding at all, so it fails rather than
    // passing for nothing.
    EXPECT_GT(warnings, 0) << "the callback never fell behind";
  } else {
    EXPECT_EQ(delivered, kOutputs);
  }
  std::cout << GetParam().name << ": " << delivered << " delivered, " << warnings << " discarded\n";
}

// Without discarding, producers wait for room.
class OutputProcessorClose : public OutputProcessorLoad {};

TEST_P(OutputProcessorClose, ReleasesWaitingProducers) {
  std::atomic<int> released{0};
  // The callback stops at the first output until the processor has been closed.
  std::promise<void> blocked;
  std::promise<void> closed;
  std::shared_future<void> isClosed = closed.get_future().share();
  std::atomic<bool> first{true};
  const auto block = [&] {
    // exchange() returns true only to the first caller, so the promise is set once and later
    // deliveries pass straight through.
    if (first.exchange(false)) {
      blocked.set_value();
      isClosed.wait();
    }
  };
  // Replaces the recording callback from SetUp(), which is allowed because nothing has been added
  // yet.
  if (GetParam().mapperQueue) {
    processor_->setMapperCallback([block](MapperOutputPointer) { block(); });
  } else {
    processor_->setOutputCallback([block](OutputPointer) { block(); });
  }
  auto producing = std::async(std::launch::async, [&] { produce(&released); });
  // Makes sure the delivery thread is held before closing starts, so it frees no places while the
  // producers fill the queue.
  ASSERT_EQ(blocked.get_future().wait_for(kTimeout), std::future_status::ready);
  // Runs on another thread because the held callback is let go only after the producers have
  // ended; a close() that waits for it would otherwise hang the test here.
  auto closing = std::async(std::launch::async, [&] { processor_->close(); });
  // The producers end although nothing frees a slot.
  ASSERT_EQ(producing.wait_for(kTimeout), std::future_status::ready);
  closed.set_value();
  ASSERT_EQ(closing.wait_for(kTimeout), std::future_status::ready);
  // The callback refers to locals of this test, so the processor goes before they do. Afterwards
  // nothing can remain queued, and held, queued and refused outputs together must make up the full
  // count.
  processor_.reset();
  EXPECT_EQ(released, kOutputs);
}

// GoogleTest builds test names from this, so case names must consist of letters, digits and
// underscores.
std::string loadCaseName(const testing::TestParamInfo<LoadCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(OutputProcessor, OutputProcessorLoad,
                         testing::Values(LoadCase{"allOutputDiscarding", false, false, true},
                                         LoadCase{"allOutputKeeping", false, false, false},
                                         LoadCase{"separateDiscarding", true, false, true},
                                         LoadCase{"separateKeeping", true, false, false},
                                         LoadCase{"mapperDiscarding", true, true, true},
                                         LoadCase{"mapperKeeping", false, true, false}),
                         loadCaseName);

INSTANTIATE_TEST_SUITE_P(OutputProcessor, OutputProcessorClose,
                         testing::Values(LoadCase{"allOutput", false, false, false},
                                         LoadCase{"separate", true, false, false},
                                         LoadCase{"mapper", true, true, false}),
                         loadCaseName);

}  // namespace
