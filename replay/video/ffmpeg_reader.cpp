/*
 * Turns a video file into packed raw frames read from the output pipe of an ffmpeg child. The
 * constructor first settles size, rate and stored pixel format, from ffprobe for an encoded file
 * and from a metadata file or the calibration's size for a `bin` one, then picks an output layout
 * and starts ffmpeg. `read` cuts the pipe into frames purely by byte count, because the stream
 * carries no frame headers. Size and layout are therefore fixed before the process starts and must
 * match what ffmpeg writes. A null `decoder_` marks a closed reader, on which `read` must not be
 * called.
 */
#include "replay/video/ffmpeg_reader.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "replay/input/json_values.h"
#include "util/child_process.h"
#include "util/document_reading.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/process.h"
#include "util/strings.h"

namespace odometry {
namespace {

using nlohmann::json;

constexpr int kResolutionCheck = 5113;
constexpr int kReadCheck = 5114;
constexpr double kFallbackFps = 30.0;

// The raw pixel formats a recording holds, with their frame layout. They are also the formats
// ffmpeg is asked to produce.
struct PixelLayout {
  const char* name;
  int imageType;
  int bytesPerPixel;
  quorlis::ColorFormat colorFormat;
};

// Each row's `bytesPerPixel` must equal the element size of its `imageType`: the size limit is
// computed from the first, while `read` takes its byte count from the second.
const PixelLayout kPixelLayouts[] = {
    {"rgb24", CV_8UC3, 3, quorlis::ColorFormat::RGB},
    {"rgb32", CV_8UC4, 4, quorlis::ColorFormat::RGBA},
    {"gray16le", CV_16UC1, 2, quorlis::ColorFormat::GRAY16},
    {"gray", CV_8UC1, 1, quorlis::ColorFormat::GRAY},
};

// The match is exact, and the pointer leads into the static table, so it stays valid. A null
// result means different things to the callers: metadata with such a format is refused, while an
// encoded video, say in yuv420p, is converted by ffmpeg.
const PixelLayout* findLayout(const std::string& pixelFormat) {
  for (const PixelLayout& layout : kPixelLayouts) {
    if (pixelFormat == layout.name) return &layout;
  }
  return nullptr;
}

// ffmpeg and ffprobe take a plain name after "file:" as a file, whatever it looks like otherwise
// (a protocol such as "http:" or "concat:", an option such as "-y").
std::string fileArgument(const std::string& path) { return "file:" + path; }

// The standard output of one ffprobe question about `path`; a failing ffprobe answers nothing.
std::string askFfprobe(std::vector<std::string> arguments, const std::string& path) {
  if (!util::isCommandAvailable("ffprobe")) util::fail("`ffmpeg` must be installed.");
  // Inserted at the front so that the caller's options follow the program name and the file comes
  // last.
  arguments.insert(arguments.begin(), {"ffprobe", "-v", "error"});
  arguments.push_back(fileArgument(path));
  constexpr int kProbeFailed = 1;
  return util::runCommand(arguments, {0, kProbeFailed}, util::CommandErrors::kDiscard);
}

[[noreturn]] void failMember(const std::string& path, const char* key, const char* expected,
                             const json& value) {
  util::fail("%s: `%s` must be %s, not %s.", path.c_str(), key, expected,
             util::excerpt(value.dump()).c_str());
}

// Requires `key` to be present. Fractions are cut and booleans count as numbers: 640.9 gives 640
// and `true` gives 1, while 0.5 becomes 0 and is refused.
std::int32_t imageSide(const json& document, const char* key, const std::string& path) {
  const json& value = document.at(key);
  if (!value.is_number() && !value.is_boolean()) failMember(path, key, "a number", value);
  const double side = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0)
                                         : std::trunc(value.get<double>());
  // Tested while still a double, because converting something like 1e300 to a 32-bit integer is
  // undefined.
  if (!(side >= 1.0 && side <= static_cast<double>(kMaxImageSide))) {
    util::fail("%s: image %s %s is outside 1 to %d.", path.c_str(), key,
               util::excerpt(value.dump()).c_str(), static_cast<int>(kMaxImageSide));
  }
  return static_cast<std::int32_t>(side);
}

// Refuses frames larger than a recording's images may be before anything is allocated for one.
void checkFrameBytes(std::int32_t width, std::int32_t height, int bytesPerPixel,
                     const std::string& path) {
  // The product is taken in 64 bits: 32768 x 32768 pixels of 4 bytes make 2^32, which a 32-bit
  // integer cannot hold.
  if (width > kMaxImageSide || height > kMaxImageSide ||
      std::int64_t{width} * height * bytesPerPixel > kMaxImageBytes) {
    util::fail("Frames of %dx%d pixels in %s are larger than 2^30 bytes or 32768 pixels a side.",
               width, height, path.c_str());
  }
}

}  // namespace

RawVideoMetadata parseRawVideoMetadata(const std::string& text, const std::string& path) {
  std::istringstream stream(text);
  const json document = util::readJson(stream, path, util::JsonExtent::kWholeText);
  // Presence of all four members is settled before any kind is checked, so the `at` calls below
  // cannot miss. A document that is not an object, such as `[1]`, is reported as lacking `width`.
  for (const char* key : {"width", "height", "fps", "pixelFormat"}) {
    if (!document.is_object() || !document.contains(key)) {
      util::fail("%s: Missing field `%s`.", path.c_str(), key);
    }
  }
  RawVideoMetadata metadata;
  metadata.width = imageSide(document, "width", path);
  metadata.height = imageSide(document, "height", path);
  const json& fps = document.at("fps");
  // Unlike an image side, a boolean is not accepted as a rate.
  if (!fps.is_number()) failMember(path, "fps", "a number", fps);
  metadata.fps = fps.get<double>();
  const json& pixelFormat = document.at("pixelFormat");
  if (!pixelFormat.is_string()) failMember(path, "pixelFormat", "a text", pixelFormat);
  metadata.pixelFormat = pixelFormat.get<std::string>();
  // The layout has to be found before the size check, which needs its bytes per pixel.
  const PixelLayout* layout = findLayout(metadata.pixelFormat);
  if (!layout) {
    util::fail("%s: unsupported pixelFormat `%s`; a raw recording holds gray, gray16le, rgb24 or "
               "rgb32.",
               path.c_str(), util::excerpt(metadata.pixelFormat).c_str());
  }
  checkFrameBytes(metadata.width, metadata.height, layout->bytesPerPixel, path);
  return metadata;
}

RawVideoMetadata readRawVideoMetadata(const std::string& path) {
  return parseRawVideoMetadata(util::readFile(path), path);
}

double probeVideoFps(const std::string& path) {
  const std::string text =
      askFfprobe({"-select_streams", "v", "-of", "default=noprint_wrappers=1:nokey=1",
                  "-show_entries", "stream=avg_frame_rate"},
                 path);
  int numerator = 0;
  int denominator = 0;
  // Only the fraction at the start of the text is used, so further lines for other video streams
  // are ignored. "30000/1001" gives about 29.97.
  if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2) {
    std::fprintf(stderr, "Quorlis WARN: Failed to extract fps information from video. fpsText: %s\n",
                 text.c_str());
    return 0.0;
  }
  // ffprobe answers 0/0 for a stream without a known rate.
  if (denominator == 0) return 0.0;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

bool probeVideoResolution(const std::string& path, int& width, int& height) {
  const std::string text = askFfprobe(
      {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"},
      path);
  // `width` may already be overwritten when this fails, as with "640xN/A", so callers must not use
  // either value after false.
  if (std::sscanf(text.c_str(), "%dx%d", &width, &height) != 2) {
    std::fprintf(stderr,
                 "Quorlis WARN: Failed to extract resolution information from video. "
                 "resolutionText: %s\n",
                 text.c_str());
    return false;
  }
  return true;
}

bool probeVideoPixelFormat(const std::string& path, std::string& pixelFormat) {
  const std::string text = askFfprobe(
      {"-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=s=x:p=0"}, path);
  // Extracting a word drops the line end ffprobe prints; "gray\n" would otherwise match no layout
  // name.
  std::istringstream words(text);
  std::string word;
  if (!(words >> word)) {
    std::fprintf(stderr, "Quorlis WARN: Failed to extract pixel format information from video.\n");
    return false;
  }
  pixelFormat = word;
  return true;
}

FFMpegReader::FFMpegReader(const VideoInputOptions& options) {
  const std::string& path = options.path;
  std::string inputPixelFormat;
  std::vector<std::string> inputOptions;
  if (util::fileExtension(path) != "bin") {
    // An unknown rate does not keep the video from opening: `fps_` is then 0 and `getFps` still
    // returns true. A missing size or pixel format does close the reader.
    fps_ = probeVideoFps(path);
    if (!probeVideoResolution(path, width_, height_) ||
        !probeVideoPixelFormat(path, inputPixelFormat)) {
      return;
    }
  } else {
    const std::string metadataPath = path + ".json";
    // An existing metadata file takes precedence over the calibration's size, and a bad one throws
    // instead of falling back to it.
    if (util::fileExists(metadataPath)) {
      const RawVideoMetadata metadata = readRawVideoMetadata(metadataPath);
      width_ = metadata.width;
      height_ = metadata.height;
      fps_ = metadata.fps;
      inputPixelFormat = metadata.pixelFormat;
    } else {
      if (options.fallbackWidth < 1 || options.fallbackHeight < 1) {
        util::fail("Could not determine video dimensions for `%s`. Add `imageWidth` and "
                   "`imageHeight` fields to calibration.json.",
                   path.c_str());
      }
      width_ = options.fallbackWidth;
      height_ = options.fallbackHeight;
      fps_ = kFallbackFps;
      // With no metadata each pixel is taken as one grey byte, so a 640x480 frame spans 307200
      // bytes of the file.
      inputPixelFormat = "gray";
    }
    inputOptions = {"-f", "rawvideo", "-pixel_format", inputPixelFormat, "-video_size",
                    util::formatMessage("%dx%d", width_, height_)};
  }
  // This matters for sizes from ffprobe; those from metadata or the calibration are at least 1 by
  // now.
  util::checkConsistency(width_ >= 1 && height_ >= 1, kResolutionCheck);

  const PixelLayout* layout = findLayout(inputPixelFormat);
  // gray, gray16le and rgb32 pass through unchanged whatever `decodeColor` says. rgb24 and formats
  // outside the table, such as yuv420p, become rgb24 or gray according to `decodeColor`.
  if (!layout || inputPixelFormat == "rgb24") {
    layout = findLayout(options.decodeColor ? "rgb24" : "gray");
  }
  outputPixelFormat_ = layout->name;
  imageType_ = layout->imageType;
  bytesPerPixel_ = layout->bytesPerPixel;
  colorFormat_ = layout->colorFormat;
  // Checked against the output layout, since that decides what `read` allocates: 1920x1080 in
  // rgb24 takes 6220800 bytes.
  checkFrameBytes(width_, height_, bytesPerPixel_, path);

  if (!util::isCommandAvailable("ffmpeg")) {
    util::fail("This video input requires `ffmpeg` to be installed.");
  }
  std::vector<std::string> arguments = {"ffmpeg", "-hide_banner"};
  if (options.ffmpegVerbose) {
    arguments.insert(arguments.end(), {"-stats", "-loglevel", "verbose"});
  } else {
    arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
  }
  // ffmpeg applies options to the next file named, so those describing the raw input must come
  // before `-i`.
  arguments.insert(arguments.end(), inputOptions.begin(), inputOptions.end());
  // The rawvideo output holds nothing but pixels, and `-vsync 0` keeps ffmpeg from repeating or
  // dropping frames to even out the rate.
  arguments.insert(arguments.end(), {"-i", fileArgument(path), "-f", "rawvideo", "-vcodec",
                                     "rawvideo", "-vsync", "0"});
  if (!options.ffmpegFilter.empty()) arguments.insert(arguments.end(), {"-vf", options.ffmpegFilter});
  // As an output option, `-pix_fmt` makes ffmpeg convert where the stored format differs; `-`
  // sends the frames to standard output, the pipe opened below.
  arguments.insert(arguments.end(), {"-pix_fmt", outputPixelFormat_, "-"});

  util::ChildStreams streams;
  streams.output = util::ChildOutput::Pipe;
  try {
    decoder_ = std::make_unique<util::ChildProcess>(arguments, streams);
  } catch (const std::runtime_error& error) {
    // The reader stays closed; the video input reports the video it could not open.
    std::fprintf(stderr, "Quorlis WARN: %s\n", error.what());
    return;
  }
  // Stored only after a successful start, so a closed reader keeps an empty vector.
  decoderArguments_ = std::move(arguments);
}

// Defined here because the header only declares `util::ChildProcess`, and destroying the
// `unique_ptr` needs the complete type.
FFMpegReader::~FFMpegReader() = default;

bool FFMpegReader::read(cv::Mat& image) {
  // A new matrix for each frame leaves pixels still shared with an earlier image untouched, and
  // its rows lie without gaps, so one read can fill it.
  image = cv::Mat(height_, width_, imageType_);
  util::checkConsistency(decoder_ && !image.empty(), kReadCheck);
  const std::size_t bytes = image.total() * image.elemSize();
  // Blocks until a whole frame has arrived or the pipe ends. A 640x480 gray16le frame needs 614400
  // bytes; with fewer the result is false and the contents of `image` must not be used.
  return util::readFully(decoder_->outputFd(), image.data, bytes) == bytes;
}

void FFMpegReader::getResolution(int& width, int& height) const {
  util::checkConsistency(width_ > 0 && height_ > 0, kResolutionCheck);
  width = width_;
  height = height_;
}

bool FFMpegReader::getFps(double& fps) const {
  fps = fps_;
  return true;
}

bool FFMpegReader::getColorFormat(quorlis::ColorFormat& colorFormat) const {
  colorFormat = colorFormat_;
  return true;
}

}  // namespace odometry
