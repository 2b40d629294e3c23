#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_ROBUST_SCORER_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_ROBUST_SCORER_H

// The order in which the visual update visits its candidate tracks. Every candidate gets a
// non-negative score and candidates are drawn one after another with probability proportional to
// their scores (weighted sampling without replacement): well-scored tracks tend to come first while
// the order stays random, and zero-scored tracks are never drawn, so they drop out. The scoring
// method RANDOM is a plain shuffle. Tracks that are feature points of the filter state then move
// to the front.
//
// Candidates are indices into the track list; only their low 32 bits are used. An index beyond the
// list throws std::out_of_range.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tracker/frames/feature.h"

namespace odometry {

class Ekf;
class FrameTrail;
struct Parameters;

// Track id to the index of its SLAM map point; -1: none.
using TrackToSlamPoint = absl::flat_hash_map<int, int>;

// The distance travelled so far, when the caller knows it (read by the BASELINE scoring).
struct DistanceHint {
  bool set = false;
  double value = 0;
};

// For i from the end down to 1, swaps entry i with entry (raw generator output) mod (i + 1).
template <class T>
void shuffleByRawDraws(std::vector<T>& items, std::mt19937& generator) {
  for (std::size_t i = items.size(); i-- > 1;) {
    const std::size_t j = generator() % (i + 1);
    std::swap(items[i], items[j]);
  }
}

// The track list index that a candidate value names.
inline std::size_t candidateTrackIndex(std::size_t candidate) {
  return static_cast<std::uint32_t>(candidate);
}

class RobustScorer {
 public:
  // Score of one track, given the distance table (entry k belongs to trail frame k).
  using ScoreFunction =
      std::function<float(const tracker::Feature& track, const std::vector<double>& distances)>;

  // Seeds its own generator with `randomSeed`; keeps a pointer to the parameters, which must
  // outlive it.
  static std::unique_ptr<RobustScorer> create(const Parameters& parameters);
  virtual ~RobustScorer() = default;

  // Builds the distance table, one weight per candidate with `score` and their sum, and takes a
  // copy of the candidates to draw from with drawNext.
  virtual void prepare(const ScoreFunction& score, const Ekf& filter,
                       const std::vector<tracker::Feature>& tracks,
                       const std::vector<std::size_t>& candidates) = 0;
  // Draws one prepared candidate by weight with the scorer's own generator; false (out unchanged)
  // when none is left or the remaining weight is at most 1e-6.
  virtual bool drawNext(std::size_t& out) = 0;
  // Reorders (and may shorten) the candidates with draws from `generator`.
  virtual void order(const Ekf& filter, const FrameTrail& trail,
                     const std::vector<tracker::Feature>& tracks,
                     const TrackToSlamPoint& trackToSlamPoint,
                     const std::map<int, int>& stateTrackSlots, const DistanceHint& hint,
                     std::mt19937& generator, std::vector<std::size_t>& candidates) = 0;
};

// The divisor of a track's weight under depth weighting, from the depth (metres) of its newest
// observation (-1: none): 1 without a depth, else depth / 2 m kept within [0.1, 20].
float depthWeightDivisor(float depth);

}  // namespace odometry

#endif
