/*
 * Holds the camera frames of one moment together with a shared layout, and answers which frames
 * fill each role in that layout. reset(), setInputFrames() and assignFrom() fill a set and replace
 * its layout; one of them must run before any role query, because those queries read the layout
 * through layout(). List queries put null where a frame is not usable, so positions keep matching
 * the layout's camera lists. selectInputFrames() picks one role by fixed priority, and
 * collectOverlappingFramePairs() accepts such lists, nulls included.
 */
#include "tracker/frames/frame_set.h"

#include <algorithm>
#include <stdexcept>

#include "quorlis/frame_inputs.h"
#include "util/errors.h"

namespace tracker {
namespace {

// With the ready flag, the test of a usable frame.
bool hasImage(const CameraFrame& frame) { return frame.bitmap && !frame.isDepth(); }

// A negative `take` means all frames and 0 means none. Of 5 available frames, a take of 2 gives 2
// and a take of 8 gives 5.
std::size_t framesToTake(std::size_t available, std::int32_t take) {
  return take >= 0 ? std::min(available, static_cast<std::size_t>(take)) : available;
}

}  // namespace

// Frames that stay keep their objects and old contents, so callers must refill them. Growing does
// not move CameraFrame objects, since the vector holds owning pointers; shrinking destroys the
// frames at the end, and pointers to those dangle.
void FrameSet::resize(std::size_t n) {
  while (frames.size() > n) frames.pop_back();
  while (frames.size() < n) frames.push_back(std::make_unique<CameraFrame>());
}

void FrameSet::reset(std::int32_t number, std::shared_ptr<const FrameSetConfig> config,
                     double time) {
  this->config = std::move(config);
  this->time = time;
  frameTime = time;
  this->number = number;
  // The frame objects and their number survive a reset; only their contents are cleared.
  for (const std::unique_ptr<CameraFrame>& frame : frames) frame->reset();
  auxRecords.clear();
  images = {};
}

void FrameSet::setInputFrames(const api::InputFrameSet& input,
                              std::shared_ptr<const FrameSetConfig> config, std::int32_t take) {
  this->config = std::move(config);
  time = input.time;
  frameTime = input.time;
  number = input.index;
  // Never read beyond the caller's array, whatever `take` asks for.
  const std::size_t n = framesToTake(input.frames ? input.frameCount : 0, take);
  resize(n);
  // Each slot left by resize() is overwritten, so nothing of a reused frame's earlier input should
  // be relied on after this loop.
  for (std::size_t k = 0; k < n; ++k) frames[k]->setFromInputFrame(input.frames[k]);
  images = {};
}

void FrameSet::assignFrom(const FrameSet& source, std::shared_ptr<const FrameSetConfig> config,
                          std::int32_t take) {
  this->config = std::move(config);
  time = source.time;
  frameTime = source.time;
  number = source.number;
  // Computed before resize() and never above the source's count, so the indices below stay valid
  // even when a set is assigned from itself with a smaller `take`.
  const std::size_t n = framesToTake(source.frames.size(), take);
  resize(n);
  for (std::size_t k = 0; k < n; ++k) frames[k]->copyFrom(*source.frames[k]);
  // Copied whole, even when `take` limits the frames. Self-assignment has nothing to copy.
  if (&source != this) auxRecords = source.auxRecords;
  images = source.images;
}

// Single entry point to the layout for the role queries, so an unfilled set fails with a clear
// message instead of dereferencing null.
const FrameSetConfig& FrameSet::layout() const {
  if (!config) util::fail("Frame set has no camera layout: it was never filled.");
  return *config;
}

// The sign is tested before the cast, which would turn a negative index into a huge one.
bool FrameSet::hasFrame(int i) const {
  return i >= 0 && static_cast<std::size_t>(i) < frames.size();
}

bool FrameSet::hasTrackedFrame() const { return anyFrameIn(layout().trackedCameras, hasImage); }

// Being listed as an undistorted camera is not enough: the frame must also carry the undistorted
// flag. hasRawFrame() demands the opposite flag.
bool FrameSet::hasUndistortedFrame() const {
  return anyFrameIn(layout().undistortedCameras,
                    [](const CameraFrame& frame) { return hasImage(frame) && frame.undistorted_; });
}

bool FrameSet::hasRawFrame() const {
  return anyFrameIn(layout().rawCameras, [](const CameraFrame& frame) {
    return hasImage(frame) && !frame.undistorted_;
  });
}

// An index without a frame throws std::out_of_range. The pointer is mutable although the method is
// const, and the set keeps ownership.
CameraFrame* FrameSet::frameAt(std::int32_t index) const {
  // A negative index becomes huge and fails the bounds check like any other.
  return frames.at(static_cast<std::size_t>(index)).get();
}

// Tests indices only, not whether the frames are ready or hold images. With a single frame, the
// pair (0, 1) is invalid.
bool FrameSet::isValid(const FrameSetConfig::DepthPair& pair) const {
  return hasFrame(pair.image) && hasFrame(pair.depth);
}

std::pair<CameraFrame*, CameraFrame*> FrameSet::framesOf(
    const FrameSetConfig::DepthPair& pair) const {
  return {frameAt(pair.image), frameAt(pair.depth)};
}

bool FrameSet::hasDepthPair() const { return isValid(layout().depthPair); }

std::pair<const CameraFrame*, const CameraFrame*> FrameSet::getDepthPair() const {
  return framesOf(layout().depthPair);
}

std::pair<CameraFrame*, CameraFrame*> FrameSet::getDepthPair() {
  return framesOf(layout().depthPair);
}

bool FrameSet::hasAlignedDepthPair() const { return isValid(layout().alignedDepthPair); }

std::pair<const CameraFrame*, const CameraFrame*> FrameSet::getAlignedDepthPair() const {
  return framesOf(layout().alignedDepthPair);
}

std::pair<CameraFrame*, CameraFrame*> FrameSet::getAlignedDepthPair() {
  return framesOf(layout().alignedDepthPair);
}

// Looks at the layout alone; getDepthFeatureFrame() still throws when the index lies beyond the
// frames present.
bool FrameSet::hasDepthFeatureCamera() const { return layout().depthFeatureCamera >= 0; }

const CameraFrame& FrameSet::getDepthFeatureFrame() const {
  return *frameAt(layout().depthFeatureCamera);
}

CameraFrame& FrameSet::getDepthFeatureFrame() { return *frameAt(layout().depthFeatureCamera); }

bool FrameSet::hasFeatureCamera() const { return layout().featureCamera >= 0; }

const CameraFrame& FrameSet::getFeatureFrame() const { return *frameAt(layout().featureCamera); }

CameraFrame& FrameSet::getFeatureFrame() { return *frameAt(layout().featureCamera); }

bool FrameSet::hasDescriptorFrames() const {
  return layout().descriptorKind != FrameDescriptorKind::NONE;
}

FrameDescriptorKind FrameSet::frameDescriptorKind() const { return layout().descriptorKind; }

bool FrameSet::hasPrebuiltImages() const { return layout().hasPrebuiltImages; }

// Covers the same roles that selectInputFrames() chooses from, so a role added to one belongs in
// the other. Raw or undistorted frames that fill none of these roles do not count.
bool FrameSet::hasUsableInput() const {
  if (hasDescriptorFrames() || hasTrackedFrame() || hasAlignedDepthPair() || hasDepthPair()) {
    return true;
  }
  const FrameSetConfig& roles = layout();
  return roles.depthFeatureCamera >= 0 || roles.featureCamera >= 0 || roles.hasPrebuiltImages;
}

// `first` is a position in the tracked camera list, not a frame index: 0 tests its entries 0 and
// 1, while 2 tests entries 2 and 3 and so needs at least four tracked cameras.
bool FrameSet::hasTrackedPair(std::size_t first) const {
  const std::vector<std::uint64_t>& tracked = layout().trackedCameras;
  if (tracked.size() < first + 2) return false;
  std::vector<CameraFrame*> pair;
  // One entry comes back per index, null when unusable, so pair[0] and pair[1] exist in every
  // case.
  framesWhere({tracked[first], tracked[first + 1]}, hasImage, pair);
  return pair[0] != nullptr && pair[1] != nullptr;
}

bool FrameSet::hasStereoPair() const { return hasTrackedPair(0); }

std::pair<CameraFrame*, CameraFrame*> FrameSet::getStereoPair() const {
  if (!hasStereoPair()) throw std::out_of_range("FrameSet::getStereoPair: no stereo pair");
  const std::vector<std::uint64_t>& tracked = layout().trackedCameras;
  // The check above has shown both indices to be in range, so plain indexing is enough.
  return {frames[tracked[0]].get(), frames[tracked[1]].get()};
}

// Does not depend on the first pair: cameras 2 and 3 of the list can qualify while 0 or 1 has no
// image.
bool FrameSet::hasSecondStereoPair() const { return hasTrackedPair(2); }

std::pair<CameraFrame*, CameraFrame*> FrameSet::getSecondStereoPair() const {
  if (!hasSecondStereoPair()) {
    throw std::out_of_range("FrameSet::getSecondStereoPair: no second stereo pair");
  }
  const std::vector<std::uint64_t>& tracked = layout().trackedCameras;
  return {frames[tracked[2]].get(), frames[tracked[3]].get()};
}

void FrameSet::getTrackedFrames(std::vector<CameraFrame*>& out) const {
  framesWhere(layout().trackedCameras, hasImage, out);
}

void FrameSet::getRawFrames(std::vector<CameraFrame*>& out) const {
  framesWhere(
      layout().rawCameras,
      [](const CameraFrame& frame) { return hasImage(frame) && !frame.undistorted_; }, out);
}

void FrameSet::getUndistortedFrames(std::vector<CameraFrame*>& out) const {
  framesWhere(
      layout().undistortedCameras,
      [](const CameraFrame& frame) { return hasImage(frame) && frame.undistorted_; }, out);
}

// Unlike framesWhere(), this asks only for the ready flag, not for an image, and an index beyond
// the frames throws instead of giving null.
void FrameSet::readyFrames(const std::vector<std::uint64_t>& indices,
                           std::vector<CameraFrame*>& out) const {
  out.clear();
  for (const std::uint64_t index : indices) {
    CameraFrame* frame = frames.at(index).get();
    out.push_back(frame->ready_ ? frame : nullptr);
  }
}

void FrameSet::getDescriptorFrames(std::vector<CameraFrame*>& out) const {
  readyFrames(layout().descriptorCameras, out);
}

void FrameSet::getPrebuiltImageFrames(std::vector<CameraFrame*>& out) const {
  readyFrames(layout().prebuiltImageCameras, out);
}

bool FrameSet::anyFrameIn(const std::vector<std::uint64_t>& indices,
                          const Predicate& predicate) const {
  for (const std::uint64_t index : indices) {
    if (index >= frames.size()) break;
    const CameraFrame& frame = *frames[index];
    if (frame.ready_ && predicate(frame)) return true;
  }
  return false;
}

// Entry k of `out` belongs to indices[k]. For indices {0, 1, 2} where frame 1 fails the predicate,
// the result is frame 0, null, frame 2. The predicate runs only on ready frames.
void FrameSet::framesWhere(const std::vector<std::uint64_t>& indices, const Predicate& predicate,
                           std::vector<CameraFrame*>& out) const {
  out.clear();
  for (const std::uint64_t index : indices) {
    CameraFrame* frame = index < frames.size() ? frames[index].get() : nullptr;
    out.push_back(frame && frame->ready_ && predicate(*frame) ? frame : nullptr);
  }
}

// The first role present wins, in this order: descriptor cameras, depth feature camera, feature
// camera, aligned depth pair, depth pair, tracked cameras, prebuilt images. Descriptor cameras win
// by layout alone, even if none of their frames is ready, so callers must expect null entries.
void FrameSet::selectInputFrames(std::vector<CameraFrame*>& out) const {
  out.clear();
  if (hasDescriptorFrames()) return getDescriptorFrames(out);
  const FrameSetConfig& roles = layout();
  for (const std::int32_t single : {roles.depthFeatureCamera, roles.featureCamera}) {
    if (single >= 0) {
      out.assign(1, frameAt(single));
      return;
    }
  }
  for (const FrameSetConfig::DepthPair* pair : {&roles.alignedDepthPair, &roles.depthPair}) {
    if (isValid(*pair)) {
      const std::pair<CameraFrame*, CameraFrame*> pairFrames = framesOf(*pair);
      // The image frame comes first and the depth frame second.
      out.assign({pairFrames.first, pairFrames.second});
      return;
    }
  }
  if (hasTrackedFrame()) return getTrackedFrames(out);
  // Last resort; the list stays empty when the layout names no prebuilt image cameras.
  getPrebuiltImageFrames(out);
}

// A pair is reported from the side whose camera record lists the overlap; if both records list
// each other, both directions appear. The result borrows the frame pointers, so it must not
// outlive the frames.
void collectOverlappingFramePairs(const std::vector<CameraFrame*>& frames,
                                  std::vector<OverlappingFramePair>& out) {
  out.clear();
  for (std::size_t a = 0; a < frames.size(); ++a) {
    CameraFrame* first = frames[a];
    if (!first) continue;
    for (const CameraPair& overlap : first->cameraRecord().overlaps) {
      for (std::size_t b = 0; b < frames.size(); ++b) {
        CameraFrame* second = frames[b];
        // Overlaps name cameras by position(), which need not equal the index in `frames`, hence
        // the search through the whole list.
        if (b == a || !second || second->position() != overlap.secondCamera) continue;
        // a and b index the caller's list with its nulls counted: in {frame, null, frame}, a match
        // between the two frames gives 0 and 2.
        out.push_back({first, second, overlap.x0, overlap.y0, overlap.x1, overlap.y1, a, b});
      }
    }
  }
}

}  // namespace tracker
