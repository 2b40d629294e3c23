#ifndef QUORLIS_API_OUTPUT_PROCESSOR_H
#define QUORLIS_API_OUTPUT_PROCESSOR_H

#include <cstdint>
#include <functional>
#include <memory>

#include "odometry/core/mapper_output_sink.h"
#include "quorlis/vio_output.h"

namespace api {

// Stands between the engine, which produces outputs on its own threads, and the program: delivers
// VIO outputs to a callback or keeps them for polling, and mapper outputs to a mapper callback.
//
// Two bounded queues decouple the rates. A full queue discards its oldest entry with a warning or,
// without `discardOldOutputs`, makes the producer wait for room. Callbacks run on the processor's
// delivery threads ("allOutput", or "vioOutput" and "mapperOutput", or "mapperOutput" alone when
// polling), or on the producer's thread without `useOutputThreads`; never under a lock of the
// processor. An exception a callback throws is written to standard error as one
// "Quorlis ERROR: " line and delivery goes on.
//
// close() ends delivery: both queues close, producers waiting for room and later outputs drop
// their item, waiting pollers return empty, and the delivery threads end (queued outputs are not
// delivered but released, so the completions of queued mapper outputs run in close()). The
// destructor closes and waits until every thread inside waitForOutput has left. closeVioOutputs()
// closes only the VIO output queue, so that an engine being stopped still delivers its last mapper
// outputs (SLAM's final map) before close(). finishVioOutputs() lets an engine that has stopped
// hand every output it made to the callback before close(): the VIO output queue takes no more,
// and its delivery ends once the queue is empty.
//
// Outputs discarded from a full queue are counted.
class OutputProcessor : public odometry::MapperOutputSink {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const quorlis::VioOutput>)>;
  using MapperCallback = std::function<void(std::shared_ptr<const quorlis::mapping::MapperOutput>)>;

  virtual ~OutputProcessor() {}

  // Called for every output by one producer at a time.
  virtual void addOutput(const std::shared_ptr<const quorlis::VioOutput>& output) = 0;
  void addMapperOutput(
      std::shared_ptr<const odometry::MapperOutputDelivery> delivery) override = 0;
  // Both setters throw once an output or mapper output has reached the processor, and the output
  // callback also in polling mode; the stored callbacks are unchanged then.
  virtual void setOutputCallback(const OutputCallback& callback) = 0;
  virtual void setMapperCallback(const MapperCallback& callback) = 0;
  bool hasMapperCallback() const override = 0;
  // An output is queued (or the processor is closed).
  virtual bool hasOutput() = 0;
  // The oldest queued output, removed from the queue; empty when there is none. Never blocks.
  virtual std::shared_ptr<const quorlis::VioOutput> getOutput() = 0;
  // As getOutput, but waits for an output; empty only once the processor is closed.
  virtual std::shared_ptr<const quorlis::VioOutput> waitForOutput() = 0;
  // Closes the VIO output queue alone: waiting pollers return empty, producers waiting for room
  // and later outputs drop theirs, queued outputs are released. Mapper outputs go on.
  virtual void closeVioOutputs() = 0;
  // With an output callback on a delivery thread: takes no more VIO outputs (producers waiting for
  // room drop theirs), delivers those queued and waits until the callback has had the last; a
  // thread inside waitForOutput gets the queued ones first, then an empty pointer. Otherwise (no
  // delivery thread of VIO outputs, polling) it is closeVioOutputs(), since nobody drains the
  // queue.
  virtual void finishVioOutputs() = 0;
  // Ends delivery and joins the delivery threads; later calls do nothing.
  virtual void close() = 0;
  // VIO outputs discarded so far because their queue was full (`discardOldOutputs`).
  virtual std::uint64_t discardedOutputs() const = 0;
};

// A processor with an output queue of `outputBufferSize` and a mapper queue of
// `mapperOutputBufferSize` entries; its delivery threads start here. Capacities below 1 throw,
// naming the parameter and the value.
std::unique_ptr<OutputProcessor> createOutputProcessor(std::uint64_t outputBufferSize,
                                                       std::uint64_t mapperOutputBufferSize,
                                                       bool discardOldOutputs,
                                                       bool separateOutputThreads,
                                                       bool useOutputThreads, bool pollVioOutputs);

}  // namespace api

#endif
