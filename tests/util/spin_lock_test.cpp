// The spin lock excludes: counters changed by several threads under it lose nothing, also when a
// holder keeps it long enough that the waiters sleep; try_lock fails while it is held.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/spin_lock.h"

namespace {

struct ContentionCase {
  const char* name;
  int threads;
  int increments;
  // How long each holder keeps the lock: none (waiters spin), or beyond the spinning (they sleep).
  std::chrono::microseconds hold;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ContentionCase& value, std::ostream* os) { *os << value.name; }

class SpinLockContention : public testing::TestWithParam<ContentionCase> {};

TEST_P(SpinLockContention, LosesNoIncrement) {
  const ContentionCase& c = GetParam();
  util::SpinLock lock;
  // Two words changed apart: a torn section shows as a difference between them.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < c.increments; ++i) {
        std::lock_guard<util::SpinLock> guard(lock);
        ++first;
        if (c.hold.count() > 0) std::this_thread::sleep_for(c.hold);
        ++second;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::uint64_t expected = static_cast<std::uint64_t>(c.threads) * c.increments;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinLockContention,
    testing::Values(ContentionCase{"ShortSections", 4, 20000, std::chrono::microseconds(0)},
                    ContentionCase{"LongSections", 3, 40, std::chrono::microseconds(500)}),
    [](const testing::TestParamInfo<ContentionCase>& info) { return info.param.name; });

TEST(SpinLock, TryLockFailsWhileHeldAndScopedLockTakesIt) {
  util::SpinLock lock;
  std::mutex other;
  ASSERT_TRUE(lock.try_lock());
  bool taken = true;
  std::thread([&] { taken = lock.try_lock(); }).join();
  EXPECT_FALSE(taken);
  lock.unlock();
  {
    const std::scoped_lock both(lock, other);
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
