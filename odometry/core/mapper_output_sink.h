#ifndef QUORLIS_ODOMETRY_CORE_MAPPER_OUTPUT_SINK_H
#define QUORLIS_ODOMETRY_CORE_MAPPER_OUTPUT_SINK_H

#include <functional>
#include <memory>
#include <utility>

namespace quorlis {
namespace mapping {
// The public mapper output; built by the map output and passed on here unread.
class MapperOutput;
}  // namespace mapping
}  // namespace quorlis

namespace odometry {

// One mapper output on its way to the application, with the completion its producer wants run
// once the sink is done with it.
struct MapperOutputDelivery {
  std::shared_ptr<const quorlis::mapping::MapperOutput> output;
  std::function<void()> completion;
};

// A delivery owned through a shared pointer whose last release first runs the completion (when
// set), then destroys it and releases the output. The sink hands only `output` to the
// application, so an application that keeps the output does not hold the completion back.
inline std::shared_ptr<const MapperOutputDelivery> makeMapperOutputDelivery(
    std::shared_ptr<const quorlis::mapping::MapperOutput> output,
    std::function<void()> completion) {
  return std::shared_ptr<const MapperOutputDelivery>(
      new MapperOutputDelivery{std::move(output), std::move(completion)},
      [](const MapperOutputDelivery* delivery) {
        if (delivery->completion) delivery->completion();
        delete delivery;
      });
}

// Where the SLAM side delivers mapper outputs. The API's output processor implements it; the
// odometry and SLAM code that builds mapper outputs holds a pointer to it.
class MapperOutputSink {
 public:
  // Whether anyone receives mapper outputs: when false, none need to be built.
  virtual bool hasMapperCallback() const = 0;
  // Delivers one mapper output (may wait for room in the queue, see the implementation). The
  // caller hands over its reference: the completion runs exactly once, when the sink drops the
  // delivery (after the callback has returned, when the entry is discarded or refused by a closed
  // queue, or when closing drops it), never under a lock of the sink. Without a mapper callback,
  // or when callbacks run on the producer's thread, it has run before this returns.
  virtual void addMapperOutput(std::shared_ptr<const MapperOutputDelivery> delivery) = 0;

 protected:
  ~MapperOutputSink() = default;
};

}  // namespace odometry

#endif
