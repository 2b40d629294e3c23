#ifndef QUORLIS_RECORDER_INTERNAL_SENSOR_LINES_H
#define QUORLIS_RECORDER_INTERNAL_SENSOR_LINES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorlis/types.h"
#include "quorlis/vio.h"

namespace recorder {

class EventFile;
struct LineTemplates;

// The sensor, pose and VPS lines of a recording's event file. Each call queues the job that fills
// the line's shape (LineTemplates) with its values and writes it.
class SensorLines {
 public:
  // The event file and the shapes must outlive this; the shapes used here are used by no one
  // else.
  SensorLines(EventFile& events, LineTemplates& templates)
      : events_(events), templates_(templates) {}

  void recordAcc(double time, const quorlis::Vector3d& value);
  void recordGyro(double time, const quorlis::Vector3d& value);
  void recordMagnetometer(double time, const quorlis::Vector3d& value);
  void recordWorldMagneticField(double time, const quorlis::Vector3d& value);
  void recordBarometer(double time, double pressure, bool hasTemperature, double temperature);
  void recordAltitude(double time, float altitude);
  void recordHeading(double time, float heading);
  void recordSpeed(double time, double speed, double variance);
  void recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                              const quorlis::Matrix3d& covariance);
  void recordExternalPose(const quorlis::Pose& pose, const quorlis::Matrix3d& positionCovariance,
                          double orientationVariance);
  void recordGlobalPose(const quorlis::GlobalPoseInput& input);
  // A negative camera index is recorded as camera 0.
  void recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays, int cameraIndex,
                                 double time);
  void recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays, int cameraIndex,
                                  double time);
  void recordPose(const std::string& name, const quorlis::Pose& pose);
  void recordGpsPose(const std::string& name, double time,
                     const quorlis::WgsCoordinates& coordinates,
                     const quorlis::Quaternion& orientation);

 private:
  void writeVectorLine(nlohmann::json& line, double time, const quorlis::Vector3d& value);
  // A sensor line of one value (single-precision values arrive widened).
  void recordSingleValue(const char* kind, nlohmann::json* line, double time, double value);
  // A vps line of either form: the points go to `pointsKey` of the shape `line`.
  template <typename Ray>
  void recordVps(const std::vector<Ray>& rays, int cameraIndex, double time, nlohmann::json* line,
                 const char* pointsKey);

  EventFile& events_;
  LineTemplates& templates_;
};

}  // namespace recorder

#endif
