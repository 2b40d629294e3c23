#ifndef QUORLIS_ODOMETRY_CORE_MAPPER_OUTPUT_SINK_H
#define QUORLIS_ODOMETRY_CORE_MAPPER_OUTPUT_SINK_H

#include <memory>

namespace quorlis {
namespace mapping {
// The public mapper output; built by the map output and passed on here unread.
class MapperOutput;
}  // namespace mapping
}  // namespace quorlis

namespace odometry {

// Where the SLAM side delivers mapper outputs. The API's output processor implements it; the
// odometry and SLAM code that builds mapper outputs holds a pointer to it.
class MapperOutputSink {
 public:
  // Whether anyone receives mapper outputs: when false, none need to be built.
  virtual bool hasMapperCallback() const = 0;
  // Delivers one mapper output (may wait for room in the queue, see the implementation).
  virtual void addMapperOutput(
      const std::shared_ptr<const quorlis::mapping::MapperOutput>& output) = 0;

 protected:
  ~MapperOutputSink() = default;
};

}  // namespace odometry

#endif
