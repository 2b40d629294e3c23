/*
 * Checks how recorder options turn into ffmpeg's argument list. The tests start from one example
 * set, change a few fields and compare the resulting words, joined into one line or picked out by
 * position, with literal text. Others pin down the number format, the error texts for refused
 * settings and the choice of input pixel layout. As whole lines are compared, a change to the
 * wording or order of the arguments has to be made in the expected strings as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/internal/ffmpeg_command.h"
#include "tests/support/error_text.h"

namespace {

using recorder::FfmpegRecordingPipe;
using test_support::errorOf;

// Puts one blank between words and none before the first: {"a", "b"} gives "a b". A blank inside a
// word looks like a separator in the result, which is why the path test below looks at single
// words instead.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The 640x400 grey stream at 30 fps of the documented example, in write-buffer mode.
FfmpegRecordingPipe::Options exampleOptions() {
  FfmpegRecordingPipe::Options options;
  options.fps = 30;
  options.width = 640;
  options.height = 400;
  options.bytesPerPixel = 1;
  options.inputPixelFormat = "gray";
  options.inputFormat = "rawvideo";
  options.outputPixelFormat = "yuv420p";
  options.container = "matroska";
  options.codec = "libx264 -crf 15 -preset ultrafast";
  options.outputPath = "/rec/data.mkv";
  options.useWriteBuffer = true;
  options.writeBufferBytes = 1 << 20;
  return options;
}

// `change` is a plain function pointer, so the lambdas in the table can't capture anything.
struct CommandCase {
  const char* name;
  void (*change)(FfmpegRecordingPipe::Options&);
  const char* expected;
};

// ffmpeg applies options to the next file named after them, so order carries meaning: what stands
// before `-i -` describes the input, what follows it the output. `-pix_fmt` occurs twice for that
// reason.
TEST(FfmpegCommand, WordsOfTheCommandLine) {
  const CommandCase cases[] = {
      {"the example", [](FfmpegRecordingPipe::Options&) {},
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"verbose", [](FfmpegRecordingPipe::Options& o) { o.verbose = true; },
       "ffmpeg -y -hide_banner -stats -loglevel warning -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"fps 0", [](FfmpegRecordingPipe::Options& o) { o.fps = 0; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"fps 29.97", [](FfmpegRecordingPipe::Options& o) { o.fps = 29.97; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 "
       "-r 29.97 -i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"no height", [](FfmpegRecordingPipe::Options& o) { o.height = 0; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"encoded stream: no size for h264, empty codec copies, empty container is mpegts",
       [](FfmpegRecordingPipe::Options& o) {
         // fps 0 drops `-r`, and the empty pixel formats drop both `-pix_fmt`. Width and height
         // are still 640x400, yet `-s` is absent because of the h264 input. In the expected text
         // `\\,` reaches ffmpeg as one backslash and a comma, which keeps the comma inside the
         // expression from ending the filter.
         o.fps = 0;
         o.inputFormat = "h264";
         o.inputPixelFormat = "";
         o.outputPixelFormat = "";
         o.codec = "";
         o.container = "";
       },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f h264 -i - -an "
       "-c copy -vsync passthrough -copyts -bsf:v setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS) "
       "-f mpegts -"},
      {"MP4 on the write buffer's pipe is written in fragments",
       [](FfmpegRecordingPipe::Options& o) { o.container = "mp4"; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast "
       "-movflags frag_keyframe+empty_moov -f mp4 -"},
      {"runs of blanks in the codec separate like one",
       [](FfmpegRecordingPipe::Options& o) { o.codec = "  ffv1  -level 3 "; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v ffv1 -level 3 -f matroska -"},
      {"packed rgb32 goes without its alpha byte",
       [](FfmpegRecordingPipe::Options& o) { o.inputPixelFormat = "rgb32"; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt rgb24 -s 640x400 -r "
       "30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"strided bgr32 keeps it, named by its byte order",
       [](FfmpegRecordingPipe::Options& o) {
         o.inputPixelFormat = "bgr32";
         // 640 pixels of 4 bytes take 2560 bytes, so this stride leaves 40 bytes of padding per
         // row. The stride itself doesn't show up in the command; it decides that the format is
         // sent as bgra and not as bgr24.
         o.rowStride = 2600;
       },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt bgra -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f matroska -"},
      {"direct mode", [](FfmpegRecordingPipe::Options& o) { o.useWriteBuffer = false; },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast file:/rec/data.mkv"},
      {"preview at scale 0.5",
       [](FfmpegRecordingPipe::Options& o) {
         // The write buffer has to be off, as a preview is refused together with it.
         o.useWriteBuffer = false;
         // The filter keeps frames whose index divides by 10, so 0, 10, 20 and so on; setpts then
         // renumbers them without gaps. A scale of 0.5 makes 640 into 320, and the height -1 lets
         // ffmpeg keep the aspect ratio.
         o.previewEveryNthFrame = 10;
         o.previewScale = 0.5;
       },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast file:/rec/data.mkv "
       "-vf select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1 "
       "file:/rec/data_preview/%08d.png"},
      {"preview at scale 1.0 has no scale filter",
       [](FfmpegRecordingPipe::Options& o) {
         o.useWriteBuffer = false;
         // previewScale isn't set, so this case relies on its default needing no filter.
         o.previewEveryNthFrame = 3;
         o.outputPath = "/rec.d/video";
       },
       "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt gray -s 640x400 -r 30 "
       "-i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast file:/rec.d/video "
       "-vf select=not(mod(n\\,3)),setpts=N/(FRAME_RATE*TB) file:/rec_preview/%08d.png"},
  };
  for (const CommandCase& c : cases) {
    FfmpegRecordingPipe::Options options = exampleOptions();
    c.change(options);
    EXPECT_EQ(joined(recorder::ffmpegArguments(options)), c.expected) << c.name;
  }
}

// One word each, and after "file:", so that a path beginning with "-" is never an option.
TEST(FfmpegCommand, PathsAreOneFileWordWhateverTheyHold) {
  FfmpegRecordingPipe::Options options = exampleOptions();
  options.useWriteBuffer = false;
  options.previewEveryNthFrame = 2;
  for (const std::string path : {"/rec/a b'\"$(touch x)`y`\\/data.mkv", "-rec/data.mkv"}) {
    options.outputPath = path;
    const std::vector<std::string> words = recorder::ffmpegArguments(options);
    // Stops the test before `size() - 4` could wrap around on a shorter list.
    ASSERT_GE(words.size(), 4u);
    // With a preview the last four words are the video, `-vf`, the filter and the image pattern.
    EXPECT_EQ(words[words.size() - 4], "file:" + path);
    // Dropping 4 characters removes `.mkv`: `-rec/data.mkv` gives
    // `file:-rec/data_preview/%08d.png`.
    EXPECT_EQ(words.back(), "file:" + path.substr(0, path.size() - 4) + "_preview/%08d.png");
  }
}

// Six significant digits without trailing zeros, so 30.0 is `30` and 1/3 stops at `0.333333`. A
// value with more digits before the point switches to an exponent and loses some: 1234567 becomes
// `1.23457e+06`.
TEST(FfmpegCommand, FormatDouble) {
  EXPECT_EQ(recorder::formatDouble(30.0), "30");
  EXPECT_EQ(recorder::formatDouble(29.97), "29.97");
  EXPECT_EQ(recorder::formatDouble(0.5), "0.5");
  EXPECT_EQ(recorder::formatDouble(1.0 / 3.0), "0.333333");
  EXPECT_EQ(recorder::formatDouble(1234567.0), "1.23457e+06");
}

TEST(FfmpegCommand, RefusesSettingsThatAreNotPlainWords) {
  struct Refusal {
    void (*set)(FfmpegRecordingPipe::Options&);
    const char* expected;
  };
  // A codec may consist of several words, a pixel format may not: `yuv420p -vf x` holds nothing
  // but allowed characters and blanks and is still refused. A line break doesn't count as a blank.
  // The message repeats the value unchanged between backquotes.
  const Refusal refusals[] = {
      {[](FfmpegRecordingPipe::Options& o) { o.codec = "libx264; touch canary"; },
       "Quorlis error: the ffmpeg setting codec `libx264; touch canary` may hold only words of "
       "the characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.codec = "libx264 $(touch canary)"; },
       "Quorlis error: the ffmpeg setting codec `libx264 $(touch canary)` may hold only words of "
       "the characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.codec = "libx264 `touch canary`"; },
       "Quorlis error: the ffmpeg setting codec `libx264 `touch canary`` may hold only words of "
       "the characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.codec = "libx264\ntouch canary"; },
       "Quorlis error: the ffmpeg setting codec `libx264\ntouch canary` may hold only words of "
       "the characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.outputPixelFormat = "yuv420p -vf x"; },
       "Quorlis error: the ffmpeg setting outputPixelFormat `yuv420p -vf x` may hold only words of "
       "the characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.inputPixelFormat = "gray'"; },
       "Quorlis error: the ffmpeg setting inputPixelFormat `gray'` may hold only words of the "
       "characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.container = "matroska|x"; },
       "Quorlis error: the ffmpeg setting container `matroska|x` may hold only words of the "
       "characters [A-Za-z0-9_.:=+-] separated by blanks"},
      {[](FfmpegRecordingPipe::Options& o) { o.previewEveryNthFrame = 5; },
       "Quorlis error: Preview generation is not supported in when using write buffer with "
       "ffmpeg."},
  };
  for (const Refusal& refusal : refusals) {
    FfmpegRecordingPipe::Options options = exampleOptions();
    refusal.set(options);
    EXPECT_EQ(errorOf([&] { recorder::ffmpegArguments(options); }), refusal.expected);
  }
  // Every character of the word class passes.
  FfmpegRecordingPipe::Options options = exampleOptions();
  options.codec = "libx264 -x264-params keyint=30:min-keyint=3 -b:v 1.5M +faststart";
  EXPECT_NO_THROW(recorder::ffmpegArguments(options));
}

TEST(FfmpegCommand, InputLayoutDropsOrNamesTheAlphaByte) {
  struct Layout {
    const char* format;
    std::uint64_t givenBytesPerPixel;
    // Zero and negative values both stand for packed rows, as the -1 case for bgr32 shows.
    int rowStride;
    const char* sent;
    std::uint64_t bytesPerPixel;
    bool dropAlpha;
    bool stridedAlpha;
  };
  // A 4-byte format can go two ways: packed, it is sent as 3 bytes with dropAlpha; with a stride
  // it keeps 4 bytes under a name with an `a` and sets stridedAlpha. Formats without alpha set
  // neither flag.
  const Layout layouts[] = {
      {"rgb32", 4, 0, "rgb24", 3, true, false},  {"bgr32", 4, -1, "bgr24", 3, true, false},
      {"rgb32", 4, 400, "rgba", 4, false, true}, {"bgr32", 4, 400, "bgra", 4, false, true},
      {"rgb24", 3, 0, "rgb24", 3, false, false}, {"gray", 1, 100, "gray", 1, false, false},
  };
  for (const Layout& expected : layouts) {
    // Width and height aren't set: the expected layout has to follow from format, stride and bytes
    // per pixel.
    FfmpegRecordingPipe::Options options;
    options.inputPixelFormat = expected.format;
    options.rowStride = expected.rowStride;
    options.bytesPerPixel = expected.givenBytesPerPixel;
    const recorder::FfmpegInputLayout layout = recorder::ffmpegInputLayout(options);
    EXPECT_EQ(layout.pixelFormat, expected.sent) << expected.format << " " << expected.rowStride;
    EXPECT_EQ(layout.bytesPerPixel, expected.bytesPerPixel) << expected.format;
    EXPECT_EQ(layout.dropAlpha, expected.dropAlpha) << expected.format;
    EXPECT_EQ(layout.stridedAlpha, expected.stridedAlpha) << expected.format;
  }
}

}  // namespace
