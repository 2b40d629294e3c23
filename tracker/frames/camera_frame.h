#ifndef QUORLIS_TRACKER_FRAMES_CAMERA_FRAME_H
#define QUORLIS_TRACKER_FRAMES_CAMERA_FRAME_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "quorlis/frame_inputs.h"
#include "tracker/frames/frame_set_config.h"

namespace api {
struct InputFrame;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class CameraFrame;
class DepthFrame;
class ImagePyramid;

// The input of one camera within a frame set: what consumers read directly, and the operations
// through which the frame is filled and its camera's layout record is read.
class CameraFrameBase {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // A keypoint with an ORB descriptor supplied with the frame.
  struct OrbKeypoint {
    float x = 0.0f;
    float y = 0.0f;
    std::array<std::uint8_t, 32> descriptor{};
    std::array<std::uint8_t, 8> extra{};  // carried along unchanged
  };

  // A keypoint with a FREAK descriptor supplied with the frame.
  struct FreakKeypoint {
    std::array<std::uint8_t, 64> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    float value = 0.0f;  // carried along unchanged
    float size = 0.0f;
    float reserved = -1.0f;
  };

  // A sensor reading that may be absent; an absent reading may still hold an old value.
  struct SensorValue {
    bool set = false;
    float value = 0.0f;
  };

  // Camera model of the frame; set by the API, released by every fill.
  std::shared_ptr<const Camera> camera;
  // Input image; null for frames that carry only features.
  std::shared_ptr<util::Bitmap> bitmap;
  // Depth attached to the frame.
  std::shared_ptr<DepthFrame> depthFrame;
  // The disparity-to-depth matrix of the first frame of a rectified stereo pair, else zero:
  // (u, v, disparity, 1) to homogeneous points in that camera's unrectified frame. Zeroed by every
  // fill.
  Eigen::Matrix4d matrixBlock = Eigen::Matrix4d::Zero();
  // Colour version of `bitmap` kept by the API when it tracks a grey copy; preferred by readers
  // that show, store or undistort the image. No fill or reset touches it.
  std::shared_ptr<util::Bitmap> colorBitmap;
  // Pyramid of `bitmap`, built by the tracker on first use in a step; released by every fill.
  std::shared_ptr<ImagePyramid> pyramid;
  // Features and keypoints supplied with the frame, in pixels.
  std::vector<api::MonoFeature> monoFeatures;
  std::vector<OrbKeypoint> orbKeypoints;
  std::vector<FreakKeypoint> freakKeypoints;

  virtual void setWidth(int width) = 0;
  virtual void setHeight(int height) = 0;
  // All zeros means not given: the layout takes the calibration's matrix instead.
  virtual void setImuToCamera(const Eigen::Matrix4d& imuToCamera) = 0;
  virtual void setAuxValue(std::optional<double> value) = 0;
  virtual void setUndistorted(bool undistorted) = 0;
  // Position of the frame this one was derived from; -1 when it is its own source.
  virtual void setSourceIndex(int sourceIndex) = 0;
  virtual void setDepth(bool isDepth) = 0;
  virtual void setDepthScale(double depthScale) = 0;
  virtual void setValueList(const std::vector<std::uint64_t>& values) = 0;
  virtual void setReady(bool ready) = 0;
  virtual void setExposureTime(float seconds) = 0;
  virtual void setGain(float gain) = 0;

  // Back to the empty state for refilling; keeps the list capacities, `colorBitmap`, the exposure
  // time and the gain.
  virtual void reset() = 0;
  // This frame becomes a ready copy of the other frame's input, without its camera model, depth
  // frame, pyramid or layout link.
  virtual void copyFrom(const CameraFrame& other) = 0;
  // Fills the frame from a caller's input record; the pixels are referenced, not copied. Unknown
  // extra data is reported on standard error and ignored.
  virtual void setFromInputFrame(const api::InputFrame& input) = 0;

  // Read from the frame's camera record, so valid only after the layout has been rebuilt for the
  // frame set; before that they fail.
  virtual std::uint64_t position() const = 0;
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;

  // The size given with the frame; 0 or less when it comes from the bitmap.
  virtual std::int32_t givenWidth() const = 0;
  virtual std::int32_t givenHeight() const = 0;

  // Read from the frame's camera record, as position().
  virtual Eigen::Matrix4d imuToCamera() const = 0;
  virtual RollingShutter rollingShutter() const = 0;
  virtual bool isUndistorted() const = 0;
  virtual std::int32_t sourceIndex() const = 0;

  virtual bool isDepth() const = 0;
  virtual double depthScale() const = 0;         // -1 when unset
  virtual SensorValue exposureTime() const = 0;  // seconds
  virtual SensorValue gain() const = 0;

  virtual ~CameraFrameBase();
};

class CameraFrame final : public CameraFrameBase {
 public:
  void setWidth(int width) override;
  void setHeight(int height) override;
  void setImuToCamera(const Eigen::Matrix4d& imuToCamera) override;
  void setAuxValue(std::optional<double> value) override;
  void setUndistorted(bool undistorted) override;
  void setSourceIndex(int sourceIndex) override;
  void setDepth(bool isDepth) override;
  void setDepthScale(double depthScale) override;
  void setValueList(const std::vector<std::uint64_t>& values) override;
  void setReady(bool ready) override;
  void setExposureTime(float seconds) override;
  void setGain(float gain) override;

  void reset() override;
  void copyFrom(const CameraFrame& other) override;
  void setFromInputFrame(const api::InputFrame& input) override;

  std::uint64_t position() const override;
  std::int32_t width() const override;
  std::int32_t height() const override;
  std::int32_t givenWidth() const override;
  std::int32_t givenHeight() const override;
  Eigen::Matrix4d imuToCamera() const override;
  RollingShutter rollingShutter() const override;
  bool isUndistorted() const override;
  std::int32_t sourceIndex() const override;
  bool isDepth() const override;
  double depthScale() const override;
  SensorValue exposureTime() const override;
  SensorValue gain() const override;

  // The frame's record in the layout, set by the layout rebuild; fails when the frame is unlinked.
  const FrameSetConfig::CameraInfo& cameraRecord() const;

 private:
  // The frame set's queries and the layout rebuild read the frame's own flags and link the frame
  // to its record.
  friend class FrameSet;
  friend class FrameSetConfig;

  // The fill steps shared by reset, copyFrom and setFromInputFrame.
  void releaseResults();

  const FrameSetConfig::CameraInfo* cameraRecord_ = nullptr;
  bool ready_ = false;
  std::int32_t givenWidth_ = -1;
  std::int32_t givenHeight_ = -1;
  Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Zero();
  std::optional<double> auxValue_;
  bool undistorted_ = false;
  std::int32_t sourceIndex_ = -1;
  bool isDepth_ = false;
  double depthScale_ = -1.0;
  SensorValue exposureTime_;
  SensorValue gain_;
  std::vector<std::uint64_t> valueList_;
};

}  // namespace tracker

#endif
