#ifndef QUORLIS_REPLAY_FILTERS_PAUSE_FILTERS_H
#define QUORLIS_REPLAY_FILTERS_PAUSE_FILTERS_H

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "replay/filters/chained_filter.h"

namespace util {
class Bitmap;
}

// Filters that degrade a recording on purpose: sensor data paused during chosen intervals, time
// stamps shifted per sensor, and two switches (GNSS pause, simulated occlusion) that a caller flips
// while the replay runs. Sensors are named by the words of `SensorKind`.
namespace odometry {

// The sensor kinds of the option texts; synonyms share a kind.
enum class SensorKind : int {
  ALL = 0,            // "all"
  IMU = 1,            // "imu"
  ACCELEROMETER = 2,  // "acc", "accelerometer"
  GYROSCOPE = 3,      // "gyro", "gyroscope"
  BAROMETER = 4,      // "barometer"
  MAGNETOMETER = 5,   // "mag", "magnetometer"
  FRAMES = 6,         // "frames"
  GNSS = 7,           // "gnss", "gps"
  LIDAR = 8,          // "lidar"
  EXTERNAL = 9,       // "external", "externalPose"
  JSONL = 10,         // "jsonl" (pauses only)
  FEATURES = 11,      // "features"
  OCCLUSION = 12,     // "occlusion" (pauses only)
  VELOCITY = 13,      // "velocity", "speed"
  ALTITUDE = 14,      // "altitude"
  VPS = 15,           // "vps"
  FREEZE = 16,        // "freeze" (pauses only)
  HEADING = 17,       // "heading"
};

// Removes chosen sensor data during chosen intervals, darkens (occlusion) or freezes the camera
// images, or ends the stream ("all" with an open end). The option text holds items separated by
// ":", each a kind word followed by pairs of start and end ("end" for an open interval), in
// seconds since the first frame record; the word "null" ends the list. Parse errors throw
// std::runtime_error; a number that does not parse throws std::stod's error.
class FilterPauseData : public ChainedFilter {
 public:
  FilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string& option,
                  float occlusionBrightnessFactor);
  bool read(InputData& data) override;

 private:
  struct PauseInterval {
    double start = 0.0;
    double end = -1.0;  // -1: open, without end
    bool active = false;
  };

  // True when an interval of `kind` contains `t`; that interval becomes active.
  bool paused(SensorKind kind, double t);
  void sweep(double t);

  std::map<SensorKind, std::vector<PauseInterval>> intervals_;
  bool firstFrameTimeSet_ = false;
  double firstFrameTime_ = 0.0;
  double lastSweepTime_ = 0.0;
  std::map<int, std::shared_ptr<util::Bitmap>> frozenImages_;
  float occlusionBrightnessFactor_;
};

// Moves the time stamps of chosen sensors by constant amounts. The option text holds items
// "kind,seconds" separated by ":"; "all" moves every record and wins over every other shift, a
// record with several parts gets the sum of their shifts. Parse errors throw std::runtime_error.
class FilterShiftTime : public ChainedFilter {
 public:
  FilterShiftTime(std::shared_ptr<InputFilter> upstream, const std::string& option);
  bool read(InputData& data) override;

 private:
  double shift(SensorKind kind) const;

  std::array<double, 15> shifts_{};
};

// The run-time filters: the caller switches them on and off while the replay reads through them.
// Both start off; `toggle` flips the switch and is safe from any thread.
class InputFilterGnssPause : public InputFilter {
 public:
  virtual void toggle() = 0;
};

class InputFilterSimulatedOcclusion : public InputFilter {
 public:
  virtual void toggle() = 0;
};

// While on, drops GPS and external geodetic poses, absolute poses and external velocities.
std::shared_ptr<InputFilterGnssPause> createGnssPauseFilter(std::shared_ptr<InputFilter> upstream);

// While on, darkens every camera image by the occlusion brightness factor.
std::shared_ptr<InputFilterSimulatedOcclusion> createSimulatedOcclusionFilter(
    std::shared_ptr<InputFilter> upstream, float occlusionBrightnessFactor);

}  // namespace odometry

#endif
