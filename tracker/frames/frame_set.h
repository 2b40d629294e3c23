#ifndef QUORLIS_TRACKER_FRAMES_FRAME_SET_H
#define QUORLIS_TRACKER_FRAMES_FRAME_SET_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/frames/camera_frame.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/frame_set_config.h"

namespace api {
struct InputFrameSet;
}

namespace tracker {

class Image;
// Visualisation and debug data of a step, defined by the tracking stage that fills it.
struct FrameSetDebugRecord;

// One time step of camera input: the frames of all cameras at one timestamp, the camera layout that
// says which frames play which role, and up to two tracker images made by an image front end.
//
// Frame sets are pooled and reused; every fill starts by resetting. A frame set is filled by one
// thread and then published as a shared pointer to const, after which it is only queried. The
// queries hand out non-const frames so that the tracker can attach per-step results to them.
//
// A frame is usable when it is ready, has a bitmap and is not a depth frame. Layout indices are
// checked against `frames`: boolean queries answer false and list queries give null entries or
// stop, while the accessors of a definite frame throw std::out_of_range.
class FrameSet {
 public:
  // Per-step auxiliary record, carried along uninterpreted.
  struct AuxRecord {
    std::array<std::uint64_t, 2> words{};
    std::vector<std::uint64_t> values;
  };

  using Predicate = std::function<bool(const CameraFrame&)>;

  std::shared_ptr<const FrameSetConfig> config;
  double time = 0.0;                 // seconds
  double frameTime = 0.0;            // seconds; every fill sets it equal to `time`
  std::int32_t number = 0;           // frame number given with the input
  std::int32_t sequenceNumber = -1;  // assigned by the odometry's input queue
  std::shared_ptr<FrameSetDebugRecord> debugRecord;
  // One frame per camera position; never null.
  std::vector<std::unique_ptr<CameraFrame>> frames;
  std::vector<AuxRecord> auxRecords;
  // Images already made for camera positions 0 and 1; the second only together with the first.
  std::array<std::shared_ptr<Image>, 2> images;

  // Destroys frames beyond n and appends empty ones up to n; kept frames keep their contents.
  void resize(std::size_t n);
  // Starts a step: resets every frame, clears the aux records and the images. Keeps
  // `debugRecord` and `sequenceNumber`.
  void reset(std::int32_t number, std::shared_ptr<const FrameSetConfig> config, double time);
  // Fills one frame per input frame, at most `take` of them when take >= 0.
  void setInputFrames(const api::InputFrameSet& input, std::shared_ptr<const FrameSetConfig> config,
                      std::int32_t take);
  // Copies the first `take` frames (all when take < 0) of `source` with its timestamp, number, aux
  // records and images; the camera models and layout links of the frames are not copied.
  void assignFrom(const FrameSet& source, std::shared_ptr<const FrameSetConfig> config,
                  std::int32_t take);

  bool hasFrame(int i) const;
  bool hasTrackedFrame() const;
  bool hasUndistortedFrame() const;
  bool hasRawFrame() const;

  // The image frame and the depth frame of the layout's depth pair.
  bool hasDepthPair() const;
  std::pair<const CameraFrame*, const CameraFrame*> getDepthPair() const;
  std::pair<CameraFrame*, CameraFrame*> getDepthPair();
  bool hasAlignedDepthPair() const;
  std::pair<const CameraFrame*, const CameraFrame*> getAlignedDepthPair() const;
  std::pair<CameraFrame*, CameraFrame*> getAlignedDepthPair();

  // The stereo pair: the first two tracked frames, when both are usable. The stereo depth module
  // attaches the pair's depth to its first frame.
  bool hasStereoPair() const;
  // Throws std::out_of_range when there is no stereo pair.
  std::pair<CameraFrame*, CameraFrame*> getStereoPair() const;
  // The second stereo pair: the third and fourth tracked frames, when both are usable.
  bool hasSecondStereoPair() const;
  // Throws std::out_of_range when there is no second stereo pair.
  std::pair<CameraFrame*, CameraFrame*> getSecondStereoPair() const;

  bool hasDepthFeatureCamera() const;
  const CameraFrame& getDepthFeatureFrame() const;
  CameraFrame& getDepthFeatureFrame();
  bool hasFeatureCamera() const;
  const CameraFrame& getFeatureFrame() const;
  CameraFrame& getFeatureFrame();

  bool hasDescriptorFrames() const;
  FrameDescriptorKind frameDescriptorKind() const;
  bool hasPrebuiltImages() const;
  // Whether the step gives the tracker anything to work on.
  bool hasUsableInput() const;

  // Each list query clears `out` and gives one entry per index of its layout list, in list order,
  // null where the frame does not qualify.
  void getTrackedFrames(std::vector<CameraFrame*>& out) const;
  void getRawFrames(std::vector<CameraFrame*>& out) const;
  void getUndistortedFrames(std::vector<CameraFrame*>& out) const;
  // Ready frames; an index beyond `frames` throws.
  void getDescriptorFrames(std::vector<CameraFrame*>& out) const;
  void getPrebuiltImageFrames(std::vector<CameraFrame*>& out) const;

  // The first true result of `predicate` on the ready frames of `indices`, walking in order and
  // stopping at the first index beyond `frames`.
  bool anyFrameIn(const std::vector<std::uint64_t>& indices, const Predicate& predicate) const;
  // Per index: the frame when it exists, is ready and satisfies `predicate`, else null.
  void framesWhere(const std::vector<std::uint64_t>& indices, const Predicate& predicate,
                   std::vector<CameraFrame*>& out) const;

  // The frames the tracker processes in this step, in their fixed order: descriptor frames, else
  // the depth-feature frame, else the feature frame, else the aligned depth pair, else the depth
  // pair, else the tracked frames when one is usable, else the pre-built image frames.
  void selectInputFrames(std::vector<CameraFrame*>& out) const;

 private:
  const FrameSetConfig& layout() const;
  CameraFrame* frameAt(std::int32_t index) const;
  std::pair<CameraFrame*, CameraFrame*> framesOf(const FrameSetConfig::DepthPair& pair) const;
  bool isValid(const FrameSetConfig::DepthPair& pair) const;
  // Whether tracked frames `first` and `first` + 1 exist and are both usable.
  bool hasTrackedPair(std::size_t first) const;
  void readyFrames(const std::vector<std::uint64_t>& indices, std::vector<CameraFrame*>& out) const;
};

// Two frames of a frame set whose layout says the first covers the rectangle x0, y0, x1, y1 of the
// second's image, with the frames' positions in the list they were collected from.
struct OverlappingFramePair {
  CameraFrame* first = nullptr;
  CameraFrame* second = nullptr;
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;
  std::uint64_t firstIndex = 0;
  std::uint64_t secondIndex = 0;
};

// For every frame a of `frames` (null entries skipped) and every overlap of its camera record, one
// pair per other frame b whose camera position is the overlap's second camera, in the order of b.
// `out` is cleared first.
void collectOverlappingFramePairs(const std::vector<CameraFrame*>& frames,
                                  std::vector<OverlappingFramePair>& out);

}  // namespace tracker

#endif
