/*
 * Implements every selection as one pass over a shared list. keepIf sorts the candidates and
 * compacts them in place, while each selection supplies a rule that looks up what better
 * candidates have already taken. The returned reference is the internal list itself, so the next
 * clear, add or selection changes what the caller sees.
 */
#include "tracker/culling/track_selection.h"

#include <algorithm>
#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace tracker {
namespace {

class TrackCullingStrategyImpl final : public TrackCullingStrategy {
 public:
  void clear() override { candidates_.clear(); }

  void add(const Candidate& candidate) override { candidates_.push_back(candidate); }

  const std::vector<Candidate>& selectOneToOne() override {
    usedKeys_.clear();
    usedSources_.clear();
    return keepIf([this](const Candidate& c) {
      // Both sides are checked before either is recorded, so a refused candidate blocks nothing.
      // Given 1-1, 1-2 and 2-2 in order of score, 1-2 fails on its source and 2-2 can still take
      // target 2.
      if (usedKeys_.count(c.targetIndex) != 0 || usedSources_.count(c.sourceIndex) != 0) {
        return false;
      }
      usedKeys_.insert(c.targetIndex);
      usedSources_.insert(c.sourceIndex);
      return true;
    });
  }

  const std::vector<Candidate>& selectUniqueTarget() override {
    usedKeys_.clear();
    return keepIf([this](const Candidate& c) { return usedKeys_.insert(c.targetIndex).second; });
  }

  const std::vector<Candidate>& selectUniqueSource() override {
    usedKeys_.clear();
    return keepIf([this](const Candidate& c) { return usedKeys_.insert(c.sourceIndex).second; });
  }

  const std::vector<Candidate>& selectPerTarget(std::size_t perTarget) override {
    counts_.clear();
    return keepIf([this, perTarget](const Candidate& c) {
      // A target not seen before starts at zero. Only kept candidates are counted, and a limit of
      // 0 keeps none.
      std::uint64_t& count = counts_[c.targetIndex];
      if (count >= perTarget) return false;
      ++count;
      return true;
    });
  }

  const std::vector<Candidate>& sortByScore() override {
    return keepIf([](const Candidate&) { return true; });
  }

 private:
  // Sorts by score, then keeps in place, in order, the candidates that `keep` accepts.
  template <class Rule>
  const std::vector<Candidate>& keepIf(Rule keep) {
    // Scores must not be NaN, which would break the ordering the sort relies on.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    std::size_t kept = 0;
    for (const Candidate& candidate : candidates_) {
      // The write position never passes the one being read, so no unread candidate is overwritten.
      if (keep(candidate)) candidates_[kept++] = candidate;
    }
    candidates_.resize(kept);
    return candidates_;
  }

  // Keys are the int32 indices widened to 64 bits.
  absl::flat_hash_set<std::int64_t> usedKeys_;     // keys taken in the current selection
  absl::flat_hash_set<std::int64_t> usedSources_;  // sources taken by the one-to-one selection
  absl::flat_hash_map<std::int64_t, std::uint64_t> counts_;
  std::vector<Candidate> candidates_;
};

}  // namespace

std::unique_ptr<TrackCullingStrategy> TrackCullingStrategy::create() {
  return std::make_unique<TrackCullingStrategyImpl>();
}

}  // namespace tracker
