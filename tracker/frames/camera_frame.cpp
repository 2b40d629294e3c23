/*
 * Holds the input of one camera and gives access to it, partly from its own fields and partly from
 * a linked layout record. Resetting, copying and filling from a caller's record first drop the
 * camera model, pyramid, depth frame and layout link of the earlier input. Setters write the
 * frame's own fields, while size, pose, undistorted flag and source index are read from the
 * record, so a newly set value is not visible through those getters until the layout carries it.
 * The depth flag, depth scale, exposure time and gain are read directly from the frame.
 */
#include "tracker/frames/camera_frame.h"

#include <cstdio>
#include <cstring>

#include "quorlis/frame_inputs.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

// An absent reading keeps the old value, so a consumer can still see the last one given.
void assignReading(CameraFrameBase::SensorValue& reading, float value) {
  // Zero, negative and NaN readings all count as absent. A reading of 0.01 followed by 0 leaves
  // {false, 0.01}.
  if (value > 0) {
    reading = {true, value};
  } else {
    reading.set = false;
  }
}

void convertFreakKeypoints(const api::InputExtraData& extra,
                           std::vector<CameraFrameBase::FreakKeypoint>& out) {
  const auto* entries = static_cast<const api::InputFreakKeypoint*>(extra.entries);
  // A null entry pointer gives an empty list whatever the count says. Reused elements need no
  // clearing, because the loop overwrites all their fields.
  out.resize(entries ? extra.count : 0);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const api::InputFreakKeypoint& entry = entries[k];
    CameraFrameBase::FreakKeypoint& keypoint = out[k];
    // The length comes from the destination, so the entry must supply at least 64 descriptor
    // bytes.
    std::memcpy(keypoint.descriptor.data(), entry.descriptor, keypoint.descriptor.size());
    keypoint.x = entry.x;
    keypoint.y = entry.y;
    keypoint.value = entry.value;
    keypoint.size = static_cast<float>(entry.size);
    keypoint.reserved = -1.0f;
  }
}

}  // namespace

CameraFrameBase::~CameraFrameBase() = default;

void CameraFrame::setWidth(int width) { givenWidth_ = width; }
void CameraFrame::setHeight(int height) { givenHeight_ = height; }
void CameraFrame::setImuToCamera(const Eigen::Matrix4d& imuToCamera) { imuToCamera_ = imuToCamera; }
void CameraFrame::setAuxValue(std::optional<double> value) { auxValue_ = value; }
void CameraFrame::setUndistorted(bool undistorted) { undistorted_ = undistorted; }
void CameraFrame::setSourceIndex(int sourceIndex) { sourceIndex_ = sourceIndex; }
void CameraFrame::setDepth(bool isDepth) { isDepth_ = isDepth; }
void CameraFrame::setDepthScale(double depthScale) { depthScale_ = depthScale; }
void CameraFrame::setValueList(const std::vector<std::uint64_t>& values) { valueList_ = values; }
void CameraFrame::setReady(bool ready) { ready_ = ready; }
// Marks the reading as set for whatever value is passed, zero included, unlike the fill from an
// input record.
void CameraFrame::setExposureTime(float seconds) { exposureTime_ = {true, seconds}; }
void CameraFrame::setGain(float gain) { gain_ = {true, gain}; }

// Gives up only this frame's share of the objects; other holders keep them alive. Clearing the
// link makes record-based getters fail until the next layout rebuild instead of answering from the
// previous layout.
void CameraFrame::releaseResults() {
  cameraRecord_ = nullptr;
  camera.reset();
  pyramid.reset();
  depthFrame.reset();
  matrixBlock.setZero();
}

void CameraFrame::reset() {
  ready_ = false;
  releaseResults();
  bitmap.reset();
  isDepth_ = false;
  depthScale_ = -1.0;
  monoFeatures.clear();
  orbKeypoints.clear();
  freakKeypoints.clear();
  valueList_.clear();
  undistorted_ = false;
  sourceIndex_ = -1;
  auxValue_.reset();
  givenWidth_ = -1;
  givenHeight_ = -1;
  imuToCamera_.setZero();
}

// The copy is marked ready even when the other frame is not. The bitmap is shared, so both frames
// refer to the same pixels, while the feature and keypoint lists are duplicated.
void CameraFrame::copyFrom(const CameraFrame& other) {
  ready_ = true;
  releaseResults();
  bitmap = other.bitmap;
  monoFeatures = other.monoFeatures;
  orbKeypoints = other.orbKeypoints;
  freakKeypoints = other.freakKeypoints;
  // Taken from the private fields because getters such as imuToCamera() and sourceIndex() need a
  // layout record, which the other frame may not have.
  givenWidth_ = other.givenWidth_;
  givenHeight_ = other.givenHeight_;
  imuToCamera_ = other.imuToCamera_;
  auxValue_ = other.auxValue_;
  undistorted_ = other.undistorted_;
  sourceIndex_ = other.sourceIndex_;
  isDepth_ = other.isDepth_;
  depthScale_ = other.depthScale_;
  valueList_ = other.valueList_;
  // The whole reading is copied, including the old value of one that is not set.
  exposureTime_ = other.exposureTime();
  gain_ = other.gain();
}

void CameraFrame::setFromInputFrame(const api::InputFrame& input) {
  ready_ = true;
  releaseResults();
  // The caller's pixels must stay alive for as long as the bitmap is read. The features below are
  // copied and carry no such condition.
  if (input.data) {
    // The bitmap only reads the caller's pixels.
    bitmap = util::Bitmap::createReference(input.width, input.height, input.colorFormat,
                                           const_cast<std::uint8_t*>(input.data), input.stride);
  } else {
    bitmap.reset();
  }
  // Stored even without pixels, so a frame that carries only features still has its given size.
  givenWidth_ = input.width;
  givenHeight_ = input.height;

  if (input.features) {
    monoFeatures.assign(input.features, input.features + input.featureCount);
  } else {
    monoFeatures.clear();
  }
  orbKeypoints.clear();
  freakKeypoints.clear();

  auxValue_.reset();
  // The pose, auxiliary value, undistorted flag, source index and value list are not taken from
  // the input record. Setters for them must run after this fill, or it overwrites their values.
  imuToCamera_.setZero();
  isDepth_ = input.isDepth;
  undistorted_ = false;
  sourceIndex_ = -1;
  depthScale_ = input.depthScale;
  valueList_.clear();
  assignReading(exposureTime_, input.exposureTime);
  assignReading(gain_, input.gain);

  // The keypoint list was cleared above, so absent or unknown extra data leaves it empty.
  if (input.extraData) {
    if (input.extraDataType == api::kExtraDataFreakKeypoints) {
      convertFreakKeypoints(*static_cast<const api::InputExtraData*>(input.extraData),
                            freakKeypoints);
    } else {
      std::fprintf(stderr,
                   "Quorlis WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType "
                   "is unknown type (%d)! Ignoring it\n",
                   input.extraDataType);
    }
  }
}

// The frame does not own the record: the pointer is usable only while the layout keeps that record
// in place.
const FrameSetConfig::CameraInfo& CameraFrame::cameraRecord() const {
  if (!cameraRecord_) util::fail("Camera frame has no camera record: its layout was not rebuilt.");
  return *cameraRecord_;
}

std::uint64_t CameraFrame::position() const { return cameraRecord().position; }
std::int32_t CameraFrame::width() const { return cameraRecord().width; }
std::int32_t CameraFrame::height() const { return cameraRecord().height; }
// May be -1 while width() has a real value, because this returns what was supplied and width()
// what the layout holds.
std::int32_t CameraFrame::givenWidth() const { return givenWidth_; }
std::int32_t CameraFrame::givenHeight() const { return givenHeight_; }
Eigen::Matrix4d CameraFrame::imuToCamera() const { return cameraRecord().imuToCamera; }
RollingShutter CameraFrame::rollingShutter() const { return cameraRecord().rollingShutter; }
bool CameraFrame::isUndistorted() const { return cameraRecord().undistorted; }
std::int32_t CameraFrame::sourceIndex() const { return cameraRecord().sourceIndex; }
bool CameraFrame::isDepth() const { return isDepth_; }
double CameraFrame::depthScale() const { return depthScale_; }
CameraFrameBase::SensorValue CameraFrame::exposureTime() const { return exposureTime_; }
CameraFrameBase::SensorValue CameraFrame::gain() const { return gain_; }

}  // namespace tracker
