#include "slam/registration/internal/icp_chain.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "slam/registration/internal/registration_errors.h"

namespace slam {

IcpChain::IcpChain(NearestNeighbourMatcher matcher, OutlierFilters outlierFilters,
                   CounterChecker counter, DifferentialChecker differential, BoundChecker bound,
                   bool performanceStats)
    : matcher_(std::move(matcher)),
      outlierFilters_(std::move(outlierFilters)),
      counter_(counter),
      differential_(differential),
      bound_(bound),
      performanceStats_(performanceStats) {}

IcpChain::~IcpChain() {
  if (!performanceStats_) return;
  double total = 0.0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    std::fprintf(stderr, "ICP registration %zu: %.3f ms, %d iterations\n", i + 1,
                 runs_[i].seconds * 1e3, runs_[i].iterations);
    total += runs_[i].seconds;
  }
  std::fprintf(stderr, "ICP registrations: %zu, %.3f ms in total\n", runs_.size(), total * 1e3);
}

Eigen::Matrix4f IcpChain::operator()(const PointSet& reading, const PointSet& reference) {
  if (!minimizer_) throw std::logic_error("Quorlis error: the ICP chain has no error minimiser");
  const auto start = std::chrono::steady_clock::now();
  matcher_.init(reference.positions);
  IterationState state{Eigen::Matrix4f::Identity(), Eigen::Matrix4f::Identity(), 0};
  PointSet moved = reading;
  for (;;) {
    const std::vector<NeighbourMatch> matches = matcher_.findClosest(moved.positions);
    const std::vector<float> weights = outlierFilters_.compute(moved, reference, matches);
    state.increment = minimizer_->step(moved, reference, matches, weights);
    state.total = state.increment * state.total;
    ++state.iterations;
    if (!rigid_.checkParameters(state.total)) {
      throw TransformationError("the registration left the rigid transformations");
    }
    // Every checker sees every step, so the bound is enforced on the last one as well.
    const bool counterGoes = counter_.keepGoing(state);
    const bool differentialGoes = differential_.keepGoing(state);
    const bool boundGoes = bound_.keepGoing(state);
    if (!(counterGoes && differentialGoes && boundGoes)) break;
    moved = rigid_.compute(reading, state.total);
  }
  if (performanceStats_) {
    runs_.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     state.iterations});
  }
  return state.total;
}

}  // namespace slam
