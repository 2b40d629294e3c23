#ifndef QUORLIS_TESTS_ODOMETRY_ODOMETRY_FAKES_H
#define QUORLIS_TESTS_ODOMETRY_ODOMETRY_FAKES_H

// Scripted stand-ins for what the odometry core hands to the estimator's modules: a pose trail of
// explicit poses and a frame trail of explicit observations.

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "odometry/modules/frame_trail_observations.h"
#include "odometry/modules/pose_trail.h"
#include "odometry/modules/visual_stationarity_detector.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace odometry_fakes {

// Poses given outright: `current` is index -1, `past` holds indices 0, 1, ... (newest first).
class ScriptedPoseTrail : public odometry::PoseTrail {
 public:
  struct Pose {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  };

  bool isValid() const override { return true; }
  bool featurePosition(int, bool, Eigen::Vector3d&, double, double, double) const override {
    return false;
  }
  Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
  int count() const override { return static_cast<int>(past.size()); }
  Eigen::Vector3d position(int i) const override { return pose(i).position; }
  Eigen::Vector4d orientation(int i) const override { return pose(i).orientation; }
  double time(int i) const override { return pose(i).time; }
  double timestamp(int i) const override { return pose(i).time; }
  int frameId(int i) const override { return i; }

  Pose current;
  std::vector<Pose> past;

 private:
  const Pose& pose(int i) const { return i < 0 ? current : past.at(static_cast<std::size_t>(i)); }
};

// Frames newest first, each a map from feature id to an observation, answering the look-ups the
// way the odometry's frame trail does.
class ScriptedFrameTrail : public odometry::FrameTrailObservations {
 public:
  struct Observation {
    int cameraIndex[2] = {-1, -1};
    Eigen::Vector2d pixel = Eigen::Vector2d::Constant(-1);
    // (x/z, y/z, 1/z) in the first camera; no point when the last entry is not positive.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
  };
  struct Frame {
    int id = 0;
    std::map<int, Observation> observations;
  };

  // A new newest frame; drops the oldest beyond `maxFrames` (0: keep all).
  Frame& pushFrame(int id, std::size_t maxFrames = 0) {
    frames.insert(frames.begin(), Frame{id, {}});
    if (maxFrames > 0 && frames.size() > maxFrames) frames.pop_back();
    return frames.front();
  }

  int indexOfFrame(int id) const override {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

  bool findFirstFrameObservation(int featureId, float out[2], std::size_t& frameIndex,
                                 int& camera) const override {
    frameIndex = 0;
    for (std::size_t i = 0; i < 2 && i < frames.size(); ++i) {
      const auto found = frames[i].observations.find(featureId);
      if (found != frames[i].observations.end() && found->second.cameraIndex[0] >= 0) {
        out[0] = static_cast<float>(found->second.pixel.x());
        out[1] = static_cast<float>(found->second.pixel.y());
        camera = found->second.cameraIndex[0];
        frameIndex = i;
        return true;
      }
      frameIndex = i + 1;
    }
    return false;
  }

  bool findObservationFrom(int featureId, std::size_t& frameIndex, int& camera,
                           Eigen::Vector3d& out, std::size_t start,
                           std::size_t limit) const override {
    if (limit == 0) limit = frames.size();
    frameIndex = start;
    for (std::size_t i = start; i < limit && i < frames.size(); ++i) {
      const auto found = frames[i].observations.find(featureId);
      if (found == frames[i].observations.end()) {
        if (i != 0) return false;
      } else if (found->second.stereoPoint.z() > 0) {
        const Eigen::Vector3d& p = found->second.stereoPoint;
        out = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
        camera = found->second.cameraIndex[0];
        return true;
      }
      frameIndex = i + 1;
    }
    return false;
  }

  void removeCameraObservations(int camera) override {
    ++removedCameras[camera];
    for (Frame& frame : frames) {
      for (auto it = frame.observations.begin(); it != frame.observations.end();) {
        if (it->second.cameraIndex[1] == camera) it->second.cameraIndex[1] = -1;
        if (it->second.cameraIndex[0] == camera) {
          it = frame.observations.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::vector<Frame> frames;
  // How often each camera's observations were removed.
  std::map<int, int> removedCameras;
};

// Counts the requests to forget the motion reference.
class CountingTrackingStage : public odometry::TrackingStageControl {
 public:
  void clearMotionReference() override { ++clearCount; }
  int clearCount = 0;
};

// A frame set with one frame per camera, laid out as the engine does it, so that the frames know
// their IMU-to-camera matrices and camera pairs. A camera gets the given grey image, or no bitmap
// and the camera's image size when `images` is empty.
inline std::shared_ptr<tracker::FrameSet> linkedFrameSet(
    const odometry::Parameters& parameters,
    const std::vector<std::shared_ptr<const tracker::Camera>>& cameras,
    const tracker::Matrix4dList& imuToCamera, const std::vector<cv::Mat>& images, double time,
    int sequenceNumber) {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  frameSet->reset(sequenceNumber, layout, time);
  frameSet->resize(cameras.size());
  std::vector<std::size_t> frameToCamera;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet->frames[i];
    frame.setReady(true);
    frame.camera = cameras[i];
    if (images.empty()) {
      int width = 0;
      int height = 0;
      cameras[i]->getImageSize(width, height);
      frame.setWidth(width);
      frame.setHeight(height);
    } else {
      frame.bitmap = util::Bitmap::createFromMat(images.at(i));
    }
    frameToCamera.push_back(i);
  }
  layout->rebuild(*frameSet, frameToCamera, imuToCamera,
                  std::vector<tracker::RollingShutter>(cameras.size()), parameters);
  frameSet->sequenceNumber = sequenceNumber;
  return frameSet;
}

}  // namespace odometry_fakes

#endif
