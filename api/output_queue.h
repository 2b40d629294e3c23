#ifndef QUORLIS_API_OUTPUT_QUEUE_H
#define QUORLIS_API_OUTPUT_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

// A bounded ring queue of shared pointers between producer and consumer threads.
//
// A full queue either discards its oldest entry (`discardOld`) or makes the producer wait for a
// free slot. Once closed it stores nothing more, hands nothing out and wakes every waiter; close()
// hands the entries it still held to its caller. Once finished it stores nothing more either but
// still hands out what it holds; when that is gone, waiting consumers get an empty item. A popped
// or overwritten entry leaves its slot at once, so the queue never keeps an item it has handed on
// or discarded. Items are released outside the queue's lock: releasing one may run code that uses
// the queue again.
//
// The entries occupy `count_` slots from `readIndex_` on (modulo the capacity), and a capacity of
// at least 1 means producers waiting for room and consumers waiting for entries never wait at the
// same time, so one wake per push or pop is enough.
template <class Item>
class OutputQueue {
 public:
  // `capacity` must be at least 1.
  OutputQueue(std::size_t capacity, bool discardOld) : slots_(capacity), discardOld_(discardOld) {}

  std::size_t capacity() const { return slots_.size(); }

  // Stores `item`; true when the oldest entry was discarded to make room. Without `discardOld` a
  // full queue waits for room; a closed or finished queue (also one closed or finished while
  // waiting) drops the item.
  bool push(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || finished_) return false;
    if (discardOld_) {
      if (count_ == capacity()) {
        readIndex_ = next(readIndex_);
        std::swap(slots_[writeIndex_], item);  // `item` now holds the discarded entry
        writeIndex_ = next(writeIndex_);
        lock.unlock();
        changed_.notify_one();
        return true;
      }
    } else {
      changed_.wait(lock, [this] { return count_ < capacity() || closed_ || finished_; });
      if (closed_ || finished_) return false;
    }
    ++count_;
    slots_[writeIndex_] = std::move(item);
    writeIndex_ = next(writeIndex_);
    lock.unlock();
    changed_.notify_one();
    return false;
  }

  // The oldest entry, or an empty item when there is none or the queue is closed.
  Item tryPop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == 0 || closed_) return Item();
    return take(lock);
  }

  // Waits for an entry; an empty item once the queue is closed, or finished and empty.
  Item waitPop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return count_ > 0 || closed_ || finished_; });
    if (closed_ || count_ == 0) return Item();
    return take(lock);
  }

  // An entry is waiting, or the queue is closed or finished.
  bool isReady() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ > 0 || closed_ || finished_;
  }

  // Takes no more entries (producers waiting for room drop theirs) but keeps handing out those it
  // holds.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // Closes the queue and returns the entries it held, oldest first, for the caller to release.
  std::vector<Item> close() {
    std::vector<Item> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      for (; count_ > 0; --count_) {
        held.push_back(std::move(slots_[readIndex_]));
        slots_[readIndex_] = Item();
        readIndex_ = next(readIndex_);
      }
    }
    changed_.notify_all();
    return held;
  }

 private:
  std::size_t next(std::size_t index) const { return (index + 1) % capacity(); }

  Item take(std::unique_lock<std::mutex>& lock) {
    Item item = std::move(slots_[readIndex_]);
    slots_[readIndex_] = Item();
    readIndex_ = next(readIndex_);
    --count_;
    lock.unlock();
    changed_.notify_one();
    return item;
  }

  std::vector<Item> slots_;  // a free slot holds an empty item
  std::size_t writeIndex_ = 0;
  std::size_t readIndex_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool finished_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const bool discardOld_;
};

}  // namespace api

#endif
