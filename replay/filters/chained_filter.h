#ifndef QUORLIS_REPLAY_FILTERS_CHAINED_FILTER_H
#define QUORLIS_REPLAY_FILTERS_CHAINED_FILTER_H

#include <memory>
#include <utility>

#include "replay/input/input_filter.h"

namespace odometry {

// A filter behind another one in the input chain. It keeps its upstream alive for as long as it
// lives itself; `rewind` is not forwarded (only the recording reader starts again).
class ChainedFilter : public InputFilter {
 public:
  explicit ChainedFilter(std::shared_ptr<InputFilter> upstream) : upstream_(std::move(upstream)) {}
  void rewind() override {}

 protected:
  InputFilter& upstream() { return *upstream_; }

 private:
  std::shared_ptr<InputFilter> upstream_;
};

}  // namespace odometry

#endif
