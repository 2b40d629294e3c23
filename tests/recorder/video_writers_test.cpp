/*
 * Checks how images become video streams: which pipe options a format gets, which images are
 * written, skipped or refused, and what the caller is told. The ffmpeg tests run a real
 * BufferedVideoWriter on fake pipes; a shared PipeLog carries each pipe's options and frame counts
 * back to the test, and fill ratios from the test to the pipes. The raw tests write real files
 * into a temporary folder and must destroy the writer before they read the metadata, which is
 * written at that point. The remaining tests pin file names, the settings taken from the
 * parameters and the names of the color formats.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "recorder/color_format_names.h"
#include "recorder/internal/video_writers.h"
#include "recorder/video_metadata_writer.h"
#include "recorder/video_writer.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace {

using quorlis::ColorFormat;
using recorder::FfmpegRecordingPipe;
using test_support::errorOf;
using test_support::TemporaryDirectory;

// What the fake pipes of a writer saw: the options of every pipe in creation order, the frames
// per output path, and the fill ratio each pipe reports.
struct PipeLog {
  std::vector<FfmpegRecordingPipe::Options> created;
  // A path gets an entry with its first frame, so an opened pipe that received nothing is absent
  // rather than 0.
  std::map<std::string, int> frames;
  // Set by the test at any time, also while the pipe is open; a path without an entry reports 0.0,
  // an empty buffer.
  std::map<std::string, double> fillRatios;
};

// Stands in for an ffmpeg process: it counts frames under its output path and ignores their bytes.
// It shares ownership of the log, so the counts can be read for as long as either the test or a
// pipe holds it.
class FakePipe : public FfmpegRecordingPipe {
 public:
  FakePipe(std::shared_ptr<PipeLog> log, const std::string& path) : log_(log), path_(path) {}
  void writeFrame(const std::uint8_t*) override { ++log_->frames[path_]; }
  void writeData(const std::uint8_t*, std::uint64_t) override {}
  double bufferFillRatio() const override {
    // Looked up on each call, not stored, so a changed ratio takes effect at the next image.
    // find() is used because operator[] would add an entry.
    auto ratio = log_->fillRatios.find(path_);
    return ratio == log_->fillRatios.end() ? 0.0 : ratio->second;
  }

 private:
  std::shared_ptr<PipeLog> log_;
  std::string path_;
};

// Settings of default-constructed parameters. Tests that need other values change a copy.
const recorder::VideoSettings kDefaults = recorder::videoSettings(odometry::Parameters());
// Never created on disk: fake pipes only use it as part of a path, and the tests that pass it to
// the real factory write no frame.
const std::string kFolder = "/rec";

// Builds the expected path with the same function the writer uses, for example /rec/data3.mkv for
// stream 2. The naming itself is therefore checked against literal strings in VideoFileName.
std::string streamFile(int stream, const std::string& extension = "mkv") {
  return recorder::videoFileName(kFolder + "/data", stream, extension);
}

// A BufferedVideoWriter whose pipe factory logs the options and returns a FakePipe. The factory
// holds its own copy of the shared pointer and not `this`, so it does not depend on the address of
// this object.
struct FakeWriter {
  explicit FakeWriter(bool depthOnly = false, recorder::VideoSettings settings = kDefaults)
      : log(std::make_shared<PipeLog>()),
        writer(kFolder, settings, depthOnly,
               [log = log](const FfmpegRecordingPipe::Options& options) {
                 log->created.push_back(options);
                 return std::make_unique<FakePipe>(log, options.outputPath);
               }) {}

  // Frames per stream index.
  std::map<int, int> framesPerStream() const {
    // Turns paths back into stream numbers by comparing them with the names of streams 0 to 7.
    // Files with another extension than mkv or a higher stream number are left out, so it suits
    // only tests that keep the default container.
    std::map<int, int> frames;
    for (const auto& [path, count] : log->frames) {
      for (int stream = 0; stream < 8; ++stream) {
        if (path == streamFile(stream)) frames[stream] = count;
      }
    }
    return frames;
  }

  // Must stay declared before `writer`: members are initialised in declaration order, and the
  // factory passed to the writer copies this pointer.
  std::shared_ptr<PipeLog> log;
  recorder::BufferedVideoWriter writer;
};

// Bytes enough for any test image.
const std::vector<std::uint8_t> kPixels(64 * 40 * 4, 7);
// Initialised after kPixels because both are in this file and kPixels comes first. The largest
// image used with it, 64 × 40 at 4 bytes per pixel, takes exactly its 10240 bytes.
const std::uint8_t* const kImage = kPixels.data();

// The depth codec is chosen by format and flag together: GRAY16 gets it with or without the depth
// flag, GRAY only with the flag, and RGB or BGRA keep the color codec even when flagged as depth.
TEST(VideoStreamOptions, CodecAndPixelFormatsByFormatAndDepth) {
  struct Row {
    ColorFormat format;
    bool isDepth;
    const char* input;
    std::uint64_t bytesPerPixel;
    bool depthCodec;
    const char* output;
  };
  // Depth rows keep their input format as output format, so no conversion changes the values; the
  // color rows are all converted to yuv420p.
  const Row rows[] = {
      {ColorFormat::GRAY, false, "gray", 1, false, "yuv420p"},
      {ColorFormat::GRAY, true, "gray", 1, true, "gray"},
      {ColorFormat::RGB, false, "rgb24", 3, false, "yuv420p"},
      {ColorFormat::RGB, true, "rgb24", 3, false, "yuv420p"},
      {ColorFormat::RGBA, false, "rgb32", 4, false, "yuv420p"},
      {ColorFormat::BGR, false, "bgr24", 3, false, "yuv420p"},
      {ColorFormat::BGRA, true, "bgr32", 4, false, "yuv420p"},
      {ColorFormat::GRAY16, false, "gray16le", 2, true, "gray16le"},
      {ColorFormat::GRAY16, true, "gray16le", 2, true, "gray16le"},
      {ColorFormat::YUYV, false, "yuyv422", 2, false, "yuv420p"},
  };
  recorder::VideoSettings overridden = kDefaults;
  overridden.outputPixelFormat = "yuv444p";
  for (const Row& row : rows) {
    // The fields are width, height, format, depth flag, frame rate and row stride. The stride has
    // no influence on the columns checked here.
    const recorder::StreamImage image{64, 40, row.format, row.isDepth, 29.97, 80};
    const FfmpegRecordingPipe::Options options =
        recorder::ffmpegStreamOptions(kDefaults, image, "/rec/data.mkv");
    const std::string what =
        std::to_string(static_cast<int>(row.format)) + (row.isDepth ? " depth" : " colour");
    EXPECT_EQ(options.inputPixelFormat, row.input) << what;
    EXPECT_EQ(options.bytesPerPixel, row.bytesPerPixel) << what;
    EXPECT_EQ(options.codec, row.depthCodec ? kDefaults.depthCodec : kDefaults.colorCodec) << what;
    EXPECT_EQ(options.outputPixelFormat, row.output) << what;
    // A set output pixel format replaces every default, the depth ones too.
    EXPECT_EQ(recorder::ffmpegStreamOptions(overridden, image, "x").outputPixelFormat, "yuv444p")
        << what;
  }
  // The last two values are plain integers cast to the enum, so unknown numbers must end in the
  // same error as named formats that cannot be recorded. The message carries the number, for
  // example 9 for ENCODED.
  for (ColorFormat refused : {ColorFormat::NONE, ColorFormat::FLOAT32, ColorFormat::ENCODED,
                              static_cast<ColorFormat>(4), static_cast<ColorFormat>(42)}) {
    EXPECT_EQ(errorOf([&] {
                recorder::ffmpegStreamOptions(kDefaults, {64, 40, refused, false, 30, 0}, "x");
              }),
              "Quorlis error: Unsupported recorder color format " +
                  std::to_string(static_cast<int>(refused)));
  }
}

// Every setting changed here differs from its default, so one that is not passed on shows up as a
// wrong value.
TEST(VideoStreamOptions, EverySettingReachesThePipe) {
  recorder::VideoSettings settings = kDefaults;
  settings.previewInterval = 7;
  settings.previewScale = 0.25;
  settings.verbose = true;
  settings.useWriteBuffer = false;
  settings.writeBufferBytes = 123;
  settings.dropOnOverflow = false;
  // A stride of 700 for 640 one-byte pixels means 60 bytes of padding per row; it must arrive as
  // given, not as the packed row size.
  const FfmpegRecordingPipe::Options options = recorder::ffmpegStreamOptions(
      settings, {640, 400, ColorFormat::GRAY, false, 29.97, 700}, "/rec/data3.mkv");
  // The frame rate reaches ffmpeg unrounded, unlike in the metadata of raw files, where 29.97
  // becomes 29.
  EXPECT_EQ(options.fps, 29.97);
  EXPECT_EQ(options.width, 640);
  EXPECT_EQ(options.height, 400);
  EXPECT_EQ(options.rowStride, 700);
  EXPECT_EQ(options.inputFormat, "rawvideo");
  EXPECT_EQ(options.container, "matroska");
  EXPECT_EQ(options.outputPath, "/rec/data3.mkv");
  EXPECT_EQ(options.previewEveryNthFrame, 7);
  EXPECT_EQ(options.previewScale, 0.25);
  EXPECT_TRUE(options.verbose);
  EXPECT_FALSE(options.useWriteBuffer);
  EXPECT_EQ(options.writeBufferBytes, 123u);
  EXPECT_FALSE(options.dropOnOverflow);
}

// The container setting plays two roles: translated, it is the format name for ffmpeg, and
// unchanged, it is the file extension. An unknown one such as avi yields a warning and an empty
// format name, but the stream is still opened.
TEST(VideoStreamOptions, ContainerNamesAndFileNames) {
  struct Row {
    const char* container;
    const char* ffmpegName;
    const char* warning;
  };
  const Row rows[] = {
      {"ts", "mpegts", ""},
      {"mkv", "matroska", ""},
      {"h264", "h264", ""},
      {"mp4", "mp4", ""},
      {"avi", "",
       "Quorlis WARN: Unregonized video container 'avi', video may not be recorded correctly\n"},
  };
  for (const Row& row : rows) {
    recorder::VideoSettings settings = kDefaults;
    settings.container = row.container;
    FakeWriter fake(false, settings);
    testing::internal::CaptureStderr();
    // Three images for two streams: stream 0 gets one and stream 2 gets two, so two pipes are
    // opened and an unknown container is reported twice, not three times.
    fake.writer.writeFrame(4, 2, kImage, ColorFormat::GRAY, false, 30, 0, 0);
    fake.writer.writeFrame(4, 2, kImage, ColorFormat::GRAY, false, 30, 2, 0);
    fake.writer.writeFrame(4, 2, kImage, ColorFormat::GRAY, false, 30, 2, 0);
    // Once per stream, when it is opened.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(row.warning) + row.warning);
    // Stops the test here if a pipe is missing, since the lines below index both entries.
    ASSERT_EQ(fake.log->created.size(), 2u);
    EXPECT_EQ(fake.log->created[0].container, row.ffmpegName);
    EXPECT_EQ(fake.log->created[0].outputPath, "/rec/data." + std::string(row.container));
    EXPECT_EQ(fake.log->created[1].outputPath, "/rec/data3." + std::string(row.container));
  }
}

// Stream 0 has no number and stream n is numbered n + 1, so stream 1 is data2 and stream 9 is
// data10.
TEST(VideoFileName, NumbersFromTheSecondStream) {
  EXPECT_EQ(recorder::videoFileName("/rec/data", 0, "mkv"), "/rec/data.mkv");
  EXPECT_EQ(recorder::videoFileName("/rec/data", 1, "mkv"), "/rec/data2.mkv");
  EXPECT_EQ(recorder::videoFileName("/rec/data", 2, "bin"), "/rec/data3.bin");
  EXPECT_EQ(recorder::videoFileName("data", 9, "ts"), "data10.ts");
}

using Flags = std::vector<bool>;

// One call on a fresh writer with the flags it must return and the frames that must reach the
// pipes. The two are kept apart because a returned true does not always mean that an image was
// written.
struct FlagCase {
  const char* name;
  bool depthOnly;
  std::function<Flags(recorder::VideoWriter&)> write;
  Flags flags;
  std::map<int, int> frames;  // per stream
};

// The write methods return arrays of different lengths; copied into a vector they fit one table
// and are compared in length as well as content.
template <std::size_t N>
Flags flags(const std::array<bool, N>& values) {
  return Flags(values.begin(), values.end());
}

const ColorFormat kGray = ColorFormat::GRAY;
const ColorFormat kDepth = ColorFormat::GRAY16;

// False is reported for an image that was required but is missing. An image that is skipped on
// purpose, such as a color image in depth-only mode or an absent optional depth image, is reported
// as true although no frame is written.
TEST(VideoWriterFlags, WhichImagesAreWrittenAndWhatIsReported) {
  const std::uint8_t* const none = nullptr;
  // The lambdas capture by reference, here only `none`, so they may run only while this test's
  // locals exist.
  const FlagCase cases[] = {
      {"writeFrame without image", false,
       [&](recorder::VideoWriter& w) {
         return Flags{w.writeFrame(4, 2, none, kGray, false, 30, 0, 0)};
       },
       {false}, {}},
      {"writeFrame to stream 2", false,
       [&](recorder::VideoWriter& w) {
         return Flags{w.writeFrame(4, 2, kImage, kGray, false, 30, 2, 0)};
       },
       {true}, {{2, 1}}},
      {"writeMonoFrame without image", false,
       [&](recorder::VideoWriter& w) { return Flags{w.writeMonoFrame(4, 2, none, kGray, 30)}; },
       {false}, {}},
      {"writeMonoFrame in depth-only mode", true,
       [&](recorder::VideoWriter& w) { return Flags{w.writeMonoFrame(4, 2, kImage, kGray, 30)}; },
       {true}, {}},
      {"writeStereoFrames without the second image", false,
       [&](recorder::VideoWriter& w) {
         // Here the second image is required: its flag is false, while the first image is still
         // written to stream 0.
         return flags(w.writeStereoFrames(4, 2, kImage, none, kGray, 30));
       },
       {true, false}, {{0, 1}}},
      {"writeStereoFrames in depth-only mode", true,
       [&](recorder::VideoWriter& w) {
         // Both images count as color and are skipped, so no pipe receives a frame, yet the caller
         // sees no failure.
         return flags(w.writeStereoFrames(4, 2, kImage, kImage, kGray, 30));
       },
       {true, true}, {}},
      {"writeDepthStereoFrames complete", false,
       [&](recorder::VideoWriter& w) {
         // Flags and streams share one order: depth is 0, left is 1 and right is 2. Stereo images
         // thus move up by one stream compared with writeStereoFrames.
         return flags(w.writeDepthStereoFrames(4, 2, 2, 2, kImage, 30, kDepth, kImage, kImage,
                                               kGray));
       },
       {true, true, true}, {{0, 1}, {1, 1}, {2, 1}}},
      {"writeDepthStereoFrames without depth", false,
       [&](recorder::VideoWriter& w) {
         // The color images keep streams 1 and 2 when depth is absent, so a stream number never
         // changes its meaning between calls.
         return flags(
             w.writeDepthStereoFrames(4, 2, 2, 2, none, 30, kDepth, kImage, kImage, kGray));
       },
       {true, true, true}, {{1, 1}, {2, 1}}},
      {"writeDepthStereoFrames without left image", false,
       [&](recorder::VideoWriter& w) {
         // Without the left image the right one is not written either, though it was given; only
         // the left flag is false.
         return flags(
             w.writeDepthStereoFrames(4, 2, 2, 2, kImage, 30, kDepth, none, kImage, kGray));
       },
       {true, false, true}, {{0, 1}}},
      {"writeDepthStereoFrames without right image", false,
       [&](recorder::VideoWriter& w) {
         // The right image is optional here, in contrast to writeStereoFrames: its absence is
         // reported as true and the left image is written.
         return flags(
             w.writeDepthStereoFrames(4, 2, 2, 2, kImage, 30, kDepth, kImage, none, kGray));
       },
       {true, true, true}, {{0, 1}, {1, 1}}},
      {"writeDepthStereoFrames with format NONE", false,
       [&](recorder::VideoWriter& w) {
         // Format NONE announces that there are no color images, so the missing left image is no
         // failure as it is with kGray above.
         return flags(w.writeDepthStereoFrames(4, 2, 2, 2, kImage, 30, kDepth, none, none,
                                               ColorFormat::NONE));
       },
       {true, true, true}, {{0, 1}}},
      {"writeDepthStereoFrames in depth-only mode", true,
       [&](recorder::VideoWriter& w) {
         return flags(w.writeDepthStereoFrames(4, 2, 2, 2, kImage, 30, kDepth, kImage, kImage,
                                               kGray));
       },
       {true, true, true}, {{0, 1}}},
      {"writeRgbdFrames without depth", false,
       [&](recorder::VideoWriter& w) {
         // Without depth the color image is not written either: neither stream gets a frame, and
         // both flags are still true.
         return flags(w.writeRgbdFrames(4, 2, 2, 2, kImage, 30, none, kGray, kDepth));
       },
       {true, true}, {}},
      {"writeRgbdFrames complete", false,
       [&](recorder::VideoWriter& w) {
         // Color is stream 0 and depth is stream 1, the reverse of writeDepthStereoFrames.
         return flags(w.writeRgbdFrames(4, 2, 2, 2, kImage, 30, kImage, kGray, kDepth));
       },
       {true, true}, {{0, 1}, {1, 1}}},
      {"writeRgbdFrames in depth-only mode", true,
       [&](recorder::VideoWriter& w) {
         // Depth keeps stream 1, so the recording has no stream 0.
         return flags(w.writeRgbdFrames(4, 2, 2, 2, kImage, 30, kImage, kGray, kDepth));
       },
       {true, true}, {{1, 1}}},
      {"writeDepthFrame without image", false,
       [&](recorder::VideoWriter& w) {
         return Flags{w.writeDepthFrame(2, 2, none, kDepth, 3, 30)};
       },
       {false}, {}},
      {"writeDepthFrame in depth-only mode", true,
       [&](recorder::VideoWriter& w) {
         // Depth-only mode does not hold back this method; the caller picks the stream, here 3.
         return Flags{w.writeDepthFrame(2, 2, kImage, kDepth, 3, 30)};
       },
       {true}, {{3, 1}}},
      {"writeDualDepthStereoFrames complete", false,
       [&](recorder::VideoWriter& w) {
         // Two groups of depth, left and right: streams 0 to 2 for the first and 3 to 5 for the
         // second, with the flags in the same order.
         return flags(w.writeDualDepthStereoFrames(4, 2, 2, 2, kImage, 30, kImage, kDepth, kImage,
                                                   kImage, kImage, kImage, kGray));
       },
       {true, true, true, true, true, true},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
      {"writeDualDepthStereoFrames without the second left image", false,
       [&](recorder::VideoWriter& w) {
         // The rule of the missing left image applies to each group alone: streams 4 and 5 get
         // nothing and flag 4 is false, while the first group is complete.
         return flags(w.writeDualDepthStereoFrames(4, 2, 2, 2, kImage, 30, kImage, kDepth, kImage,
                                                   kImage, none, kImage, kGray));
       },
       {true, true, true, true, false, true}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {"writeDualDepthStereoFrames without the first depth image", false,
       [&](recorder::VideoWriter& w) {
         // A missing depth image affects only its own stream; all four color images and the second
         // depth image are written.
         return flags(w.writeDualDepthStereoFrames(4, 2, 2, 2, none, 30, kImage, kDepth, kImage,
                                                   kImage, kImage, kImage, kGray));
       },
       {true, true, true, true, true, true}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
      {"writeDualDepthStereoFrames in depth-only mode", true,
       [&](recorder::VideoWriter& w) {
         // Only the depth streams of the two groups, 0 and 3, receive frames.
         return flags(w.writeDualDepthStereoFrames(4, 2, 2, 2, kImage, 30, kImage, kDepth, kImage,
                                                   kImage, kImage, kImage, kGray));
       },
       {true, true, true, true, true, true}, {{0, 1}, {3, 1}}},
  };
  // Each case gets its own writer and log, because a stream left open by one case could refuse the
  // images of the next.
  for (const FlagCase& c : cases) {
    FakeWriter fake(c.depthOnly);
    EXPECT_EQ(c.write(fake.writer), c.flags) << c.name;
    // Whole maps are compared, so a frame in an unexpected stream fails the case too.
    EXPECT_EQ(fake.framesPerStream(), c.frames) << c.name;
  }
}

// The log keeps creation order, so its first entry shows which image was handled first; the
// gray16le input format confirms that stream 1 is the depth one.
TEST(VideoWriterFlags, RgbdWritesTheDepthImageFirst) {
  FakeWriter fake;
  fake.writer.writeRgbdFrames(4, 2, 2, 2, kImage, 30, kImage, kGray, kDepth);
  ASSERT_EQ(fake.log->created.size(), 2u);
  EXPECT_EQ(fake.log->created[0].outputPath, streamFile(1));
  EXPECT_EQ(fake.log->created[0].inputPixelFormat, "gray16le");
  EXPECT_EQ(fake.log->created[1].outputPath, streamFile(0));
}

// The other methods hand over stride 0. The stereo call's first image is therefore refused by
// stream 0, which was opened with 16, and only its second image opens a pipe, the one with stride
// 0.
TEST(VideoWriterFlags, OnlyWriteFrameHandsItsRowStrideToANewStream) {
  FakeWriter fake;
  fake.writer.writeFrame(4, 2, kImage, kGray, false, 30, 0, 16);
  fake.writer.writeMonoFrame(4, 2, kImage, kGray, 30);  // stream 0 is open: refused
  fake.writer.writeStereoFrames(4, 2, kImage, kImage, kGray, 30);
  ASSERT_EQ(fake.log->created.size(), 2u);
  EXPECT_EQ(fake.log->created[0].rowStride, 16);
  EXPECT_EQ(fake.log->created[1].rowStride, 0);
}

TEST(VideoWriterBuffer, FramesAreRefusedAboveTheFillThreshold) {
  // Opens streams 0 and 1 with empty buffers first, since a fill ratio can come only from a pipe
  // that exists.
  FakeWriter fake;
  EXPECT_EQ(flags(fake.writer.writeStereoFrames(4, 2, kImage, kImage, kGray, 30)),
            (Flags{true, true}));
  struct Fill {
    double ratio;
    bool written;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limit is the default maxBufferFill of 0.8 and must be exceeded: 0.81 is refused and 0.8
  // itself is written. NaN is written as well, since a comparison with it is false.
  const Fill fills[] = {{0.81, false}, {0.8, true}, {1.0, false}, {nan, true}, {0.0, true}};
  for (const Fill& fill : fills) {
    // Only stream 1 is made slow; stream 0 and the depth stream 2 keep reporting 0.0.
    fake.log->fillRatios[streamFile(1)] = fill.ratio;
    testing::internal::CaptureStderr();
    const Flags written = flags(fake.writer.writeStereoFrames(4, 2, kImage, kImage, kGray, 30));
    // In the first round stream 2 is not open yet, so this also shows that a full buffer elsewhere
    // stops a new stream from starting.
    const Flags refusedDepth = Flags{fake.writer.writeDepthFrame(2, 2, kImage, kDepth, 2, 30)};
    const std::string warnings = testing::internal::GetCapturedStderr();
    // One slow stream stops every stream.
    EXPECT_EQ(written, (Flags{fill.written, fill.written})) << fill.ratio;
    EXPECT_EQ(refusedDepth, Flags{fill.written}) << fill.ratio;
    const std::string warning =
        "Quorlis WARN: ffmpegWriteBuffer is full, camera frame will not be recorded. For "
        "troubleshooting steps, refer to the user manual.\n";
    // One warning per refused image: two from the stereo pair and one from the depth image.
    EXPECT_EQ(warnings, fill.written ? "" : warning + warning + warning) << fill.ratio;
  }
  // Three of the five rounds are written (0.8, NaN and 0.0). Streams 0 and 1 have one more frame
  // from the call before the loop, which gives 4, 4 and 3.
  EXPECT_EQ(fake.framesPerStream(), (std::map<int, int>{{0, 4}, {1, 4}, {2, 3}}));
}

// The size matters only where the buffer is used: 0 is accepted when the buffer is turned off, and
// also with the third argument true, which selects the raw writer without ffmpeg.
TEST(VideoWriterBuffer, AnEmptyWriteBufferIsRefused) {
  recorder::VideoSettings settings = kDefaults;
  settings.writeBufferBytes = 0;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              recorder::createVideoWriter("/rec", settings, false, false);
            }),
            "Quorlis error: recorderWriteBufferMiB is 0; the ffmpeg write buffer needs at least 1 "
            "MiB (or turn recorderWriteBuffer off)");
  settings.useWriteBuffer = false;
  EXPECT_NO_THROW(recorder::createVideoWriter("/rec", settings, false, false));
  settings.useWriteBuffer = true;
  EXPECT_NO_THROW(recorder::createVideoWriter("/rec", settings, true, false));
}

// The first image fixes a stream's size, format and row stride, because the pipe's options were
// set from them. Each row below changes one of these and must be refused with a warning, not an
// exception.
TEST(VideoWriterStreams, AnImageUnlikeItsStreamsFirstIsRefused) {
  FakeWriter fake;
  EXPECT_TRUE(fake.writer.writeFrame(4, 2, kImage, kGray, false, 30, 1, 8));
  struct Mismatch {
    int width, height;
    ColorFormat format;
    int rowStride;
    const char* warning;
  };
  const Mismatch mismatches[] = {
      {8, 2, kGray, 8,
       "Quorlis WARN: recorder stream 1 takes 4x2 images of format 1 with row stride 8; an image "
       "of 8x2, format 1, row stride 8 is not recorded\n"},
      {4, 3, kGray, 8,
       "Quorlis WARN: recorder stream 1 takes 4x2 images of format 1 with row stride 8; an image "
       "of 4x3, format 1, row stride 8 is not recorded\n"},
      {4, 2, ColorFormat::RGB, 8,
       "Quorlis WARN: recorder stream 1 takes 4x2 images of format 1 with row stride 8; an image "
       "of 4x2, format 2, row stride 8 is not recorded\n"},
      {4, 2, kGray, 4,
       "Quorlis WARN: recorder stream 1 takes 4x2 images of format 1 with row stride 8; an image "
       "of 4x2, format 1, row stride 4 is not recorded\n"},
  };
  for (const Mismatch& m : mismatches) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fake.writer.writeFrame(m.width, m.height, kImage, m.format, false, 30, 1,
                                        m.rowStride));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), m.warning);
  }
  // The frame rate is not compared: 60 is accepted on a stream opened with 30. It also shows that
  // the refusals left the stream open, so the count ends at 2.
  EXPECT_TRUE(fake.writer.writeFrame(4, 2, kImage, kGray, false, 60, 1, 8));
  EXPECT_EQ(fake.framesPerStream(), (std::map<int, int>{{1, 2}}));
}

// The format error must come before a pipe is created or the stream is registered; otherwise the
// following gray image would meet a stream with another format.
TEST(VideoWriterStreams, UnsupportedFormatLeavesNoStream) {
  FakeWriter fake;
  EXPECT_EQ(errorOf([&] { fake.writer.writeMonoFrame(4, 2, kImage, ColorFormat::ENCODED, 30); }),
            "Quorlis error: Unsupported recorder color format 9");
  EXPECT_TRUE(fake.log->created.empty());
  // The next image of that stream opens it.
  EXPECT_TRUE(fake.writer.writeMonoFrame(4, 2, kImage, kGray, 30));
  EXPECT_EQ(fake.framesPerStream(), (std::map<int, int>{{0, 1}}));
}

TEST(VideoSettings, FromTheRecordingParameters) {
  odometry::Parameters parameters;
  recorder::VideoSettings settings = recorder::videoSettings(parameters);
  EXPECT_EQ(settings.colorCodec, "libx264 -crf 15 -preset ultrafast");
  EXPECT_EQ(settings.depthCodec,
            "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2");
  EXPECT_EQ(settings.container, "mkv");
  EXPECT_EQ(settings.outputPixelFormat, "");
  EXPECT_EQ(settings.previewInterval, 0);
  EXPECT_EQ(settings.previewScale, 1.0);
  EXPECT_FALSE(settings.verbose);
  EXPECT_TRUE(settings.useWriteBuffer);
  // The parameter is in MiB and the setting in bytes: 20 × 1048576 = 20971520.
  EXPECT_EQ(settings.writeBufferBytes, 20u * 1048576u);
  EXPECT_TRUE(settings.dropOnOverflow);
  EXPECT_EQ(settings.maxBufferFill, 0.8);
  // Counted in 64 bits: 5000 MiB do not wrap around.
  parameters.odometry.recorderWriteBufferMiB = 5000;
  // 5000 × 1048576 = 5242880000 lies above the 32-bit limit of 4294967295; a 32-bit product would
  // come out as 947912704.
  EXPECT_EQ(recorder::videoSettings(parameters).writeBufferBytes, 5242880000ull);
}

// The two directions are not inverses: encoded_h264 is a name that can be written but is refused
// when parsed.
TEST(ColorFormatNames, BothWays) {
  const std::pair<int, const char*> names[] = {
      {0, "none"}, {1, "gray"}, {2, "rgb"}, {3, "rgba"}, {4, "rgba"}, {7, "gray16"},
      {9, "encoded_h264"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(recorder::colorFormatName(static_cast<ColorFormat>(value)), name);
  }
  // These two values have an error text of their own, apart from the general one for unsupported
  // numbers below.
  for (int bgr : {5, 6}) {
    EXPECT_EQ(errorOf([&] { recorder::colorFormatName(static_cast<ColorFormat>(bgr)); }),
              "Quorlis error: BGR(A) color formats should not be used in JSONL");
  }
  for (int other : {8, 10, -1, 11}) {
    EXPECT_EQ(errorOf([&] { recorder::colorFormatName(static_cast<ColorFormat>(other)); }),
              "Quorlis error: Unsupported recorder color format " + std::to_string(other));
  }
  const std::pair<const char*, ColorFormat> values[] = {
      {"gray", ColorFormat::GRAY},     {"rgb", ColorFormat::RGB},   {"rgba", ColorFormat::RGB},
      {"gray16", ColorFormat::GRAY16}, {"none", ColorFormat::NONE}};
  for (const auto& [name, value] : values) {
    EXPECT_EQ(recorder::parseColorFormatName(name), value) << name;
  }
  // Parsing is exact: capitals, a trailing blank or an empty text are refused, and the error ends
  // with the text as given.
  for (const char* unknown : {"RGB", "Gray", "gray ", "", "encoded_h264", "bgr"}) {
    EXPECT_EQ(errorOf([&] { recorder::parseColorFormatName(unknown); }),
              std::string("Quorlis error: Unsupported recorder color format ") + unknown);
  }
}

std::string fileText(const std::string& path) { return util::readFile(path); }

TEST(RawVideoWriter, RawFilesWithTheirMetadata) {
  TemporaryDirectory dir;
  // One 4 × 2 image at 3 bytes per pixel, 24 bytes numbered 0 to 23, so a shifted or reordered
  // byte would be noticed.
  std::vector<std::uint8_t> rgb(4 * 2 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
  {
    auto writer = recorder::createVideoWriter(dir.path(), kDefaults, true, false);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(writer->writeFrame(4, 2, rgb.data(), ColorFormat::RGB, false, 30, 0, 0));
    }
    EXPECT_TRUE(writer->writeDepthFrame(2, 2, kImage, kDepth, 2, 29.97));
    // A frame rate below 1 checks the lower end of the conversion to a whole number: 0.5 is cut to
    // 0, as 29.97 is cut to 29.
    EXPECT_TRUE(writer->writeFrame(2, 2, kImage, kGray, true, 0.5, 3, 0));
    EXPECT_TRUE(writer->writeFrame(2, 1, kImage, ColorFormat::RGBA, false, 10, 4, 0));
    // The metadata does not exist while the writer lives; leaving this scope writes it, so the
    // checks on the json files have to stay outside.
    EXPECT_FALSE(util::fileExists(dir / "data.bin.json"));
  }
  // Three frames of 24 bytes, appended without headers or gaps.
  EXPECT_EQ(std::filesystem::file_size(dir / "data.bin"), 72u);
  EXPECT_EQ(fileText(dir / "data.bin").substr(0, 24), std::string(rgb.begin(), rgb.end()));
  EXPECT_EQ(fileText(dir / "data.bin.json"),
            "{\"fps\":30,\"height\":2,\"pixelFormat\":\"rgb24\",\"width\":4}\n");
  // 2 × 2 pixels at 2 bytes each.
  EXPECT_EQ(std::filesystem::file_size(dir / "data3.bin"), 8u);
  EXPECT_EQ(fileText(dir / "data3.bin.json"),
            "{\"fps\":29,\"height\":2,\"pixelFormat\":\"gray16le\",\"width\":2}\n");
  EXPECT_EQ(fileText(dir / "data4.bin.json"),
            "{\"fps\":0,\"height\":2,\"pixelFormat\":\"gray\",\"width\":2}\n");
  EXPECT_EQ(fileText(dir / "data5.bin.json"),
            "{\"fps\":10,\"height\":1,\"pixelFormat\":\"rgb32\",\"width\":2}\n");
  // Stream 1 received no image, so its number is simply left out between data.bin and data3.bin.
  EXPECT_FALSE(util::fileExists(dir / "data2.bin"));
}

// The raw writer accepts fewer formats than the ffmpeg one, which takes BGR and YUYV. GRAY16 is
// stored as depth but refused as a color image, and RGB is refused as depth with a message of its
// own.
TEST(RawVideoWriter, FormatsItCannotStore) {
  TemporaryDirectory dir;
  auto writer = recorder::createVideoWriter(dir.path(), kDefaults, true, false);
  EXPECT_EQ(errorOf([&] { writer->writeDepthFrame(2, 2, kImage, ColorFormat::RGB, 0, 30); }),
            "Quorlis error: Unsupported recorder depth format 2");
  for (ColorFormat colour : {ColorFormat::BGR, ColorFormat::GRAY16, ColorFormat::YUYV}) {
    EXPECT_EQ(errorOf([&] { writer->writeMonoFrame(2, 2, kImage, colour, 30); }),
              "Quorlis error: Unsupported recorder color format " +
                  std::to_string(static_cast<int>(colour)));
  }
  // Destroys the writer before looking, because files could still appear at that moment; a refused
  // image must leave neither data nor metadata.
  writer.reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Opening stream 0 with a depth image lets later color images of the same format and size through,
// so the mode is applied when a stream would be opened, not to every image.
TEST(RawVideoWriter, DepthOnlyModeSkipsOnlyStreamsNotYetOpen) {
  TemporaryDirectory dir;
  {
    auto writer = recorder::createVideoWriter(dir.path(), kDefaults, true, true);
    EXPECT_TRUE(writer->writeMonoFrame(2, 2, kImage, kGray, 30));  // skipped
    EXPECT_TRUE(writer->writeFrame(2, 2, kImage, kGray, true, 30, 0, 0));
    EXPECT_TRUE(writer->writeMonoFrame(2, 2, kImage, kGray, 30));  // stream 0 is open now
  }
  // Two of the three images at 4 bytes each; 12 bytes would mean that the skipped one was written
  // too.
  EXPECT_EQ(std::filesystem::file_size(dir / "data.bin"), 8u);
}

// Neither creating nor destroying a writer touches the folder; the first frame does. The second
// line checks the same for the metadata writer used directly.
TEST(RawVideoWriter, NoFrameNoFile) {
  TemporaryDirectory dir;
  recorder::createVideoWriter(dir.path(), kDefaults, true, false).reset();
  recorder::VideoMetadataWriter::create(dir / "data.bin", "gray", 4, 2, 1, 30).reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(VideoMetadataWriter, ReplacesExistingFiles) {
  TemporaryDirectory dir;
  dir.write("data.bin", std::string(1000, 'x'));
  dir.write("data.bin.json", std::string(1000, 'x'));
  {
    // After the path and pixel format come width, height, bytes per pixel and frame rate, so one
    // frame is 4 × 2 × 1 = 8 bytes.
    auto writer = recorder::VideoMetadataWriter::create(dir / "data.bin", "gray", 4, 2, 1, 30);
    writer->write(kImage);
    // The old data is gone after the first frame, but the new bytes may still be buffered, so the
    // exact size of 8 is checked only after the writer is destroyed.
    EXPECT_LT(std::filesystem::file_size(dir / "data.bin"), 1000u);
    // The old metadata stays untouched until the writer is destroyed.
    EXPECT_EQ(std::filesystem::file_size(dir / "data.bin.json"), 1000u);
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "data.bin"), 8u);
  EXPECT_EQ(fileText(dir / "data.bin.json"),
            "{\"fps\":30,\"height\":2,\"pixelFormat\":\"gray\",\"width\":4}\n");
}

// Data and metadata fail independently: with one of them unwritable the other is still completed.
// Failures go to stderr and are not thrown, so recording problems do not stop the caller.
TEST(VideoMetadataWriter, FailuresAreReportedOncePerFile) {
  TemporaryDirectory dir;
  struct Failure {
    std::string dataPath;
    std::string errors;
  };
  // A full disk (the data file leads to /dev/full), a missing folder, and a folder where the
  // metadata file should go.
  std::filesystem::create_symlink("/dev/full", dir / "full.bin");
  // A folder of this name makes it impossible to open the metadata file for writing.
  std::filesystem::create_directory(dir / "blocked.bin.json");
  const Failure failures[] = {
      {dir / "full.bin", "Quorlis ERROR: Failed to write raw video file: " + (dir / "full.bin") +
                             "\n"},
      {dir / "missing/data.bin",
       "Quorlis ERROR: Failed to write raw video file: " + (dir / "missing/data.bin") +
           "\nQuorlis ERROR: Failed to write video metadata file: " +
           (dir / "missing/data.bin.json") + "\n"},
      {dir / "blocked.bin", "Quorlis ERROR: Failed to write video metadata file: " +
                                (dir / "blocked.bin.json") + "\n"},
  };
  for (const Failure& failure : failures) {
    testing::internal::CaptureStderr();
    {
      auto writer = recorder::VideoMetadataWriter::create(failure.dataPath, "rgb32", 64, 40, 4, 30);
      // Three frames, so an error repeated per frame would show. The 64 × 40 × 4 bytes of each are
      // all of kImage.
      for (int i = 0; i < 3; ++i) writer->write(kImage);
    }
    // Read after the scope above, since the metadata error appears only when the writer is
    // destroyed. This is also why it follows the data error in the second case.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failure.errors) << failure.dataPath;
  }
  // The data file could not be written, yet its metadata is complete.
  EXPECT_EQ(fileText(dir / "full.bin.json"),
            "{\"fps\":30,\"height\":40,\"pixelFormat\":\"rgb32\",\"width\":64}\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "blocked.bin"), 3u * 64u * 40u * 4u);
}

}  // namespace
