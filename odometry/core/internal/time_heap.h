#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_TIME_HEAP_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_TIME_HEAP_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace odometry {

// A min-heap of records by their `time`, for streams that arrive out of order. Records with equal
// times leave in arrival order, so the output depends only on the order of the input, not on when
// it was taken out. Times must not be NaN.
template <class Record>
class TimeHeap {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The earliest record; the heap must not be empty.
  const Record& top() const { return entries_.front().record; }

  void push(const Record& record) {
    entries_.push_back({record, arrivals_++});
    std::push_heap(entries_.begin(), entries_.end(), Later());
  }

  // A record with its place in the arrival order.
  struct Entry {
    Record record;
    std::uint64_t arrival;
  };

  // Removes and returns the earliest record; the heap must not be empty.
  Record pop() { return popEntry().record; }

  // As pop(), keeping the arrival place so that restore() can put the record back unchanged.
  Entry popEntry() {
    std::pop_heap(entries_.begin(), entries_.end(), Later());
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    return entry;
  }

  void restore(Entry entry) {
    entries_.push_back(std::move(entry));
    std::push_heap(entries_.begin(), entries_.end(), Later());
  }

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.record.time != b.record.time) return a.record.time > b.record.time;
      return a.arrival > b.arrival;
    }
  };

  std::vector<Entry> entries_;
  std::uint64_t arrivals_ = 0;
};

}  // namespace odometry

#endif
