#ifndef QUORLIS_REPLAY_INPUT_RECORDING_FILES_H
#define QUORLIS_REPLAY_INPUT_RECORDING_FILES_H

#include <string>
#include <vector>

namespace odometry {

// Where a camera's pixels are stored in a recording folder. Camera 0 uses the stem "data", camera
// i > 0 "data" and the number i + 1. The first of data.ts, .mov, .avi, .mp4, .mkv and .bin that
// opens for reading is returned; else the image folder frames<i + 1> when its first image
// 00000000.png opens, with `isImageFolder` set; else an empty text.
std::string findRecordingVideoFile(const std::string& folder, int cameraIndex,
                                   bool& isImageFolder);

// The names, relative to the recording folder, that findRecordingVideoFile looks for, in its
// order: the video files, then the first image of the image folder.
std::vector<std::string> recordingVideoFileNames(int cameraIndex);

// The frame rate of a recording, estimated from the frame numbers and times of the frames lines of
// data.jsonl at `dataPath` (read through a stream of its own). The first frames line is left out:
// the estimate runs from the second one to the last one and is rounded to a whole number. Returns
// false with `fps` -1 when fewer than three frames lines count or the numbers or times do not
// grow, and warns when there is no frames line at all. A second frames line without "number" or
// "time" raises "Quorlis error: ...".
bool estimateRecordingFrameRate(const std::string& dataPath, double& fps);

// The time span of a recording's frames lines in data.jsonl, the span within which a replay's
// start and stop times lie: both count from the first frames line.
struct FramesSpan {
  bool hasFrames = false;  // the file has a frames line
  // False when the last frames line does not parse (a recording cut off inside a line).
  bool known = false;
  double seconds = 0.0;  // from the first frames line to the last
};
FramesSpan recordingFramesSpan(const std::string& dataPath);

// True when `path` may name a file inside the recording folder: not empty, relative and without
// "..".
bool staysInsideFolder(const std::string& path);

}  // namespace odometry

#endif
