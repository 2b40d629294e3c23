/*
 * Turns a selected part of the map into one VIO factor between two key frames. Each update copies
 * the selection into a private map, takes the stored weight out of the copied factors, may refine
 * the copy, marginalizes it and puts the weight back on the result. The private map outlives the
 * update so that it can be published afterwards, also when that update failed.
 */
#include "slam/marginalization/marginalization_prior.h"

#include <vector>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/map_view_sink.h"
#include "slam/optimization/core/linear_prior.h"
#include "slam/optimization/inertial/vio_factor_from_prior.h"

namespace slam {
namespace {

// Damping of the refining solve.
constexpr float kRefineDamping = 1e-4f;
// Published key-frame ids are shifted by this so that they do not meet the map's own.
constexpr std::int32_t kPublishedIdOffset = 100000;

template <class Array>
void scale(Array& values, double factor) {
  for (double& value : values) value *= factor;
}

// Only the copy gets the iteration count and damping of the short solve; the caller's settings
// stay as they are.
odometry::Parameters refineParameters(const odometry::Parameters& parameters) {
  odometry::Parameters copy = parameters;
  copy.slam.baMaxIterations = parameters.slam.marginalizationIterations;
  copy.slam.baInitialDamping = kRefineDamping;
  return copy;
}

class MarginalizationPriorImpl : public MarginalizationPrior {
 public:
  explicit MarginalizationPriorImpl(const odometry::Parameters& parameters)
      : parameters_(refineParameters(parameters)),
        builder_(BaProblemBuilder::create(parameters_, BA_BUILDER_MARGINALIZING)) {}

  bool update(SlamMap& map, const BaProblemVariables& variables, std::int32_t a, std::int32_t b,
              VioFactorData& out, util::Transform* bPose, bool refine) override {
    // Filled before the private map is created, so publish can read both entries whenever that map
    // exists.
    keep_ = {{VariableKind::KEY_FRAME, b}, {VariableKind::KEY_FRAME, a}};
    if (!privateMap_) privateMap_ = SlamMap::create();
    variables.copyMapSubset(map, *privateMap_);
    // Both ends and their states must be in the problem; the lookups throw otherwise.
    const KeyFrame& first = privateMap_->keyFrame(a, true);
    const KeyFrame& last = privateMap_->keyFrame(b, true);
    const double* firstState = privateMap_->inertialState(a).values.data();
    const double* lastState = privateMap_->inertialState(b).values.data();

    // With a prior scale of 0.5 the weight is 2: copied factors are halved here and the new one is
    // doubled at the end.
    const double weight = 4.0 * static_cast<double>(parameters_.slam.marginalizationPriorScale);
    for (auto& [id, keyFrame] : privateMap_->keyFrames()) {
      // The first key frame has no incoming constraint to look up.
      if (keyFrame.previous == nullptr) continue;
      KeyFrameConstraint* constraint = privateMap_->findConstraint(keyFrame.previous->id, id);
      if (constraint == nullptr || constraint->kind != KeyFrameConstraint::VIO_FACTOR) continue;
      // Matrix and offset are divided by the same number, which keeps the proportion between them.
      scale(constraint->priorPayload().sqrtInformation, 1.0 / weight);
      scale(constraint->priorPayload().offset, 1.0 / weight);
    }

    if (refine) {
      // The gauge settings go into a separate copy, so the marginalization below still sees the
      // caller's selection unchanged.
      refineVariables_ = variables;
      refineVariables_.gaugeKeyFrameId = a;
      refineVariables_.fixGaugeOrientation = false;
      if (builder_->solve(*privateMap_, refineVariables_) == BA_FAILED) return false;
    }
    // Read after the solve, so it includes any refinement. It is written before the
    // marginalization, so it can be set even when the call returns false.
    if (bPose != nullptr) *bPose = last.pose;

    if (builder_->marginalize(*privateMap_, variables, keep_, prior_,
                              parameters_.slam.marginalizationEpsilon) == 0) {
      return false;
    }
    if (!makeVioFactor(first.pose, firstState, last.pose, lastState, prior_.matrix, prior_.vector,
                       out)) {
      return false;
    }
    // Applied once the factor exists, so a failed call never scales the output.
    scale(out.sqrtInformation, weight);
    scale(out.offset, weight);
    return true;
  }

  void publish(MapViewSink& sink) override {
    if (!privateMap_) return;
    for (const auto& [id, keyFrame] : privateMap_->keyFrames()) {
      const bool kept = id == keep_[0].id || id == keep_[1].id;
      const std::int32_t style = kept ? KEY_FRAME | KEPT_KEY_FRAME : KEY_FRAME;
      // Key frame 7 is published as -99993; map point ids are passed on unshifted.
      sink.pose(id - kPublishedIdOffset, util::Transform::toMatrix(keyFrame.pose), &style, keyFrame.time);
    }
    const std::int32_t style = MAP_POINT;
    for (const auto& [id, point] : privateMap_->mapPoints()) {
      sink.point(id, point.position.data(), &style);
    }
  }

 private:
  // Must stay declared before builder_, which is constructed from it.
  const odometry::Parameters parameters_;
  std::unique_ptr<BaProblemBuilder> builder_;
  std::vector<VariableKey> keep_;
  LinearPrior prior_;
  BaProblemVariables refineVariables_;
  std::unique_ptr<SlamMap> privateMap_;
};

}  // namespace

std::unique_ptr<MarginalizationPrior> createMarginalizationPrior(
    const odometry::Parameters& parameters) {
  return std::make_unique<MarginalizationPriorImpl>(parameters);
}

}  // namespace slam
