/*
 * Checks how the metadata of raw recordings is parsed and how FFMpegReader opens and decodes raw
 * and encoded videos. The tests write small files into a temporary directory, open them through
 * optionsFor() and compare pixel format, frame rate, pixels and frame count with what was written.
 * Failures are compared as text: errorOf() runs a lambda and gives its error message, or "(no
 * error)". The metadata test needs no external program; the reader tests need ffmpeg and ffprobe
 * and are skipped without them.
 */
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "replay/video/ffmpeg_reader.h"
#include "replay/video/reader.h"
#include "tests/replay/video/recorded_frames.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"
#include "util/process.h"

namespace {

using odometry::FFMpegReader;
using odometry::VideoInputOptions;
using quorlis::ColorFormat;
using test_support::TemporaryDirectory;

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in and so
// has to expand inside the test body itself.
#define REQUIRE_FFMPEG()                                                                  \
  if (!util::isCommandAvailable("ffmpeg") || !util::isCommandAvailable("ffprobe"))       \
  GTEST_SKIP() << "ffmpeg is not installed"

using test_support::errorOf;

// Fields other than the path keep their defaults, so that a test sets only the ones it is about.
VideoInputOptions optionsFor(const std::string& path) {
  VideoInputOptions options;
  options.path = path;
  return options;
}

// An encoded video made by ffmpeg from its test source.
void makeTestVideo(const std::string& path, const std::string& rate, int frames) {
  // Each argument is an element of its own, so a path with blanks or quotes needs no escaping.
  // `rate` may be a fraction such as 30000/1001. `-frames:v` ends the otherwise endless test
  // source, and the `file:` prefix keeps ffmpeg from reading a path like http:x/data.mkv as a
  // network address. The folder must exist already.
  util::runCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=64x48:rate=" + rate, "-frames:v", std::to_string(frames),
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "file:" + path});
}

TEST(RawVideoMetadata, MembersAreCheckedBeforeAnythingIsAllocated) {
  const std::string path = "rec/data.bin.json";
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // Both sides of the 32768x32768 row are allowed on their own, but at 2 bytes per pixel the frame
  // takes 2^31 bytes, over the limit of 2^30. The 1e300 row needs the range check to see the
  // number as parsed, since no int can hold it. The second row is used again by its index below,
  // so it has to keep its place.
  const Case cases[] = {
      {R"({"width":640,"height":480,"fps":30,"pixelFormat":"gray16le"})", "(no error)"},
      {R"({"width":640.9,"height":true,"fps":29.97,"pixelFormat":"rgb32"})", "(no error)"},
      {R"({"width":640,"height":480,"pixelFormat":"gray"})",
       "Quorlis error: rec/data.bin.json: Missing field `fps`."},
      {R"([640,480,30,"gray"])", "Quorlis error: rec/data.bin.json: Missing field `width`."},
      {R"({"width":"640","height":480,"fps":30,"pixelFormat":"gray"})",
       "Quorlis error: rec/data.bin.json: `width` must be a number, not \"640\"."},
      {R"({"width":640,"height":480,"fps":"30","pixelFormat":"gray"})",
       "Quorlis error: rec/data.bin.json: `fps` must be a number, not \"30\"."},
      {R"({"width":640,"height":480,"fps":30,"pixelFormat":["gray"]})",
       "Quorlis error: rec/data.bin.json: `pixelFormat` must be a text, not [\"gray\"]."},
      {R"({"width":0,"height":480,"fps":30,"pixelFormat":"gray"})",
       "Quorlis error: rec/data.bin.json: image width 0 is outside 1 to 32768."},
      {R"({"width":640,"height":1e300,"fps":30,"pixelFormat":"gray"})",
       "Quorlis error: rec/data.bin.json: image height 1e+300 is outside 1 to 32768."},
      {R"({"width":640,"height":-5,"fps":30,"pixelFormat":"gray"})",
       "Quorlis error: rec/data.bin.json: image height -5 is outside 1 to 32768."},
      {R"({"width":32768,"height":32768,"fps":30,"pixelFormat":"gray16le"})",
       "Quorlis error: Frames of 32768x32768 pixels in rec/data.bin.json are larger than 2^30 "
       "bytes or 32768 pixels a side."},
      {R"({"width":64,"height":48,"fps":30,"pixelFormat":"gray; touch canary"})",
       "Quorlis error: rec/data.bin.json: unsupported pixelFormat `gray; touch canary`; a raw "
       "recording holds gray, gray16le, rgb24 or rgb32."},
      {R"({"width":64,"height":48,"fps":30,"pixelFormat":"yuv420p"})",
       "Quorlis error: rec/data.bin.json: unsupported pixelFormat `yuv420p`; a raw recording "
       "holds gray, gray16le, rgb24 or rgb32."},
  };
  for (const Case& c : cases) {
    odometry::RawVideoMetadata metadata;
    EXPECT_EQ(errorOf([&] { metadata = odometry::parseRawVideoMetadata(c.text, path); }), c.error)
        << c.text;
  }
  // Sizes are cut, not rounded, to whole pixels: 640.9 gives 640. A JSON `true` counts as the
  // number 1, and the frame rate keeps its fraction.
  const odometry::RawVideoMetadata truncated = odometry::parseRawVideoMetadata(cases[1].text, path);
  EXPECT_EQ(truncated.width, 640);
  EXPECT_EQ(truncated.height, 1);
  EXPECT_DOUBLE_EQ(truncated.fps, 29.97);
  // Incomplete JSON surfaces as the JSON library's own exception type, so a caller has to expect
  // that next to the parser's own errors.
  EXPECT_THROW(odometry::parseRawVideoMetadata("{\"width\":", path), nlohmann::json::exception);
}

TEST(FFMpegReader, RawRecordingTakesItsLayoutFromTheMetadata) {
  REQUIRE_FFMPEG();
  TemporaryDirectory dir;
  // One frame: 640 x 480 pixels of 2 bytes are 614400 bytes. As every byte is 1, a pixel reads
  // 0x0101 in either byte order.
  dir.write("data.bin", std::string(640 * 480 * 2, '\x01'));
  dir.write("data.bin.json", R"({"width":640,"height":480,"fps":30,"pixelFormat":"gray16le"})");
  FFMpegReader reader(optionsFor(dir / "data.bin"));
  ASSERT_TRUE(reader.isOpen());
  const std::vector<std::string>& arguments = reader.decoderArguments();
  // Raw video has no header, so ffmpeg must be told the layout, and it applies such options only
  // to the input that follows them. The search therefore asks for the whole run in this order,
  // ending in `-i`.
  const std::vector<std::string> input = {"-f", "rawvideo", "-pixel_format", "gray16le",
                                          "-video_size", "640x480", "-i"};
  EXPECT_NE(std::search(arguments.begin(), arguments.end(), input.begin(), input.end()),
            arguments.end());
  EXPECT_EQ(reader.outputPixelFormat(), "gray16le");
  ColorFormat format = ColorFormat::NONE;
  double fps = 0;
  int width = 0;
  int height = 0;
  EXPECT_TRUE(reader.getColorFormat(format));
  EXPECT_EQ(format, ColorFormat::GRAY16);
  EXPECT_TRUE(reader.getFps(fps));
  EXPECT_EQ(fps, 30.0);
  reader.getResolution(width, height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  cv::Mat image;
  // ASSERT, because the pixel check below must not index into an image that was never filled.
  ASSERT_TRUE(reader.read(image));
  EXPECT_EQ(image.type(), CV_16UC1);
  // The last pixel of the last row shows that the frame arrived to its end.
  EXPECT_EQ(image.at<std::uint16_t>(479, 639), 0x0101);
  // After the last frame every read fails.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reader.read(image));
}

TEST(FFMpegReader, RawRecordingWithoutMetadataUsesTheCalibrationSize) {
  REQUIRE_FFMPEG();
  TemporaryDirectory dir;
  dir.write("data.bin", std::string(640 * 400 * 2 + 100, '\x07'));  // two frames and a piece
  VideoInputOptions options = optionsFor(dir / "data.bin");
  // With neither metadata nor a fallback size there is nothing to tell where a row or a frame
  // ends, so the constructor throws.
  EXPECT_EQ(errorOf([&] { FFMpegReader reader(options); }),
            "Quorlis error: Could not determine video dimensions for `" + options.path +
                "`. Add `imageWidth` and `imageHeight` fields to calibration.json.");
  options.fallbackWidth = 640;
  options.fallbackHeight = 400;
  options.decodeColor = true;  // a grey input stays grey
  FFMpegReader reader(options);
  // Without metadata a pixel is taken as one grey byte and the rate as 30 frames per second.
  EXPECT_EQ(reader.outputPixelFormat(), "gray");
  double fps = 0;
  reader.getFps(fps);
  EXPECT_EQ(fps, 30.0);
  cv::Mat image;
  // A 640 x 400 frame takes 256000 bytes, so the 512100 bytes of the file give two frames; the 100
  // bytes left over must not come out as a third.
  EXPECT_TRUE(reader.read(image));
  EXPECT_TRUE(reader.read(image));
  EXPECT_EQ(image.type(), CV_8UC1);
  EXPECT_FALSE(reader.read(image));  // the truncated last frame
}

TEST(FFMpegReader, EncodedVideoIsProbed) {
  REQUIRE_FFMPEG();
  TemporaryDirectory dir;
  const std::string path = dir / "data.mp4";
  makeTestVideo(path, "30000/1001", 3);
  // The tolerance is tight enough to tell the exact fraction, 29.97002997..., from a rate rounded
  // to 29.97, which is off by about 3e-5.
  EXPECT_NEAR(odometry::probeVideoFps(path), 30000.0 / 1001.0, 1e-9);
  struct Case {
    bool decodeColor;
    const char* pixelFormat;
    ColorFormat format;
    int type;
  };
  // The same yuv420p file is opened twice, and decodeColor alone decides between three channels
  // and one.
  for (const Case& c : {Case{true, "rgb24", ColorFormat::RGB, CV_8UC3},
                        Case{false, "gray", ColorFormat::GRAY, CV_8UC1}}) {
    VideoInputOptions options = optionsFor(path);
    options.decodeColor = c.decodeColor;
    FFMpegReader reader(options);
    EXPECT_EQ(reader.outputPixelFormat(), c.pixelFormat);
    ColorFormat format = ColorFormat::NONE;
    reader.getColorFormat(format);
    EXPECT_EQ(format, c.format);
    cv::Mat image;
    int frames = 0;
    while (reader.read(image)) {
      EXPECT_EQ(image.type(), c.type);
      EXPECT_EQ(image.size(), cv::Size(64, 48));
      ++frames;
    }
    EXPECT_EQ(frames, 3);
  }
}

TEST(FFMpegReader, MissingOrEmptyVideoCannotBeOpened) {
  REQUIRE_FFMPEG();
  TemporaryDirectory dir;
  dir.write("empty.mkv", "");
  dir.write("text.mkv", "not a video");
  // An empty file, as a recording leaves it when its program died before any frame reached it,
  // is named as such.
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {"missing.mkv", ""},
           {"empty.mkv", ". The file is empty: it holds no frames."},
           {"text.mkv", ""}}) {
    const std::string path = dir / name;
    // Constructing a reader on such a file does not throw but leaves it closed, while
    // createReader() reports the same file with an error.
    EXPECT_FALSE(FFMpegReader(optionsFor(path)).isOpen()) << name;
    EXPECT_EQ(errorOf([&] { odometry::createReader(optionsFor(path)); }),
              "Quorlis error: Could not open video: " + path + reason);
  }
  // The file is empty as well, yet the message is about the reader: with ffmpeg disallowed, that
  // refusal takes precedence.
  VideoInputOptions noFfmpeg = optionsFor(dir / "empty.mkv");
  noFfmpeg.allowFfmpeg = false;
  EXPECT_EQ(errorOf([&] { odometry::createReader(noFfmpeg); }),
            "Quorlis error: Only ImageReader is supported in this build.");
  // An empty raw recording opens and ends at once.
  dir.write("data.bin", "");
  // The metadata gives a frame size of 16 bytes and the file has none, so the very first read
  // fails.
  dir.write("data.bin.json", R"({"width":4,"height":4,"fps":30,"pixelFormat":"gray"})");
  FFMpegReader raw(optionsFor(dir / "data.bin"));
  cv::Mat image;
  EXPECT_FALSE(raw.read(image));
}

// Folder names that a shell would take apart or run: they reach ffprobe and ffmpeg as they are,
// and nothing runs.
TEST(FFMpegReader, HostileFolderNamesAreProbedAndDecodedLikeAnyOther) {
  REQUIRE_FFMPEG();
  TemporaryDirectory dir;
  // Relative paths now resolve inside the temporary directory, where the search at the end would
  // also find a stray canary file. Declared after `dir`, this object is destroyed before it.
  test_support::WorkingDirectory workingDirectory(dir.path());
  const std::vector<std::string> folders = {
      "with blanks", "quote's \"here\"", "$(touch canary)", "`touch canary`", "a;touch canary",
      "http:x"};
  // Relative paths, so that a name is the start of the argument ffmpeg sees ("http:x").
  for (const std::string& folder : folders) {
    util::makeDirectories(folder);
    makeTestVideo(folder + "/data.mkv", "30", 2);
    // Puts a raw recording of 2 frames next to the encoded video of 2 frames, so both files pass
    // the same count below.
    replay_test::recordFrames(folder, ColorFormat::GRAY, true, 16, 8, 2);
    for (const char* file : {"/data.mkv", "/data.bin"}) {
      const auto reader = odometry::createReader(optionsFor(folder + file));
      cv::Mat image;
      int frames = 0;
      while (reader->read(image)) ++frames;
      EXPECT_EQ(frames, 2) << folder << file;
    }
  }
  // A pixel format meant for a shell is refused before anything runs.
  const std::string folder = dir / "hostile";
  // The 64 bytes are exactly one 8 x 8 grey frame, so the pixel format is the only thing left to
  // refuse.
  dir.write("hostile/data.bin", std::string(64, '\0'));
  for (const std::string format : {"gray; touch canary", "$(touch canary)"}) {
    // The text stays valid JSON around the odd format, so the error comes from the format check
    // and not from the JSON parser.
    dir.write("hostile/data.bin.json",
              R"({"width":8,"height":8,"fps":30,"pixelFormat":")" + format + "\"}");
    EXPECT_NE(errorOf([&] { odometry::createReader(optionsFor(folder + "/data.bin")); })
                  .find("unsupported pixelFormat"),
              std::string::npos);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename(), "canary") << entry.path();
  }
}

}  // namespace
