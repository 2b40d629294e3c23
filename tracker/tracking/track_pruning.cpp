/*
 * Thins a track list in two stages: the helpers only mark tracks by status, then one compaction
 * pass at the end erases whatever has no valid first observation. Duplicates are marked before the
 * single-camera cap is applied, so a track already lost as a duplicate does not use up that
 * budget. The helpers share the caller's scratch vectors, and each clears the one it uses before
 * filling it.
 */
#include "tracker/tracking/track_pruning.h"

#include <algorithm>
#include <utility>

#include "parameters/parameters.h"
#include "tracker/frames/shuffle.h"
#include "tracker/tracking/feature_subsampler.h"

namespace tracker {

namespace {

using Status = Feature::Status;

int validCount(const Feature& track) {
  return (isValid(track.status[0]) ? 1 : 0) + (isValid(track.status[1]) ? 1 : 0);
}

// Second observations are compatible when either track has none or both are in the same camera.
bool compatibleSecondCameras(const Feature& a, const Feature& b) {
  return a.cameraIndex[1] < 0 || a.cameraIndex[1] == b.cameraIndex[1] || b.cameraIndex[1] < 0;
}

void markPruned(Feature& track) {
  track.status[0] = Status::CULLED;
  // A second status of NONE is left alone, so a track that had no second observation does not look
  // as if it lost one.
  if (track.status[1] != Status::NONE) track.status[1] = Status::CULLED;
}

// Of two tracks that collapsed onto nearly the same pixel, the one with fewer valid observations
// goes; then the shorter one; then the later one.
void removeNearDuplicates(std::vector<Feature>& tracks, int minDistance, PruneScratch& scratch) {
  // Pairs farther apart than this are never resolved, so they are not collected and sorted.
  const double threshold = std::max(2.0, static_cast<double>(minDistance * minDistance) * 0.0625);
  std::vector<PruneScratch::ClosePair>& pairs = scratch.closePairs;
  pairs.clear();
  // Visits each pair once with a < b, so `second` is the later track in the list. The work grows
  // with the square of the track count.
  for (std::size_t a = 0; a < tracks.size(); ++a) {
    const Feature& first = tracks[a];
    if (!isValid(first.status[0])) continue;
    for (std::size_t b = a + 1; b < tracks.size(); ++b) {
      const Feature& second = tracks[b];
      if (!isValid(second.status[0]) || first.cameraIndex[0] != second.cameraIndex[0] ||
          !compatibleSecondCameras(first, second)) {
        continue;
      }
      const double dx = static_cast<double>(first.pixel[0].x - second.pixel[0].x);
      const double dy = static_cast<double>(first.pixel[0].y - second.pixel[0].y);
      const double squaredDistance = dx * dx + dy * dy;
      // Both sides are squared pixels. A minDistance of 20 gives 400 * 0.0625 = 25, so pairs up to
      // 5 pixels apart count; a minDistance of 4 gives 1, and the floor of 2 applies instead.
      if (squaredDistance <= threshold) pairs.push_back({squaredDistance, a, b});
    }
  }
  // The closest pairs are settled first, and equal distances keep their list order, so the outcome
  // is repeatable.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const PruneScratch::ClosePair& x, const PruneScratch::ClosePair& y) {
                     return x.squaredDistance < y.squaredDistance;
                   });

  for (const PruneScratch::ClosePair& pair : pairs) {
    Feature& a = tracks[pair.first];
    Feature& b = tracks[pair.second];
    // A track already pruned cannot remove another. If A-B is settled first and B goes, the pair
    // B-C is skipped and C stays.
    if (a.status[0] == Status::CULLED || b.status[0] == Status::CULLED) continue;
    const int validA = validCount(a);
    const int validB = validCount(b);
    if (validB > validA) {
      markPruned(a);
    } else if (validA > validB) {
      markPruned(b);
    } else if (a.trackLength < b.trackLength) {
      markPruned(a);
    } else {
      markPruned(b);
    }
  }
}

// Single-camera tracks beyond their share of the per-image budget go, youngest first.
void capMonoTracks(std::vector<Feature>& tracks, const odometry::TrackerParameters& parameters,
                   PruneScratch& scratch) {
  std::vector<PruneScratch::MonoTrack>& mono = scratch.monoTracks;
  mono.clear();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // This also takes in tracks whose second observation exists but is not valid.
    if (isValid(tracks[i].status[0]) && !isValid(tracks[i].status[1])) {
      mono.push_back({tracks[i].trackLength, i});
    }
  }
  std::stable_sort(mono.begin(), mono.end(),
                   [](const PruneScratch::MonoTrack& x, const PruneScratch::MonoTrack& y) {
                     return x.length < y.length;
                   });
  // The cap is truncated and covers the single-camera tracks of all cameras together. For example,
  // 50 features at a fraction of 0.25 give 12, so 15 such tracks lose their 3 shortest.
  const int cap = static_cast<int>(static_cast<float>(parameters.maxFeaturesPerImage) *
                                   parameters.maxMonoTrackFraction);
  // Signed, so that a count below the cap gives a negative excess and the loop does not run.
  const long excess = static_cast<long>(mono.size()) - cap;
  for (long i = 0; i < excess; ++i) {
    Feature& track = tracks[mono[static_cast<std::size_t>(i)].index];
    track.status[0] = Status::CULLED;
    track.status[1] = Status::CULLED;
  }
}

}  // namespace

void shuffleTrackCandidates(std::vector<Feature>& tracks, std::mt19937& rng) {
  shuffleWithEngine(tracks.begin(), tracks.end(), rng);
}

void pruneTracks(std::vector<Feature>& tracks, bool ownFeatures, int minDistance,
                 FeatureCoverage* coverage, std::size_t cameraCount,
                 const odometry::Parameters& parameters, double time, PruneScratch& scratch) {
  if (!ownFeatures) removeNearDuplicates(tracks, minDistance, scratch);
  if (parameters.tracker.allowMonoTracks && cameraCount > 1) {
    capMonoTracks(tracks, parameters.tracker, scratch);
  }

  // Every track that leaves here, pruned ones included, closes its coverage entry.
  std::vector<std::size_t>& removed = scratch.removeIndices;
  removed.clear();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (isValid(tracks[i].status[0])) continue;
    removed.push_back(i);
    // Must happen before the compaction below, which overwrites the slots of removed tracks.
    if (coverage) coverage->remove(tracks[i], time);
  }
  if (removed.empty()) return;
  // Tracks before the first removed one stay in place. `removed` is ascending, so one cursor is
  // enough: with 5 tracks and 1 and 3 removed, track 2 moves to slot 1, track 4 to slot 2, and the
  // size becomes 3.
  std::size_t kept = removed.front();
  std::size_t next = 0;
  for (std::size_t i = removed.front(); i < tracks.size(); ++i) {
    if (next < removed.size() && removed[next] == i) {
      ++next;
      continue;
    }
    tracks[kept++] = std::move(tracks[i]);
  }
  tracks.resize(kept);
}

}  // namespace tracker
