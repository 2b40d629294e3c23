#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_JSONL_READER_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_JSONL_READER_H

// The calibration tool's reader of a recording's data.jsonl: gyroscope and accelerometer samples,
// the per-time-step frame parameters of all cameras and poses, each handed to a callback. Values
// are passed on as they stand in the file (no unit conversion, time shift or normalisation); every
// other line, key and sensor type is ignored.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace quorlis {
namespace calibration {

class JsonlReader {
 public:
  // One camera's entry of a frames line.
  struct FrameParameters {
    double time = 0;  // the line's "time"
    // From the entry's "cameraParameters"; -1 where not given. Without a positive "focalLengthX"
    // and "focalLengthY", both focal lengths are "focalLength" when that is given.
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
    std::int32_t number = -1;  // the line's "number", -1 where not given
    bool hasBitmap = true;     // false when the entry's "missingBitmap" is true
    std::int32_t cameraInd = 0;
  };

  // A "groundTruth" or "pose" object with a position and an orientation.
  struct Pose {
    double time = 0;
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // w, x, y, z, as written
    Eigen::Vector3d position = Eigen::Vector3d::Zero();     // x, y, z
  };

  // Each may be left empty. A frames line is skipped whole (its poses too) without onFrames;
  // poses are looked for only with onPose.
  std::function<void(double time, double x, double y, double z)> onGyroscope;
  std::function<void(double time, double x, double y, double z)> onAccelerometer;
  // One element per camera, element i for camera i.
  std::function<void(std::vector<FrameParameters>)> onFrames;
  std::function<void(const Pose&)> onPose;

  // Reads the file line by line and calls the callbacks in file order; a callback's exception
  // leaves read unchanged. With a non-empty `poseName`, a "pose" object counts only when its
  // "name" equals it ("groundTruth" objects always count).
  //
  // Throws std::runtime_error "Quorlis ERROR: data.jsonl file not found" when the file cannot be
  // opened, and "Quorlis ERROR: data.jsonl line <n>: <reason>" for a line that is not one JSON
  // document (an empty line too) or nests deeper than 64 levels, a value of the wrong type (the
  // JSON library's type error text), a "gyroscope" or "accelerometer" sample without three
  // "values", a pose whose "position" or "orientation" lacks a member, an integer value (camera
  // index, number) whose fraction does not fit 32 bits, and camera indices of one frames line
  // that are not 0 to n-1 for its n distinct indices ("map::at"). Lines before the failing one
  // have reached the callbacks.
  void read(const std::string& path, const std::string& poseName);
  // The same from a stream.
  void read(std::istream& stream, const std::string& poseName);
};

}  // namespace calibration
}  // namespace quorlis

#endif
