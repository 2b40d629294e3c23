// The per-track operations of the frame trail: which frames of a feature enter an update, how far
// the feature travelled, marking observations used, and reading the selected observations back.

#include <algorithm>
#include <cmath>

#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

bool isKnownMode(TrackFrameSelectionMode mode) {
  switch (mode) {
    case TrackFrameSelectionMode::UNUSED_AND_OLDEST:
    case TrackFrameSelectionMode::ALL:
    case TrackFrameSelectionMode::RANDOM_SHARE:
      return true;
  }
  return false;
}

}  // namespace

// For observations the caller already knows to exist: an index beyond the trail throws from at(),
// and a frame without the feature fails the consistency check, so callers need not test for
// absence as with find().
const FrameTrail::Observation& FrameTrail::listedObservation(std::size_t frameIndex,
                                                             int featureId) const {
  const ObservationMap& observations = frames_.at(frameIndex).observations;
  auto found = observations.find(featureId);
  util::checkConsistency(found != observations.end(), 1607);
  return found->second;
}

FrameTrail::Observation& FrameTrail::listedObservation(std::size_t frameIndex, int featureId) {
  return const_cast<Observation&>(
      static_cast<const FrameTrail*>(this)->listedObservation(frameIndex, featureId));
}

// Used by both selectTrackFrames and trackTravel, so that they agree on the size of a random draw.
// With a share of 0.3, ten candidates give 3 draws and no candidates give 0.
std::size_t FrameTrail::drawCount(std::size_t candidates) const {
  const double share = parameters_.odometry.trackSamplingShare;
  const auto draws = static_cast<std::size_t>(std::round(static_cast<double>(candidates) * share));
  // A share that rounds to nothing still draws one, so that a track seen first in the newest
  // frame can be selected.
  return candidates > 0 ? std::max<std::size_t>(draws, 1) : 0;
}

// Collects frame indices in selection_, then expands them into (frame, camera) entries whose order
// depends on the returned layout. `count` is the number of selected frames, except for PER_CAMERA,
// where it counts the frames seen by both cameras. selection_ and candidates_ are scratch members
// that each call overwrites.
TrackLayout FrameTrail::selectTrackFrames(int featureId, std::vector<FrameCamera>& out,
                                          TrackFrameSelectionMode type, std::mt19937& generator,
                                          bool stereo, std::size_t& count) {
  util::checkConsistency(isKnownMode(type), 1606);
  out.clear();
  selection_.clear();
  candidates_.clear();
  count = 0;
  const bool unusedAndOldest = type == TrackFrameSelectionMode::UNUSED_AND_OLDEST;
  // frames_.size() matches no index, so only UNUSED_AND_OLDEST has an anchor: the one frame kept
  // even if its observation is already used.
  const std::size_t anchor = unusedAndOldest ? oldestFrameWith(featureId) : frames_.size();
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const Observation* o = find(i, featureId);
    if (!o) continue;
    const int frame = static_cast<int>(i);
    switch (type) {
      case TrackFrameSelectionMode::ALL:
        selection_.push_back(frame);
        break;
      case TrackFrameSelectionMode::UNUSED_AND_OLDEST:
        if (!o->used || i == anchor) selection_.push_back(frame);
        break;
      case TrackFrameSelectionMode::RANDOM_SHARE:
        if (!o->used) candidates_.push_back(frame);
        break;
    }
  }

  if (type == TrackFrameSelectionMode::RANDOM_SHARE) {
    const std::size_t draws = drawCount(candidates_.size());
    // Draws without replacement: the last candidate fills the drawn slot and the list shrinks.
    // From {2, 5, 7}, k = 0 selects 2 and leaves {7, 5}.
    for (std::size_t draw = 0; draw < draws; ++draw) {
      const std::size_t k = generator() % candidates_.size();
      selection_.push_back(candidates_[k]);
      candidates_[k] = candidates_.back();
      candidates_.pop_back();
    }
    // The newest frame always takes part.
    if (!selection_.empty() &&
        std::find(selection_.begin(), selection_.end(), 0) == selection_.end()) {
      // Frame 0 replaces a drawn frame, so the size stays at drawCount. The feature must be
      // observed in frame 0, or the lookups below fail their check.
      selection_[0] = 0;
    }
    // Restores the ascending frame order that the other modes get from the loop above.
    std::sort(selection_.begin(), selection_.end());
  }

  TrackLayout layout = TrackLayout::FIRST_CAMERA;
  if (stereo) {
    if (parameters_.odometry.perCameraTrackSelection) {
      // If frames 0 and 2 have both cameras and frame 1 only the first, `out` becomes (0,0) (1,0)
      // (2,0) (0,1) (2,1) and count is 2.
      for (int part = 0; part < 2; ++part) {
        for (int frame : selection_) {
          const Observation& o = listedObservation(frame, featureId);
          if (o.cameraIndex[part] >= 0) out.push_back({frame, part});
          if (part == 0 && o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0) ++count;
        }
      }
      return TrackLayout::PER_CAMERA;
    }
    if (isStereoInFrames(featureId, selection_)) layout = TrackLayout::STEREO;
  }
  count = selection_.size();
  // The first selected frame supplies the camera indices for the whole list. at(0) throws when
  // nothing was selected, whereas the per-camera branch returns an empty list.
  const Observation& first = listedObservation(selection_.at(0), featureId);
  for (int frame : selection_) out.push_back({frame, first.cameraIndex[0]});
  // With n selected frames, entries k and k + n are the two cameras of one frame.
  if (layout == TrackLayout::STEREO) {
    for (int frame : selection_) out.push_back({frame, first.cameraIndex[1]});
  }
  return layout;
}

// Sums the first camera's pixel steps, |dx| + |dy|, between successive observations of the
// feature. RANDOM_SHARE returns the number of draws instead, so values of different modes are not
// comparable.
float FrameTrail::trackTravel(int featureId, TrackFrameSelectionMode type, float monoWeight) const {
  util::checkConsistency(isKnownMode(type), 1608);
  const bool perCamera = parameters_.odometry.perCameraTrackSelection;
  const std::size_t anchor = type == TrackFrameSelectionMode::UNUSED_AND_OLDEST
                                 ? oldestFrameWith(featureId)
                                 : frames_.size();
  float total = 0;
  std::size_t count = 0;
  const Observation* previous = nullptr;
  // A group of frames' lookups first, independent of each other so that their memory accesses
  // overlap, then the walk over the observations found.
  constexpr std::size_t kGroup = 16;
  const Observation* found[kGroup];
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (i % kGroup == 0) {
      const std::size_t end = std::min(frames_.size(), i + kGroup);
      for (std::size_t k = i; k < end; ++k) found[k - i] = find(k, featureId);
    }
    const Observation* o = found[i % kGroup];
    if (!o) continue;
    double weight = 1;
    if (o->used && type == TrackFrameSelectionMode::UNUSED_AND_OLDEST && i == anchor &&
        !perCamera) {
      // The oldest observation always takes part.
    } else if (o->used && type != TrackFrameSelectionMode::ALL) {
      // A used observation adds no step but still starts the next one. With x at 10, 7 and 3 in
      // frames 0 to 2 and only frame 1 used, the step of 3 is left out and the step of 4 counts.
      previous = o;
      continue;
    } else if (perCamera && ((o->cameraIndex[0] >= 0) != (o->cameraIndex[1] >= 0))) {
      weight = monoWeight;
    }
    ++count;
    // Pixels are compared only within one camera. Frames without the feature leave `previous`
    // unchanged, so a step can span a gap.
    if (previous && o->cameraIndex[0] >= 0 && o->cameraIndex[0] == previous->cameraIndex[0]) {
      const Eigen::Vector2d step = o->camera[0].pixel - previous->camera[0].pixel;
      total = static_cast<float>(total + weight * (std::abs(step.x()) + std::abs(step.y())));
    }
    previous = o;
  }
  if (type == TrackFrameSelectionMode::RANDOM_SHARE) return static_cast<float>(drawCount(count));
  return total;
}

// UNUSED_AND_OLDEST marks the feature in the whole trail and ignores `frames`; RANDOM_SHARE marks
// only the listed frames, so the undrawn ones stay candidates; ALL marks nothing.
void FrameTrail::markObservationsUsed(int featureId, const std::vector<FrameCamera>& frames,
                                      TrackFrameSelectionMode mode) {
  if (mode == TrackFrameSelectionMode::UNUSED_AND_OLDEST) {
    for (Frame& frame : frames_) {
      auto found = frame.observations.find(featureId);
      if (found != frame.observations.end()) found->second.used = true;
    }
  } else if (mode == TrackFrameSelectionMode::RANDOM_SHARE) {
    for (const FrameCamera& listed : frames) {
      listedObservation(listed.frameIndex, featureId).used = true;
    }
  }
}

bool FrameTrail::isStereoInFrames(int featureId, const std::vector<int>& frameIndices) const {
  for (int frame : frameIndices) {
    const Observation& o = listedObservation(frame, featureId);
    if (o.cameraIndex[0] < 0 || o.cameraIndex[1] < 0) return false;
  }
  return true;
}

// `poses` must already have an entry for each element of `frames`, or at() throws. Entries without
// a valid stereo point are left untouched while the others are still filled, because
// triangulateStereo can skip single pairs.
bool FrameTrail::copyStereoTriangulation(int featureId, const std::vector<FrameCamera>& frames,
                                         std::vector<ObservationPose>& poses) const {
  bool allStereo = true;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ObservationPose& pose = poses.at(k);
    const Observation& o = listedObservation(frames[k].frameIndex, featureId);
    if (!o.stereoValid) {
      allStereo = false;
      continue;
    }
    pose.stereo = true;
    pose.stereoPoint = o.stereoPoint;
    pose.stereoJacobian = o.stereoJacobian;
    pose.stereoCovariance = o.stereoCovariance;
  }
  return allStereo;
}

// All outputs follow the order of `frames`: observation k is element k of both lists and entries
// 2k and 2k + 1 of `stacked`, matching the prediction of TrackMeasurementModel::linearize.
void FrameTrail::stackTrackObservations(int featureId, const std::vector<FrameCamera>& frames,
                                        std::vector<Eigen::Vector2d>& normalizedOut,
                                        std::vector<Eigen::Vector2d>& velocityOut,
                                        Eigen::VectorXd& stacked) const {
  normalizedOut.clear();
  velocityOut.clear();
  stacked.setZero(2 * static_cast<Eigen::Index>(frames.size()));
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Observation& o = listedObservation(frames[k].frameIndex, featureId);
    const int part = frames[k].cameraIndex == o.cameraIndex[0] ? 0 : 1;
    const CameraObservation& observation = o.camera[part];
    stacked.segment<2>(2 * static_cast<Eigen::Index>(k)) = observation.normalized;
    normalizedOut.push_back(observation.normalized);
    velocityOut.push_back(observation.velocity);
  }
}

}  // namespace odometry
