#ifndef QUORLIS_WRAPPERS_OAK_INTERNAL_QUEUE_SYNC_H
#define QUORLIS_WRAPPERS_OAK_INTERNAL_QUEUE_SYNC_H

// Groups the messages of a device's camera, depth and tracked-feature output queues into frame
// sets. At most one message per stream is pulled per poll; messages whose device times lie within
// the tolerance of the set's reference time join the set, older ones are dropped, newer ones
// start a new set. A negative tolerance groups by sequence number instead.
//
// Not thread-safe: every operation calls Python and needs the interpreter lock, the destructor
// too (it releases the queues and messages).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace quorlis {
namespace daiPlugin {
namespace internal {

// A device message (or, in the queue tables, a device output queue).
struct FrameMessage {
  bool present = false;
  pybind11::object message;
};

struct FeatureMessage {
  bool present = false;
  pybind11::object message;
  pybind11::object trackedFeatures;  // the message's feature list
};

class QueueSync {
 public:
  struct FrameSet {
    std::int64_t number = 0;
    double time = -1.0;  // seconds; -1 when none
    bool hasTime = false;
    std::map<std::string, FrameMessage> frames;
    std::map<std::string, FeatureMessage> features;
  };

  // device: the depthai.Device whose output queues are opened; tolerance in seconds.
  static std::unique_ptr<QueueSync> create(pybind11::object device, double tolerance);

  virtual ~QueueSync() = default;

  // Opens the device output queue "quorlis_<name>" (non-blocking, at most maxSize messages) as a
  // stream every set must contain, or as a free-running one that is taken along when present.
  // A name already registered keeps its first queue.
  virtual void addQueue(const std::string& name, std::int32_t maxSize, bool freeRunning) = 0;
  // The same for a tracked-features stream, which every set must contain.
  virtual void addFeatureQueue(const std::string& name, std::int32_t maxSize) = 0;
  // Takes at most one new message from every queue; true when a message of a required or feature
  // stream was stored.
  virtual bool poll() = 0;
  // Every required and feature stream has a message in the current set.
  virtual bool isReady() const = 0;
  // Hands out the current set (ready or not) and starts the next one.
  virtual FrameSet takeFrameSet() = 0;
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorlis

#endif
