#ifndef QUORLIS_UTIL_SPIN_LOCK_H
#define QUORLIS_UTIL_SPIN_LOCK_H

#include <atomic>

namespace util {

// A lock for a short section entered at sensor rate (once per IMU sample). Uncontended, taking and
// releasing it costs one atomic exchange and one plain store, about a third of a std::mutex in a
// program with several threads. A waiter spins briefly, then sleeps in short steps, so that one
// waiting for a long section (a whole odometry step run inline) does not keep a core busy.
// Not recursive. Meets the Lockable requirements (std::lock_guard, std::scoped_lock).
class SpinLock {
 public:
  void lock() noexcept {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    lockContended();
  }

  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) &&
           !held_.exchange(true, std::memory_order_acquire);
  }

  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  void lockContended() noexcept;

  std::atomic<bool> held_{false};
};

}  // namespace util

#endif
