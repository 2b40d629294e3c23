#include "slam/backend/mapper_job_runner.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/support/gate.h"

namespace {

using slam::MapperJobResult;
using slam::MapperJobSlot;
using test_support::Gate;

// What one submitted job does, told through its slot: the slot carries the job's number as the
// id of its only pair, and the script for that number says what to do.
struct JobScript {
  Gate started;
  Gate release;
  bool hold = false;
  bool stop = false;
  bool fail = false;
};

class ScriptedJob : public slam::MapperJob {
 public:
  explicit ScriptedJob(std::map<int, JobScript>& scripts, std::vector<int>& ran)
      : scripts_(scripts), ran_(ran) {}

  void run(MapperJobSlot& slot, MapperJobResult& result) override {
    const int number = slot.pairs.begin()->id;
    JobScript& script = scripts_.at(number);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ran_.push_back(number);
    }
    script.started.open();
    if (script.hold) script.release.pass();
    if (script.fail) throw std::runtime_error("mapper job " + std::to_string(number) + " failed");
    result.window = {{slam::VariableKind::KEY_FRAME, number}};
    result.stop = script.stop;
  }

 private:
  std::map<int, JobScript>& scripts_;
  std::vector<int>& ran_;
  std::mutex mutex_;
};

class MapperJobRunnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<slam::MapperJobRunner> makeRunner(bool threaded, std::uint32_t slots) {
    parameters_.slam.slamWorkerThread = threaded;
    parameters_.slam.slamJobSlots = slots;
    return slam::createMapperJobRunner(std::make_unique<ScriptedJob>(scripts_, ran_), parameters_);
  }

  // Submits job `number`; true when the fill function was called.
  static bool submit(slam::MapperJobRunner& runner, int number, MapperJobSlot** filled = nullptr) {
    bool called = false;
    runner.submit([&](MapperJobSlot& slot) {
      called = true;
      slot.pairs = {{slam::VariableKind::KEY_FRAME, number}};
      if (filled != nullptr) *filled = &slot;
    });
    return called;
  }

  // The number of the delivered result, or -1 when poll delivered nothing.
  static int poll(slam::MapperJobRunner& runner, bool wait, bool* stop = nullptr) {
    int number = -1;
    runner.poll(
        [&](MapperJobResult& result) {
          number = result.window.at(0).id;
          if (stop != nullptr) *stop = result.stop;
        },
        wait);
    return number;
  }

  odometry::Parameters parameters_;
  std::map<int, JobScript> scripts_;
  std::vector<int> ran_;
};

TEST_F(MapperJobRunnerTest, InlineRunnerRunsEachJobInSubmitAndDeliversItOnce) {
  auto runner = makeRunner(false, 0);
  scripts_[1];
  EXPECT_EQ(poll(*runner, false), -1);
  EXPECT_TRUE(submit(*runner, 1));
  EXPECT_EQ(ran_, std::vector<int>{1});
  EXPECT_EQ(poll(*runner, true), 1);
  EXPECT_EQ(poll(*runner, false), -1);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { poll(*runner, true); }),
            "Quorlis error: x:56");
}

TEST_F(MapperJobRunnerTest, EmptyFunctionsThrow) {
  for (const bool threaded : {false, true}) {
    auto runner = makeRunner(threaded, 1);
    EXPECT_THROW(runner->submit({}), std::bad_function_call);
    // The slot of the failed fill is free again: this does not wait forever.
    scripts_[threaded ? 2 : 1];
    EXPECT_TRUE(submit(*runner, threaded ? 2 : 1));
    ASSERT_NE(poll(*runner, true), -1);
    scripts_[3];
    submit(*runner, 3);
    if (threaded) scripts_[3].started.pass();
    EXPECT_THROW(runner->poll({}, true), std::bad_function_call);
  }
}

TEST_F(MapperJobRunnerTest, DefaultSlotCountOfZeroGivesOneSlot) {
  auto runner = makeRunner(true, 0);
  scripts_[1];
  EXPECT_TRUE(submit(*runner, 1));
  EXPECT_EQ(poll(*runner, true), 1);
}

TEST_F(MapperJobRunnerTest, WithOneSlotASecondSubmitWaitsForTheRunningJob) {
  auto runner = makeRunner(true, 1);
  scripts_[1].hold = true;
  scripts_[2].hold = true;
  MapperJobSlot* first = nullptr;
  ASSERT_TRUE(submit(*runner, 1, &first));
  scripts_[1].started.pass();

  MapperJobSlot* second = nullptr;
  std::atomic<bool> secondFilled{false};
  std::thread submitter([&] { secondFilled = submit(*runner, 2, &second); });
  // Job 1 holds the only slot, so the second fill cannot have happened yet.
  EXPECT_FALSE(secondFilled);
  scripts_[1].release.open();
  submitter.join();
  EXPECT_TRUE(secondFilled);
  EXPECT_EQ(second, first);
  EXPECT_EQ(poll(*runner, true), 1);
  scripts_[2].release.open();
  EXPECT_EQ(poll(*runner, true), 2);
  EXPECT_EQ(ran_, (std::vector<int>{1, 2}));
}

TEST_F(MapperJobRunnerTest, PollWithoutWaitReturnsFalseUntilAJobFinished) {
  auto runner = makeRunner(true, 2);
  scripts_[1].hold = true;
  submit(*runner, 1);
  scripts_[1].started.pass();
  bool consumed = false;
  EXPECT_FALSE(runner->poll([&](MapperJobResult&) { consumed = true; }, false));
  EXPECT_FALSE(consumed);
  scripts_[1].release.open();
  EXPECT_EQ(poll(*runner, true), 1);
}

TEST_F(MapperJobRunnerTest, PollDeliversOnlyTheNewestFinishedResult) {
  auto runner = makeRunner(true, 3);
  scripts_[1];
  scripts_[2];
  // Job 3 starts only after job 2's result has been published, and then waits.
  scripts_[3].hold = true;
  submit(*runner, 1);
  submit(*runner, 2);
  submit(*runner, 3);
  scripts_[3].started.pass();
  EXPECT_EQ(poll(*runner, false), 2);
  EXPECT_EQ(poll(*runner, false), -1);
  scripts_[3].release.open();
  EXPECT_EQ(poll(*runner, true), 3);
  EXPECT_EQ(ran_, (std::vector<int>{1, 2, 3}));
}

TEST_F(MapperJobRunnerTest, StopFlagEndsTheWorkerAfterItsResultIsDelivered) {
  auto runner = makeRunner(true, 2);
  scripts_[1].stop = true;
  scripts_[1].hold = true;
  scripts_[2];
  submit(*runner, 1);
  // Queued behind the failing job: dropped when the worker stops.
  submit(*runner, 2);
  scripts_[1].release.open();
  bool stop = false;
  EXPECT_EQ(poll(*runner, true, &stop), 1);
  EXPECT_TRUE(stop);
  EXPECT_FALSE(submit(*runner, 3));
  EXPECT_EQ(poll(*runner, false), -1);
  runner.reset();
  EXPECT_EQ(ran_, std::vector<int>{1});
}

TEST_F(MapperJobRunnerTest, AThrowingJobIsReportedAndStopsTheRunner) {
  auto runner = makeRunner(true, 1);
  scripts_[1].fail = true;
  testing::internal::CaptureStderr();
  submit(*runner, 1);
  bool stop = false;
  bool consumed = runner->poll([&](MapperJobResult& result) { stop = result.stop; }, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorlis ERROR: mapper job 1 failed\n");
  EXPECT_TRUE(consumed);
  EXPECT_TRUE(stop);
  EXPECT_FALSE(submit(*runner, 2));
}

TEST_F(MapperJobRunnerTest, DestructionDropsQueuedJobsAndWaitsForTheRunningOne) {
  auto runner = makeRunner(true, 3);
  scripts_[1].hold = true;
  scripts_[2];
  scripts_[3];
  submit(*runner, 1);
  submit(*runner, 2);
  submit(*runner, 3);
  scripts_[1].started.pass();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    runner.reset();
    destroyed = true;
  });
  // The destructor closes the queue before it joins the worker, which is still in job 1. Nothing
  // outside the runner can see the queue close, so job 1 is let go after a pause that leaves the
  // destructor ample time; were it let go too early, jobs 2 and 3 would run and the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);
  scripts_[1].release.open();
  destroyer.join();
  EXPECT_EQ(ran_, std::vector<int>{1});
}

TEST_F(MapperJobRunnerTest, WorkerIsPinnedToTheListedCpus) {
  struct AffinityJob : slam::MapperJob {
    void run(MapperJobSlot&, MapperJobResult&) override {
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
      }
    }
    std::vector<int> cpus;
  };
  parameters_.odometry.slamThreadCpuAffinity = "0";
  auto job = std::make_unique<AffinityJob>();
  AffinityJob* observed = job.get();
  auto runner = slam::createMapperJobRunner(std::move(job), parameters_);
  runner->submit([](MapperJobSlot&) {});
  ASSERT_TRUE(runner->poll([](MapperJobResult&) {}, true));
  EXPECT_EQ(observed->cpus, std::vector<int>{0});
}

TEST_F(MapperJobRunnerTest, AMalformedCpuListIsReportedAndTheWorkerRunsUnpinned) {
  parameters_.odometry.slamThreadCpuAffinity = "first";
  scripts_[1];
  testing::internal::CaptureStderr();
  auto runner = makeRunner(true, 1);
  submit(*runner, 1);
  EXPECT_EQ(poll(*runner, true), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: Failed to set thread affinity: stoi\n");
}

}  // namespace
