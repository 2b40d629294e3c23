#ifndef QUORLIS_RECORDER_INTERNAL_RECORDING_LINES_H
#define QUORLIS_RECORDER_INTERNAL_RECORDING_LINES_H

// The lines of a recording's event file (data.jsonl): the shapes every line is filled into, and
// the helpers that build the entries of a frames line. One JSON object per line, keys sorted,
// compact, flushed line by line. Used only on the recorder's event-file worker.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/camera_parameters.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/types.h"

namespace recorder {

// Version of the recording format, written into the first line.
constexpr const char* kRecordingFormatVersion = "1.0.0";

// The line shapes, parsed once from fixed texts. A line job assigns its values into its shape and
// writes it; the next job of the kind overwrites every value it writes.
struct LineTemplates {
  LineTemplates();

  nlohmann::json gyroscope;
  nlohmann::json accelerometer;
  nlohmann::json barometer;
  nlohmann::json barometerWithTemperature;
  nlohmann::json magnetometer;
  nlohmann::json worldMagneticField;
  nlohmann::json altitude;
  nlohmann::json heading;
  nlohmann::json speed;
  nlohmann::json vpsPoints;
  nlohmann::json vpsLatLonAlt;
  nlohmann::json externalVelocity;
  nlohmann::json cameraParameters;
  nlohmann::json cameraEntry;
  nlohmann::json depthEntry;
  nlohmann::json framesLine;
  nlohmann::json namedPose;
  nlohmann::json gpsPose;
  nlohmann::json externalPoseBody;
  nlohmann::json droppedFrame;
};

// Serialises the value compactly (keys sorted, non-finite reals as null), appends it and a
// newline and flushes. Throws nlohmann::json::type_error for a text that is not UTF-8, before
// anything is written.
void writeLine(std::ostream& output, const nlohmann::json& line);

// The first line: {"sdkVersion":...,"version":"1.0.0"}.
nlohmann::json versionLine();

// The global pose line: name from the kind (0 "gps", 1 "external", 2 "groundTruth"; other kinds
// throw "Quorlis error: Unknown pose type %d in recording"), orientation unless all four
// components are exactly 0, orientation variance only when above 0.
nlohmann::json globalPoseLine(double time, int kind, const quorlis::WgsCoordinates& coordinates,
                              const quorlis::Matrix3d& positionCovariance,
                              const quorlis::Quaternion& orientation, double orientationVariance);

nlohmann::json vectorJson(const quorlis::Vector3d& value);
nlohmann::json xyzJson(const quorlis::Vector3d& value);
// {"w", "x", "y", "z"}.
nlohmann::json quaternionJson(const quorlis::Quaternion& value);
// Rows of three.
nlohmann::json matrixJson(const quorlis::Matrix3d& value);

// The name of an entry's colour format: the colour layouts RGBA, BGR, BGRA and YUYV are recorded
// as "rgb"; formats without a name throw "Quorlis error: Unsupported recorder color format %d".
std::string entryColorFormatName(quorlis::ColorFormat format);

// Frames-line numbering: the line counter and one entry counter per camera index.
struct FrameCounters {
  int framesLine = 0;
  std::map<int, int> perCamera;

  // 0 for the first entry of the camera, then one more each time.
  int nextCameraNumber(int cameraIndex);
};

// Sets "time" and "number" of the frames line and empties its "frames".
void setFramesLineHeader(nlohmann::json& line, int number, double time);
// "missingBitmap": true when missing; no key otherwise.
void setMissingBitmap(nlohmann::json& entry, bool missing);

// Fills `entry` from the camera-entry shape: the index, the size when above 0, the colour format
// or the missing-bitmap mark (format NONE: no image recorded), the features when wanted (mono ones,
// then stereo ones with the coordinates of camera 0 for index 0 and of the second camera
// otherwise) and the camera parameters when given with a focal length or principal point x
// above 0.
void fillCameraEntry(LineTemplates& templates, nlohmann::json& entry, int cameraIndex, int width,
                     int height, const api::CameraParameters* parameters,
                     quorlis::ColorFormat format, bool featuresWanted,
                     const std::vector<api::MonoFeature>& features,
                     const std::vector<api::StereoFeature>& stereoFeatures);

// {"id": id, "point": [x, y]}.
nlohmann::json featureJson(int id, float x, float y);

}  // namespace recorder

#endif
