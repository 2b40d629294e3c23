#ifndef QUORLIS_TRACKER_TRACKING_TRACK_PRUNING_H
#define QUORLIS_TRACKER_TRACKING_TRACK_PRUNING_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tracker/frames/feature.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FeatureCoverage;

// Puts `tracks` into a random order drawn from `rng` (a Fisher-Yates walk from the back with the
// raw engine output modulo the remaining length), so that later first-come rules are unbiased
// yet reproducible for equal seeds. Fewer than two tracks draw nothing.
void shuffleTrackCandidates(std::vector<Feature>& tracks, std::mt19937& rng);

// Work vectors of pruneTracks, kept by the caller so that their storage is reused.
struct PruneScratch {
  struct ClosePair {
    double squaredDistance = 0.0;
    std::size_t first = 0;
    std::size_t second = 0;
  };
  struct MonoTrack {
    std::uint64_t length = 0;
    std::size_t index = 0;
  };

  std::vector<std::size_t> removeIndices;
  std::vector<ClosePair> closePairs;
  std::vector<MonoTrack> monoTracks;
};

// Cleans up the tracks of one frame set after continuation and the geometric checks:
//   1. unless the images bring their own features (`ownFeatures`), of two valid tracks in one
//      camera that lie within max(sqrt 2, minDistance / 4) pixels of each other, the one with
//      fewer valid observations (then the shorter one, then the later one) is pruned (CULLED);
//   2. in multi-camera rigs (`cameraCount` > 1) with allowMonoTracks on, single-camera tracks
//      beyond maxFeaturesPerImage * maxMonoTrackFraction are pruned, youngest first;
//   3. every track whose first observation is not valid is erased, the others keep their order.
// Every erased track is reported to `coverage` (when given) as removed at `time`, so that the
// coverage keeps no track open that left the tracker. Reads allowMonoTracks,
// maxFeaturesPerImage and maxMonoTrackFraction.
void pruneTracks(std::vector<Feature>& tracks, bool ownFeatures, int minDistance,
                 FeatureCoverage* coverage, std::size_t cameraCount,
                 const odometry::Parameters& parameters, double time, PruneScratch& scratch);

}  // namespace tracker

#endif
