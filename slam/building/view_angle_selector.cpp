#include "slam/building/view_angle_selector.h"

#include <cmath>

#include <Eigen/Core>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tracker/culling/feature_grid.h"
#include "tracker/culling/track_selection.h"
#include "tracker/descriptors/descriptor_computers.h"

namespace slam {
namespace {

// A direction closer than this to straight backwards has no stereographic image.
constexpr float kMinStereographicDenominator = 1e-6f;
// Squared distance below which a point sits at the camera centre.
constexpr float kMinSquaredDistance = 1e-12f;
// Marks an unknown log size in feature records.
constexpr float kUnknownLogScale = -1.0f;

double cosineOfDegrees(double degrees) { return std::cos(degrees * M_PI / 180.0); }

// The stereographic image of a unit direction, mapped to the unit square; false when it falls
// outside [0, 1) or the direction points backwards.
bool stereographic(const Eigen::Vector3f& direction, float& u, float& v) {
  const float denominator = 1.0f + direction.z();
  if (denominator < kMinStereographicDenominator) return false;
  u = (direction.x() / denominator + 1.0f) * 0.5f;
  v = (direction.y() / denominator + 1.0f) * 0.5f;
  return std::min(u, v) >= 0.0f && std::max(u, v) < 1.0f;
}

class ViewAngleSelectorImpl : public ViewAngleSelector {
 public:
  explicit ViewAngleSelectorImpl(const odometry::Parameters& parameters)
      : cosAngle_(cosineOfDegrees(parameters.slam.mapPointMatchAngle)),
        maxDistanceFraction_(parameters.slam.maxDescriptorDistance),
        descriptorKind_(tracker::DescriptorsProperties::create(parameters)),
        selection_(tracker::TrackCullingStrategy::create()) {}

  void match(const SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
             const std::vector<std::int32_t>& candidates,
             const std::vector<DescriptorQuery>& queries, const Filter& filter,
             bool uniqueAssignment, std::vector<DescriptorMatch>& out) override {
    selection_->clear();
    collectCandidates(map, keyFrame, camera, candidates, filter);
    out.clear();
    if (ids_.empty()) return;
    grid_.flatten();

    const std::uint64_t descriptorLength = map.descriptorLength();
    const float maxDistance =
        descriptorKind_->distanceThreshold(descriptorLength, maxDistanceFraction_);
    const float cosView =
        static_cast<float>(cosineOfDegrees(descriptorKind_->viewAngleToleranceDegrees()));
    const float logLimit = std::log(descriptorKind_->scaleRatioTolerance());
    const std::size_t words = descriptorLength / 8;

    for (std::size_t first = 0; first < queries.size();) {
      std::size_t end = first + 1;
      while (end < queries.size() && queries[end].id == queries[first].id) ++end;
      matchGroup(map, camera, queries, first, end, maxDistance, cosView, logLimit, words);
      first = end;
    }

    const std::vector<tracker::TrackCullingStrategy::Candidate>& kept =
        uniqueAssignment ? selection_->selectOneToOne() : selection_->sortByScore();
    out.reserve(kept.size());
    for (const tracker::TrackCullingStrategy::Candidate& proposal : kept) {
      out.push_back({proposal.sourceIndex, proposal.targetIndex, proposal.tag, proposal.score});
    }
  }

  double setAngle(double degrees) override {
    cosAngle_ = cosineOfDegrees(degrees);
    return cosAngle_;
  }

  bool isTrackedMapPoint(std::int32_t) const override { return false; }

  cv::Mat debugImage(const cv::Mat& image) const override { return image; }

 private:
  // Files the direction of every usable candidate in the grid.
  void collectCandidates(const SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                         const std::vector<std::int32_t>& candidates, const Filter& filter) {
    const util::Transform worldToCamera =
        util::Transform::compose(camera.transform, util::Transform::inverse(keyFrame.pose));
    const double sinAngle = std::sqrt(std::max(0.0, 1.0 - cosAngle_ * cosAngle_));
    grid_.reset(1, 1, static_cast<float>(sinAngle / 2.0));
    ids_.clear();
    directions_.clear();
    for (const std::int32_t id : candidates) {
      const MapPoint& mapPoint = map.mapPoint(id);
      if (!map.hasDescriptors(id) || !filter(mapPoint)) continue;
      const Eigen::Vector3f q =
          util::transformPoint(worldToCamera, mapPoint.position).cast<float>();
      const float squaredNorm = q.squaredNorm();
      if (squaredNorm < kMinSquaredDistance) continue;
      const Eigen::Vector3f direction = q / std::sqrt(squaredNorm);
      float u = 0.0f;
      float v = 0.0f;
      if (!stereographic(direction, u, v)) continue;
      grid_.insert(ids_.size(), u, v);
      ids_.push_back(id);
      directions_.push_back(direction);
    }
  }

  void matchGroup(const SlamMap& map, const CameraRecord& camera,
                  const std::vector<DescriptorQuery>& queries, std::size_t first, std::size_t end,
                  float maxDistance, float cosView, float logLimit, std::size_t words) {
    const DescriptorQuery& lead = queries[first];
    Eigen::Vector3d bearing;
    if (camera.model == nullptr ||
        !camera.model->cameraPixelToBearing(Eigen::Vector2f(lead.x, lead.y), bearing)) {
      return;
    }
    float u = 0.0f;
    float v = 0.0f;
    if (!stereographic(bearing.cast<float>(), u, v)) return;
    grid_.collectNeighbours(neighbours_, u, v);

    for (const std::size_t index : neighbours_) {
      if (bearing.dot(directions_[index].cast<double>()) < cosAngle_) continue;
      const std::int32_t mapPointId = ids_[index];
      float best = -1.0f;
      for (const DescriptorView stored : map.descriptors(mapPointId)) {
        for (std::size_t k = first; k < end; ++k) {
          const FeatureRecord& query = queries[k].descriptor.feature;
          if (stored.feature.logScale != kUnknownLogScale && query.logScale != kUnknownLogScale &&
              std::abs(stored.feature.logScale - query.logScale) > logLimit) {
            continue;
          }
          const float agreement = query.viewDirection.dot(stored.feature.viewDirection);
          if (agreement > 0.0f && agreement < cosView) continue;
          const float distance = descriptorKind_->distance(
              stored.descriptorBytes(), queries[k].descriptor.descriptorBytes(), words);
          best = best < 0.0f ? distance : std::min(best, distance);
        }
      }
      if (best >= 0.0f && best <= maxDistance) {
        selection_->add({static_cast<std::int32_t>(first), mapPointId, -1, best});
      }
    }
  }

  double cosAngle_;
  float maxDistanceFraction_;
  std::unique_ptr<tracker::DescriptorsProperties> descriptorKind_;
  std::unique_ptr<tracker::TrackCullingStrategy> selection_;
  std::vector<Eigen::Vector3f> directions_;
  std::vector<std::int32_t> ids_;
  std::vector<std::size_t> neighbours_;
  tracker::FeatureGrid grid_;
};

}  // namespace

std::unique_ptr<ViewAngleSelector> ViewAngleSelector::create(
    const odometry::Parameters& parameters) {
  return std::make_unique<ViewAngleSelectorImpl>(parameters);
}

}  // namespace slam
