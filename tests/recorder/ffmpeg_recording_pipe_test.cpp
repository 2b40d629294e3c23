/*
 * Records generated frames through real ffmpeg processes and inspects the resulting files by
 * probing or decoding them. The usual path is options, a pipe, some writeFrame calls, then
 * destroying the pipe; the file is looked at after that last step, because ffmpeg finishes the
 * video during it. Standard error is captured around many of these runs, so that messages are
 * checked along with the video. Several write buffer tests hold back the thread that writes the
 * file, to fill the ring on purpose and watch either dropped chunks or a blocked caller.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "parameters/parameters.h"
#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/internal/ffmpeg_recording_pipe_impl.h"
#include "recorder/video_writer.h"
#include "tests/recorder/video_files.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using recorder::FfmpegRecordingPipe;
using recorder::FfmpegRecordingPipeImpl;
using recorder_test::decodeVideo;
using recorder_test::finishWithin;
using recorder_test::patternFrame;
using recorder_test::probeVideo;
using test_support::errorOf;
using test_support::TemporaryDirectory;
using test_support::WorkingDirectory;

// Codecs and buffer size are taken from default-constructed parameters, so the tests follow when
// those defaults change.
const recorder::VideoSettings kDefaults = recorder::videoSettings(odometry::Parameters());

// An input layout, the lossless output pixel format it is recorded in, and the packed layout the
// video decodes back to bit for bit (the first `decodedBytes` bytes of every input pixel).
struct LosslessFormat {
  const char* input;
  int bytesPerPixel;
  const char* output;
  const char* decoded;
  int decodedBytes;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const LosslessFormat& c, std::ostream* os) {
  *os << c.input << " to " << c.output;
}

// Each pair has to keep the compared bytes exactly. The 4-byte formats compare 3 bytes because
// alpha isn't recorded, and yuyv422 fits yuv422p because both halve the colour samples
// horizontally only. The gray entry must stay first: grayOptions takes it by index.
const LosslessFormat kFormats[] = {
    {"gray", 1, "gray", "gray", 1},
    {"rgb24", 3, "rgb24", "rgb24", 3},
    {"rgb32", 4, "rgb24", "rgb24", 3},
    {"bgr24", 3, "rgb24", "bgr24", 3},
    {"bgr32", 4, "rgb24", "bgr24", 3},
    {"gray16le", 2, "gray16le", "gray16le", 2},
    {"yuyv422", 2, "yuv422p", "yuyv422", 2},
};

// Both sizes are even, which the output formats with halved colour samples need. 30 frames at 30
// fps make one second of video, and the probes below expect `64,40,30` for width, height and frame
// count.
constexpr int kWidth = 64;
constexpr int kHeight = 40;
constexpr int kFrames = 30;

FfmpegRecordingPipe::Options losslessOptions(const LosslessFormat& format, bool writeBuffer,
                                             int rowStride, const std::string& path) {
  FfmpegRecordingPipe::Options options;
  options.fps = 30;
  options.width = kWidth;
  options.height = kHeight;
  options.rowStride = rowStride;
  options.bytesPerPixel = static_cast<std::uint64_t>(format.bytesPerPixel);
  options.inputPixelFormat = format.input;
  options.inputFormat = "rawvideo";
  options.outputPixelFormat = format.output;
  options.container = "matroska";
  // The bit-for-bit comparison holds only as long as the default depth codec is lossless.
  options.codec = kDefaults.depthCodec;
  options.outputPath = path;
  options.useWriteBuffer = writeBuffer;
  options.writeBufferBytes = kDefaults.writeBufferBytes;
  return options;
}

// The packed pixels a frame should decode to.
std::string expectedPixels(const std::vector<std::uint8_t>& frame, const LosslessFormat& format,
                           int stride) {
  // Start of row y is y * step, padding included. For rgb32 with a stride of 280, pixel x=1, y=2
  // begins at 2 * 280 + 1 * 4 = 564.
  const int step = stride > 0 ? stride : kWidth * format.bytesPerPixel;
  std::string pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* pixel = &frame[static_cast<std::size_t>(y * step + x * format.bytesPerPixel)];
      // Takes the leading bytes of the pixel and leaves the rest out: 3 of 4 for rgb32, so a frame
      // gives 64 * 40 * 3 = 7680 bytes. Row padding is never reached, as x stops at the width.
      pixels.append(reinterpret_cast<const char*>(pixel), format.decodedBytes);
    }
  }
  return pixels;
}

using PipeCase = std::tuple<LosslessFormat, bool, bool>;  // format, write buffer, row stride

// 7 formats, with and without write buffer, packed and strided, make 28 cases.
class LosslessRecording : public testing::TestWithParam<PipeCase> {};

TEST_P(LosslessRecording, DecodesToTheFramesBitForBit) {
  const auto& [format, writeBuffer, strided] = GetParam();
  // 24 bytes of padding per row: 88 bytes for gray, 280 for rgb32. Zero means packed.
  const int stride = strided ? kWidth * format.bytesPerPixel + 24 : 0;
  TemporaryDirectory dir;
  const std::string path = dir / "data.mkv";
  std::string expected;
  {
    // Capturing begins before the pipe exists and ends after it is gone, so messages from start-up
    // and shutdown are compared as well.
    testing::internal::CaptureStderr();
    auto pipe = FfmpegRecordingPipe::create(losslessOptions(format, writeBuffer, stride, path));
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<std::uint8_t> frame =
          patternFrame(kWidth, kHeight, format.bytesPerPixel, stride, i);
      pipe->writeFrame(frame.data());
      expected += expectedPixels(frame, format, stride);
    }
    // Has to come before the file is probed: ffmpeg writes the end of the video once its input is
    // closed.
    pipe.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // A stride together with a 4-byte format is recorded all the same, with one warning for the
    // whole recording and not one per frame.
    const bool alphaWithStride = strided && format.bytesPerPixel == 4;
    EXPECT_EQ(warnings, alphaWithStride
                            ? "Quorlis WARN: Recording row stride not supported with alpha channel.\n"
                            : "");
  }
  EXPECT_EQ(probeVideo(path), "64,40,30");
  const std::string decoded = decodeVideo(path, format.decoded);
  // Sizes come first, so a lost frame shows up as a number. The contents are compared inside
  // EXPECT_TRUE because EXPECT_EQ would print both binary strings on a mismatch, 230400 bytes each
  // for rgb24.
  ASSERT_EQ(decoded.size(), expected.size());
  EXPECT_TRUE(decoded == expected) << "decoded pixels differ";
}

// GoogleTest wants unique names of letters, digits and underscores, hence no blanks or dashes:
// `rgb32_buffered_strided`.
std::string caseName(const testing::TestParamInfo<PipeCase>& info) {
  const auto& [format, writeBuffer, strided] = info.param;
  return std::string(format.input) + (writeBuffer ? "_buffered" : "_direct") +
         (strided ? "_strided" : "_packed");
}

// The generators must stand in the order of PipeCase: format, write buffer, stride.
INSTANTIATE_TEST_SUITE_P(EveryInputFormat, LosslessRecording,
                         testing::Combine(testing::ValuesIn(kFormats), testing::Bool(),
                                          testing::Bool()),
                         caseName);

// Swaps the depth codec for the default colour codec and yuv420p. The tests built on it check size
// and frame count, not pixel values.
FfmpegRecordingPipe::Options grayOptions(const std::string& path, bool writeBuffer) {
  FfmpegRecordingPipe::Options options = losslessOptions(kFormats[0], writeBuffer, 0, path);
  options.codec = kDefaults.colorCodec;
  options.outputPixelFormat = "yuv420p";
  return options;
}

TEST(FfmpegRecordingPipe, DefaultColourCodecInBothModes) {
  TemporaryDirectory dir;
  for (bool writeBuffer : {false, true}) {
    // A name per mode keeps the second probe from passing on the file of the first.
    const std::string path = dir / (writeBuffer ? "buffered.mkv" : "direct.mkv");
    auto pipe = FfmpegRecordingPipe::create(grayOptions(path, writeBuffer));
    for (int i = 0; i < kFrames; ++i) {
      // The temporary frame lives until the end of this statement, so its pointer must not be used
      // after writeFrame returns.
      pipe->writeFrame(patternFrame(kWidth, kHeight, 1, 0, i).data());
    }
    EXPECT_EQ(pipe->bufferFillRatio() >= 0 && pipe->bufferFillRatio() <= 1, true);
    pipe.reset();
    EXPECT_EQ(probeVideo(path), "64,40,30") << path;
  }
}

// A raw H.264 stream has no time stamps; its B-frames (shown after later frames) get none from
// ffmpeg either, and a transport stream refuses packets without them: with B-frames the file used
// to stay empty. Every frame arrives, in the order a decoder of the source shows them.
TEST(FfmpegRecordingPipe, EncodedStreamIsCopiedIntoATransportStream) {
  for (const char* bFrames : {"0", "3"}) {
    SCOPED_TRACE(std::string("B-frames: ") + bFrames);
    TemporaryDirectory dir;
    const std::string source = dir / "source.h264";
    // Makes a 12-frame source of 96x64 whose number of consecutive B-frames is capped by `-bf`; 0
    // gives the simple case without reordering.
    util::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25",
                      "-frames:v", "12", "-c:v", "libx264", "-bf", bFrames, "-f", "h264", source});
    const std::string bytes = util::readFile(source);
    ASSERT_FALSE(bytes.empty());

    FfmpegRecordingPipe::Options options;
    options.width = 96;  // ignored for an encoded stream
    options.height = 64;
    options.inputFormat = "h264";
    options.container = "mpegts";
    options.outputPath = dir / "data.ts";
    options.useWriteBuffer = true;
    options.writeBufferBytes = kDefaults.writeBufferBytes;
    testing::internal::CaptureStderr();
    auto pipe = FfmpegRecordingPipe::create(options);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Pieces of 1000 bytes pay no regard to where a frame begins, so ffmpeg has to find the
    // borders itself. The last piece is shorter: 2500 bytes go out as 1000, 1000 and 500.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
      pipe->writeData(data + at, std::min<std::size_t>(1000, bytes.size() - at));
    }
    pipe.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(probeVideo(dir / "data.ts"), "96,64,12");
    // Decoded frame after frame as the replay reads a video (frames keep their time stamps).
    const auto decoded = [](const std::string& path) {
      // `-vsync 0` passes frames on as they are; otherwise ffmpeg might repeat or drop some to
      // even out the rate, and the count would say nothing about the recording.
      return util::runCommand({"ffmpeg", "-v", "error", "-i", "file:" + path, "-f", "rawvideo",
                               "-vsync", "0", "-pix_fmt", "gray", "-"});
    };
    const std::string frames = decoded(dir / "data.ts");
    EXPECT_EQ(frames.size(), 12u * 96 * 64);
    // Source and recording go through the same decoder command, so a difference comes from the
    // copying, for instance a lost or reordered frame.
    EXPECT_TRUE(frames == decoded(source)) << "frames differ from the source's";
  }
}

// The MP4 and MOV muxers need a file they can go back in; on the write buffer's pipe they wrote
// nothing, and every container must give a whole video in both modes.
TEST(FfmpegRecordingPipe, EveryContainerGivesAWholeVideoInBothModes) {
  TemporaryDirectory dir;
  const struct {
    const char* container;
    const char* extension;
  } containers[] = {{"mp4", ".mp4"}, {"mov", ".mov"}, {"matroska", ".mkv"}, {"mpegts", ".ts"}};
  for (const auto& [container, extension] : containers) {
    for (bool writeBuffer : {true, false}) {
      // Container and mode are both part of the name, as in `mp4_buffered.mp4`, so no run can pass
      // on the file of another.
      const std::string path =
          dir / (std::string(container) + (writeBuffer ? "_buffered" : "_direct") + extension);
      SCOPED_TRACE(path);
      FfmpegRecordingPipe::Options options = grayOptions(path, writeBuffer);
      options.container = container;
      testing::internal::CaptureStderr();
      auto pipe = FfmpegRecordingPipe::create(options);
      for (int i = 0; i < kFrames; ++i) {
        pipe->writeFrame(patternFrame(kWidth, kHeight, 1, 0, i).data());
      }
      pipe.reset();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(probeVideo(path), "64,40,30");
    }
  }
}

// An ffmpeg that gives up says nothing at its quiet log level: the recorder does, naming the file.
TEST(FfmpegRecordingPipe, AFailingFfmpegIsReported) {
  TemporaryDirectory dir;
  FfmpegRecordingPipe::Options options = grayOptions(dir / "data.mkv", true);
  // Made of allowed characters only, so it gets past the check of the settings and ffmpeg itself
  // has to reject it.
  options.codec = "no_such_codec";
  testing::internal::CaptureStderr();
  auto pipe = FfmpegRecordingPipe::create(options);
  for (int i = 0; i < 3; ++i) pipe->writeFrame(patternFrame(kWidth, kHeight, 1, 0, i).data());
  pipe.reset();
  const std::string errors = testing::internal::GetCapturedStderr();
  // The text is searched and not compared whole: whether a write also fails depends on how soon
  // ffmpeg ends, and the status number is left open.
  EXPECT_NE(errors.find("Quorlis ERROR: ffmpeg failed (wait status "), std::string::npos) << errors;
  EXPECT_NE(errors.find("recording " + dir / "data.mkv" + ": the video may be empty"),
            std::string::npos)
      << errors;
}

TEST(FfmpegRecordingPipe, PreviewImagesInDirectMode) {
  TemporaryDirectory dir;
  FfmpegRecordingPipe::Options options = grayOptions(dir / "data.mkv", false);
  // Of frames 0 to 29 this picks 0, 10 and 20. ffmpeg numbers images from 1, which gives 00000001
  // to 00000003, and half of 64x40 is 32x20.
  options.previewEveryNthFrame = 10;
  options.previewScale = 0.5;
  auto pipe = FfmpegRecordingPipe::create(options);
  // The folder has to be there before the first image, because ffmpeg doesn't create folders for
  // its output.
  EXPECT_TRUE(util::isDirectory(dir / "data_preview"));
  for (int i = 0; i < kFrames; ++i) pipe->writeFrame(patternFrame(kWidth, kHeight, 1, 0, i).data());
  pipe.reset();
  EXPECT_EQ(probeVideo(dir / "data.mkv"), "64,40,30");
  for (const char* image : {"00000001.png", "00000002.png", "00000003.png"}) {
    EXPECT_EQ(probeVideo(dir / (std::string("data_preview/") + image)), "32,20,1") << image;
  }
  EXPECT_FALSE(util::fileExists(dir / "data_preview/00000004.png"));
}

TEST(FfmpegRecordingPipe, HostileFolderNamesReachFfmpegUnchanged) {
  TemporaryDirectory dir;
  // Makes the relative names resolve inside the temporary folder, where a file made by a stray
  // `touch` would also appear.
  WorkingDirectory inside(dir.path());
  // Quotes and shell syntax; a relative folder whose name ffmpeg would take for an option.
  for (const std::string& name : {std::string("rec a'b\"c $(touch canary) `touch canary2` \\x"),
                                  std::string("-rec"), std::string("-y")}) {
    SCOPED_TRACE(name);
    // A name with a leading dash stays relative, since an absolute path would hide the dash behind
    // a slash.
    const std::string folder = name[0] == '-' ? name : dir / name;
    ASSERT_TRUE(util::makeDirectories(folder));
    for (bool writeBuffer : {false, true}) {
      const std::string file = writeBuffer ? "/buffered.mkv" : "/direct.mkv";
      FfmpegRecordingPipe::Options options = grayOptions(folder + file, writeBuffer);
      // Previews go with direct mode only. Every second of 5 frames means 0, 2 and 4, hence the
      // third image checked below.
      options.previewEveryNthFrame = writeBuffer ? 0 : 2;
      auto pipe = FfmpegRecordingPipe::create(options);
      for (int i = 0; i < 5; ++i) pipe->writeFrame(patternFrame(kWidth, kHeight, 1, 0, i).data());
      pipe.reset();
      EXPECT_EQ(probeVideo(dir / (name + file)), "64,40,5") << file;
    }
    EXPECT_TRUE(util::fileExists(dir / (name + "/direct_preview/00000003.png")));
    // These files would exist if a shell had run the commands written in the folder name.
    EXPECT_FALSE(util::fileExists(dir / (name + "/canary")));
  }
  EXPECT_FALSE(util::fileExists("canary"));
  EXPECT_FALSE(util::fileExists("canary2"));
}

TEST(FfmpegRecordingPipe, HostileCodecIsRefusedBeforeAnythingStarts) {
  TemporaryDirectory dir;
  WorkingDirectory inside(dir.path());
  FfmpegRecordingPipe::Options options = grayOptions(dir / "data.mkv", true);
  options.codec = "libx264 -preset ultrafast; touch canary";
  EXPECT_EQ(errorOf([&] { FfmpegRecordingPipe::create(options); }),
            "Quorlis error: the ffmpeg setting codec `libx264 -preset ultrafast; touch canary` "
            "may hold only words of the characters [A-Za-z0-9_.:=+-] separated by blanks");
  EXPECT_FALSE(util::fileExists("canary"));
  // The refusal comes before the output file is opened, so not even an empty one is left behind.
  EXPECT_FALSE(util::fileExists(dir / "data.mkv"));
}

TEST(FfmpegRecordingPipe, RefusesToStartWithoutFfmpeg) {
  TemporaryDirectory dir;
  const std::string path = std::getenv("PATH");
  // The temporary folder is empty, so no ffmpeg can be found through it. PATH belongs to the whole
  // process and is put back before the result is checked, or later tests would find no ffmpeg
  // either.
  setenv("PATH", dir.path().c_str(), 1);
  const std::string error =
      errorOf([&] { FfmpegRecordingPipe::create(grayOptions(dir / "data.mkv", true)); });
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(error, "Quorlis error: Recording requires `ffmpeg` to be installed.");
}

TEST(FfmpegRecordingPipe, NegativeFrameSizeIsRefused) {
  TemporaryDirectory dir;
  FfmpegRecordingPipe::Options options = grayOptions(dir / "data.mkv", true);
  options.height = -40;
  // Asks for std::invalid_argument by type, where the other refusals are checked by their text
  // alone.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { FfmpegRecordingPipe::create(options); }),
            "Quorlis error: recording frame size 64x-40 is negative");
}

TEST(FfmpegRecordingPipe, PreviewInWriteBufferModeStartsNoProcess) {
  TemporaryDirectory dir;
  FfmpegRecordingPipe::Options options = grayOptions(dir / "data.mkv", true);
  options.previewEveryNthFrame = 1;
  EXPECT_EQ(errorOf([&] { FfmpegRecordingPipe::create(options); }),
            "Quorlis error: Preview generation is not supported in when using write buffer with "
            "ffmpeg.");
  // The refusal has to come before the preview folder is made, not after.
  EXPECT_FALSE(util::isDirectory(dir / "data_preview"));
}

TEST(FfmpegRecordingPipe, SurvivesFfmpegEndingMidStream) {
  // A native host keeps SIGPIPE at its default, which would end the process.
  struct sigaction previous;
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  // The old handling is saved here and restored after the pipe is gone, as it applies to the whole
  // process.
  sigaction(SIGPIPE, &defaults, &previous);
  TemporaryDirectory dir;
  FfmpegRecordingPipe::Options options = grayOptions(dir / "data.mkv", true);
  options.width = 320;  // larger than the stdio buffer: every frame reaches the pipe at once
  options.height = 240;
  // Built as the implementation class because the test needs childPid().
  auto pipe = std::make_unique<FfmpegRecordingPipeImpl>(options);
  const std::vector<std::uint8_t> frame = patternFrame(320, 240, 1, 0, 0);
  for (int i = 0; i < 3; ++i) pipe->writeFrame(frame.data());
  ASSERT_EQ(kill(pipe->childPid(), SIGKILL), 0);
  // The killed child stays a zombie until the pipe waits for it.
  for (int i = 0; i < 500; ++i) {
    // In /proc the state letter follows the command name in parentheses, as in `123 (ffmpeg) Z`.
    // The loop waits at most 500 * 10 ms = 5 s. A zombie has closed its end of the pipe, so from
    // then on each write fails for certain.
    const std::string stat = util::readFile("/proc/" + std::to_string(pipe->childPid()) + "/stat");
    if (stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) pipe->writeFrame(frame.data());
  pipe.reset();
  const std::string errors = testing::internal::GetCapturedStderr();
  sigaction(SIGPIPE, &previous, nullptr);
  // Each write fails; once ffmpeg has been waited for, its end is reported too.
  EXPECT_EQ(errors,
            "Quorlis ERROR: Failed to write to ffmpeg stdin pipe.\n"
            "Quorlis ERROR: Failed to write to ffmpeg stdin pipe.\n"
            "Quorlis ERROR: Failed to write to ffmpeg stdin pipe.\n"
            "Quorlis ERROR: ffmpeg failed (wait status 9) recording " +
                dir / "data.mkv" +
                ": the video may be empty or incomplete. Set recorderFfmpegVerbose to see why.\n");
}

TEST(FfmpegRecordingPipe, DestroyedWithoutFramesFinishesCleanly) {
  TemporaryDirectory dir;
  for (bool writeBuffer : {false, true}) {
    auto pipe = FfmpegRecordingPipe::create(grayOptions(dir / "empty.mkv", writeBuffer));
    // With no frame written, ffmpeg sees its input end at once. Neither the file nor the messages
    // are checked, just that destruction comes to an end in both modes.
    finishWithin(10s, "destroying an unused pipe", [&] { pipe.reset(); });
  }
}

TEST(FfmpegRecordingPipe, FileFailuresAreReportedOnceAndRecordingGoesOn) {
  TemporaryDirectory dir;
  const std::vector<std::uint8_t> frame = patternFrame(kWidth, kHeight, 1, 0, 0);
  struct Failure {
    std::string path;
    std::string expected;
  };
  // /dev/full can be opened but refuses every write, while the second path fails on opening
  // because its folder doesn't exist. This covers both places where the error can arise.
  const Failure failures[] = {
      {"/dev/full", "Quorlis ERROR: Failed to write output file: /dev/full\n"},
      {dir / "missing/data.mkv",
       "Quorlis ERROR: Failed to open output file: " + (dir / "missing/data.mkv") + "\n"},
  };
  for (const Failure& failure : failures) {
    testing::internal::CaptureStderr();
    auto pipe = FfmpegRecordingPipe::create(grayOptions(failure.path, true));
    for (int i = 0; i < kFrames; ++i) pipe->writeFrame(frame.data());
    finishWithin(10s, "destroying a pipe whose file failed", [&] { pipe.reset(); });
    // Equality means one line for 30 frames, and also no report of a failed ffmpeg: its output
    // must still be taken off the pipe after the file has failed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failure.expected);
  }
}

// Frames that ffmpeg stores uncompressed, so that the encoded output is as large as the input and
// fills a small ring quickly.
FfmpegRecordingPipe::Options uncompressedOptions(const std::string& path, bool dropOnOverflow,
                                                 std::uint64_t ringBytes) {
  FfmpegRecordingPipe::Options options = grayOptions(path, true);
  // 320 * 240 gray pixels are 76800 bytes a frame, so a ring of 262144 bytes holds a little over
  // three of the 30 frames.
  options.width = 320;
  options.height = 240;
  options.codec = "rawvideo";
  options.outputPixelFormat = "gray";
  options.writeBufferBytes = ringBytes;
  options.dropOnOverflow = dropOnOverflow;
  return options;
}

// Holds the pipe's writer thread before each file write until released.
class WriterStall {
 public:
  recorder::FfmpegPipeHooks hooks() {
    recorder::FfmpegPipeHooks hooks;
    hooks.beforeFileWrite = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is tested before waiting, so a release() that came earlier isn't missed and
      // later writes pass straight through.
      released_.wait(lock, [this] { return !stalled_; });
    };
    hooks.chunkStored = [this](std::uint64_t bytes) { stored_ += bytes; };
    return hooks;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Changed under the mutex: otherwise the writer could test the flag, miss the notification
      // and then sleep for good.
      stalled_ = false;
    }
    released_.notify_all();
  }
  std::uint64_t storedBytes() const { return stored_; }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool stalled_ = true;
  // Atomic because the hook may add to it on a thread of the pipe while the test reads it.
  std::atomic<std::uint64_t> stored_{0};
};

constexpr std::uint64_t kSmallRing = 256 * 1024;

TEST(FfmpegWriteBuffer, OverflowDropsChunksAndRecordingGoesOn) {
  TemporaryDirectory dir;
  const std::string path = dir / "data.mkv";
  WriterStall stall;
  testing::internal::CaptureStderr();
  // With dropping on, the caller must never wait: 30 frames, 2304000 bytes, go towards a ring of
  // 262144 bytes that isn't being emptied.
  auto pipe = std::make_unique<FfmpegRecordingPipeImpl>(uncompressedOptions(path, true, kSmallRing),
                                                        stall.hooks());
  finishWithin(10s, "writing frames while the disk is stalled", [&] {
    for (int i = 0; i < kFrames; ++i) pipe->writeFrame(patternFrame(320, 240, 1, 0, i).data());
  });
  // Destruction starts while the writer is still stalled; the disk comes back later.
  std::thread disk([&] {
    // The delay gives the destructor time to reach its wait for the stalled writer before that
    // writer is let go.
    std::this_thread::sleep_for(300ms);
    stall.release();
  });
  finishWithin(10s, "destroying the pipe", [&] { pipe.reset(); });
  disk.join();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Quorlis WARN: ffmpegWriteBuffer exceeded. Video file will be corrupted. "
                          "For troubleshooting steps, refer to the user manual.\n"),
            std::string::npos);
  EXPECT_GT(stall.storedBytes(), 0u);
  // Nothing leaves the ring during the stall, so no more than one ring of data can have been
  // accepted in that time.
  EXPECT_LE(stall.storedBytes(), kSmallRing);
  // What was accepted is written in full, even during destruction, and dropped chunks leave
  // nothing in the file.
  EXPECT_EQ(std::filesystem::file_size(path), stall.storedBytes());
}

TEST(FfmpegWriteBuffer, WithoutDroppingBackPressureReachesTheCaller) {
  TemporaryDirectory dir;
  const std::string path = dir / "data.mkv";
  WriterStall stall;
  testing::internal::CaptureStderr();
  auto pipe = std::make_unique<FfmpegRecordingPipeImpl>(
      uncompressedOptions(path, false, kSmallRing), stall.hooks());
  // Counts the frames whose writeFrame has returned; a frame stuck in the call isn't included.
  std::atomic<int> written{0};
  std::thread camera([&] {
    for (int i = 0; i < kFrames; ++i) {
      pipe->writeFrame(patternFrame(320, 240, 1, 0, i).data());
      ++written;
    }
  });
  // The ring fills up to the last chunk that fits, then ffmpeg and the camera thread wait.
  for (int i = 0; i < 500 && pipe->bufferFillRatio() <= 0.7; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  // EXPECT and not ASSERT up to the join: leaving the test early would destroy a running
  // std::thread, which ends the process.
  EXPECT_GT(pipe->bufferFillRatio(), 0.7);
  EXPECT_LT(written.load(), kFrames) << "writeFrame did not block while the disk was stalled";
  stall.release();
  // The camera thread uses the pipe, so it has to be finished before the pipe is destroyed.
  finishWithin(10s, "the blocked camera thread", [&] { camera.join(); });
  finishWithin(10s, "destroying the pipe", [&] { pipe.reset(); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::filesystem::file_size(path), stall.storedBytes());
  // All 30 frames are there: waiting costs time but loses nothing, in contrast to the dropping
  // mode.
  EXPECT_EQ(probeVideo(path), "320,240,30");
}

TEST(FfmpegWriteBuffer, EmptyRingTakesNothing) {
  TemporaryDirectory dir;
  const std::string path = dir / "data.mkv";
  testing::internal::CaptureStderr();
  auto pipe = FfmpegRecordingPipe::create(uncompressedOptions(path, true, 0));
  // The fill is a share of the ring size, and 0 of 0 bytes is not a number.
  EXPECT_TRUE(std::isnan(pipe->bufferFillRatio()));
  for (int i = 0; i < 3; ++i) pipe->writeFrame(patternFrame(320, 240, 1, 0, i).data());
  finishWithin(10s, "destroying the pipe", [&] { pipe.reset(); });
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Quorlis ERROR: ffmpegWriteBuffer is too small (0 bytes). For "
                        "troubleshooting steps, refer to the user manual.\n"),
            std::string::npos);
  // The file is created all the same but stays empty, since no chunk fits into a ring of 0 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FfmpegWriteBuffer, DirectModeHasNoFill) {
  TemporaryDirectory dir;
  auto pipe = FfmpegRecordingPipe::create(grayOptions(dir / "data.mkv", false));
  // Without a ring the ratio is a plain 0, unlike the NaN of a ring of size 0.
  EXPECT_EQ(pipe->bufferFillRatio(), 0.0);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer by this macro, Clang through __has_feature. That query sits in an
// #if of its own because a compiler without __has_feature couldn't parse it.
#define QUORLIS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIS_ADDRESS_SANITIZER 1
#endif
#endif

TEST(FfmpegWriteBuffer, UnallocatableRingNamesItsSize) {
#ifdef QUORLIS_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer aborts on an impossible allocation";
#else
  TemporaryDirectory dir;
  EXPECT_EQ(errorOf([&] {
              // 1 << 62 is the 4611686018427387904 in the message, far more than any address space
              // offers, so the allocation fails at once and without using up memory.
              FfmpegRecordingPipe::create(uncompressedOptions(dir / "data.mkv", true, 1ull << 62));
            }),
            "Quorlis error: cannot allocate the ffmpegWriteBuffer of 4611686018427387904 bytes");
#endif
}

}  // namespace
