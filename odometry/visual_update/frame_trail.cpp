// The frame trail's store: frames and their eviction, protected ids, the point-slot index map,
// observation maintenance and lookups.

#include "odometry/visual_update/frame_trail.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

void refuse(const char* format, int value) {
  throw std::invalid_argument(util::formatMessage(format, value));
}

// The frame counts of the eviction policy, checked once: the trail cannot be built without them.
void checkParameters(const OdometryParameters& p) {
  if (p.sparseFrameCount < 0) {
    refuse("Quorlis error: sparseFrameCount must not be negative, got %d.", p.sparseFrameCount);
  }
  if (p.sparseFrameOffset < 0) {
    refuse("Quorlis error: sparseFrameOffset must not be negative, got %d.", p.sparseFrameOffset);
  }
  // Keeps the dense part of the trail, cameraTrailLength minus both counts, from going negative;
  // evict uses it as a frame index.
  if (p.sparseFrameCount + p.sparseFrameOffset > p.cameraTrailLength) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: sparseFrameCount + sparseFrameOffset must not exceed cameraTrailLength "
        "(%d), got %d + %d.",
        p.cameraTrailLength, p.sparseFrameCount, p.sparseFrameOffset));
  }
  // evict takes the pass counter modulo the stride, so zero would divide by zero.
  if (p.sparseFrameStride < 1) {
    refuse("Quorlis error: sparseFrameStride must be at least 1, got %d.", p.sparseFrameStride);
  }
  // Written as a negated range test so that NaN is refused too.
  if (!(p.trackSamplingShare >= 0 && p.trackSamplingShare <= 1)) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: trackSamplingShare must lie in [0, 1], got %g.", p.trackSamplingShare));
  }
  if (p.pointStateCount < 0) {
    refuse("Quorlis error: pointStateCount must not be negative, got %d.", p.pointStateCount);
  }
}

// Whether the visual-update coupling to SLAM reads the trail frames that SLAM results name.
bool slamResultsNameFrames(const Parameters& parameters) {
  if (!parameters.slam.useSlamMapPoints && !parameters.slam.useSlamMapPointTracks) return false;
  switch (parameters.slam.slamCouplingMode) {
    case SlamCouplingMode::PROJECTED_MAP_POINTS:
    case SlamCouplingMode::MAP_POINT_OBSERVATIONS:
    case SlamCouplingMode::POSE_CHAIN:
    case SlamCouplingMode::PAIR_POSE_CHAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

FrameTrail::FrameTrail(const Parameters& parameters) : parameters_(parameters) {
  // Must come before the map is sized: a negative point count would turn into a huge unsigned size
  // there.
  checkParameters(parameters.odometry);
  indexMap_.assign(parameters.odometry.pointStateCount, -1);
  // The trail starts with one frame, so frame 0 exists for setNewestFrame and the lookups from the
  // beginning.
  addFrame(0, 0.0, 0.0);
}

// --- Frames ---

int FrameTrail::addFrame(int id, double time, double timestamp) {
  // The trail holds up to cameraTrailLength + 1 frames: with a length of 20 it grows to 21, and
  // from then on each call evicts one before inserting. The result is the evicted index as counted
  // before the insertion, which moves all remaining frames up by one. It equals the trail length
  // both when nothing was evicted and when the frame at that index was.
  const int trailLength = parameters_.odometry.cameraTrailLength;
  int removed = trailLength;
  if (static_cast<int>(frames_.size()) > trailLength) removed = evict();
  frames_.insert(frames_.begin(), Frame{id, time, timestamp, {}});
  return removed;
}

// Kept ids protect a frame in any configuration; the ids from SLAM count only in the coupling
// modes that look frames up by them.
bool FrameTrail::isProtected(int id) const {
  if (std::find(keptFrameIds_.begin(), keptFrameIds_.end(), id) != keptFrameIds_.end()) {
    return true;
  }
  return slamResultsNameFrames(parameters_) &&
         std::find(slamFrameIds_.begin(), slamFrameIds_.end(), id) != slamFrameIds_.end();
}

bool FrameTrail::tryRemove(int index) {
  if (isProtected(frames_.at(index).id)) return false;
  frames_.erase(frames_.begin() + index);
  return true;
}

// Expects more than cameraTrailLength frames, as addFrame ensures, so that index L exists. The
// index returned is the position the frame had before it was erased.
int FrameTrail::evict() {
  const OdometryParameters& p = parameters_.odometry;
  const int L = p.cameraTrailLength;
  const int K = p.sparseFrameCount;
  const int S = p.sparseFrameOffset;
  // Without a sparse offset the stride is ignored and each pass thins a sparse position.
  const int D = S > 0 ? p.sparseFrameStride : 1;
  const int n = static_cast<int>(frames_.size());

  // An empty frame carries nothing: the oldest frame from the first empty one on goes first.
  if (!p.disableEmptyFrameRule && n >= 2) {
    int firstEmpty = -1;
    // Starts at 1, so an empty newest frame does not trigger the rule. If frame 3 is the first
    // empty one and L is 20, frame 20 goes, or 19 if 20 is protected, and so on down to 3.
    for (int i = 1; i < n && firstEmpty < 0; ++i) {
      if (frames_[i].observations.empty()) firstEmpty = i;
    }
    if (firstEmpty >= 1 && firstEmpty <= L) {
      for (int j = L; j >= firstEmpty; --j) {
        if (tryRemove(j)) return j;
      }
    }
  }

  // Frames 0 .. B - 1 stay dense. Each pass counts; on a multiple of the stride the counter's
  // lowest set bit among the K sparse positions picks the one to thin (the oldest position when
  // none is set), otherwise the oldest dense frame past the sparse offset goes.
  const int B = L - (S + K);
  // With L = 20, K = 4 and S = 0, counts 1, 2, 3, 4 pick positions 16, 17, 16, 18, count 8 picks
  // 19 and count 16 picks 20. Older positions are thinned ever more rarely, so the gaps between
  // sparse frames widen with age. With S = 2 and stride 3, B is 14: counts 1 and 2 remove frame
  // 14, count 3 removes 16.
  for (int pass = 0; pass < static_cast<int>(frames_.size()); ++pass) {
    // Kept across calls so the thinning pattern continues from one eviction to the next. A pass
    // whose candidates are protected still advances it, so the next pass can try another position.
    const int c = ++evictionCounter_;
    if (K != 0 && c % D == 0) {
      const int q = c / D;
      int candidate = L;
      for (int bit = 0; bit < K && bit < 31; ++bit) {
        if ((q >> bit) & 1) {
          candidate = L - K + bit;
          break;
        }
      }
      if (tryRemove(candidate)) return candidate;
    } else {
      // Stops at 2, so this loop never takes the two newest frames, which updateVelocities
      // differences.
      for (int j = B; j >= 2; --j) {
        if (tryRemove(j)) return j;
      }
    }
  }
  // Everything is protected: the protection gives way at the end of the dense frames.
  static_cast<void>(frames_.at(B));
  // The at() call before this throws when B is out of range, where erasing past the end would be
  // undefined.
  frames_.erase(frames_.begin() + B);
  return B;
}

void FrameTrail::setNewestFrame(int id, double time, double timestamp) {
  // Relabels frame 0 and leaves its observations in place.
  Frame& frame = frames_.at(0);
  frame.id = id;
  frame.time = time;
  frame.timestamp = timestamp;
}

int FrameTrail::removeFrame(int index) {
  // Throws std::out_of_range on a bad index. Protected ids are not consulted here, unlike in
  // evict.
  static_cast<void>(frames_.at(index));
  frames_.erase(frames_.begin() + index);
  return index;
}

void FrameTrail::removeSecondNewestFrame() { removeFrame(1); }

int FrameTrail::frameId(int index) const { return frames_.at(index).id; }

double FrameTrail::frameTime(int index) const { return frames_.at(index).time; }

double FrameTrail::frameTimestamp(int index) const { return frames_.at(index).timestamp; }

const FrameTrail::Frame* FrameTrail::frameAt(int index) const {
  // Gives null for a bad index, where the accessors above throw.
  if (index < 0 || index >= static_cast<int>(frames_.size())) return nullptr;
  return &frames_[index];
}

FrameTrail::Frame* FrameTrail::frameAt(int index) {
  return const_cast<Frame*>(static_cast<const FrameTrail*>(this)->frameAt(index));
}

int FrameTrail::indexOfFrame(int id) const {
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

void FrameTrail::enumerateFrames(std::vector<FrameCamera>& out, int camera) const {
  out.clear();
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    out.push_back({static_cast<int>(i), camera});
  }
}

int FrameTrail::closestFrameByTime(double t) const {
  int closest = 0;
  double closestDistance = 0;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const double distance = std::abs(frames_[i].time - t);
    // The strict comparison lets the newer frame win a tie: with frames at 3.0 and 2.0, a time of
    // 2.5 gives index 0. An empty trail gives 0 as well, so callers must rule that out themselves.
    if (i == 0 || distance < closestDistance) {
      closest = static_cast<int>(i);
      closestDistance = distance;
    }
  }
  return closest;
}

std::optional<int> FrameTrail::frameIndexAtTime(double t) const {
  if (frames_.empty()) return std::nullopt;
  const int closest = closestFrameByTime(t);
  // Only times before the oldest frame are refused. With frames at 3, 2 and 1, a time of 0.5 gives
  // nothing, 1.2 gives index 2 and 9 gives index 0.
  if (closest == static_cast<int>(frames_.size()) - 1 && frames_[closest].time > t) {
    return std::nullopt;
  }
  return closest;
}

double FrameTrail::spanSeconds() const {
  if (frames_.size() < 2) return 0;
  std::size_t oldest = 0;
  // Visits the last index down to 1. If only frame 0 has observations, oldest stays 0 and the span
  // is 0.
  for (std::size_t i = frames_.size(); i-- > 1;) {
    if (!frames_[i].observations.empty()) {
      oldest = i;
      break;
    }
  }
  return frames_[0].timestamp - frames_[oldest].timestamp;
}

// --- Protected ids and the index map ---

void FrameTrail::setSlamFrameIds(const std::vector<int>& ids) { slamFrameIds_ = ids; }

void FrameTrail::pushKeptId(int id) { keptFrameIds_.push_back(id); }

void FrameTrail::dropIdsBelow(int limit) {
  // Stops at the first id that is not below the limit, so it relies on ids having been pushed in
  // ascending order: 3, 5, 9 with limit 6 leaves 9.
  auto end = keptFrameIds_.begin();
  while (end != keptFrameIds_.end() && *end < limit) ++end;
  keptFrameIds_.erase(keptFrameIds_.begin(), end);
}

int FrameTrail::assignIndex(int featureId) {
  // Takes the lowest free slot and returns -1 when all are taken. It does not look for a slot the
  // feature already holds, so a second call with the same id takes another one.
  for (std::size_t slot = 0; slot < indexMap_.size(); ++slot) {
    if (indexMap_[slot] == -1) {
      indexMap_[slot] = featureId;
      return static_cast<int>(slot);
    }
  }
  return -1;
}

void FrameTrail::clearIndexMap() { std::fill(indexMap_.begin(), indexMap_.end(), -1); }

// --- Observation maintenance ---

void FrameTrail::pruneLostTracks(bool keepTracked) {
  const ObservationMap& newest = frames_.at(0).observations;
  // Slots of lost features are freed before the early return below, so this happens even when
  // older observations are kept.
  for (int& featureId : indexMap_) {
    if (!(keepTracked && newest.contains(featureId))) featureId = -1;
  }
  if (parameters_.odometry.keepOlderObservations || frames_.size() == 1) return;

  // Older frames keep what frame 0 still sees; past the first frame left empty, nothing.
  std::size_t firstCleared = frames_.size();
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    ObservationMap& observations = frames_[i].observations;
    if (!keepTracked) {
      observations.clear();
    } else {
      observations.eraseIds([&](int id) { return !newest.contains(id); });
    }
    // If frame 2 is the first to end up empty, frames 3 and older are cleared too. Observations
    // then never continue behind an empty frame, which is what evict's empty-frame rule builds on.
    if (observations.empty()) {
      firstCleared = i + 1;
      break;
    }
  }
  for (std::size_t i = firstCleared; i < frames_.size(); ++i) frames_[i].observations.clear();
}

void FrameTrail::removeCameraObservations(int camera) {
  for (Frame& frame : frames_) {
    for (auto& entry : frame.observations) {
      Observation& observation = entry.second;
      // Where the camera supplied only the second view, the observation survives as a mono one;
      // where it supplied the first view, the whole entry is erased below.
      if (observation.cameraIndex[1] == camera) {
        observation.cameraIndex[1] = -1;
        observation.stereoValid = false;
      }
    }
    frame.observations.eraseIf(
        [camera](const auto& entry) { return entry.second.cameraIndex[0] == camera; });
  }
}

void FrameTrail::updateVelocities(int featureId, VisualUpdateDebug* debug, double readoutTime) {
  // Needs frame 0 strictly newer than frame 1, since the difference is divided by the time between
  // them.
  if (frames_.size() < 2 || !(frames_[0].time > frames_[1].time)) return;
  auto found0 = frames_[0].observations.find(featureId);
  auto found1 = frames_[1].observations.find(featureId);
  if (found0 == frames_[0].observations.end() || found1 == frames_[1].observations.end()) return;
  Observation& o0 = found0->second;
  Observation& o1 = found1->second;
  const Observation* o2 = frames_.size() > 2 ? find(2, featureId) : nullptr;
  const double t0 = frames_[0].time;
  const double t1 = frames_[1].time;
  const bool rollingShutter = parameters_.odometry.rollingShutterCorrection && readoutTime > 0;
  // The time between two observations of one part, from readout position to readout position.
  const auto interval = [&](double dt, const Observation& newer, const Observation& older, int p) {
    if (rollingShutter) {
      // For a frame step of 0.033 s, a readout of 0.02 s and fractions 0.9 and 0.1, the interval
      // becomes 0.033 + 0.8 * 0.02 = 0.049 s.
      dt += (newer.camera[p].readoutFraction - older.camera[p].readoutFraction) * readoutTime;
    }
    return dt;
  };

  for (int p = 0; p < 2; ++p) {
    const double dt = interval(t0 - t1, o0, o1, p);
    // A negative interval ends the whole update, including the rolling-shutter correction;
    // velocities written up to here stay.
    if (dt < 0) return;
    Eigen::Vector2d v = (o0.camera[p].rawNormalized - o1.camera[p].rawNormalized) / dt;
    o0.camera[p].velocity = v;
    if (o2) {
      const double t2 = frames_[2].time;
      if (t0 <= t2) return;
      const double dt2 = interval(t0 - t2, o0, *o2, p);
      if (dt2 < 0) return;
      // A central difference for frame 1.
      v = (o0.camera[p].rawNormalized - o2->camera[p].rawNormalized) / dt2;
    }
    // Without an observation in frame 2, frame 1 gets the same two-frame velocity as frame 0.
    o1.camera[p].velocity = v;
  }
  if (rollingShutter) {
    for (Observation* o : {&o0, &o1}) {
      for (CameraObservation& part : o->camera) {
        // Moves the point to where it would be at mid-readout; a fraction of 0.5 leaves it
        // unchanged. At fraction 1, readout 0.02 s and velocity 0.5 the shift is 0.005. Starting
        // from rawNormalized keeps the correction from piling up when frame 1, already corrected
        // as frame 0, is corrected again.
        part.normalized =
            part.rawNormalized - (part.readoutFraction - 0.5) * readoutTime * part.velocity;
      }
    }
  }
  if (debug) {
    debug->velocities.push_back(
        {o0.camera[0].rawNormalized, o0.camera[0].normalized, o0.camera[0].velocity});
  }
}

void FrameTrail::collectFeatureTracks(std::map<int, VisualUpdateDebug::FeatureTrack>& out) const {
  out.clear();
  if (frames_.empty()) return;
  std::set<int> newest;
  for (const auto& entry : frames_[0].observations) newest.insert(entry.first);
  for (const Frame& frame : frames_) {
    for (const auto& entry : frame.observations) {
      // An existing track is left as it is and only gains a pixel, so pixels run from newest to
      // oldest, with no mark where a frame lacks the feature.
      auto inserted = out.try_emplace(entry.first);
      if (inserted.second) inserted.first->second.inNewestFrame = newest.count(entry.first) > 0;
      inserted.first->second.pixels.push_back(entry.second.camera[0].pixel);
    }
  }
}

// --- Observation lookups ---

const FrameTrail::Observation* FrameTrail::find(std::size_t frameIndex, int featureId) const {
  // The frame index is not checked here; callers must keep it below the number of frames.
  const ObservationMap& observations = frames_[frameIndex].observations;
  auto found = observations.find(featureId);
  return found == observations.end() ? nullptr : &found->second;
}

bool FrameTrail::findFirstFrameObservation(int featureId, float out[2], std::size_t& frameIndex,
                                           int& camera) const {
  frameIndex = 0;
  for (std::size_t i = 0; i < 2 && i < frames_.size(); ++i) {
    const Observation* o = find(i, featureId);
    if (o && o->cameraIndex[0] >= 0) {
      out[0] = static_cast<float>(o->camera[0].pixel.x());
      out[1] = static_cast<float>(o->camera[0].pixel.y());
      camera = o->cameraIndex[0];
      frameIndex = i;
      return true;
    }
    // After a miss, frameIndex ends as the number of frames searched, at most 2, while out and
    // camera stay untouched.
    frameIndex = i + 1;
  }
  return false;
}

bool FrameTrail::findObservation(int featureId, std::size_t& newestIndex, std::size_t& oldestIndex,
                                 int& camera, Eigen::Vector2d& newestNormalized,
                                 Eigen::Vector2d& oldestNormalized) const {
  const std::size_t count = frames_.size();
  if (count < 2) return false;
  const auto qualifies = [&](std::size_t i) {
    const Observation* o = find(i, featureId);
    return o && o->cameraIndex[0] >= 0 ? o : nullptr;
  };
  const Observation* newest = nullptr;
  for (newestIndex = 0; newestIndex < count; ++newestIndex) {
    if ((newest = qualifies(newestIndex))) break;
  }
  if (!newest) return false;
  camera = newest->cameraIndex[0];
  newestNormalized = newest->camera[0].normalized;
  // Cannot run past the newest match, which qualifies itself. A feature seen in frames 1, 2 and 5
  // gives 1 and 5; one seen in a single frame gives equal indices and false, with the outputs
  // already written.
  for (oldestIndex = count; oldestIndex-- > 0;) {
    if (const Observation* oldest = qualifies(oldestIndex)) {
      oldestNormalized = oldest->camera[0].normalized;
      break;
    }
  }
  return oldestIndex != newestIndex;
}

bool FrameTrail::findObservationFrom(int featureId, std::size_t& frameIndex, int& camera,
                                     Eigen::Vector3d& out, std::size_t start,
                                     std::size_t limit) const {
  if (limit == 0) limit = frames_.size();
  for (frameIndex = start; frameIndex < limit; ++frameIndex) {
    const ObservationMap& observations = frames_.at(frameIndex).observations;
    auto found = observations.find(featureId);
    if (found == observations.end()) {
      // A gap ends the search, except at frame 0, where the feature may not have been observed
      // yet. A frame that has the feature but no positive inverse depth is passed over.
      if (frameIndex != 0) return false;
      continue;
    }
    const Observation& o = found->second;
    const double w = o.stereoPoint.z();
    if (w > 0) {
      // The third component is inverse depth: (0.1, 0.2, 0.5) becomes (0.2, 0.4, 2).
      out = Eigen::Vector3d(o.stereoPoint.x() / w, o.stereoPoint.y() / w, 1 / w);
      camera = o.cameraIndex[0];
      return true;
    }
  }
  return false;
}

float FrameTrail::newestDepth(int featureId) const {
  // Throws on an empty trail, which find would index without a check.
  static_cast<void>(frames_.at(0));
  const Observation* o = find(0, featureId);
  if (o && o->stereoPoint.z() > 0) return static_cast<float>(1 / o->stereoPoint.z());
  return -1.0f;
}

std::size_t FrameTrail::oldestFrameWith(int featureId) const {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (find(i, featureId)) return i;
  }
  // The frame count stands for not found, as it can never be a valid index.
  return frames_.size();
}

int FrameTrail::oldestFrameIndexOf(int featureId) const {
  const std::size_t oldest = oldestFrameWith(featureId);
  // Gives 0 both for a feature seen only in the newest frame and for one not seen at all;
  // oldestFrameWith tells the two apart.
  return oldest == frames_.size() ? 0 : static_cast<int>(oldest);
}

}  // namespace odometry
