/*
 * Dead-reckons the device pose over a sliding window of camera frames. addImuSample fills the
 * averaging windows and, once a frame is stored, the running integration; processFrame copies that
 * integration into a ring of frame records, takes new sensor offsets and anchors from the oldest
 * record and starts the next interval. rebuild chains the stored intervals into the history that
 * trail() shows, and result() adds the samples since the newest frame. External inputs must come
 * before the frame they belong to, since processFrame uses and clears them.
 */
#include "odometry/initialization/initial_pose_estimator.h"

#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/initialization/initial_orientation.h"
#include "odometry/initialization/internal/initial_pose_integration.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/pose_trail.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace odometry {

// The order of the updates matters: position and elapsedMoment advance with the velocity and time
// from before this step, so gravity is later summed by the same rule as the specific force. For a
// device at rest that does not rotate, velocity is then -g T and position -g S, which the gravity
// terms of propagateInitialPose cancel.
void InitialPoseIntegration::add(const Eigen::Vector3d& acceleration,
                                 const Eigen::Vector3d& angularVelocity, double dt) {
  Eigen::Matrix4d propagation;
  util::quaternionPropagationMatrix(dt, angularVelocity, propagation);
  orientation = propagation * orientation;
  const Eigen::Matrix3d R = util::quaternionToRotation(orientation);
  position += velocity * dt;
  // Three steps of 0.1 s add 0, 0.01 and 0.02, giving 0.03 where T² / 2 would be 0.045.
  elapsedMoment += elapsed * dt;
  elapsed += dt;
  velocity += R.transpose() * acceleration * dt;
}

InitialPoseState propagateInitialPose(const InitialPoseState& state,
                                      const InitialPoseIntegration& integration,
                                      const Eigen::Vector3d& gravity, double time,
                                      std::int32_t frameIndex) {
  const Eigen::Quaterniond r(integration.orientation(0), integration.orientation(1),
                             integration.orientation(2), integration.orientation(3));
  const Eigen::Quaterniond q(state.orientation(0), state.orientation(1), state.orientation(2),
                             state.orientation(3));
  const Eigen::Quaterniond next = r * q;
  // The interval's velocity and position are in the device frame at its start, which the
  // orientation before the interval maps to the world.
  const Eigen::Matrix3d startToWorld = util::quaternionToRotation(state.orientation).transpose();
  InitialPoseState out;
  out.time = time;
  out.frameIndex = frameIndex;
  out.orientation = Eigen::Vector4d(next.w(), next.x(), next.y(), next.z());
  // The integration holds specific force alone, so gravity enters here, as S g in the position and
  // T g in the velocity. That lets a stored interval be replayed from a different start state.
  out.position = startToWorld * integration.position + state.position +
                 integration.elapsed * state.velocity + integration.elapsedMoment * gravity;
  out.velocity =
      startToWorld * integration.velocity + state.velocity + integration.elapsed * gravity;
  return out;
}

// Tilt comes from `orientation` and heading from `reference`: the yaw between them is taken off on
// the world side, so the vertical keeps its direction in the device frame.
Eigen::Vector4d alignYaw(const Eigen::Vector4d& reference, const Eigen::Vector4d& orientation) {
  const Eigen::Matrix3d Rb = util::quaternionToRotation(orientation);
  const Eigen::Matrix3d M = util::quaternionToRotation(reference).transpose() * Rb;
  const Eigen::Matrix3d yaw = util::yawOnlyRotation(M);
  return util::rotationToQuaternion(Rb * yaw.transpose());
}

namespace {

using History = std::vector<InitialPoseState, Eigen::aligned_allocator<InitialPoseState>>;

// A fixed-capacity ring: `head` is the next slot to write, the oldest entry once full.
template <typename T>
struct Ring {
  std::vector<T, Eigen::aligned_allocator<T>> storage;
  std::size_t head = 0;
  std::size_t count = 0;

  explicit Ring(int capacity, const T& initial = T()) {
    util::checkConsistency(capacity != 0, 4102);
    storage.assign(static_cast<std::size_t>(capacity), initial);
  }
  std::size_t capacity() const { return storage.size(); }
  bool empty() const { return count == 0; }
  T& slotAtHead() { return storage[head]; }
  void advance() {
    head = (head + 1) % capacity();
    if (count < capacity()) ++count;
  }
  void push(const T& value) {
    slotAtHead() = value;
    advance();
  }
  // Until the ring is full, slot 0 is the oldest. With 4 slots and 6 pushes, head is 2, so the
  // oldest is the third value pushed and forEach visits slots 2, 3, 0, 1.
  const T& oldest() const { return count == capacity() ? storage[head] : storage[0]; }
  // Entries from the oldest to the newest.
  template <typename F>
  void forEach(F&& f) const {
    const std::size_t start = count == capacity() ? head : 0;
    for (std::size_t k = 0; k < count; ++k) f(storage[(start + k) % capacity()]);
  }
};

struct FrameRecord {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  double time = 0.0;
  std::int32_t frameIndex = 0;
  Eigen::Vector3d meanAcceleration = Eigen::Vector3d::Zero();
  Eigen::Vector3d meanAngularVelocity = Eigen::Vector3d::Zero();
  // The IMU motion from the previous frame to this one; no motion for the first frame.
  InitialPoseIntegration integration;
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  // Set when an external pose gave the orientation or applyInitialHeading changed it; a merely
  // levelled one must not become the anchor.
  bool orientationValid = false;
  // Guards `position`, which keeps the value of the slot's former frame when this frame brought
  // none.
  bool positionValid = false;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  bool moving = false;
};

Eigen::Vector3d meanOf(const Ring<Eigen::Vector3d>& window) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  if (window.empty()) return sum;
  window.forEach([&](const Eigen::Vector3d& v) { sum += v; });
  return sum / static_cast<double>(window.count);
}

// The rebuilt history as a pose trail, oldest first: index i is entry i + 1.
class InitialPoseTrail : public PoseTrail {
 public:
  explicit InitialPoseTrail(const History& history) : history_(&history) {}

  bool isValid() const override { return !history_->empty(); }
  bool featurePosition(int, bool, Eigen::Vector3d&, double, double, double) const override {
    util::failConsistencyCheck(4103);
  }
  Eigen::Vector3d velocity() const override {
    return history_->empty() ? Eigen::Vector3d::Zero() : history_->back().velocity;
  }
  int count() const override {
    return history_->empty() ? 0 : static_cast<int>(history_->size()) - 1;
  }
  Eigen::Vector3d position(int i) const override {
    return history_->empty() ? Eigen::Vector3d::Zero() : entry(i).position;
  }
  Eigen::Vector4d orientation(int i) const override {
    return history_->empty() ? Eigen::Vector4d(1.0, 0.0, 0.0, 0.0) : entry(i).orientation;
  }
  double time(int i) const override { return history_->empty() ? -1.0 : entry(i).time; }
  double timestamp(int) const override { util::failConsistencyCheck(4104); }
  int frameId(int i) const override { return history_->empty() ? 0 : entry(i).frameIndex; }

 private:
  const InitialPoseState& entry(int i) const {
    // The oldest entry sits at index -1, so 5 entries give count() 4 and indices -1 to 3. Outside
    // that range at() throws std::out_of_range.
    return history_->at(static_cast<std::size_t>(static_cast<long>(i) + 1));
  }

  const History* history_;
};

class InitialPoseEstimatorImpl : public InitialPoseEstimator {
 public:
  // The tracking stage is built from parameters_, the copy with the overrides, so that member must
  // stay declared before trackingStage_.
  InitialPoseEstimatorImpl(const Parameters& parameters, bool requireAnchor)
      : parameters_(withTrackingOverrides(parameters)),
        gravity_(0.0, 0.0, -parameters.odometry.gravity),
        requireAnchor_(requireAnchor),
        anchorPositionRequired_(parameters.slam.initPoseExpectPosition &&
                                parameters.slam.initPoseRequirePosition),
        trackingStage_(FeatureTrackingStage::create(parameters_)),
        noPrior_(NoTrackingPrior::create()),
        accelerometerWindow_(parameters.odometry.initPoseImuWindow, Eigen::Vector3d::Zero()),
        gyroscopeWindow_(parameters.odometry.initPoseImuWindow, Eigen::Vector3d::Zero()),
        frames_(parameters.odometry.initPoseFrameWindow),
        trail_(history_) {}

  bool isReady() const override { return ready_; }
  bool hasAnchorOrientation() const override { return anchorOrientation_.has_value(); }
  bool hasAnchorPosition() const override { return anchorPosition_.has_value(); }

  void addImuSample(const Eigen::Vector3d& acceleration, const Eigen::Vector3d& angularVelocity,
                    double time) override {
    accelerometerWindow_.push(acceleration);
    gyroscopeWindow_.push(angularVelocity);
    // Before the first frame there is no interval to integrate, but the time is kept so that the
    // first step after that frame has its dt.
    if (frames_.empty()) {
      lastSampleTime_ = time;
      return;
    }
    const double dt = time - lastSampleTime_;
    // A repeated or earlier time leaves lastSampleTime_ alone, so the next later sample covers the
    // whole gap.
    if (dt <= 0.0) return;
    integration_.add(acceleration - accelerometerOffset_, angularVelocity - gyroscopeBias_, dt);
    lastSampleTime_ = time;
  }

  void processFrame(const std::shared_ptr<const tracker::FrameSet>& frameSet,
                    double time) override {
    if (accelerometerWindow_.empty()) return;
    const Eigen::Vector3d meanAcceleration = meanOf(accelerometerWindow_);
    if (sink_ != nullptr) sink_->addFrameSet(time, trail_, frameSet, nullptr);
    depthHint_.reset();
    trackingStage_->track(*noPrior_, frameSet, depthHint_, trackingResult_);

    int moving = 0;
    frames_.forEach([&](const FrameRecord& record) { moving += record.moving ? 1 : 0; });
    // Dividing by the capacity makes empty slots count as not moving, and this frame is not stored
    // yet. With 10 slots and a ready fraction of 0.5, five moving records are needed, so the sixth
    // frame is the earliest that can set ready_.
    const float fraction = static_cast<float>(moving) / static_cast<float>(frames_.capacity());
    const bool enough = fraction >= parameters_.odometry.initPoseReadyFraction;
    // Every branch that sets ready_ needs enough motion. With requireAnchor_ both anchors must be
    // there too; without it, a missing position blocks only when the parameters demand one, and a
    // missing orientation alone does not block.
    if (anchorPosition_ && anchorOrientation_) {
      if (enough) ready_ = true;
    } else if (requireAnchor_) {
      // Waits for the anchors.
    } else if (!anchorPosition_) {
      if (enough && !anchorPositionRequired_) ready_ = true;
    } else if (enough) {
      ready_ = true;
    }

    Eigen::Vector4d orientation;
    bool orientationValid = false;
    if (poseOrientation_) {
      orientation = *poseOrientation_;
      orientationValid = true;
    } else {
      const InitialHeading heading = applyInitialHeading(
          levelOrientation(meanAcceleration), parameters_, headingInput_, magnetometerInput_);
      orientation = heading.orientation;
      orientationValid = heading.changed;
    }

    // Once the ring is full this overwrites the oldest record, so oldest() must be read after
    // advance() to give the record the window now starts with.
    FrameRecord& record = frames_.slotAtHead();
    record.time = time;
    record.frameIndex = frameSet ? frameSet->sequenceNumber : 0;
    record.meanAcceleration = meanAcceleration;
    record.meanAngularVelocity = meanOf(gyroscopeWindow_);
    record.integration = integration_;
    record.orientation = orientation;
    record.orientationValid = orientationValid;
    record.positionValid = posePosition_.has_value();
    if (posePosition_) record.position = *posePosition_;
    record.moving = trackingResult_.motionClass == MotionClass::MOVING;
    frames_.advance();
    // Per-frame inputs are consumed; their values are not needed again.
    poseOrientation_.reset();
    posePosition_.reset();
    headingInput_.reset();
    magnetometerInput_.reset();

    // The anchors move with the window when its first frame has a valid orientation or position of
    // its own; otherwise the earlier ones stay.
    const FrameRecord& oldest = frames_.oldest();
    if (oldest.orientationValid) anchorOrientation_ = oldest.orientation;
    if (oldest.positionValid) anchorPosition_ = oldest.position;
    // At rest the mean reading is the opposite of gravity in the device frame, so the sum leaves
    // the excess. With gravity 9.81, a level device and a mean of (0, 0, 9.91), the offset is (0,
    // 0, 0.1).
    accelerometerOffset_ =
        util::quaternionToRotation(oldest.orientation) * gravity_ + oldest.meanAcceleration;
    gyroscopeBias_ = oldest.meanAngularVelocity;
    // Must come after the copy into the record, or the finished interval would be lost.
    integration_.reset();
    rebuild();
  }

  void addPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
               const Eigen::Matrix3d& covariance) override {
    addPosition(position, covariance);
    poseOrientation_ = orientation;
    if (!anchorOrientation_) anchorOrientation_ = orientation;
  }

  void addPosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance) override {
    posePosition_ = position;
    if (!anchorPosition_) {
      anchorPosition_ = position;
      anchorCovariance_ = covariance;
    }
  }

  void addHeading(const HeadingSample& heading) override { headingInput_ = heading; }

  void addMagnetometer(const Eigen::Vector3d& field, double time,
                       double declinationDegrees) override {
    PreparedMagnetometerSample sample;
    sample.time = time;
    sample.field = field;
    sample.declinationDegrees = declinationDegrees;
    magnetometerInput_ = sample;
  }

  Result result() override {
    Result out;
    if (!ready_) return out;
    // Computed afresh, because IMU samples or a first anchor may have come since the last frame.
    const InitialPoseState current = rebuild();
    out.valid = true;
    out.position = current.position;
    out.orientation = current.orientation;
    out.velocity = current.velocity;
    out.hasAnchorOrientation = anchorOrientation_.has_value();
    out.hasAnchorPosition = anchorPosition_.has_value();
    return out;
  }

  bool anchorPose(Eigen::Vector3d& position, Eigen::Vector4d& orientation,
                  Eigen::Matrix3d& covariance) const override {
    if (anchorPosition_) {
      position = *anchorPosition_;
      if (anchorCovariance_) covariance = *anchorCovariance_;
    }
    if (anchorOrientation_) orientation = *anchorOrientation_;
    return anchorPosition_ && anchorOrientation_;
  }

  void setVisualizationSink(VisualizationSink* sink) override { sink_ = sink; }
  const PoseTrail& trail() const override { return trail_; }

 private:
  // Static, since it runs while the members are still being initialised and may read only its
  // argument.
  static Parameters withTrackingOverrides(const Parameters& parameters) {
    Parameters copy = parameters;
    copy.tracker.visualMotionAngleDegrees = parameters.odometry.initPoseMotionAngle;
    copy.tracker.visualStationaryRatio =
        static_cast<float>(parameters.odometry.initPoseStationaryRatio);
    return copy;
  }

  // Refills the history from the oldest frame record on and returns the current state.
  InitialPoseState rebuild() {
    const FrameRecord& oldest = frames_.oldest();
    InitialPoseState state;
    // Without an anchor the chain keeps the oldest record's own heading and starts at the world
    // origin.
    state.orientation =
        anchorOrientation_ ? alignYaw(*anchorOrientation_, oldest.orientation) : oldest.orientation;
    state.position = anchorPosition_ ? *anchorPosition_ : Eigen::Vector3d::Zero();
    history_.clear();
    frames_.forEach([&](const FrameRecord& record) {
      state =
          propagateInitialPose(state, record.integration, gravity_, record.time, record.frameIndex);
      history_.push_back(state);
    });
    // Adds the samples since the newest frame without putting them in the history; result() does
    // not read this state's time or frame index.
    return propagateInitialPose(state, integration_, gravity_, 0.0, 0);
  }

  const Parameters parameters_;
  const Eigen::Vector3d gravity_;
  bool ready_ = false;
  const bool requireAnchor_;
  const bool anchorPositionRequired_;
  std::unique_ptr<FeatureTrackingStage> trackingStage_;
  std::unique_ptr<NoTrackingPrior> noPrior_;
  Ring<Eigen::Vector3d> accelerometerWindow_;
  Ring<Eigen::Vector3d> gyroscopeWindow_;
  Ring<FrameRecord> frames_;
  Eigen::Vector3d accelerometerOffset_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();
  // Replaced by a real sample time before a frame can be stored, so -1 never enters a dt.
  double lastSampleTime_ = -1.0;
  std::optional<PreparedMagnetometerSample> magnetometerInput_;
  std::optional<HeadingSample> headingInput_;
  std::optional<Eigen::Vector4d> poseOrientation_;
  std::optional<Eigen::Vector3d> posePosition_;
  std::optional<Eigen::Vector3d> anchorPosition_;
  std::optional<Eigen::Vector4d> anchorOrientation_;
  std::optional<Eigen::Matrix3d> anchorCovariance_;
  VisualizationSink* sink_ = nullptr;
  History history_;
  InitialPoseTrail trail_;
  InitialPoseIntegration integration_;
  std::optional<double> depthHint_;
  TrackingResult trackingResult_;
};

}  // namespace

InitialPoseEstimator::~InitialPoseEstimator() = default;

std::unique_ptr<InitialPoseEstimator> InitialPoseEstimator::create(const Parameters& parameters,
                                                                   bool requireAnchor) {
  return std::make_unique<InitialPoseEstimatorImpl>(parameters, requireAnchor);
}

}  // namespace odometry
