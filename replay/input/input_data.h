#ifndef QUORLIS_REPLAY_INPUT_INPUT_DATA_H
#define QUORLIS_REPLAY_INPUT_INPUT_DATA_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/types.h"

namespace util {
class Bitmap;
}

namespace odometry {

// One recorded input item on its way from a recording folder to the engine: one data.jsonl line,
// as read by the recording reader and changed by the input filters. Every part sits behind its own
// presence flag, so filters and the replay loop test flags instead of a kind code. A part whose
// flag is false may still hold what an earlier read left there.
struct InputData {
  // A presence flag and its value.
  template <class T>
  struct Optional {
    bool present = false;
    T value{};

    void set(const T& newValue) {
      present = true;
      value = newValue;
    }
  };

  struct Barometer {
    double pressureHectopascals = 0.0;
    Optional<double> temperatureKelvins;
  };

  struct Speed {
    float speed = 0.0f;
    float variance = -1.0f;  // -1 when not given
  };

  struct VpsEntry {
    quorlis::Vector3d ray{0.0, 0.0, 0.0};  // viewing ray of the camera
    // x, y, z in `vpsPoints`; latitude, longitude, altitude in `vpsLatLonAlt`.
    quorlis::Vector3d point{0.0, 0.0, 0.0};
    double variance = -1.0;  // -1 when not given
  };

  struct Feature {
    std::int32_t id = 0;
    float x = 0.0f;
    float y = 0.0f;
  };

  struct FreakKeypoint {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    float value1 = 0.0f;
    float value2 = -1.0f;  // -1 when the file has none
    float value3 = -1.0f;  // -1 when the file has none
  };

  struct OrbKeypoint {
    float x = 0.0f;
    float y = 0.0f;
    std::array<std::uint8_t, 32> descriptor{};
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
  };

  // One camera's entry of a frames line; the values below stand when the line does not give them.
  struct Frame {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
    double time = 0.0;  // the line's time when the entry has none
    bool hasDepth = false;
    // Set by the image-reading filter: the frame's image and its features are fed together.
    bool hasFrontendFeatures = false;
    bool depthNotAligned = false;
    std::vector<Feature> features;
    double depthScale = -1.0;
    std::int32_t colorFormat = static_cast<std::int32_t>(quorlis::ColorFormat::BGR);
    bool missingBitmap = false;
    std::int32_t width = -1;
    std::int32_t height = -1;
    std::int32_t depthWidth = -1;   // the entry's width when the line gives none
    std::int32_t depthHeight = -1;  // the entry's height when the line gives none
    std::vector<OrbKeypoint> orbKeypoints;
    std::vector<FreakKeypoint> freakKeypoints;
    std::string descriptorPath;  // relative to the recording folder; empty when none
    Optional<float> exposureTimeSeconds;
    Optional<float> gain;
  };

  enum class PoseKind : std::int32_t { GPS = 0, EXTERNAL = 1, GROUND_TRUTH = 2 };

  struct GeoPose {
    double time = 0.0;
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
    quorlis::Matrix3d enuPositionCovariance = identity();
    quorlis::Quaternion enuOrientation{0.0, 0.0, 0.0, 0.0};  // four zeros when not given
    double enuOrientationVariance = -1.0;                    // -1 when not given
    PoseKind kind = PoseKind::GPS;
  };

  struct LidarPoint {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    double time = 0.0;  // absolute seconds
    float reflectivity = 0.0f;
    float intensity = 0.0f;
    bool valid = true;  // false for a placeholder that keeps the ring order of a scan
  };

  struct Lidar {
    std::int32_t model = 0;  // numbered as by util::lidarModelFromName
    double time = 0.0;
    double endTime = 0.0;  // the largest point time of the scan
    std::vector<LidarPoint> points;
  };

  struct Velocity {
    quorlis::Vector3d velocity{0.0, 0.0, 0.0};
    quorlis::Matrix3d velocityCovariance{};
  };

  struct Pose {
    double time = 0.0;
    quorlis::Vector3d position{0.0, 0.0, 0.0};
    quorlis::Quaternion orientation{0.0, 0.0, 0.0, 0.0};  // four zeros when not given
    quorlis::Matrix3d positionCovariance{};
    double orientationVariance = 0.0;
  };

  struct GlobalPose {
    double time = 0.0;
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
    Optional<quorlis::Vector3d> velocity;
    quorlis::Matrix3d enuPositionCovariance = identity();
    // The recording reader never writes it: a record keeps the identity.
    quorlis::Matrix3d velocityCovariance = identity();
    Optional<quorlis::Quaternion> orientation;
  };

  // Nothing in the replay fills the front end's feature list; its consumers only test whether it
  // is present and empty.
  struct FrontendFeature {
    std::int32_t id = 0;
    float x = 0.0f;
    float y = 0.0f;
  };

  double time = 0.0;
  std::int32_t frameNumber = -1;  // the "number" of a frames line
  Optional<quorlis::Vector3d> accelerometer;
  Optional<quorlis::Vector3d> gyroscope;
  Optional<Barometer> barometer;
  Optional<quorlis::Vector3d> magnetometer;
  Optional<quorlis::Vector3d> worldMagneticField;
  Optional<float> altitude;
  Optional<float> heading;
  Optional<Speed> speed;
  Optional<std::vector<VpsEntry>> vpsPoints;
  Optional<std::vector<VpsEntry>> vpsLatLonAlt;
  std::int32_t vpsCameraInd = -1;
  Optional<std::vector<Frame>> frames;  // index = camera index
  // Decoded images of the frames, attached by the image-reading filter.
  Optional<std::map<int, std::shared_ptr<util::Bitmap>>> bitmaps;
  Optional<GeoPose> geoPose;
  Optional<Lidar> lidar;
  Optional<Velocity> externalVelocity;
  Optional<Pose> pose;
  Optional<std::string> jsonLine;  // a reference track of another system, kept whole
  Optional<std::vector<FrontendFeature>> frontendOutput;
  Optional<GlobalPose> globalPose;
  std::int32_t triggerTag = -1;
  bool shouldSkip = false;

  // Switches every presence flag off and sets `time` 0, `frameNumber`, `vpsCameraInd` and
  // `triggerTag` -1, `shouldSkip` false and empties `bitmaps`, as before each read of a line.
  // Values behind the flags are kept.
  void clear();

  static quorlis::Matrix3d identity() {
    return {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  }
};

}  // namespace odometry

#endif
