/*
 * Feeds frames or encoded bytes to an ffmpeg child process and, in write-buffer mode, carries its
 * output through a ring into the video file. Callers write under pipeMutex_, which also guards the
 * conversion and piece buffers. The reader thread adds chunks to the ring and the writer thread
 * takes them out; they meet in pending_ and done_ under bufferMutex_, each waking the other
 * through a condition variable. Shutdown depends on its order: input closed, process awaited,
 * reader joined, then writer joined.
 */
#include "recorder/ffmpeg_recording_pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "recorder/internal/ffmpeg_recording_pipe_impl.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/process.h"

namespace recorder {
namespace {

// Encoded output moves between ffmpeg, the ring and the file in pieces of at most this size.
constexpr std::uint64_t kChunkBytes = 1048576;

// Closes the file on early exits; writeOutputFile releases the pointer at its normal end to check
// the result of fclose itself.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Runs in the constructor's initializer list, so a failed allocation throws before any process or
// thread exists. The nothrow form gives null instead of std::bad_alloc, which lets the message
// name the size.
std::unique_ptr<std::uint8_t[]> allocateRing(const FfmpegRecordingPipe::Options& options) {
  if (!options.useWriteBuffer) return nullptr;
  std::unique_ptr<std::uint8_t[]> ring(new (std::nothrow) std::uint8_t[options.writeBufferBytes]);
  if (!ring) {
    util::fail("cannot allocate the ffmpegWriteBuffer of %llu bytes",
               static_cast<unsigned long long>(options.writeBufferBytes));
  }
  return ring;
}

}  // namespace

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::create(const Options& options) {
  return std::make_unique<FfmpegRecordingPipeImpl>(options);
}

FfmpegRecordingPipeImpl::FfmpegRecordingPipeImpl(const Options& options, FfmpegPipeHooks hooks)
    : options_(options),
      hooks_(std::move(hooks)),
      layout_(ffmpegInputLayout(options)),
      capacity_(options.writeBufferBytes),
      ring_(allocateRing(options)) {
  if (options.width < 0 || options.height < 0) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: recording frame size %dx%d is negative", options.width, options.height));
  }
  if (layout_.dropAlpha) {
    conversion_.resize(static_cast<std::size_t>(options.width) *
                       static_cast<std::size_t>(options.height) * 3);
  }
  // One piece per row is the most a frame needs, so writeFrame does not reallocate. The minimum of
  // 1 covers the single piece of writeData when the height is 0.
  pieces_.reserve(static_cast<std::size_t>(std::max(options.height, 1)));
  if (layout_.stridedAlpha) {
    std::fputs("Quorlis WARN: Recording row stride not supported with alpha channel.\n", stderr);
  }
  if (!util::isCommandAvailable("ffmpeg")) {
    util::fail("Recording requires `ffmpeg` to be installed.");
  }
  // Throws on unacceptable settings, so it comes before the preview folder is created and the
  // process started.
  const std::vector<std::string> arguments = ffmpegArguments(options);
  if (!options.useWriteBuffer && options.previewEveryNthFrame > 0) {
    util::makeDirectories(ffmpegPreviewFolder(options.outputPath));
  }
  util::ChildStreams streams;
  streams.pipeInput = true;
  streams.output = util::ChildOutput::Pipe;
  streams.discardErrors = !options.verbose;
  try {
    child_ = std::make_unique<util::ChildProcess>(arguments, streams);
    open_ = true;
    if (options.useWriteBuffer) {
      writer_ = std::thread(&FfmpegRecordingPipeImpl::writeOutputFile, this);
      reader_ = std::thread(&FfmpegRecordingPipeImpl::readFfmpegOutput, this);
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and destroying a
    // joinable std::thread would terminate the program, so a partial start is undone here.
    shutdown();
    throw;
  }
}

FfmpegRecordingPipeImpl::~FfmpegRecordingPipeImpl() { shutdown(); }

void FfmpegRecordingPipeImpl::shutdown() {
  {
    // Taking the lock waits for a write in progress; later writes see open_ false and return, so
    // none uses the input descriptor after it is closed.
    std::lock_guard<std::mutex> lock(pipeMutex_);
    open_ = false;
  }
  // ffmpeg sees the end of its input, finishes the file and exits.
  if (child_) child_->closeInput();
  if (child_) {
    // The reader is still running during this wait and keeps emptying the output pipe, so ffmpeg
    // does not block on a full one while it finishes.
    const int status = child_->wait();
    // Quiet ffmpeg's refusals (a container that needs a seekable file, packets it cannot time)
    // would otherwise leave an empty video behind without a word.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::fprintf(stderr,
                   "Quorlis ERROR: ffmpeg failed (wait status %d) recording %s: the video may be "
                   "empty or incomplete. Set recorderFfmpegVerbose to see why.\n",
                   status, options_.outputPath.c_str());
    }
  }
  readerRunning_ = false;
  if (reader_.joinable()) {
    reader_.join();
  } else {
    // No reader (direct mode, or a start that failed between the two threads): nothing more will
    // enter the ring.
    finishBuffer();
  }
  if (child_) child_->closeOutput();
  // The writer leaves its loop only when done_ is set and the ring is empty, so it is joined after
  // the reader, which may still add bytes.
  if (writer_.joinable()) writer_.join();
}

// Expects pipeMutex_ held and pieces_ filled. A failure is only printed, so the caller carries on
// with the next frame.
void FfmpegRecordingPipeImpl::sendPieces() {
  // A write after ffmpeg has ended fails with EPIPE instead of ending the host process.
  util::BrokenPipeSignalSuppression suppression;
  if (!util::writeFully(child_->inputFd(), pieces_)) {
    std::fputs("Quorlis ERROR: Failed to write to ffmpeg stdin pipe.\n", stderr);
  }
}

void FfmpegRecordingPipeImpl::writeFrame(const std::uint8_t* frame) {
  std::lock_guard<std::mutex> lock(pipeMutex_);
  if (!open_ || !child_) return;
  const std::uint64_t width = static_cast<std::uint64_t>(options_.width);
  const std::uint64_t height = static_cast<std::uint64_t>(options_.height);
  const std::uint8_t* source = frame;
  if (layout_.dropAlpha) {
    // Copies three of every four bytes: pixel 2 moves from bytes 8-10 to bytes 6-8. The layout
    // asks for this only with packed rows, so no padding has to be skipped.
    for (std::uint64_t i = 0; i < width * height; ++i) {
      std::memcpy(&conversion_[3 * i], &frame[4 * i], 3);
    }
    source = conversion_.data();
  }
  // Uses the layout's pixel size, not the caller's: after dropping alpha, a row of 640 pixels has
  // 1920 bytes instead of 2560.
  const std::uint64_t rowBytes = width * layout_.bytesPerPixel;
  pieces_.clear();
  if (options_.rowStride <= 0) {
    pieces_.push_back({const_cast<std::uint8_t*>(source), rowBytes * height});
  } else {
    // The rows without the padding between them, in one gathered write.
    for (std::uint64_t row = 0; row < height; ++row) {
      pieces_.push_back({const_cast<std::uint8_t*>(source), rowBytes});
      source += options_.rowStride;
    }
  }
  sendPieces();
}

void FfmpegRecordingPipeImpl::writeData(const std::uint8_t* data, std::uint64_t size) {
  std::lock_guard<std::mutex> lock(pipeMutex_);
  if (!open_ || !child_) return;
  pieces_.clear();
  pieces_.push_back({const_cast<std::uint8_t*>(data), size});
  sendPieces();
}

double FfmpegRecordingPipeImpl::bufferFillRatio() const {
  if (!options_.useWriteBuffer) return 0.0;
  if (capacity_ == 0) return std::numeric_limits<double>::quiet_NaN();
  // A chunk counts as pending until its file write has returned. With 262144 bytes pending in a
  // ring of 1048576 the ratio is 0.25.
  return static_cast<double>(pending_.load()) / static_cast<double>(capacity_);
}

void FfmpegRecordingPipeImpl::finishBuffer() {
  {
    // Setting done_ under the lock keeps a thread from testing its condition, missing the change
    // and then sleeping through the notification. Both sides are woken because both conditions
    // test done_.
    std::lock_guard<std::mutex> lock(bufferMutex_);
    done_ = true;
  }
  spaceAvailable_.notify_all();
  dataAvailable_.notify_all();
}

void FfmpegRecordingPipeImpl::readFfmpegOutput() {
  std::vector<std::uint8_t> chunk(kChunkBytes);
  const int fd = child_->outputFd();
  while (readerRunning_) {
    const ssize_t count = read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    // Such a chunk could never fit, even into an empty ring, so waiting for space would not end;
    // it is discarded in either overflow mode.
    if (n > capacity_) {
      std::fprintf(stderr,
                   "Quorlis ERROR: ffmpegWriteBuffer is too small (%zu bytes). For "
                   "troubleshooting steps, refer to the user manual.\n",
                   static_cast<std::size_t>(capacity_));
      continue;
    }
    std::unique_lock<std::mutex> lock(bufferMutex_);
    if (n > capacity_ - pending_) {
      if (options_.dropOnOverflow) {
        lock.unlock();
        std::fputs(
            "Quorlis WARN: ffmpegWriteBuffer exceeded. Video file will be corrupted. For "
            "troubleshooting steps, refer to the user manual.\n",
            stderr);
        continue;
      }
      // done_ also ends the wait, because a writer that could not open its file never frees any
      // space.
      spaceAvailable_.wait(lock, [&] { return n <= capacity_ - pending_ || done_; });
    }
    // Once the buffer is finished, output is still read and thrown away, so ffmpeg does not stall
    // on a full pipe.
    if (done_) continue;
    // Splits a chunk that passes the end of the ring. With capacity 10, writePos_ 8 and n 5, 2
    // bytes go to the end, 3 to the start, and writePos_ becomes 3.
    const std::uint64_t first = std::min(n, capacity_ - writePos_);
    std::memcpy(ring_.get() + writePos_, chunk.data(), first);
    std::memcpy(ring_.get(), chunk.data() + first, n - first);
    writePos_ = (writePos_ + n) % capacity_;
    pending_ += n;
    lock.unlock();
    dataAvailable_.notify_one();
    if (hooks_.chunkStored) hooks_.chunkStored(n);
  }
  finishBuffer();
}

void FfmpegRecordingPipeImpl::writeOutputFile() {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(options_.outputPath.c_str(), "wb"));
  if (!file) {
    std::fprintf(stderr, "Quorlis ERROR: Failed to open output file: %s\n",
                 options_.outputPath.c_str());
    finishBuffer();
    return;
  }
  bool failed = false;
  for (;;) {
    std::unique_lock<std::mutex> lock(bufferMutex_);
    dataAvailable_.wait(lock, [&] { return pending_ > 0 || done_; });
    if (pending_ == 0) break;
    const std::uint64_t start = readPos_;
    // Takes one contiguous run: with capacity 10, readPos_ 8 and 5 bytes pending, the first pass
    // writes 2 bytes and the next 3 from the start.
    const std::uint64_t size = std::min({capacity_ - readPos_, kChunkBytes, pending_.load()});
    // The file write runs unlocked, so a slow disk does not keep the reader from storing chunks.
    // After a failed write the loop goes on emptying the ring, which keeps the reader and ffmpeg
    // moving.
    lock.unlock();
    if (hooks_.beforeFileWrite) hooks_.beforeFileWrite();
    // The reader does not touch these bytes while they count as pending.
    if (std::fwrite(ring_.get() + start, 1, size, file.get()) < size && !failed) {
      failed = true;
      std::fprintf(stderr, "Quorlis ERROR: Failed to write output file: %s\n",
                   options_.outputPath.c_str());
    }
    lock.lock();
    readPos_ = (readPos_ + size) % capacity_;
    pending_ -= size;
    lock.unlock();
    spaceAvailable_.notify_one();
  }
  // fclose flushes what stdio still holds, so a full disk may show up only here. release()
  // prevents a second close by the deleter.
  if (std::fclose(file.release()) != 0 && !failed) {
    std::fprintf(stderr, "Quorlis ERROR: Failed to write output file: %s\n",
                 options_.outputPath.c_str());
  }
}

}  // namespace recorder
