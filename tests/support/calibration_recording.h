#ifndef QUORLIS_TESTS_SUPPORT_CALIBRATION_RECORDING_H
#define QUORLIS_TESTS_SUPPORT_CALIBRATION_RECORDING_H

// Recording folders as the session recorder writes them, for the calibration tool's tests: the
// lines of data.jsonl (compact JSON, keys in byte order), per-camera videos encoded by ffmpeg, a
// calibration.json.

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

namespace test_support {

enum class VideoCodec {
  kLossless,      // FFV1 with planar RGB: decoding to R, G, B gives the frames back bit for bit
  kLossy,         // MPEG-4 part 2 in YUV 4:2:0 (even frame sizes only)
  kUncompressed,  // raw grey (grey frames) or R, G, B bytes: large files, cheap to write and read
};

// Encodes `frames` (all of one size; CV_8UC1 grey or CV_8UC3 in R, G, B order) at `rate` frames per
// second into the video file `path`, whose extension chooses the container. Runs ffmpeg with an
// argument vector; the path may hold any characters. Fails the test through an exception when
// ffmpeg fails.
void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double rate = 20,
                VideoCodec codec = VideoCodec::kLossless);

// The ffmpeg-free pieces of a recording folder.
class RecordingWriter {
 public:
  // The folder must exist.
  explicit RecordingWriter(std::string folder);

  void addGyroscope(double time, const Eigen::Vector3d& value);
  void addAccelerometer(double time, const Eigen::Vector3d& value);
  // A frames line with one entry per camera, in camera order; a camera whose flag is false has
  // "missingBitmap" true. "number" counts the frames lines.
  void addFrames(double time, const std::vector<bool>& hasImage);
  // A pose line of the named form: "pose" {"name", "orientation" (w, x, y, z), "position"}.
  void addPose(double time, const std::string& name, const Eigen::Vector4d& orientationWxyz,
               const Eigen::Vector3d& position);
  // Any line, as given; `time` only places it when the lines are sorted.
  void addLine(const std::string& line, double time = 0);

  // Orders the lines by time; lines of equal time keep the order in which they were added.
  void sortByTime();
  // Writes the lines to data.jsonl, each followed by a newline.
  void writeJsonl() const;
  // The path of camera `camera`'s video: data.mkv, data2.mkv ... (another extension on request).
  std::string videoPath(int camera, const std::string& extension = "mkv") const;
  // calibration.json with `text`.
  void writeCalibration(const std::string& text) const;

  const std::string& folder() const { return folder_; }

 private:
  void addSensor(const char* type, double time, const Eigen::Vector3d& value);

  std::string folder_;
  std::vector<std::pair<double, std::string>> lines_;  // time, text
  int framesLines_ = 0;
};

// A calibration.json of `cameras` pinhole cameras (fx 500, fy 501, cx 320, cy 240), camera c
// 10 c cm along the IMU x axis.
std::string pinholeCalibrationJson(int cameras);

}  // namespace test_support

#endif
