/*
 * Turns the keypoints of each frame set into tracks that persist across calls. processFrame drives
 * the steps in a fixed order: file observations, match them over time, open tracks, match across
 * cameras, reject, cap, and deliver. The steps communicate through members: tracks_ holds the
 * lasting state, history_ the observations of the last two frame sets, and removedIds_ the tracks
 * dropped in the current one. Descriptors are gathered in descriptorStore_ for one frame set and
 * copied to the output for the tracks that survive.
 */
#include "tracker/culling/track_culling.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/culling/internal/track_culling_impl.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/feature_tracker.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The standard range-check failure of a list of `size` entries accessed at `index`.
[[noreturn]] void failRange(std::size_t index, std::size_t size) {
  throw std::out_of_range(util::formatMessage(
      "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)", index, size));
}

void clearDescriptors(TrackDescriptors& descriptors) {
  descriptors.descriptorLength = 0;
  descriptors.attributes.clear();
  descriptors.bytes.clear();
  descriptors.entries.clear();
}

// Appends one descriptor with its attributes and returns its position.
std::uint64_t appendDescriptor(const std::uint8_t* bytes, std::size_t length,
                               const TrackDescriptors::Attributes& attributes,
                               TrackDescriptors& to) {
  // The length is held once for the whole store, so every descriptor in it must have the same
  // length; otherwise the row offsets computed from it would be wrong.
  to.descriptorLength = length;
  to.bytes.insert(to.bytes.end(), bytes, bytes + length);
  to.attributes.push_back(attributes);
  return to.attributes.size() - 1;
}

// The two stores must be different objects, because a vector cannot insert a range of its own
// elements. With 32-byte descriptors, index 3 is read from byte 96 on.
std::uint64_t copyDescriptor(const TrackDescriptors& from, std::uint64_t index,
                             TrackDescriptors& to) {
  return appendDescriptor(from.bytes.data() + index * from.descriptorLength, from.descriptorLength,
                          from.attributes[index], to);
}

}  // namespace

// Keeps a pointer to the parameters rather than a copy. maxTracks_ keeps a negative setting, which
// processFrame takes as no limit, while countLimit_ receives at least 0. Since countLimit_ is
// built from maxTracks_, that member has to be declared before it in the class.
template <FrameDescriptorKind Kind>
TrackCullingImpl<Kind>::TrackCullingImpl(bool forOdometry,
                                         const std::vector<CameraPair>& cameraPairs,
                                         const odometry::Parameters& parameters)
    : parameters_(&parameters),
      strategy_(TrackCullingStrategy::create()),
      cameraPairs_(cameraPairs),
      pairOrder_(cameraPairs.size()),
      maxTracks_(forOdometry ? parameters.tracker.maxDescriptorTracksOdometry
                             : parameters.tracker.maxDescriptorTracksSlam),
      engine_(parameters.odometry.randomSeed),
      countLimit_(std::max(maxTracks_, 0), forOdometry, parameters),
      hamming_(parameters) {
  std::iota(pairOrder_.begin(), pairOrder_.end(), std::uint64_t{0});
}

// A setting below 1 stands for all cameras: with 4 frames, 0 gives 4 and 2 gives 2. A setting
// above the frame count is returned as it is, and checkInput rejects it.
template <FrameDescriptorKind Kind>
std::size_t TrackCullingImpl<Kind>::cameraLimit(std::size_t frameCount) const {
  const std::int32_t limit = parameters_->tracker.descriptorMatchMaxCameras;
  return limit >= 1 ? static_cast<std::size_t>(limit) : frameCount;
}

// Has to run before any member is modified, so that a failing call leaves the tracks and the
// history as they were.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::checkInput(const std::vector<CameraFrame*>& frames) const {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == nullptr || !frames[i]->camera) {
      util::fail("Track culling: camera frame %zu has no frame or camera model.", i);
    }
  }
  const std::size_t limit = cameraLimit(frames.size());
  // Reports the first position past the end: a limit of 5 with 3 frames fails at index 3.
  if (limit > frames.size()) failRange(frames.size(), frames.size());
  for (const CameraPair& pair : cameraPairs_) {
    const std::size_t camera = std::max(pair.firstCamera, pair.secondCamera);
    if (camera >= frames.size()) failRange(camera, frames.size());
  }
}

// Returns the emptied step for the current frame set, which is always the last in history_. Calls
// one and two add steps A and B; call three swaps them to B, A, so B becomes the previous step and
// A is cleared and refilled.
template <FrameDescriptorKind Kind>
typename TrackCullingImpl<Kind>::Step& TrackCullingImpl<Kind>::beginStep(std::size_t frameCount) {
  // Two steps at most: the previous one and the current one, whose storage is reused.
  if (history_.size() < 2) {
    history_.emplace_back();
  } else {
    std::swap(history_[0], history_[1]);
  }
  Step& step = history_.back();
  step.resize(frameCount);
  for (ObservationList& list : step) list.clear();
  return step;
}

// Fills the camera's observation list and its grid together, so that a grid item is a position in
// the list.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::fileObservations(const CameraFrame& frame, FeatureGrid& grid,
                                              ObservationList& list) {
  grid.reset(frame.width(), frame.height(), parameters_->tracker.descriptorMatchGridCellFactor);
  Eigen::Vector3d ray;
  for (const auto& keypoint : KeypointKind<Kind>::keypoints(frame)) {
    // A keypoint for which the camera model yields no ray is dropped and takes no position in the
    // list.
    if (!frame.camera->pixelToRay(Eigen::Vector2d(keypoint.x, keypoint.y), ray)) continue;
    // The size is read before the observation is added, so it equals the position the observation
    // is about to get.
    grid.insert(list.size(), keypoint.x, keypoint.y);
    Observation& observation = list.emplace_back();
    observation.descriptor = keypoint.descriptor;
    observation.pixel = Eigen::Vector2f(keypoint.x, keypoint.y);
    // Marks the observation as unclaimed; openTracks starts a track for those still negative.
    observation.trackId = -1;
    observation.size = KeypointKind<Kind>::size(keypoint);
  }
  grid.flatten();
}

// Must follow matchOverTime, since an observation continued from the previous frame set already
// carries its track's id and is passed over here.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::openTracks(std::int32_t frameNumber) {
  Step& current = history_.back();
  const std::size_t limit = cameraLimit(current.size());
  // Unclaimed observations of cameras past the limit keep the id -1.
  for (std::size_t c = 0; c < limit; ++c) {
    ObservationList& list = current.at(c);
    for (std::size_t i = 0; i < list.size(); ++i) {
      Observation& observation = list[i];
      if (observation.trackId >= 0) continue;
      observation.trackId = nextTrackId_++;
      Feature& track = tracks_[observation.trackId];
      track = Feature();
      track.id = observation.trackId;
      track.cameraIndex = {static_cast<std::int32_t>(c), -1};
      track.status = {Feature::Status::TRACKED, Feature::Status::NONE};
      track.pixel[0] = {observation.pixel.x(), observation.pixel.y()};
      track.pixel[1] = {-1.0f, -1.0f};
      track.trackLength = 1;
      track.lastFrameNumber = frameNumber;
      track.observationIndex[0] = static_cast<std::int32_t>(i);
      // The observation is passed twice just to fill both parameters; storeDescriptors reads one
      // only where the status on its side is valid.
      storeDescriptors(track, observation, observation);
    }
  }
}

// Adds the descriptors of the valid sides to the store of the current frame set and points the
// track's id at the new entry. Nothing is stored when neither side is valid.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::storeDescriptors(const Feature& track, const Observation& first,
                                              const Observation& second) {
  const bool hasFirst = isValid(track.status[0]);
  const bool hasSecond = isValid(track.status[1]);
  if (!hasFirst && !hasSecond) return;
  const auto append = [this](const Observation& observation) {
    TrackDescriptors::Attributes attributes;
    attributes.scale = observation.size > 0.0f ? observation.size : 1.0f;
    return appendDescriptor(observation.descriptor.data(), kDescriptorBytes, attributes,
                            descriptorStore_);
  };
  TrackDescriptors::Entry entry;
  if (hasFirst) {
    entry.hasFirst = true;
    entry.first = append(first);
  }
  if (hasSecond) {
    entry.hasSecond = true;
    entry.second = append(second);
  }
  // The size before the push is the entry's position. Storing the same track again redirects the
  // id to the newer entry, and the older one stays unreferenced until the store is cleared.
  descriptorIndex_[track.id] = static_cast<int>(descriptorStore_.entries.size());
  descriptorStore_.entries.push_back(entry);
}

// Builds two parallel lists in which position i is the same track now and in the previous frame
// set. A track opened in this frame set has no earlier record and is left out, so rejectTracks
// does not test it.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::collectContinuedTracks(std::int32_t frameNumber) {
  currentList_.clear();
  previousList_.clear();
  for (const auto& [id, track] : tracks_) {
    if (track.lastFrameNumber < frameNumber) continue;
    const auto previous = previousTracks_.find(id);
    if (previous == previousTracks_.end() ||
        previous->second.lastFrameNumber != previousFrameNumber_) {
      continue;
    }
    currentList_.push_back(track);
    previousList_.push_back(previous->second);
  }
}

// Tests copies of the continued tracks, then carries the verdicts back to tracks_. It also empties
// removedIds_, so it has to run before the count limit adds its own ids.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::rejectTracks(const std::vector<CameraFrame*>& frames,
                                          FrameSetDebugRecord* debug) {
  const odometry::Parameters& parameters = *parameters_;
  applyTrackerMasks(frames, currentList_, maskState_, parameters);
  indexList_.resize(currentList_.size());
  std::iota(indexList_.begin(), indexList_.end(), std::size_t{0});
  if (!twoViewEstimator_) twoViewEstimator_ = TwoViewEstimator::create(parameters);
  twoViewEstimator_->markOutliers(previousList_, currentList_, indexList_, frames, frames,
                                  cameraPairs_, nullptr);

  removedIds_.clear();
  for (const Feature& record : currentList_) {
    for (std::size_t k = 0; k < 2; ++k) {
      const Feature::Status status = record.status[k];
      // Only these two verdicts are written back. One rejected side is enough to record the id,
      // but the status of the other side is left alone.
      if (status == Feature::Status::OUTLIER || status == Feature::Status::MASKED) {
        tracks_.at(record.id).status[k] = status;
        removedIds_.insert(record.id);
      }
    }
  }
  if (debug != nullptr && parameters.tracker.trackerDebugMode != odometry::TrackerDebugMode::NONE) {
    debug->previousTracks = previousList_;
    debug->currentTracks = currentList_;
  }
}

// Without its observation in the history, a removed track has nothing to be matched from in the
// next frame set. Erasing shifts list positions while matchingGrids_ still holds the old ones, so
// this must come after all matching.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::deleteRemovedObservations() {
  if (removedIds_.empty()) return;
  for (ObservationList& list : history_.back()) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](const Observation& observation) {
                                return removedIds_.count(observation.trackId) != 0;
                              }),
               list.end());
  }
}

// Reuses currentList_ for the published tracks, which overwrites the list that rejectTracks worked
// on.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::deliver(std::int32_t frameNumber, TrackCullingOutput& output) {
  output.features.clear();
  clearDescriptors(output.descriptors);
  std::vector<Feature>& published = currentList_;
  published.clear();
  const bool publish = observer_ != nullptr && parameters_->tracker.publishTrackerFeatures;
  for (const auto& [id, track] : tracks_) {
    if (track.lastFrameNumber < frameNumber) continue;
    // Published before the checks below, so the observer also receives tracks rejected or culled
    // in this frame set.
    if (publish) published.push_back(track);
    if (!isValid(track.status[0])) continue;
    const auto stored = descriptorIndex_.find(id);
    // Skipped before anything is appended, which keeps features and descriptor entries aligned.
    if (stored == descriptorIndex_.end()) continue;
    output.features.push_back(track);
    const TrackDescriptors::Entry& entry = descriptorStore_.entries[stored->second];
    // Keeps the flags, while the positions are replaced by those in the output store: a descriptor
    // in row 40 of the internal store may be row 3 there.
    TrackDescriptors::Entry delivered = entry;
    if (entry.hasFirst)
      delivered.first = copyDescriptor(descriptorStore_, entry.first, output.descriptors);
    if (entry.hasSecond) {
      delivered.second = copyDescriptor(descriptorStore_, entry.second, output.descriptors);
    }
    output.descriptors.entries.push_back(delivered);
  }
  // The list is a member that the next call overwrites, so an observer has to copy whatever it
  // wants to keep.
  if (publish) observer_->onFeatureList(&published);
}

template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::forgetOldTracks(std::int32_t frameNumber) {
  // The longest gap a track survives; the trail length of the odometry serves as the limit.
  const std::int64_t maxGap = parameters_->odometry.cameraTrailLength;
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    // Widened to 64 bits so that the difference cannot overflow. With a limit of 10, a track last
    // seen in frame 90 survives frame 100 and is erased at 101.
    const std::int64_t gap = static_cast<std::int64_t>(frameNumber) -
                             static_cast<std::int64_t>(it->second.lastFrameNumber);
    it = gap > maxGap ? tracks_.erase(it) : std::next(it);
  }
}

template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::processFrame(const std::vector<CameraFrame*>& frames,
                                          const TrackPredictor& predictor, std::int32_t frameNumber,
                                          TrackCullingOutput& output, FrameSetDebugRecord* debug) {
  checkInput(frames);
  const std::size_t frameCount = frames.size();
  if (debug != nullptr) {
    debug->predictedPixels.resize(frameCount);
    for (auto& predictions : debug->predictedPixels) predictions.clear();
  }
  // The index holds positions in the descriptor store, so both have to be emptied together.
  descriptorIndex_.clear();
  clearDescriptors(descriptorStore_);
  // The copy must be taken before matching changes the tracks, because outlier rejection compares
  // each track with its earlier state.
  previousTracks_ = tracks_;

  matchingGrids_.resize(frameCount);
  Step& current = beginStep(frameCount);
  for (std::size_t n = 0; n < frameCount; ++n) {
    fileObservations(*frames[n], matchingGrids_[n], current[n]);
  }
  // The first call has a single step in the history and so nothing to match from.
  if (history_.size() == 2) matchOverTime(frames, predictor, debug, frameNumber);
  openTracks(frameNumber);
  matchAcrossCameras(frames, predictor, debug);

  collectContinuedTracks(frameNumber);
  rejectTracks(frames, debug);
  // A negative limit switches the cap off, whereas 0 culls every candidate.
  if (maxTracks_ >= 0) {
    countLimit_.apply(frames, frameNumber, {tracks_, removedIds_, engine_});
  }
  deleteRemovedObservations();

  deliver(frameNumber, output);
  forgetOldTracks(frameNumber);
  // Updated last, because collectContinuedTracks still needs the number of the preceding frame
  // set.
  previousFrameNumber_ = frameNumber;
}

// Turns the run-time kind into the template argument, which fixes the descriptor type for the
// object's lifetime.
std::unique_ptr<TrackCulling> TrackCulling::create(FrameDescriptorKind kind, bool forOdometry,
                                                   const std::vector<CameraPair>& cameraPairs,
                                                   const odometry::Parameters& parameters) {
  switch (kind) {
    case FrameDescriptorKind::ORB:
      return std::make_unique<TrackCullingImpl<FrameDescriptorKind::ORB>>(forOdometry, cameraPairs,
                                                                          parameters);
    case FrameDescriptorKind::FREAK:
      return std::make_unique<TrackCullingImpl<FrameDescriptorKind::FREAK>>(
          forOdometry, cameraPairs, parameters);
    default:
      util::fail("Unknown FrameDescriptorKind.");
  }
}

// Emits the members defined here for both kinds, so that other source files can link to them. A
// further kind needs a line here and a case in create.
template class TrackCullingImpl<FrameDescriptorKind::ORB>;
template class TrackCullingImpl<FrameDescriptorKind::FREAK>;

}  // namespace tracker
