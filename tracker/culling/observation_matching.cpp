// Descriptor matching of observations: over time within each camera, and across the cameras of
// one frame set.

#include <algorithm>
#include <cmath>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/culling/internal/track_culling_impl.h"
#include "tracker/frames/frame_set.h"
#include "tracker/geometry/epipolar_curve.h"
#include "tracker/tracking/epipolar_check.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace tracker {
namespace {

// The prediction map of camera `k`, made when the record has fewer cameras than the frame set's
// positions reach.
std::map<std::int32_t, Feature::Pixel>& predictionsOf(FrameSetDebugRecord& debug, std::size_t k) {
  // Maps added on the way to `k` are empty: position 2 on an empty record makes three.
  if (k >= debug.predictedPixels.size()) debug.predictedPixels.resize(k + 1);
  return debug.predictedPixels[k];
}

Feature::Pixel toPixel(const Eigen::Vector2f& pixel) { return {pixel.x(), pixel.y()}; }

}  // namespace

// Pairs source observations with target observations and leaves the chosen pairs in `matches`. The
// predictor says where each source should appear in the target image, the grid supplies the
// targets near that point, and those that pass the descriptor and epipolar tests go to strategy_
// with a score that grows with dissimilarity. Tracks are only read here; the callers write the
// matches into them. The scratch members are overwritten by each run.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::matchObservations(const MatchRun& run, std::vector<Match>& matches) {
  constexpr std::size_t kWords = kDescriptorBytes / 8;
  // Turns a count of differing bits into a fraction of the descriptor, so that one distance limit
  // fits both kinds: 64 bits are 0.25 of an ORB descriptor (256 bits) and 0.125 of a FREAK one
  // (512 bits).
  constexpr float kPerBit = 1.0f / static_cast<float>(kDescriptorBytes * 8);
  const odometry::Parameters& parameters = *parameters_;
  const odometry::TrackerParameters& tracker = parameters.tracker;

  matches.clear();
  strategy_->clear();

  // Bounds, pixel scale and epipolar tolerance all follow the source image.
  const float width = static_cast<float>(run.sourceFrame.width());
  const float height = static_cast<float>(run.sourceFrame.height());
  const float shortSide = std::min(width, height);
  // Pixel settings are stated for a short side of 720. For a 640 x 480 image the scale is 0.667,
  // so an epipolar threshold of 3 becomes 2 pixels, and an offset of 10 pixels counts as 15.
  const float pixelScale = shortSide / 720.0f;
  const EpipolarCheckContext epipolar{shortSide * tracker.epipolarThresholdPixels / 720.0f,
                                      parameters, run.debug};
  // False for a run over time, where source and target are the same camera; this switches off both
  // the epipolar test and the second-camera rule below.
  const bool crossCamera =
      run.sourceFrame.position() != run.targetFrame.position() && run.sourceAge == run.targetAge;
  const bool epipolarTest = crossCamera && tracker.epipolarThresholdPixels > 0.0f;
  // The identity only fills the variable; the transform is read under epipolarTest alone.
  const Eigen::Matrix4d sourceToTarget =
      epipolarTest ? cameraToCameraTransform(run.sourceFrame, run.targetFrame)
                   : Eigen::Matrix4d::Identity();

  sourcePixels_.clear();
  sourceTrackIds_.clear();
  // Observations without a track are included, so that index i means the same observation in
  // run.source, the id list and the predictions.
  for (const Observation& observation : run.source) {
    sourcePixels_.emplace_back(observation.pixel.x(), observation.pixel.y());
    sourceTrackIds_.push_back(observation.trackId);
  }
  predictedPixels_.clear();
  run.predictor(sourcePixels_, sourceTrackIds_, &run.sourceFrame, &run.targetFrame, run.sourceAge,
                run.targetAge, predictedPixels_);

  // Recorded ahead of the filters below, so predictions that fall outside the image show up in the
  // record too.
  if (run.debug != nullptr && tracker.trackerDebugMode == run.mode) {
    const CameraFrame& camera =
        run.mode == odometry::TrackerDebugMode::TEMPORAL ? run.sourceFrame : run.targetFrame;
    auto& predictions = predictionsOf(*run.debug, camera.position());
    for (std::size_t i = 0; i < sourceTrackIds_.size(); ++i) {
      const cv::Point2f& predicted = predictedPixels_.at(i);
      predictions[sourceTrackIds_[i]] = {predicted.x, predicted.y};
    }
  }

  const std::int64_t targetPosition = static_cast<std::int64_t>(run.targetFrame.position());
  for (std::size_t i = 0; i < run.source.size() && !tracks_.empty(); ++i) {
    const Observation& source = run.source[i];
    const auto track = tracks_.find(source.trackId);
    // Skips observations that no track has claimed and those whose track is no longer held.
    if (track == tracks_.end()) continue;
    const std::int32_t secondCamera = track->second.cameraIndex[1];
    // A track that already has a second camera is matched in that camera only; -1 leaves the
    // choice open. Without this, a later pair of the same pass could move the track to another
    // camera.
    if (crossCamera && secondCamera != -1 && secondCamera != targetPosition) continue;
    // at() turns a predictor that returned too few points into std::out_of_range instead of a read
    // past the end.
    const cv::Point2f& predicted = predictedPixels_.at(i);
    // Written so that a NaN prediction counts as none.
    if (!(predicted.x >= 0.0f && predicted.y >= 0.0f && predicted.x < width &&
          predicted.y < height)) {
      continue;
    }
    if (epipolarTest) {
      // Computed once per source, since the curve does not depend on the candidate. With an empty
      // curve there is nothing to hold candidates against, and the source goes unmatched.
      computeEpipolarCurve(source.pixel, *run.sourceFrame.camera, *run.targetFrame.camera,
                           sourceToTarget, epipolarCurve_,
                           static_cast<float>(parameters.odometry.epipolarMinDepth));
      if (epipolarCurve_.empty()) continue;
    }

    // The ids in the grid must be indices into run.target, and the grid must have been flattened.
    // No radius test follows: each target in the cells around the prediction is considered, and
    // distance counts only through the score.
    run.targetGrid.collectNeighbours(candidateIndices_, predicted.x, predicted.y);
    for (const std::size_t t : candidateIndices_) {
      const Observation& target = run.target[t];
      const float distance =
          hamming_.distance(source.descriptor.data(), target.descriptor.data(), kWords) * kPerBit;
      // The limit applies to the descriptors alone, before position and scale add to the score,
      // and a distance equal to it still passes. It also spares rejected candidates the epipolar
      // test.
      if (distance > parameters.slam.maxDescriptorDistance) continue;
      if (epipolarTest &&
          !checkEpipolarCandidate(epipolarCurve_, epipolar, source.pixel, target.pixel)) {
        continue;
      }
      float score = distance;
      // With the scale of 0.667, a target 6 pixels across and 8 down from the prediction is off by
      // 9 and 12 units, 15 in all; a weight of 0.01 then adds 0.15.
      if (tracker.descriptorMatchDistanceWeight > 0.0f) {
        const float dy = (predicted.y - target.pixel.y()) / pixelScale;
        const float dx = (predicted.x - target.pixel.x()) / pixelScale;
        score += tracker.descriptorMatchDistanceWeight * std::sqrt(dy * dy + dx * dx);
      }
      // ORB observations carry size -1, so this term never applies to them.
      if (tracker.descriptorMatchScaleWeight > 0.0f && target.size > 0.0f && source.size > 0.0f) {
        const double a = target.size;
        const double b = source.size;
        // The larger size over the smaller, less one, so the order does not matter: sizes 10 and
        // 15 give 0.5 either way, and equal sizes add nothing.
        score = static_cast<float>(score + static_cast<double>(tracker.descriptorMatchScaleWeight) *
                                               (std::max(a / b, b / a) - 1.0));
      }
      strategy_->add({static_cast<std::int32_t>(i), static_cast<std::int32_t>(t), -1, score});
    }
  }

  // The callers need each target at most once: in matchOverTime a second match would overwrite the
  // track id that the first one gave the target.
  for (const Candidate& candidate : strategy_->selectOneToOne()) {
    matches.push_back({candidate.sourceIndex, candidate.targetIndex, candidate.score});
  }
}

// Continues tracks from the previous frame set into the current one, camera by camera. A match
// hands its track id to the current observation, and matchAcrossCameras finds tracks through the
// ids of the current step, so a continued track can gain a second observation only after this has
// run.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::matchOverTime(const std::vector<CameraFrame*>& frames,
                                           const TrackPredictor& predictor,
                                           FrameSetDebugRecord* debug, std::int32_t frameNumber) {
  // Needs two steps in the history; with a single one, both references would name the same step.
  Step& previous = history_.front();
  Step& current = history_.back();
  const std::size_t limit = cameraLimit(frames.size());
  for (std::size_t n = 0; n < limit; ++n) {
    ObservationList& source = previous.at(n);
    ObservationList& target = current.at(n);
    const CameraFrame& frame = *frames.at(n);
    // The same frame stands for source and target; the ages 1 and 0 are what tells the predictor
    // that the source pixels are one frame set old.
    matchObservations({source, target, matchingGrids_.at(n), frame, frame, 1, 0,
                       odometry::TrackerDebugMode::TEMPORAL, predictor, debug},
                      matches_);
    for (const Match& match : matches_) {
      const Observation& from = source[static_cast<std::size_t>(match.sourceIndex)];
      Observation& to = target[static_cast<std::size_t>(match.targetIndex)];
      Feature& track = tracks_.at(from.trackId);
      to.trackId = from.trackId;
      track.trackLength += 1;
      // The second observation has to be found anew in each frame set, so its status and pixel are
      // reset. cameraIndex[1] is left alone, which keeps the track tied to its earlier second
      // camera.
      track.status = {Feature::Status::TRACKED, Feature::Status::NONE};
      track.pixel[1] = {-1.0f, -1.0f};
      track.pixel[0] = toPixel(to.pixel);
      track.lastFrameNumber = frameNumber;
      track.observationIndex[0] = static_cast<std::int32_t>(match.targetIndex);
      // No second observation is known yet, so the first one fills both places until
      // matchAcrossCameras stores a real pair.
      storeDescriptors(track, to, to);
    }
  }
}

// Gives tracks of the current step their second observation in another camera. The target
// observation itself is not changed: it keeps its own track id, and only the source's track
// records the link.
template <FrameDescriptorKind Kind>
void TrackCullingImpl<Kind>::matchAcrossCameras(const std::vector<CameraFrame*>& frames,
                                                const TrackPredictor& predictor,
                                                FrameSetDebugRecord* debug) {
  // The first pair that matches a track fixes its second camera, so the order of the pairs affects
  // the result; shuffling keeps one pair from having first pick each time.
  shuffleWithEngine(pairOrder_.begin(), pairOrder_.end(), engine_);
  Step& current = history_.back();
  const std::size_t limit = cameraLimit(frames.size());
  const odometry::Parameters& parameters = *parameters_;
  for (const std::uint64_t k : pairOrder_) {
    // The lower-indexed camera is the source; pairs listed the other way round are skipped.
    const std::size_t a = cameraPairs_[k].firstCamera;
    const std::size_t b = cameraPairs_[k].secondCamera;
    // The limit binds the source camera only. With a limit of 1, the pair (2, 0) is matched though
    // camera 2 lies beyond it, while (2, 1) is skipped.
    if (!(b < std::min(a, limit))) continue;
    const ObservationList& source = current.at(b);
    const ObservationList& target = current.at(a);
    matchObservations({source, target, matchingGrids_.at(a), *frames.at(b), *frames.at(a), 0, 0,
                       odometry::TrackerDebugMode::STEREO, predictor, debug},
                      matches_);
    for (const Match& match : matches_) {
      const Observation& from = source[static_cast<std::size_t>(match.sourceIndex)];
      const Observation& to = target[static_cast<std::size_t>(match.targetIndex)];
      Feature& track = tracks_.at(from.trackId);
      track.status[1] = Feature::Status::TRACKED;
      track.cameraIndex[1] = static_cast<std::int32_t>(a);
      track.observationIndex[1] = static_cast<std::int32_t>(match.targetIndex);
      track.pixel[1] = toPixel(to.pixel);
      // The first descriptor stays that of the track's own first observation, so that each
      // delivered descriptor describes the observation it stands beside.
      storeDescriptors(track, from, to);
    }

    // Stays inside the pair loop because matches_ is overwritten by the next pair.
    if (debug != nullptr &&
        parameters.tracker.epipolarDebugMode == odometry::EpipolarDebugMode::TRACKING && a == 1 &&
        b == 0) {
      std::vector<Eigen::Vector2f> firstPixels;
      std::vector<Eigen::Vector2f> secondPixels;
      for (const Match& match : matches_) {
        firstPixels.push_back(source[static_cast<std::size_t>(match.sourceIndex)].pixel);
        secondPixels.push_back(target[static_cast<std::size_t>(match.targetIndex)].pixel);
      }
      recordEpipolarCurves(firstPixels, secondPixels, *frames.at(0), *frames.at(1), {}, *debug,
                           static_cast<float>(parameters.odometry.epipolarMinDepth));
    }
  }
}

// The member templates are defined in this source file, so other source files can link to them
// only through explicit instantiations; a new descriptor kind needs its own line below.
#define QUORLIS_INSTANTIATE_MATCHING(kind)                                                         \
  template void TrackCullingImpl<kind>::matchObservations(const MatchRun&, std::vector<Match>&);   \
  template void TrackCullingImpl<kind>::matchOverTime(const std::vector<CameraFrame*>&,            \
                                                      const TrackPredictor&, FrameSetDebugRecord*, \
                                                      std::int32_t);                               \
  template void TrackCullingImpl<kind>::matchAcrossCameras(                                        \
      const std::vector<CameraFrame*>&, const TrackPredictor&, FrameSetDebugRecord*);

QUORLIS_INSTANTIATE_MATCHING(FrameDescriptorKind::ORB)
QUORLIS_INSTANTIATE_MATCHING(FrameDescriptorKind::FREAK)
#undef QUORLIS_INSTANTIATE_MATCHING

}  // namespace tracker
