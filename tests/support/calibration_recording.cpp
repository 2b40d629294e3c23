/*
 * Writes the parts of a test recording: videos, by dumping frames as raw bytes beside the target
 * and having ffmpeg encode them, and text, by collecting JSON lines in memory until they are
 * written out. RecordingWriter keeps each line with its time, so lines can be added in any order;
 * sortByTime has to run before writeJsonl if the file is to be in time order. Nothing here ties a
 * video to the frames lines, so the caller keeps the two in step.
 */
#include "tests/support/calibration_recording.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "util/files.h"
#include "util/process.h"

namespace test_support {
namespace {

using nlohmann::json;

json xyz(const Eigen::Vector3d& v) { return {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}}; }

}  // namespace

void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double rate,
                VideoCodec codec) {
  if (frames.empty()) throw std::invalid_argument("writeVideo: no frames");
  const std::string rawPath = path + ".raw";
  // Uncompressed grey frames stay one grey plane; everything else goes through R, G, B.
  const bool grey = codec == VideoCodec::kUncompressed &&
                    std::all_of(frames.begin(), frames.end(),
                                [](const cv::Mat& frame) { return frame.channels() == 1; });
  {
    // The inner scope closes the stream, which flushes it, before ffmpeg opens the file.
    std::ofstream raw(rawPath, std::ios::binary);
    cv::Mat pixels;
    for (const cv::Mat& frame : frames) {
      if (frame.channels() == 1 && !grey) {
        cv::cvtColor(frame, pixels, cv::COLOR_GRAY2RGB);
      } else {
        // The write below takes the pixels as one run of bytes, 921600 for a 640 x 480 RGB frame.
        // A frame with gaps between its rows, such as a crop of a larger image, is packed by
        // clone() first.
        pixels = frame.isContinuous() ? frame : frame.clone();
      }
      raw.write(reinterpret_cast<const char*>(pixels.data),
                static_cast<std::streamsize>(pixels.total() * pixels.elemSize()));
    }
  }
  // Raw video has no header, so ffmpeg must be told size, pixel format and rate. The first frame's
  // size stands for all of them.
  const std::string size =
      std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows);
  const std::string pixelFormat = grey ? "gray" : "rgb24";
  // The "file:" prefix stops ffmpeg from taking a colon in the path for the end of a protocol
  // name.
  std::vector<std::string> arguments = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo",
      "-pixel_format", pixelFormat, "-video_size", size, "-framerate", std::to_string(rate),
      "-i", "file:" + rawPath};
  switch (codec) {
    case VideoCodec::kLossless:
      arguments.insert(arguments.end(), {"-c:v", "ffv1", "-pix_fmt", "gbrp"});
      break;
    case VideoCodec::kLossy:
      arguments.insert(arguments.end(), {"-c:v", "mpeg4", "-q:v", "4", "-pix_fmt", "yuv420p"});
      break;
    case VideoCodec::kUncompressed:
      arguments.insert(arguments.end(), {"-c:v", "rawvideo", "-pix_fmt", pixelFormat});
      break;
  }
  arguments.push_back("file:" + path);
  // The raw copy goes on failure as well as on success; the exception still reaches the caller.
  try {
    util::runCommand(arguments);
  } catch (...) {
    util::removeFileIfExists(rawPath);
    throw;
  }
  util::removeFileIfExists(rawPath);
}

RecordingWriter::RecordingWriter(std::string folder) : folder_(std::move(folder)) {}

void RecordingWriter::addGyroscope(double time, const Eigen::Vector3d& value) {
  addSensor("gyroscope", time, value);
}

void RecordingWriter::addAccelerometer(double time, const Eigen::Vector3d& value) {
  addSensor("accelerometer", time, value);
}

// A brace list made only of pairs that start with a string becomes a JSON object, any other an
// array, hence "values" is [x, y, z].
void RecordingWriter::addSensor(const char* type, double time, const Eigen::Vector3d& value) {
  lines_.emplace_back(
      time,
      json{{"sensor", {{"type", type}, {"values", {value.x(), value.y(), value.z()}}}},
           {"time", time}}
          .dump());
}

void RecordingWriter::addFrames(double time, const std::vector<bool>& hasImage) {
  json frames = json::array();
  for (std::size_t camera = 0; camera < hasImage.size(); ++camera) {
    // The same intrinsics as in pinholeCalibrationJson; changing one alone makes recording and
    // calibration disagree.
    json entry = {{"cameraInd", camera},
                  {"cameraParameters",
                   {{"focalLengthX", 500.0},
                    {"focalLengthY", 501.0},
                    {"principalPointX", 320.0},
                    {"principalPointY", 240.0}}}};
    if (hasImage[camera]) {
      entry["colorFormat"] = "rgb";
    } else {
      entry["missingBitmap"] = true;
    }
    frames.push_back(entry);
  }
  // Numbers start at 0 and are fixed when the line is added; sortByTime moves lines without
  // renumbering them.
  lines_.emplace_back(time,
                      json{{"frames", frames}, {"number", framesLines_++}, {"time", time}}.dump());
}

// The scalar part comes first, unlike Eigen's Quaterniond::coeffs(), which is ordered x, y, z, w.
void RecordingWriter::addPose(double time, const std::string& name,
                              const Eigen::Vector4d& orientationWxyz,
                              const Eigen::Vector3d& position) {
  const json orientation = {{"w", orientationWxyz[0]},
                            {"x", orientationWxyz[1]},
                            {"y", orientationWxyz[2]},
                            {"z", orientationWxyz[3]}};
  lines_.emplace_back(
      time,
      json{{"pose", {{"name", name}, {"orientation", orientation}, {"position", xyz(position)}}},
           {"time", time}}
          .dump());
}

void RecordingWriter::addLine(const std::string& line, double time) {
  // Left at the default time of 0, a line sorts ahead of all lines with positive times.
  lines_.emplace_back(time, line);
}

void RecordingWriter::sortByTime() {
  std::stable_sort(lines_.begin(), lines_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

void RecordingWriter::writeJsonl() const {
  std::ofstream file(folder_ + "/data.jsonl", std::ios::binary);
  for (const auto& line : lines_) file << line.second << '\n';
}

std::string RecordingWriter::videoPath(int camera, const std::string& extension) const {
  // Camera 0 gives "data", camera 1 "data2".
  const std::string suffix = camera == 0 ? "" : std::to_string(camera + 1);
  return folder_ + "/data" + suffix + "." + extension;
}

void RecordingWriter::writeCalibration(const std::string& text) const {
  std::ofstream(folder_ + "/calibration.json", std::ios::binary) << text;
}

std::string pinholeCalibrationJson(int cameras) {
  json list = json::array();
  for (int c = 0; c < cameras; ++c) {
    // The translation is minus the camera's position because the matrix maps IMU to camera: for
    // camera 1, the IMU point (0.1, 0, 0) lands on the camera's origin.
    list.push_back({{"model", "pinhole"},
                    {"focalLengthX", 500.0},
                    {"focalLengthY", 501.0},
                    {"principalPointX", 320.0},
                    {"principalPointY", 240.0},
                    {"imageWidth", 640},
                    {"imageHeight", 480},
                    {"imuToCamera",
                     {{1, 0, 0, -0.1 * c}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}});
  }
  return json{{"cameras", list}}.dump(4);
}

}  // namespace test_support
