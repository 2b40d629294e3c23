// Recording throughput: the EuRoC excerpt's 752x480 grey stereo pairs, looped, written through
// the encoding video writer (default colour codec and the lossless codec, write-buffer mode) and
// the raw writer, against the same frames fed to bare ffmpeg children that run the same argument
// words and whose output is copied to a file. Prints frames per second, the ratio to bare ffmpeg
// and the caller's time per writeStereoFrames (median and 99th percentile).
//
// Usage: recording_bench [pairs]   (default 1000)

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <unistd.h>

#include "parameters/parameters.h"
#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_writer.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "util/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both the frame size handed to the writer and the byte count sent to the bare children come from
// these two constants, so main refuses an excerpt whose left images differ from them.
constexpr int kWidth = 752;
constexpr int kHeight = 480;
// Nominal rate passed to the encoders only; the loops never wait for it and feed frames as fast as
// the calls return.
constexpr double kFps = 20;

// One timed run. The seconds cover start-up and finishing as well as feeding, while
// callMilliseconds has one entry per stereo pair and covers feeding alone.
struct Run {
  std::string name;
  double seconds = 0;
  std::vector<double> callMilliseconds;
  // Counts single frames, so a pair can add 0, 1 or 2; the bare ffmpeg runs leave it at 0.
  int refused = 0;
  std::uintmax_t bytes = 0;
};

// Takes its own copy because it sorts, which leaves the caller's samples in call order.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank without interpolating: of 1000 samples, 0.5 gives index 500 and
  // 0.99 gives 989 (989.01 + 0.5, truncated).
  const std::size_t index = static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5);
  return values[index];
}

// Looks at the top level only; files in subfolders are not counted.
std::uintmax_t folderBytes(const std::string& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

Run throughWriter(const std::string& name, const recorder::VideoSettings& settings, bool raw,
                  const std::vector<std::array<cv::Mat, 2>>& pairs, int count) {
  test_support::TemporaryDirectory folder;
  Run run;
  run.name = name;
  // The clock starts before the writer is created and stops after it is destroyed, so frames still
  // buffered when the loop ends are paid for in the rate.
  const Clock::time_point start = Clock::now();
  {
    auto writer = recorder::createVideoWriter(folder.path(), settings, raw, false);
    for (int i = 0; i < count; ++i) {
      const std::array<cv::Mat, 2>& pair = pairs[static_cast<std::size_t>(i) % pairs.size()];
      const Clock::time_point before = Clock::now();
      const std::array<bool, 2> written = writer->writeStereoFrames(
          kWidth, kHeight, pair[0].data, pair[1].data, quorlis::ColorFormat::GRAY, kFps);
      run.callMilliseconds.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      // A refused frame still counts in the frames per second, so read that rate together with
      // this number.
      run.refused += !written[0] + !written[1];
    }
  }  // the videos are complete once the writer is gone
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.bytes = folderBytes(folder.path());
  return run;
}

// Copies a child's output into a file until it ends.
void drain(int fd, const std::string& path) {
  // If the file can't be opened, the loop still reads and discards; otherwise the child would
  // block on a full pipe and the feeding loop with it.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    // Zero means the child has closed its output; a read error other than an interruption ends the
    // copy too.
    if (count <= 0) break;
    if (file) std::fwrite(buffer.data(), 1, static_cast<std::size_t>(count), file);
  }
  if (file) std::fclose(file);
}

// Baseline for throughWriter: the same pairs in the same order, timed over the same span from
// process start to finished files.
Run throughBareFfmpeg(const std::string& name, const recorder::FfmpegRecordingPipe::Options& options,
                      const std::vector<std::array<cv::Mat, 2>>& pairs, int count) {
  test_support::TemporaryDirectory folder;
  const std::vector<std::string> arguments = recorder::ffmpegArguments(options);
  util::ChildStreams streams;
  streams.pipeInput = true;
  streams.output = util::ChildOutput::Pipe;
  streams.discardErrors = true;
  Run run;
  run.name = name;
  const Clock::time_point start = Clock::now();
  {
    util::ChildProcess left(arguments, streams);
    util::ChildProcess right(arguments, streams);
    // Both drains must run before the first frame is written. A child whose output pipe is full
    // stops reading its input, and writeFully would then wait forever.
    std::thread leftDrain(drain, left.outputFd(), folder / "left.mkv");
    std::thread rightDrain(drain, right.outputFd(), folder / "right.mkv");
    // One byte per grey pixel: 752 * 480 = 360960 bytes, written in one piece, which relies on
    // main's check that the rows are contiguous.
    const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight;
    for (int i = 0; i < count; ++i) {
      const std::array<cv::Mat, 2>& pair = pairs[static_cast<std::size_t>(i) % pairs.size()];
      const Clock::time_point before = Clock::now();
      util::writeFully(left.inputFd(), pair[0].data, frameBytes);
      util::writeFully(right.inputFd(), pair[1].data, frameBytes);
      run.callMilliseconds.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    // End of input is what makes ffmpeg finish its file and exit. Joining before this would hang,
    // as the drains wait for the output to end.
    left.closeInput();
    right.closeInput();
    leftDrain.join();
    rightDrain.join();
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.bytes = folderBytes(folder.path());
  return run;
}

// The options the encoding writer gives a grey colour stream of the excerpt.
recorder::FfmpegRecordingPipe::Options streamOptions(const recorder::VideoSettings& settings) {
  recorder::FfmpegRecordingPipe::Options options;
  options.fps = kFps;
  options.width = kWidth;
  options.height = kHeight;
  options.bytesPerPixel = 1;
  options.inputPixelFormat = "gray";
  options.inputFormat = "rawvideo";
  // The default settings may leave the format empty, which becomes yuv420p here; the lossless run
  // sets gray and keeps it.
  options.outputPixelFormat = settings.outputPixelFormat.empty() ? "yuv420p"
                                                                 : settings.outputPixelFormat;
  options.container = "matroska";
  options.codec = settings.colorCodec;
  options.useWriteBuffer = true;
  options.writeBufferBytes = settings.writeBufferBytes;
  return options;
}

// A null bare marks a run without a baseline. Otherwise the ratio is bare time over run time: 10 s
// bare against 12.5 s gives 0.80.
void print(const Run& run, int frames, const Run* bare) {
  const double fps = frames / run.seconds;
  std::printf("%-34s %8.1f frames/s", run.name.c_str(), fps);
  if (bare) {
    std::printf("  %5.2f of bare", fps / (frames / bare->seconds));
  } else {
    // Pads to the 15 characters of the ratio column so that the following figures line up.
    std::printf("  %13s", "");
  }
  std::printf("  per pair: median %7.3f ms, p99 %7.3f ms  refused %d  %8.1f MB\n",
              percentile(run.callMilliseconds, 0.5), percentile(run.callMilliseconds, 0.99),
              run.refused, run.bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairCount = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (!std::filesystem::exists(test_support::sharedDataPath("euroc-v101-excerpt"))) {
    std::printf("recording_bench: %s is absent\n",
                test_support::sharedDataPath("euroc-v101-excerpt").c_str());
    return 1;
  }
  const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  std::vector<std::array<cv::Mat, 2>> pairs;
  for (std::size_t i = 0; i < excerpt.frameStamps.size(); ++i) {
    std::array<cv::Mat, 2> pair = excerpt.images(i);
    // Frames are passed on as bare data pointers without a row stride, so padded rows would shift
    // the picture.
    if (pair[0].cols != kWidth || pair[0].rows != kHeight || !pair[0].isContinuous() ||
        !pair[1].isContinuous()) {
      std::printf("recording_bench: frame %zu is not a packed %dx%d grey pair\n", i, kWidth,
                  kHeight);
      return 1;
    }
    pairs.push_back(pair);
  }
  // Rates count single images, two per pair: 1000 pairs are 2000 frames.
  const int frames = 2 * pairCount;
  std::printf("%d stereo pairs of %dx%d grey frames (%zu distinct), %d frames per run\n",
              pairCount, kWidth, kHeight, pairs.size(), frames);

  const recorder::VideoSettings defaults = recorder::videoSettings(odometry::Parameters());
  recorder::VideoSettings lossless = defaults;
  // The codec meant for depth serves as the colour codec here, and gray output avoids a conversion
  // to yuv420p.
  lossless.colorCodec = defaults.depthCodec;
  lossless.outputPixelFormat = "gray";

  for (const auto& [label, settings] :
       {std::make_pair(std::string("default codec"), defaults),
        std::make_pair(std::string("lossless codec"), lossless)}) {
    // Runs before the writer because its time is the denominator of the writer's ratio; both use
    // the same settings.
    const Run bare = throughBareFfmpeg("bare ffmpeg, " + label, streamOptions(settings), pairs,
                                       pairCount);
    const Run writer =
        throughWriter("BufferedVideoWriter, " + label, settings, false, pairs, pairCount);
    print(bare, frames, nullptr);
    print(writer, frames, &bare);
  }
  // No ffmpeg run corresponds to raw output, so this line is printed without a ratio.
  print(throughWriter("RawVideoWriter", defaults, true, pairs, pairCount), frames, nullptr);
  return 0;
}
