#ifndef QUORLIS_TRACKER_CULLING_TRACK_SELECTION_H
#define QUORLIS_TRACKER_CULLING_TRACK_SELECTION_H

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/culling/track_culling.h"

namespace tracker {

// Ranks scored candidate pairs and keeps a subset under a uniqueness rule. Per cycle: clear, any
// number of add, one selection, then read the returned list. Every selection sorts the candidates
// by score, lowest first, with a stable sort (equal scores keep the order of adding), drops those
// that break its rule and returns the survivors in that order; a second selection without clear
// works on that already filtered list. Candidates and lookup sets keep their storage between
// cycles. One thread at a time.
class TrackCullingStrategy {
 public:
  using Candidate = TrackCulling::Candidate;

  // Empties the candidate list, keeping its capacity.
  virtual void clear() = 0;
  virtual void add(const Candidate& candidate) = 0;
  // Greedy one-to-one assignment: a candidate is kept when neither its source nor its target is
  // used by a cheaper kept one.
  virtual const std::vector<Candidate>& selectOneToOne() = 0;
  // The cheapest candidate of each target.
  virtual const std::vector<Candidate>& selectUniqueTarget() = 0;
  // The cheapest candidate of each source.
  virtual const std::vector<Candidate>& selectUniqueSource() = 0;
  // The `perTarget` cheapest candidates of each target.
  virtual const std::vector<Candidate>& selectPerTarget(std::size_t perTarget) = 0;
  // Every candidate.
  virtual const std::vector<Candidate>& sortByScore() = 0;
  virtual ~TrackCullingStrategy() = default;

  static std::unique_ptr<TrackCullingStrategy> create();
};

}  // namespace tracker

#endif
