/*
 * Fills an Output record from the filter's state. The filter itself is const here: with a
 * coordinate transformer, its state is loaded into the transformer's own filter and converted
 * there. fill does the pose, the trail, the optional interpolation and the status. fillFrameOutput
 * calls it first and then adds or overwrites what belongs to a processed frame. The feature
 * positions are moved to the SLAM frame last, once the list is complete.
 */
#include "odometry/core/internal/ekf_output_builder.h"

#include <cstddef>
#include <cstdint>

#include <Eigen/Geometry>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_odometry.h"
#include "odometry/core/internal/visual_frame_step.h"
#include "odometry/core/slam_bridge.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/visualization_sink.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/quantile_estimator.h"

namespace odometry {

EkfOutputBuilder::EkfOutputBuilder(OdometrySession& session, const Ekf& filter,
                                   const FrameTrail& frameTrail,
                                   CoordinateTransformer* coordinateTransformer,
                                   util::QuantileEstimator& frameRate)
    : session_(session),
      filter_(filter),
      frameTrail_(frameTrail),
      coordinateTransformer_(coordinateTransformer),
      frameRate_(frameRate),
      poseTrailPool_(createBackendPoseTrailPool()) {}

EkfOutputBuilder::~EkfOutputBuilder() = default;

// Works in a fixed order: pose and trail first, then the missing trail entries, then the
// interpolation, which reads those entries, and the status last. Since the converted pose and
// trail are already in the output by then, the interpolation runs in the output's frame and needs
// no conversion of its own.
void EkfOutputBuilder::fill(Output& o, bool interpolate, double t, bool waitsForSlam,
                            bool initialized) {
  const Parameters& parameters = session_.parameters;
  o.time = t;
  std::shared_ptr<PoseTrailList> trail;
  if (!coordinateTransformer_) {
    trail = poseTrailPool_->next();
    setOutputFromEkf(o, filter_, frameTrail_, trail, parameters);
  } else {
    CoordinateTransformer& transformer = *coordinateTransformer_;
    // The pose is read from the loaded copy and written back to it, so the odometry's filter keeps
    // its own frame. Loading again for each output also discards the pose written for the previous
    // one.
    transformer.loadFilter(filter_);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    transformer.convertPose(transformer.filter->position(), transformer.filter->orientation(),
                            position, orientation);
    transformer.filter->setPose(position, orientation, -1);
    trail = transformer.poseTrailPool->next();
    setOutputFromEkf(o, *transformer.filter, frameTrail_, trail, parameters);
  }

  // The count is cast before the subtraction, so an empty trail gives -1 and not a huge unsigned
  // number. With 5 frames d is 4, and entries 0 to 3 pair filter poses 0 to 3 with frames 1 to 4;
  // frame 0 gets no entry here.
  const int d = static_cast<int>(frameTrail_.frameCount()) - 1;
  if (d > 0 && o.poseTrailSize() < d) {
    for (int i = 0; i < d; ++i) {
      Eigen::Vector3d p = filter_.cameraPosePosition(i);
      Eigen::Vector4d q = filter_.cameraPoseOrientation(i);
      if (coordinateTransformer_) {
        util::checkConsistency(coordinateTransformer_->cameraTransformSet, 1903);
        // The copies keep the inputs of the conversion apart from p and q, which receive its
        // results.
        const Eigen::Vector3d p0 = p;
        const Eigen::Vector4d q0 = q;
        coordinateTransformer_->convertPose(p0, q0, p, q);
      }
      // A zero quaternion is left as it is, because dividing by its norm would turn it into NaN.
      if (q.norm() > 0.0) q /= q.norm();
      o.putPoseTrailEntry(i, frameTrail_.frameId(i + 1), p, q, frameTrail_.frameTimestamp(i + 1));
    }
  }

  if (o.poseTrailSize() > 0) {
    double filterTime = 0.0;
    // The call also writes filterTime, which both branches below depend on.
    util::checkConsistency(filter_.time(filterTime), 1904);
    if (interpolate && filterTime > t) {
      Eigen::Vector3d newerPosition = o.getPosition();
      Eigen::Vector4d newerOrientation = o.getOrientation();
      double newerTime = filterTime;
      // Walks back from the filter's pose until an entry lies before t, so the newer and older
      // poses enclose t. With the filter at 10.0 s, entries at 9.9 and 9.8 and t = 9.85, the
      // second entry stops the walk with w = 0.05 / 0.1 = 0.5. The divisor is positive, since
      // newerTime is never below t. If no entry is older than t, the filter's pose stays.
      for (int i = 0; i < o.poseTrailSize(); ++i) {
        const double ti = o.poseTrailTime(i);
        if (ti < t) {
          const double w = (t - ti) / (newerTime - ti);
          const Eigen::Vector3d olderPosition = o.poseTrailPosition(i);
          const Eigen::Vector4d olderOrientation = o.poseTrailOrientation(i);
          o.setPosition(olderPosition + w * (newerPosition - olderPosition));
          const Eigen::Quaterniond qa(olderOrientation(0), olderOrientation(1), olderOrientation(2),
                                      olderOrientation(3));
          const Eigen::Quaterniond qb(newerOrientation(0), newerOrientation(1), newerOrientation(2),
                                      newerOrientation(3));
          // Spherical interpolation keeps the result a unit quaternion, which a linear blend of
          // the components would not.
          const Eigen::Quaterniond q = qa.slerp(w, qb);
          o.setOrientation(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
          o.angularVelocity =
              angularVelocityBetween(olderOrientation, newerOrientation, newerTime - ti);
          break;
        }
        newerPosition = o.poseTrailPosition(i);
        newerOrientation = o.poseTrailOrientation(i);
        newerTime = ti;
      }
    } else if (o.poseTrailSize() > 1) {
      o.angularVelocity = angularVelocityBetween(o.poseTrailOrientation(1), o.getOrientation(),
                                                 filterTime - o.poseTrailTime(1));
    }
  }

  TrackingStatus& status = *session_.trackingStatus;
  int s = status.outputStatus();
  o.trackingQuality = status.updateQuality();
  const int tracking = static_cast<int>(OutputStatus::TRACKING);
  // Waiting for SLAM overrides both the parameter and the initialized flag. In either branch only
  // a tracking status is lowered; other statuses pass unchanged.
  if (waitsForSlam) {
    if (s == tracking) s = static_cast<int>(OutputStatus::TRACKING_UNINITIALIZED);
  } else if (s == tracking && parameters.odometry.reportUninitializedTracking && !initialized) {
    s = static_cast<int>(OutputStatus::TRACKING_UNINITIALIZED);
  }
  o.status = s;
  // A default for outputs that belong to no frame; fillFrameOutput replaces it after its call to
  // fill.
  o.stationaryVisual = false;
  o.stationaryImu = filter_.isStationary();
  o.initialized = initialized;
}

void EkfOutputBuilder::fillFrameOutput(Output& output, const SyncedSample& sample,
                                       const EnuOrigin& origin, const VisualFrameStep& frameStep,
                                       const SlamBridge* bridge, bool waitsForSlam,
                                       bool initialized) {
  const tracker::FrameSet& frameSet = *sample.frameSet;
  const double t = sample.imu.time;
  VisualizationSink* sink = session_.sink();
  output.tag = frameSet.number;
  output.hasAboveGroundLevel = false;
  output.aboveGroundLevelMeters = 0.0;
  fill(output, false, t, waitsForSlam, initialized);
  if (origin.set) {
    output.hasEnuReference = true;
    output.enuReference = origin.frame;
  }
  if (output.poseTrailSize() >= 1) {
    // Runs after fill has read the status, so whatever this trail changes there cannot show in
    // this output, only in later ones.
    session_.trackingStatus->updatePoseTrail(*output.poseTrail, frameSet, frameTrail_.spanSeconds(),
                                             frameRate_.quantile());
  }
  if (!session_.parameters.odometry.useTriggerOutputGenerator && sink != nullptr) {
    sink->addOutputMotion(output.angularVelocity, output.acceleration);
  }
  output.stationaryVisual = frameStep.trackingResult().stationaryLong;
  output.stationaryImu = filter_.isStationary();
  std::shared_ptr<OutputFeatureList> features = session_.pointCloudPool->next();
  // The list comes from a pool and is appended to below, so anything left in it from earlier use
  // must go first.
  features->clear();
  output.features = features;
  if (!bridge) {
    *features = frameStep.visualPoints();
  } else {
    collectSlamFeatures(*bridge, frameStep.visualPoints(), *features);
    output.mesh = bridge->latestMesh();
  }
  if (sink != nullptr) {
    sink->addOdometryPose(output.time, output.getPosition(), output.getOrientation());
  }
}

// Requires a coordinate transformer, which is dereferenced without a test, so a bridge may be
// passed to fillFrameOutput only when one was given to the constructor.
void EkfOutputBuilder::collectSlamFeatures(const SlamBridge& bridge,
                                           const OutputFeatureList& visualPoints,
                                           OutputFeatureList& features) const {
  const TrackToSlamPoint& table = bridge.trackToSlamPoint();
  for (const SlamPoint& point : bridge.slamPoints()) {
    float pixel[2] = {-1.0f, -1.0f};
    std::size_t frame = 0;
    int camera = 0;
    // A point whose observation was found in a camera other than 0 is left out. A point without an
    // observation is still listed.
    if (frameTrail_.findFirstFrameObservation(point.trackId, pixel, frame, camera) && camera != 0) {
      continue;
    }
    OutputFeature feature;
    // A point without a track gets its negated id, so it cannot be taken for a track: trackId -1
    // with id 42 gives -42.
    feature.id = point.trackId >= 0 ? point.trackId : -point.id;
    feature.code = static_cast<std::int32_t>(OutputFeatureCode::SLAM_MAP_POINT);
    feature.pixelX = pixel[0];
    feature.pixelY = pixel[1];
    feature.position = point.position;
    features.push_back(feature);
  }
  for (const OutputFeature& feature : visualPoints) {
    // A track that SLAM has a point for is skipped, so it is not listed a second time with the
    // filter's position.
    if (!table.contains(feature.id)) features.push_back(feature);
  }
  const Eigen::Matrix4d& B = coordinateTransformer_->odometryToSlam;
  // Applies to map points and visual points alike, so both must be in the same frame up to here.
  // With no rotation and a translation of (1, 0, 0), (2, 3, 4) becomes (3, 3, 4).
  for (OutputFeature& feature : features) {
    feature.position = B.topLeftCorner<3, 3>() * feature.position + B.topRightCorner<3, 1>();
  }
}

}  // namespace odometry
