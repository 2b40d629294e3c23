#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_INPUT_TIME_CHECK_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_INPUT_TIME_CHECK_H

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace odometry {

// Keeps inputs with a time that is not finite out of the time-ordered buffers, whose order such a
// time would break. Each refusal of a stream is counted; the warning names the stream and the
// value at the first refusal and then at every `kWarningInterval`-th. Not thread-safe.
class InputTimeCheck {
 public:
  static constexpr std::uint64_t kWarningInterval = 100;

  explicit InputTimeCheck(const char* stream) : stream_(stream) {}

  // Whether an input with this time may be queued.
  bool accepts(double time) {
    if (std::isfinite(time)) return true;
    if (refused_ % kWarningInterval == 0) {
      std::fprintf(stderr, "Quorlis WARN: dropping %s with non-finite time %f\n", stream_, time);
    }
    ++refused_;
    return false;
  }

 private:
  const char* stream_;
  std::uint64_t refused_ = 0;
};

}  // namespace odometry

#endif
