#ifndef QUORLIS_WRAPPERS_OAK_CONFIGURATION_H
#define QUORLIS_WRAPPERS_OAK_CONFIGURATION_H

// The DepthAI plug-in's settings: which device nodes the graph gets, what goes into the generated
// VIO configuration YAML, how the device calibration is converted and how a session feeds the
// engine. A plain value record: nothing is checked when a field is set; every check happens where
// the field is used (graph construction, YAML, session start).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/types.h"

namespace quorlis {
namespace daiPlugin {

struct Configuration {
  bool useStereo = true;
  bool useSlam = true;
  bool useFeatureTracker = true;
  bool fastVio = false;
  bool lowLatency = false;
  // Monocular mode: feed images rectified on the device.
  bool forceRectified = false;
  // Feed unrectified images; wins over forceRectified.
  bool forceUnrectified = false;
  bool useColor = false;
  bool useColorStereoCameras = false;
  bool useEncodedVideo = false;
  bool useGrayDepth = false;
  std::string mapSavePath;
  std::string mapLoadPath;
  bool useVioAutoExposure = false;
  std::string aprilTagPath;
  bool meshRectification = false;     // deprecated, read by nothing
  bool depthScaleCorrection = false;  // deprecated, read by nothing
  bool extendedDisparity = false;
  // IMU batching without delay (threshold 0, no batches), as lowLatency does.
  bool fastImu = false;
  bool useReaderThread = true;  // deprecated: a session always runs one reader thread
  std::int32_t imuFrequencyHz = 0;  // deprecated: a non-zero value only draws a warning
  std::int32_t accFrequencyHz = 500;
  std::int32_t gyroFrequencyHz = 400;
  // Session start fails when the USB link is slower than SUPER.
  bool ensureSufficientUsbSpeed = true;
  bool silenceUsbWarnings = false;
  // Device output queue sizes: camera and script streams; depth and tracked features; IMU.
  std::int32_t monoQueueSize = 8;
  std::int32_t depthQueueSize = 20;
  std::int32_t imuQueueSize = 50;
  std::int32_t keyframeCandidateEveryNthFrame = 6;
  // Sensor resolution name of the tracking cameras (see resolutions.h).
  std::string inputResolution = "400p";
  std::string recordingFolder;
  bool recordingOnly = false;
  bool disableCameras = false;
  // IMU-to-GNSS-antenna translation in metres; null unless set. Copies share the vector.
  std::shared_ptr<Vector3d> imuToGnss;
  std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
  // Extra VIO parameters by name, plus "isRae" and "useRaeBackCameras", read by the plug-in.
  std::map<std::string, std::string> internalParameters;

  // The device is a RAE device: internal parameter "isRae" is "true" or "True".
  bool isRae() const;
  // On a RAE device, use the back cameras (sockets CAM_D and CAM_E).
  bool useRaeBackCameras() const;
};

}  // namespace daiPlugin
}  // namespace quorlis

#endif
