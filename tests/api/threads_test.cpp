// The engine fed from several threads at once, as programs do: the real EuRoC frames and IMU
// through the public inputs, with and without the processing thread. Nothing may crash or race
// (this program also runs under the thread sanitizer, `make tsan`), and what comes out is in time
// order and finite.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorlis/vio.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/shared_data.h"
#include "tests/support/vio_fakes.h"

namespace {

using quorlis::Vio;
using quorlis::VioOutput;

// The first 1.5 s of the excerpt: enough to start tracking, short under the sanitizer.
constexpr std::size_t kFrames = 30;

struct Recording {
  test_support::EurocStereoExcerpt excerpt;
  std::vector<std::array<cv::Mat, 2>> images;
};

const Recording& recording() {
  static const Recording loaded = [] {
    Recording r;
    r.excerpt = test_support::loadEurocStereoExcerpt();
    for (std::size_t i = 0; i < kFrames && i < r.excerpt.frameTimes.size(); ++i) {
      r.images.push_back(r.excerpt.images(i));
    }
    return r;
  }();
  return loaded;
}

quorlis::Vector3d toApi(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// Outputs as the callback saw them, from whichever thread delivered them.
struct Collected {
  std::mutex mutex;
  std::vector<std::shared_ptr<const VioOutput>> outputs;

  Vio::OutputCallback callback() {
    return [this](std::shared_ptr<const VioOutput> output) {
      std::lock_guard<std::mutex> lock(mutex);
      outputs.push_back(std::move(output));
    };
  }

  // Waits until an output at or after `time` has arrived, or none has for a second: the
  // processing thread trails the feeding threads, and destroying the engine drops what it has not
  // processed.
  void waitFor(double time) {
    std::size_t seen = 0;
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastChange < std::chrono::seconds(1)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!outputs.empty() && outputs.back()->pose.time >= time) return;
        if (outputs.size() != seen) {
          seen = outputs.size();
          lastChange = std::chrono::steady_clock::now();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Outputs come in time order with finite poses; returns how many there were.
  std::size_t checkOrderedAndFinite() {
    std::lock_guard<std::mutex> lock(mutex);
    double previous = -INFINITY;
    for (const auto& output : outputs) {
      const quorlis::Pose& pose = output->pose;
      EXPECT_GE(pose.time, previous);
      previous = pose.time;
      EXPECT_TRUE(std::isfinite(pose.position.x) && std::isfinite(pose.position.y) &&
                  std::isfinite(pose.position.z))
          << "at " << pose.time;
    }
    return outputs.size();
  }
};

std::unique_ptr<Vio> buildEngine(const std::string& yaml) {
  return Vio::builder()
      .setCalibrationJSON(vio_fixture::eurocCalibration())
      .setConfigurationYAML(yaml)
      .build();
}

// The IMU and the frames up to the last frame given, fed as a device driver would: the IMU by one
// thread (or gyroscope and accelerometer by one thread each), each frame by the frame thread
// `frame % frameThreads`, once both IMU streams have reached the frame's time (with the
// accelerometer's thread left behind on a loaded machine, frames would wait for samples that come
// late, and the engine drops them). At most two frames are outstanding, so neighbouring frames can
// meet inside the engine.
void feedConcurrently(Vio& vio, int frameThreads, bool splitImu) {
  const Recording& r = recording();
  const auto& imu = r.excerpt.imu;
  const auto& frameTimes = r.excerpt.frameTimes;
  const std::size_t frames = r.images.size();
  const double end = frameTimes[frames - 1] + 0.05;
  std::atomic<double> gyroscopeTime{-INFINITY};
  std::atomic<double> accelerometerTime{-INFINITY};
  std::atomic<std::size_t> framesGiven{0};

  const auto waitForFrames = [&](double time) {
    for (std::size_t next = framesGiven.load(); next + 1 < frames && frameTimes[next + 1] <= time;
         next = framesGiven.load()) {
      std::this_thread::yield();
    }
  };
  const auto feedImu = [&](bool gyroscope, bool accelerometer) {
    for (const test_support::ImuSample& sample : imu) {
      if (sample.time > end) break;
      waitForFrames(sample.time);
      if (gyroscope) vio.addGyro(sample.time, toApi(sample.gyroscope));
      if (accelerometer) vio.addAcc(sample.time, toApi(sample.accelerometer));
      if (gyroscope) gyroscopeTime.store(sample.time);
      if (accelerometer) accelerometerTime.store(sample.time);
    }
    if (gyroscope) gyroscopeTime.store(INFINITY);
    if (accelerometer) accelerometerTime.store(INFINITY);
  };

  std::vector<std::thread> threads;
  if (splitImu) {
    threads.emplace_back(feedImu, true, false);
    threads.emplace_back(feedImu, false, true);
  } else {
    threads.emplace_back(feedImu, true, true);
  }
  for (int k = 0; k < frameThreads; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t i = k; i < frames; i += frameThreads) {
        while (std::min(gyroscopeTime.load(), accelerometerTime.load()) < frameTimes[i]) {
          std::this_thread::yield();
        }
        const cv::Mat& left = r.images[i][0];
        const cv::Mat& right = r.images[i][1];
        vio.addFrameStereo(frameTimes[i], left.cols, left.rows, left.data, right.data,
                           quorlis::ColorFormat::GRAY, 0);
        framesGiven.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(Threads, InputsFromSeveralThreadsAtOnce) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  ASSERT_GE(recording().images.size(), kFrames);
  struct Case {
    const char* name;
    const char* yaml;
    int frameThreads;
    bool splitImu;
  };
  const Case cases[] = {
      {"stereo frames from two threads, inline processing", "vioThread: false\n", 2, false},
      {"frames from four threads, processing thread", "vioThread: true\nblockingReplay: true\n", 4,
       false},
      {"frames beside the IMU, processing thread", "vioThread: true\nblockingReplay: true\n", 1,
       false},
      {"gyroscope and accelerometer from their own threads, inline processing",
       "vioThread: false\n", 1, true},
      {"gyroscope and accelerometer from their own threads, processing thread",
       "vioThread: true\nblockingReplay: true\n", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected collected;
    {
      std::unique_ptr<Vio> vio = buildEngine(c.yaml);
      vio->setOutputCallback(collected.callback());
      feedConcurrently(*vio, c.frameThreads, c.splitImu);
      collected.waitFor(recording().excerpt.frameTimes[kFrames - 1]);
    }
    // Frames that meet out of order are dropped by the engine; most get through.
    const std::size_t outputs = collected.checkOrderedAndFinite();
    std::printf("%s: %zu outputs for %zu frames\n", c.name, outputs, kFrames);
    EXPECT_GE(outputs, kFrames * 2 / 3);
  }
}

TEST(Threads, OutputCallbackSetWhileTheFirstOutputIsDelivered) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  for (const char* yaml : {"vioThread: true\nblockingReplay: true\n", "vioThread: false\n"}) {
    SCOPED_TRACE(yaml);
    Collected collected;
    std::unique_ptr<Vio> vio = buildEngine(yaml);
    std::atomic<bool> fed{false};
    std::size_t accepted = 0;
    std::thread setter([&] {
      // Each call takes effect whole or is refused whole, whatever the feeding thread is doing.
      while (!fed.load()) {
        const std::string error =
            vio_fixture::errorOf([&] { vio->setOutputCallback(collected.callback()); });
        if (error.empty()) {
          ++accepted;
        } else {
          EXPECT_EQ(error, "Quorlis error: Output callback must be set before any processing.");
          break;
        }
      }
    });
    feedConcurrently(*vio, 1, false);
    fed.store(true);
    setter.join();
    vio.reset();
    // Outputs went to a callback that was set before the first one.
    if (accepted > 0) {
      EXPECT_GT(collected.checkOrderedAndFinite(), 0u);
    }
  }
}

// An application reads every output on the output thread, more slowly than the engine makes them,
// and destroys the engine as soon as its last input returns: it still gets every output the
// engine made, the same as on the feeding thread. (Outputs were lost twice: discarded from the
// full queue, which waiting for room prevents, and dropped undelivered from the queue when the
// engine was destroyed.)
TEST(Threads, DestroyingTheEngineDeliversEveryOutputItMade) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  const auto run = [](const std::string& yaml, int millisecondsPerOutput) {
    Collected collected;
    {
      std::unique_ptr<Vio> vio = buildEngine("vioThread: false\n" + yaml);
      const Vio::OutputCallback keep = collected.callback();
      vio->setOutputCallback([keep, millisecondsPerOutput](std::shared_ptr<const VioOutput> o) {
        std::this_thread::sleep_for(std::chrono::milliseconds(millisecondsPerOutput));
        keep(std::move(o));
      });
      // IMU samples up to each frame, then the frame, from this thread alone: one order of the
      // inputs, one trajectory.
      const Recording& r = recording();
      std::size_t next = 0;
      for (std::size_t i = 0; i < r.images.size(); ++i) {
        const double t = r.excerpt.frameTimes[i];
        for (; next < r.excerpt.imu.size() && r.excerpt.imu[next].time <= t; ++next) {
          vio->addGyro(r.excerpt.imu[next].time, toApi(r.excerpt.imu[next].gyroscope));
          vio->addAcc(r.excerpt.imu[next].time, toApi(r.excerpt.imu[next].accelerometer));
        }
        const cv::Mat& left = r.images[i][0];
        vio->addFrameStereo(t, left.cols, left.rows, left.data, r.images[i][1].data,
                            quorlis::ColorFormat::GRAY, 0);
      }
    }
    return std::move(collected.outputs);
  };
  const auto inline_ = run("useOutputThreads: false\n", 0);
  ASSERT_GE(inline_.size(), kFrames / 2);
  for (const char* yaml :
       {"discardOldOutputs: false\n", "discardOldOutputs: false\nseparateOutputThreads: true\n"}) {
    SCOPED_TRACE(yaml);
    const auto threaded = run(yaml, 20);
    ASSERT_EQ(threaded.size(), inline_.size());
    for (std::size_t i = 0; i < threaded.size(); ++i) {
      EXPECT_EQ(threaded[i]->pose.time, inline_[i]->pose.time) << i;
      EXPECT_EQ(threaded[i]->pose.position.x, inline_[i]->pose.position.x) << i;
    }
  }
}

// A recorder whose first accelerometer line waits until it is let go: a call that stays in
// progress.
struct HeldCall {
  std::atomic<bool> armed{true};
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;

  void onRecord(const std::string& operation) {
    if (operation != "recordAcc" || !armed.exchange(false)) return;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  void waitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return inside; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(Threads, DestructionWaitsForTheCallsInProgress) {
  for (const char* yaml : {"vioThread: false\n", "vioThread: true\n"}) {
    SCOPED_TRACE(yaml);
    test_support::CapturingRecorderScope recording;
    HeldCall held;
    recording.log->hook = [&held](const std::string& operation) { held.onRecord(operation); };
    std::unique_ptr<api::InternalAPI> vio =
        vio_fixture::buildInternal(vio_fixture::yaml(yaml), "held-call-recording");
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      // Samples until the held one has returned; none starts after that.
      for (int i = 0; feeding.load(); ++i) {
        vio->addGyro(i * 0.01, {0, 0, 0});
        vio->addAcc(i * 0.01, {0, 0, 9.81});
        if (!held.armed.load()) feeding.store(false);
      }
    });
    held.waitInside();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      vio.reset();
      destroyed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load()) << "the engine went while a call was still inside";
    held.release();
    destroyer.join();
    feeder.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(feeding.load());
  }
}

}  // namespace
