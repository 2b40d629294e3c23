#ifndef QUORLIS_TESTS_REPLAY_FILTERS_RECORD_LIST_H
#define QUORLIS_TESTS_REPLAY_FILTERS_RECORD_LIST_H

#include <cstddef>
#include <utility>
#include <vector>

#include "replay/input/input_filter.h"

namespace replay_test {

// A stream of prepared records that can start again; counts how often it was rewound.
class RecordList : public odometry::InputFilter {
 public:
  explicit RecordList(std::vector<odometry::InputData> records) : records_(std::move(records)) {}
  bool read(odometry::InputData& data) override {
    data.clear();
    if (next_ >= records_.size()) return false;
    data = records_[next_++];
    return true;
  }
  void rewind() override {
    next_ = 0;
    ++rewinds;
  }
  int rewinds = 0;

 private:
  std::vector<odometry::InputData> records_;
  std::size_t next_ = 0;
};

}  // namespace replay_test

#endif
