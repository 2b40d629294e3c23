#include "api/output_processor.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/output_queue.h"
#include "util/errors.h"
#include "util/threads.h"

namespace api {
namespace {

using OutputPointer = std::shared_ptr<const quorlis::VioOutput>;
using DeliveryPointer = std::shared_ptr<const odometry::MapperOutputDelivery>;

// Below this capacity a discarded output is expected (the queue keeps only the newest), so it is
// not warned about.
constexpr std::size_t kMinWarnedOutputCapacity = 2;

std::size_t checkedCapacity(std::uint64_t capacity, const char* parameter) {
  if (capacity < 1) {
    util::fail("`%s` must be at least 1, got %llu.", parameter,
               static_cast<unsigned long long>(capacity));
  }
  return capacity;
}

// Calls `callback` with `item`; an exception it throws is reported and swallowed so that neither a
// delivery thread nor the engine's producer thread ends because of it.
template <class Callback, class Item>
void deliver(const Callback& callback, const Item& item, const char* callbackName) {
  try {
    callback(item);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quorlis ERROR: The %s threw an exception: %s\n", callbackName,
                 error.what());
  } catch (...) {
    std::fprintf(stderr, "Quorlis ERROR: The %s threw an unknown exception.\n", callbackName);
  }
}

class OutputProcessorImpl : public OutputProcessor {
 public:
  OutputProcessorImpl(std::uint64_t outputBufferSize, std::uint64_t mapperOutputBufferSize,
                      bool discardOldOutputs, bool separateOutputThreads, bool useOutputThreads,
                      bool pollVioOutputs)
      : outputQueue_(checkedCapacity(outputBufferSize, "outputBufferSize"), discardOldOutputs),
        mapperQueue_(checkedCapacity(mapperOutputBufferSize, "mapperOutputBufferSize"),
                     discardOldOutputs),
        separateOutputThreads_(separateOutputThreads),
        useOutputThreads_(useOutputThreads),
        pollVioOutputs_(pollVioOutputs) {
    if (!useOutputThreads_) return;
    if (separateOutputThreads_ || pollVioOutputs_) {
      mapperThread_ = std::thread([this] {
        deliveryLoop(mapperQueue_, mapperCallback_, "mapperOutput", "mapper callback");
      });
      if (!pollVioOutputs_) {
        outputThread_ = std::thread([this] {
          deliveryLoop(outputQueue_, outputCallback_, "vioOutput", "output callback");
          markVioDeliveryEnded();
        });
      }
    } else {
      outputThread_ = std::thread([this] { allOutputLoop(); });
    }
  }

  ~OutputProcessorImpl() override {
    close();
    std::unique_lock<std::mutex> lock(waitersMutex_);
    waitersLeft_.wait(lock, [this] { return waiters_ == 0; });
  }

  void addOutput(const OutputPointer& output) override {
    markStarted();
    if (pollVioOutputs_) {
      if (push(output) && outputQueue_.capacity() >= kMinWarnedOutputCapacity) {
        std::fputs(
            "Quorlis WARN: Discarding output! You are not reading outputs fast enough. "
            "(polling)\n",
            stderr);
      }
      return;
    }
    if (!outputCallback_) return;
    if (!useOutputThreads_) {
      deliver(outputCallback_, output, "output callback");
      return;
    }
    if (push(output) && outputQueue_.capacity() >= kMinWarnedOutputCapacity) {
      std::fputs(
          "Quorlis WARN: Discarding output! You are not reading outputs fast enough. "
          "(callback)\n",
          stderr);
    }
    if (!separateOutputThreads_) wakeAllOutput();
  }

  // `delivery` is this call's own reference: when the queue does not keep it, its completion runs
  // as the call returns.
  void addMapperOutput(DeliveryPointer delivery) override {
    markStarted();
    if (!mapperCallback_) return;
    if (!useOutputThreads_) {
      deliver(mapperCallback_, delivery->output, "mapper callback");
      return;
    }
    if (mapperQueue_.push(std::move(delivery))) {
      std::fputs(
          "Quorlis WARN: Discarding mapper output! You are not reading outputs fast enough.\n",
          stderr);
    }
    if (!separateOutputThreads_) wakeAllOutput();
  }

  void setOutputCallback(const OutputCallback& callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (started_) util::fail("Output callback must be set before any processing.");
    if (pollVioOutputs_) util::fail("Output callback not supported with '-pollVioOutputs'");
    outputCallback_ = callback;
  }

  void setMapperCallback(const MapperCallback& callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (started_) util::fail("Mapper callback must be set before any processing.");
    mapperCallback_ = callback;
  }

  bool hasMapperCallback() const override { return static_cast<bool>(mapperCallback_); }

  bool hasOutput() override { return outputQueue_.isReady(); }

  OutputPointer getOutput() override { return outputQueue_.tryPop(); }

  OutputPointer waitForOutput() override {
    {
      std::lock_guard<std::mutex> lock(waitersMutex_);
      ++waiters_;
    }
    OutputPointer output = outputQueue_.waitPop();
    // Notified under the mutex: once the destructor sees no waiter, none touches this object.
    std::lock_guard<std::mutex> lock(waitersMutex_);
    --waiters_;
    waitersLeft_.notify_all();
    return output;
  }

  void closeVioOutputs() override {
    // Released after the lock, as in close().
    std::vector<OutputPointer> undeliveredOutputs;
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      undeliveredOutputs = outputQueue_.close();
      wakeCondition_.notify_all();
    }
  }

  void finishVioOutputs() override {
    if (!useOutputThreads_ || pollVioOutputs_) {
      closeVioOutputs();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      outputQueue_.finish();
      wakeCondition_.notify_all();
    }
    std::unique_lock<std::mutex> lock(endedMutex_);
    vioDeliveryDone_.wait(lock, [this] { return vioDeliveryEnded_; });
  }

  std::uint64_t discardedOutputs() const override { return discarded_.load(); }

  void close() override {
    // Released after the lock: a mapper output's completion runs here, under no processor lock.
    std::vector<OutputPointer> undeliveredOutputs;
    std::vector<DeliveryPointer> undeliveredMapperOutputs;
    {
      // Closed under the wake mutex, so that the "allOutput" thread cannot miss it.
      std::lock_guard<std::mutex> lock(wakeMutex_);
      undeliveredOutputs = outputQueue_.close();
      undeliveredMapperOutputs = mapperQueue_.close();
      wakeCondition_.notify_all();
    }
    undeliveredOutputs.clear();
    undeliveredMapperOutputs.clear();
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (outputThread_.joinable()) outputThread_.join();
    if (mapperThread_.joinable()) mapperThread_.join();
  }

 private:
  // The first output ends the time for setting callbacks. Under the callback lock, so that a
  // setter either finishes before it or refuses; after it the callbacks are only read.
  void markStarted() {
    if (started_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    started_.store(true, std::memory_order_release);
  }

  // What a callback receives of a queue entry.
  static const OutputPointer& payload(const OutputPointer& output) { return output; }
  static const std::shared_ptr<const quorlis::mapping::MapperOutput>& payload(
      const DeliveryPointer& delivery) {
    return delivery->output;
  }

  // Each entry is released after its callback has returned, outside every lock.
  template <class Item, class Callback>
  static void deliveryLoop(OutputQueue<Item>& queue, const Callback& callback,
                           const char* threadName, const char* callbackName) {
    util::setThreadName(threadName);
    while (Item item = queue.waitPop()) {
      if (callback) deliver(callback, payload(item), callbackName);
    }
  }

  // Stores a VIO output; true when the oldest queued one was discarded for it.
  bool push(const OutputPointer& output) {
    if (!outputQueue_.push(output)) return false;
    ++discarded_;
    return true;
  }

  void markVioDeliveryEnded() {
    std::lock_guard<std::mutex> lock(endedMutex_);
    vioDeliveryEnded_ = true;
    vioDeliveryDone_.notify_all();
  }

  void wakeAllOutput() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeCondition_.notify_one();
  }

  // One thread for both queues: at most one output, then at most one mapper output per pass, so
  // neither queue starves the other.
  void allOutputLoop() {
    util::setThreadName("allOutput");
    bool outputsOpen = true;
    bool mappersOpen = true;
    while (outputsOpen || mappersOpen) {
      {
        std::unique_lock<std::mutex> lock(wakeMutex_);
        // A closed queue stays ready: once its end was seen, only the other one can wake.
        wakeCondition_.wait(lock, [&] {
          return (outputsOpen && outputQueue_.isReady()) || (mappersOpen && mapperQueue_.isReady());
        });
      }
      if (outputsOpen && outputQueue_.isReady()) {
        if (OutputPointer output = outputQueue_.waitPop()) {
          if (outputCallback_) deliver(outputCallback_, output, "output callback");
        } else {
          outputsOpen = false;
          markVioDeliveryEnded();
        }
      }
      if (mappersOpen && mapperQueue_.isReady()) {
        if (DeliveryPointer delivery = mapperQueue_.waitPop()) {
          if (mapperCallback_) deliver(mapperCallback_, delivery->output, "mapper callback");
        } else {
          mappersOpen = false;
        }
      }
    }
  }

  OutputQueue<OutputPointer> outputQueue_;
  OutputQueue<DeliveryPointer> mapperQueue_;
  const bool separateOutputThreads_;
  const bool useOutputThreads_;
  const bool pollVioOutputs_;
  std::mutex callbackMutex_;
  std::atomic<bool> started_{false};
  // Read without a lock once `started_` is set: they can change only before.
  OutputCallback outputCallback_;
  MapperCallback mapperCallback_;
  std::thread outputThread_;
  std::thread mapperThread_;
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  std::mutex joinMutex_;
  // The VIO outputs' delivery loop has ended (finished and emptied, or closed).
  std::mutex endedMutex_;
  std::condition_variable vioDeliveryDone_;
  bool vioDeliveryEnded_ = false;
  std::atomic<std::uint64_t> discarded_{0};
  // Threads inside waitForOutput.
  std::mutex waitersMutex_;
  std::condition_variable waitersLeft_;
  int waiters_ = 0;
};

}  // namespace

std::unique_ptr<OutputProcessor> createOutputProcessor(std::uint64_t outputBufferSize,
                                                       std::uint64_t mapperOutputBufferSize,
                                                       bool discardOldOutputs,
                                                       bool separateOutputThreads,
                                                       bool useOutputThreads, bool pollVioOutputs) {
  return std::make_unique<OutputProcessorImpl>(outputBufferSize, mapperOutputBufferSize,
                                               discardOldOutputs, separateOutputThreads,
                                               useOutputThreads, pollVioOutputs);
}

}  // namespace api
