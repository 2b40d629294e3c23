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

namespace {

// The mean of the positions, rounded to single precision; zero for an empty cloud.
Eigen::Vector3f positionMean(const PointSet& cloud) {
  if (cloud.empty()) return Eigen::Vector3f::Zero();
  return cloud.positions.cast<double>().rowwise().mean().cast<float>();
}

PointSet shifted(const PointSet& cloud, const Eigen::Vector3f& offset) {
  PointSet moved = cloud;
  moved.positions.colwise() += offset;
  return moved;
}

// The motion `centred` of a frame whose origin lies at `origin`, in the outer frame:
// T(origin) ∘ centred ∘ T(−origin). The rotation is kept as it is; the translation is formed in
// double precision from the same single-precision origin that moved the clouds.
Eigen::Matrix4f uncentred(const Eigen::Matrix4f& centred, const Eigen::Vector3f& origin) {
  const Eigen::Vector3d o = origin.cast<double>();
  const Eigen::Vector3d translation = centred.block<3, 1>(0, 3).cast<double>() + o -
                                      centred.topLeftCorner<3, 3>().cast<double>() * o;
  Eigen::Matrix4f outer = centred;
  outer.block<3, 1>(0, 3) = translation.cast<float>();
  return outer;
}

}  // namespace

Eigen::Matrix4f IcpChain::operator()(const PointSet& reading, const PointSet& reference) {
  if (!minimizer_) throw std::logic_error("Quorlis error: the ICP chain has no error minimiser");
  const auto start = std::chrono::steady_clock::now();
  // The iteration runs in a frame centred on the reference's mean: the checkers and the
  // minimisers then see the motion relative to the reference cloud, whatever its distance from
  // the origin of the clouds' coordinates.
  const Eigen::Vector3f origin = positionMean(reference);
  const PointSet centredReference = shifted(reference, -origin);
  const PointSet centredReading = shifted(reading, -origin);
  matcher_.init(centredReference.positions);
  IterationState state{Eigen::Matrix4f::Identity(), Eigen::Matrix4f::Identity(), 0};
  PointSet moved = centredReading;
  for (;;) {
    const std::vector<NeighbourMatch> matches = matcher_.findClosest(moved.positions);
    const std::vector<float> weights = outlierFilters_.compute(moved, centredReference, matches);
    state.increment = minimizer_->step(moved, centredReference, matches, weights);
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
    moved = rigid_.compute(centredReading, state.total);
  }
  if (performanceStats_) {
    runs_.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     state.iterations});
  }
  return uncentred(state.total, origin);
}

}  // namespace slam
