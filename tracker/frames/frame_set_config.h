#ifndef QUORLIS_TRACKER_FRAMES_FRAME_SET_CONFIG_H
#define QUORLIS_TRACKER_FRAMES_FRAME_SET_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "camera/camera.h"
#include "tracker/frames/camera_overlap.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

// The kind of keypoints with descriptors that the frames of a session carry.
enum class FrameDescriptorKind : std::int32_t {
  NONE = 0,
  ORB = 1,    // 32-byte binary descriptors
  FREAK = 2,  // 64-byte descriptors with a keypoint size
};

// Rolling-shutter description of one calibrated camera.
struct RollingShutter {
  double shutterRollTimeSeconds = 0.0;  // readout time of one frame
  bool rollingShutterLeftToRight = false;
};

// The camera layout of a session: one record per camera position and the role lists that decide
// which frames of a frame set are tracked, paired with depth, carry external features or carry
// keypoints. It is learned from the frame sets themselves (rebuild) and only grows.
//
// A layout that a published frame set refers to must never change again: readers on other threads
// use its lists and the records that the frames point to without a lock. The owner therefore
// rebuilds a fresh clone for every frame set and keeps it when it differs from the previous one.
class FrameSetConfig {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using Matrices = Matrix4dList;

  // One camera position as the frames have shown it.
  struct CameraInfo {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    std::uint64_t position = 0;  // position of the camera's frame in the frame set
    std::int32_t width = -1;     // -1 until known
    std::int32_t height = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    std::vector<std::uint64_t> valueList;  // copied from the frame
    bool undistorted = false;              // copied from the frame
    std::int32_t sourceIndex = -1;         // copied from the frame
    // Rectangles of other cameras' images that this camera covers; firstCamera is this position.
    std::vector<CameraPair> overlaps;
  };

  // A colour or grey image and its depth image; -1, -1 when none.
  struct DepthPair {
    std::int32_t image = -1;
    std::int32_t depth = -1;
  };

  std::vector<CameraInfo, Eigen::aligned_allocator<CameraInfo>> cameras;
  // Positions of image frames (with a bitmap, not depth) marked undistorted, and of the others;
  // both sorted and unique.
  std::vector<std::uint64_t> undistortedCameras;
  std::vector<std::uint64_t> rawCameras;
  // What the optical-flow tracker follows: the undistorted cameras when there are any, else the
  // raw ones.
  std::vector<std::uint64_t> trackedCameras;
  DepthPair depthPair;                   // depth of a different resolution
  DepthPair alignedDepthPair;            // depth on the image's own pixel grid
  std::int32_t depthFeatureCamera = -1;  // first depth frame with external features
  std::int32_t featureCamera = -1;       // first frame with external features
  bool hasPrebuiltImages = false;
  std::vector<std::uint64_t> prebuiltImageCameras;  // 0 and/or 1
  FrameDescriptorKind descriptorKind = FrameDescriptorKind::NONE;
  std::vector<std::uint64_t> descriptorCameras;

  virtual ~FrameSetConfig();

  virtual void setDepthPair(int image, int depth);
  virtual void setAlignedDepthPair(int image, int depth);
  virtual void setDepthFeatureCamera(int camera);

  // Adds what the frames of `frameSet` reveal and links every frame to its camera record.
  // `frameToCameraInd` maps a frame position (or a frame's source index) to a calibration camera;
  // `imuToCamera` and `rollingShutter` are indexed by calibration camera. Reads the tracker
  // parameters overlapMode, overlapFraction and overlapDepth.
  //
  // Fails with "Could not determine camera for frame at index %zu." for a frame without a
  // calibration camera, "Missing bitmaps and frame dimensions in Frame." for a frame of unknown
  // size, std::out_of_range for calibration indices beyond the lists, and the consistency checks
  // when the frames contradict the layout: "x:231" when an undeclared depth pair meets more than
  // one undistorted camera, "x:257" when a camera with a pre-built image has none in the frame
  // set, "x:265" when a frame's undistorted flag, source index or value list differs from its
  // record. Records added before a failure stay.
  virtual void rebuild(FrameSet& frameSet, const std::vector<std::size_t>& frameToCameraInd,
                       const Matrices& imuToCamera,
                       const std::vector<RollingShutter>& rollingShutter,
                       const odometry::Parameters& parameters);

  // Same records (floating-point fields compared exactly, so a NaN never matches) and roles.
  virtual bool equals(const FrameSetConfig& other) const;

  // Called on a changed layout with the one it replaces.
  virtual void onReplaced(const FrameSetConfig& previous);

  static std::unique_ptr<FrameSetConfig> create();
  // A deep copy.
  std::unique_ptr<FrameSetConfig> clone() const;
};

}  // namespace tracker

#endif
