/*
 * Builds recordings for the replay tests and reads back what the engines record. The ReplayFolder
 * constructor writes the calibration and images but no data.jsonl, so a test calls writeLines,
 * with lines from framesLine and gyroLine, before it replays path(). The output is then read with
 * readLines or readText.
 */
#ifndef QUORLIS_TESTS_REPLAY_RUN_REPLAY_FOLDER_H
#define QUORLIS_TESTS_REPLAY_RUN_REPLAY_FOLDER_H

// A small recording folder made on the spot: a pinhole calibration, data.jsonl lines and PNG image
// folders of small grey frames, for replays into a recording-only engine.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quorlis/replay.h"
#include "quorlis/vio.h"
#include "tests/support/temporary_directory.h"

namespace replay_test {

// framesLine spells out 64 and 48 in its text, and pinholeCamera fixes the principal point at
// their half, 32 and 24, so a new size has to be changed there too.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

inline std::string pinholeCamera(int width = kWidth, int height = kHeight) {
  return R"({"model":"pinhole","focalLengthX":50,"focalLengthY":50,"principalPointX":32,)"
         R"("principalPointY":24,"imageWidth":)" +
         std::to_string(width) + R"(,"imageHeight":)" + std::to_string(height) +
         R"(,"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
}

// `extra` follows the cameras array directly, so it has to start with a comma unless it is empty.
inline std::string calibrationJson(int cameras, const std::string& extra = "") {
  std::string text = R"({"cameras":[)";
  for (int c = 0; c < cameras; ++c) text += (c ? "," : "") + pinholeCamera();
  return text + "]" + extra + "}";
}

// A frames line of `cameras` grey entries of the small size, at `time`.
inline std::string framesLine(int number, double time, int cameras = 1,
                              const std::string& entryExtra = "") {
  std::string line = R"({"frames":[)";
  for (int c = 0; c < cameras; ++c) {
    line += std::string(c ? "," : "") + R"({"cameraInd":)" + std::to_string(c) +
            R"(,"colorFormat":"gray","width":64,"height":48)" + entryExtra + "}";
  }
  char time_[64];
  std::snprintf(time_, sizeof time_, "%.6f", time);
  return line + R"(],"number":)" + std::to_string(number) + R"(,"time":)" + time_ + "}";
}

inline std::string gyroLine(double time) {
  // The fixed text takes 65 characters, which leaves 62 for the time before snprintf cuts the
  // line.
  char line[128];
  std::snprintf(line, sizeof line,
                R"({"sensor":{"type":"gyroscope","values":[0.01,0.02,0.03]},"time":%.6f})", time);
  return line;
}

class ReplayFolder {
 public:
  // Writes calibration.json for `cameras` pinhole cameras (at least one) and `frames` frames of
  // each camera.
  ReplayFolder(int cameras, int frames) {
    dir.write("calibration.json", calibrationJson(cameras > 0 ? cameras : 1));
    for (int c = 0; c < cameras; ++c) {
      for (int f = 0; f < frames; ++f) {
        cv::Mat image(kHeight, kWidth, CV_8UC1);
        cv::randu(image, 0, 255);
        // The first pixel holds the frame number, over random grey values.
        image.at<std::uint8_t>(0, 0) = static_cast<std::uint8_t>(f);
        char name[64];
        // Folders count from 1 and files from 0: camera 0, frame 2 is frames1/00000002.png.
        std::snprintf(name, sizeof name, "frames%d/%08d.png", c + 1, f);
        writePng(name, image);
      }
    }
  }

  void writePng(const std::string& relative, const cv::Mat& image) const {
    // cv::imwrite creates no folders, so this empty write has to come first.
    dir.write(relative, "");
    cv::imwrite(dir / relative, image);
  }

  void writeLines(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    dir.write("data.jsonl", text);
  }

  std::string path() const { return dir.path(); }

  test_support::TemporaryDirectory dir;
};

// A file that cannot be opened gives an empty string, and so no lines in readLines.
inline std::string readText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(readText(path));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

}  // namespace replay_test

#endif
