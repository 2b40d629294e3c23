/*
 * Builds a nonlinear least-squares problem over a window of map variables and hands it to a
 * ProblemAdapter to be solved, marginalized or evaluated. Each of those three entry points first
 * runs buildProblem, which empties the adapter and the residual records, adds the variables, and
 * then adds the residuals that refer to them. The parameter blocks are addresses inside the map's
 * own key frames, points, cameras and inertial states, so the problem is tied to that storage. The
 * report methods walk the handles recorded by the latest build and turn their costs into inlier or
 * outlier verdicts, so they belong after a solve and before the next build.
 */
#include "slam/backend/ba_problem_builder.h"

#include <cstdio>

#include <Eigen/Geometry>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "util/errors.h"

namespace slam {
namespace {

// Ids of the consistency checks.
constexpr int kConstraintKindCheck = 1071;
constexpr int kPriorVariableKindCheck = 1072;
constexpr int kMarginalizedKindCheck = 1073;

// The built-in linear-solver kinds and the builder's solver kinds they give.
constexpr int kCeresSolverKind = 1;
// Linear kinds 1 and 2 become builder kinds 3 and 4, which leaves 1 to mean Ceres alone.
constexpr int kBuiltInKindOffset = 2;

// Intrinsics-prior mode of the parameter value that selects mode 1.
constexpr int kFirstPriorModeValue = 2;

VariableKey keyFrameKey(std::int32_t id) { return {VariableKind::KEY_FRAME, id}; }
VariableKey cameraKey(std::int32_t id) { return {VariableKind::CAMERA, id}; }

// Either source counts as an orientation reference from odometry. buildProblem and
// addKeyFrameResiduals both ask this about the gauge key frame and must get the same answer,
// because one holds the orientation constant exactly where the other leaves out the gauge
// residual.
bool hasOdometryPoseSource(SlamMap& map, std::int32_t id) {
  return map.findPoseSource(id, PoseSource::ODOMETRY_POSE_PRIOR) != nullptr ||
         map.findPoseSource(id, PoseSource::INITIAL_INERTIAL_STATE_PRIOR) != nullptr;
}

// Six blocks in a fixed order: translation, rotation and inertial state of the earlier key frame,
// then the same three of the later one. The three inertial constraint kinds share this layout, so
// swapping the arguments would reverse the direction of the motion.
std::array<double*, 6> stateBlocks(SlamMap& map, KeyFrame& earlier, KeyFrame& later) {
  return {earlier.pose.translation.data(), earlier.pose.rotation.coeffs().data(),
          map.inertialState(earlier.id).values.data(), later.pose.translation.data(),
          later.pose.rotation.coeffs().data(), map.inertialState(later.id).values.data()};
}

}  // namespace

// Kind 0 leaves the choice to the parameters, 1 asks for Ceres, 2 to 4 ask for the built-in
// solver, and any other value fails. The warnings change no setting: the conflicting flags are
// tested again where the residuals and cameras are added.
std::unique_ptr<BaProblemBuilder> BaProblemBuilder::create(const odometry::Parameters& parameters,
                                                           int kind) {
  std::unique_ptr<ProblemAdapter> adapter;
  int solverKind = kCeresSolverKind;
  if (kind == 1 || (kind == 0 && !parameters.slam.useBuiltInSolver)) {
    adapter = createCeresProblemAdapter(parameters);
  } else if (kind >= 0 && kind <= 4) {
    // Kind 0 passes 0 on, and kinds 2, 3 and 4 pass 0, 1 and 2. The adapter then reports which
    // linear kind it settled on, so a request of 2 can end up as solver kind 3 or 4.
    adapter = createSparseLmProblemAdapter(parameters, kind == 0 ? 0 : kind - kBuiltInKindOffset);
    const int linearKind = linearSolverKind(*adapter);
    if (linearKind != 1 && linearKind != 2) util::fail("unexpected");
    solverKind = linearKind + kBuiltInKindOffset;
  } else {
    util::fail("built without support %d", kind);
  }
  const odometry::SlamParameters& slam = parameters.slam;
  // This is just the message. The prior itself is left out by the same three flags in
  // addKeyFrameResiduals, so the two conditions have to change together.
  if (slam.useVioAbsolutePrior && (slam.useAbsolutePosePrior || slam.useLandmarks)) {
    std::fputs(
        "Quorlis WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, "
        "-useLandmarks\n",
        stderr);
  }
  if (solverKind != kCeresSolverKind && slam.slamCameraCalibration) {
    std::fputs(
        "Quorlis WARN: the built-in solver holds camera intrinsics constant: "
        "-slamCameraCalibration has no effect on its problems\n",
        stderr);
  }
  return std::unique_ptr<BaProblemBuilder>(new BaProblemBuilder(
      slam, NoiseWeights::fromParameters(parameters), std::move(adapter), solverKind));
}

BaProblemBuilder::BaProblemBuilder(const odometry::SlamParameters& parameters,
                                   const NoiseWeights& weights,
                                   std::unique_ptr<ProblemAdapter> adapter, int solverKind)
    : parameters_(parameters),
      noiseWeights_(weights),
      adapter_(std::move(adapter)),
      solverKind_(solverKind) {}

BaProblemBuilder::~BaProblemBuilder() = default;

int BaProblemBuilder::solve(SlamMap& map, const BaProblemVariables& variables) {
  return solve(map, variables, static_cast<double>(parameters_.baInitialDamping));
}

// Returns the SolveResult as an integer. The marginalization set is emptied first, since a set
// left from an earlier marginalize call would change how buildProblem adds the inertial states.
int BaProblemBuilder::solve(SlamMap& map, const BaProblemVariables& variables,
                            double initialDamping) {
  marginalizedKeyFrames_.clear();
  buildProblem(map, variables);
  const SolveResult result =
      adapter_->solve(static_cast<int>(parameters_.baMaxIterations), initialDamping);
  // A failed solve returns before the residuals are evaluated, so the report methods should be
  // used after a result other than FAILED.
  if (result == SolveResult::FAILED) return static_cast<int>(SolveResult::FAILED);
  adapter_->evaluateResiduals();
  return static_cast<int>(result);
}

// Builds the whole problem and asks the adapter to reduce it to a prior on the key frames in
// `keep`. Returns 1 on success and 0 otherwise. Keys of another kind in `keep` break the
// consistency check below.
int BaProblemBuilder::marginalize(SlamMap& map, const BaProblemVariables& variables,
                                  const std::vector<VariableKey>& keep, LinearPrior& prior,
                                  float damping) {
  marginalizedKeyFrames_.clear();
  // The set receives the key frames that are kept. It must be filled before buildProblem, which
  // passes membership on with each velocity and bias block.
  for (const VariableKey& key : keep) {
    if (key.kind == VariableKind::KEY_FRAME) marginalizedKeyFrames_.insert(key.id);
  }
  buildProblem(map, variables);
  // addMapPrior fills the same vector during buildProblem, so it has to be emptied after the build
  // and not before. The blocks then follow the order of `keep`, with each key frame laid out by
  // appendStateBlocks, as addMapPrior does when it attaches a prior.
  priorBlocks_.clear();
  for (const VariableKey& key : keep) {
    util::checkConsistency(key.kind == VariableKind::KEY_FRAME, kMarginalizedKindCheck);
    appendStateBlocks(map, key.id);
  }
  const std::vector<double*> kept = priorBlocks_;
  return adapter_->marginalize(kept, prior, damping) ? 1 : 0;
}

// Twice the cost, averaged over the residual rows, is compared with the squared threshold. With a
// threshold of 3 and a cost of 10, two rows give 10 > 9, an outlier, while three rows give about
// 6.7, which is not. Observations that have left the map since the build are passed over.
void BaProblemBuilder::reportReprojectionOutliers(SlamMap& map,
                                                  const ReprojectionCallback& callback) {
  const double threshold = static_cast<double>(parameters_.reprojectionOutlierThreshold);
  for (const ReprojectionResidualRecord& record : reprojectionResiduals_) {
    if (!map.hasObservation(record.keyFrameId, record.mapPointId)) continue;
    const double cost = adapter_->residualBlockCost(record.handle);
    const double rows = record.withDistance ? 3.0 : 2.0;
    callback(record.keyFrameId, record.mapPointId, record.cameraId,
             2.0 * cost / rows > threshold * threshold);
  }
}

// Twice the cost is compared with the threshold as it stands, not squared, and equality counts as
// an inlier: a threshold of 4 accepts a cost of 2.
void BaProblemBuilder::reportRelativePoseInliers(SlamMap&, const RelativePoseCallback& callback) {
  const double threshold = static_cast<double>(parameters_.relativePoseInlierThreshold);
  for (const RelativePoseResidualRecord& record : relativePoseResiduals_) {
    const double cost = adapter_->residualBlockCost(record.handle);
    callback(record.fromId, record.toId, threshold >= 2.0 * cost);
  }
}

// One corner above the limit makes the whole detection an outlier. A record without handles, whose
// corners gave no residual, is reported as not an outlier.
void BaProblemBuilder::reportMarkerOutliers(SlamMap& map, const MarkerCallback& callback) {
  const double threshold = static_cast<double>(parameters_.reprojectionOutlierThreshold);
  for (const MarkerResidualRecord& record : markerResiduals_) {
    if (!map.hasDetection(record.keyFrameId, record.tagId, record.cameraIndex)) continue;
    bool outlier = false;
    for (const ResidualBlockHandle handle : record.handles) {
      outlier = outlier || adapter_->residualBlockCost(handle) > threshold * threshold;
    }
    callback(record.keyFrameId, record.tagId, record.cameraIndex, outlier);
  }
}

void BaProblemBuilder::emptyHook() {}

void BaProblemBuilder::unusedHook() { adapter_->unusedHook(); }

// Builds the same problem as solve but runs no optimization, and passes the four output pointers
// straight to the adapter.
double BaProblemBuilder::evaluate(SlamMap& map, const BaProblemVariables& variables,
                                  Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                                  Eigen::MatrixXd* information, Eigen::VectorXd* rightHandSide) {
  marginalizedKeyFrames_.clear();
  buildProblem(map, variables);
  return adapter_->evaluate(jacobian, residuals, information, rightHandSide);
}

int BaProblemBuilder::solverKind() const { return solverKind_; }

// Camera calibration needs both the parameter and the Ceres adapter. With the built-in solver this
// is false whatever the parameter says, which keeps projections_ empty and every camera's
// intrinsics constant.
bool BaProblemBuilder::calibratesCameras() const {
  return parameters_.slamCameraCalibration && solverKind_ == kCeresSolverKind;
}

// Valid once buildProblem has added the cameras, because projections_ gets its entries there. A
// camera without a model, or without intrinsics to estimate, has no entry and counts as constant.
bool BaProblemBuilder::isVariableCamera(std::int32_t cameraId) const {
  return calibratesCameras() && !variables_.fixed.contains(cameraKey(cameraId)) &&
         projections_.contains(cameraId);
}

// Adds two blocks, or three when the key frame has an inertial state. A linear prior is matched to
// its variables by this order, so marginalize and addMapPrior both rely on it.
void BaProblemBuilder::appendStateBlocks(SlamMap& map, std::int32_t keyFrameId) {
  KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
  priorBlocks_.push_back(keyFrame.pose.translation.data());
  priorBlocks_.push_back(keyFrame.pose.rotation.coeffs().data());
  if (map.hasInertialState(keyFrameId)) {
    priorBlocks_.push_back(map.inertialState(keyFrameId).values.data());
  }
}

// Looks the motion up once per key frame and build, and remembers a null result too. Null means no
// recorded motion or a time scale of 0. The returned pointers lead into motions_, so that
// container must keep its elements in place as it grows, and it is cleared together with the
// index.
const ShutterMotion* BaProblemBuilder::motionOf(SlamMap& map, std::int32_t keyFrameId) {
  const auto found = motionIndex_.find(keyFrameId);
  if (found != motionIndex_.end()) return found->second;
  const ShutterMotion* motion = nullptr;
  if (map.hasMotion(keyFrameId) && map.motion(keyFrameId).timeScale != 0.0f) {
    const KeyFrameMotion& record = map.motion(keyFrameId);
    motions_.push_back({record.angularVelocity.x(), record.angularVelocity.y(),
                        record.angularVelocity.z(), record.velocity.x(), record.velocity.y(),
                        record.velocity.z()});
    motion = &motions_.back();
  }
  motionIndex_.emplace(keyFrameId, motion);
  return motion;
}

// All variables go in before any residual, because the residual steps consult addedVariables_ and
// projections_ to decide what may be linked.
void BaProblemBuilder::buildProblem(SlamMap& map, const BaProblemVariables& variables) {
  variables_.assign(map, &variables);
  // The records hold handles into the adapter's previous problem, so they are dropped in the same
  // step as that problem. Keeping any would let a report method ask for the cost of a residual
  // that no longer exists.
  adapter_->clear();
  addedVariables_.clear();
  reprojectionResiduals_.clear();
  markerResiduals_.clear();
  relativePoseResiduals_.clear();
  projections_.clear();
  motions_.clear();
  motionIndex_.clear();

  // One key frame with an inertial state is enough to make the whole window inertial, which moves
  // the gravity prior from every key frame to the start of the chain.
  bool inertial = false;
  for (const VariableKey& key : variables_.variables) {
    if (key.kind == VariableKind::KEY_FRAME && map.hasInertialState(key.id)) inertial = true;
  }
  const bool inertialGauge = inertial && variables_.fixGaugeOrientation;

  // Distance weights: the stereo baseline of the first two cameras, or the nominal baseline of a
  // single camera with depth, so that measured distances never weigh nothing.
  const float sigma = parameters_.pixelNoiseStd;
  float baseline = parameters_.singleCameraDepthBaseline;
  if (map.cameraCount() >= 2) {
    auto camera = map.cameras().begin();
    const util::Transform& first = camera->second.transform;
    ++camera;
    const util::Transform& second = camera->second.transform;
    baseline = static_cast<float>(
        util::Transform::compose(second, util::Transform::inverse(first)).translation.norm());
  }
  // A diagonal 3x3 weight: two pixel rows, then the distance row. With a sigma of 2, a baseline of
  // 0.1 and a divisor of 0.05 the diagonal is 0.5, 0.5 and (0.1 / 0.05) / 2 = 1. A wider baseline
  // therefore makes measured distances count for more.
  distanceWeight_ = {1.0f / sigma, 0, 0, 0, 1.0f / sigma, 0, 0, 0,
                     (baseline / parameters_.slamDepthNoiseDivisor) / sigma};

  for (const VariableKey& key : variables_.variables) {
    const bool fixed = variables_.fixed.contains(key);
    // Fixed variables are entered as well, so residuals between a free key frame and a fixed
    // neighbour are still added and anchor the free one.
    addedVariables_.insert(key);
    switch (key.kind) {
      case VariableKind::KEY_FRAME: {
        KeyFrame& keyFrame = map.keyFrame(key.id, true);
        const bool gauge = key.id == variables_.gaugeKeyFrameId;
        const bool poseFixed = fixed || variables_.fixedPoses.contains(key);
        // The gauge key frame has its position held in every case. Its orientation is held here
        // only for an inertial gauge without an odometry pose source and without prior variables,
        // or when its pose is fixed anyway. Otherwise the gauge-fix residual in
        // addKeyFrameResiduals ties it, so a change to this condition needs the matching change
        // there.
        bool fixPosition = poseFixed || gauge;
        bool fixOrientation = poseFixed;
        if (!hasOdometryPoseSource(map, key.id) && inertialGauge && gauge) {
          fixPosition = true;
          fixOrientation = poseFixed || !map.hasPriorVariables();
        }
        adapter_->addPose({keyFrame.pose.translation.data(),
                           keyFrame.pose.rotation.coeffs().data(), fixPosition, fixOrientation});
        if (map.hasInertialState(key.id)) {
          // The inertial state follows `fixed` alone: a key frame listed just in fixedPoses keeps
          // its pose constant while its velocity and biases stay free.
          adapter_->addVelocityAndBiases({map.inertialState(key.id).values.data(), fixed},
                                         marginalizedKeyFrames_.contains(key.id));
        }
        break;
      }
      case VariableKind::MAP_POINT:
        adapter_->addPoint({map.mapPoint(key.id).position.data(), fixed});
        break;
      case VariableKind::CAMERA: {
        CameraRecord& camera = map.camera(key.id);
        const bool fixTranslation = !parameters_.slamEstimateExtrinsicTranslation || fixed;
        const bool fixRotation = !parameters_.slamEstimateExtrinsicRotation || fixed;
        CameraModel* model = camera.model.get();
        const int count = model != nullptr ? model->parameterCount() : 0;
        if (calibratesCameras() && !fixed && count > 0 && parameters_.slamEstimateIntrinsics) {
          adapter_->addCamera({camera.transform.translation.data(),
                               camera.transform.rotation.coeffs().data(), model->parameters(),
                               count, fixTranslation, fixRotation, false});
          // The function passes on the intrinsics it is given instead of reading the model's own,
          // so a solver can try values without storing them. It captures a plain pointer to the
          // model held by the map's camera record, which must outlive the problem.
          projections_[key.id] = [model](const double* normalized, const double* intrinsics,
                                         double* point, double* pointJacobian,
                                         double* intrinsicsJacobian) {
            Eigen::Vector2d projected;
            const bool ok = model->project(Eigen::Vector2d(normalized[0], normalized[1]),
                                           projected, intrinsics, pointJacobian,
                                           intrinsicsJacobian);
            point[0] = projected.x();
            point[1] = projected.y();
            return ok;
          };
        } else {
          adapter_->addCamera({camera.transform.translation.data(),
                               camera.transform.rotation.coeffs().data(), nullptr, 0,
                               fixTranslation, fixRotation, true});
        }
        break;
      }
    }
  }

  // Marker corners enter as constant points, so marker residuals can refer to them by address
  // while pulling on poses and cameras alone. They have no VariableKey and never appear in
  // addedVariables_.
  if (parameters_.useLandmarks) {
    for (auto& [tagId, marker] : map.markers()) {
      for (Eigen::Vector3d& corner : marker.corners) adapter_->addPoint({corner.data(), true});
    }
  }

  for (const VariableKey& key : variables_.variables) {
    switch (key.kind) {
      case VariableKind::CAMERA: {
        if (!projections_.contains(key.id) || variables_.fixed.contains(key)) break;
        CameraModel& model = *map.camera(key.id).model;
        // Parameter value 2 selects mode 1, and every other value, 1 included, selects mode 2.
        const int mode =
            static_cast<int>(parameters_.intrinsicsPriorMode) == kFirstPriorModeValue ? 1 : 2;
        adapter_->addIntrinsicsPrior(
            {noiseWeights_.inverseSmallNoise, model.parameterCount(), mode, model.parameters()});
        break;
      }
      case VariableKind::KEY_FRAME:
        addKeyFrameResiduals(map, key.id, inertial, inertialGauge);
        break;
      case VariableKind::MAP_POINT:
        break;
    }
  }

  addMapPrior(map);

  for (const VariableKey& key : variables_.variables) {
    if (key.kind == VariableKind::MAP_POINT) addMapPointResiduals(map, key.id);
  }
  adapter_->finalizeVariableOrdering();
}

// Adds everything that hangs on one key frame. The constraint to the previous key frame is added
// from the later side, so each link enters once even though both ends are visited.
void BaProblemBuilder::addKeyFrameResiduals(SlamMap& map, std::int32_t id, bool inertial,
                                            bool inertialGauge) {
  KeyFrame& keyFrame = map.keyFrame(id, true);
  const bool visualOnly = parameters_.baVisualOnly;
  if (parameters_.useLandmarks) addMarkerResiduals(map, keyFrame);

  if (!visualOnly) {
    // The gravity prior below belongs to a key frame that has no predecessor at all. One whose
    // predecessor exists but lies outside the problem, or has no constraint to it, gets neither
    // residual here.
    if (keyFrame.previous != nullptr) {
      const std::int32_t previousId = keyFrame.previous->id;
      KeyFrameConstraint* constraint = map.findConstraint(previousId, id);
      if (constraint != nullptr && addedVariables_.contains(keyFrameKey(previousId))) {
        addConstraintResidual(map, keyFrame, *constraint);
      }
    } else if (inertial && !map.hasPriorVariables()) {
      addGravityPrior(keyFrame, noiseWeights_.auxWeight);
    }
  }

  for (auto& [otherId, loopClosure] : map.loopClosuresOf(id)) {
    if (!addedVariables_.contains(keyFrameKey(loopClosure.toId))) continue;
    // The weights are scaled in a copy. Scaling them in the map would multiply the factor in again
    // at every build.
    std::array<float, 18> weights = loopClosure.weights;
    for (float& weight : weights) weight *= parameters_.loopClosureWeightScale;
    addPoseGraphResidual(*adapter_, keyFrame, map.keyFrame(loopClosure.toId, true),
                         loopClosure.relativePose, weights, parameters_, &loopClosure.score);
  }

  // With the built-in solver requested, or with alignment required, absolute poses wait until the
  // map is aligned. With neither they apply at once.
  const bool absolutePriors =
      parameters_.useAbsolutePosePrior &&
      !((parameters_.useBuiltInSolver || parameters_.absolutePosePriorRequiresAlignment) &&
        !map.isAligned());
  for (const PoseSource& source : map.poseSources(id)) {
    switch (source.kind) {
      case PoseSource::ABSOLUTE_POSE:
        if (absolutePriors) addAbsolutePosePrior(keyFrame, source);
        break;
      case PoseSource::INERTIAL_STATE_PRIOR:
        if (map.hasInertialState(id)) {
          adapter_->addVelocityAndBiasesPrior({1, map.inertialState(id).values.data()});
        }
        break;
      case PoseSource::ODOMETRY_POSE_PRIOR:
        if (parameters_.useVioAbsolutePrior && !parameters_.useAbsolutePosePrior &&
            !parameters_.useLandmarks && !visualOnly) {
          ProblemAdapter::ResidualBlock::PosePrior record{};
          const util::Transform& target = keyFrame.odometryPose;
          record.translation = {target.translation.x(), target.translation.y(),
                                target.translation.z()};
          record.rotation = {target.rotation.x(), target.rotation.y(), target.rotation.z(),
                             target.rotation.w()};
          Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Zero();
          for (int i = 0; i < 3; ++i) {
            weight(i, i) = 1.0f / parameters_.odometryPriorPositionStd;
            weight(3 + i, 3 + i) = 1.0f / parameters_.odometryPriorOrientationStd;
          }
          copyColumnMajor(weight, record.weight.data());
          record.variables = {keyFrame.pose.translation.data(),
                              keyFrame.pose.rotation.coeffs().data()};
          adapter_->addPosePrior(record);
        }
        break;
      case PoseSource::INITIAL_INERTIAL_STATE_PRIOR:
        // Once the map carries prior variables the initial state prior is no longer added.
        if (!map.hasPriorVariables()) {
          adapter_->addVelocityAndBiasesPrior(
              {0, map.inertialState(id).values.data(), source.inertialStateMean.data()});
        }
        break;
      default:
        util::fail("unsupported %d", source.kind);
    }
  }

  // A standard deviation of 0 or less switches this off, which also keeps the division valid.
  // Inertial windows are excluded, so no key frame gets both this prior and the one for the start
  // of the chain.
  if (parameters_.gravityPriorStd > 0.0f && !inertial && !visualOnly) {
    addGravityPrior(keyFrame, 1.0f / parameters_.gravityPriorStd);
  }

  if (id != variables_.gaugeKeyFrameId) return;
  if (!map.hasPriorVariables()) {
    // Left out exactly where buildProblem already holds the orientation constant. In the other
    // cases the odometry rotation serves as the reference.
    if (!(inertialGauge && !hasOdometryPoseSource(map, id))) {
      addGaugeFix(keyFrame, keyFrame.odometryPose.rotation);
    }
    return;
  }
  // The map's prior carries no heading: the problem that made it had no gauge term, and every
  // other residual is unchanged by a turn of the whole window about the vertical. Without this
  // tie the normal equations are singular in that turn, and their lightly damped solution turns
  // the window by up to half a radian per step. Tied at its current value, it holds the heading
  // without pulling it.
  const VariableKey key = keyFrameKey(id);
  if (!variables_.fixed.contains(key) && !variables_.fixedPoses.contains(key)) {
    addGaugeFix(keyFrame, keyFrame.pose.rotation);
  }
}

// The casts take float copies of the reference now. When the caller passes the key frame's own
// rotation, the target therefore stays at the value from before the solve while the solver moves
// the rotation itself.
void BaProblemBuilder::addGaugeFix(KeyFrame& keyFrame, const Eigen::Quaterniond& reference) {
  adapter_->addGaugeFixConstraint(
      {{static_cast<float>(reference.x()), static_cast<float>(reference.y()),
        static_cast<float>(reference.z()), static_cast<float>(reference.w())},
       keyFrame.pose.rotation.coeffs().data()});
}

// The caller has checked that `previous` is set and is part of the problem. Each constraint kind
// becomes one type of residual, and a kind not listed fails the consistency check.
void BaProblemBuilder::addConstraintResidual(SlamMap& map, KeyFrame& keyFrame,
                                             KeyFrameConstraint& constraint) {
  KeyFrame& previous = *keyFrame.previous;
  switch (constraint.kind) {
    case KeyFrameConstraint::RELATIVE_POSE: {
      std::array<float, 18> weights = constraint.relativePose.weights;
      for (float& weight : weights) weight *= parameters_.relativePoseWeightScale;
      const ResidualBlockHandle handle =
          addPoseGraphResidual(*adapter_, previous, keyFrame, constraint.relativePose.measurement,
                               weights, parameters_, nullptr);
      // A zero handle is not recorded, so reportRelativePoseInliers gives no verdict on such a
      // link.
      if (handle != ResidualBlockHandle{0}) {
        relativePoseResiduals_.push_back({previous.id, keyFrame.id, handle});
      }
      break;
    }
    case KeyFrameConstraint::POSE_TRAIL_LINK: {
      ProblemAdapter::ResidualBlock::ImuFactor record{};
      // Subtracting before narrowing to float keeps short intervals accurate: near 100000,
      // neighbouring floats are about 0.008 apart.
      record.deltaTime = static_cast<float>(keyFrame.time - previous.time);
      const std::array<float, 6>& link = constraint.poseTrailLink;
      record.angularVelocity = {link[0], link[1], link[2]};
      record.acceleration = {link[3], link[4], link[5]};
      record.variables = stateBlocks(map, previous, keyFrame);
      adapter_->addImuFactor(record);
      break;
    }
    case KeyFrameConstraint::IMU_FACTOR:
      adapter_->addRecoveredImuFactor({constraint.imuFactor, stateBlocks(map, previous, keyFrame)});
      break;
    case KeyFrameConstraint::VIO_FACTOR: {
      ProblemAdapter::ResidualBlock::VioFactor record{};
      record.referenceRotation = constraint.prior.referenceRotation;
      record.gravityBasis = constraint.prior.gravityBasis;
      record.sqrtInformation = constraint.prior.sqrtInformation;
      record.offset = constraint.prior.offset;
      record.parameterBlocks = stateBlocks(map, previous, keyFrame);
      adapter_->addVioFactor(record);
      break;
    }
    default:
      util::failConsistencyCheck(kConstraintKindCheck);
  }
}

// Takes the vertical as seen from the odometry pose, which is the third row of its rotation
// matrix; an identity rotation gives (0, 0, 1). Turning the odometry pose about the vertical
// leaves this vector unchanged, so the prior takes tilt from odometry but no heading. The weight
// is a 2x2 diagonal, one entry for each tangent axis.
void BaProblemBuilder::addGravityPrior(KeyFrame& keyFrame, float weight) {
  const Eigen::Quaternionf odometry = keyFrame.odometryPose.rotation.cast<float>();
  const Eigen::Vector3f up = odometry.toRotationMatrix().transpose() * Eigen::Vector3f::UnitZ();
  const auto [t1, t2] = tangentBasis(up);
  ProblemAdapter::ResidualBlock::GravityPrior record{};
  record.axes = {t1.x(), t1.y(), t1.z(), t2.x(), t2.y(), t2.z()};
  record.direction = {0.0f, 0.0f, 1.0f};
  record.reserved = {0.0f, 0.0f, 0.0f};
  record.weight = {weight, 0.0f, 0.0f, weight};
  record.variable = keyFrame.pose.rotation.coeffs().data();
  adapter_->addGravityPrior(record);
}

void BaProblemBuilder::addAbsolutePosePrior(KeyFrame& keyFrame, const PoseSource& source) {
  const PoseSource::Sample& sample = source.sample;
  std::array<float, 18> covariances;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Orientation fills entries 0 to 8 and position 9 to 17, both row by row: row 1, column 2
      // lands at 5 and at 14. The scales multiply covariances, not weights, so a larger scale
      // means less confidence in the sample.
      covariances[3 * row + column] =
          static_cast<float>(sample.orientationCovariance(row, column)) *
          parameters_.absolutePoseOrientationScale;
      covariances[9 + 3 * row + column] = static_cast<float>(sample.positionCovariance(row, column)) *
                                          parameters_.absolutePosePositionScale;
    }
  }
  Eigen::Matrix<float, 6, 6> weight = sqrtInformationFromCovariances(covariances, 1.0f, 1.0f);
  // A covariance that cannot be inverted shows up as non-finite weights. The prior is dropped with
  // a warning, because a single such value would spread through the whole problem; the key frame's
  // other residuals stay.
  if (!weight.allFinite()) {
    std::fprintf(stderr,
                 "Quorlis WARN: skipping the absolute pose prior of key frame %d: its covariance "
                 "has no inverse\n",
                 keyFrame.id);
    return;
  }
  // Rows 0 to 2 belong to position. With row 2 cleared, the third weighted component is zero
  // whatever the error.
  if (parameters_.absolutePosePriorDropVertical) weight.row(2).setZero();
  ProblemAdapter::ResidualBlock::PosePrior record{};
  record.translation = {sample.position.x(), sample.position.y(), sample.position.z()};
  record.rotation = {sample.orientation.x(), sample.orientation.y(), sample.orientation.z(),
                     sample.orientation.w()};
  copyColumnMajor(weight, record.weight.data());
  record.variables = {keyFrame.pose.translation.data(), keyFrame.pose.rotation.coeffs().data()};
  adapter_->addPosePrior(record);
}

// Detections that are unverified or have no pose are skipped. Each remaining one gets a record
// that gathers the handles of its corners, so reportMarkerOutliers can judge the tag as a whole.
void BaProblemBuilder::addMarkerResiduals(SlamMap& map, KeyFrame& keyFrame) {
  const ShutterMotion* motion = motionOf(map, keyFrame.id);
  for (AprilTagDetection& detection : map.detectionsOf(keyFrame.id)) {
    if (!detection.verified || !detection.hasPose) continue;
    AprilTagMarker& marker = map.marker(detection.tagId);
    markerResiduals_.push_back({keyFrame.id, marker.id, detection.cameraIndex, {}});
    // The reference stays valid through the corner loop because nothing else is appended to
    // markerResiduals_ until the next detection.
    MarkerResidualRecord& record = markerResiduals_.back();
    ObservationMeasurement measurement;
    measurement.motion = motion;
    if (motion != nullptr) {
      measurement.motionScale = map.motion(keyFrame.id).scale;
      measurement.motionTimeScale = map.motion(keyFrame.id).timeScale;
    }
    measurement.cameraId = detection.cameraIndex;
    measurement.pixelNoise = parameters_.pixelNoiseStd;
    measurement.withDistance = detection.hasDepths;
    measurement.variableCamera = isVariableCamera(detection.cameraIndex);
    measurement.distanceWeight = distanceWeight_;
    const auto projection = projections_.find(detection.cameraIndex);
    // Null means the camera's intrinsics are not being estimated. Otherwise the pointer leads into
    // projections_, which is complete before the first residual is added and is not cleared until
    // the next build.
    measurement.projection = projection != projections_.end() ? &projection->second : nullptr;
    // Corners are paired by index up to the shorter list. Without depths the distance is set to -1
    // and withDistance is false.
    for (std::size_t n = 0; n < detection.corners.size() && n < marker.corners.size(); ++n) {
      measurement.worldPoint = marker.corners[n].data();
      measurement.distance = detection.hasDepths ? detection.depths.at(n) : -1.0f;
      measurement.pixel = detection.corners[n];
      const ResidualBlockHandle handle =
          addObservationResidual(map, *adapter_, keyFrame, measurement);
      if (handle != ResidualBlockHandle{0}) record.handles.push_back(handle);
    }
  }
}

void BaProblemBuilder::addMapPointResiduals(SlamMap& map, std::int32_t mapPointId) {
  MapPoint& point = map.mapPoint(mapPointId);
  observers_ = map.sortedObservers(mapPointId);
  for (const std::int32_t keyFrameId : observers_) {
    // Observers outside the window are skipped: a point seen by five key frames, three of them in
    // the problem, gets residuals from those three.
    if (!addedVariables_.contains(keyFrameKey(keyFrameId))) continue;
    const Observation& observation = map.observation(keyFrameId, mapPointId);
    KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
    ObservationMeasurement measurement;
    measurement.motion = motionOf(map, keyFrameId);
    if (measurement.motion != nullptr) {
      measurement.motionScale = map.motion(keyFrameId).scale;
      measurement.motionTimeScale = map.motion(keyFrameId).timeScale;
    }
    measurement.worldPoint = point.position.data();
    measurement.distance = observation.distance;
    measurement.pixelNoise = parameters_.pixelNoiseStd;
    measurement.withDistance = observation.distanceFixed;
    measurement.distanceWeight = distanceWeight_;
    // One measurement is reused for all cameras of the key frame. The motion, world point and
    // distance are shared, so every camera-dependent field has to be set anew in this loop.
    for (const ObservationEntry& entry : observation.entries) {
      measurement.cameraId = entry.cameraId;
      measurement.pixel = Eigen::Vector2f(entry.x, entry.y);
      measurement.variableCamera = isVariableCamera(entry.cameraId);
      const auto projection = projections_.find(entry.cameraId);
      measurement.projection = projection != projections_.end() ? &projection->second : nullptr;
      const ResidualBlockHandle handle =
          addObservationResidual(map, *adapter_, keyFrame, measurement);
      if (handle == ResidualBlockHandle{0}) continue;
      // Whether the distance took part is stored with the handle, since reportReprojectionOutliers
      // divides by three rows or two according to how the residual was built.
      reprojectionResiduals_.push_back(
          {keyFrameId, mapPointId, entry.cameraId, observation.distanceFixed, handle});
    }
  }
}

// The prior is added whole or not at all. It couples all its variables, so if a single one is
// absent from this problem the remaining blocks would no longer match it.
void BaProblemBuilder::addMapPrior(SlamMap& map) {
  if (!map.hasPriorVariables()) return;
  priorBlocks_.clear();
  bool complete = true;
  for (const VariableKey& key : map.priorVariables()) {
    if (!addedVariables_.contains(key)) {
      complete = false;
      continue;
    }
    util::checkConsistency(key.kind == VariableKind::KEY_FRAME, kPriorVariableKindCheck);
    appendStateBlocks(map, key.id);
  }
  if (!complete) return;
  prior_ = map.prior();
  adapter_->addLinearPrior(prior_, priorBlocks_);
}

}  // namespace slam
