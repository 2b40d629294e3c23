// The culling step of track culling: caps the number of tracks seen in a frame set.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "parameters/parameters.h"
#include "tracker/culling/internal/track_culling_impl.h"

namespace tracker {
namespace {

void warn(const char* text) { std::fwrite(text, 1, std::strlen(text), stderr); }

// A track counts towards the limit only if it was seen in this frame set and its first observation
// is still valid, so tracks that rejectTracks has already marked do not use up places.
bool isCandidate(const Feature& track, std::int32_t frameNumber) {
  return track.lastFrameNumber >= frameNumber && isValid(track.status[0]);
}

// Marks both observations and records the id, but leaves the map entry in place. The recorded id
// is what later makes deleteRemovedObservations drop the track's observations. An id missing from
// the map throws from at().
void removeTrack(std::int32_t id, TrackCountLimit::Tracks state) {
  Feature& track = state.tracks.at(id);
  track.status = {Feature::Status::CULLED, Feature::Status::CULLED};
  state.removedIds.insert(id);
}

}  // namespace

// Both strategies apply the same two limits: tracks without a valid second observation get at most
// a share of maxTracks_, and tracks with one fill whatever is then left.
void TrackCountLimit::apply(const std::vector<CameraFrame*>& frames, std::int32_t frameNumber,
                            Tracks state) {
  if (forOdometry_) {
    cullOverGrid(frames, frameNumber, state);
  } else {
    cullByLength(frameNumber, state);
  }
}

void TrackCountLimit::cullOverGrid(const std::vector<CameraFrame*>& frames,
                                   std::int32_t frameNumber, Tracks state) {
  const odometry::TrackerParameters& tracker = parameters_->tracker;
  const float share =
      tracker.overlapMode == odometry::OverlapMode::NONE ? 1.0f : tracker.maxMonoTrackFraction;
  // Every camera is binned over the first camera's image; points of a larger image are clamped
  // into the edge cells.
  const CameraFrame& first = *frames.at(0);
  grid_.reset(first.width(), first.height(), tracker.trackCullingGridCellFactor);
  const std::size_t cellCount = grid_.cellCount();
  // Sized on the first call only, one block of cells per camera. A later call with more cameras
  // therefore fails in the range check of at() below.
  if (buckets_.empty()) buckets_.resize(cellCount * frames.size());

  std::int64_t keptWithoutSecond = 0;
  // Tracks without a second observation go first, because the number kept there decides the room
  // for the others. With a limit of 100, a share of 0.5 and 80 such tracks, 30 go and 50 stay; 70
  // tracks with a second observation then exceed the limit by 70 + 50 - 100 = 20.
  for (const bool withSecond : {false, true}) {
    for (Bucket& bucket : buckets_) bucket.clear();
    std::int64_t count = 0;
    for (const auto& [id, track] : state.tracks) {
      // Negative camera indices must be skipped here, since the cast to an unsigned type below
      // would turn them into huge bucket positions.
      if (!isCandidate(track, frameNumber) || id < 0 || track.cameraIndex[0] < 0 ||
          isValid(track.status[1]) != withSecond) {
        continue;
      }
      // Only the returned cell number is used; the tracks themselves are collected in buckets_.
      const std::size_t cell = grid_.insert(0, track.pixel[0].x, track.pixel[0].y);
      const std::size_t camera = static_cast<std::size_t>(track.cameraIndex[0]);
      // With 12 cells per camera, cell 5 of camera 1 is bucket 1 * 12 + 5 = 17.
      buckets_.at(camera * cellCount + cell).push_back({track.trackLength, id});
      ++count;
    }

    std::int64_t excess;
    if (!withSecond) {
      excess = count - static_cast<std::int64_t>(static_cast<float>(maxTracks_) * share);
      keptWithoutSecond = count - std::max<std::int64_t>(excess, 0);
    } else {
      excess = count + keptWithoutSecond - maxTracks_;
    }
    if (excess <= 0) continue;
    // When the whole pass has to go, levelling would choose nothing, so it is skipped along with
    // its random draws.
    if (excess == count) {
      for (const Bucket& bucket : buckets_) {
        for (const TrackCulling::TrackKey& key : bucket) removeTrack(key.trackId, state);
      }
      continue;
    }
    level(excess, state);
  }
}

// Evens out the density by shortening the fullest buckets first. Sizes 5, 3, 3 with an excess of 4
// become 4, 3, 3, then 3, 3, 3, and the last sweep stops after two removals at 2, 2, 3.
void TrackCountLimit::level(std::int64_t excess, Tracks state) {
  summary_.clear();
  for (std::size_t k = 0; k < buckets_.size(); ++k) summary_.push_back({buckets_[k].size(), k});
  // Equal sizes end up in random order.
  shuffleWithEngine(summary_.begin(), summary_.end(), state.engine);
  // The sort has to be stable, or the random order among equal sizes would be lost. That order
  // decides which buckets are spared when the last sweep ends early.
  std::stable_sort(summary_.begin(), summary_.end(),
                   [](const TrackCulling::BucketSize& a, const TrackCulling::BucketSize& b) {
                     return a.size > b.size;
                   });
  // Longest tracks first, so that a bucket gives up its shortest track from the back.
  for (Bucket& bucket : buckets_) {
    std::sort(bucket.begin(), bucket.end(),
              [](const TrackCulling::TrackKey& a, const TrackCulling::TrackKey& b) {
                return a.trackLength > b.trackLength;
              });
  }

  // Each sweep takes one track from every bucket at the current largest size: the list is
  // ordered by the initial sizes, so those buckets lead it.
  std::int64_t removed = 0;
  for (;;) {
    const std::size_t largest = buckets_[summary_.front().bucketIndex].size();
    // The front bucket is always among the largest, so an empty one means that every bucket is
    // empty.
    if (largest == 0) {
      warn("Quorlis WARN: Track culling removed too much.\n");
      break;
    }
    for (const TrackCulling::BucketSize& entry : summary_) {
      Bucket& bucket = buckets_[entry.bucketIndex];
      if (bucket.size() != largest) break;
      removeTrack(bucket.back().trackId, state);
      bucket.pop_back();
      if (++removed == excess) return;
    }
  }
  warn("Quorlis WARN: Track culling did not remove correct number of tracks.\n");
}

// Ignores image position: within each of the two groups the shortest tracks go first.
void TrackCountLimit::cullByLength(std::int32_t frameNumber, Tracks state) {
  const odometry::TrackerParameters& tracker = parameters_->tracker;
  const float share =
      tracker.overlapMode == odometry::OverlapMode::NONE ? 1.0f : tracker.maxMonoTrackFraction;
  buckets_.resize(2);
  Bucket& withoutSecond = buckets_[0];
  Bucket& withSecond = buckets_[1];
  withoutSecond.clear();
  withSecond.clear();
  for (const auto& [id, track] : state.tracks) {
    if (!isCandidate(track, frameNumber)) continue;
    (isValid(track.status[1]) ? withSecond : withoutSecond).push_back({track.trackLength, id});
  }

  const std::int64_t countWithout = static_cast<std::int64_t>(withoutSecond.size());
  const std::int64_t excessWithout =
      countWithout - static_cast<std::int64_t>(static_cast<float>(maxTracks_) * share);
  const std::int64_t removedWithout = std::max<std::int64_t>(excessWithout, 0);
  if (excessWithout > 0) removeShortest(withoutSecond, excessWithout, state);

  // The tracks kept without a second observation plus all those with one, less the limit. Places
  // the first group leaves unused thus pass to the second.
  const std::int64_t excessWith =
      countWithout + static_cast<std::int64_t>(withSecond.size()) - removedWithout - maxTracks_;
  if (excessWith > 0) removeShortest(withSecond, excessWith, state);
}

// The excess must not exceed the bucket's size, otherwise at() throws after the whole bucket has
// been removed.
void TrackCountLimit::removeShortest(Bucket& bucket, std::int64_t excess, Tracks state) {
  // Equal lengths end up in random order.
  shuffleWithEngine(bucket.begin(), bucket.end(), state.engine);
  std::stable_sort(bucket.begin(), bucket.end(),
                   [](const TrackCulling::TrackKey& a, const TrackCulling::TrackKey& b) {
                     return a.trackLength < b.trackLength;
                   });
  for (std::int64_t i = 0; i < excess; ++i) {
    removeTrack(bucket.at(static_cast<std::size_t>(i)).trackId, state);
  }
}

}  // namespace tracker
