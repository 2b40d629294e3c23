/*
 * Answers questions about a recording folder from its file names and from data.jsonl: where a
 * camera's pixels are, the frame rate, the time span, and whether a path stays inside. The frame
 * rate and span functions scan data.jsonl line by line, pick candidates by a plain text search and
 * keep the latest one as text, so that few lines are parsed as JSON. A data.jsonl that does not
 * open counts as one without frames lines. Nothing is remembered between calls.
 */
#include "replay/input/recording_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "replay/input/json_values.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/strings.h"

namespace odometry {

std::vector<std::string> recordingVideoFileNames(int cameraIndex) {
  std::string stem = "data";
  // Index 1 gives data2.ts and frames2/00000000.png, while index 0 gives data.ts and
  // frames1/00000000.png.
  if (cameraIndex > 0) stem += std::to_string(cameraIndex + 1);
  std::vector<std::string> names;
  for (const char* extension : {"ts", "mov", "avi", "mp4", "mkv", "bin"}) {
    names.push_back(stem + "." + extension);
  }
  // The image must stay the last name: findRecordingVideoFile treats all entries before it as
  // video files and this one as the image folder.
  names.push_back("frames" + std::to_string(cameraIndex + 1) + "/00000000.png");
  return names;
}

std::string findRecordingVideoFile(const std::string& folder, int cameraIndex,
                                   bool& isImageFolder) {
  isImageFolder = false;
  const std::vector<std::string> names = recordingVideoFileNames(cameraIndex);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string path = util::joinPath(folder, names[i]);
    if (util::fileExists(path)) return path;
  }
  const std::string firstImage = util::joinPath(folder, names.back());
  if (util::fileExists(firstImage)) {
    isImageFolder = true;
    return util::directoryOf(firstImage);
  }
  return "";
}

bool estimateRecordingFrameRate(const std::string& dataPath, double& fps) {
  fps = -1.0;
  std::ifstream stream(dataPath);
  int counted = 0;
  std::int32_t startNumber = 0;
  double startTime = 0.0;
  std::string lastFramesLine;
  std::string line;
  while (std::getline(stream, line)) {
    if (line.find("frames") == std::string::npos) continue;
    lastFramesLine = line;
    // The start is the second counted line. If it does not parse, `counted` stays at 1 and the
    // next frames line is tried as the start.
    if (counted == 1) {
      nlohmann::json start;
      if (!parseJsonLine(line, start)) continue;
      if (!start.is_object() || !start.contains("number")) {
        util::fail("`frames` line does not contain field `number`.");
      }
      startNumber = intMember(start, "number");
      if (!start.contains("time")) util::fail("`frames` line does not contain field `time`.");
      startTime = start.at("time").get<double>();
    }
    ++counted;
  }
  if (counted == 0) {
    std::fprintf(stderr, "Quorlis WARN: No frame data found in data.jsonl.\n");
    return false;
  }
  if (counted < 3) return false;
  nlohmann::json last;
  if (!parseJsonLine(lastFramesLine, last)) return false;
  const std::int32_t number = intMember(last, "number");
  const double time = last.at("time").get<double>();
  // Besides refusing data that does not grow, this keeps the division below from having a zero
  // divisor.
  if (number <= startNumber || !(time > startTime)) return false;
  // From number 2 at time 0.5 to number 302 at time 10.5 the result is 300 / 10 = 30. Subtracting
  // as doubles avoids int32 overflow for numbers far apart.
  fps = std::round((static_cast<double>(number) - startNumber) / (time - startTime));
  return true;
}

namespace {

// The "time" of a frames line; false for a line that is no frames line with a time.
bool framesLineTime(const std::string& line, double& time) {
  nlohmann::json value;
  // The order matters: value["time"] on a non-const object would insert a missing member, so
  // contains is asked first.
  if (!parseJsonLine(line, value) || !value.is_object() || !value.contains("frames") ||
      !value.contains("time") || !value["time"].is_number()) {
    return false;
  }
  time = value["time"].get<double>();
  return true;
}

}  // namespace

FramesSpan recordingFramesSpan(const std::string& dataPath) {
  FramesSpan span;
  std::ifstream stream(dataPath);
  double first = 0.0;
  std::string lastFramesLine;
  std::string line;
  while (std::getline(stream, line)) {
    // Only the first frames line and the last are parsed.
    if (line.find("\"frames\"") == std::string::npos) continue;
    if (!span.hasFrames) {
      // A candidate that does not parse or has no numeric time leaves this false, and the next
      // candidate is tried as the first.
      span.hasFrames = framesLineTime(line, first);
    } else {
      lastFramesLine.swap(line);
    }
  }
  if (!span.hasFrames) return span;
  double last = first;
  // With a single frames line `last` equals `first`, giving a known span of 0 seconds.
  span.known = lastFramesLine.empty() || framesLineTime(lastFramesLine, last);
  if (span.known) span.seconds = last - first;
  return span;
}

bool staysInsideFolder(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::vector<std::string> components;
  util::splitString(path, components, '/');
  // Whole components are compared, so "scans/a..b.bin" passes while "scans/../b.bin" is refused.
  return std::find(components.begin(), components.end(), "..") == components.end();
}

}  // namespace odometry
