/*
 * Turns health signals from the odometry into one quality figure between 0 and 1 and a state
 * machine of initialising, tracking, degraded and lost. IMU samples, frames and pose trails arrive
 * through separate calls; they raise or lower penalties, each held in seconds-like units up to a
 * shared maximum, and one data-gap quality that both sensor streams share. `evaluate` maps these
 * to six component qualities and multiplies them. `updateState` then moves the state by
 * thresholds, so the measurements of a frame should be fed in before it is called. `reset` returns
 * to the initial state but carries part of the old penalties over.
 */
#include "odometry/core/tracking_status.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <utility>

#include <Eigen/Dense>

#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/pose_trail.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Indices into `componentQualities_`; the same order reaches the visualisation record, so
// renumbering changes what is displayed there.
enum Component : std::size_t {
  MONITORING = 0,
  VISUAL_UPDATES = 1,
  POSE_TRAIL_MATCH = 2,
  POSE_TRAIL_LENGTH = 3,
  GRAVITY_DIRECTION = 4,
  DATA_GAP = 5,
};

constexpr double kRadiansToDegrees = 57.29577951308232;

// The newest values of a stream, up to a fixed count.
class FloatRing {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Once 1000 values are held, the oldest is overwritten and the size stays at 1000.
  void push(float value) {
    values_[next_] = value;
    next_ = (next_ + 1) % kCapacity;
    fill_ = std::min(fill_ + 1, kCapacity);
  }
  // Old values stay in the array but become unreachable, because callers limit n to `size()`.
  void clear() {
    next_ = 0;
    fill_ = 0;
  }
  std::size_t size() const { return fill_; }
  bool empty() const { return fill_ == 0; }
  // Single-precision mean of the newest n values (n <= size); NaN for n = 0.
  float meanOfNewest(std::size_t n) const {
    float sum = 0.0f;
    // k = 1 is the newest value. Adding kCapacity first keeps the unsigned index from wrapping
    // below zero: with `next_` = 0 and k = 1 it reads slot 999.
    for (std::size_t k = 1; k <= n; ++k) sum += values_[(next_ + kCapacity - k) % kCapacity];
    return sum / static_cast<float>(n);
  }

 private:
  std::array<float, kCapacity> values_{};
  std::size_t next_ = 0;
  std::size_t fill_ = 0;
};

// Keeping a penalty within [0, maximum] keeps its component, 1 - penalty / maximum, within [0, 1].
double clampPenalty(double value, double maximum) { return std::clamp(value, 0.0, maximum); }

class TrackingStatusImpl : public TrackingStatus {
 public:
  // Only a reference to the odometry parameters is kept, so the parameter record must outlive this
  // object.
  explicit TrackingStatusImpl(const Parameters& parameters) : odometry_(parameters.odometry) {
    const int L = odometry_.cameraTrailLength;
    const int K = odometry_.sparseFrameCount;
    const int S = odometry_.sparseFrameOffset;
    const int D = odometry_.sparseFrameStride;
    const int I = odometry_.pointStateCount;
    // A length in frames, later divided by the frame rate to cap the expected trail span. For
    // example, L = 20, K = 6, S = 7, D = 4 and I = 1 give 28 + 20 - 7 - 6 - 1 = 34 frames.
    windowFrames_ = static_cast<std::uint64_t>(S * D + L - S - K - I);
    globalSigmaSquared_ =
        odometry_.trackingStatusGlobalSigmaThreshold * odometry_.trackingStatusGlobalSigmaThreshold;
    // Until the first `evaluate`, readers see full quality instead of the zeros the array is
    // initialised with.
    componentQualities_.fill(1.0f);
  }

  int outputStatus() const override {
    switch (state_) {
      case State::INIT:
        return static_cast<int>(OutputStatus::INITIALIZING);
      case State::TRACKING:
      // A degraded state is still reported outside as tracking; `isTracking` and `stateName` are
      // what tell the two apart.
      case State::DEGRADED:
        return static_cast<int>(OutputStatus::TRACKING);
      case State::LOST:
        return static_cast<int>(OutputStatus::LOST);
    }
    util::fail("invalid state %d", static_cast<int>(state_));
  }

  bool isTracking() const override { return state_ == State::TRACKING; }
  bool isTrackingOrDegraded() const override {
    return state_ == State::TRACKING || state_ == State::DEGRADED;
  }

  float updateQuality() override {
    // Returns before `evaluate`, so the component qualities keep their last stored values while
    // the state is lost.
    if (state_ == State::LOST) return 0.0f;
    return evaluate();
  }

  // Lowers the quality at once; `endFrame` then works the penalty off by one frame step per frame.
  // A penalty of 3 with steps of 0.1 is gone after 30 frames.
  void setReinitPenalty() override { monitoringPenalty_ = odometry_.trackingStatusReinitPenalty; }

  void addFrameCounts(int tested, int accepted, double t, double frameRate,
                      bool viewLost) override {
    // Called whatever the state, because it also maintains `lastSightedTime_`. If it ran only
    // inside the condition below, the time spent initialising would count as time without sight.
    const double h = frameStep(t, frameRate, accepted > 0 || !viewLost);
    const double maximum = odometry_.trackingStatusPenaltyMax;
    // During initialisation, counts are gathered only while a visual penalty is left over from
    // before a reset, so that it can still decay.
    if (odometry_.trackingStatusVisualUpdates && !odometry_.trackingStatusNoVisualStatistic &&
        (state_ != State::INIT || visualPenalty_ != 0.0)) {
      visualCounts_.push(static_cast<float>(tested - accepted));
      // Window length in frames. At 30 frames per second, an interval of 1, a window of 2 and 5
      // extra frames give 65. Scoring waits until the ring holds that many counts, so the window
      // must stay within kCapacity for this part to act.
      const int n = static_cast<int>(frameRate / odometry_.visualUpdateInterval *
                                         odometry_.trackingStatusVisualUpdatesWindow +
                                     odometry_.trackingStatusExtraFrames);
      const std::size_t window = static_cast<std::size_t>(std::max(1, n));
      if (visualCounts_.size() >= window) {
        const float mean = visualCounts_.meanOfNewest(window);
        // The mean is of tested updates that were not accepted. With a tolerance of 0.2 and a
        // maximum of 20 successful updates the limit is 16; a frame with no accepted update raises
        // the penalty even when the mean is lower.
        const float limit = (1.0f - odometry_.trackingStatusToleranceFraction) *
                            static_cast<float>(odometry_.maxSuccessfulVisualUpdates);
        if (mean > limit || accepted == 0) {
          visualPenalty_ += h * odometry_.trackingStatusVisualPenaltyRate;
        } else {
          visualPenalty_ -= 0.5 * h;
        }
        visualPenalty_ = clampPenalty(visualPenalty_, maximum);
      }
      // With the view lost and no accepted updates the estimate rests on the IMU alone, which may
      // carry it metres away within seconds (a view of noise, a black or a frozen image). A view
      // that still follows its tracks (or has none to follow) is left to the penalty above.
      const double blindLimit = odometry_.trackingStatusMaxTimeWithoutVisualUpdates;
      // Independent of the window above, so it also acts before enough counts exist. The penalty
      // jumps to its maximum, which takes the visual component to 0 and with it the product.
      if (blindLimit > 0.0 && t - lastSightedTime_ > blindLimit) visualPenalty_ = maximum;
    }
    // Outside the condition, so the data-gap check and the decay of the monitoring penalty run for
    // every counted frame.
    endFrame(t, h);
  }

  // Such a frame counts as sighted and so restarts the time without visual updates, but it adds no
  // count and leaves the visual penalty alone.
  void addFrameWithoutParallax(double t, double frameRate) override {
    endFrame(t, frameStep(t, frameRate, true));
  }

  void updateState(const TrackingResult& result, double t) override {
    // The first call after construction or a reset starts the hold time, during which the state
    // cannot leave INIT. A hold already started by `setLost` is kept.
    if (!holdActive_) {
      holdActive_ = true;
      holdUntil_ = t + odometry_.trackingStatusLostHoldTime;
    }
    // Comes before any evaluation, so neither good quality nor an expired hold can lift this
    // state; `reset` clears the flag.
    if (globalLost_) {
      state_ = State::LOST;
      return;
    }
    resultFlag_ = result.stationaryLong;
    // A long standstill discards the trail history and all penalties, and `evaluate` then reports
    // 1. The data-gap quality is not restored here, but it has no effect on the result while the
    // flag is set.
    if (resultFlag_) {
      matchedPairs_.clear();
      nextSnapshot_.clear();
      referenceSnapshot_.clear();
      visualCounts_.clear();
      visualPenalty_ = matchPenalty_ = lengthPenalty_ = gravityPenalty_ = monitoringPenalty_ = 0.0;
    }
    const float quality = evaluate();
    // Entering from INIT or LOST takes the recovery threshold and an expired hold, while a
    // tracking state is judged at every call. With thresholds of 0.2 (lost), 0.5 (tracking) and
    // 0.6 (recovery), quality 0.4 degrades a tracking state and 0.1 loses it, but a lost state at
    // 0.55 stays lost.
    if (state_ == State::TRACKING || state_ == State::DEGRADED ||
        (quality >= odometry_.trackingStatusRecoveryThreshold && t > holdUntil_)) {
      if (quality < odometry_.trackingStatusLostThreshold) {
        state_ = State::LOST;
      } else if (quality < odometry_.trackingStatusTrackingThreshold) {
        // INIT and LOST are left unchanged in this band: they go straight to TRACKING or not at
        // all.
        if (state_ == State::TRACKING || state_ == State::DEGRADED) state_ = State::DEGRADED;
      } else {
        state_ = State::TRACKING;
      }
    }
    if (sink_ != nullptr) {
      // Copied so that the task records the values of this call, even if a later evaluation
      // changes the member before it runs.
      const std::array<float, 6> components = componentQualities_;
      const double q = quality;
      sink_->addTask([components, q, t](VisualizationRecord& record) {
        record.trackingComponents = components;
        record.trackingQuality = q;
        record.trackingQualityTime = t;
      });
    }
  }

  void setLost(double t) override {
    state_ = State::LOST;
    holdActive_ = true;
    // Recovery is barred for at least half a second: with a configured hold of 0.2 and t = 10, it
    // needs a time later than 10.5.
    holdUntil_ = t + std::max(0.5, static_cast<double>(odometry_.trackingStatusLostHoldTime));
  }

  // Tests the horizontal offset in units of the global position's own uncertainty. With variances
  // of 4 and no correlation, an offset of (6, 0) gives s = 36 / 4 = 9, or 3 sigmas. The minimum
  // distance is compared with the full 3D offset. The state itself changes at the next
  // `updateState`.
  void checkGlobalPositionDistance(const Eigen::Vector3d& globalPosition,
                                   const Eigen::Matrix3d& globalCovariance,
                                   const Eigen::Vector3d& odometryPosition) override {
    const Eigen::Vector3d d = odometryPosition - globalPosition;
    const double minDistance = odometry_.trackingStatusGlobalMinDistance;
    if (minDistance > 0.0 && d.norm() < minDistance) return;
    const Eigen::Matrix3d& C = globalCovariance;
    const double determinant = C(0, 0) * C(1, 1) - C(0, 1) * C(1, 0);
    Eigen::Matrix2d inverse;
    inverse << C(1, 1), -C(0, 1), -C(1, 0), C(0, 0);
    inverse /= determinant;
    const Eigen::Vector2d horizontal = d.head<2>();
    const double s = horizontal.dot(inverse * horizontal);
    if (s < globalSigmaSquared_) return;
    std::fprintf(stderr,
                 "Quorlis WARN: Setting LOST tracking status due to distance of %.1f sigmas to "
                 "global position (%.1fm).\n",
                 std::sqrt(s), d.norm());
    globalLost_ = true;
  }

  void updatePoseTrail(const PoseTrailList& trail, const tracker::FrameSet& frames, double span,
                       double frameRate) override {
    if (trail.empty()) return;
    const double t = trail[0].time;
    // Time since the previous trail, which weights the penalties below. It is zero for the first
    // trail and when time runs backwards, so neither changes a time-weighted penalty.
    const double dt = poseTrailSeen_ ? std::max(0.0, t - lastPoseTrailTime_) : 0.0;
    lastPoseTrailTime_ = t;
    poseTrailSeen_ = true;
    const double maximum = odometry_.trackingStatusPenaltyMax;
    if (odometry_.trackingStatusPoseTrailMatch) matchPoseTrail(trail, frames, dt);
    if (odometry_.trackingStatusPoseTrailLength && span > 0.0 && frameRate > 0.0) {
      maxSpan_ = std::max(maxSpan_, span);
      // The span is compared with the longest one seen or the window length in seconds, whichever
      // is smaller. A longest span of 3 s, 60 window frames at 30 per second and a factor of 0.5
      // give min(3, 2) * 0.5 = 1 s. A short trail adds `dt`; a long enough one clears the penalty
      // at once.
      const double limit = std::min(maxSpan_, static_cast<double>(windowFrames_) / frameRate) *
                           odometry_.trackingStatusTrailLengthFactor;
      lengthPenalty_ = span <= limit ? clampPenalty(lengthPenalty_ + dt, maximum) : 0.0;
    }
    if (odometry_.trackingStatusGravityDirection) gravityStep(trail[0].orientation, dt);
  }

  void addImuSample(const ImuSample& sample, double imuRate) override {
    if (odometry_.trackingStatusGravityDirection) {
      gravityX_.push(static_cast<float>(sample.accelerometer.x()));
      gravityY_.push(static_cast<float>(sample.accelerometer.y()));
      gravityZ_.push(static_cast<float>(sample.accelerometer.z()));
      // In samples: 200 Hz and a window of 2 s give 400. `gravityStep` limits it to what the rings
      // hold.
      gravityWindow_ = static_cast<std::uint64_t>(imuRate * odometry_.trackingStatusGravityWindow);
    }
    if (odometry_.trackingStatusDataGap) dataGapStep(imuStream_, frameStream_, sample.time);
  }

  // Trail matching starts over from the next trail, and the penalty goes too because it was earned
  // against the discarded poses.
  void clearFrameLists() override {
    matchedPairs_.clear();
    nextSnapshot_.clear();
    referenceSnapshot_.clear();
    matchPenalty_ = 0.0;
  }

  std::string stateName() const override {
    switch (state_) {
      case State::INIT:
        return "INIT";
      case State::TRACKING:
        return "";
      case State::DEGRADED:
        return "DEGRADED";
      case State::LOST:
        return "LOST";
    }
    util::fail("invalid state %d", static_cast<int>(state_));
  }

  void reset() override {
    state_ = State::INIT;
    holdActive_ = globalLost_ = firstFrameSeen_ = poseTrailSeen_ = false;
    imuStream_.seen = frameStream_.seen = false;
    resultFlag_ = false;
    // Negative infinity lets the first span seen after the reset become the maximum.
    maxSpan_ = -std::numeric_limits<double>::infinity();
    gravityWindow_ = 0;
    visualCounts_.clear();
    gravityX_.clear();
    gravityY_.clear();
    gravityZ_.clear();
    referenceSnapshot_.clear();
    dataGapQuality_ = std::max(odometry_.trackingStatusTrackingThreshold, dataGapQuality_);
    // Caps old penalties so that a bad past does not block a restart for long. With a threshold of
    // 0.5, a maximum of 10 and a margin of 0.1 the bound is 5.1, which leaves a component at 0.49
    // or better. Smaller penalties are kept as they are.
    const float bound = static_cast<float>((1.0 - odometry_.trackingStatusTrackingThreshold) *
                                           odometry_.trackingStatusPenaltyMax) +
                        odometry_.trackingStatusResetMargin;
    for (double* penalty : {&visualPenalty_, &matchPenalty_, &lengthPenalty_, &gravityPenalty_}) {
      *penalty = std::min(static_cast<double>(bound), *penalty);
    }
  }

  void setVisualizationSink(VisualizationSink* sink) override { sink_ = sink; }

  State state() const override { return state_; }
  const std::array<float, 6>& componentQualities() const override { return componentQualities_; }

 private:
  struct Stream {
    bool seen = false;
    double lastTime = 0.0;
  };

  // The penalty step of a frame at t, measured from the first frame.
  double frameStep(double t, double frameRate, bool sighted) {
    if (!firstFrameSeen_) {
      firstFrameSeen_ = true;
      firstFrameTime_ = t;
      lastSightedTime_ = t;
    }
    if (sighted) lastSightedTime_ = t;
    const double g = t - firstFrameTime_;
    // Elapsed time since the first frame, limited to two frame periods. At 20 frames per second,
    // frames at 0, 0.05, 0.1 and 0.15 s give steps of 0, 0.05, 0.1 and 0.1. Without a known rate
    // the limit is one second.
    if (frameRate > 0.0) return std::min(2.0 / frameRate, std::max(0.0, g));
    return g < 0.0 ? 0.0 : std::min(1.0, g);
  }

  void endFrame(double t, double h) {
    if (odometry_.trackingStatusDataGap) dataGapStep(frameStream_, imuStream_, t);
    monitoringPenalty_ = clampPenalty(monitoringPenalty_ - h, odometry_.trackingStatusPenaltyMax);
  }

  // Stores the six components and returns the quality.
  float evaluate() {
    const double maximum = odometry_.trackingStatusPenaltyMax;
    const auto fromPenalty = [maximum](bool on, double penalty) {
      return on ? static_cast<float>(1.0 - penalty / maximum) : 1.0f;
    };
    componentQualities_[MONITORING] = fromPenalty(true, monitoringPenalty_);
    componentQualities_[VISUAL_UPDATES] =
        fromPenalty(odometry_.trackingStatusVisualUpdates, visualPenalty_);
    componentQualities_[POSE_TRAIL_MATCH] =
        fromPenalty(odometry_.trackingStatusPoseTrailMatch, matchPenalty_);
    componentQualities_[POSE_TRAIL_LENGTH] =
        fromPenalty(odometry_.trackingStatusPoseTrailLength, lengthPenalty_);
    componentQualities_[GRAVITY_DIRECTION] =
        fromPenalty(odometry_.trackingStatusGravityDirection, gravityPenalty_);
    componentQualities_[DATA_GAP] = odometry_.trackingStatusDataGap ? dataGapQuality_ : 1.0f;
    // The components are stored first, so they stay readable during a long standstill although the
    // result is fixed at 1.
    if (resultFlag_) return 1.0f;
    float product = 1.0f;
    // Weaknesses compound: two components at 0.7 give 0.49, and a single 0 makes the whole quality
    // 0.
    for (float component : componentQualities_) product *= component;
    return product;
  }

  // Both streams work on one shared quality. With a scale of 1 s, a gap of 0.5 s takes 0.5 off it,
  // while a gap of 0.2 s still counts as recovery.
  void dataGapStep(Stream& stream, Stream& other, double t) {
    const double previous = stream.seen ? stream.lastTime : t;
    stream.lastTime = t;
    stream.seen = true;
    const double gap = std::max(0.0, t - previous);
    const float r = static_cast<float>(gap / odometry_.trackingStatusGapScale);
    if (r >= 0.3f) {
      // Moving the other stream's clock forward keeps one outage that silenced both sensors from
      // being charged twice.
      other.seen = true;
      other.lastTime = t;
      dataGapQuality_ -= r;
    } else {
      // Each stream contributes half, so with both running the quality climbs from 0 to 1 in about
      // the recovery time.
      dataGapQuality_ += static_cast<float>(gap * 0.5 / odometry_.trackingStatusGapRecoveryTime);
    }
    dataGapQuality_ = std::clamp(dataGapQuality_, 0.0f, 1.0f);
  }

  // Compares the present estimate of each past frame with the pose stored when that frame was the
  // newest in the trail. It relies on the trail being newest first and on frame indices growing
  // with time, so one forward pass of the cursor finds the pairs.
  void matchPoseTrail(const PoseTrailList& trail, const tracker::FrameSet& frames, double dt) {
    if (trail.size() < 2) return;
    matchedPairs_.clear();
    nextSnapshot_.clear();
    const double newestTime = trail[0].time;
    std::size_t cursor = 0;
    for (std::size_t k = trail.size(); k-- > 0;) {
      const PoseTrailEntry& entry = trail[k];
      if (entry.time < newestTime - odometry_.trackingStatusMaxAge) continue;
      while (cursor < referenceSnapshot_.size() &&
             referenceSnapshot_[cursor].frameIndex < entry.frameIndex) {
        ++cursor;
      }
      if (cursor == referenceSnapshot_.size()) break;
      const SnapshotEntry& reference = referenceSnapshot_[cursor];
      if (reference.frameIndex == entry.frameIndex) {
        PoseMatch match;
        match.currentPosition = entry.position;
        match.referencePosition = reference.position;
        match.currentOrientation = entry.orientation;
        match.referenceOrientation = reference.orientation;
        matchedPairs_.push_back(match);
        // The old reference pose is carried on, not the current estimate; otherwise slow drift
        // would be absorbed step by step and never show.
        nextSnapshot_.push_back({entry.frameIndex, reference.position, reference.orientation});
      }
    }
    nextSnapshot_.push_back({trail[0].frameIndex, trail[0].position, trail[0].orientation});
    // Must precede the swap: on a jump, scoring empties both snapshot lists, so the swap then
    // leaves no references and the next trail starts afresh.
    scoreMatches(frames, dt);
    std::swap(referenceSnapshot_, nextSnapshot_);
  }

  // Matches are ordered oldest first.
  void scoreMatches(const tracker::FrameSet& frames, double dt) {
    if (matchedPairs_.size() < 2) return;
    double length = 0.0;
    for (std::size_t k = 1; k < matchedPairs_.size(); ++k) {
      length += (matchedPairs_[k].currentPosition - matchedPairs_[k - 1].currentPosition).norm();
    }
    length = std::max(odometry_.trackingStatusMinTrailLength, length);
    const PoseMatch& newest = matchedPairs_.back();
    const PoseMatch& secondNewest = matchedPairs_[matchedPairs_.size() - 2];
    // A large step between the two newest reference poses, relative to the trail length, is taken
    // as a jump of the estimate. The history is dropped and the penalty cleared instead of being
    // raised.
    if ((newest.referencePosition - secondNewest.referencePosition).norm() / length >=
        odometry_.trackingStatusJumpThreshold) {
      matchedPairs_.clear();
      nextSnapshot_.clear();
      referenceSnapshot_.clear();
      matchPenalty_ = 0.0;
      return;
    }
    if (length < 0.001 || dt <= 0.0) return;

    const Eigen::Vector3d c0 = newest.currentPosition;
    const Eigen::Vector3d r0 = newest.referencePosition;
    const Eigen::Matrix3d P = util::quaternionToRotation(newest.currentOrientation).transpose() *
                              util::quaternionToRotation(newest.referenceOrientation);
    // Aligns the current trail with the reference by heading only, so a difference in tilt still
    // shows up as deviation.
    const Eigen::Matrix3d M = util::yawOnlyRotation(P).transpose();
    Eigen::Vector3d J = Eigen::Vector3d::Zero();
    double deviation = 0.0;
    for (std::size_t k = matchedPairs_.size(); k-- > 0;) {
      PoseMatch& match = matchedPairs_[k];
      const Eigen::Vector3d p = M * (match.currentPosition - c0) + J;
      const Eigen::Vector3d r = match.referencePosition - r0;
      const Eigen::Vector3d e = r - p;
      // J carries the error of newer pairs on to older ones, so each pair is charged only for what
      // it adds. Raw offsets of 0, 0.1 and 0.3 m from newest to oldest give errors of 0, 0.1 and
      // 0.2; with a length of 2 m the deviation is 0.1.
      J += e;
      deviation = std::max(deviation, e.norm() / length);
      match.currentPosition = p;
      match.referencePosition = r;
    }
    if (sink_ != nullptr) publishMatches(frames, c0);
    const double maximum = odometry_.trackingStatusPenaltyMax;
    if (deviation > odometry_.trackingStatusDeviationThreshold) {
      matchPenalty_ = clampPenalty(matchPenalty_ + dt, maximum);
    } else {
      // Recovery runs at a tenth of the speed: one second of deviation takes ten seconds to work
      // off.
      matchPenalty_ = clampPenalty(matchPenalty_ - 0.1 * dt, maximum);
    }
  }

  // Drawing poses are the camera-to-world poses of the first processed camera.
  void publishMatches(const tracker::FrameSet& frames, const Eigen::Vector3d& c0) {
    frames.selectInputFrames(selectedFrames_);
    // The identity stands in when no frame is selected, so the device pose itself is then drawn.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    if (!selectedFrames_.empty() && selectedFrames_[0] != nullptr) {
      imuToCamera = selectedFrames_[0]->imuToCamera();
    }
    const Eigen::Matrix4d cameraToImu = rigidInverse(imuToCamera);
    for (PoseMatch& match : matchedPairs_) {
      // `scoreMatches` left both positions relative to the newest pair; adding c0 puts them back
      // at the current trail's location.
      match.currentPosition += c0;
      match.referencePosition += c0;
      match.drawingPose =
          (devicePoseMatrix(match.currentPosition, match.currentOrientation) * cameraToImu)
              .cast<float>();
    }
    sink_->addTask([this](VisualizationRecord& record) { record.matchedPoses = matchedPairs_; });
  }

  void gravityStep(const Eigen::Vector4d& orientation, double dt) {
    if (gravityX_.empty()) return;
    const std::size_t n = std::min<std::size_t>(gravityWindow_, gravityX_.size());
    const Eigen::Vector3d a(gravityX_.meanOfNewest(n), gravityY_.meanOfNewest(n),
                            gravityZ_.meanOfNewest(n));
    // Turns the mean acceleration from device to world axes, where at rest it should point along
    // +z.
    Eigen::Vector3d v = util::quaternionToRotation(orientation).transpose() * a;
    if (v.norm() > 0.0) v.normalize();
    // Degrees beyond the tolerance, negative within it, so the same update raises or lowers the
    // penalty. With a tolerance of 5, a rate of 0.1 and `dt` = 0.5, a tilt of 15 adds 0.5 and a
    // tilt of 2 removes 0.15. A zero mean reads as 90 degrees.
    const double angle =
        std::acos(v.z()) * kRadiansToDegrees - odometry_.trackingStatusGravityTolerance;
    // An empty window gives NaN, as does a z rounded just past 1; storing that would spoil the
    // penalty for good.
    if (std::isfinite(angle)) {
      gravityPenalty_ =
          clampPenalty(gravityPenalty_ + angle * odometry_.trackingStatusGravityRate * dt,
                       odometry_.trackingStatusPenaltyMax);
    }
  }

  const OdometryParameters& odometry_;
  VisualizationSink* sink_ = nullptr;
  std::uint64_t windowFrames_ = 0;
  FloatRing visualCounts_;
  FloatRing gravityX_, gravityY_, gravityZ_;
  State state_ = State::INIT;
  // Ordered by ascending frame index, which the cursor in `matchPoseTrail` depends on.
  std::vector<SnapshotEntry> referenceSnapshot_;
  Stream imuStream_;
  Stream frameStream_;
  std::uint64_t gravityWindow_ = 0;
  bool holdActive_ = false;
  double holdUntil_ = 0.0;
  bool resultFlag_ = false;
  float dataGapQuality_ = 1.0f;
  bool globalLost_ = false;
  double globalSigmaSquared_ = 0.0;
  double maxSpan_ = -std::numeric_limits<double>::infinity();
  bool firstFrameSeen_ = false;
  double firstFrameTime_ = 0.0;
  // Time of the newest frame whose visual update accepted a track or whose view was not lost.
  double lastSightedTime_ = 0.0;
  bool poseTrailSeen_ = false;
  double lastPoseTrailTime_ = 0.0;
  double visualPenalty_ = 0.0;
  double matchPenalty_ = 0.0;
  double lengthPenalty_ = 0.0;
  double gravityPenalty_ = 0.0;
  double monitoringPenalty_ = 0.0;
  std::vector<PoseMatch> matchedPairs_;
  std::vector<SnapshotEntry> nextSnapshot_;
  std::vector<tracker::CameraFrame*> selectedFrames_;
  std::array<float, 6> componentQualities_{};
};

}  // namespace

TrackingStatus::~TrackingStatus() = default;

std::unique_ptr<TrackingStatus> TrackingStatus::create(const Parameters& parameters) {
  return std::make_unique<TrackingStatusImpl>(parameters);
}

}  // namespace odometry
