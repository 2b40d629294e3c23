#include "slam/building/track_module.h"

#include "parameters/parameters.h"
#include "slam/backend/track_association_module.h"
#include "slam/building/keypoint_queries.h"
#include "slam/building/map_point_triangulator.h"
#include "slam/building/view_angle_selector.h"
#include "slam/frames/frame_set_access.h"
#include "slam/map/debug_sink.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tracker/descriptors/descriptor_extractor.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace slam {
namespace {

// Debug image channels of the module.
enum DebugChannel : std::int32_t {
  EXTRACTOR_CHANNEL = 0,
  MATCHER_CHANNEL = 1,
  TRIANGULATOR_CHANNEL = 2,
  SELECTOR_CHANNEL = 3,
};

const cv::Mat& matOf(const util::Bitmap* bitmap) {
  static const cv::Mat none;
  return bitmap != nullptr ? bitmap->getMatConst() : none;
}

class TrackModuleImpl : public TrackModule {
 public:
  TrackModuleImpl(std::int32_t* nextMapPointId, const tracker::FrameSet& frameSet,
                  const odometry::Parameters& parameters, DebugSink* debugSink)
      : parameters_(&parameters),
        debugSink_(debugSink),
        extractorFactory_(tracker::DescriptorExtractor::create(parameters)),
        viewAngleSelector_(ViewAngleSelector::create(parameters)),
        covisibility_(MapQueries::create()) {
    // Frames that carry their own keypoints with descriptors: the track association does the
    // whole step.
    if (frameSet.hasDescriptorFrames()) {
      trackAssociation_ = TrackAssociationModule::create(nextMapPointId, parameters);
      return;
    }
    frameSet.selectInputFrames(frames_);
    stereo_ = frames_.size() == 2;
    trackMatcher_ = TrackKeypointMatcher::create(stereo_, parameters.slam);

    const std::uint32_t keypointCount = parameters.slam.slamKeypointCount;
    if (keypointCount == 0) return;
    int width = 0;
    int height = 0;
    if (const util::Bitmap* image = bitmapDataAt(frameSet, 0, frames_)) {
      width = image->getMatConst().cols;
      height = image->getMatConst().rows;
    } else {
      const tracker::CameraFrame* first = frames_.at(0);
      width = first->width();
      height = first->height();
    }
    triangulator_ = MapPointTriangulator::create(frameSet, nextMapPointId, parameters);
    keypointExtractor_ = extractorFactory_->createInstance(
        width, height, static_cast<int>(keypointCount), parameters, 0.0f);
  }

  std::int64_t process(float focalLength, SlamMap& map, const KeyFrame& keyFrame,
                       const KeyFrame* previousKeyFrame, const tracker::FrameSet& frameSet,
                       const std::vector<tracker::Feature>* tracks, const CameraRecord& camera,
                       std::int32_t secondCameraId, TrackMapPoints& trackToMapPoint,
                       TrackMapPoints& mapPointToTrack, const util::Transform& relativePose,
                       bool mergeIntoNew, bool allCameras) override {
    if (trackAssociation_ != nullptr) {
      return trackAssociation_->update(map, keyFrame, previousKeyFrame != nullptr, relativePose,
                                       trackToMapPoint, mapPointToTrack, frameSet)
                 ? 1
                 : 0;
    }
    const odometry::SlamParameters& slam = parameters_->slam;
    if (slam.slamKeypointCount == 0 || keypointExtractor_ == nullptr) return 0;
    const util::Bitmap* image0 = bitmapDataAt(frameSet, 0, frames_);
    // Features without images give nothing to extract.
    if (image0 == nullptr) return 0;
    const std::size_t selected = selectedFrameCount(frameSet, frames_);

    const std::uint32_t cameraId = static_cast<std::uint32_t>(camera.id);
    keypointExtractor_->detectAndDescribe(
        image0->getMatConst(), map.addDescriptorIndex(keyFrame.id).findOrInsert(cameraId), nullptr);
    tracker::KeypointDescriptors& keypoints = map.descriptorIndex(keyFrame.id).at(cameraId);
    if (wants(MATCHER_CHANNEL)) {
      debugSink_->publishImage(
          MATCHER_CHANNEL, extractorFactory_->matcher().debugImage(
                               image0->getMatConst(), map.descriptorIndex(keyFrame.id), cameraId));
    }
    if (wants(EXTRACTOR_CHANNEL)) {
      debugSink_->publishImage(EXTRACTOR_CHANNEL, keypointExtractor_->debugImage());
    }

    const bool previousDescribed =
        previousKeyFrame != nullptr && map.hasDescriptorIndex(previousKeyFrame->id);
    if (!stereo_ || selected <= 1) {
      keypointMapPoints_.clear();
      if (tracks != nullptr) {
        trackMatcher_->match(map, frameSet, *tracks, keypoints, keypointMapPoints_, keyFrame,
                             trackToMapPoint);
      }
      std::int64_t total = associateWithLocalMap(map, keyFrame, camera);
      publishSelectorImage(*image0);
      if (previousDescribed) {
        total += triangulateWithPrevious(map, keyFrame, *previousKeyFrame, camera, relativePose,
                                         focalLength, *image0, nullptr);
      }
      return total;
    }

    const CameraRecord& camera2 = map.camera(secondCameraId);
    std::int64_t total =
        triangulator_->triangulateStereo(map, frameSet, camera, camera2, keypoints, focalLength,
                                         stereoKeypoints_, keypointMapPoints_, keyFrame);
    const util::Bitmap* image1 = bitmapDataAt(frameSet, 1, frames_);
    if (wants(TRIANGULATOR_CHANNEL)) {
      debugSink_->publishImage(TRIANGULATOR_CHANNEL,
                               triangulator_->debugImage(image0->getMatConst(), matOf(image1)));
    }
    if (tracks != nullptr) {
      trackMatcher_->match(map, frameSet, *tracks, keypoints, keypointMapPoints_, keyFrame,
                           trackToMapPoint);
    }
    keypoints.copyFrom(stereoKeypoints_);
    if (previousKeyFrame != nullptr) {
      if (previousDescribed && slam.stereoLocalMapAssociation) {
        total += associateWithLocalMap(map, keyFrame, camera);
      }
      if (previousDescribed && slam.stereoPreviousKeyFrameTriangulation) {
        total += triangulateWithPrevious(map, keyFrame, *previousKeyFrame, camera, relativePose,
                                         focalLength, *image0, image1);
      }
    }
    for (const auto& entry : map.cameras()) {
      const CameraRecord& fused = entry.second;
      if (allCameras || fused.id == camera.id) {
        total += fuse(map, keyFrame, fused, mergeIntoNew);
        publishSelectorImage(*image0);
      }
    }
    return total;
  }

  bool isTrackedMapPoint(std::int32_t mapPointId) const override {
    return viewAngleSelector_->isTrackedMapPoint(mapPointId);
  }

 private:
  bool wants(DebugChannel channel) const {
    return debugSink_ != nullptr && debugSink_->wants(channel);
  }

  void publishSelectorImage(const util::Bitmap& image) {
    if (wants(SELECTOR_CHANNEL)) {
      debugSink_->publishImage(SELECTOR_CHANNEL,
                               viewAngleSelector_->debugImage(image.getMatConst()));
    }
  }

  std::int64_t triangulateWithPrevious(SlamMap& map, const KeyFrame& keyFrame,
                                       const KeyFrame& previousKeyFrame, const CameraRecord& camera,
                                       const util::Transform& relativePose, float focalLength,
                                       const util::Bitmap& image0, const util::Bitmap* image1) {
    const std::uint32_t cameraId = static_cast<std::uint32_t>(camera.id);
    const std::int64_t made = triangulator_->triangulateWithPrevious(
        map, camera, previousKeyFrame.id, keyFrame.id,
        map.descriptorIndex(previousKeyFrame.id).at(cameraId),
        map.descriptorIndex(keyFrame.id).at(cameraId), relativePose, focalLength);
    if (made > 0 && wants(TRIANGULATOR_CHANNEL)) {
      debugSink_->publishImage(TRIANGULATOR_CHANNEL,
                               triangulator_->debugImage(image0.getMatConst(), matOf(image1)));
    }
    return made;
  }

  // The map points of the key frames that share a map point with the key frame's predecessor (or
  // the key frame itself without one), the predecessor's own included.
  void collectCandidates(SlamMap& map, const KeyFrame& keyFrame) {
    const KeyFrame& parent = keyFrame.previous != nullptr ? *keyFrame.previous : keyFrame;
    candidates_.clear();
    covisibility_->covisibleMapPoints(
        map, parent, [this](std::int32_t id) { candidates_.push_back(id); }, &parent != &keyFrame,
        1);
  }

  ViewAngleSelector::Filter notObservedBy(const SlamMap& map, const KeyFrame& keyFrame) const {
    return [&map, &keyFrame](const MapPoint& mapPoint) {
      return !map.hasObservation(keyFrame.id, mapPoint.id);
    };
  }

  // Ties the key frame's free keypoints to map points of the local map; keypoints that got one
  // leave the key frame's set.
  std::int64_t associateWithLocalMap(SlamMap& map, const KeyFrame& keyFrame,
                                     const CameraRecord& camera) {
    tracker::KeypointDescriptors& keypoints =
        map.descriptorIndex(keyFrame.id).at(static_cast<std::uint32_t>(camera.id));
    keypointQueries_.build(keypoints);
    associated_.assign(keypoints.size(), false);
    collectCandidates(map, keyFrame);
    viewAngleSelector_->match(map, keyFrame, camera, candidates_, keypointQueries_.queries(),
                              notObservedBy(map, keyFrame), true, matches_);

    for (const DescriptorMatch& match : matches_) {
      const DescriptorQuery& query = keypointQueries_.queries()[match.query];
      Eigen::Vector2f measurement;
      if (camera.model == nullptr ||
          !camera.model->pixelToModel(Eigen::Vector2f(query.x, query.y), measurement)) {
        continue;
      }
      Observation& observation = map.addObservation(keyFrame.id, match.mapPointId);
      observation.entries.push_back({camera.id, measurement.x(), measurement.y()});
      observation.distance = -1.0f;
      observation.distanceFixed = false;
      associated_[keypointQueries_.keypointOf(match.query)] = true;
    }

    freeKeypoints_.clear();
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
      if (!associated_[i]) freeKeypoints_.appendFrom(keypoints, i);
    }
    keypoints.copyFrom(freeKeypoints_);
    return static_cast<std::int64_t>(matches_.size());
  }

  // Fuses the map points that the key frame alone observes through `camera` with older map points
  // of the same appearance. Returns the number of fusions.
  std::int64_t fuse(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                    bool mergeIntoNew) {
    queries_.clear();
    for (const Observation& observation : map.observationsOf(keyFrame.id)) {
      const ObservationEntry& entry = observation.entries.front();
      Eigen::Vector2f pixel;
      if (entry.cameraId != camera.id || camera.model == nullptr ||
          !camera.model->modelToPixel(Eigen::Vector2f(entry.x, entry.y), pixel) ||
          map.observerCount(observation.mapPointId) > 1) {
        continue;
      }
      for (const DescriptorView descriptor : map.descriptors(observation.mapPointId)) {
        queries_.push_back({pixel.x(), pixel.y(), observation.mapPointId, descriptor});
      }
    }
    if (queries_.empty()) return 0;
    collectCandidates(map, keyFrame);
    viewAngleSelector_->match(map, keyFrame, camera, candidates_, queries_,
                              notObservedBy(map, keyFrame), true, matches_);

    std::int64_t fusions = 0;
    for (const DescriptorMatch& match : matches_) {
      const std::int32_t fresh = queries_[match.query].id;
      const Observation* own = map.findObservation(keyFrame.id, fresh);
      if (own == nullptr || own->mapPointId == match.mapPointId) continue;
      const std::int32_t older = match.mapPointId;
      if (mergeIntoNew) {
        // The fresh point takes the older one's place under its own id.
        map.mapPoint(fresh).position = map.mapPoint(older).position;
        observers_.assign(map.observers(older).begin(), map.observers(older).end());
        for (const std::int32_t observer : observers_) {
          Observation moved = map.observation(observer, older);
          moved.mapPointId = fresh;
          map.addObservation(observer, fresh) = moved;
        }
        map.removeMapPoint(older);
      } else {
        Observation moved = *own;
        moved.mapPointId = older;
        map.addObservation(keyFrame.id, older) = moved;
        map.removeObservation(keyFrame.id, fresh);
      }
      ++fusions;
    }
    return fusions;
  }

  const odometry::Parameters* parameters_;
  DebugSink* debugSink_;
  bool stereo_ = false;
  std::unique_ptr<tracker::DescriptorExtractor> extractorFactory_;
  std::unique_ptr<ViewAngleSelector> viewAngleSelector_;
  std::unique_ptr<tracker::DescriptorComputer> keypointExtractor_;
  std::unique_ptr<MapQueries> covisibility_;
  std::unique_ptr<MapPointTriangulator> triangulator_;
  // Set only with the positional camera layout; it then takes over `process`.
  std::unique_ptr<TrackAssociationModule> trackAssociation_;
  std::unique_ptr<TrackKeypointMatcher> trackMatcher_;
  std::vector<tracker::CameraFrame*> frames_;
  std::vector<std::int32_t> candidates_;
  std::vector<std::int32_t> keypointMapPoints_;
  tracker::KeypointDescriptors stereoKeypoints_;
  tracker::KeypointDescriptors freeKeypoints_;
  KeypointQueries keypointQueries_;
  std::vector<DescriptorQuery> queries_;
  std::vector<bool> associated_;
  std::vector<DescriptorMatch> matches_;
  std::vector<std::int32_t> observers_;
};

}  // namespace

std::unique_ptr<TrackModule> TrackModule::create(std::int32_t* nextMapPointId,
                                                 const tracker::FrameSet& frameSet,
                                                 const odometry::Parameters& parameters,
                                                 DebugSink* debugSink) {
  return std::make_unique<TrackModuleImpl>(nextMapPointId, frameSet, parameters, debugSink);
}

}  // namespace slam
