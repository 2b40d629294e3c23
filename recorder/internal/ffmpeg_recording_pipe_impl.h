#ifndef QUORLIS_RECORDER_INTERNAL_FFMPEG_RECORDING_PIPE_IMPL_H
#define QUORLIS_RECORDER_INTERNAL_FFMPEG_RECORDING_PIPE_IMPL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/internal/ffmpeg_command.h"
#include "util/child_process.h"

namespace recorder {

// Observation points of a pipe's threads, for tests; empty functions are not called.
struct FfmpegPipeHooks {
  // Writer thread, before each chunk goes from the ring to the file (outside the ring's lock).
  std::function<void()> beforeFileWrite;
  // Reader thread, after a chunk of this many bytes entered the ring.
  std::function<void(std::uint64_t)> chunkStored;
};

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
 public:
  explicit FfmpegRecordingPipeImpl(const Options& options, FfmpegPipeHooks hooks = {});
  ~FfmpegRecordingPipeImpl() override;

  void writeFrame(const std::uint8_t* frame) override;
  void writeData(const std::uint8_t* data, std::uint64_t size) override;
  double bufferFillRatio() const override;

  pid_t childPid() const { return child_ ? child_->pid() : -1; }

 private:
  void shutdown();
  // Writes pieces_ to ffmpeg's input; the caller holds pipeMutex_.
  void sendPieces();
  void readFfmpegOutput();
  void writeOutputFile();
  void finishBuffer();

  const Options options_;
  const FfmpegPipeHooks hooks_;
  const FfmpegInputLayout layout_;
  std::vector<std::uint8_t> conversion_;
  // The pieces of memory one write sends: the frame's rows, or one block.
  std::vector<iovec> pieces_;

  // Serialises writeFrame, writeData and the start of the shutdown.
  std::mutex pipeMutex_;
  // ffmpeg with its standard input (written straight from the caller's memory, no stdio buffer)
  // and output.
  std::unique_ptr<util::ChildProcess> child_;
  std::atomic<bool> open_{false};

  // The ring of encoded output: `pending_` bytes wait at `readPos_`, wrapping at `capacity_`.
  const std::uint64_t capacity_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::uint64_t writePos_ = 0;
  std::uint64_t readPos_ = 0;
  std::atomic<std::uint64_t> pending_{0};
  std::mutex bufferMutex_;
  std::condition_variable spaceAvailable_;
  std::condition_variable dataAvailable_;
  std::atomic<bool> done_{false};  // no more data will enter the ring

  std::atomic<bool> readerRunning_{true};
  std::thread reader_;
  std::thread writer_;
};

}  // namespace recorder

#endif
