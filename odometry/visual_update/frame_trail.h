#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_FRAME_TRAIL_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_FRAME_TRAIL_H

// The window of recent camera frames that the EKF odometry keeps in step with the camera-pose
// trail of its filter, with every frame's feature observations.
//
// Frame 0 is the newest frame: the slot of the frame being processed. In steady state the trail
// holds `cameraTrailLength` + 1 frames. When a new frame would overfill it, one old frame goes:
// an empty frame when there is one, otherwise one chosen so that the recent frames stay dense and
// a few sparse frames (`sparseFrameCount`, after `sparseFrameOffset` further dense ones) reach ever
// further back, thinned by a binary counter. Frames whose ids are kept, or named by the latest
// SLAM result while SLAM results drive the filter, are not evicted unless nothing else can go.
//
// Frame indices are ints; accesses that name a frame by index are range-checked and throw
// std::out_of_range. Lookups of a missing feature are not errors. Not synchronised: one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/frame_trail_observations.h"
#include "odometry/visual_update/observation_pose.h"
#include "odometry/visual_update/track_triangulator.h"
#include "odometry/visual_update/visual_update_debug.h"
#include "parameters/parameter_enums.h"
#include "util/id_map.h"

namespace odometry {

struct Parameters;

// It serves the filter initialiser and the visual stationarity detector through the observation
// look-ups they need.
class FrameTrail final : public FrameTrailObservations {
 public:
  using FrameCamera = odometry::FrameCamera;

  // One camera's part of an observation.
  struct CameraObservation {
    // Pixel coordinates as tracked; (-1, -1) when unset.
    Eigen::Vector2d pixel = Eigen::Vector2d::Constant(-1);
    // Normalised coordinates, moved to the middle of the frame's readout by updateVelocities.
    Eigen::Vector2d normalized = Eigen::Vector2d::Constant(-1);
    // Rate of change of the normalised coordinates, per second.
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
    // The normalised coordinates before the rolling-shutter correction.
    Eigen::Vector2d rawNormalized = Eigen::Vector2d::Constant(-1);
    // Position of the pixel along the camera's readout direction, as a fraction of the image.
    double readoutFraction = 0;
  };

  // A feature seen in one frame through one or two cameras.
  // The fields that the per-track scans read come first, next to the first pixel, so that a scan
  // reads one cache line per observation.
  struct Observation {
    // Camera index of each part; -1: the part is absent.
    std::array<int, 2> cameraIndex = {-1, -1};
    // Took part in a visual update already.
    bool used = false;
    bool stereoValid = false;
    std::array<CameraObservation, 2> camera;
    // The stereo-triangulated point in inverse-depth form in the part-0 camera; a third component
    // that is not positive means no point.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // Its derivative with respect to the normalised coordinates (part 0 x, y, part 1 x, y) and
    // that times its transpose; carried along for the stereo track triangulation.
    Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
  };

  using ObservationMap = util::IdMap<Observation>;

  struct Frame {
    // The frame set's index.
    int id = 0;
    // Filter time of the frame step (s).
    double time = 0;
    // The frame set's input time (s).
    double timestamp = 0;
    ObservationMap observations;
  };

  // Keeps a reference to the parameters (which must outlive the trail) and starts with one empty
  // frame of id 0 and times 0. Throws std::invalid_argument naming the parameter for
  // sparse-frame counts, offsets or strides that do not fit the trail (negative count or offset,
  // count + offset above `cameraTrailLength`, stride below 1), a sampling share outside [0, 1] or a
  // negative index-map size (`pointStateCount`).
  explicit FrameTrail(const Parameters& parameters);

  // --- Frames ---
  // Evicts one frame when the trail holds more than `cameraTrailLength` frames, then inserts the
  // new frame at index 0. Returns the index the evicted frame had, or `cameraTrailLength` when
  // none was evicted.
  int addFrame(int id, double time, double timestamp);
  // Renames and retimes frame 0, keeping its observations.
  void setNewestFrame(int id, double time, double timestamp);
  // Erases frame `index` (later frames move up) and returns index.
  int removeFrame(int index);
  void removeSecondNewestFrame();
  int frameId(int index) const;
  double frameTime(int index) const;
  double frameTimestamp(int index) const;
  std::size_t frameCount() const { return frames_.size(); }
  // The frame, or null for an index outside the trail.
  const Frame* frameAt(int index) const;
  Frame* frameAt(int index);
  // Index of the newest frame with that id, or -1.
  int indexOfFrame(int id) const override;
  // out := (i, camera) for every frame i.
  void enumerateFrames(std::vector<FrameCamera>& out, int camera) const;
  // Index of the frame whose time is nearest to t (the newer one on a tie); 0 for an empty trail.
  int closestFrameByTime(double t) const;
  // The same index, but nothing for an empty trail or when t lies before the oldest frame.
  std::optional<int> frameIndexAtTime(double t) const;
  // Timestamp of frame 0 minus that of the oldest frame with observations; 0 for fewer than two
  // frames.
  double spanSeconds() const;

  // --- Protected ids and the point-slot index map ---
  void setSlamFrameIds(const std::vector<int>& ids);
  void pushKeptId(int id);
  // Drops kept ids from the front while they are below `limit`.
  void dropIdsBelow(int limit);
  // Stores the feature in the first free slot and returns the slot; -1 when none is free.
  int assignIndex(int featureId);
  void clearIndexMap();
  const std::vector<int>& indexMap() const { return indexMap_; }
  const std::vector<int>& keptFrameIds() const { return keptFrameIds_; }

  // --- Observation maintenance ---
  // Frees the index-map slots of features not seen in frame 0 (all of them unless keepTracked)
  // and, unless `keepOlderObservations`, erases the observations of older frames whose feature is
  // not seen in frame 0 (all of them unless keepTracked); beyond the first frame left empty every
  // observation goes.
  void pruneLostTracks(bool keepTracked);
  // Camera `camera` disappears from every observation: as a second part it is dropped (and the
  // stereo point with it), as a first part the observation is erased.
  void removeCameraObservations(int camera) override;
  // Velocities of the feature's coordinates in frames 0 and 1 from frames 0, 1 (and 2), and with
  // `rollingShutterCorrection` and a positive readout time (s), normalised coordinates moved to the
  // middle of the readout. Appends to debug->velocities when given.
  void updateVelocities(int featureId, VisualUpdateDebug* debug, double readoutTime);
  // out := for every feature of the trail its first-camera pixels, newest first.
  void collectFeatureTracks(std::map<int, VisualUpdateDebug::FeatureTrack>& out) const;

  // --- Observation lookups ---
  // The first-camera pixel of the feature in frame 0, else frame 1. frameIndex ends at the frame
  // that qualified (or 2 when neither did).
  bool findFirstFrameObservation(int featureId, float out[2], std::size_t& frameIndex,
                                 int& camera) const override;
  // The newest and the oldest first-camera observations of the feature; true when they are in
  // different frames. False for fewer than two frames.
  bool findObservation(int featureId, std::size_t& newestIndex, std::size_t& oldestIndex,
                       int& camera, Eigen::Vector2d& newestNormalized,
                       Eigen::Vector2d& oldestNormalized) const;
  // From frame `start` on (below `limit`, 0 = the frame count): the first stereo point of the
  // feature, as a Cartesian point in its first camera. A missing observation ends the scan except
  // in frame 0.
  bool findObservationFrom(int featureId, std::size_t& frameIndex, int& camera,
                           Eigen::Vector3d& out, std::size_t start,
                           std::size_t limit = 0) const override;
  // Depth of the feature's stereo point in frame 0, or -1.
  float newestDepth(int featureId) const;
  // The largest index of a frame observing the feature; the frame count when none does.
  std::size_t oldestFrameWith(int featureId) const;
  // The same, but 0 when none does.
  int oldestFrameIndexOf(int featureId) const;

  // --- Per-track frame selection and scoring ---
  // The observations of the feature that enter the next update: out lists (frame, camera) pairs
  // in the returned layout and count the frames (for PER_CAMERA, the stereo frames). Modes:
  // UNUSED_AND_OLDEST, ALL, RANDOM_SHARE (a `trackSamplingShare` of the unused observations, at
  // least one, always with frame 0). Without any frame to use, std::out_of_range.
  TrackLayout selectTrackFrames(int featureId, std::vector<FrameCamera>& out,
                                TrackFrameSelectionMode type, std::mt19937& generator, bool stereo,
                                std::size_t& count);
  // Image travel of the feature's first-camera pixels over the frames of a selection (L1 pixel
  // steps, mono steps weighted by monoWeight with `perCameraTrackSelection`); for RANDOM_SHARE the
  // number of frames a selection draws.
  float trackTravel(int featureId, TrackFrameSelectionMode type, float monoWeight) const;
  // UNUSED_AND_OLDEST: marks the feature used in every frame; RANDOM_SHARE: in the listed frames;
  // ALL: nothing.
  void markObservationsUsed(int featureId, const std::vector<FrameCamera>& frames,
                            TrackFrameSelectionMode mode);
  // Whether the feature has both cameras in every listed frame (true for none).
  bool isStereoInFrames(int featureId, const std::vector<int>& frameIndices) const;
  // Copies the stereo points of the listed frames into the parallel poses; true when every
  // listed observation had one.
  bool copyStereoTriangulation(int featureId, const std::vector<FrameCamera>& frames,
                               std::vector<ObservationPose>& poses) const;
  // The normalised coordinates and velocities of the listed observations, as lists and stacked.
  void stackTrackObservations(int featureId, const std::vector<FrameCamera>& frames,
                              std::vector<Eigen::Vector2d>& normalizedOut,
                              std::vector<Eigen::Vector2d>& velocityOut,
                              Eigen::VectorXd& stacked) const;

 private:
  int evict();
  bool tryRemove(int index);
  bool isProtected(int id) const;
  const Observation* find(std::size_t frameIndex, int featureId) const;
  // The feature's observation in a listed frame: range-checked frame, and the feature must be
  // there (an internal consistency failure otherwise).
  const Observation& listedObservation(std::size_t frameIndex, int featureId) const;
  Observation& listedObservation(std::size_t frameIndex, int featureId);
  // How many of `candidates` observations a RANDOM_SHARE selection draws.
  std::size_t drawCount(std::size_t candidates) const;

  const Parameters& parameters_;
  std::vector<Frame> frames_;
  int evictionCounter_ = 0;
  std::vector<int> indexMap_;
  std::vector<int> slamFrameIds_;
  std::vector<int> keptFrameIds_;
  // Scratch frame-index lists of the per-track selection.
  std::vector<int> selection_;
  std::vector<int> candidates_;
};

}  // namespace odometry

#endif
