#include "tracker/tracking/view_relation.h"

#include <algorithm>
#include <limits>

namespace tracker {

ViewRelation::ViewRelation(float minCorrelation)
    : minCorrelation_(minCorrelation), median_(std::numeric_limits<float>::quiet_NaN()) {}

ViewRelation::Verdict ViewRelation::judge(const std::vector<float>& correlations) {
  pooled_.assign(remembered_.begin(), remembered_.begin() + count_);
  pooled_.insert(pooled_.end(), correlations.begin(), correlations.end());
  for (const float correlation : correlations) {
    remembered_[next_] = correlation;
    next_ = (next_ + 1) % kRemembered;
    count_ = std::min(count_ + 1, kRemembered);
  }
  if (pooled_.size() < kFewestJudged) return Verdict::UNDECIDED;
  const auto middle = pooled_.begin() + pooled_.size() / 2;
  std::nth_element(pooled_.begin(), middle, pooled_.end());
  median_ = *middle;
  return median_ < minCorrelation_ ? Verdict::UNRELATED : Verdict::RELATED;
}

}  // namespace tracker
