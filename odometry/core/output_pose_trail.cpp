/*
 * Presents the latest back end output through the pose trail interface. setOutput replaces the
 * stored record and rebuilds the feature index, setPose then moves the pose on without a new
 * output, and the accessors read whichever state was left last. The tracking status gates validity
 * and count, but not the accessors.
 */
#include "odometry/core/output_pose_trail.h"

#include "util/errors.h"

namespace odometry {
namespace {

class OutputPoseTrailImpl : public OutputPoseTrail {
 public:
  bool isValid() const override { return isTracking(); }

  // Only the track id matters here; for an unknown id `out` is left untouched.
  bool featurePosition(int trackId, bool, Eigen::Vector3d& out, double, double,
                       double) const override {
    const auto found = features_.find(trackId);
    if (found == features_.end()) return false;
    out = found->second.position;
    return true;
  }

  Eigen::Vector3d velocity() const override { return output_.velocity; }

  int count() const override { return isTracking() ? output_.poseTrailSize() : 0; }

  Eigen::Vector3d position(int i) const override {
    return usesCurrentPose(i) ? output_.getPosition() : output_.poseTrailPosition(i);
  }

  Eigen::Vector4d orientation(int i) const override {
    return usesCurrentPose(i) ? output_.getOrientation() : output_.poseTrailOrientation(i);
  }

  double time(int i) const override {
    return usesCurrentPose(i) ? output_.time : output_.poseTrailTime(i);
  }

  // Outputs carry no frame timestamps.
  double timestamp(int) const override { util::failConsistencyCheck(1901); }

  int frameId(int i) const override {
    return usesCurrentPose(i) ? output_.frameIndex() : output_.poseTrailFrameIndex(i);
  }

  void setOutput(const Output& output) override {
    output_ = output;
    features_.clear();
    if (!output.features) return;
    for (const OutputFeature& feature : *output.features) {
      // Features are copied, so later reuse of the back end's list does not change them. For a
      // repeated id the last one wins.
      if (feature.id >= 0) features_[feature.id] = feature;
    }
  }

  void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
               double time) override {
    // Uses this object's own list, since the one taken over by setOutput is shared with the back
    // end. The old pose must be saved before the setters below overwrite it.
    trailEntries_->clear();
    trailEntries_->push_back(output_.currentPoseEntry());
    output_.setPosition(position);
    output_.setOrientation(orientation);
    output_.poseTrail = trailEntries_;
    output_.time = time;
  }

 private:
  bool isTracking() const { return output_.status == static_cast<int>(OutputStatus::TRACKING); }
  bool usesCurrentPose(int i) const { return i == -1 || output_.poseTrailSize() == 0; }

  Output output_;
  std::shared_ptr<PoseTrailList> trailEntries_ = std::make_shared<PoseTrailList>();
  std::map<int, OutputFeature> features_;
};

}  // namespace

std::unique_ptr<OutputPoseTrail> OutputPoseTrail::create(const Parameters&) {
  return std::make_unique<OutputPoseTrailImpl>();
}

}  // namespace odometry
