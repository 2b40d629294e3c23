#ifndef QUORLIS_FRAME_INPUTS_H
#define QUORLIS_FRAME_INPUTS_H

#include <cstddef>
#include <cstdint>

#include "quorlis/types.h"

// The records of the camera inputs that carry feature points tracked by the caller
// (Vio::addFrameFeatures and its relatives) and of the multi-camera frame set
// (Vio::addFrameSetEncoded). Every pointer in them is borrowed for the duration of the call that
// receives the record.
namespace api {

// A feature point that the caller tracked in one image.
struct MonoFeature {
  int id;      // track identifier: the same point keeps its id from frame to frame
  float x, y;  // pixels
};

// A feature point that the caller tracked in both images of a stereo pair.
struct StereoFeature {
  int id;        // track identifier
  float x1, y1;  // pixels in the first camera
  float x2, y2;  // pixels in the second camera
};

// Value of InputFrame::extraDataType for FREAK keypoints (InputFreakKeypoint entries).
constexpr int kExtraDataFreakKeypoints = 7;

// What InputFrame::extraData points to: `count` entries of the kind named by extraDataType.
struct InputExtraData {
  const void* entries = nullptr;
  std::size_t count = 0;
};

// One FREAK keypoint with its descriptor, as given with extra data of kind 7.
struct InputFreakKeypoint {
  std::uint8_t descriptor[64];
  float x, y;   // pixels
  float value;  // carried along unchanged
  std::int32_t unused;
  std::int32_t size;
};
static_assert(sizeof(InputFreakKeypoint) == 84, "InputFreakKeypoint is a packed 84-byte record");

// One camera's frame of a multi-camera input.
struct InputFrame {
  // Pixels, or null for a frame without an image; for ENCODED, `dataSize` bytes of video.
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  // Bytes from one row to the next; 0 means packed rows.
  int stride = 0;
  quorlis::ColorFormat colorFormat = quorlis::ColorFormat::NONE;
  // The pixels are a depth image whose values times depthScale give depth.
  bool isDepth = false;
  float depthScale = 1.0f;
  // Seconds and sensor gain; values not above 0 mean not given.
  float exposureTime = 0.0f;
  float gain = 0.0f;
  // Feature points tracked by the caller in this frame.
  const MonoFeature* features = nullptr;
  std::size_t featureCount = 0;
  // Optional InputExtraData of the kind given by extraDataType; other kinds are ignored with a
  // warning.
  const void* extraData = nullptr;
  int extraDataType = 0;
  // Bytes of `data` for ENCODED frames.
  std::size_t dataSize = 0;
};

// The frames of all cameras at one time, one per camera in camera-slot order.
struct InputFrameSet {
  const InputFrame* frames = nullptr;
  std::size_t frameCount = 0;
  double time = 0.0;  // seconds
  // The tag of the set, as the last argument of the other frame inputs: it comes back in the
  // output made at this set (VioOutput::tag).
  int index = 0;
};

}  // namespace api

#endif
