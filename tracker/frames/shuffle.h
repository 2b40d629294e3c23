#ifndef QUORLIS_TRACKER_FRAMES_SHUFFLE_H
#define QUORLIS_TRACKER_FRAMES_SHUFFLE_H

#include <cstdint>
#include <random>
#include <utility>

namespace tracker {

// Fisher-Yates shuffle from the back: element i swaps with element (next 32-bit draw) mod (i + 1).
// A plain modulo of the raw engine output, not a uniform distribution, so that equal seeds give
// equal orders with every standard library. Fewer than two elements draw nothing.
template <class Iterator>
void shuffleWithEngine(Iterator first, Iterator last, std::mt19937& engine) {
  const auto count = last - first;
  for (auto i = count - 1; i >= 1; --i) {
    const auto j = static_cast<decltype(count)>(engine() % static_cast<std::uint64_t>(i + 1));
    std::swap(first[i], first[j]);
  }
}

}  // namespace tracker

#endif
