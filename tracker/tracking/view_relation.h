#ifndef QUORLIS_TRACKER_TRACKING_VIEW_RELATION_H
#define QUORLIS_TRACKER_TRACKING_VIEW_RELATION_H

#include <array>
#include <cstddef>
#include <vector>

namespace tracker {

// Whether two views show related images (two cameras of a rig, or one camera's consecutive frames),
// judged from how alike the optical-flow windows of their matches look (their normalised
// cross-correlations, patchCorrelation).
//
// Optical flow follows each window into the other image even where nothing there looks like it,
// and the epipolar check passes a cross-camera match that lands near the curve by chance. Views of
// one scene correlate near 1 in the median; unrelated images (a camera covered, failing or
// switched, random noise) stay near 0 in every match. The verdict rests on the median over the
// newest matches of earlier calls and those of the call, so that a call of a few matches is
// judged with enough evidence and one stray match of related views never condemns them.
class ViewRelation {
 public:
  enum class Verdict {
    UNDECIDED,  // too few matches seen to tell
    RELATED,
    UNRELATED,
  };

  // Matches whose median correlation is below `minCorrelation` are unrelated.
  explicit ViewRelation(float minCorrelation);

  // The verdict on the correlations of one call's matches and those remembered, which keeps them
  // for later verdicts.
  Verdict judge(const std::vector<float>& correlations);
  // The median correlation of the last decided verdict; NaN before the first.
  float median() const { return median_; }

 private:
  // Matches of earlier calls that take part in a verdict.
  static constexpr std::size_t kRemembered = 32;
  // Fewest matches a verdict rests on.
  static constexpr std::size_t kFewestJudged = 8;

  float minCorrelation_;
  std::array<float, kRemembered> remembered_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::vector<float> pooled_;
  float median_;
};

}  // namespace tracker

#endif
