/*
 * Turns the tracked features of the newest camera frames into measurement updates of the filter.
 * prepareTracks runs first: it stores an observation per usable track in the newest frame of the
 * trail and lists the indices of those tracks as candidates. update then orders the candidates,
 * takes or triangulates a point for each, linearises its reprojection, gates the residual and
 * applies or stacks what passes. It looks up the newest observation of an accepted track in the
 * trail, so it relies on that earlier storing. Points, poses and Jacobians pass through member
 * buffers that the next track overwrites, while rejected track ids and the adaptive threshold
 * persist between calls.
 */
#include "odometry/visual_update/visual_update.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <Eigen/Geometry>

#include "camera/camera.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/internal/visual_update_impl.h"
#include "odometry/visual_update/track_measurement_model.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "util/errors.h"

namespace odometry {
namespace {

// The camera frame that a present observation names; range-checked, and it must exist.
const tracker::CameraFrame& observedFrame(const CameraFrameList& frames, int cameraIndex) {
  const tracker::CameraFrame* frame = frames.at(cameraIndex);
  util::checkConsistency(frame != nullptr, 1701);
  return *frame;
}

// Distance from the camera of a stereo point in inverse-depth form (x/z, y/z, 1/z).
double inverseDepthDistance(const Eigen::Vector3d& point) {
  // The third component is 1/z, so z is recovered first and x and y are scaled back by it. For
  // (0.5, 0, 0.25), z is 4 and x is 2, which gives sqrt(4 + 16), about 4.47: the distance along
  // the ray, not the depth z.
  const double z = 1.0 / point.z();
  return std::sqrt(point.x() * z * point.x() * z + point.y() * z * point.y() * z + z * z);
}

// Stereo triangulation of an observation's two parts into its stereo point and blocks.
bool triangulateStereoPair(FrameTrail::Observation& o, const Eigen::Matrix4d& secondToFirst) {
  // The covariance is J Jᵀ for unit noise on the four normalised coordinates, so it carries no
  // pixel noise yet. A failure can come after the point was written; callers therefore drop the
  // track or put a saved copy back.
  return triangulateTrack(o.camera[0].normalized, o.camera[1].normalized, secondToFirst,
                          o.stereoPoint, &o.stereoCovariance, &o.stereoJacobian);
}

// Reshapes the stereo point's spread so that its variance along the viewing ray `ray` (unit)
// grows by scale²; the point stays.
void scaleDepthUncertainty(FrameTrail::Observation& o, const Eigen::Vector3d& ray, float scale) {
  // toInverseDepth is its own inverse, so the same call takes the point to Cartesian coordinates
  // here and back below, each time with the Jacobian for that direction. The scaling has to happen
  // in Cartesian space, where the viewing ray is a plain direction.
  Eigen::Vector3d X;
  Eigen::Matrix3d J;
  toInverseDepth(o.stereoPoint, X, &J);
  const Eigen::Matrix3d C = J * o.stereoCovariance * J.transpose();
  const double alongRay = static_cast<float>(ray.dot(C * ray));
  const double k = scale;
  // Takes the variance along the ray out and puts it back multiplied by k². With 0.04 along the
  // ray and a scale of 3 the new value is 0.04 - 0.04 + 9 * 0.04 = 0.36; variances across the ray
  // stay as they were.
  const Eigen::Matrix3d scaled =
      C - alongRay * ray * ray.transpose() + k * k * alongRay * ray * ray.transpose();
  Eigen::Vector3d back;
  Eigen::Matrix3d J2;
  toInverseDepth(X, back, &J2);
  o.stereoCovariance = J2 * scaled * J2.transpose();
}

// The rays of all observations turned into the world lie within `tolerance` (radians) of the
// first one's.
bool raysAgree(const std::vector<ObservationPose>& poses,
               const std::vector<Eigen::Vector2d>& coordinates, double tolerance) {
  // The transposed rotation turns a camera ray into the world. Camera centres are left out on
  // purpose of the comparison: only directions count, so a pure rotation of the device gives
  // agreeing rays for a fixed point.
  const Eigen::Vector3d first =
      (poses.at(0).rotation.transpose() * coordinates.at(0).homogeneous()).normalized();
  for (std::size_t j = 1; j < poses.size(); ++j) {
    const Eigen::Vector3d ray =
        (poses[j].rotation.transpose() * coordinates.at(j).homogeneous()).normalized();
    // atan2 of sine and cosine stays accurate for tiny angles, where an arc cosine of a value near
    // 1 would lose most of its digits.
    if (std::atan2(first.cross(ray).norm(), first.dot(ray)) > tolerance) return false;
  }
  // A single observation has nothing to be compared with and also ends here.
  return true;
}

// One track of prepareTracks: false when it is dropped.
bool prepareTrack(FrameTrail& trail, tracker::Feature& t, const CameraFrameList& frames,
                  const OdometryParameters& p, VisualUpdateDebug* debug) {
  // The observation is built in a local and enters the trail only after the last test that can
  // drop the track, so a dropped track adds nothing to the newest frame.
  FrameTrail::Observation o;
  o.cameraIndex[0] = t.cameraIndex[0];
  if (tracker::isValid(t.status[1])) o.cameraIndex[1] = t.cameraIndex[1];

  bool present = false;
  for (int part = 0; part < 2; ++part) {
    if (o.cameraIndex[part] < 0) continue;
    const tracker::CameraFrame& frame = observedFrame(frames, o.cameraIndex[part]);
    FrameTrail::CameraObservation& c = o.camera[part];
    c.pixel = Eigen::Vector2d(t.pixel[part].x, t.pixel[part].y);
    // One pixel that cannot be turned into a ray drops the whole track, even when the other
    // camera's part is fine.
    if (!tracker::pixelToNormalized(*frame.camera, c.pixel, c.normalized)) return false;
    // The measured coordinates are kept apart because the normalised ones can be replaced later,
    // as happens below for a second camera without a readout time.
    c.rawNormalized = c.normalized;
    // Position of the pixel along the readout direction as a fraction of the image: row 120 of 480
    // gives 0.25 when the shutter rolls from top to bottom.
    c.readoutFraction = frame.rollingShutter().rollingShutterLeftToRight
                            ? c.pixel.x() / frame.width()
                            : c.pixel.y() / frame.height();
    present = true;
  }
  if (!present) return false;

  const tracker::CameraFrame& first = observedFrame(frames, o.cameraIndex[0]);
  const double firstReadout = first.rollingShutter().shutterRollTimeSeconds;
  Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
  const tracker::CameraFrame* second = nullptr;
  if (o.cameraIndex[1] >= 0) {
    second = &observedFrame(frames, o.cameraIndex[1]);
    // Goes from the second camera to the IMU and from there into the first camera, which is the
    // direction triangulateTrack expects.
    secondToFirst = first.imuToCamera() * second->imuToCamera().inverse();
  }
  const bool stereoTriangulation = p.useStereoPoints;
  if (stereoTriangulation && o.cameraIndex[1] >= 0) {
    if (!triangulateStereoPair(o, secondToFirst)) return false;
    // A depth the track already carries is kept; only a negative one, meaning none, is filled in.
    // After this the depth can serve both the distance limit and the point placed along the ray
    // further down.
    if (t.depth < 0) t.depth = static_cast<float>(inverseDepthDistance(o.stereoPoint));
    o.stereoValid = true;
    if (p.limitStereoDistance && t.depth > p.maxStereoDistance) {
      // The track goes on as a mono track.
      o.stereoValid = false;
      // The second camera is removed from the observation and from the track alike, so that the
      // later frame selection and the status checks in update both see a mono track.
      o.cameraIndex[1] = -1;
      t.cameraIndex[1] = -1;
      t.depth = -1;
      t.status[1] = tracker::Feature::Status::NONE;
    }
  }

  FrameTrail::ObservationMap& newest = trail.frameAt(0)->observations;
  newest[t.id] = o;
  trail.updateVelocities(t.id, debug, firstReadout);
  // From here on the stored observation itself.
  FrameTrail::Observation& stored = newest.at(t.id);

  // Works on the stored observation after updateVelocities has had access to it, so the stereo
  // point can be brought into line with the coordinates as they now stand.
  if (stereoTriangulation && stored.cameraIndex[0] >= 0 && stored.cameraIndex[1] >= 0) {
    const Eigen::Vector2d& x = stored.camera[0].normalized;
    const double n = std::hypot(x.x(), x.y(), 1.0);
    const Eigen::Vector3d ray = Eigen::Vector3d(x.x(), x.y(), 1.0) / n;
    // Inverse-depth form of the point at distance t.depth along the first ray. Its z is depth / n,
    // hence n / depth as third component: for x = (0.75, 0), n is 1.25, and a depth of 5 gives z =
    // 4 and 0.25.
    const Eigen::Vector3d pointAtDepth(x.x(), x.y(), n / t.depth);
    if (p.depthFromTrack) {
      // Only the observation loses its second camera; it keeps a point at the track's depth,
      // together with the spread from the triangulation above.
      stored.cameraIndex[1] = -1;
      stored.stereoPoint = pointAtDepth;
    } else if (p.rollingShutterCorrection && firstReadout > 0) {
      // Copied by value, because the new triangulation writes into these same members and may have
      // changed them by the time it reports failure.
      const Eigen::Vector3d point = stored.stereoPoint;
      const Eigen::Matrix3d covariance = stored.stereoCovariance;
      const Eigen::Matrix<double, 3, 4> jacobian = stored.stereoJacobian;
      if (second->rollingShutter().shutterRollTimeSeconds <= 0) {
        // The second camera has no readout of its own: see the corrected first ray at the
        // track's depth from the second camera.
        stored.stereoPoint = pointAtDepth;
        const Eigen::Vector3d inSecond =
            (secondToFirst.inverse() * (t.depth * ray).homogeneous()).head<3>();
        stored.camera[1].normalized = inSecond.head<2>() / inSecond.z();
      }
      if (!triangulateStereoPair(stored, secondToFirst)) {
        // Keep the first triangulation: later updates read the point.
        stored.stereoPoint = point;
        stored.stereoCovariance = covariance;
        stored.stereoJacobian = jacobian;
      }
    }
    if (p.depthErrorScale != 1.0f) scaleDepthUncertainty(stored, ray, p.depthErrorScale);
  }
  return true;
}

}  // namespace

// Size of one pixel in normalised coordinates, taken from the first frame present in the list.
// Pixel thresholds are multiplied by it: with a focal length of 500, 2 pixels become 0.004. A list
// without any frame is an error.
double visualScale(const CameraFrameList& frames) {
  for (const tracker::CameraFrame* frame : frames) {
    if (frame != nullptr) return 1.0 / frame->camera->getFocalLength();
  }
  util::fail("No frames to compute visual scaling factor.");
}

std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters& parameters) {
  return std::make_unique<VisualUpdateImpl>(parameters);
}

// Keeps the address of the parameters, and the triangulator keeps a reference to them, so they
// must outlive this object.
VisualUpdateImpl::VisualUpdateImpl(const Parameters& parameters)
    : parameters_(&parameters),
      triangulator_(parameters),
      scorer_(RobustScorer::create(parameters)),
      random_(parameters.odometry.randomSeed),
      statsEnabled_(parameters.odometry.visualUpdateStatistics) {
  if (parameters.odometry.adaptiveVisualUpdateThreshold) {
    adaptiveThreshold_ = tracker::AdaptiveThreshold::createForVisualUpdate(parameters);
  }
  // Creates the entry of each category up front; the later lookups use at(), which throws for a
  // missing key.
  if (statsEnabled_) {
    for (int k = 0; k < statsCategoryCount_; ++k) {
      statsCounts_[k] = 0;
      statsTotals_[k] = 0;
    }
  }
}

void VisualUpdate::prepareTracks(FrameTrail& trail, std::vector<tracker::Feature>& tracks,
                                 float& focalLength, std::vector<std::size_t>& candidates,
                                 const CameraFrameList& frames, const Parameters& parameters,
                                 VisualUpdateDebug* debug) {
  // The focal length is left as the caller passed it when the first camera has no frame.
  const tracker::CameraFrame* frame0 = frames.at(0);
  if (frame0 != nullptr) focalLength = static_cast<float>(frame0->camera->getFocalLength());
  candidates.clear();
  if (FrameTrail::Frame* newest = trail.frameAt(0)) newest->observations.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (prepareTrack(trail, tracks[i], frames, parameters.odometry, debug)) {
      // Candidates are indices into tracks, so the caller must not reorder or shorten that list
      // before update has used them.
      candidates.push_back(i);
    }
  }
  trail.pruneLostTracks(true);
  if (debug == nullptr) return;
  trail.collectFeatureTracks(debug->featureTracks);
  if (frame0 == nullptr) return;
  const double f = frame0->camera->getFocalLength();
  const tracker::Camera& camera = *frame0->camera;
  Eigen::Vector2d pixel;
  auto& velocities = debug->velocities;
  // Drops velocities whose raw or corrected coordinates the camera cannot project. What remains is
  // scaled by the focal length from normalised units to pixels per second.
  velocities.erase(std::remove_if(velocities.begin(), velocities.end(),
                                  [&](const VisualUpdateDebug::Velocity& v) {
                                    return !camera.rayToPixel(v.rawNormalized.homogeneous(),
                                                              pixel) ||
                                           !camera.rayToPixel(v.normalized.homogeneous(), pixel);
                                  }),
                   velocities.end());
  for (VisualUpdateDebug::Velocity& v : velocities) v.velocity *= f;
}

void VisualUpdateImpl::count(VisualUpdateCategory category) {
  if (statsEnabled_) statsCounts_.at(static_cast<int>(category)) += 1;
}

// Runs through the candidates in the scorer's order until they or the configured limits run out.
// The counters in counts are added to and not reset here, so the limit on accepted tracks also
// includes whatever the caller left in them.
void VisualUpdateImpl::update(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                              const std::vector<tracker::Feature>& tracks,
                              const std::vector<SlamPoint>& slamPoints,
                              const TrackToSlamPoint& trackToSlamPoint, OutputFeatureList& out,
                              bool allowNewTracks, bool allowStateFeatures,
                              TrackStacking stacking, const DistanceHint& hint,
                              const std::vector<std::size_t>& candidates,
                              VisualUpdateCounts& counts, VisualUpdateDebug* debug) {
  const OdometryParameters& p = parameters_->odometry;
  const SlamParameters& slamParameters = parameters_->slam;
  out.clear();
  stateTrackSlots_.clear();
  for (std::size_t j = 0; j < trail.indexMap().size(); ++j) {
    stateTrackSlots_[trail.indexMap()[j]] = static_cast<int>(j);
  }
  // A member copy, since the scorer reorders the list and the caller's is const.
  candidates_ = candidates;
  scorer_->order(filter, trail, tracks, trackToSlamPoint, stateTrackSlots_, hint, random_,
                 candidates_);

  const double g = visualScale(frames);
  // The gates are configured in pixels but compared with normalised residuals, hence the factor g.
  // Both are locals that grow with rejections during the loop and start afresh on the next call.
  double rmsGate = p.visualUpdateRmsGate * g;
  double noiseThreshold =
      (adaptiveThreshold_ ? adaptiveThreshold_->value() : p.visualUpdateThresholdStart) * g;
  const double updateNoise = p.visualUpdateNoise * g;
  const double minDistance2 = p.triangulationMinDistance * p.triangulationMinDistance;
  const double maxDistance2 = p.triangulationMaxDistance * p.triangulationMaxDistance;

  const int N = filter.dimension();
  const int capacity = static_cast<int>(N * p.stackingRowFactor + 0.5);
  // Each accepted track updates the filter at once only in this mode. Otherwise rows are collected
  // and applied together, so tracks up to the next flush are linearised at the same filter state.
  const bool perTrack =
      stacking == TrackStacking::CONFIGURED && !p.alwaysStackVisualUpdates && allowNewTracks;
  int stackedRows = 0;
  if (!perTrack) {
    stackedH_.setZero(capacity, N);
    stackedPredicted_.setZero(capacity);
    stackedMeasured_.setZero(capacity);
  }
  const auto flushStack = [&] {
    if (stackedRows == 0) return;
    // Passes on just the filled rows; whatever an earlier batch left below them does not reach the
    // filter.
    filter.updateWithIsotropicNoise(stackedH_.topRows(stackedRows),
                                    stackedPredicted_.head(stackedRows),
                                    stackedMeasured_.head(stackedRows), updateNoise);
    stackedRows = 0;
  };
  const bool useSlamTracks = slamParameters.useSlamMapPointTracks &&
                             slamParameters.slamCouplingMode == SlamCouplingMode::MAP_POINT_TRACKS;
  const TrackFrameSelectionMode selectionMode = p.trackFrameSelectionMode;
  const EkfStateLayout& layout = filter.layoutRef();
  int attempts = 0;

  for (const std::size_t c : candidates_) {
    if (statsEnabled_) ++statsCandidates_;
    const tracker::Feature& t = tracks.at(candidateTrackIndex(c));
    // A known track already has a point, from the filter state or from the map, and so needs no
    // triangulation. The state takes precedence when both have one.
    const bool stateFeature = stateTrackSlots_.count(t.id) > 0;
    bool known = stateFeature;
    int mapPoint = -1;
    if (useSlamTracks) {
      const auto found = trackToSlamPoint.find(t.id);
      if (found != trackToSlamPoint.end()) mapPoint = found->second;
      known = known || mapPoint != -1;
    }

    bool stereoOk = parameters_->tracker.useStereo;
    std::size_t frameCount = 0;
    // Trial triangulation that only decides whether stereo may be used. A point farther than
    // maxStereoDistance from the first observation's camera makes the selection below run without
    // stereo; the buffers filled here are overwritten there in any case.
    if (p.limitStereoDistance && parameters_->tracker.useStereo && tracker::isValid(t.status[0]) &&
        tracker::isValid(t.status[1])) {
      const TrackLayout stereoLayout =
          trail.selectTrackFrames(t.id, observations_, selectionMode, random_, true, frameCount);
      if (stereoLayout == TrackLayout::STEREO &&
          frameCount >= static_cast<std::size_t>(p.minFramesPerTrack)) {
        trail.stackTrackObservations(t.id, observations_, coordinates_, velocities_, measured_);
        collectTrackRays(filter, frames, observations_, poses_);
        const bool stereo = trail.copyStereoTriangulation(t.id, observations_, poses_);
        triangulator_.triangulate({observations_, coordinates_, velocities_, poses_,
                                   TrackLayout::STEREO, stereo, true, p.estimateTimeShift},
                                  triangulation_);
        stereoOk = (triangulation_.point - poses_[0].centre).norm() <= p.maxStereoDistance;
      }
    }
    const TrackLayout selection =
        trail.selectTrackFrames(t.id, observations_, selectionMode, random_, stereoOk, frameCount);
    const bool enoughFrames = frameCount >= static_cast<std::size_t>(p.minFramesPerTrack);
    if (!known) {
      if (p.trackScoringMethod != TrackScoringMethod::BASELINE && !enoughFrames) {
        count(VisualUpdateCategory::TOO_FEW_FRAMES);
        continue;
      }
      // Leaves without a category of its own; closeStatistics later adds such candidates to OTHER.
      if (!allowNewTracks) continue;
    }
    if (p.skipRejectedTracks && rejectedTracks_.contains(t.id)) {
      count(VisualUpdateCategory::REJECTED_BEFORE);
      continue;
    }

    // Per-track buffers in stacking mode, the update's own in per-track mode: both are these.
    trail.stackTrackObservations(t.id, observations_, coordinates_, velocities_, measured_);
    collectTrackRays(filter, frames, observations_, poses_);
    // The copy stands first in the || so that it runs whether or not perCameraTrackSelection is
    // on. It needs poses_ from the line above.
    const bool stereoData = stereoOk && p.useStereoPoints &&
                            (trail.copyStereoTriangulation(t.id, observations_, poses_) ||
                             p.perCameraTrackSelection);

    OutputFeature entry;
    entry.id = t.id;
    entry.pixelX = t.pixel[0].x;
    entry.pixelY = t.pixel[0].y;
    int pointColumn = -1;
    // 1 is no value of TriangulationStatus and marks a point that was not triangulated here; 0 is
    // success and 2 to 7 are failures.
    int triangulationStatus = 1;
    bool withoutParallax = false;
    if (stateFeature) {
      const int slot = stateTrackSlots_.at(t.id);
      triangulation_.point = filter.pointPosition(slot);
      entry.code = static_cast<int>(OutputFeatureCode::STATE_FEATURE);
      pointColumn = filter.pointStateIndex(slot);
    } else if (mapPoint != -1) {
      triangulation_.point = slamPoints.at(mapPoint).position;
      entry.code = static_cast<int>(OutputFeatureCode::SLAM_MAP_POINT);
    } else {
      TriangulationStatus status = triangulator_.triangulate(
          {observations_, coordinates_, velocities_, poses_, selection, stereoData, true,
           p.estimateTimeShift},
          triangulation_);
      const double d = (triangulation_.point - poses_[0].centre).norm();
      // A distance out of range replaces whatever status the triangulator returned; distances
      // exactly on a limit are accepted.
      if (d < p.triangulationMinDistance || d > p.triangulationMaxDistance) {
        status = TriangulationStatus::DISTANCE_OUT_OF_RANGE;
      }
      ++attempts;
      entry.code = static_cast<int>(OutputFeatureCode::TRIANGULATED);
      triangulationStatus = static_cast<int>(status);
      // Rays this close fit a point at any depth (a device at rest, or one that only turns): the
      // failure says nothing against the estimate, so the track is not counted as tested. It is
      // still dropped like any failed track: kept and retried, it would be triangulated as soon
      // as its baseline barely allowed, and that point misleads a filter that trusts its images.
      withoutParallax =
          status != TriangulationStatus::SUCCESS && raysAgree(poses_, coordinates_, noiseThreshold);
    }
    if (known || triangulationStatus != 0) {
      // The point carries no pose derivatives.
      triangulation_.positionJacobians.clear();
      triangulation_.orientationJacobians.clear();
    }
    entry.position = triangulation_.point;
    const Eigen::Vector3d X = triangulation_.point;

    if (withoutParallax) {
      counts.withoutParallax += 1;
    } else {
      counts.tested += 1;
    }
    const TrackMeasurementModel model{triangulation_, velocities_, poses_,   observations_,
                                      N,              perTrack,    pointColumn, p.estimateTimeShift};
    // Also runs after a failed triangulation, so that the debug record has its result. The usable
    // flag below keeps such a track away from the filter.
    const ProjectionStatus linearized =
        TrackMeasurementModel::linearize(model, H_, predicted_, layout);
    bool usable = false;
    UpdateTestResult test = UpdateTestResult::RMS_TOO_LARGE;
    bool passed = false;
    if (linearized == ProjectionStatus::SUCCESS) {
      usable = known || triangulationStatus == 0;
      if (usable) {
        // The test uses the gating threshold as its noise, while the updates below use
        // updateNoise; changing one does not change the other.
        test = filter.testWithIsotropicNoise(H_, predicted_, measured_, noiseThreshold, rmsGate);
        passed = test == UpdateTestResult::PASSED;
      }
    }

    bool recordedRejected = false;
    if (passed) {
      bool becameStateFeature = false;
      if (!known && allowStateFeatures && enoughFrames &&
          slamParameters.slamCouplingMode != SlamCouplingMode::STATE_FEATURES &&
          t.cameraIndex[0] == 0) {
        // A track that gets a slot enters the state as a point, and its measurement is then not
        // applied as well. A negative slot sends it through the ordinary update instead.
        const int slot = trail.assignIndex(t.id);
        if (slot >= 0) {
          filter.resetPoint(slot, X);
          becameStateFeature = true;
        }
      }
      if (!becameStateFeature) {
        if (perTrack) {
          filter.updateWithIsotropicNoise(H_, predicted_, measured_, updateNoise);
        } else {
          const int rows = H_.rows;
          // With a capacity of 150 and 140 rows stacked, a track of 20 rows first flushes the 140
          // and then starts a new stack. A track that is too large by itself also flushes first,
          // so updates keep the candidate order.
          if (stackedRows + rows > capacity) flushStack();
          if (rows > capacity) {
            // Larger than the stacked buffers: applied by itself.
            filter.updateWithIsotropicNoise(H_, predicted_, measured_, updateNoise);
          } else {
            H_.writeDense(stackedH_.middleRows(stackedRows, rows));
            stackedPredicted_.segment(stackedRows, rows) = predicted_;
            stackedMeasured_.segment(stackedRows, rows) = measured_;
            stackedRows += rows;
          }
        }
      }
      counts.accepted += 1;
      trail.markObservationsUsed(t.id, observations_, selectionMode);
      // Stores the candidate value itself, not the track index that candidateTrackIndex derives
      // from it.
      if (!known) counts.acceptedCandidates.push_back(c);

      // Cache the point for frames without a stereo point of their own.
      FrameTrail::Observation& o = trail.frameAt(0)->observations.at(t.id);
      if (o.cameraIndex[0] < 0 || o.cameraIndex[1] < 0) {
        Eigen::Vector3d centre;
        Eigen::Matrix3d M;
        // The pose is read from the filter again rather than from poses_, because the update just
        // applied may have moved it.
        observationCameraPose(filter, frames, observations_[0].frameIndex,
                              observations_[0].cameraIndex, centre, M);
        const Eigen::Vector3d Xc = M * (X - centre);
        const double d2 = Xc.squaredNorm();
        if (minDistance2 < d2 && d2 < maxDistance2) {
          o.stereoPoint = Eigen::Vector3d(Xc.x() / Xc.z(), Xc.y() / Xc.z(), 1 / Xc.z());
        }
      }
    } else {
      if (usable && linearized == ProjectionStatus::SUCCESS) {
        // Each usable track that fails loosens both gates for the tracks after it: with a growth
        // of 1.1, a threshold of 2 pixels is 2.42 after two failures. Failed triangulations and
        // linearisations leave the gates alone.
        noiseThreshold *= p.visualUpdateThresholdGrowth;
        rmsGate *= p.visualUpdateThresholdGrowth;
        entry.code = static_cast<int>(OutputFeatureCode::OUTLIER);
      }
      if (p.skipRejectedTracks) {
        rejectedTracks_.insert(t.id);
        counts.rejectedTrackIds.push_back(t.id);
        recordedRejected = true;
      }
    }

    if (debug != nullptr) {
      VisualUpdateDebug::TrackRecord record;
      record.linearizeResult = static_cast<int>(linearized);
      record.triangulationStatus = static_cast<std::uint8_t>(triangulationStatus);
      record.selectionResult = static_cast<int>(selection);
      record.passed = passed;
      record.recordedRejected = recordedRejected;
      record.cameraIndex = {t.cameraIndex[0], t.cameraIndex[1]};
      int lastFrame = 0;
      for (const FrameCamera& observation : observations_) {
        lastFrame = std::max(lastFrame, observation.frameIndex);
      }
      for (Eigen::VectorXd* pixels :
           {&record.predictedPixelsFirst, &record.measuredPixelsFirst,
            &record.predictedPixelsOther, &record.measuredPixelsOther}) {
        // Two entries for each frame index from 0 to lastFrame; frames without an observation keep
        // zeros.
        pixels->setZero(2 * lastFrame + 2);
      }
      for (std::size_t i = 0; i < observations_.size(); ++i) {
        const FrameCamera& observation = observations_[i];
        const tracker::CameraFrame* frame = frames.at(observation.cameraIndex);
        util::checkConsistency(frame != nullptr, 1702);
        const bool firstCamera = observation.cameraIndex == t.cameraIndex[0];
        const auto project = [&](const Eigen::VectorXd& coordinates, Eigen::VectorXd& pixels) {
          Eigen::Vector2d pixel;
          // Guards against a vector shorter than the observation list: observation 3 needs entries
          // 6 and 7.
          if (2 * i + 1 >= static_cast<std::size_t>(coordinates.size())) return;
          if (frame->camera->rayToPixel(coordinates.segment<2>(2 * i).homogeneous(), pixel)) {
            pixels.segment<2>(2 * observation.frameIndex) = pixel;
          }
        };
        project(predicted_, firstCamera ? record.predictedPixelsFirst : record.predictedPixelsOther);
        project(measured_, firstCamera ? record.measuredPixelsFirst : record.measuredPixelsOther);
      }
      debug->trackRecords.push_back(std::move(record));
    }

    if (statsEnabled_) {
      if (triangulationStatus >= 2 && triangulationStatus <= 7) {
        count(VisualUpdateCategory::TRIANGULATION_FAILED);
        if (usable) std::fprintf(stderr, "Quorlis WARN: Visual update stats logic bug? 1\n");
      } else if (linearized != ProjectionStatus::SUCCESS) {
        count(VisualUpdateCategory::LINEARIZATION_FAILED);
        if (usable) std::fprintf(stderr, "Quorlis WARN: Visual update stats logic bug? 2\n");
      } else if (usable && test == UpdateTestResult::RMS_TOO_LARGE) {
        count(VisualUpdateCategory::RMS_TOO_LARGE);
      } else if (usable && test == UpdateTestResult::CHI_SQUARE_OUTLIER) {
        count(VisualUpdateCategory::CHI_SQUARE_OUTLIER);
      } else if (usable) {
        count(VisualUpdateCategory::PASSED);
      } else {
        std::fprintf(stderr, "Quorlis WARN: Visual update stats logic bug? 3\n");
        count(VisualUpdateCategory::OTHER);
      }
    }

    // Zero or a negative value switches either limit off. Only triangulated tracks count as
    // attempts; known ones do not.
    if ((p.maxSuccessfulVisualUpdates > 0 && counts.accepted >= p.maxSuccessfulVisualUpdates) ||
        (p.maxTriangulationAttempts > 0 && attempts >= p.maxTriangulationAttempts)) {
      break;
    }
    if (t.cameraIndex[0] == 0 && (known || triangulationStatus == 0)) out.push_back(entry);
  }

  // The rows still waiting must go in before the covariance is made symmetric and the call ends.
  if (!perTrack) flushStack();
  if (adaptiveThreshold_ && counts.tested > 0) {
    // Feeds back the number of tested tracks that were not accepted. Tracks without parallax are
    // absent from both counters, so a device at rest does not shift the threshold.
    adaptiveThreshold_->update(static_cast<float>(counts.tested - counts.accepted));
  }
  // Bounds the memory of the set. Forgotten tracks simply get another try.
  if (rejectedTracks_.size() > 1000) rejectedTracks_.clear();
  filter.symmetrizeCovariance();
  closeStatistics();
}

void VisualUpdateImpl::closeStatistics() {
  if (!statsEnabled_) return;
  statsTotalCandidates_ += statsCandidates_;
  int sum = 0;
  for (int k = 0; k < statsCategoryCount_; ++k) {
    statsTotals_.at(k) += statsCounts_.at(k);
    sum += statsCounts_.at(k);
  }
  // Candidates that were looked at but left the loop uncounted go to OTHER: with 30 candidates and
  // 26 counted, it receives 4.
  const int rest = std::max(0, statsCandidates_ - sum);
  const int other = static_cast<int>(VisualUpdateCategory::OTHER);
  statsCounts_.at(other) += rest;
  statsTotals_.at(other) += rest;
  statsCandidates_ = 0;
  for (auto& entry : statsCounts_) entry.second = 0;
}

}  // namespace odometry
