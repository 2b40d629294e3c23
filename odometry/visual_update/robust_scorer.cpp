/*
 * Orders candidate tracks by weighted random draws without replacement. A scoring pass gives the
 * candidates weights and sums them; a draw then picks one entry, takes its weight off the sum and
 * shrinks the live part of the list. The caller can either prepare a pool and draw from it one at
 * a time, or have a whole list reordered in one call. Both ways share the weights, the sum and the
 * remaining count, so a weighted reordering invalidates a prepared pool and prepare must run again
 * before the next drawNext.
 */
#include "odometry/visual_update/robust_scorer.h"

#include <algorithm>
#include <cmath>

#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

// Below this total the remaining weight counts as none.
constexpr double kMinWeightSum = 1e-6;
// Depth at which depth weighting leaves a track's weight as it is.
constexpr float kNeutralDepth = 2.0f;
// Track weight when SLAM has a map point for the track and the coupling uses such matches.
constexpr float kSlamMatchWeight = 10.0f;

// Entry i of weights_ belongs to entry i of the list being drawn from, and just the first
// remaining_ entries of both are still in play.
class RobustScorerImpl : public RobustScorer {
 public:
  explicit RobustScorerImpl(const Parameters& parameters)
      : parameters_(&parameters), random_(parameters.odometry.randomSeed) {}

  void prepare(const ScoreFunction& score, const Ekf& filter,
               const std::vector<tracker::Feature>& tracks,
               const std::vector<std::size_t>& candidates) override {
    buildDistances(filter);
    // Copied because drawing permutes the list.
    pool_ = candidates;
    scoreAll(score, tracks, pool_);
  }

  bool drawNext(std::size_t& out) override {
    // Also keeps drawOne from being given an empty range for its uniform draw.
    if (remaining_ == 0 || weightSum_ <= kMinWeightSum) return false;
    drawOne(pool_, random_, out);
    return true;
  }

  void order(const Ekf& filter, const FrameTrail& trail,
             const std::vector<tracker::Feature>& tracks, const TrackToSlamPoint& trackToSlamPoint,
             const std::map<int, int>& stateTrackSlots, const DistanceHint& hint,
             std::mt19937& generator, std::vector<std::size_t>& candidates) override {
    const TrackScoringMethod method = parameters_->odometry.trackScoringMethod;
    if (method == TrackScoringMethod::RANDOM) {
      shuffleByRawDraws(candidates, generator);
    } else {
      // The other scoring methods don't read the table, so it may be stale for them.
      if (method == TrackScoringMethod::BASELINE) buildDistances(filter);
      const ScoreFunction score = [&](const tracker::Feature& track,
                                      const std::vector<double>& distances) {
        return scoreTrack(track, distances, trail, trackToSlamPoint, hint);
      };
      scoreAll(score, tracks, candidates);
      drawn_.clear();
      // Candidates still undrawn when the weight runs out are missing from drawn_ and so drop out
      // of the result.
      while (remaining_ > 0 && weightSum_ > kMinWeightSum) {
        std::size_t candidate = 0;
        if (!drawOne(candidates, generator, candidate)) break;
      }
      std::swap(candidates, drawn_);
    }
    // Feature points of the filter state first, in their relative order.
    std::size_t front = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const int id = tracks.at(candidateTrackIndex(candidates[i])).id;
      // Tracks that aren't state features can change places among themselves: with S a state
      // feature, [a, b, S] becomes [S, b, a].
      if (stateTrackSlots.count(id) > 0) std::swap(candidates[i], candidates[front++]);
    }
  }

 private:
  // distances[0] = 0; distances[k + 1] = square root of the distance (metres) of trail pose k from
  // the current pose.
  void buildDistances(const Ekf& filter) {
    const int poses = filter.cameraPoseCount();
    distances_.assign(1, 0.0);
    const Eigen::Vector3d current = filter.cameraPosePosition(-1);
    for (int i = 0; i < poses; ++i) {
      // The root flattens the preference for long baselines: a pose 9 m away gets 3, one 1 m away
      // gets 1.
      distances_.push_back(std::sqrt((filter.cameraPosePosition(i) - current).norm()));
    }
  }

  void scoreAll(const ScoreFunction& score, const std::vector<tracker::Feature>& tracks,
                const std::vector<std::size_t>& candidates) {
    weights_.clear();
    weightSum_ = 0;
    for (std::size_t candidate : candidates) {
      const double weight = score(tracks.at(candidateTrackIndex(candidate)), distances_);
      weights_.push_back(weight);
      weightSum_ += weight;
    }
    remaining_ = candidates.size();
  }

  // One weighted draw from the first `remaining_` entries of `list`: the picked entry is appended
  // to `drawn_` and replaced by the last remaining one. False when the pick has zero weight (only
  // possible when rounding left weightSum_ above the remaining weights): the drawing ends then.
  bool drawOne(std::vector<std::size_t>& list, std::mt19937& generator, std::size_t& out) {
    std::uniform_real_distribution<double> uniform(0.0, weightSum_);
    const double target = uniform(generator);
    std::size_t k = 0;
    double sum = 0;
    for (std::size_t i = 0; i < remaining_; ++i) {
      sum += weights_[i];
      // The strict comparison passes over zero weights, as they don't raise the sum. With weights
      // 1, 3, 2 and target 3.5 the sums run 1, 4, so entry 1 is picked with probability 3/6. If
      // rounding keeps the sum from exceeding the target, k stays 0.
      if (sum > target) {
        k = i;
        break;
      }
    }
    const double weight = weights_[k];
    out = list[k];
    weightSum_ -= weight;
    drawn_.push_back(out);
    if (weight == 0) {
      remaining_ = 0;
      return false;
    }
    --remaining_;
    // List and weights are swapped alike to stay parallel; the drawn entry ends up just past the
    // live part.
    std::swap(list[k], list[remaining_]);
    std::swap(weights_[k], weights_[remaining_]);
    return true;
  }

  float scoreTrack(const tracker::Feature& track, const std::vector<double>& distances,
                   const FrameTrail& trail, const TrackToSlamPoint& trackToSlamPoint,
                   const DistanceHint& hint) const {
    const OdometryParameters& p = parameters_->odometry;
    const SlamCouplingMode coupling = parameters_->slam.slamCouplingMode;
    float weight = 1;
    if ((coupling == SlamCouplingMode::MAP_POINT_TRACKS ||
         coupling == SlamCouplingMode::STATE_FEATURES) &&
        trackToSlamPoint.contains(track.id)) {
      weight = kSlamMatchWeight;
    }
    // The discount for tracks seen only by the first camera; it is also handed to the travel score
    // below.
    const float monoWeight = p.limitStereoDistance ? 1.0f : static_cast<float>(p.monoTrackWeight);
    if (!p.perCameraTrackSelection && tracker::isValid(track.status[0]) &&
        !tracker::isValid(track.status[1])) {
      weight *= monoWeight;
    }
    if (p.depthWeightedScoring) weight /= depthWeightDivisor(trail.newestDepth(track.id));
    switch (p.trackScoringMethod) {
      case TrackScoringMethod::TRACK_TRAVEL:
        return weight * trail.trackTravel(track.id, p.trackFrameSelectionMode, monoWeight);
      case TrackScoringMethod::BASELINE: {
        const double d = distances.at(trail.oldestFrameIndexOf(track.id));
        const double b = p.baselineGateFactor;
        // d is a square root, so d * d is the baseline in metres. With b = 0.1 and 50 m travelled,
        // a track with a 4 m baseline scores 0 because 5 > 4, provided 50 reaches the gate range.
        if (b > 0 && hint.set && hint.value >= p.baselineGateRange && b * hint.value > d * d) {
          return 0;
        }
        return static_cast<float>(weight * d);
      }
      case TrackScoringMethod::UNIFORM:
        return weight;
      default:
        // RANDOM doesn't get here, since order shuffles without scoring.
        util::fail("invalid scoring method");
    }
  }

  const Parameters* parameters_;
  std::mt19937 random_;
  double weightSum_ = 0;
  std::vector<double> weights_;
  std::size_t remaining_ = 0;
  std::vector<double> distances_;
  std::vector<std::size_t> drawn_;
  std::vector<std::size_t> pool_;
};

}  // namespace

std::unique_ptr<RobustScorer> RobustScorer::create(const Parameters& parameters) {
  return std::make_unique<RobustScorerImpl>(parameters);
}

float depthWeightDivisor(float depth) {
  if (depth < 0) return 1.0f;
  // Near tracks gain and far ones lose: 10 m divides the weight by 5, while 0.1 m gives 0.05,
  // raised to 0.1, which multiplies it by 10.
  return std::clamp(depth / kNeutralDepth, 0.1f, 20.0f);
}

}  // namespace odometry
