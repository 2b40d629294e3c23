#ifndef QUORLIS_UTIL_ID_MAP_H
#define QUORLIS_UTIL_ID_MAP_H

// A map from int ids to values for small, often searched sets (a frame's feature observations).
//
// The entries lie in one array in insertion order; an open-addressing index of 8-byte
// (id, position) slots finds them. A lookup reads the index, which stays in the cache, and then
// only the entry it found; a scan over the ids reads the index alone. Erasing keeps the order of
// the remaining entries and rebuilds the index, linear in the size. Insertion and erasure
// invalidate iterators and references; ids must not be changed through an iterator.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace util {

template <class Value>
class IdMap {
 public:
  using value_type = std::pair<int, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Room for `count` entries without moving them or growing the index.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    std::size_t slots = slots_.empty() ? kMinSlots : slots_.size();
    while (slots < 2 * count) slots *= 2;
    if (slots != slots_.size()) rebuildIndex(slots);
  }

  void clear() {
    entries_.clear();
    slots_.clear();
  }

  iterator find(int id) {
    const int position = positionOf(id);
    return position < 0 ? end() : begin() + position;
  }
  const_iterator find(int id) const {
    const int position = positionOf(id);
    return position < 0 ? end() : begin() + position;
  }
  bool contains(int id) const { return positionOf(id) >= 0; }

  // Throws std::out_of_range for a missing id.
  Value& at(int id) { return entries_[checkedPosition(id)].second; }
  const Value& at(int id) const { return entries_[checkedPosition(id)].second; }

  // The value of the id, default-constructed and appended when missing.
  Value& operator[](int id) {
    const int position = positionOf(id);
    if (position >= 0) return entries_[position].second;
    if (2 * (entries_.size() + 1) > slots_.size()) {
      rebuildIndex(slots_.empty() ? kMinSlots : 2 * slots_.size());
    }
    entries_.emplace_back(id, Value());
    place(id, static_cast<int>(entries_.size()) - 1);
    return entries_.back().second;
  }

  // Returns the number of entries erased (0 or 1).
  std::size_t erase(int id) {
    if (!contains(id)) return 0;
    return eraseIf([id](const value_type& entry) { return entry.first == id; });
  }

  // Erases the entries for which predicate(entry) holds; returns how many.
  template <class Predicate>
  std::size_t eraseIf(Predicate predicate) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (predicate(static_cast<const value_type&>(entries_[i]))) continue;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    return truncate(kept);
  }

  // Erases the entries whose id satisfies predicate(id); returns how many. The ids are tested on
  // the index, so that the entries are touched only when some go.
  template <class Predicate>
  std::size_t eraseIds(Predicate predicate) {
    bool any = false;
    for (const Slot& slot : slots_) {
      if (slot.position >= 0 && predicate(slot.id)) {
        any = true;
        break;
      }
    }
    if (!any) return 0;
    return eraseIf([&predicate](const value_type& entry) { return predicate(entry.first); });
  }

 private:
  struct Slot {
    int id = 0;
    // Position of the entry in entries_; -1: an empty slot.
    int position = -1;
  };
  static constexpr std::size_t kMinSlots = 16;

  // Fibonacci hashing: consecutive ids land far apart.
  std::size_t home(int id) const {
    const std::uint64_t h = static_cast<std::uint32_t>(id) * std::uint64_t{0x9E3779B97F4A7C15u};
    return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
  }

  int positionOf(int id) const {
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    // At most half the slots are taken: the probe reaches an empty one.
    for (std::size_t i = home(id);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position < 0) return -1;
      if (slot.id == id) return slot.position;
    }
  }

  int checkedPosition(int id) const {
    const int position = positionOf(id);
    if (position < 0) throw std::out_of_range("IdMap::at: no such id");
    return position;
  }

  void place(int id, int position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(id);
    while (slots_[i].position >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{id, position};
  }

  void rebuildIndex(std::size_t slotCount) {
    slots_.assign(slotCount, Slot());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      place(entries_[i].first, static_cast<int>(i));
    }
  }

  std::size_t truncate(std::size_t kept) {
    const std::size_t erased = entries_.size() - kept;
    if (erased == 0) return 0;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    rebuildIndex(slots_.size());
    return erased;
  }

  std::vector<value_type> entries_;
  // A power of two in size, or empty while nothing was inserted.
  std::vector<Slot> slots_;
};

}  // namespace util

#endif
