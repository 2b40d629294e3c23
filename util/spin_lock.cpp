#include "util/spin_lock.h"

#include <chrono>
#include <thread>

namespace util {
namespace {

// Reads of the lock between sleeps: a section of a few hundred nanoseconds ends within them.
constexpr int kSpinsBeforeSleep = 100;
constexpr std::chrono::microseconds kSleep{20};

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void SpinLock::lockContended() noexcept {
  for (;;) {
    // Waiting on reads keeps the cache line shared until the holder releases it.
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
      if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
      pause();
    }
    std::this_thread::sleep_for(kSleep);
  }
}

}  // namespace util
