// Careless time stamps through the public inputs: a stream whose partner never comes, or samples
// all at one time, keep the memory flat with a few warnings; one stray sample far before the stream
// costs no outputs; stamps in milliseconds or nanoseconds get one warning naming the unit; frames
// dropped while the IMU stream has stopped name the IMU as the cause.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "tests/api/public_runs.h"

// Under a sanitizer the heap is the sanitizer's, which keeps its own count of the bytes in use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORLIS_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORLIS_SANITIZER_HEAP 1
#endif
#endif
#ifdef QUORLIS_SANITIZER_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using public_runs::Feed;
using public_runs::Recorded;

// Bytes of heap in use.
std::size_t heapInUse() {
#ifdef QUORLIS_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// --- Streams that grow a queue ---

struct StreamCase {
  const char* name;
  bool gyroscope;
  bool accelerometer;
  bool oneTime;  // every sample at the same time
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const StreamCase& value, std::ostream* os) { *os << value.name; }

class LoneStream : public testing::TestWithParam<StreamCase> {};

TEST_P(LoneStream, KeepsTheMemoryFlatWithAFewWarnings) {
  const StreamCase& c = GetParam();
  Recorded run;
  std::unique_ptr<quorlis::Vio> vio = public_runs::build(vio_fixture::eurocCalibration(), "", run);
  constexpr int kHalf = 100000;  // 500 s at 200 Hz, 40 bytes a sample if kept
  std::size_t used[3] = {};
  testing::internal::CaptureStderr();
  for (int half = 0; half < 2; ++half) {
    used[half] = heapInUse();
    for (int i = half * kHalf; i < (half + 1) * kHalf; ++i) {
      const double t = c.oneTime ? 1.0 : i * 0.005;
      if (c.accelerometer) vio->addAcc(t, {0.0, 0.0, 9.81});
      if (c.gyroscope) vio->addGyro(t, {0.0, 0.0, 0.0});
    }
  }
  used[2] = heapInUse();
  const std::string errors = testing::internal::GetCapturedStderr();
  const long long first = static_cast<long long>(used[1]) - static_cast<long long>(used[0]);
  const long long second = static_cast<long long>(used[2]) - static_cast<long long>(used[1]);
  const int lines = public_runs::count(errors, "\n");
  std::printf(
      "%s: heap +%.2f MB over the first %d samples, +%.2f MB over the next; %d warning "
      "lines\n",
      c.name, first / 1e6, kHalf, second / 1e6, lines);
  EXPECT_LT(second, 256 * 1024);
  EXPECT_LE(lines, 2 * kHalf / 1000 + 20) << errors.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoneStream,
                         testing::Values(StreamCase{"OnlyAccelerometer", false, true, false},
                                         StreamCase{"OnlyGyroscope", true, false, false},
                                         StreamCase{"EverySampleAtOneTime", true, true, true}),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           return info.param.name;
                         });

// --- A stray sample ---

TEST(StraySample, FarBeforeTheStreamCostsNoOutputs) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kExcerptFolder);
  const Recorded plain = public_runs::runStereoExcerpt(Feed());
  Feed feed;
  feed.beforeStart = [](quorlis::Vio& vio, double) { vio.addGyro(-5.0, {0.0, 0.0, 0.0}); };
  const Recorded stray = public_runs::runStereoExcerpt(feed);
  ASSERT_FALSE(plain.outputs.empty());
  ASSERT_FALSE(stray.outputs.empty());
  std::printf("stray sample: %zu outputs from %.2f s (%zu from %.2f s without it)\n",
              stray.outputs.size(), stray.outputs.front().time, plain.outputs.size(),
              plain.outputs.front().time);
  EXPECT_LE(stray.outputs.front().time, plain.outputs.front().time);
  EXPECT_GE(stray.outputs.size(), plain.outputs.size());
}

// --- Time stamps in another unit ---

struct UnitCase {
  const char* name;
  double scale;
  const char* unit;  // named in the one warning; null: no warning
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const UnitCase& value, std::ostream* os) { *os << value.name; }

class TimeUnit : public testing::TestWithParam<UnitCase> {};

TEST_P(TimeUnit, StampsInAnotherUnitGetOneWarningNamingIt) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kExcerptFolder);
  const UnitCase& c = GetParam();
  Feed feed;
  feed.timeScale = c.scale;
  feed.images = public_runs::FrameImages::BLACK;  // the images do not matter here
  const Recorded run = public_runs::runStereoExcerpt(feed);
  std::printf("%s: %zu outputs, standard error:\n%s", c.name, run.outputs.size(),
              run.errors.c_str());
  if (c.unit == nullptr) {
    EXPECT_EQ(run.errors.find("time stamps look like"), std::string::npos) << run.errors;
    return;
  }
  EXPECT_EQ(public_runs::count(run.errors, "Quorlis WARN:"), 1) << run.errors;
  EXPECT_EQ(public_runs::count(run.errors, std::string("look like ") + c.unit), 1) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeUnit,
                         testing::Values(UnitCase{"Seconds", 1.0, nullptr},
                                         UnitCase{"Milliseconds", 1e3, "milliseconds"},
                                         UnitCase{"Microseconds", 1e6, "microseconds"},
                                         UnitCase{"Nanoseconds", 1e9, "nanoseconds"}),
                         [](const testing::TestParamInfo<UnitCase>& info) {
                           return info.param.name;
                         });

// --- Frames while the IMU stream has stopped ---

TEST(StoppedImu, FramesDroppedMeanwhileNameTheImuAsTheCause) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kExcerptFolder);
  Feed feed;
  feed.images = public_runs::FrameImages::BLACK;
  feed.imuGapFrom = 2.0;
  feed.imuGapTo = 3.0;
  const Recorded run = public_runs::runStereoExcerpt(feed);
  std::printf("IMU stopped for a second, standard error:\n%s", run.errors.c_str());
  EXPECT_GE(public_runs::count(run.errors, "Likely cause: Frames are ahead of IMU by"), 1)
      << run.errors;
  EXPECT_EQ(public_runs::count(run.errors, "VIO is running too slow"), 0) << run.errors;
  EXPECT_EQ(public_runs::count(run.errors, "Large time gap between IMU samples"), 1) << run.errors;
}

}  // namespace
