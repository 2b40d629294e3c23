/*
 * Learns a camera layout from the frames of a frame set and tells whether two layouts are the
 * same. A rebuild turns each new frame position into a camera record, links the frames to the
 * records, and then derives overlaps, role lists, a depth pair and a descriptor kind from the
 * frames and the tracker parameters. Later steps read what earlier ones stored, so their order
 * matters. Positions known from an earlier rebuild keep their records, and the closing checks
 * reject frames that no longer match them.
 */
#include "tracker/frames/frame_set_config.h"

#include <algorithm>

#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

using Cameras = decltype(FrameSetConfig::cameras);
using Frames = std::vector<std::unique_ptr<CameraFrame>>;

// Both indices must be negative, so a pair declared with just one of them counts as set and blocks
// the automatic pairing in rebuild.
bool isUnset(const FrameSetConfig::DepthPair& pair) { return pair.image < 0 && pair.depth < 0; }

bool samePair(const FrameSetConfig::DepthPair& a, const FrameSetConfig::DepthPair& b) {
  return a.image == b.image && a.depth == b.depth;
}

bool sameOverlap(const CameraPair& a, const CameraPair& b) {
  return a.firstCamera == b.firstCamera && a.secondCamera == b.secondCamera && a.x0 == b.x0 &&
         a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// Floating-point fields are compared exactly, so a NaN never matches.
bool sameRecord(const FrameSetConfig::CameraInfo& a, const FrameSetConfig::CameraInfo& b) {
  // A NaN in imuToCamera therefore makes a layout differ even from its own clone.
  return a.position == b.position && a.valueList == b.valueList && a.undistorted == b.undistorted &&
         a.sourceIndex == b.sourceIndex && a.width == b.width && a.height == b.height &&
         a.imuToCamera == b.imuToCamera &&
         a.rollingShutter.shutterRollTimeSeconds == b.rollingShutter.shutterRollTimeSeconds &&
         a.rollingShutter.rollingShutterLeftToRight == b.rollingShutter.rollingShutterLeftToRight &&
         std::equal(a.overlaps.begin(), a.overlaps.end(), b.overlaps.begin(), b.overlaps.end(),
                    sameOverlap);
}

// An all-zero matrix means not given; a NaN counts as given.
bool isGiven(const Eigen::Matrix4d& matrix) { return !(matrix.array() == 0.0).all(); }

// The replay's keypoint filters announce themselves through three tracker switches.
FrameDescriptorKind keypointKind(const odometry::TrackerParameters& tracker) {
  // ORB wins when several switches are on.
  if (tracker.useOrbDetector) return FrameDescriptorKind::ORB;
  if (tracker.useFreakParser || tracker.useFreakDetector) return FrameDescriptorKind::FREAK;
  return FrameDescriptorKind::NONE;
}

// Overlap rectangles for the cameras from position k0 on, in the pixels of the second camera.
void addOverlaps(const Frames& frames, Cameras& cameras, std::size_t k0, odometry::OverlapMode mode,
                 float fraction, float depth) {
  const std::size_t n = frames.size();
  const auto width = [&](std::size_t i) { return frames[i]->width(); };
  const auto height = [&](std::size_t i) { return frames[i]->height(); };
  const auto add = [&](std::size_t a, std::size_t b, float x0, float y0, float x1, float y1) {
    cameras[a].overlaps.push_back({a, b, x0, y0, x1, y1});
  };

  // A zero fraction turns overlaps off in every mode, FULL included.
  if (mode == odometry::OverlapMode::NONE || fraction == 0) return;
  if (mode == odometry::OverlapMode::FULL || fraction == 1) {
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        // One camera of the pair must be new, or a later rebuild would add the same pair again.
        // With k0 = 2 and n = 3, camera 2 is paired with 0 and 1 in both directions, while 0 with
        // 1 is left alone.
        if (a != b && std::max(a, b) >= k0) add(a, b, 0, 0, width(a), height(a));
      }
    }
    return;
  }
  // A fraction outside 0 to 1, such as a negative one, makes the two pair modes below use the full
  // width or height.
  const float split = fraction > 0 && fraction < 1 ? fraction : 1.0f;
  if (mode == odometry::OverlapMode::CONSECUTIVE_PAIRS) {
    for (std::size_t a = k0; a + 1 < n; a += 2) {
      // With a split of 0.25 and a width of 640, the first camera's rectangle spans columns 0 to
      // 160 and the second's 480 to 640.
      add(a, a + 1, 0, 0, split * width(a), height(a));
      add(a + 1, a, (1 - split) * width(a), 0, width(a), height(a));
    }
    return;
  }
  if (mode == odometry::OverlapMode::HALVES) {
    // Four cameras pair 0 with 2 and 1 with 3; with five, the last one gets no partner.
    const std::size_t half = n / 2;
    for (std::size_t a = k0; a < half && a + half < n; ++a) {
      add(a, a + half, 0, 0, width(a), split * height(a));
      add(a + half, a, 0, (1 - split) * height(a), width(a), height(a));
    }
    return;
  }
  if (fraction > 0) {
    for (std::size_t a = k0; a + 1 < n; ++a) {
      // Past position 0, a neighbour pair starts only at a record whose source index is 0, so a
      // frame without one (-1) is skipped.
      if (cameras[a].position != 0 && cameras[a].sourceIndex != 0) continue;
      add(a, a + 1, 0, 0, fraction * width(a), height(a));
      add(a + 1, a, (1 - fraction) * width(a), 0, width(a), height(a));
    }
    return;
  }
  // Reached with a negative fraction: the regions are computed from the frames instead. Keeping b
  // below a visits each pair once, and both directions are tried because each has its own result.
  for (std::size_t a = k0; a < n; ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      CameraPair pair;
      if (computeOverlapRegion(a, b, *frames[a], *frames[b], pair, depth)) {
        cameras[a].overlaps.push_back(pair);
      }
      if (computeOverlapRegion(b, a, *frames[b], *frames[a], pair, depth)) {
        cameras[b].overlaps.push_back(pair);
      }
    }
  }
}

}  // namespace

FrameSetConfig::~FrameSetConfig() = default;

void FrameSetConfig::setDepthPair(int image, int depth) { depthPair = {image, depth}; }

// As with setDepthPair, a declared pair keeps rebuild from inferring one.
void FrameSetConfig::setAlignedDepthPair(int image, int depth) {
  alignedDepthPair = {image, depth};
}

void FrameSetConfig::setDepthFeatureCamera(int camera) { depthFeatureCamera = camera; }

void FrameSetConfig::rebuild(FrameSet& frameSet, const std::vector<std::size_t>& frameToCameraInd,
                             const Matrices& imuToCamera,
                             const std::vector<RollingShutter>& rollingShutter,
                             const odometry::Parameters& parameters) {
  const Frames& frames = frameSet.frames;
  const std::size_t n = frames.size();
  // Positions below k0 already have records. Sizes, links and most role lists are still worked out
  // over all frames, since a known position may bring its first bitmap or features later.
  const std::size_t k0 = cameras.size();

  // Records of the cameras seen for the first time.
  for (std::size_t i = k0; i < n; ++i) {
    const CameraFrame& frame = *frames[i];
    std::size_t camera = 0;
    // The frame's own source index takes precedence over its position. With a map of {0, 0, 1},
    // source index 2 at position 0 gives calibration camera 1.
    if (frame.sourceIndex_ >= 0) {
      camera = frameToCameraInd.at(static_cast<std::size_t>(frame.sourceIndex_));
    } else if (i < frameToCameraInd.size()) {
      camera = frameToCameraInd[i];
    } else {
      util::fail("Could not determine camera for frame at index %zu.", i);
    }
    CameraInfo record;
    record.position = i;
    record.undistorted = frame.undistorted_;
    record.sourceIndex = frame.sourceIndex_;
    record.valueList = frame.valueList_;
    // When the frame brings its own matrix, the calibration list is not read and may lack this
    // camera.
    record.imuToCamera = isGiven(frame.imuToCamera_) ? frame.imuToCamera_ : imuToCamera.at(camera);
    // Rolling shutter data is optional: a camera beyond the list keeps a roll time of 0.
    if (camera < rollingShutter.size()) record.rollingShutter = rollingShutter[camera];
    cameras.push_back(std::move(record));
  }

  // Sizes, then the links; `cameras` does not grow below, so the links stay valid.
  for (std::size_t i = 0; i < n; ++i) {
    CameraFrame& frame = *frames[i];
    CameraInfo& record = cameras.at(i);
    // The given size overrides the bitmap's if both its sides are at least 1. With neither, a size
    // kept from an earlier rebuild still serves, and only a record that never had one fails.
    if (frame.bitmap) {
      record.width = frame.bitmap->getWidth();
      record.height = frame.bitmap->getHeight();
    }
    if (frame.givenWidth_ >= 1 && frame.givenHeight_ >= 1) {
      record.width = frame.givenWidth_;
      record.height = frame.givenHeight_;
    } else if (record.width < 0 || record.height < 0) {
      util::fail("Missing bitmaps and frame dimensions in Frame.");
    }
    // Known positions are linked too, because a clone has its own records and the frames must
    // point into those.
    frame.cameraRecord_ = &record;
  }

  const odometry::TrackerParameters& tracker = parameters.tracker;
  // Runs after the loop above, so every frame has its size and record link before overlaps are
  // worked out.
  addOverlaps(frames, cameras, k0, tracker.overlapMode, tracker.overlapFraction,
              tracker.overlapDepth);

  bool inserted = false;
  const auto addImageFrames = [&](std::vector<std::uint64_t>& list, bool undistorted) {
    for (std::size_t i = 0; i < n; ++i) {
      const CameraFrame& frame = *frames[i];
      if (!frame.bitmap || frame.isDepth_ || frame.undistorted_ != undistorted) continue;
      if (std::find(list.begin(), list.end(), i) != list.end()) continue;
      list.push_back(i);
      std::sort(list.begin(), list.end());
      inserted = true;
    }
  };
  addImageFrames(undistortedCameras, true);
  addImageFrames(rawCameras, false);
  // The tracked list changes only when a role list grew. A first undistorted image moves tracking
  // off the raw cameras altogether: raw {0, 1} with undistorted {2} gives tracked {2}.
  if (inserted) {
    if (!undistortedCameras.empty()) {
      trackedCameras = undistortedCameras;
    } else if (!rawCameras.empty()) {
      trackedCameras = rawCameras;
    }
  }

  std::vector<std::uint64_t> prebuilt;
  for (std::size_t i = k0; i < n && i < frameSet.images.size(); ++i) {
    if (frameSet.images[i]) prebuilt.push_back(i);
  }
  if (!prebuilt.empty()) {
    hasPrebuiltImages = true;
    prebuiltImageCameras = std::move(prebuilt);
  }

  const auto isDepthImage = [](const CameraFrame& frame) {
    return frame.isDepth_ && frame.bitmap != nullptr;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const CameraFrame& frame = *frames[i];
    if (frame.monoFeatures.empty()) continue;
    // A depth image with features can fill both roles: if frame 1 is the first with features and
    // is depth, both indices become 1. An index that is already set stays.
    if (depthFeatureCamera < 0 && isDepthImage(frame)) depthFeatureCamera = static_cast<int>(i);
    if (featureCamera < 0) featureCamera = static_cast<int>(i);
  }

  // A colour-plus-depth input that nobody declared: pair the first image with the first depth
  // image, aligned when their sizes agree.
  const bool mixesDepthAndImages =
      std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return isDepthImage(*f); }) &&
      std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return !isDepthImage(*f); });
  // Needs the feature scan above to be done, since any frame with external features rules out the
  // guess.
  if (isUnset(alignedDepthPair) && n >= 2 && isUnset(depthPair) && featureCamera < 0 &&
      mixesDepthAndImages) {
    DepthPair pair;
    for (std::size_t i = 0; i < n; ++i) {
      const CameraFrame& frame = *frames[i];
      if (pair.image < 0 && !frame.isDepth_ && frame.bitmap) {
        util::checkConsistency(undistortedCameras.size() <= 1, 231);
        // A single undistorted camera is preferred to the first image: raw 0, undistorted 1 and
        // depth 2 give the pair {1, 2}.
        pair.image = static_cast<int>(undistortedCameras.size() == 1 ? undistortedCameras[0] : i);
      }
      if (pair.depth < 0 && isDepthImage(frame)) pair.depth = static_cast<int>(i);
    }
    // The image can still be missing here, because a frame without a bitmap also counts as a
    // non-depth frame above.
    if (pair.image >= 0 && pair.depth >= 0) {
      const CameraInfo& image = cameras[pair.image];
      const CameraInfo& depth = cameras[pair.depth];
      // A 640x480 image with 320x240 depth becomes the depth pair; equal sizes make it the aligned
      // pair.
      if (image.width != depth.width || image.height != depth.height) {
        depthPair = pair;
      } else {
        alignedDepthPair = pair;
      }
    }
  }

  // The kind is settled once; a layout that already has one, such as a clone, keeps its camera
  // list.
  if (descriptorKind == FrameDescriptorKind::NONE) {
    const FrameDescriptorKind kind = keypointKind(tracker);
    if (kind != FrameDescriptorKind::NONE) {
      descriptorKind = kind;
      descriptorCameras.resize(n);
      for (std::size_t i = 0; i < n; ++i) descriptorCameras[i] = i;
    }
  }

  // A camera once listed must bring its pre-built image in every later frame set.
  for (const std::uint64_t camera : prebuiltImageCameras) {
    util::checkConsistency(frameSet.images.at(camera) != nullptr, 257);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const CameraFrame& frame = *frames[i];
    const CameraInfo& record = cameras[i];
    // New records were copied from these frames and match, so this catches known positions whose
    // frame has changed.
    util::checkConsistency(record.undistorted == frame.undistorted_ &&
                               record.sourceIndex == frame.sourceIndex_ &&
                               record.valueList == frame.valueList_,
                           265);
  }
}

// Once all positions are known, a rebuilt clone gains no records or overlaps, so unchanged input
// compares equal.
bool FrameSetConfig::equals(const FrameSetConfig& other) const {
  return std::equal(cameras.begin(), cameras.end(), other.cameras.begin(), other.cameras.end(),
                    sameRecord) &&
         trackedCameras == other.trackedCameras && undistortedCameras == other.undistortedCameras &&
         rawCameras == other.rawCameras && samePair(depthPair, other.depthPair) &&
         samePair(alignedDepthPair, other.alignedDepthPair) &&
         depthFeatureCamera == other.depthFeatureCamera && featureCamera == other.featureCamera &&
         hasPrebuiltImages == other.hasPrebuiltImages &&
         prebuiltImageCameras == other.prebuiltImageCameras &&
         descriptorKind == other.descriptorKind && descriptorCameras == other.descriptorCameras;
}

void FrameSetConfig::onReplaced(const FrameSetConfig&) {}

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
  return std::make_unique<FrameSetConfig>();
}

// Frames stay linked to the old layout's records until rebuild is called on the copy.
std::unique_ptr<FrameSetConfig> FrameSetConfig::clone() const {
  return std::make_unique<FrameSetConfig>(*this);
}

}  // namespace tracker
