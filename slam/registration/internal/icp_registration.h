#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_ICP_REGISTRATION_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_ICP_REGISTRATION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.h"
#include "slam/registration/icp.h"
#include "slam/registration/internal/chain_configuration.h"
#include "slam/registration/internal/point_set.h"

namespace slam {

// True when every diagonal entry d has |d − 1| ≤ 1e-12 · min(|d|, 1) and every other entry is at
// most 1e-12 in size.
bool isIdentityMatrix(const Eigen::Matrix4d& matrix);

// Smallest over largest real part of the eigenvalues of the translation block (rows and columns 3
// to 5) of a registration covariance; 0/0 (not a number) for a zero block.
double translationEigenRatio(const Matrix6d& covariance);

// The ICP operations and the cloud preparation behind them.
class IcpRegistration final : public ICP {
 public:
  IcpRegistration(const odometry::Parameters& parameters, MapQueries* queries);

  RegistrationResult compute(const KeyFrame& first, const KeyFrame& second,
                             const std::array<float, 18>& weighting, bool fourDof,
                             float minOverlap, float minEigenRatio) override;
  RegistrationResult refineVioTransform(SlamMap& map, const KeyFrame& first,
                                        const KeyFrame& second) override;
  RegistrationResult refineLoopClosureTransform(SlamMap& map, const KeyFrame& first,
                                                const KeyFrame& second,
                                                const util::Transform& secondPoseGuess) override;
  RegistrationResult proximityDetection(SlamMap& map, KeyFrame*& found,
                                        const KeyFrame& current) override;

  // Registers `reading` onto `reference` (both in world coordinates) from the identity and writes
  // the chain's result to `correction` as soon as it has one. True when the overlap and the
  // degeneracy tests pass. `label` names the operation in warnings.
  bool registerClouds(const PointSet& reference, const PointSet& reading,
                      util::Transform& correction, bool fourDof, const std::string& label,
                      float minOverlap, float minEigenRatio);
  // The share of the smaller cloud's points that find a weighted match in the other cloud after
  // the reading is moved by `correction`.
  float overlap(const PointSet& reference, const PointSet& reading,
                const util::Transform& correction);

  // A key frame's point cloud converted, with the normals the configuration needs, and thinned.
  PointSet toPointSet(const KeyFramePointCloud& cloud) const;
  // The key frame's converted cloud (through the cache) moved by `pose`; empty without a cloud.
  PointSet keyFrameCloud(const KeyFrame& keyFrame, const util::Transform& pose);
  // `keyFrame`'s cloud with those of up to ⌈count/2⌉ predecessors and successors, assembled in
  // its coordinates along the map's constraints, thinned, then moved by `pose`.
  PointSet centeredLocalCloud(const KeyFrame& keyFrame, const util::Transform& pose, SlamMap& map,
                              int count);
  // `keyFrame`'s cloud with those of up to count − 1 predecessors, likewise.
  PointSet trailingLocalCloud(const KeyFrame& keyFrame, const util::Transform& pose, int count,
                              SlamMap& map);
  // Moves the cloud in place; false (cloud unchanged) when the pose cannot be applied.
  bool applyTransformation(PointSet& cloud, const util::Transform& pose) const;

  const std::map<std::int32_t, PointSet>& cloudCache() const { return cloudCache_; }
  const ChainConfiguration& configuration() const { return configuration_; }
  double lastProximityTime() const { return lastProximityTime_; }

 private:
  // Appends predecessors of `keyFrame` along the constraints, at most `count` of them.
  void addPredecessors(PointSet& merged, const KeyFrame& keyFrame, SlamMap& map, int count);
  // Thins a merged cloud and moves it by `pose`.
  PointSet finishLocalCloud(PointSet merged, const util::Transform& pose) const;
  // relativePose of an accepted registration.
  static void finish(RegistrationResult& result, const KeyFrame& first,
                     const util::Transform& correction, const util::Transform& secondPose);

  const odometry::SlamParameters& parameters_;
  MapQueries* queries_;
  ChainConfiguration configuration_;
  std::map<std::int32_t, PointSet> cloudCache_;
  // Time of the key frame of the last accepted proximity detection.
  double lastProximityTime_ = 0.0;
  // Kept between proximity detections for its storage.
  std::vector<std::int32_t> candidateIds_;
};

}  // namespace slam

#endif
