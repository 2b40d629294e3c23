/*
 * Carries feature tracks from one frame set to the next: it continues the known ones, drops the
 * bad ones and fills the free places with new candidates. The layout of the frame set selects one
 * of four strategies, which does the following and detecting and is kept until a reset; the code
 * around it does the filtering, the quota, the ids and the bookkeeping. The first frame set after
 * a start or reset only serves as reference. Within a call the tracks live in one shared list, and
 * at the end they are handed over as the previous tracks of the next call, so the order of the
 * steps matters.
 */
#include "tracker/tracking/feature_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>

#include <Eigen/Core>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/blocks/adaptive_threshold.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/geometry/two_view_estimator.h"
#include "tracker/tracking/depth_pair_tracking.h"
#include "tracker/tracking/feature_subsampler.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "tracker/tracking/image_feature_tracking.h"
#include "tracker/tracking/multi_camera_tracking.h"
#include "tracker/tracking/track_pruning.h"
#include "tracker/tracking/tracker_masks.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {

namespace {

using Status = Feature::Status;

// At most one of the four strategy pointers is set at a time. The multi-camera strategy uses one
// entry per camera in the per-camera vectors; with the other three, the tracks live in entry 0.
class FeatureTrackerImpl final : public FeatureTracker {
 public:
  explicit FeatureTrackerImpl(const odometry::Parameters& parameters)
      : parameters_(&parameters), rng_(parameters.odometry.randomSeed) {
    // A negative limit would turn into a huge unsigned size, so it is raised to 0 before the cast.
    currentTracks_.reserve(
        static_cast<std::size_t>(std::max(0, parameters.tracker.maxFeaturesPerImage)));
  }

  void processFrameSet(const Input& input, Output& output) override {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    const FrameSet& frameSet = *input.frameSet;
    const double time = frameSet.time;
    const std::int32_t sequence = frameSet.sequenceNumber;
    const std::vector<CameraPair>& cameraPairs = input.cameraPairs ? *input.cameraPairs : noPairs_;

    output.noTrackContinued = false;
    frameSet.selectInputFrames(selectedFrames_);
    const std::size_t n = selectedFrames_.size();

    // More cameras than before only make sense to the optical-flow strategy after a restart.
    if (multiCamera_ && cameraCount_ >= 0 && static_cast<std::size_t>(cameraCount_) < n) reset();
    // Set after the possible reset above, which puts the count back to -1.
    cameraCount_ = static_cast<int>(n);
    // Frames that bring their own features need the subsampler, so a running depth strategy is
    // dropped and the choice below is made again. Tracks and ids start over with it.
    if (depthPair_ && frameSet.hasFeatureCamera()) reset();

    // When no strategy fits, nothing is stored as reference, and the choice is tried again with
    // the next frame set.
    if (!hasStrategy() && !chooseStrategy(frameSet, cameraPairs)) return;

    // There is nothing to continue from yet, so the frame set is only stored, with a null entry
    // for a camera that has no frame. The three vectors grow together and keep the same length.
    // `output.tracks` is not written on this path.
    if (previousFrameSets_.empty()) {
      for (const CameraFrame* frame : selectedFrames_) {
        previousFrameSets_.push_back(frame ? input.frameSet : nullptr);
        cameraTracks_.emplace_back();
        trackIndices_.emplace_back();
      }
      return;
    }

    if (!twoViewEstimator_) twoViewEstimator_ = TwoViewEstimator::create(*parameters_);
    // Coverage has to exist before the first track is admitted, because closing the entry of a
    // track that was never added throws.
    if (tracker.trackFeatureCoverage && !coverage_) {
      if (const CameraFrame* frame = firstExistingFrame()) {
        coverage_ = FeatureCoverage::create(frame->width(), frame->height());
      }
    }

    if (!allowMissing_) {
      for (std::size_t j = 0; j < n; ++j) {
        if (!selectedFrames_[j])
          util::fail("Missing VIO frame for camera #%zu (out of %zu).", j, n);
      }
    }

    // Has to come before continueTracks() empties `currentTracks_`, since the adaptive spacing
    // reads the number of tracks left by the previous call.
    const int minDistance = featureDistance();
    dropForgottenTracks(time);

    FrameSetDebugRecord* debug = frameSet.debugRecord.get();
    if (debug) {
      debug->predictedPixels.resize(n);
      for (auto& predictions : debug->predictedPixels) predictions.clear();
    }

    // Counted after the forgotten tracks are gone, so that dropping the last tracks on request is
    // not reported as a loss through `noTrackContinued`.
    const std::size_t tracksToContinue = countTracksToContinue();
    continueTracks(input, debug);
    for (Feature& track : currentTracks_) track.lastFrameNumber = sequence;
    checkRegion(currentTracks_);
    applyTrackerMasks(selectedFrames_, currentTracks_, masks_, *parameters_);
    // Has to run before the shuffle and the pruning below: `trackIndices_` ties current tracks to
    // previous ones by position, and reordering would pair the wrong ones.
    rejectTwoViewOutliers(cameraPairs, input.cameraOrientations);

    if (debug) {
      if (tracker.trackerDebugMode != odometry::TrackerDebugMode::NONE && !allowMissing_) {
        debug->previousTracks = cameraTracks_.at(0);
        debug->currentTracks = currentTracks_;
      }
      if (debug->trackerMasks.empty() && masks_.parsed) debug->trackerMasks = masks_.masks;
    }
    // Published before pruning, so that the observer also sees the tracks that have just failed,
    // with their statuses.
    publish(currentTracks_);

    const bool ownFeatures = frameSet.images[0] && frameSet.images[0]->hasGivenFeatures();
    shuffleTrackCandidates(currentTracks_, rng_);
    pruneTracks(currentTracks_, ownFeatures, minDistance, coverage_.get(), n, *parameters_, time,
                pruneScratch_);

    const std::uint64_t maxLength =
        static_cast<std::uint64_t>(std::max(0, parameters_->odometry.cameraTrailLength));
    output.tracks.clear();
    for (Feature& track : currentTracks_) {
      // The length stops at the configured trail length: with a limit of 20, a track at 19 goes to
      // 20 and then stays there.
      track.trackLength = std::min(track.trackLength + 1, maxLength);
      // The output holds continued tracks alone. A candidate admitted further down first shows up
      // in the output of the next call, if it survives until then.
      output.tracks.push_back(track);
    }
    output.noTrackContinued = tracksToContinue > 0 && output.tracks.empty();

    // With a limit of 200 and 180 survivors, 20 places are free; a surplus of survivors gives 0.
    // Detection runs even then.
    const int quota =
        std::max(0, tracker.maxFeaturesPerImage - static_cast<int>(output.tracks.size()));
    detectCandidates(input, minDistance, debug);
    admitCandidates(quota, sequence, time);

    if (observer_ && tracker.publishTrackerFeatures) {
      // Admission stamps the candidates it takes, but the observer gets the whole list, so the
      // remaining ones need the number too.
      for (Feature& candidate : newTracks_) candidate.lastFrameNumber = sequence;
      publish(newTracks_);
    }
    if (debug && coverage_) debug->coverage = coverage_->snapshot(time);

    // Comes last, because continuation, the two-view test and detection read the previous tracks
    // or frame sets that are replaced here.
    handOver(input);
  }

  // The id is only noted here, and the track leaves at the start of a later processFrameSet()
  // call. An unknown id has no effect and is cleared along with the others.
  void forgetTrack(int id) override { forgottenTrackIds_.insert(id); }

  void setObserver(odometry::FrameObserver* observer) override { observer_ = observer; }

  // The observer and the random generator are kept. Ids start again at 1, so ids from before and
  // after a reset can be equal while naming different tracks, and the random order need not
  // repeat.
  void reset() override {
    subsampler_.reset();
    imageTracking_.reset();
    multiCamera_.reset();
    depthPair_.reset();
    currentTracks_.clear();
    cameraCount_ = -1;
    allowMissing_ = false;
    nextTrackId_ = 1;
    coverage_.reset();
    twoViewEstimator_.reset();
    previousFrameSets_.clear();
    cameraTracks_.clear();
    trackIndices_.clear();
    forgottenTrackIds_.clear();
    distanceThreshold_.reset();
    masks_.parsed = false;
  }

 private:
  bool hasStrategy() const { return subsampler_ || imageTracking_ || multiCamera_ || depthPair_; }

  // The strategy that fits the frame set's layout; false when none does.
  bool chooseStrategy(const FrameSet& frameSet, const std::vector<CameraPair>& cameraPairs) {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    // The order of the tests decides for layouts that satisfy more than one: given features come
    // before depth pairs, depth pairs before tracked frames, and prebuilt images last.
    if (frameSet.hasFeatureCamera()) {
      subsampler_ = FeatureSubsampler::create(frameSet, *parameters_);
    } else if (frameSet.hasAlignedDepthPair() || frameSet.hasDepthPair()) {
      // When the layout has both kinds of depth pair, the aligned one is used.
      depthPair_ = DepthPairTracking::create(*parameters_, frameSet.hasAlignedDepthPair());
      util::checkConsistency(!tracker.allowMissingFrames, 294);
    } else if (frameSet.hasTrackedFrame()) {
      multiCamera_ = MultiCameraTracking::create(frameSet, cameraPairs, *parameters_);
      // Of the four strategies, only this one turns the setting into permission for missing
      // frames; `allowMissing_` stays false with the others.
      allowMissing_ = tracker.allowMissingFrames;
      for (const CameraFrame* frame : selectedFrames_) {
        if (frame && frame->bitmap &&
            frame->bitmap->getColorFormat() == quorlis::ColorFormat::GRAY16) {
          util::fail("Tracker does not support 16 bit images.");
        }
      }
    } else if (frameSet.hasPrebuiltImages()) {
      imageTracking_ = ImageFeatureTracking::create(selectedFrames_.size(), *parameters_);
      util::checkConsistency(!tracker.allowMissingFrames, 307);
    } else {
      return false;
    }
    return true;
  }

  const CameraFrame* firstExistingFrame() const {
    for (const CameraFrame* frame : selectedFrames_) {
      if (frame) return frame;
    }
    return nullptr;
  }

  // The least distance of new features from existing ones, in pixels, from the first camera.
  int featureDistance() {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    const CameraFrame* frame = selectedFrames_.empty() ? nullptr : selectedFrames_[0];
    if (tracker.adaptiveFeatureDistance) {
      // Created once, from the first frame that camera 0 delivers, and only updated afterwards.
      // Until such a frame arrives, the distance is 0.
      if (!distanceThreshold_ && frame) {
        distanceThreshold_ =
            AdaptiveThreshold::createForTracker(frame->width(), frame->height(), tracker);
      }
      if (!distanceThreshold_) return 0;
      // Steered by the number of tracks kept after the previous frame set's admission.
      const float spacing = distanceThreshold_->update(static_cast<float>(currentTracks_.size()));
      return std::max(2, static_cast<int>(std::roundf(spacing)));
    }
    if (!frame) return 0;
    const double shortSide = std::min(frame->width(), frame->height());
    // With a 640x480 frame and a factor of 0.05, this gives 480 * 0.05 = 24 pixels.
    return static_cast<int>(std::round(shortSide * tracker.featureDistanceFactor));
  }

  // Tracks the owner asked to forget leave before continuation; their coverage entries close.
  void dropForgottenTracks(double time) {
    if (forgottenTrackIds_.empty()) return;
    for (std::vector<Feature>& tracks : cameraTracks_) {
      const auto forgotten = [&](const Feature& track) {
        return forgottenTrackIds_.count(track.id) > 0;
      };
      // Entries are closed before the erase, while the last known pixel is still there to be read
      // as the end point. A track sits in the list of its first camera alone, so its entry is
      // closed once.
      if (coverage_) {
        for (const Feature& track : tracks) {
          if (forgotten(track)) coverage_->remove(track, time);
        }
      }
      tracks.erase(std::remove_if(tracks.begin(), tracks.end(), forgotten), tracks.end());
    }
    forgottenTrackIds_.clear();
  }

  // The previous tracks of the cameras that have a frame in this frame set.
  std::size_t countTracksToContinue() const {
    std::size_t count = 0;
    for (std::size_t c = 0; c < cameraTracks_.size() && c < selectedFrames_.size(); ++c) {
      // Tracks of a camera without a frame are waiting, not lost, so they must not count towards
      // `noTrackContinued`.
      if (selectedFrames_[c] != nullptr) count += cameraTracks_[c].size();
    }
    return count;
  }

  void continueTracks(const Input& input, FrameSetDebugRecord* debug) {
    currentTracks_.clear();
    for (std::vector<std::size_t>& indices : trackIndices_) indices.clear();
    // This strategy fills the track list and the index lists itself.
    if (multiCamera_) {
      multiCamera_->track(input, previousFrameSets_, cameraTracks_, currentTracks_, trackIndices_,
                          debug);
      return;
    }
    const std::vector<Feature>& previous = cameraTracks_.at(0);
    // The other strategies rewrite this copy in place. Entry i must remain the continuation of
    // previous track i, so a lost track is marked by its status and not removed; the index list is
    // then simply 0, 1, 2 for three tracks.
    currentTracks_ = previous;
    std::vector<std::size_t>& indices = trackIndices_.at(0);
    for (std::size_t i = 0; i < previous.size(); ++i) indices.push_back(i);
    const std::shared_ptr<const FrameSet>& previousFrameSet = previousFrameSets_.at(0);
    if (subsampler_) {
      subsampler_->track(input, previousFrameSet.get(), previous, currentTracks_, debug);
    } else if (depthPair_) {
      depthPair_->track(input, previousFrameSet.get(), previous, currentTracks_, debug);
    } else {
      imageTracking_->track(input, previousFrameSet, previous, currentTracks_, debug);
    }
  }

  void detectCandidates(const Input& input, int minDistance, FrameSetDebugRecord* debug) {
    newTracks_.clear();
    if (multiCamera_) {
      multiCamera_->detect(input, cameraTracks_, newTracks_, minDistance, debug);
    } else if (subsampler_) {
      subsampler_->detect(input, cameraTracks_.at(0), newTracks_, minDistance, debug);
    } else if (depthPair_) {
      depthPair_->detect(input, cameraTracks_.at(0), newTracks_, minDistance, debug);
    } else {
      imageTracking_->detect(input, cameraTracks_.at(0), newTracks_, minDistance, debug);
    }
    // Shuffled whatever the strategy, because admission takes candidates from the front until the
    // quota is used up.
    shuffleTrackCandidates(newTracks_, rng_);
    // A candidate that fails here stays in the list with an invalid status, and admitCandidates()
    // passes over it.
    checkRegion(newTracks_);
    applyTrackerMasks(selectedFrames_, newTracks_, masks_, *parameters_);
  }

  // Two-camera candidates go first when single-camera tracks are allowed at all.
  void admitCandidates(int quota, std::int32_t sequence, double time) {
    // With a quota of 3 and the candidates A and D seen by one camera, B and C by two, in the
    // order A, B, C, D, the first pass admits B and C and the second admits A. A single pass goes
    // by list order and does not look at the second status.
    const bool twoPasses = parameters_->tracker.allowMonoTracks;
    int admitted = 0;
    for (int pass = 0; pass < (twoPasses ? 2 : 1); ++pass) {
      for (Feature& candidate : newTracks_) {
        if (admitted >= quota) return;
        if (!isValid(candidate.status[0])) continue;
        // The first pass takes candidates with a valid second observation and the second pass
        // those without, so none is admitted twice.
        if (twoPasses && isValid(candidate.status[1]) != (pass == 0)) continue;
        // Ids rise with each admission and do not repeat before a reset; the coverage and
        // forgetTrack() use them as keys.
        candidate.id = nextTrackId_++;
        candidate.lastFrameNumber = sequence;
        if (coverage_) coverage_->add(candidate, time);
        // Copied after the id is set, so that the candidate published later carries the same id as
        // its track.
        currentTracks_.push_back(candidate);
        ++admitted;
      }
    }
  }

  // Observations outside the usable image region, or whose pixel the camera cannot unproject
  // (when required), invalidate their whole track.
  void checkRegion(std::vector<Feature>& tracks) const {
    const odometry::TrackerParameters& tracker = parameters_->tracker;
    const double f = tracker.usableImageFraction;
    // A fraction of 1 or more, or NaN, sets no limit; if rays are not required either, there is
    // nothing to test.
    if (!tracker.requireUnprojectablePixels && !(f < 1.0)) return;
    for (Feature& track : tracks) {
      for (int side = 0; side < 2; ++side) {
        if (track.cameraIndex[side] == -1 || !isValid(track.status[side])) continue;
        const CameraFrame* frame =
            selectedFrames_.at(static_cast<std::size_t>(track.cameraIndex[side]));
        // An observation in a camera that has no frame now cannot be judged, so it passes.
        if (!frame) continue;
        if (!insideRegion(*frame, track.pixel[side], f)) {
          track.status[0] = Status::OUTSIDE_REGION;
          track.status[1] = Status::OUTSIDE_REGION;
          break;
        }
      }
    }
  }

  bool insideRegion(const CameraFrame& frame, const Feature::Pixel& pixel, double f) const {
    const double x = pixel.x;
    const double y = pixel.y;
    if (parameters_->tracker.requireUnprojectablePixels) {
      Eigen::Vector3d ray;
      if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) return false;
    }
    if (f < 1.0) {
      const double w = frame.width();
      const double h = frame.height();
      // With a width of 640 and a fraction of 0.9, the margin is 640 * 0.1 / 2 = 32 pixels, so x
      // is accepted from 32 up to, but not including, 608.
      const double marginX = w * (1.0 - f) / 2.0;
      const double marginY = h * (1.0 - f) / 2.0;
      // Written as a negated acceptance, so that a NaN coordinate fails as well.
      if (!(marginX <= x && x < w - marginX && marginY <= y && y < h - marginY)) return false;
    }
    return true;
  }

  void rejectTwoViewOutliers(const std::vector<CameraPair>& cameraPairs,
                             const Eigen::Matrix4d* cameraOrientations) {
    for (std::size_t c = 0; c < trackIndices_.size(); ++c) {
      if (trackIndices_[c].empty() || !previousFrameSets_[c]) continue;
      // Repeated per camera, because a camera that had no frame for a while still refers to an
      // older frame set than the others.
      previousFrameSets_[c]->selectInputFrames(previousSelectedFrames_);
      twoViewEstimator_->markOutliers(cameraTracks_[c], currentTracks_, trackIndices_[c],
                                      previousSelectedFrames_, selectedFrames_, cameraPairs,
                                      cameraOrientations);
    }
  }

  void publish(const std::vector<Feature>& tracks) {
    // The observer is handed the tracker's own list, which later steps change, so one that needs
    // the tracks afterwards has to copy them.
    if (observer_ && parameters_->tracker.publishTrackerFeatures) observer_->onFeatureList(&tracks);
  }

  // The tracks as they stand now become the previous tracks of the next frame set.
  void handOver(const Input& input) {
    // All strategies but the multi-camera one use entry 0 alone, whichever cameras a track refers
    // to.
    if (!multiCamera_) {
      previousFrameSets_.at(0) = input.frameSet;
      cameraTracks_.at(0) = currentTracks_;
      return;
    }
    // A camera without a frame keeps its tracks and its last frame set.
    for (std::size_t c = 0; c < selectedFrames_.size(); ++c) {
      if (!selectedFrames_[c]) continue;
      cameraTracks_.at(c).clear();
      previousFrameSets_.at(c) = input.frameSet;
    }
    // Each track is filed under its first camera. That camera must have a frame in this set, since
    // the other lists were not emptied above.
    for (const Feature& track : currentTracks_) {
      cameraTracks_.at(static_cast<std::size_t>(track.cameraIndex[0])).push_back(track);
    }
  }

  // Not owned and read again on each call, so the parameter record must outlive the tracker.
  const odometry::Parameters* parameters_;
  odometry::FrameObserver* observer_ = nullptr;
  std::unique_ptr<FeatureSubsampler> subsampler_;
  std::unique_ptr<ImageFeatureTracking> imageTracking_;
  std::unique_ptr<MultiCameraTracking> multiCamera_;
  std::unique_ptr<DepthPairTracking> depthPair_;
  std::vector<Feature> currentTracks_;
  // -1 until a frame set has been seen since the start or the last reset.
  int cameraCount_ = -1;
  bool allowMissing_ = false;
  int nextTrackId_ = 1;
  std::unique_ptr<FeatureCoverage> coverage_;
  std::unique_ptr<TwoViewEstimator> twoViewEstimator_;
  // Shared ownership keeps an old frame set alive for as long as a camera still refers to it. This
  // vector and the two below have one entry per camera and are empty until the reference frame set
  // is stored.
  std::vector<std::shared_ptr<const FrameSet>> previousFrameSets_;
  std::vector<std::vector<Feature>> cameraTracks_;
  std::vector<std::vector<std::size_t>> trackIndices_;
  std::set<int> forgottenTrackIds_;
  std::unique_ptr<AdaptiveThreshold> distanceThreshold_;
  TrackerMaskState masks_;
  // Seeded once at construction and shared by the shuffles of tracks and candidates, so an extra
  // shuffle may change the later ones.
  std::mt19937 rng_;
  std::vector<Feature> newTracks_;
  PruneScratch pruneScratch_;
  // Filled again on each call; an entry is null for a camera without a frame.
  std::vector<CameraFrame*> selectedFrames_;
  std::vector<CameraFrame*> previousSelectedFrames_;
  // Stands in for the owner's pair list when it gives none; outlives the strategy.
  const std::vector<CameraPair> noPairs_;
};

}  // namespace

FeatureTracker::~FeatureTracker() = default;

std::unique_ptr<FeatureTracker> FeatureTracker::create(const odometry::Parameters& parameters) {
  return std::make_unique<FeatureTrackerImpl>(parameters);
}

}  // namespace tracker
