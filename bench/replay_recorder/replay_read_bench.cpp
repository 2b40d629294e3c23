// Replay read throughput: the EuRoC excerpt's 752x480 grey stereo pairs, looped, recorded through
// the recorder losslessly (FFV1 .mkv) and raw (.bin), then read back through the image-reading
// filter over the video inputs, threaded and unthreaded. In the same run the same mkv files are
// read with cv::VideoCapture (plus its grey conversion) and through bare ffmpeg rawvideo pipes,
// and the PNG reader is compared with cv::imread on a folder of the excerpt's PNG files. Prints
// stereo pairs per second and the ratio of the video inputs to the bare ffmpeg pipes (goal: at
// least 0.9). Each rate is the better of two runs, taken in turns, so that a busy machine hurts
// no way of reading more than another.
//
// Usage: replay_read_bench [pairs]   (default 300)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "parameters/parameters.h"
#include "recorder/video_writer.h"
#include "replay/filters/image_filters.h"
#include "replay/video/image_reader.h"
#include "replay/video/video_input.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "util/bitmap.h"
#include "util/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth) * kHeight;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Frames records of two cameras numbered 0 .. count - 1, as the recording reader gives them.
class FramesRecords : public odometry::InputFilter {
 public:
  explicit FramesRecords(int count) : count_(count) {}
  bool read(odometry::InputData& data) override {
    data.clear();
    if (next_ >= count_) return false;
    data.time = next_ / 20.0;
    data.frameNumber = next_++;
    odometry::InputData::Frame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    data.frames.set({frame, frame});
    return true;
  }
  void rewind() override {}

 private:
  int count_;
  int next_ = 0;
};

// Pairs per second read through the image filter; false when an image is missing.
double throughFilter(const std::string& folder, const char* extension, bool threaded, int pairs,
                     std::size_t& checksum) {
  const Clock::time_point start = Clock::now();
  odometry::VideoSetup setup;
  for (int camera = 0; camera < 2; ++camera) {
    odometry::VideoInputOptions options;
    options.path = folder + (camera == 0 ? "/data." : "/data2.") + extension;
    options.threadedDecoding = threaded;
    setup.videoInputs[camera] = odometry::createVideoInput(options);
    setup.scales[camera] = {kWidth, kHeight, kWidth, kHeight, 1.0};
  }
  std::vector<int> cameras = {0, 1};
  odometry::FilterReadImages filter(std::make_shared<FramesRecords>(pairs), &cameras,
                                    std::move(setup), {});
  odometry::InputData data;
  int read = 0;
  while (filter.read(data)) {
    if (!data.frames.present) continue;
    for (int camera = 0; camera < 2; ++camera) {
      checksum += data.bitmaps.value.at(camera)->getMatConst().at<std::uint8_t>(camera, 7);
    }
    ++read;
  }
  const double seconds = secondsSince(start);
  if (read != pairs) std::printf("  (only %d of %d pairs read)\n", read, pairs);
  return read / seconds;
}

// Pairs per second through two ffmpeg children decoding the mkv files to raw grey frames, read
// alternately, as the video inputs read them.
double throughBareFfmpeg(const std::string& folder, int pairs, std::size_t& checksum) {
  const Clock::time_point start = Clock::now();
  util::ChildStreams streams;
  streams.output = util::ChildOutput::Pipe;
  std::vector<std::unique_ptr<util::ChildProcess>> decoders;
  for (const char* name : {"/data.mkv", "/data2.mkv"}) {
    decoders.push_back(std::make_unique<util::ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i",
                                 "file:" + folder + name, "-f", "rawvideo", "-vcodec", "rawvideo",
                                 "-vsync", "0", "-pix_fmt", "gray", "-"},
        streams));
  }
  int read = 0;
  for (bool more = true; more && read < pairs;) {
    for (auto& decoder : decoders) {
      cv::Mat frame(kHeight, kWidth, CV_8UC1);
      more = more && util::readFully(decoder->outputFd(), frame.data, kFrameBytes) == kFrameBytes;
      if (more) checksum += frame.at<std::uint8_t>(0, 7);
    }
    if (more) ++read;
  }
  decoders.clear();
  return read / secondsSince(start);
}

// Pairs per second through cv::VideoCapture with its grey conversion.
double throughVideoCapture(const std::string& folder, int pairs, std::size_t& checksum) {
  const Clock::time_point start = Clock::now();
  std::array<cv::VideoCapture, 2> captures = {cv::VideoCapture(folder + "/data.mkv", cv::CAP_FFMPEG),
                                              cv::VideoCapture(folder + "/data2.mkv", cv::CAP_FFMPEG)};
  int read = 0;
  cv::Mat frame;
  cv::Mat gray;
  for (bool more = true; more && read < pairs;) {
    for (cv::VideoCapture& capture : captures) {
      more = more && capture.read(frame);
      if (!more) break;
      cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
      checksum += gray.at<std::uint8_t>(0, 7);
    }
    if (more) ++read;
  }
  return read / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 300;
  if (!std::filesystem::exists(test_support::sharedDataPath("euroc-v101-excerpt"))) {
    std::printf("the shared EuRoC excerpt is missing\n");
    return 1;
  }
  const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  std::vector<std::array<cv::Mat, 2>> images;
  for (std::size_t i = 0; i < excerpt.frameStamps.size(); ++i) images.push_back(excerpt.images(i));

  test_support::TemporaryDirectory lossless;
  test_support::TemporaryDirectory raw;
  {
    recorder::VideoSettings settings = recorder::videoSettings(odometry::Parameters());
    settings.colorCodec = settings.depthCodec;
    settings.outputPixelFormat = "gray";
    auto encoded = recorder::createVideoWriter(lossless.path(), settings, false, false);
    auto rawFiles = recorder::createVideoWriter(raw.path(), settings, true, false);
    for (int i = 0; i < pairs; ++i) {
      const std::array<cv::Mat, 2>& pair = images[static_cast<std::size_t>(i) % images.size()];
      for (auto* writer : {encoded.get(), rawFiles.get()}) {
        writer->writeStereoFrames(kWidth, kHeight, pair[0].data, pair[1].data,
                                  quorlis::ColorFormat::GRAY, 20.0);
      }
    }
  }
  std::printf("%d stereo pairs of %dx%d grey frames (%zu distinct), lossless mkv and raw bin\n",
              pairs, kWidth, kHeight, images.size());

  std::size_t checksum = 0;
  struct Way {
    std::string name;
    std::function<double()> pairsPerSecond;
    double best = 0;
  };
  std::vector<Way> ways = {
      {"bare ffmpeg rawvideo pipes (mkv)", [&] { return throughBareFfmpeg(lossless.path(), pairs, checksum); }},
      {"cv::VideoCapture + grey (mkv)", [&] { return throughVideoCapture(lossless.path(), pairs, checksum); }},
  };
  for (const char* extension : {"mkv", "bin"}) {
    const std::string folder = extension[0] == 'm' ? lossless.path() : raw.path();
    for (const bool threaded : {true, false}) {
      ways.push_back({std::string("FilterReadImages, ") + extension +
                          (threaded ? ", threaded" : ", unthreaded"),
                      [=, &checksum] {
                        return throughFilter(folder, extension, threaded, pairs, checksum);
                      }});
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (Way& way : ways) way.best = std::max(way.best, way.pairsPerSecond());
  }
  const double bare = ways[0].best;
  for (const Way& way : ways) {
    std::printf("  %-36s %8.1f pairs/s, %.2f of bare ffmpeg\n", way.name.c_str(), way.best,
                way.best / bare);
  }

  // One camera's PNG files: the PNG reader against cv::imread.
  test_support::TemporaryDirectory pngFolder;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const cv::Mat& image = images[i][0];
    std::vector<unsigned char> png;
    lodepng::encode(png, image.data, kWidth, kHeight, LCT_GREY, 8);
    lodepng::save_file(png, odometry::ImageReader::fileName(pngFolder.path(), i));
  }
  Clock::time_point start = Clock::now();
  odometry::ImageReader reader(pngFolder.path());
  cv::Mat frame;
  reader.loadPng(odometry::ImageReader::fileName(pngFolder.path(), 0), frame, true);
  std::size_t frames = 0;
  while (reader.read(frame)) {
    checksum += frame.at<std::uint8_t>(0, 7);
    ++frames;
  }
  const double imageReader = secondsSince(start) * 1000.0 / frames;
  start = Clock::now();
  for (std::size_t i = 0; i < images.size(); ++i) {
    frame = cv::imread(odometry::ImageReader::fileName(pngFolder.path(), i), cv::IMREAD_GRAYSCALE);
    checksum += frame.at<std::uint8_t>(0, 7);
  }
  const double imread = secondsSince(start) * 1000.0 / images.size();
  std::printf("  PNG folder (%zu files): ImageReader %.3f ms/frame, cv::imread %.3f ms/frame, "
              "ratio %.2f\n",
              frames, imageReader, imread, imageReader / imread);
  std::printf("  (checksum %zu)\n", checksum);
  return 0;
}
