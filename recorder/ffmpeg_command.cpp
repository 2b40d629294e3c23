#include <locale>
#include <sstream>

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/internal/ffmpeg_command.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/strings.h"

namespace recorder {
namespace {

constexpr char kWordCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:=+-";

// Settings text becomes ffmpeg arguments only in words made of kWordCharacters: a stray quote,
// semicolon or line break is a mistake (or worse) that ffmpeg should never see.
void checkWord(const char* setting, const std::string& word, const std::string& value) {
  if (word.empty() || word.find_first_not_of(kWordCharacters) != std::string::npos) {
    util::fail("the ffmpeg setting %s `%s` may hold only words of the characters "
               "[A-Za-z0-9_.:=+-] separated by blanks",
               setting, util::excerpt(value).c_str());
  }
}

// The words of a setting that carries several blank-separated ffmpeg arguments (the codec and
// its options); runs of blanks separate like one.
std::vector<std::string> settingWords(const char* setting, const std::string& value) {
  std::vector<std::string> pieces;
  util::splitString(value, pieces, ' ');
  std::vector<std::string> words;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    checkWord(setting, piece, value);
    words.push_back(piece);
  }
  return words;
}

// A setting that is one ffmpeg argument; empty means "not given".
void checkSingleWord(const char* setting, const std::string& value) {
  if (!value.empty()) checkWord(setting, value, value);
}

void append(std::vector<std::string>& words, std::initializer_list<std::string> more) {
  words.insert(words.end(), more);
}

// ffmpeg takes a plain name after "file:" as a file, whatever it looks like otherwise (an option
// such as "-rec/data.mkv" of a folder named "-rec", a protocol such as "http:").
std::string fileArgument(const std::string& path) { return "file:" + path; }

// The MP4 and MOV muxers write their index at the start of the file once the video has ended, which
// an output stream cannot go back to: on a pipe they write nothing at all. Fragments each carry
// their own index.
bool needsSeekableOutput(const std::string& container) {
  return container == "mp4" || container == "mov";
}

}  // namespace

std::string formatDouble(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

FfmpegInputLayout ffmpegInputLayout(const FfmpegRecordingPipe::Options& options) {
  FfmpegInputLayout layout;
  layout.pixelFormat = options.inputPixelFormat;
  layout.bytesPerPixel = options.bytesPerPixel;
  const bool rgba = options.inputPixelFormat == "rgb32";
  const bool bgra = options.inputPixelFormat == "bgr32";
  if (!rgba && !bgra) return layout;
  if (options.rowStride <= 0) {
    layout.pixelFormat = rgba ? "rgb24" : "bgr24";
    layout.bytesPerPixel = 3;
    layout.dropAlpha = true;
  } else {
    layout.pixelFormat = rgba ? "rgba" : "bgra";
    layout.stridedAlpha = true;
  }
  return layout;
}

std::string ffmpegPreviewFolder(const std::string& outputPath) {
  return util::removeExtension(outputPath) + "_preview";
}

std::vector<std::string> ffmpegArguments(const FfmpegRecordingPipe::Options& options) {
  const FfmpegInputLayout layout = ffmpegInputLayout(options);
  checkSingleWord("inputFormat", options.inputFormat);
  checkSingleWord("inputPixelFormat", options.inputPixelFormat);
  checkSingleWord("outputPixelFormat", options.outputPixelFormat);
  checkSingleWord("container", options.container);
  const std::vector<std::string> codecWords = settingWords("codec", options.codec);
  if (options.useWriteBuffer && options.previewEveryNthFrame > 0) {
    util::fail("Preview generation is not supported in when using write buffer with ffmpeg.");
  }

  std::vector<std::string> words = {"ffmpeg", "-y", "-hide_banner"};
  if (options.verbose) {
    append(words, {"-stats", "-loglevel", "warning"});
  } else {
    append(words, {"-nostats", "-loglevel", "quiet"});
  }
  if (!options.inputFormat.empty()) append(words, {"-f", options.inputFormat});
  if (!layout.pixelFormat.empty()) append(words, {"-pix_fmt", layout.pixelFormat});
  if (options.width != 0 && options.height != 0 && options.inputFormat != "h264") {
    append(words, {"-s", std::to_string(options.width) + "x" + std::to_string(options.height)});
  }
  if (options.fps > 0) append(words, {"-r", formatDouble(options.fps)});
  append(words, {"-i", "-", "-an"});
  if (!options.outputPixelFormat.empty()) append(words, {"-pix_fmt", options.outputPixelFormat});
  if (!options.codec.empty()) {
    words.push_back("-c:v");
    words.insert(words.end(), codecWords.begin(), codecWords.end());
  } else {
    append(words, {"-c", "copy", "-vsync", "passthrough", "-copyts"});
    // A raw H.264 stream carries no time stamps, and ffmpeg derives none for frames that are shown
    // after later ones (B-frames): the transport stream refuses such packets and the file stays
    // empty. They take their decoding time, in decoding order, as decoders read them anyway.
    append(words, {"-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)"});
  }

  if (options.useWriteBuffer) {
    const std::string container = options.container.empty() ? "mpegts" : options.container;
    if (needsSeekableOutput(container)) append(words, {"-movflags", "frag_keyframe+empty_moov"});
    append(words, {"-f", container, "-"});
    return words;
  }
  if (!options.outputPath.empty()) words.push_back(fileArgument(options.outputPath));
  if (options.previewEveryNthFrame > 0) {
    // The filter text as ffmpeg always received it: the backslash keeps the comma inside mod().
    std::string filter = "select=not(mod(n\\," + std::to_string(options.previewEveryNthFrame) +
                         ")),setpts=N/(FRAME_RATE*TB)";
    if (!(options.previewScale == 1.0)) {
      filter += ",scale=iw*" + formatDouble(options.previewScale) + ":-1";
    }
    append(words,
           {"-vf", filter, fileArgument(ffmpegPreviewFolder(options.outputPath) + "/%08d.png")});
  }
  return words;
}

}  // namespace recorder
