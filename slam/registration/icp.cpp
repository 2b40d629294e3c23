/*
 * Aligns the point clouds of key frames by ICP and turns an accepted alignment into the pose of
 * the second key frame relative to the first. Each public operation places a reference and a
 * reading cloud in world coordinates, lets registerClouds run the chain and judge the outcome, and
 * has finish compose the relative pose. Because the clouds are already placed, ICP looks for a
 * world-frame correction that would be identity if the poses were exact. All operations share one
 * chain, whose minimizer and matcher are reset along the way, so calls must not overlap.
 */
#include "slam/registration/icp.h"

#include <cmath>
#include <cstdio>
#include <set>

#include <Eigen/Eigenvalues>

#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "slam/registration/internal/icp_registration.h"
#include "slam/registration/internal/registration_errors.h"

namespace slam {

std::unique_ptr<ICP> ICP::create(const odometry::Parameters& parameters, MapQueries* queries) {
  return std::make_unique<IcpRegistration>(parameters, queries);
}

IcpRegistration::IcpRegistration(const odometry::Parameters& parameters, MapQueries* queries)
    : parameters_(parameters.slam), queries_(queries), configuration_(configureChain(parameters.slam)) {}

// Divides the smallest by the largest eigenvalue of the translation block, the lower right 3x3
// part. Similar uncertainty in all directions gives a value near 1; one poorly constrained
// direction lowers it, as eigenvalues 0.02, 0.5 and 1.0 give 0.02. With an all-zero block or a
// failed solve the quotient is 0/0, a NaN.
double translationEigenRatio(const Matrix6d& covariance) {
  Eigen::Matrix3d block = covariance.bottomRightCorner<3, 3>();
  const double scale = block.cwiseAbs().maxCoeff();
  Eigen::Vector3d eigenvalues = Eigen::Vector3d::Zero();
  if (scale > 0.0) {
    // Scaling brings the largest entry to magnitude 1 before solving. The general solver yields
    // complex eigenvalues, of which the real parts are used; false skips the eigenvectors.
    const Eigen::EigenSolver<Eigen::Matrix3d> solver(block / scale, false);
    if (solver.info() == Eigen::Success) eigenvalues = solver.eigenvalues().real() * scale;
  }
  return eigenvalues.minCoeff() / eigenvalues.maxCoeff();
}

// Returns the share of the smaller cloud's points whose match survives the outlier filters once
// the reading is corrected. With 400 reference and 1000 reading points, the reference queries the
// reading, and 300 surviving matches give 0.75. An empty cloud or a correction that cannot be
// applied counts as no overlap.
float IcpRegistration::overlap(const PointSet& reference, const PointSet& reading,
                               const util::Transform& correction) {
  if (reference.empty() || reading.empty()) return 0.0f;
  PointSet moved = reading;
  if (!applyTransformation(moved, correction)) return 0.0f;
  const bool referenceQueries = reference.size() <= moved.size();
  const PointSet& query = referenceQueries ? reference : moved;
  const PointSet& target = referenceQueries ? moved : reference;
  IcpChain& chain = *configuration_.chain;
  // Points the chain's own matcher at this target, replacing whatever it was last initialised
  // with.
  chain.matcher().init(target.positions);
  const std::vector<NeighbourMatch> matches = chain.matcher().findClosest(query.positions);
  const std::vector<float> weights = chain.outlierFilters().compute(query, target, matches);
  std::size_t kept = 0;
  // Any nonzero weight counts as one whole point, so weights of 0.2 and 1.0 contribute equally.
  for (float weight : weights) kept += weight != 0.0f ? 1 : 0;
  return static_cast<float>(kept) / static_cast<float>(query.size());
}

// Returns true only if ICP succeeds and both quality limits are met. `correction` is written as
// soon as ICP succeeds, so it may hold a rejected alignment after false; callers use it only after
// true.
bool IcpRegistration::registerClouds(const PointSet& reference, const PointSet& reading,
                                     util::Transform& correction, bool fourDof,
                                     const std::string& label, float minOverlap,
                                     float minEigenRatio) {
  IcpChain& chain = *configuration_.chain;
  // The minimizer is chosen anew on every call, because the chain still holds the one from the
  // previous registration. Without a 4 DoF minimizer the call warns and continues with six.
  if (fourDof && configuration_.fourDofMinimizer) {
    chain.setErrorMinimizer(configuration_.fourDofMinimizer);
  } else {
    if (fourDof) {
      std::fputs("Quorlis WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n",
                 stderr);
    }
    chain.setErrorMinimizer(configuration_.sixDofMinimizer);
  }

  const auto minPoints = static_cast<Eigen::Index>(parameters_.icpMinPoints);
  if (reference.size() < minPoints || reading.size() < minPoints) return false;

  try {
    // The chain takes the reading first, the reverse of this function's parameters; its result
    // moves the reading onto the reference.
    const Eigen::Matrix4f result = chain(reading, reference);
    correction = util::Transform::fromMatrix(result.cast<double>());
  } catch (const ConvergenceError&) {
    return false;
  } catch (const TransformationError& error) {
    std::fprintf(stderr, "Quorlis WARN: ICP %s failed. PM::ICP invalid transformation: %s\n",
                 label.c_str(), error.what());
    return false;
  }

  if (minOverlap > overlap(reference, reading, correction)) return false;
  // The covariance is that of the minimizer installed above, so it has to be read before another
  // registration runs.
  const double ratio = translationEigenRatio(chain.errorMinimizer()->covariance());
  // Only a ratio below the limit rejects; an equal one passes, and so does NaN, for which the
  // comparison is false. Rewriting this as ratio >= minEigenRatio would change the NaN case.
  return !(static_cast<double>(minEigenRatio) > ratio);
}

// Read from right to left, the product takes second's coordinates to the world, applies the
// correction and enters first's coordinates. With pure x translations, first at 2, second at 5 and
// a correction of 0.5 give 3.5 against a prior of 3. `secondPose` must be the pose at which the
// reading was placed.
void IcpRegistration::finish(RegistrationResult& result, const KeyFrame& first,
                             const util::Transform& correction, const util::Transform& secondPose) {
  util::Transform::assignNormalized(
      result.relativePose, util::Transform::inverse(first.pose) * correction * secondPose);
  result.success = true;
}

RegistrationResult IcpRegistration::compute(const KeyFrame& first, const KeyFrame& second,
                                            const std::array<float, 18>& weighting, bool fourDof,
                                            float minOverlap, float minEigenRatio) {
  RegistrationResult result;
  PointSet reference = keyFrameCloud(first, util::Transform::identity());
  applyTransformation(reference, first.pose);
  PointSet reading = keyFrameCloud(second, util::Transform::identity());
  applyTransformation(reading, second.pose);
  // The prior and the weighting are set before registering, so a failed result carries them too.
  result.priorRelativePose = util::Transform::inverse(first.pose) * second.pose;
  result.weighting = weighting;
  util::Transform correction = util::Transform::identity();
  if (registerClouds(reference, reading, correction, fourDof, "compute", minOverlap,
                     minEigenRatio)) {
    finish(result, first, correction, second.pose);
  }
  return result;
}

RegistrationResult IcpRegistration::refineVioTransform(SlamMap& map, const KeyFrame& first,
                                                       const KeyFrame& second) {
  RegistrationResult result;
  const PointSet reference = trailingLocalCloud(first, first.pose, parameters_.icpVioKeyFrames, map);
  const PointSet reading = keyFrameCloud(second, second.pose);
  result.priorRelativePose = util::Transform::inverse(first.pose) * second.pose;
  // This check comes before the lookup of the constraint, whose weights the result takes over. On
  // this return only the prior is filled in.
  if (!map.hasConstraint(first.id, second.id)) return result;
  result.weighting = map.constraint(first.id, second.id).relativePose.weights;
  util::Transform correction = util::Transform::identity();
  if (registerClouds(reference, reading, correction, parameters_.icpVioFourDof,
                     "refineVioTransform", parameters_.icpVioMinOverlap,
                     parameters_.icpVioMinEigenRatio)) {
    finish(result, first, correction, second.pose);
  }
  return result;
}

// The reading is placed at the guess, so finish must get the guess as well. The prior still uses
// the pose stored in `second`, so it can differ from the refined pose by more than ICP's own
// correction.
RegistrationResult IcpRegistration::refineLoopClosureTransform(
    SlamMap& map, const KeyFrame& first, const KeyFrame& second,
    const util::Transform& secondPoseGuess) {
  RegistrationResult result;
  const int count = parameters_.icpLoopClosureKeyFrames;
  const PointSet reference = centeredLocalCloud(first, first.pose, map, count);
  const PointSet reading = trailingLocalCloud(second, secondPoseGuess, count, map);
  result.priorRelativePose = util::Transform::inverse(first.pose) * second.pose;
  util::Transform correction = util::Transform::identity();
  if (registerClouds(reference, reading, correction, false, "refineLoopClosureTransform",
                     parameters_.icpLoopClosureMinOverlap,
                     parameters_.icpLoopClosureMinEigenRatio)) {
    finish(result, first, correction, secondPoseGuess);
  }
  return result;
}

// Check `success` rather than `found`: a key frame may be found and its registration still fail.
// The returns ahead of the search leave `found` as the caller set it.
RegistrationResult IcpRegistration::proximityDetection(SlamMap& map, KeyFrame*& found,
                                                       const KeyFrame& current) {
  RegistrationResult result;
  // The gap counts from the last successful detection. With a gap of 5 and a success at time 100,
  // a key frame at 103 is turned away and one at 105 goes on.
  if (static_cast<double>(parameters_.slamLoopClosureMinTimeGap) >
      std::abs(current.time - lastProximityTime_)) {
    return result;
  }

  std::set<std::int32_t> candidates;
  for (const auto& entry : map.keyFrames()) candidates.insert(entry.first);
  // Drops the nearest predecessors, which tend to lie close by simply because they are recent. If
  // the chain of predecessors is 9, 8, 7, 6 and three are skipped, 6 remains a candidate; a
  // shorter chain just ends the loop.
  const KeyFrame* recent = current.previous;
  for (int skipped = 0; recent != nullptr && skipped < parameters_.icpProximitySkipRecent;
       ++skipped, recent = recent->previous) {
    candidates.erase(recent->id);
  }
  candidateIds_.assign(candidates.begin(), candidates.end());

  // Without a cloud of its own the current key frame has nothing to search with.
  if (!current.pointCloud) return result;
  found = queries_->nearestKeyFrame(map, candidateIds_, current, parameters_.icpProximityRadius);
  if (found == nullptr) return result;

  const int count = parameters_.icpProximityKeyFrames;
  const PointSet reference = centeredLocalCloud(*found, found->pose, map, count);
  const PointSet reading = trailingLocalCloud(current, current.pose, count, map);
  result.priorRelativePose = util::Transform::inverse(found->pose) * current.pose;
  util::Transform correction = util::Transform::identity();
  if (registerClouds(reference, reading, correction, false, "proximityDetection",
                     parameters_.icpProximityMinOverlap, parameters_.icpProximityMinEigenRatio)) {
    finish(result, *found, correction, current.pose);
    // Only success restarts the gap, so after a failed registration the next key frame may search
    // again at once.
    lastProximityTime_ = current.time;
  }
  return result;
}

}  // namespace slam
