#ifndef QUORLIS_UTIL_ALLOCATOR_H
#define QUORLIS_UTIL_ALLOCATOR_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace util {

// A named pool of reusable heavy objects (bitmaps, frame sets, outputs, ...).
//
// Items are handed out as shared pointers and become free again by themselves once every holder
// outside the pool has let go: an item is free when the pool holds its only reference. Nothing is
// returned explicitly and the pool never clears an item, so a taker gets whatever the previous user
// left in it and must overwrite every field it relies on.
//
// The pool grows by `growthStep` items at a time up to `maxCapacity` items (the initial count given
// to the constructor is not limited). Free items are reused in rotation, starting after the item
// handed out last.
//
// Not thread-safe: calls of next() / tryNext() on one pool must not overlap. Holders may release
// items on any thread.
template <class T>
class Allocator {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  static constexpr std::size_t growthStep = 5;
  static constexpr std::size_t maxCapacity = 100;

  // Makes `initialCount` items up front. An empty factory throws "Quorlis error: x:54". A factory
  // that returns an empty pointer leaves an entry that is never handed out but counts towards the
  // capacity.
  Allocator(Factory factory, const std::string& name, std::size_t initialCount)
      : factory_(std::move(factory)), name_(name) {
    checkConsistency(static_cast<bool>(factory_), 54);
    makeItems(initialCount);
  }

  // A pool of default-constructed items, none made up front.
  explicit Allocator(const std::string& name)
      : Allocator([] { return std::make_unique<T>(); }, name, 0) {}

  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A free item, growing the pool when none is free. Throws
  // "Quorlis error: Allocator `<name>` reached max capacity: 100." when all items are busy and the
  // pool cannot grow; the pool is unchanged then.
  std::shared_ptr<T> next() {
    std::shared_ptr<T> item = tryNext();
    if (!item) fail("Allocator `%s` reached max capacity: %zu.", name_.c_str(), maxCapacity);
    return item;
  }

  // As next(), but an empty pointer when the pool is already at capacity with no free item.
  std::shared_ptr<T> tryNext() {
    if (items_.empty()) makeItems(std::min(growthStep, maxCapacity));
    if (std::shared_ptr<T> item = findFree()) return item;
    const std::size_t count = items_.size();
    if (count >= maxCapacity) return nullptr;
    makeItems(std::min(maxCapacity, count + growthStep) - count);
    return next();
  }

 private:
  void makeItems(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) items_.push_back(std::shared_ptr<T>(factory_()));
  }

  // One cyclic scan starting after the cursor; the cursor stays on the item returned and is back
  // where it began after an unsuccessful scan.
  std::shared_ptr<T> findFree() {
    const std::size_t count = items_.size();
    for (std::size_t i = 0; i < count; ++i) {
      cursor_ = (cursor_ + 1) % count;
      const std::shared_ptr<T>& item = items_[cursor_];
      if (item && item.use_count() == 1) return item;
    }
    return nullptr;
  }

  Factory factory_;
  std::vector<std::shared_ptr<T>> items_;  // every item ever made, in creation order
  std::size_t cursor_ = 0;                 // index of the item handed out last
  std::string name_;                       // appears only in the capacity message
};

}  // namespace util

#endif
