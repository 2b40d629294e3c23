/*
 * Answers triggers by dead reckoning from the last processed snapshot. Samples, snapshots and
 * accepted triggers are stored under the input lock and then pass through afterInput(), which
 * processes the snapshots that are due and tries the earliest trigger. Samples beyond a snapshot
 * stay in the store, so those already folded can be replayed from its pose. processSnapshot()
 * answers the triggers of the closing interval from the old state before it restarts that state.
 * Finished outputs wait in a queue with its own lock, so taking one out does not wait for
 * propagation.
 */
#include "odometry/core/trigger_output_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/core/internal/input_time_check.h"
#include "parameters/parameters.h"
#include "util/rotation.h"

namespace odometry {

struct TriggerOutputGenerator::TriggerEntry {
  double key;   // evaluation time; orders the triggers
  double time;  // written into the output
  std::int32_t tag;
};

// Quaternions are (w, x, y, z) and take world coordinates to IMU coordinates; vectors without
// "IMU" in their comment are in world coordinates.
struct TriggerOutputGenerator::PropagationState {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();  // gravity included
  // The correction that fades out after a restart; all-zero orientation: none active.
  Eigen::Vector3d positionCorrection = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientationCorrection = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocityCorrection = Eigen::Vector3d::Zero();
  double correctionDuration = 1.0;
  double remainingCorrectionTime = 0.0;
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();  // IMU frame
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();      // IMU frame
};

namespace {

using TriggerEntry = TriggerOutputGenerator::TriggerEntry;
using PropagationState = TriggerOutputGenerator::PropagationState;

// Eigen's constructor takes w first but stores the coefficients as x, y, z, w, so the conversions
// name each entry instead of copying memory.
Eigen::Quaterniond toQuaternion(const Eigen::Vector4d& q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Hamilton product a ⊗ b.
Eigen::Vector4d multiply(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return toVector(toQuaternion(a) * toQuaternion(b));
}

Eigen::Vector4d conjugate(const Eigen::Vector4d& q) {
  return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// An all-zero quaternion comes back unchanged instead of being divided by zero; emitNextTrigger()
// takes a zero orientation as no answer.
Eigen::Vector4d normalizedIfPositive(const Eigen::Vector4d& q) {
  const double squaredNorm = q.squaredNorm();
  return squaredNorm > 0.0 ? Eigen::Vector4d(q / std::sqrt(squaredNorm)) : q;
}

// The spherical interpolation of Eigen from a to b at t (weights 1 - t and t when the quaternions
// are nearly parallel); the result is not normalised.
Eigen::Vector4d slerp(const Eigen::Vector4d& a, const Eigen::Vector4d& b, double t) {
  return toVector(toQuaternion(a).slerp(t, toQuaternion(b)));
}

struct Prediction {
  double time;
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  Eigen::Vector3d velocity;
  Eigen::Vector3d angularVelocity;
  Eigen::Vector3d acceleration;
};

// Folds one IMU sample into the state.
void propagate(PropagationState& state, const ImuSample& sample) {
  const double dt = sample.time - state.time;
  state.time = sample.time;
  if (dt <= 0.0) return;
  const Eigen::Vector3d rate = sample.gyroscope - state.gyroscopeBias;
  // expm(-(dt/2) A(ω)) = cos(|ω| dt/2) I - sin(|ω| dt/2) / |ω| A(ω), since A(ω)² = -|ω|² I.
  const double rateNorm = rate.norm();
  if (rateNorm > 0.0) {
    const double halfAngle = rateNorm * dt / 2.0;
    state.orientation =
        std::cos(halfAngle) * state.orientation -
        (std::sin(halfAngle) / rateNorm) * (util::quaternionRateMatrix(rate) * state.orientation);
  }
  const Eigen::Matrix3d imuToWorld = util::quaternionToRotation(state.orientation).transpose();
  // The orientation is already turned to the sample time, while the position still uses the
  // velocity from before the sample. With velocity 1, acceleration 2 and dt 0.01 the position
  // moves by 0.01 and the velocity then becomes 1.02.
  state.position += state.velocity * dt;
  state.acceleration =
      imuToWorld * (sample.accelerometer - state.accelerometerBias) + state.gravity;
  state.velocity += state.acceleration * dt;
  state.angularVelocity = imuToWorld * rate;
  // The fade runs on sample time. Clearing the orientation correction ends the position and
  // velocity corrections too, since predict() tests that one field for all three.
  if (state.remainingCorrectionTime > 0.0) {
    state.remainingCorrectionTime -= dt;
    if (state.remainingCorrectionTime <= 0.0) {
      state.remainingCorrectionTime = 0.0;
      state.orientationCorrection.setZero();
    }
  }
}

// The state with the active correction applied, faded by the remaining correction time.
Prediction predict(const PropagationState& state) {
  Prediction p{state.time,     state.position,        state.orientation,
               state.velocity, state.angularVelocity, state.acceleration};
  if (state.orientationCorrection.squaredNorm() <= 0.0) return p;
  // Falls from 1 right after a restart to 0: with a duration of 0.1 s and 0.025 s remaining, a
  // quarter of the correction is left.
  const double remaining = state.remainingCorrectionTime / state.correctionDuration;
  p.position = state.position + remaining * state.positionCorrection;
  p.velocity = state.velocity + remaining * state.velocityCorrection;
  // At remaining = 1 the slerp returns the full correction c = new ⊗ conj(old), and conj(c) ⊗ new
  // gives back the old orientation; towards 0 it nears the identity and the new orientation
  // stands.
  const Eigen::Vector4d faded =
      slerp(state.orientationCorrection, Eigen::Vector4d(1.0, 0.0, 0.0, 0.0), 1.0 - remaining);
  p.orientation = normalizedIfPositive(multiply(conjugate(faded), state.orientation));
  // Back to IMU coordinates with the uncorrected orientation and out again with the corrected one,
  // so the rate seen in the IMU frame is unchanged.
  p.angularVelocity = util::quaternionToRotation(p.orientation).transpose() *
                      util::quaternionToRotation(state.orientation) * state.angularVelocity;
  return p;
}

// Min-heap on the key with the standard heap algorithms; equal keys leave in the heap's order.
struct LaterKey {
  bool operator()(const TriggerEntry& a, const TriggerEntry& b) const { return a.key > b.key; }
};

// The private methods expect inputMutex_ to be held by the public operation that calls them and
// must not lock it again, as std::mutex is not recursive.
class TriggerOutputGeneratorImpl : public TriggerOutputGenerator {
 public:
  explicit TriggerOutputGeneratorImpl(const Parameters& parameters) : parameters_(parameters) {
    state_.gravity = Eigen::Vector3d(0.0, 0.0, -parameters_.odometry.gravity);
  }

  void addImuSample(const ImuSample& sample) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    latestImuTime_ = std::max(latestImuTime_, sample.time);
    samples_.push_back(sample);
    afterInput();
  }

  void addOutputSnapshot(const Output& output) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    pendingSnapshots_.push_back(output);
    afterInput();
  }

  void reset() override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    std::lock_guard<std::mutex> outputLock(outputMutex_);
    if (!hasLastOutput_) return;
    // Queued triggers stay in the heap. While this flag is false, processSnapshot() uses the new
    // snapshot's time as its bound and so drops those earlier than it.
    acceptingTriggers_ = false;
    readyOutputs_.clear();
    readyOutputs_.push_back(lastOutput_);
    readyOutputs_.back().status = static_cast<std::int32_t>(OutputStatus::LOST);
  }

  void setTimeOffset(double offset) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    timeOffset_ = offset;
  }

  void addShiftedTrigger(double time, std::int32_t tag) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    // The offset is applied on arrival, so a later setTimeOffset() does not move queued triggers.
    // With time 10.0 and offset 0.2 the key is 9.8 and the output still reports 10.0.
    pushTrigger(time - timeOffset_, time, tag);
  }

  void addTrigger(double time, std::int32_t tag) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    pushTrigger(time, time, tag);
  }

  bool popOutput(Output& output) override {
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (readyOutputs_.empty()) return false;
    output = std::move(readyOutputs_.front());
    readyOutputs_.pop_front();
    return true;
  }

 private:
  void pushTrigger(double key, double time, std::int32_t tag) {
    if (!triggerTimeCheck_.accepts(key)) return;
    if (!acceptingTriggers_) return;
    largestTriggerKey_ = std::max(largestTriggerKey_, key);
    triggers_.push_back({key, time, tag});
    std::push_heap(triggers_.begin(), triggers_.end(), LaterKey());
    afterInput();
  }

  void popTrigger() {
    std::pop_heap(triggers_.begin(), triggers_.end(), LaterKey());
    triggers_.pop_back();
  }

  void foldNext() {
    propagate(state_, samples_[foldedCount_]);
    ++foldedCount_;
  }

  // The common tail of every input: process the snapshots the IMU has passed, then answer at most
  // one trigger (or, without triggers, keep the state up to the latest trigger time).
  void afterInput() {
    const double delay = parameters_.odometry.triggerSnapshotDelay;
    // With a delay of 0.05 a snapshot at 10.00 waits for a sample later than 10.05. Snapshots go
    // in arrival order, so one that is not due holds back those behind it. The front is popped
    // after processing because processSnapshot() reads it by reference.
    while (!pendingSnapshots_.empty() && latestImuTime_ - delay > pendingSnapshots_.front().time) {
      processSnapshot(pendingSnapshots_.front());
      pendingSnapshots_.pop_front();
    }
    if (!acceptingTriggers_) return;
    if (!triggers_.empty()) {
      emitNextTrigger();
    } else if (stateValid_ && state_.time < largestTriggerKey_) {
      // Folding stops at the largest trigger key because the state cannot go back: a later trigger
      // that falls before the next sample must still find the state at the sample before it.
      while (foldedCount_ < samples_.size() && samples_[foldedCount_].time <= largestTriggerKey_) {
        foldNext();
      }
    }
  }

  // Answers the earliest trigger from the current state; false when it cannot be answered (yet).
  bool emitNextTrigger() {
    if (!stateValid_) return false;
    const TriggerEntry trigger = triggers_.front();
    const double key = trigger.key;
    Prediction p = predict(state_);
    if (p.time < key) {
      // With no sample left to fold, the trigger stays in the heap and a later input tries it
      // again. Otherwise folding stops before the first sample later than the key: with samples at
      // 1.00, 1.01 and 1.02 and a key of 1.015 the answer uses the state at 1.01.
      if (foldedCount_ == samples_.size()) return false;
      while (foldedCount_ < samples_.size() && samples_[foldedCount_].time <= key) foldNext();
      p = predict(state_);
    }
    if (p.orientation.squaredNorm() <= 0.0) return false;
    // Until the IMU clock reaches the key, another sample not later than the key may still arrive.
    // What was folded above stays folded for the next attempt.
    if (key > latestImuTime_) return false;

    // Fields not set below come from the snapshot the state started from; processSnapshot()
    // replaces previousSnapshot_ after the old interval's triggers are done.
    Output output = previousSnapshot_;
    output.setPosition(p.position);
    output.setOrientation(p.orientation);
    output.setVelocity(p.velocity);
    output.angularVelocity = p.angularVelocity.cast<float>();
    output.acceleration = p.acceleration.cast<float>();
    output.tag = trigger.tag;
    output.time = trigger.time;
    // The output gets its own feature list and trail, so that the changes below stay its own.
    if (output.features) {
      output.features = std::make_shared<OutputFeatureList>(*output.features);
      for (OutputFeature& feature : *output.features) {
        feature.pixelX = -1.0f;
        feature.pixelY = -1.0f;
      }
    }
    if (output.poseTrail) output.poseTrail = std::make_shared<PoseTrailList>(*output.poseTrail);
    lastEmittedKey_ = key;
    // Entry 0 takes this output's pose, and its time may not fall below that of entry 1: a
    // computed 4.98 against 5.00 gives 5.00. The write must follow the copying of the trail, or it
    // would reach the stored snapshot's trail.
    if (parameters_.odometry.outputOnImu && output.poseTrailSize() > 0) {
      double newestTime = trigger.time + timeOffset_;
      if (output.poseTrailSize() > 1) newestTime = std::max(newestTime, output.poseTrailTime(1));
      output.setPoseTrailEntry(0, newestTime, output.getPosition(), output.getOrientation());
    }

    popTrigger();
    std::lock_guard<std::mutex> lock(outputMutex_);
    // Copied here and moved from below; in the other order the queue would receive a moved-from
    // output.
    readyOutputs_.push_back(output);
    hasLastOutput_ = true;
    lastOutput_ = std::move(output);
    return true;
  }

  void resetStateFrom(const Output& snapshot) {
    state_.time = snapshot.time;
    state_.position = snapshot.getPosition();
    state_.orientation = snapshot.getOrientation();
    state_.velocity = snapshot.getVelocity();
    state_.accelerometerBias = snapshot.getAccelerometerBias();
    state_.gyroscopeBias = snapshot.getGyroscopeBias();
    state_.angularVelocity = snapshot.angularVelocity.cast<double>();
    state_.acceleration = snapshot.acceleration.cast<double>();
    // Switches off an old fade; the leftover position and velocity corrections have no effect
    // while this is zero. Gravity keeps the value set by the constructor.
    state_.orientationCorrection.setZero();
  }

  void processSnapshot(const Output& snapshot) {
    const OdometryParameters& odometry = parameters_.odometry;
    const double snapshotTime = snapshot.time;
    const double lastEmittedAtStart = lastEmittedKey_;

    // Triggers before the snapshot are answered from the old state, or discarded.
    while (!triggers_.empty()) {
      // With snapshots at 10.0 and 10.1 while triggers are accepted, a key of 9.95 is dropped
      // here, 10.05 is tried below with the old state, and 10.1 stays for the new one.
      const double bound = acceptingTriggers_ ? previousSnapshot_.time : snapshotTime;
      if (triggers_.front().key < bound) {
        popTrigger();
        continue;
      }
      while (!triggers_.empty() && triggers_.front().key < snapshotTime) {
        // Keeps the keys answered in this loop from running backwards. emitNextTrigger() pops the
        // trigger it answers, so the explicit pops belong to discarded ones.
        if (lastEmittedKey_ > triggers_.front().key) {
          std::fputs("Quorlis WARN: unexpected trigger time, discarding\n", stderr);
          popTrigger();
        } else if (!emitNextTrigger()) {
          std::fprintf(stderr, "Quorlis WARN: discarding trigger %.6f\n", triggers_.front().key);
          popTrigger();
        }
      }
      break;
    }

    // Tests the last emitted key from before the loop above, so the first outputs, if generated
    // there, cause no fade yet. Snapshots 0.1 s apart with a divisor of 2 give a fade of 0.05 s.
    const double smoothing =
        odometry.smoothTriggerOutputs && lastEmittedAtStart >= 0.0
            ? (snapshotTime - previousSnapshot_.time) / odometry.triggerSmoothingDivisor
            : 0.0;

    // The samples up to the snapshot leave the store; those not folded yet are folded first.
    std::size_t walked = 0;
    while (walked < samples_.size() && samples_[walked].time <= snapshotTime) {
      if (walked == foldedCount_ && stateValid_) foldNext();
      ++walked;
    }
    // False when there was no valid state to fold into; there is then no old state to compare
    // with, and the snapshot is taken as it is.
    const bool allWalkedFolded = foldedCount_ >= walked;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(walked));

    if (!allWalkedFolded) {
      foldedCount_ = 0;
      resetStateFrom(snapshot);
    } else {
      // Now counts the folded samples later than the snapshot: 8 folded and 5 removed leave 3 to
      // replay.
      foldedCount_ -= walked;
      // Taken before the reset and with a running fade included, so that a new fade starts from
      // the pose the triggers would have seen.
      const Prediction old = predict(state_);
      resetStateFrom(snapshot);
      // Bring the new state to where the old one was.
      for (std::size_t i = 0; i < foldedCount_; ++i) propagate(state_, samples_[i]);
      if (smoothing > 0.0) {
        const Prediction restarted = predict(state_);
        state_.positionCorrection = old.position - restarted.position;
        state_.velocityCorrection = old.velocity - restarted.velocity;
        state_.orientationCorrection =
            normalizedIfPositive(multiply(restarted.orientation, conjugate(old.orientation)));
        const double maxJump = odometry.triggerMaxSmoothedJump;
        // The jump must stay strictly below the limit: with a limit of 0.5 a jump of 0.4 fades
        // (0.25 > 0.16), while one of 0.5 is taken at once.
        const bool smooth =
            !snapshot.poseReset &&
            (maxJump < 0.0 || maxJump * maxJump > state_.positionCorrection.squaredNorm());
        if (smooth) {
          state_.correctionDuration = smoothing;
          state_.remainingCorrectionTime = smoothing;
        } else {
          state_.orientationCorrection.setZero();
        }
      }
    }
    stateValid_ = true;
    // Comes last because the trigger loop and the smoothing time above still need the previous
    // snapshot.
    previousSnapshot_ = snapshot;
    acceptingTriggers_ = true;
  }

  const Parameters parameters_;
  // IMU samples in arrival order; the first `foldedCount_` are folded into the state.
  std::deque<ImuSample> samples_;
  // Never above samples_.size(). Removing samples from the front must lower it by the same number,
  // or the replay would use the wrong ones.
  std::size_t foldedCount_ = 0;
  PropagationState state_;
  bool stateValid_ = false;
  std::vector<TriggerEntry> triggers_;
  double latestImuTime_ = -1e100;
  double largestTriggerKey_ = -1e100;
  double lastEmittedKey_ = -1e100;
  double timeOffset_ = 0.0;
  Output previousSnapshot_;
  std::deque<Output> pendingSnapshots_;
  bool acceptingTriggers_ = false;
  InputTimeCheck triggerTimeCheck_{"trigger"};
  std::mutex inputMutex_;  // every operation but popOutput; taken before outputMutex_

  std::mutex outputMutex_;
  std::deque<Output> readyOutputs_;
  bool hasLastOutput_ = false;
  Output lastOutput_;
};

}  // namespace

std::unique_ptr<TriggerOutputGenerator> TriggerOutputGenerator::create(
    const Parameters& parameters) {
  return std::make_unique<TriggerOutputGeneratorImpl>(parameters);
}

}  // namespace odometry
