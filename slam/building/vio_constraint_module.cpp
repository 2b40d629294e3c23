#include "slam/building/vio_constraint_module.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/building/track_module.h"
#include "slam/map/slam_map.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace slam {
namespace {

constexpr char kMissingTrailWarning[] =
    "Quorlis WARN: missing key frame in pose trail, skipping VIO constraint\n";

// A constraint's 18 uncertainty terms: the orientation spread, then the position covariance.
std::array<float, 18> uncertaintyOf(const Slam::TrailPose& pose) {
  std::array<float, 18> terms{};
  for (int i = 0; i < 9; ++i) {
    terms[i] = static_cast<float>(pose.orientationSpread(i % 3, i / 3));
    terms[9 + i] = static_cast<float>(pose.positionCovariance(i % 3, i / 3));
  }
  return terms;
}

bool observed(tracker::Feature::Status status) { return tracker::isValid(status); }

// Refuses a request that would put non-finite values into the map, before anything changes.
void checkRequest(const Slam::Input& request) {
  const auto refuse = [&request](const std::string& field) {
    util::fail("SLAM request of frame %d: %s is not finite", request.frameNumber, field.c_str());
  };
  if (request.frameSet == nullptr) {
    util::fail("SLAM request of frame %d has no frame set", request.frameNumber);
  }
  if (request.trailPoses.empty()) {
    util::fail("SLAM request of frame %d has no pose trail", request.frameNumber);
  }
  if (!request.trailPoses.front().cameraPose.allFinite()) refuse("the newest trail pose");
  if (!request.cameraMotion.linearVelocity.allFinite()) refuse("the velocity");
  if (!request.cameraMotion.angularVelocity.allFinite()) refuse("the angular velocity");
  for (const tracker::Feature& track : request.tracks) {
    for (int slot = 0; slot < 2; ++slot) {
      if (observed(track.status[slot]) &&
          !(std::isfinite(track.pixel[slot].x) && std::isfinite(track.pixel[slot].y))) {
        refuse("the pixel of track " + std::to_string(track.id));
      }
    }
    if (std::isnan(track.depth) || std::isinf(track.depth)) {
      refuse("the depth of track " + std::to_string(track.id));
    }
  }
}

class VioConstraintModuleImpl : public VioConstraintModule {
 public:
  VioConstraintModuleImpl(std::int32_t* nextMapPointId, const tracker::FrameSet& frameSet,
                          const odometry::Parameters& parameters, DebugSink* debugSink)
      : parameters_(&parameters), nextMapPointId_(nextMapPointId) {
    if (!frameSet.hasDescriptorFrames()) {
      trackModule_ = TrackModule::create(nextMapPointId, frameSet, parameters, debugSink);
    }
  }

  void addKeyFrame(SlamMap& map, const Slam::Input& request, bool noConstraint) override {
    checkRequest(request);
    const odometry::SlamParameters& slam = parameters_->slam;
    const std::vector<Slam::TrailPose>& trail = request.trailPoses;
    const util::Transform odometryPose =
        util::Transform::inverse(util::Transform::fromMatrix(trail.front().cameraPose));

    const std::int32_t id = nextKeyFrameId_++;
    KeyFrame& keyFrame = *map.beginKeyFrame(id);
    keyFrame.frameNumber = request.frameNumber;
    keyFrame.time = request.frameSet->time;
    keyFrame.previous = nullptr;
    if (slam.useAbsolutePosePrior && request.globalPoseMatch.valid) {
      map.appendPoseSource(id)->initFrom(sampleOf(request.globalPoseMatch));
    }
    lastOdometryPose_ = odometryPose;
    keyFrame.odometryPose = util::Transform::compose(odometryCorrection_, odometryPose);
    util::Transform pose = keyFrame.odometryPose;
    if (!slam.noOdometryPosePrior) map.appendPoseSource(id)->initKind3();

    util::Transform trailMotion = util::Transform::identity();
    bool constrained = false;
    if (map.keyFrameCount() > 0 && !noConstraint) {
      const KeyFrame& previous = map.keyFramesReversed().begin()->second;
      map.setPreviousKeyFrame(id, previous.id);
      std::size_t i = 0;
      while (i < trail.size() && trail[i].frameNumber != lastTrailFrameId_) ++i;
      if (i == trail.size()) {
        std::fputs(kMissingTrailWarning, stderr);
      } else {
        trailMotion =
            util::Transform::fromMatrix(trail.front().cameraPose * trail[i].cameraPose.inverse());
        const util::Transform motion = util::Transform::compose(trailMotion, carriedMotion_);
        std::array<float, 18> noise{};
        for (std::size_t e = 0; e < std::max<std::size_t>(i, 1); ++e) {
          const std::array<float, 18> terms = uncertaintyOf(trail[e]);
          for (std::size_t k = 0; k < noise.size(); ++k) noise[k] += terms[k];
        }
        pose = util::Transform::compose(previous.pose, util::Transform::inverse(motion));
        carriedMotion_ = motion;
        carriedNoise_ = noise;
        KeyFrameConstraint constraint;
        constraint.setRelativePose(motion, noise);
        KeyFrameConstraint::swap(map.addConstraint(previous.id, id), constraint);
        constrained = true;
      }
    }
    lastTrailFrameId_ = trail.front().frameNumber;
    if (slam.planarMotion) pose.translation.z() = 0.0;
    keyFrame.pose = pose;

    const tracker::FrameSet* frameSet = request.frameSet.get();
    frameSet->selectInputFrames(frames_);
    addCameras(map);
    addMotion(map, id, request);
    if (!slam.importTracks) return;
    importTracks(map, keyFrame, request);

    if (trackModule_ != nullptr && !frames_.empty()) {
      const KeyFrame* previous = noConstraint ? nullptr : keyFrame.previous;
      trackModule_->process(static_cast<float>(frames_[0]->camera->getFocalLength()), map, keyFrame,
                            previous, *frameSet, &request.tracks, map.camera(0), 1,
                            trackToMapPoint_, mapPointToTrack_,
                            constrained ? trailMotion : util::Transform::identity(), false, false);
    }
    forgetUnseenTracks();
  }

  void resetCarriedMotion() override {
    carriedMotion_ = util::Transform::identity();
    carriedNoise_.fill(0.0f);
  }

  void setNextKeyFrameId(std::int32_t id) override {
    util::checkConsistency(id > 0, 2301);
    util::checkConsistency(id >= nextKeyFrameId_, 2302);
    nextKeyFrameId_ = id;
  }

  void updateOdometryCorrection(const util::Transform& pose, bool jump) override {
    const util::Transform correction = util::yawCorrection(lastOdometryPose_, pose);
    if (jump) {
      odometryCorrection_ = correction;
      return;
    }
    const double alpha = parameters_->slam.odometryCorrectionSmoothing;
    odometryCorrection_ = util::Transform::make(
        (1.0 - alpha) * odometryCorrection_.translation + alpha * correction.translation,
        util::slerp(odometryCorrection_.rotation, alpha, correction.rotation));
  }

  bool isTrackedMapPoint(std::int32_t mapPointId) const override {
    return trackModule_ != nullptr && trackModule_->isTrackedMapPoint(mapPointId);
  }

  std::int32_t trackOfMapPoint(std::int32_t mapPointId) const override {
    const auto found = mapPointToTrack_.find(mapPointId);
    return found != mapPointToTrack_.end() ? found->second : -1;
  }

 private:
  static PoseSource::Sample sampleOf(const odometry::GlobalPoseMatch& match) {
    PoseSource::Sample sample;
    sample.time = match.time;
    sample.position = match.position;
    sample.positionCovariance = match.positionCovariance;
    sample.hasOrientation = match.hasOrientation;
    sample.orientation = match.orientation;
    sample.orientationCovariance = match.orientationCovariance;
    return sample;
  }

  // A map camera for every selected frame that has none, placed relative to frame 0's camera.
  void addCameras(SlamMap& map) {
    const Eigen::Matrix4d first = frames_.at(0)->imuToCamera();
    for (std::size_t n = 0; n < frames_.size(); ++n) {
      const std::int32_t cameraId = static_cast<std::int32_t>(n);
      if (map.hasCamera(cameraId)) continue;
      CameraRecord& record = map.addCamera(cameraId);
      record.model = cameraModelFromTracker(*parameters_, frames_[n]->camera);
      record.transform = util::Transform::fromMatrix(frames_[n]->imuToCamera() * first.inverse());
    }
  }

  void addMotion(SlamMap& map, std::int32_t id, const Slam::Input& request) {
    const tracker::CameraFrame& frame = *frames_.at(0);
    const double readout = frame.rollingShutter().shutterRollTimeSeconds;
    Eigen::Vector2f approximation = Eigen::Vector2f::Zero();
    if (parameters_->slam.motionRollingShutter && readout > 0.0) {
      approximation = map.camera(0).model->pinholeApproximation(frame.width(), frame.height());
    }
    KeyFrameMotion& motion = map.addMotion(id);
    motion.velocity = request.cameraMotion.linearVelocity;
    motion.angularVelocity = request.cameraMotion.angularVelocity;
    motion.scale = approximation.x();
    motion.timeScale = static_cast<float>(readout * approximation.y() / frame.height());
  }

  // The odometry's feature tracks as map points with the key frame's observations of them.
  void importTracks(SlamMap& map, const KeyFrame& keyFrame, const Slam::Input& request) {
    const bool secondSlot = parameters_->slam.useSecondTrackCamera;
    cameraPoses_.clear();
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      cameraPoses_.push_back(util::Transform::compose(
          keyFrame.pose,
          util::Transform::inverse(map.camera(static_cast<std::int32_t>(j)).transform)));
    }
    keyFramePoints_.clear();
    const tracker::TrackDescriptors& descriptors = request.descriptors;
    const bool described = request.tracks.size() == descriptors.entries.size();

    for (std::size_t t = 0; t < request.tracks.size(); ++t) {
      const tracker::Feature& track = request.tracks[t];
      if (!observed(track.status[0])) continue;
      Observation observation;
      bool placed = false;
      Eigen::Vector3d point = Eigen::Vector3d::Zero();
      for (int slot = 0; slot < (secondSlot ? 2 : 1); ++slot) {
        const std::int32_t cameraId = track.cameraIndex[slot];
        if (!observed(track.status[slot]) || cameraId < 0 ||
            static_cast<std::size_t>(cameraId) >= frames_.size()) {
          continue;
        }
        const Eigen::Vector2f pixel(track.pixel[slot].x, track.pixel[slot].y);
        Eigen::Vector2f measurement;
        const CameraRecord& camera = map.camera(cameraId);
        if (camera.model == nullptr || !camera.model->pixelToModel(pixel, measurement)) continue;
        observation.entries.push_back({cameraId, measurement.x(), measurement.y()});
        Eigen::Vector3d ray;
        if (slot == 0 && track.depth > 0.0f &&
            frames_[cameraId]->camera->pixelToRay(pixel.cast<double>(), ray)) {
          point = util::transformPoint(cameraPoses_[cameraId], ray * track.depth);
          placed = true;
        }
      }
      if (observation.entries.empty()) continue;
      observation.distance = track.depth;
      observation.distanceFixed =
          observed(track.status[1]) && track.depth > 0.0f ? !secondSlot : false;

      std::int32_t mapPointId = -1;
      const auto known = trackToMapPoint_.find(track.id);
      if (known != trackToMapPoint_.end()) {
        if (known->second != -1 && map.hasMapPoint(known->second)) {
          mapPointId = known->second;
        } else {
          mapPointToTrack_.erase(known->second);
        }
      }
      if (mapPointId == -1) mapPointId = (*nextMapPointId_)++;
      if (!keyFramePoints_.insert(mapPointId).second) continue;
      if (!map.hasMapPoint(mapPointId)) {
        if (!placed) continue;
        map.addMapPoint(mapPointId).position = point;
        trackToMapPoint_[track.id] = mapPointId;
        mapPointToTrack_[mapPointId] = track.id;
      }
      observation.mapPointId = mapPointId;
      map.addObservation(keyFrame.id, mapPointId) = observation;
      if (described)
        addTrackDescriptors(map, mapPointId, track, descriptors.entries[t], descriptors);
    }
  }

  void addTrackDescriptors(SlamMap& map, std::int32_t mapPointId, const tracker::Feature& track,
                           const tracker::TrackDescriptors::Entry& entry,
                           const tracker::TrackDescriptors& descriptors) {
    const bool present[2] = {entry.hasFirst, entry.hasSecond};
    const std::uint64_t index[2] = {entry.first, entry.second};
    for (int slot = 0; slot < 2; ++slot) {
      const std::int32_t cameraId = track.cameraIndex[slot];
      if (!observed(track.status[slot]) || !present[slot] || cameraId < 0 ||
          static_cast<std::size_t>(cameraId) >= frames_.size()) {
        continue;
      }
      const tracker::TrackDescriptors::Attributes& attributes =
          descriptors.attributes.at(index[slot]);
      const Eigen::Vector3d d =
          map.mapPoint(mapPointId).position - cameraPoses_[cameraId].translation;
      const float distance = static_cast<float>(d.norm());
      FeatureRecord feature;
      feature.viewDirection = distance > 0.0f ? Eigen::Vector3f(d.cast<float>() / distance)
                                              : Eigen::Vector3f(d.cast<float>());
      feature.logScale =
          std::log(distance / (attributes.scale *
                               static_cast<float>(frames_[cameraId]->camera->getFocalLength())));
      const std::uint8_t* row =
          descriptors.bytes.data() + index[slot] * descriptors.descriptorLength;
      map.addDescriptorFrom(mapPointId, DescriptorView(feature, row), descriptors.descriptorLength);
    }
  }

  // Only the tracks this key frame observed stay in the tables.
  void forgetUnseenTracks() {
    for (auto it = trackToMapPoint_.begin(); it != trackToMapPoint_.end();) {
      if (keyFramePoints_.contains(it->second)) {
        ++it;
        continue;
      }
      mapPointToTrack_.erase(it->second);
      trackToMapPoint_.erase(it++);
    }
  }

  const odometry::Parameters* parameters_;
  std::int32_t* nextMapPointId_;
  std::int32_t nextKeyFrameId_ = 1;
  std::unique_ptr<TrackModule> trackModule_;
  std::int32_t lastTrailFrameId_ = -1;
  util::Transform carriedMotion_ = util::Transform::identity();
  std::array<float, 18> carriedNoise_{};
  util::Transform odometryCorrection_ = util::Transform::identity();
  util::Transform lastOdometryPose_ = util::Transform::identity();
  TrackMapPoints trackToMapPoint_;
  TrackMapPoints mapPointToTrack_;
  absl::flat_hash_set<std::int32_t> keyFramePoints_;
  std::vector<tracker::CameraFrame*> frames_;
  std::vector<util::Transform> cameraPoses_;
};

}  // namespace

std::unique_ptr<VioConstraintModule> VioConstraintModule::create(
    std::int32_t* nextMapPointId, const tracker::FrameSet& frameSet,
    const odometry::Parameters& parameters, DebugSink* debugSink) {
  return std::make_unique<VioConstraintModuleImpl>(nextMapPointId, frameSet, parameters, debugSink);
}

}  // namespace slam
