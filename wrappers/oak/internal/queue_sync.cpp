/*
 * Gathers device messages into one pending set that all streams share. A caller registers the
 * queues, calls poll repeatedly, and takes the set once isReady holds; poll pulls from a queue
 * only while its stream has nothing pending. Each pulled message goes through admit, which drops
 * it, lets it join, or clears the set and starts another around it. A free-running stream can
 * clear the set too, although isReady does not wait for it.
 */
#include "wrappers/oak/internal/queue_sync.h"

#include <utility>

#include "wrappers/oak/depthai_access.h"
#include "wrappers/oak/errors.h"

namespace quorlis {
namespace daiPlugin {
namespace internal {

namespace py = pybind11;

namespace {

double deviceTimeSeconds(const py::object& message) {
  return message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
}

std::int64_t sequenceNumber(const py::object& message) {
  return message.attr("getSequenceNum")().cast<std::int64_t>();
}

class QueueSyncImpl : public QueueSync {
 public:
  QueueSyncImpl(py::object device, double tolerance)
      : device_(std::move(device)), tolerance_(tolerance) {}

  void addQueue(const std::string& name, std::int32_t maxSize, bool freeRunning) override {
    auto& queues = freeRunning ? optionalQueues_ : requiredQueues_;
    queues.emplace(name, openQueue(name, maxSize));
  }

  void addFeatureQueue(const std::string& name, std::int32_t maxSize) override {
    featureQueues_.emplace(name, openQueue(name, maxSize));
  }

  bool poll() override {
    bool stored = false;
    // The call stands left of || so that it runs even when an earlier queue has stored something;
    // the other way round, the first success would skip the remaining queues.
    for (auto& [name, queue] : requiredQueues_) stored = pollFrameQueue(name, queue) || stored;
    for (auto& [name, queue] : optionalQueues_) pollFrameQueue(name, queue);
    for (auto& [name, queue] : featureQueues_) {
      if (pendingFeatures_.count(name) != 0) continue;
      if (!queue.message.attr("has")().cast<bool>()) continue;
      py::object message = queue.message.attr("get")();
      py::object features = message.attr("trackedFeatures");
      // The message has already left its queue, so a refused one is lost. This check has to
      // precede the insertion below, because admit may clear both pending maps.
      if (!admit(deviceTimeSeconds(message), sequenceNumber(message))) continue;
      pendingFeatures_[name] = FeatureMessage{true, std::move(message), std::move(features)};
      stored = true;
    }
    return stored;
  }

  bool isReady() const override {
    for (const auto& entry : requiredQueues_) {
      if (pendingFrames_.count(entry.first) == 0) return false;
    }
    for (const auto& entry : featureQueues_) {
      if (pendingFeatures_.count(entry.first) == 0) return false;
    }
    return true;
  }

  FrameSet takeFrameSet() override {
    FrameSet set;
    set.number = frameNumber_;
    set.time = referenceTime_;
    set.hasTime = hasReferenceTime_;
    set.frames = std::move(pendingFrames_);
    set.features = std::move(pendingFeatures_);
    // Gives the moved-from maps a defined empty state, which the lookups by stream name rely on.
    pendingFrames_.clear();
    pendingFeatures_.clear();
    hasReferenceTime_ = false;
    referenceTime_ = -1.0;
    // When grouping by sequence number, this makes admit refuse leftovers: after set 7 is taken, a
    // message numbered 7 is dropped and number 8 joins.
    ++frameNumber_;
    if (tolerance_ < 0.0) warnWhenSequenceNumbersDiffer(set);
    return set;
  }

 private:
  FrameMessage openQueue(const std::string& name, std::int32_t maxSize) {
    return FrameMessage{true, device_.attr("getOutputQueue")(kStreamNamePrefix + name, maxSize,
                                                             false)};
  }

  bool pollFrameQueue(const std::string& name, FrameMessage& queue) {
    if (pendingFrames_.count(name) != 0) return false;
    if (!queue.message.attr("has")().cast<bool>()) return false;
    py::object message = queue.message.attr("get")();
    if (!admit(deviceTimeSeconds(message), sequenceNumber(message))) return false;
    pendingFrames_[name] = FrameMessage{true, std::move(message)};
    return true;
  }

  // The grouping rule: false when the message is too old for the current set; a message ahead of
  // it starts a new set first.
  bool admit(double time, std::int64_t sequence) {
    if (tolerance_ < 0.0) {
      if (sequence < frameNumber_) return false;
      if (sequence > frameNumber_) reset(time, sequence);
      return true;
    }
    if (!hasReferenceTime_) {
      referenceTime_ = time;
      hasReferenceTime_ = true;
      return true;
    }
    // With tolerance 0.01 and reference 5.00, a message at 4.98 is dropped, one at 5.005 joins,
    // and one at 5.03 clears the set and becomes the reference. Joining messages do not move the
    // reference, so the window cannot drift.
    const double difference = time - referenceTime_;
    if (difference < -tolerance_) return false;
    if (difference > tolerance_) reset(time, sequence);
    return true;
  }

  // Discards what was gathered, so streams that had already delivered must deliver again. A time
  // of -1.0 counts as no time.
  void reset(double time, std::int64_t sequence) {
    frameNumber_ = sequence;
    referenceTime_ = time;
    hasReferenceTime_ = time != -1.0;
    pendingFrames_.clear();
    pendingFeatures_.clear();
  }

  void warnWhenSequenceNumbersDiffer(const FrameSet& set) const {
    bool same = true;
    for (const auto& entry : set.frames) {
      same = same && sequenceNumber(entry.second.message) == set.number;
    }
    for (const auto& entry : set.features) {
      same = same && sequenceNumber(entry.second.message) == set.number;
    }
    if (!same) warnPlugin("Frames are not synchronized!\n");
  }

  py::object device_;
  double tolerance_;
  std::map<std::string, FrameMessage> requiredQueues_;
  std::map<std::string, FrameMessage> optionalQueues_;
  std::map<std::string, FrameMessage> featureQueues_;
  std::int64_t frameNumber_ = 0;
  double referenceTime_ = -1.0;
  bool hasReferenceTime_ = false;
  std::map<std::string, FrameMessage> pendingFrames_;
  std::map<std::string, FeatureMessage> pendingFeatures_;
};

}  // namespace

std::unique_ptr<QueueSync> QueueSync::create(py::object device, double tolerance) {
  return std::make_unique<QueueSyncImpl>(std::move(device), tolerance);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorlis
