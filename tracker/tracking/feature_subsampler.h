#ifndef QUORLIS_TRACKER_TRACKING_FEATURE_SUBSAMPLER_H
#define QUORLIS_TRACKER_TRACKING_FEATURE_SUBSAMPLER_H

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/feature.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;
struct FeatureTrackerInput;
struct FrameSetDebugRecord;

// The tracking strategy for frames that bring their own features (the layout's feature camera,
// or its depth-feature camera whose frame also carries a depth frame): tracks are continued by
// the caller's feature ids, and the features not yet tracked are offered as candidates in a
// random order, so that the feature tracker's admission quota takes a random subset of them. With
// a depth-feature camera every observation also gets the range of its pixel.
//
// The random order comes from the subsampler's own generator (default seed, never reseeded), so
// a session gives the same candidates on every run. One thread at a time.
class FeatureSubsampler {
 public:
  virtual ~FeatureSubsampler();

  // Rewrites `currentTracks` in place: a valid track whose external id is among the source
  // frame's features takes that feature's pixel (status TRACKED), one whose id is missing becomes
  // LOST. Does nothing when the source frame has no features (or, with depth, no depth frame).
  // `previousFrameSet`, `previousTracks` and `debug` are not used.
  virtual void track(const FeatureTrackerInput& input, const FrameSet* previousFrameSet,
                     const std::vector<Feature>& previousTracks,
                     std::vector<Feature>& currentTracks, FrameSetDebugRecord* debug) = 0;
  // Replaces `newTracks` by one single-camera candidate per source feature whose id the last
  // `track` call did not see among its tracks, shuffled. `previousTracks`, `minDistance` and
  // `debug` are not used.
  virtual void detect(const FeatureTrackerInput& input, const std::vector<Feature>& previousTracks,
                      std::vector<Feature>& newTracks, int minDistance,
                      FrameSetDebugRecord* debug) = 0;

  // The arguments do not influence the result.
  static std::unique_ptr<FeatureSubsampler> create(const FrameSet& frameSet,
                                                   const odometry::Parameters& parameters);
};

// How far tracks travel in the image before they are lost, by image cell: a grid of 15 cells
// along the longer image side (square-ish cells), holding for each cell the summed square roots
// of the pixel distances between admission and removal of the tracks that started there and of
// those that ended there. Totals cover the whole session; the recent matrices cover the removals
// of the last 15 seconds.
class FeatureCoverage {
 public:
  // A copy of the coverage at one moment. Rows index the cell in y, columns the cell in x.
  struct Snapshot {
    double cellWidth = 0.0;
    double cellHeight = 0.0;
    Eigen::MatrixXd startLength;
    Eigen::MatrixXd endLength;
    Eigen::MatrixXd recentStartLength;
    Eigen::MatrixXd recentEndLength;
  };

  virtual ~FeatureCoverage();

  // Records the admission of a track at its first pixel; a track already open keeps its entry.
  virtual void add(const Feature& track, double time) = 0;
  // Records the removal of an open track at its current first pixel; cells outside the grid
  // count in the nearest border cell. A track that was never added throws std::out_of_range.
  virtual void remove(const Feature& track, double time) = 0;
  // Forgets the removals up to `now` - 15 s from the recent window and copies the coverage.
  virtual std::unique_ptr<Snapshot> snapshot(double now) = 0;

  // A coverage for images of `width` x `height` pixels.
  static std::unique_ptr<FeatureCoverage> create(int width, int height);
};

}  // namespace tracker

#endif
