#ifndef QUORLIS_TRACKER_CULLING_INTERNAL_TRACK_CULLING_IMPL_H
#define QUORLIS_TRACKER_CULLING_INTERNAL_TRACK_CULLING_IMPL_H

// The implementation of TrackCulling, shared by its source files (building and delivering
// tracks, descriptor matching, the track count limit) and by their tests. Not a public header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "parameters/parameter_enums.h"
#include "tracker/culling/feature_grid.h"
#include "tracker/culling/track_culling.h"
#include "tracker/culling/track_selection.h"
#include "tracker/descriptors/descriptor_computers.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/shuffle.h"
#include "tracker/geometry/two_view_estimator.h"
#include "tracker/tracking/tracker_masks.h"

namespace tracker {

// One keypoint of one camera in one frame set.
template <std::size_t DescriptorBytes>
struct TrackCulling::Observation {
  std::array<std::uint8_t, DescriptorBytes> descriptor{};
  Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
  std::int32_t trackId = -1;  // -1 until a track claims the observation
  float size = -1.0f;         // keypoint size; -1 when the keypoints have none
};

// An accepted pairing of a source observation with a target observation.
struct TrackCulling::Match {
  std::int64_t sourceIndex = 0;
  std::int64_t targetIndex = 0;
  float score = 0.0f;
};

// A track competing for a place under the track limit.
struct TrackCulling::TrackKey {
  std::uint64_t trackLength = 0;
  std::int32_t trackId = 0;
};

// The size of one culling bucket when the levelling starts.
struct TrackCulling::BucketSize {
  std::uint64_t size = 0;
  std::uint64_t bucketIndex = 0;
};

// Caps the number of tracks seen in the current frame set at the track limit. Tracks without a
// tracked second observation are capped first, at maxMonoTrackFraction of the limit (the whole
// limit with overlapMode NONE); tracks with one fill the rest. Odometry use levels the removals
// over an image grid per camera, so that crowded regions lose tracks first; SLAM use removes by
// track length alone. The youngest tracks go first either way, ties broken by the engine's
// shuffles.
class TrackCountLimit {
 public:
  // The state of the owner that culling reads and changes: removed tracks get status CULLED in
  // both observations and their ids join `removedIds`.
  struct Tracks {
    std::map<int, Feature>& tracks;
    absl::flat_hash_set<int>& removedIds;
    std::mt19937& engine;
  };

  // `maxTracks` must not be negative.
  TrackCountLimit(std::int32_t maxTracks, bool forOdometry, const odometry::Parameters& parameters)
      : maxTracks_(maxTracks), forOdometry_(forOdometry), parameters_(&parameters) {}

  // Culls the tracks last seen at `frameNumber` or later. Odometry use bins them with a grid over
  // the first frame and fails with std::out_of_range for an empty frame list or more cameras than
  // at its first call.
  void apply(const std::vector<CameraFrame*>& frames, std::int32_t frameNumber, Tracks state);

 private:
  using Bucket = std::vector<TrackCulling::TrackKey>;

  void cullOverGrid(const std::vector<CameraFrame*>& frames, std::int32_t frameNumber,
                    Tracks state);
  void cullByLength(std::int32_t frameNumber, Tracks state);
  // Takes `excess` tracks from the buckets, one at a time from the currently fullest ones.
  void level(std::int64_t excess, Tracks state);
  // Removes the `excess` shortest tracks of `bucket`.
  void removeShortest(Bucket& bucket, std::int64_t excess, Tracks state);

  std::int32_t maxTracks_;
  bool forOdometry_;
  const odometry::Parameters* parameters_;
  // Odometry use: one bucket per camera and grid cell, cell-major within each camera; SLAM use:
  // the tracks without and with a second observation.
  std::vector<Bucket> buckets_;
  std::vector<TrackCulling::BucketSize> summary_;
  FeatureGrid grid_;
};

// Where each keypoint kind keeps its keypoints and what they tell.
template <FrameDescriptorKind Kind>
struct KeypointKind;

template <>
struct KeypointKind<FrameDescriptorKind::ORB> {
  static constexpr std::size_t kDescriptorBytes = 32;
  static const std::vector<CameraFrameBase::OrbKeypoint>& keypoints(const CameraFrame& frame) {
    return frame.orbKeypoints;
  }
  static float size(const CameraFrameBase::OrbKeypoint&) { return -1.0f; }
};

template <>
struct KeypointKind<FrameDescriptorKind::FREAK> {
  static constexpr std::size_t kDescriptorBytes = 64;
  static const std::vector<CameraFrameBase::FreakKeypoint>& keypoints(const CameraFrame& frame) {
    return frame.freakKeypoints;
  }
  static float size(const CameraFrameBase::FreakKeypoint& keypoint) { return keypoint.size; }
};

template <FrameDescriptorKind Kind>
class TrackCullingImpl final : public TrackCulling {
 public:
  static constexpr std::size_t kDescriptorBytes = KeypointKind<Kind>::kDescriptorBytes;
  using Observation = TrackCulling::Observation<kDescriptorBytes>;
  using ObservationList = std::vector<Observation>;
  // The observation lists of one frame set, one per camera.
  using Step = std::vector<ObservationList>;

  TrackCullingImpl(bool forOdometry, const std::vector<CameraPair>& cameraPairs,
                   const odometry::Parameters& parameters);

  void processFrame(const std::vector<CameraFrame*>& frames, const TrackPredictor& predictor,
                    std::int32_t frameNumber, TrackCullingOutput& output,
                    FrameSetDebugRecord* debug) override;
  void setObserver(odometry::FrameObserver* observer) override { observer_ = observer; }

 private:
  // One matching run: source observations against the target observations filed in
  // `targetGrid`, ages in frame sets back as the predictor takes them.
  struct MatchRun {
    const ObservationList& source;
    const ObservationList& target;
    const FeatureGrid& targetGrid;
    const CameraFrame& sourceFrame;
    const CameraFrame& targetFrame;
    int sourceAge;
    int targetAge;
    // The pass the run serves, named by the trackerDebugMode that records its predictions:
    // TEMPORAL (over time, in the source frame's map) or STEREO (across cameras, in the target's).
    odometry::TrackerDebugMode mode;
    const TrackPredictor& predictor;
    FrameSetDebugRecord* debug;
  };

  // Number of cameras that match over time and open tracks.
  std::size_t cameraLimit(std::size_t frameCount) const;
  // The failures that can be seen before anything changes.
  void checkInput(const std::vector<CameraFrame*>& frames) const;
  // Starts the history step of this frame set, with one empty list per camera.
  Step& beginStep(std::size_t frameCount);
  // Files the frame's keypoints that its camera can unproject as observations in `list` and
  // `grid`.
  void fileObservations(const CameraFrame& frame, FeatureGrid& grid, ObservationList& list);
  void openTracks(std::int32_t frameNumber);
  // The tracks seen now that were also seen in the previous frame set, with their earlier records.
  void collectContinuedTracks(std::int32_t frameNumber);
  void rejectTracks(const std::vector<CameraFrame*>& frames, FrameSetDebugRecord* debug);
  void deleteRemovedObservations();
  void deliver(std::int32_t frameNumber, TrackCullingOutput& output);
  void forgetOldTracks(std::int32_t frameNumber);

  // Stores the descriptors of a track's tracked observations (first camera's, second camera's)
  // as the track's newest entry.
  void storeDescriptors(const Feature& track, const Observation& first, const Observation& second);

  // Descriptor matching.
  void matchObservations(const MatchRun& run, std::vector<Match>& matches);
  void matchOverTime(const std::vector<CameraFrame*>& frames, const TrackPredictor& predictor,
                     FrameSetDebugRecord* debug, std::int32_t frameNumber);
  void matchAcrossCameras(const std::vector<CameraFrame*>& frames, const TrackPredictor& predictor,
                          FrameSetDebugRecord* debug);

  const odometry::Parameters* parameters_;
  std::unique_ptr<TwoViewEstimator> twoViewEstimator_;  // made on the first frame set
  std::unique_ptr<TrackCullingStrategy> strategy_;
  std::vector<CameraPair> cameraPairs_;
  std::vector<std::uint64_t> pairOrder_;  // reshuffled before every cross-camera pass
  std::int32_t maxTracks_;
  std::mt19937 engine_;
  // The previous and the current step.
  std::vector<Step> history_;
  std::vector<FeatureGrid> matchingGrids_;  // per camera, the current observations
  std::int32_t nextTrackId_ = 0;
  std::map<int, Feature> tracks_;
  std::map<int, Feature> previousTracks_;
  std::map<int, int> descriptorIndex_;  // track id to its newest entry in descriptorStore_
  TrackDescriptors descriptorStore_;
  TrackCountLimit countLimit_;
  absl::flat_hash_set<int> removedIds_;
  // Matching scratch.
  std::vector<std::size_t> candidateIndices_;
  std::vector<cv::Point2f> sourcePixels_;
  std::vector<cv::Point2f> predictedPixels_;
  std::vector<Eigen::Vector2f> epipolarCurve_;
  std::vector<int> sourceTrackIds_;
  // The continued tracks (also reused as the list handed to the observer) and their earlier
  // records.
  std::vector<Feature> currentList_;
  std::vector<Feature> previousList_;
  std::vector<std::size_t> indexList_;
  std::vector<Match> matches_;
  std::int32_t previousFrameNumber_ = -1;
  TrackerMaskState maskState_;
  odometry::FrameObserver* observer_ = nullptr;
  DescriptorsPropertiesBinary hamming_;
};

}  // namespace tracker

#endif
