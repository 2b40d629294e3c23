#ifndef QUORLIS_TRACKER_TRACKING_FEATURE_TRACKER_H
#define QUORLIS_TRACKER_TRACKING_FEATURE_TRACKER_H

#include <memory>
#include <vector>

#include "tracker/frames/feature.h"
#include "tracker/frames/track_types.h"

namespace odometry {

struct Parameters;

// The odometry's receiver of intermediate track lists (only used while publishTrackerFeatures is
// on). What it does with them is its own business; the lists are valid during the call only.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void onFeatureList(const std::vector<tracker::Feature>* features) = 0;
};

}  // namespace odometry

namespace tracker {

// Keeps the live feature tracks of all cameras from one frame set to the next. For every frame
// set it continues the previous tracks, rejects those that leave the usable image region, fall
// into a tracker mask or disagree with the two-view motion, prunes near-duplicates and excess
// single-camera tracks, outputs the survivors, and then detects new features where tracks are
// missing and admits them (up to maxFeaturesPerImage tracks in all) for the next frame set.
//
// How tracks are continued is chosen from the camera layout of the first frame set: features
// delivered with the frames, an image-and-depth pair, optical flow over the tracked cameras, or
// pre-built tracker images. The first frame set of a session (and the first after a reset)
// outputs nothing and detects nothing; new tracks appear in the output from the frame set after
// their detection on, with ids counting from 1. Everything random draws from one generator
// seeded with randomSeed, so the same seed and input give the same tracks.
//
// The parameter record is read on every call and must outlive the tracker. Single-threaded.
class FeatureTracker {
 public:
  using Input = FeatureTrackerInput;

  struct Output {
    std::vector<Feature> tracks;
    // There were tracks to continue from the frame set before and none of them was continued
    // (each was lost, rejected, or ended with images unrelated to those before): nothing is
    // followed from that frame set to this one.
    bool noTrackContinued = false;
  };

  // Tracks one frame set. Fails with "Missing VIO frame for camera #%zu (out of %zu)." when a
  // selected camera has no frame (unless allowMissingFrames is on with optical-flow tracking),
  // with "Tracker does not support 16 bit images." for 16-bit grey input, and with the internal
  // checks x:294 / x:307 when allowMissingFrames is on for depth-pair or pre-built-image input.
  virtual void processFrameSet(const Input& input, Output& output) = 0;
  // Drops the track with this id at the start of the next frame set; unknown ids are ignored.
  virtual void forgetTrack(int id) = 0;
  // Where intermediate track lists go while publishTrackerFeatures is on; null for none.
  virtual void setObserver(odometry::FrameObserver* observer) = 0;
  virtual ~FeatureTracker();
  // Back to the initial state (strategy, tracks and helpers dropped, ids from 1 again); the
  // random generator keeps its state.
  virtual void reset() = 0;

  static std::unique_ptr<FeatureTracker> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
