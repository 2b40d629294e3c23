#ifndef QUORLIS_TESTS_SUPPORT_GATE_H
#define QUORLIS_TESTS_SUPPORT_GATE_H

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace test_support {

// Longest wait for something a test expects to happen; a wait that runs out fails the test.
constexpr auto kPatience = std::chrono::seconds(20);

// A one-shot gate a task can block on until the test opens it.
class Gate {
 public:
  void open() { promise_.set_value(); }
  void pass() const {
    if (opened_.wait_for(kPatience) != std::future_status::ready)
      ADD_FAILURE() << "gate never opened";
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

}  // namespace test_support

#endif
