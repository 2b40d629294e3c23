/*
 * Corrects drift by registering merged clouds of key-frame groups against each other and solving a
 * pose graph with the resulting links. A run cuts the map into submaps, merges their clouds,
 * collects the accepted registrations as records, and copies the map into a work map where those
 * records become loop closures. Only a solve that did not fail is transferred back, so each early
 * return leaves the caller's map as it was. The steps share the submap and record lists and must
 * run in this order, since detection reads the merged clouds and the solve reads the records.
 */
#include "slam/loops/submap_loop_closer.h"

#include <cstdint>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/loops/internal/odometry_pose_carry.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "slam/registration/icp.h"

namespace slam {
namespace {

// Changes a full copy, so the caller's own cache setting stays as it is.
odometry::Parameters withoutCloudCache(const odometry::Parameters& parameters) {
  odometry::Parameters copy = parameters;
  copy.slam.icpCacheClouds = false;
  return copy;
}

// Covers both ways a submap can have nothing to register: a null cloud after a broken chain, and a
// cloud that exists but received no points.
bool hasPoints(const Submap& submap) {
  return submap.cloud != nullptr && !submap.cloud->points.empty();
}

class SubmapLoopCloserImpl : public SubmapLoopCloser {
 public:
  explicit SubmapLoopCloserImpl(const odometry::Parameters& parameters)
      : parameters_(parameters.slam),
        builder_(BaProblemBuilder::create(parameters, BA_BUILDER_DEFAULT)),
        mapQueries_(MapQueries::create()),
        icpParameters_(withoutCloudCache(parameters)),
        icp_(ICP::create(icpParameters_, mapQueries_.get())) {
    selection_ = BaProblemSelection::create();
    workMap_ = SlamMap::create();
  }

  bool run(SlamMap& map) override {
    cutSubmaps(map);
    for (Submap& submap : submaps_) mergeClouds(map, submap);
    if (submaps_.size() < 2) return false;
    detectLoops(map);
    if (loopRecords_.empty()) return false;

    selection_->reset(map).addFixedCameras().addAllKeyFrames(true).exportVariables(variables_);
    // Relative links alone leave the whole graph free to shift and turn as one rigid body, so
    // without absolute priors one key frame has to be held to pin the solution.
    if (!parameters_.useAbsolutePosePrior) {
      variables_.fixed.insert({VariableKind::KEY_FRAME, map.keyFrames().begin()->first});
    }
    variables_.copyMapSubset(map, *workMap_);
    dropOdometryPosePriors(*workMap_);
    for (const LoopClosure& record : loopRecords_) {
      // The test asks `map` but the access goes to the copy, so this relies on the copy having the
      // loop closures of the map. An existing link for the pair is overwritten, with its switch
      // value set back to 1, instead of being added twice.
      LoopClosure& link = map.hasLoopClosure(record.fromId, record.toId)
                              ? workMap_->loopClosure(record.fromId, record.toId)
                              : workMap_->addLoopClosure(record.fromId, record.toId);
      link.relativePose = record.relativePose;
      link.weights = record.weights;
      link.score = 1.0;
    }
    // Only BA_FAILED discards the result; any other outcome of the solver is written back.
    if (builder_->solve(*workMap_, variables_) == BA_FAILED) return false;
    // Has to come before the write-back, while `map` still holds the poses from before the solve;
    // the carry step follows once the new ones are in.
    odometryPoses_.remember(map, variables_);
    writeBack_.source = workMap_.get();
    writeBack_.destination = &map;
    variables_.applySolution(writeBack_);
    odometryPoses_.carry(map);
    return true;
  }

  const std::vector<Submap>& submaps() const override { return submaps_; }
  const std::vector<LoopClosure>& loopRecords() const override { return loopRecords_; }

 private:
  // Submaps of w consecutive key frames; the last one takes a remainder of fewer than w.
  void cutSubmaps(const SlamMap& map) {
    submaps_.clear();
    const std::uint64_t count = map.keyFrameCount();
    const std::uint64_t size = parameters_.submapKeyFrames;
    std::uint64_t position = 0;
    for (const auto& entry : map.keyFrames()) {
      // A new submap opens only if the current one is full and at least `size` key frames remain,
      // counting this one. With 10 key frames and size 4, position 4 opens the second submap (10
      // >= 8), but position 8 does not (10 < 12), giving submaps of 4 and 6.
      if (submaps_.empty() ||
          (count >= position + size && submaps_.back().keyFrames.size() >= size)) {
        submaps_.emplace_back();
      }
      submaps_.back().keyFrames.push_back(&entry.second);
      ++position;
    }
  }

  // The submap's clouds in the frame of its first key frame, chained along the constraints,
  // whose inverse measurements are rounded to single precision first.
  static void mergeClouds(const SlamMap& map, Submap& submap) {
    submap.cloud = nullptr;
    auto cloud = std::make_shared<KeyFramePointCloud>();
    util::Transform toFirst = util::Transform::identity();
    for (std::size_t i = 0; i < submap.keyFrames.size(); ++i) {
      const KeyFrame& keyFrame = *submap.keyFrames[i];
      if (i > 0) {
        // A missing link leaves the pose of the remaining key frames unknown, so the whole submap
        // keeps its null cloud instead of a partial one.
        if (keyFrame.previous == nullptr ||
            !map.hasConstraint(keyFrame.previous->id, keyFrame.id)) {
          return;
        }
        // The measurement is the previous key frame's pose in this one's frame; its inverse takes
        // this frame into the previous one. Multiplying on the right therefore extends the chain:
        // for key frames 5, 6, 7 the last product is (6 to 5) * (7 to 6).
        const util::Transform step = util::Transform::inverse(
            map.constraint(keyFrame.previous->id, keyFrame.id).relativePose.measurement);
        toFirst = toFirst * util::TransformF::make(step.translation.cast<float>(),
                                                   step.rotation.cast<float>());
      }
      // Skipped only after `toFirst` has advanced, so a key frame without a cloud does not break
      // the chain for those after it.
      if (keyFrame.pointCloud == nullptr) continue;
      const Eigen::Matrix3d rotation = util::quaternionToMatrix3(toFirst);
      for (const Eigen::Vector3f& point : keyFrame.pointCloud->points) {
        cloud->points.push_back(
            util::transformPoint(toFirst, point.cast<double>()).cast<float>());
      }
      for (const Eigen::Vector3f& normal : keyFrame.pointCloud->normals) {
        cloud->normals.push_back((rotation * normal.cast<double>()).cast<float>());
      }
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& point : cloud->points) sum += point.cast<double>();
    // Passing through float rounds counts above 2^24: 16777217 points are divided by 16777216.
    const double count = static_cast<double>(static_cast<float>(cloud->points.size()));
    if (!cloud->points.empty()) cloud->mean = (sum / count).cast<float>();
    submap.cloud = cloud;
  }

  // The weights of the first key frame's incoming constraint, or null.
  static const KeyFrameConstraint* incomingConstraint(const SlamMap& map, const KeyFrame& first) {
    if (first.previous == nullptr || !map.hasConstraint(first.previous->id, first.id)) {
      return nullptr;
    }
    return &map.constraint(first.previous->id, first.id);
  }

  void detectLoops(const SlamMap& map) {
    loopRecords_.clear();
    const double maxDistance = parameters_.submapMaxCentroidDistance;
    for (std::size_t i = 0; i < submaps_.size(); ++i) {
      // Starts at i + 2 because neighbouring submaps are already joined by the chain. Four submaps
      // give the pairs 0-2, 0-3 and 1-3; two give none.
      for (std::size_t j = i + 2; j < submaps_.size(); ++j) {
        const Submap& earlier = submaps_[i];
        const Submap& later = submaps_[j];
        if (!hasPoints(earlier) || !hasPoints(later)) continue;
        const KeyFrame& earlierFirst = *earlier.keyFrames.front();
        const KeyFrame& laterFirst = *later.keyFrames.front();
        // Each mean is in its submap's first key-frame frame, so that key frame's current pose
        // places it in the world. Drift in these poses counts towards the distance limit.
        const Eigen::Vector3d earlierCentre =
            util::transformPoint(earlierFirst.pose, earlier.cloud->mean.cast<double>());
        const Eigen::Vector3d laterCentre =
            util::transformPoint(laterFirst.pose, later.cloud->mean.cast<double>());
        if ((laterCentre - earlierCentre).squaredNorm() > maxDistance * maxDistance) continue;

        // The chain's very first key frame has no predecessor and so no incoming constraint, which
        // is why the later submap is asked first. A pair with neither constraint is skipped.
        const KeyFrameConstraint* weighting = incomingConstraint(map, laterFirst);
        if (weighting == nullptr) weighting = incomingConstraint(map, earlierFirst);
        if (weighting == nullptr) continue;

        const RegistrationResult result =
            icp_->compute(cloudInput(earlier), cloudInput(later), weighting->relativePose.weights,
                          false, parameters_.icpComputeMinOverlap,
                          parameters_.icpComputeMinEigenRatio);
        if (!result.success) continue;
        LoopClosure& record = loopRecords_.emplace_back();
        // The link runs from later to earlier, so `relativePose` is read as the later key frame's
        // pose in the earlier one's frame.
        record.fromId = laterFirst.id;
        record.toId = earlierFirst.id;
        record.relativePose = result.relativePose;
        record.weights = result.weighting;
        for (float& weight : record.weights) weight *= parameters_.submapLoopWeightScale;
        record.score = 1.0;
      }
    }
  }

  // The registration's view of a submap: its first key frame with the merged cloud.
  static KeyFrame cloudInput(const Submap& submap) {
    // Only id, pose and cloud are filled in; the other fields, such as `previous`, keep their
    // defaults. The cloud is shared, not copied.
    const KeyFrame& first = *submap.keyFrames.front();
    KeyFrame input;
    input.id = first.id;
    input.pose = first.pose;
    input.pointCloud = submap.cloud;
    return input;
  }

  // Refers to the caller's settings, so changes to them reach the next run, whereas
  // `icpParameters_` is a copy frozen at construction.
  const odometry::SlamParameters& parameters_;
  std::unique_ptr<BaProblemBuilder> builder_;
  std::unique_ptr<MapQueries> mapQueries_;
  // The ICP's own settings: the caller's without the cloud cache.
  const odometry::Parameters icpParameters_;
  // Must stay declared after `mapQueries_` and `icpParameters_`: members are initialised in
  // declaration order, and this one is built from both.
  std::unique_ptr<ICP> icp_;
  std::unique_ptr<SlamMap> workMap_;
  BaProblemVariables variables_;
  SolutionTransfer writeBack_;
  OdometryPoseCarry odometryPoses_;
  std::vector<LoopClosure> loopRecords_;
  std::unique_ptr<BaProblemSelection> selection_;
  std::vector<Submap> submaps_;
};

}  // namespace

std::unique_ptr<SubmapLoopCloser> SubmapLoopCloser::create(const odometry::Parameters& parameters) {
  return std::make_unique<SubmapLoopCloserImpl>(parameters);
}

}  // namespace slam
