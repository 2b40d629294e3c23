/*
 * Checks that a video input hands back the pixels a recording holds, in order, and how it ends,
 * fails, preloads, reopens and scales. The tests store generated frames as PNG folders, raw files
 * or lossless videos, open them with createVideoInput() and read them by number. generatedFrame()
 * gives the same pixels for the same arguments, so expected frames are generated again for
 * samePixels() instead of being kept. Past the last frame a plain input returns 0x0 bitmaps, while
 * a preloaded one throws. Raw and lossless sources need ffmpeg; PNG folders are tested without it.
 */
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/video/video_input.h"
#include "tests/replay/video/recorded_frames.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/bitmap.h"
#include "util/files.h"
#include "util/process.h"

namespace {

using odometry::VideoInputOptions;
using quorlis::ColorFormat;
using replay_test::generatedFrame;
using replay_test::PngKind;
using replay_test::samePixels;
using test_support::TemporaryDirectory;

// Width and height differ, so that swapping them shows up.
constexpr int kWidth = 48;
constexpr int kHeight = 20;
// The number also stands in the text of an expected error below ("Frame 12 missing"), so the two
// have to change together.
constexpr int kFrames = 12;

using test_support::errorOf;

// Returns a bool instead of skipping, because the test over all sources still runs its PNG rows
// without ffmpeg.
bool hasFfmpeg() { return util::isCommandAvailable("ffmpeg") && util::isCommandAvailable("ffprobe"); }

// The end is a bitmap of size 0x0, not a null pointer. Null gives false here, so expecting the end
// also proves that a bitmap was returned.
bool isEnd(const std::shared_ptr<util::Bitmap>& frame) {
  return frame && frame->getWidth() == 0 && frame->getHeight() == 0;
}

// One way a recording holds a camera's frames, and what the replay reads back.
struct Source {
  const char* name;
  enum Kind { kPng, kRaw, kLossless } kind;
  PngKind png;                // kPng
  // The stored and the expected format agree in every row of the table: grey values written as RGB
  // or palette PNGs are expected back as one grey channel, even though writeSource() asks for
  // colour.
  ColorFormat stored;         // the generated frames' format
  ColorFormat expected;       // the format read back
};

// Lossless RGBA could not be a row here: recordFrames() stores colour as gbrp, which has no alpha
// plane, so the fourth byte would be lost.
const Source kSources[] = {
    {"png gray", Source::kPng, PngKind::kGray8, ColorFormat::GRAY, ColorFormat::GRAY},
    {"png rgb", Source::kPng, PngKind::kRgb, ColorFormat::GRAY, ColorFormat::GRAY},
    {"png palette", Source::kPng, PngKind::kPalette, ColorFormat::GRAY, ColorFormat::GRAY},
    {"png gray16", Source::kPng, PngKind::kGray16, ColorFormat::GRAY16, ColorFormat::GRAY16},
    {"raw gray", Source::kRaw, {}, ColorFormat::GRAY, ColorFormat::GRAY},
    {"raw gray16le", Source::kRaw, {}, ColorFormat::GRAY16, ColorFormat::GRAY16},
    {"raw rgb24", Source::kRaw, {}, ColorFormat::RGB, ColorFormat::RGB},
    {"raw rgb32", Source::kRaw, {}, ColorFormat::RGBA, ColorFormat::RGBA},
    {"lossless gray", Source::kLossless, {}, ColorFormat::GRAY, ColorFormat::GRAY},
    {"lossless gray16le", Source::kLossless, {}, ColorFormat::GRAY16, ColorFormat::GRAY16},
    {"lossless rgb24", Source::kLossless, {}, ColorFormat::RGB, ColorFormat::RGB},
};

// Writes the source's frames into `folder` and returns the options that read them.
VideoInputOptions writeSource(const Source& source, const std::string& folder, int frames) {
  VideoInputOptions options;
  // Needed for the lossless RGB row, whose frames are expected back in colour; the grey rows must
  // stay grey in spite of it.
  options.decodeColor = true;
  if (source.kind == Source::kPng) {
    options.path = folder + "/frames1";
    options.imageFolder = true;
    replay_test::writePngFolder(options.path, source.png, kWidth, kHeight, frames);
  } else {
    // The flag picks both the writer's output and the file name to open, which have to match.
    const bool raw = source.kind == Source::kRaw;
    replay_test::recordFrames(folder, source.stored, raw, kWidth, kHeight, frames);
    options.path = folder + (raw ? "/data.bin" : "/data.mkv");
  }
  return options;
}

// Every source read back threaded, unthreaded and preloaded equals the generated frames, then
// ends with empty bitmaps.
TEST(VideoInput, FramesComeBackBitExactFromEverySource) {
  const bool ffmpeg = hasFfmpeg();
  for (const Source& source : kSources) {
    if (source.kind != Source::kPng && !ffmpeg) continue;
    TemporaryDirectory dir;
    // Written once per source, so the three modes read the very same files.
    const VideoInputOptions written = writeSource(source, dir.path(), kFrames);
    struct Mode {
      const char* name;
      bool threaded;
      bool preload;
    };
    for (const Mode& mode : {Mode{"unthreaded", false, false}, Mode{"threaded", true, false},
                             Mode{"preloaded", true, true}}) {
      SCOPED_TRACE(std::string(source.name) + ", " + mode.name);
      VideoInputOptions options = written;
      options.threadedDecoding = mode.threaded;
      options.preload = mode.preload;
      const auto input = odometry::createVideoInput(options);
      ColorFormat format = ColorFormat::NONE;
      // Format and size must be known before the first frame is read.
      EXPECT_TRUE(input->getColorFormat(format));
      EXPECT_EQ(format, source.expected);
      int width = 0;
      int height = 0;
      input->getResolution(width, height);
      EXPECT_EQ(cv::Size(width, height), cv::Size(kWidth, kHeight));
      // Called in every mode: where the option is off, the call must neither use up frames nor
      // change how the stream ends.
      input->preload();
      // Frames are held until the end: none may change while later ones are decoded.
      std::vector<std::shared_ptr<util::Bitmap>> frames;
      for (int i = 0; i < kFrames; ++i) frames.push_back(input->read(i));
      for (int i = 0; i < kFrames; ++i) {
        // samePixels() compares size, matrix type and bytes but not the bitmap's colour format,
        // which is why that is checked on its own.
        EXPECT_EQ(frames[i]->getColorFormat(), source.expected);
        EXPECT_TRUE(samePixels(*frames[i], generatedFrame(kWidth, kHeight, source.stored, i)))
            << "frame " << i;
      }
      // Preloaded frames are looked up by number, so a number past the last is an error. The other
      // modes return the end, and return it again on the next read.
      if (mode.preload) {
        EXPECT_EQ(errorOf([&] { input->read(kFrames); }),
                  "Quorlis error: Frame 12 missing from preloaded video input");
      } else {
        EXPECT_TRUE(isEnd(input->read(kFrames)));
        EXPECT_TRUE(isEnd(input->read(kFrames + 1)));
      }
    }
  }
}

TEST(VideoInput, PngFolderDecodesOneFrameAheadWithoutThread) {
  TemporaryDirectory dir;
  const std::string folder = dir / "frames1";
  replay_test::writePngFolder(folder, PngKind::kGray8, kWidth, kHeight, 3);
  VideoInputOptions options;
  options.path = folder;
  options.imageFolder = true;
  const auto input = odometry::createVideoInput(options);
  EXPECT_TRUE(samePixels(*input->read(0), generatedFrame(kWidth, kHeight, ColorFormat::GRAY, 0)));
  // Frame 1 was decoded together with frame 0: removing its file changes nothing.
  std::remove((folder + "/00000001.png").c_str());
  EXPECT_TRUE(samePixels(*input->read(1), generatedFrame(kWidth, kHeight, ColorFormat::GRAY, 1)));
  // Frame 2 was decoded with frame 1, and the next file is missing.
  EXPECT_TRUE(samePixels(*input->read(2), generatedFrame(kWidth, kHeight, ColorFormat::GRAY, 2)));
  // The missing file 3 was already met while frame 2 was handed out, but the end is reported only
  // here, after every good frame.
  EXPECT_TRUE(isEnd(input->read(3)));

  // The first image is looked at on creation, so both bad folders fail here and not at the first
  // read. A missing first file is named itself; one that is no PNG is reported by its folder.
  options.path = dir / "nothing";
  EXPECT_EQ(errorOf([&] { odometry::createVideoInput(options); }),
            "Quorlis error: No such file " + options.path + "/00000000.png");
  dir.write("broken/00000000.png", "not a png");
  options.path = dir / "broken";
  EXPECT_EQ(errorOf([&] { odometry::createVideoInput(options); }),
            "Quorlis error: Could not open video: " + options.path);
}

// A frame that cannot be decoded whole (a PNG of another size) ends the stream with an empty
// bitmap and one error line; no frame after it is handed out.
TEST(VideoInput, FailingDecodeEndsTheStream) {
  for (const bool threaded : {false, true}) {
    TemporaryDirectory dir;
    const std::string folder = dir / "frames1";
    replay_test::writePngFolder(folder, PngKind::kGray8, kWidth, kHeight, 5);
    // Replaces the third file with a valid PNG that is 50 instead of 48 pixels wide, so its size
    // is the only thing wrong with it.
    replay_test::writePng(folder + "/00000002.png",
                          generatedFrame(kWidth + 2, kHeight, ColorFormat::GRAY, 2),
                          PngKind::kGray8);
    VideoInputOptions options;
    options.path = folder;
    options.imageFolder = true;
    options.threadedDecoding = threaded;
    const auto input = odometry::createVideoInput(options);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(isEnd(input->read(0)));
    EXPECT_FALSE(isEnd(input->read(1)));
    // Files 3 and 4 are intact, but their reads give the end too; 5 lies past the last file.
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(isEnd(input->read(i))) << i;
    // Comparing the whole output shows that four reads at the end print the error once. This call
    // also stops the capture, which must happen before the second round starts a new one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorlis ERROR: videoInput: Quorlis error: x:5110\n");
  }
}

TEST(VideoInput, PreloadStopsAtTheLastFrameAndOwnsItsPixels) {
  TemporaryDirectory dir;
  VideoInputOptions options;
  options.path = dir / "frames1";
  options.imageFolder = true;
  options.preload = true;
  // The limit is inclusive: frames 0 to 10 are loaded, 11 of the 14 written.
  options.preloadLastFrame = 10;
  replay_test::writePngFolder(options.path, PngKind::kGray8, 8, 4, 14);
  const auto input = odometry::createVideoInput(options);
  input->preload();
  input->preload();  // a second call has nothing left to do
  input->reopen();   // frames are served by number
  // Reading backwards shows that order does not matter, and that frame 0 still has its own pixels
  // after ten later frames were decoded.
  for (int i = 10; i >= 0; --i) {
    EXPECT_TRUE(samePixels(*input->read(i), generatedFrame(8, 4, ColorFormat::GRAY, i))) << i;
  }
  // File 00000011.png exists, but it lies past the preload limit and is not fetched on demand.
  EXPECT_EQ(errorOf([&] { input->read(11); }),
            "Quorlis error: Frame 11 missing from preloaded video input");
  EXPECT_THROW(input->read(-1), std::runtime_error);
}

TEST(VideoInput, ReopenStartsAgainAtTheFirstFrame) {
  if (!hasFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TemporaryDirectory dir;
  replay_test::recordFrames(dir.path(), ColorFormat::GRAY, true, 16, 8, 120);
  for (const bool threaded : {false, true}) {
    VideoInputOptions options;
    options.path = dir / "data.bin";
    options.threadedDecoding = threaded;
    const auto input = odometry::createVideoInput(options);
    // Stops with 20 of the 120 frames unread, so the reopen happens in mid-stream, and nothing
    // decoded ahead may turn up afterwards as frame 0. The returned bitmaps are dropped at once,
    // which keeps the reads clear of the pool's limit.
    for (int i = 0; i < 100; ++i) input->read(i);
    input->reopen();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(samePixels(*input->read(i), generatedFrame(16, 8, ColorFormat::GRAY, i)));
    }
  }
}

TEST(VideoInput, OutputSizeIsNearestNeighbourForGray16) {
  if (!hasFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TemporaryDirectory dir;
  replay_test::recordFrames(dir.path(), ColorFormat::GRAY16, true, 640, 480, 4);
  VideoInputOptions options;
  options.path = dir / "data.bin";
  const auto input = odometry::createVideoInput(options);
  // Frames 0 and 1 were decoded before the change (one ahead) and keep their size.
  EXPECT_EQ(input->read(0)->getWidth(), 640);
  input->setOutputSize(320, 240);
  EXPECT_EQ(input->read(1)->getWidth(), 640);
  // Frame 2 is the first one decoded after the size change, during read(1).
  const std::shared_ptr<util::Bitmap> scaled = input->read(2);
  cv::Mat expected;
  cv::resize(generatedFrame(640, 480, ColorFormat::GRAY16, 2), expected, cv::Size(320, 240), 0,
             0, cv::INTER_NEAREST);
  EXPECT_TRUE(samePixels(*scaled, expected));
  // Every value of the scaled frame is a value of the source (no interpolation between).
  EXPECT_EQ(scaled->getMat().at<std::uint16_t>(10, 10),
            generatedFrame(640, 480, ColorFormat::GRAY16, 2).at<std::uint16_t>(20, 20));
  // By now the last frame has been decoded, so this shows only that a late size change leaves the
  // end of the stream intact.
  input->setOutputSize(0, 0);
  input->read(3);  // decoded at 320x240 while frame 2 was handed out
  EXPECT_TRUE(isEnd(input->read(4)));
}

// The pool holds at most 100 frames: a caller that keeps every frame runs into its limit.
TEST(VideoInput, HoldingMoreFramesThanThePoolFails) {
  TemporaryDirectory dir;
  VideoInputOptions options;
  options.path = dir / "frames1";
  options.imageFolder = true;
  // 102 files, so that the failure below comes from the pool and not from the end of the folder.
  replay_test::writePngFolder(options.path, PngKind::kGray8, 2, 2, 102);
  const auto input = odometry::createVideoInput(options);
  std::vector<std::shared_ptr<util::Bitmap>> kept;
  // These reads keep 99 bitmaps, and frame 99, decoded ahead, takes the 100th place. read(99) then
  // wants to decode frame 100 as well and finds no place left.
  for (int i = 0; i < 99; ++i) kept.push_back(input->read(i));
  EXPECT_EQ(errorOf([&] { kept.push_back(input->read(99)); }),
            "Quorlis error: Allocator `videoInput` reached max capacity: 100.");
}

}  // namespace
