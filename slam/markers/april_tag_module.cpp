/*
 * Finds AprilTags in a key frame's images, refines the pose of each marker of known size and
 * records the results in the map. For each frame set a path is chosen: one camera, one camera with
 * depth, or two cameras. Detection fills a table per camera, a small bundle adjustment in a
 * scratch map then improves the poses and checks the corners, and storing copies the tables to the
 * pending key frame. The tables, the frame list and the scratch map are members reused from call
 * to call, so one module cannot serve two calls at once.
 */
#include "slam/markers/april_tag_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/frames/frame_set_access.h"
#include "slam/map/slam_map.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace slam {
namespace {

// Bit errors the decoder corrects.
constexpr int kCorrectedBits = 2;
constexpr int kCornerCount = 4;
// The scratch map's one key frame, and its corners as map points 1 to 4.
constexpr std::int32_t kScratchKeyFrameId = 0;
// A pending key frame to store the detections under.
constexpr int kPendingKeyFrameCheck = 1502;
// A selected frame with a bitmap but no camera.
constexpr int kFrameCameraCheck = 1503;

// Each family of the library has its own create and destroy function, so the two are kept together
// and a family is freed by the partner of the function that made it.
struct FamilyKind {
  const char* name;
  apriltag_family_t* (*create)();
  void (*destroy)(apriltag_family_t*);
};

// The names are compared exactly, including case, with the family name from the settings or the
// definition file.
constexpr FamilyKind kFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// Carries the destroy function as data because the family is chosen at run time. The null default
// lets the owning pointer start empty; unique_ptr does not call its deleter for a null pointer.
struct FamilyDeleter {
  void (*destroy)(apriltag_family_t*) = nullptr;
  void operator()(apriltag_family_t* family) const { destroy(family); }
};

struct DetectorDeleter {
  void operator()(apriltag_detector_t* detector) const { apriltag_detector_destroy(detector); }
};

struct DetectionsDeleter {
  void operator()(zarray_t* detections) const { apriltag_detections_destroy(detections); }
};

// The library puts pixel centres at half-integers, the engine at whole numbers.
constexpr double kLibraryPixelCentre = 0.5;

// The marker that defines itself stands upright at the world origin: tag x to world x, tag y
// (down the tag) to world -z, tag z (into the surface) to world y.
util::Transform selfDefinedTagToWorld() {
  Eigen::Matrix3d rotation;
  // For a tag of size 0.2, corner 0 at (-0.1, 0.1, 0) lands at world (-0.1, 0, -0.1): the bottom
  // left of an upright marker.
  rotation << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  return util::Transform::make(Eigen::Vector3d::Zero(), Eigen::Quaterniond(rotation));
}

// A matrix of the library is one allocation (its elements are a flexible array member); the
// library keeps its matrix functions to itself, so the pose's matrices are freed here.
void releaseMatrix(matd_t* matrix) { std::free(matrix); }

// The library's pose (R, t) maps tag coordinates into camera coordinates.
util::Transform tagToCamera(const apriltag_pose_t& pose) {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation(row, column) = MATD_EL(pose.R, row, column);
    }
    translation[row] = MATD_EL(pose.t, row, 0);
  }
  // Normalized because a rotation matrix from a numerical estimate gives a quaternion that is only
  // nearly of unit length.
  return util::Transform::make(translation, Eigen::Quaterniond(rotation).normalized());
}

}  // namespace

// The order must match the order of the library's detected corners, since index k pairs the two
// everywhere below. With tag y pointing down, it starts at the bottom left and goes on to bottom
// right, top right and top left. A size of 0.2 puts corner 2 at (0.1, -0.1, 0).
Eigen::Vector3d cornerInTagFrame(const AprilTagDefinition& definition, int k) {
  const double half = 0.5 * static_cast<double>(definition.size);
  switch (k) {
    case 0:
      return {-half, half, 0.0};
    case 1:
      return {half, half, 0.0};
    case 2:
      return {half, -half, 0.0};
    case 3:
      return {-half, -half, 0.0};
    default:
      util::fail("AprilTag: invalid corner id: %d", k);
  }
}

namespace {

class AprilTagModuleImpl : public AprilTagModule {
 public:
  explicit AprilTagModuleImpl(const odometry::Parameters& parameters)
      : parameters_(parameters), twoCameraProcessing_(parameters.tracker.useStereo) {
    // Changed in the module's own copy, before the builder is created from it, so that the
    // caller's parameters stay as they are.
    parameters_.slam.baVisualOnly = true;
    builder_ = BaProblemBuilder::create(parameters_, BA_BUILDER_DEFAULT);
    const odometry::SlamParameters& slam = parameters_.slam;
    // With tags disabled the detector stays null, which is what processKeyFrame and detect test
    // before doing anything.
    if (!slam.aprilTagsEnabled) return;
    scratchMap_ = SlamMap::create();
    if (!slam.aprilTagPath.empty()) loadDefinitions(slam.aprilTagPath);
    // A family named by the definition file wins; the setting counts only when no file was loaded.
    // The name must be settled before createFamily, and the family must exist before
    // createDetector.
    if (familyName_.empty()) familyName_ = slam.aprilTagFamily;
    createFamily();
    createDetector();
  }

  // Runs one path from detection to storage. The tables that the chosen path does not use keep the
  // content of their last run.
  void processKeyFrame(const tracker::FrameSet& frameSet, SlamMap& map) override {
    if (detector_ == nullptr) return;
    switch (choosePath(frameSet)) {
      case Path::ONE_CAMERA:
        detect(frameSet, map, 0, detectionsMono_);
        refineDefined(detectionsMono_, map);
        store(map, {&detectionsMono_});
        break;
      case Path::DEPTH:
        detect(frameSet, map, 0, detectionsMono_);
        // The depths have to be in place before the refinement, which hands them to the solver as
        // observation distances.
        addCornerDepths(frameSet, map);
        refineDefined(detectionsMono_, map);
        store(map, {&detectionsMono_});
        break;
      case Path::TWO_CAMERAS:
        detect(frameSet, map, 0, detections0_);
        detect(frameSet, map, 1, detections1_);
        refineBothCameras(map);
        store(map, {&detections0_, &detections1_});
        break;
    }
  }

  // Fills the table with the tags of selected frame n, whose index is also the map's camera id.
  // Markers of known size get the library's pose estimate; the others keep only their image
  // corners and centre. When no marker is defined yet, the first detection triggers a definition.
  void detect(const tracker::FrameSet& frameSet, SlamMap& map, std::size_t n,
              AprilTagDetectionTable& table) override {
    table.clear();
    if (detector_ == nullptr) return;
    frameSet.selectInputFrames(frames_);
    static_cast<void>(frames_.at(n));
    const CameraRecord& camera = map.camera(static_cast<std::int32_t>(n));
    const util::Bitmap& bitmap = bitmapAt(frameSet, n, frames_);
    const std::shared_ptr<const tracker::Camera> trackerCamera = cameraAt(frameSet, n, frames_);
    util::checkConsistency(trackerCamera != nullptr, kFrameCameraCheck);
    // The intrinsics are read once per camera id and kept for the module's lifetime, so a later
    // change in the tracker camera's description has no effect here.
    auto cached = intrinsicsCache_.find(camera.id);
    if (cached == intrinsicsCache_.end()) {
      const tracker::CameraDescription description = trackerCamera->getDescription();
      cached = intrinsicsCache_
                   .emplace(camera.id,
                            std::array<double, 4>{description.focalLengthX,
                                                  description.focalLengthY,
                                                  description.principalPointX,
                                                  description.principalPointY})
                   .first;
    }
    const std::array<double, 4>& intrinsics = cached->second;
    const util::Transform cameraRotation = util::Transform::make(
        Eigen::Vector3d::Zero(), Eigen::Quaterniond(trackerCamera->getRotation()));

    const cv::Mat& pixels = bitmap.getMatConst();
    // Wraps the bitmap's pixels without copying them, so the bitmap must stay alive during
    // detection. The row stride is given in bytes, as rows may be padded. The cast is needed
    // because the library's image type has no const buffer.
    image_u8_t image{pixels.cols, pixels.rows, static_cast<std::int32_t>(pixels.step[0]),
                     const_cast<std::uint8_t*>(pixels.data)};
    // The library reports a thread failure through errno alone; without the reset, an EAGAIN left
    // by an earlier call would be taken for one.
    errno = 0;
    const std::unique_ptr<zarray_t, DetectionsDeleter> found(
        apriltag_detector_detect(detector_.get(), &image));
    if (errno == EAGAIN) {
      util::fail("April tag: Unable to create the %d threads requested.", detector_->nthreads);
    }

    for (int i = 0; i < zarray_size(found.get()); ++i) {
      // The array holds pointers, and the detections themselves are freed with it at the end of
      // this function. Whatever must last is therefore copied into the record.
      apriltag_detection_t* detection = nullptr;
      zarray_get(found.get(), i, &detection);
      if (definitions_.empty()) defineFirstMarker(detection->id);
      // The first usable detection of an id wins. One that toModel rejected never entered the
      // table, so a later one with the same id can still take its place.
      if (table.count(detection->id) != 0) {
        std::fprintf(stderr,
                     "Quorlis WARN: Detected AprilTag with id=%d multiple times in the same image!\n",
                     detection->id);
        continue;
      }
      AprilTagImageDetection record;
      // One corner or centre that cannot be converted drops the whole detection.
      if (!toModel(*camera.model, detection, record)) continue;
      record.tagId = detection->id;
      record.cameraIndex = static_cast<std::int32_t>(n);
      const auto definition = definitions_.find(detection->id);
      // Corners alone do not tell a small near tag from a large far one, so a pose is estimated
      // only where the definition supplies the size.
      if (definition != definitions_.end()) {
        // The detection is still in the library's pixel convention here, so the principal point is
        // moved to match: 320 is passed as 320.5.
        apriltag_detection_info_t info{detection,
                                       definition->second.size,
                                       intrinsics[0],
                                       intrinsics[1],
                                       intrinsics[2] + kLibraryPixelCentre,
                                       intrinsics[3] + kLibraryPixelCentre};
        apriltag_pose_t pose{};
        estimate_tag_pose(&info, &pose);
        const util::Transform tagToCameraPose = tagToCamera(pose);
        // The estimate allocates both matrices for the caller; they are released once their values
        // have been copied.
        releaseMatrix(pose.R);
        releaseMatrix(pose.t);
        // Stored in the opposite direction to the library's pose, from camera to tag, with the
        // tracker camera's rotation applied on the camera side.
        record.tagPose = util::Transform::inverse(tagToCameraPose) * cameraRotation;
        record.hasPose = true;
      }
      table.emplace(record.tagId, record);
    }
  }

  // Returns the live table, which the next detection into it overwrites. Results of the depth path
  // are in the one-camera table too.
  const AprilTagDetectionTable& detections(Table table) const override {
    switch (table) {
      case Table::CAMERA_0:
        return detections0_;
      case Table::CAMERA_1:
        return detections1_;
      case Table::ONE_CAMERA:
        break;
    }
    return detectionsMono_;
  }

  const std::map<std::int32_t, AprilTagDefinition>& definitions() const override {
    return definitions_;
  }

 private:
  enum class Path { ONE_CAMERA, TWO_CAMERAS, DEPTH };

  // Once a file is loaded the definitions are not empty, so no marker defines itself later. All
  // entries must share the first one's family because the detector is given a single family. If an
  // id occurs twice, its first definition stays.
  void loadDefinitions(const std::string& path) {
    std::vector<AprilTagDefinition> loaded;
    loadAprilTagDefinitions(loaded, path);
    if (loaded.empty()) util::fail("AprilTag: 0 markers defined in %s!", path.c_str());
    familyName_ = loaded.front().family;
    for (const AprilTagDefinition& definition : loaded) {
      definitions_.emplace(definition.id, definition);
      if (definition.family != familyName_) util::fail("All AprilTags must have the same family!");
    }
  }

  void createFamily() {
    for (const FamilyKind& kind : kFamilies) {
      if (familyName_ != kind.name) continue;
      family_ = std::unique_ptr<apriltag_family_t, FamilyDeleter>(kind.create(),
                                                                  FamilyDeleter{kind.destroy});
      return;
    }
    util::fail("Unrecognized tag family name: %s.", familyName_.c_str());
  }

  void createDetector() {
    detector_.reset(apriltag_detector_create());
    // Cleared for the same reason as before detection: running out of memory for the decoder table
    // shows only in errno.
    errno = 0;
    apriltag_detector_add_family_bits(detector_.get(), family_.get(), kCorrectedBits);
    if (errno == ENOMEM) {
      util::fail(
          "April tag: Unable to add family to detector due to insufficient memory to allocate "
          "the tag-family decoder with the default maximum hamming value of 2. Try choosing an "
          "alternative tag family.");
    }
    detector_->nthreads = 1;
    detector_->refine_edges = true;
    detector_->debug = false;
  }

  // Without the two-camera setting, one camera is used even if depth is available. Otherwise a
  // missing first image leaves the choice to the frame set's stereo pairs and frame count. With
  // both images present, a second one without a bitmap means depth, two bitmaps mean two cameras,
  // and a bitmap in the second only falls back to one camera.
  Path choosePath(const tracker::FrameSet& frameSet) {
    if (!twoCameraProcessing_) return Path::ONE_CAMERA;
    const std::array<std::shared_ptr<tracker::Image>, 2>& images = frameSet.images;
    if (images[0] == nullptr) {
      if (frameSet.hasStereoPair() || frameSet.hasSecondStereoPair()) return Path::DEPTH;
      // With fewer than two frames there is no second camera to detect in.
      return selectedFrameCount(frameSet, frames_) < 2 ? Path::ONE_CAMERA : Path::TWO_CAMERAS;
    }
    if (images[1] == nullptr) return Path::ONE_CAMERA;
    if (!images[1]->hasBitmap()) return Path::DEPTH;
    return images[0]->hasBitmap() ? Path::TWO_CAMERAS : Path::ONE_CAMERA;
  }

  // Defines the marker of the first detection when no marker is defined.
  void defineFirstMarker(std::int32_t detectedId) {
    const odometry::SlamParameters& slam = parameters_.slam;
    AprilTagDefinition definition;
    // With the setting at -1 and tag 17 detected first, marker 17 is defined. With the setting at
    // 5, marker 5 is defined instead, and tag 17 gets neither pose nor refinement.
    definition.id = slam.aprilTagSelfDefiningId == -1 ? detectedId : slam.aprilTagSelfDefiningId;
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    if (!(slam.aprilTagSize > 0.0f)) {
      util::fail("Invalid aprilTagSize: %f", static_cast<double>(slam.aprilTagSize));
    }
    definition.size = slam.aprilTagSize;
    definition.tagToWorld = selfDefinedTagToWorld();
    definitions_.emplace(definition.id, definition);
  }

  // Corners 0 to 3, then the centre, from the library's pixels into the model's image
  // coordinates; false when one fails.
  static bool toModel(const CameraModel& model, const apriltag_detection_t* detection,
                      AprilTagImageDetection& record) {
    // Moves from the library's pixel convention to the engine's: a corner at 100.5 becomes 100.0.
    const auto pixelOf = [](const double* point) {
      return Eigen::Vector2f(static_cast<float>(point[0] - kLibraryPixelCentre),
                             static_cast<float>(point[1] - kLibraryPixelCentre));
    };
    for (int k = 0; k < kCornerCount; ++k) {
      if (!model.pixelToModel(pixelOf(detection->p[k]), record.corners[k])) return false;
    }
    return model.pixelToModel(pixelOf(detection->c), record.center);
  }

  // The depth of the SLAM image at each corner of each camera-0 detection; a corner without
  // depth leaves its detection without depths.
  void addCornerDepths(const tracker::FrameSet& frameSet, SlamMap& map) {
    const SlamImage image = slamImage(frameSet, frames_);
    const CameraModel& model = *map.camera(0).model;
    for (auto& entry : detectionsMono_) {
      AprilTagImageDetection& detection = entry.second;
      // Assumed true until a corner fails. Depths already written for earlier corners then remain
      // in the record, so readers must check hasDepths first.
      detection.hasDepths = true;
      for (int k = 0; k < kCornerCount; ++k) {
        Eigen::Vector2f pixel;
        // The corners were converted to model coordinates during detection and have to go back to
        // pixels for the depth lookup. A failed conversion counts as depth 0, and the test below
        // rejects zero, negative and NaN alike.
        const float depth =
            model.modelToPixel(detection.corners[k], pixel) ? image.depthAt(pixel) : 0.0f;
        if (!(depth > 0.0f)) {
          detection.hasDepths = false;
          break;
        }
        detection.depths[k] = depth;
      }
    }
  }

  // Null for a marker without a definition. The pointer stays valid when more definitions are
  // added, since std::map does not move its elements.
  const AprilTagDefinition* definitionOf(std::int32_t tagId) const {
    const auto found = definitions_.find(tagId);
    return found != definitions_.end() ? &found->second : nullptr;
  }

  // Refines each detection from its own camera alone; undefined markers are passed over because
  // their corner positions are unknown.
  void refineDefined(AprilTagDetectionTable& table, SlamMap& map) {
    for (auto& entry : table) {
      const AprilTagDefinition* definition = definitionOf(entry.first);
      if (definition != nullptr) refine(*definition, entry.second, nullptr, map);
    }
  }

  // A marker seen by one camera only is not verified when both must agree.
  void refineBothCameras(SlamMap& map) {
    // The first loop handles every defined marker seen by camera 0, jointly with camera 1 where
    // both see it. The second takes those that only camera 1 sees, skipping shared ones so that
    // they are not refined twice.
    const bool agreement = parameters_.slam.aprilTagStereoAgreement;
    for (auto& entry : detections0_) {
      const AprilTagDefinition* definition = definitionOf(entry.first);
      if (definition == nullptr) continue;
      const auto second = detections1_.find(entry.first);
      if (second != detections1_.end()) {
        refine(*definition, entry.second, &second->second, map);
      } else {
        refine(*definition, entry.second, nullptr, map);
        // Has to follow refine, which may just have set the flag from this camera's own corner
        // check.
        if (agreement) entry.second.verified = false;
      }
    }
    for (auto& entry : detections1_) {
      const AprilTagDefinition* definition = definitionOf(entry.first);
      if (definition == nullptr || detections0_.count(entry.first) != 0) continue;
      refine(*definition, entry.second, nullptr, map);
      if (agreement) entry.second.verified = false;
    }
  }

  // Bundle adjustment of one key frame against the marker's four fixed corners, seen by the
  // first detection's camera and, when given, by the second's; then the corner check.
  void refine(const AprilTagDefinition& definition, AprilTagImageDetection& first,
              AprilTagImageDetection* second, SlamMap& map) {
    SlamMap& scratch = *scratchMap_;
    scratch.clear();
    // The cameras keep their ids in the scratch map, so the observations below can name them by
    // the same ids.
    for (const auto& entry : map.cameras()) entry.second.copyTo(scratch.addCamera(entry.first));
    const CameraRecord& firstCamera = map.camera(first.cameraIndex);
    const CameraRecord* secondCamera =
        second != nullptr ? &map.camera(second->cameraIndex) : nullptr;

    KeyFrame& keyFrame = scratch.addKeyFrame(kScratchKeyFrameId);
    // The scratch map's world is the tag's own frame, so the key-frame pose leads through the
    // camera into the tag. The detected pose is the solver's starting point, and the marker's
    // place in the real world plays no part.
    keyFrame.pose = first.tagPose * firstCamera.transform;
    for (int k = 0; k < kCornerCount; ++k) {
      const std::int32_t pointId = k + 1;
      scratch.addMapPoint(pointId).position = cornerInTagFrame(definition, k);
      Observation& observation = scratch.addObservation(kScratchKeyFrameId, pointId);
      observation.entries.push_back({firstCamera.id, first.corners[k].x(), first.corners[k].y()});
      if (second != nullptr) {
        observation.entries.push_back(
            {secondCamera->id, second->corners[k].x(), second->corners[k].y()});
      } else {
        // Depths are used only with a single camera. The flag goes along because the value may be
        // unset or left over from an incomplete set.
        observation.distance = first.depths[k];
        observation.distanceFixed = first.hasDepths;
      }
    }
    variables_.assign(scratch, nullptr);
    // With the corners fixed, the solver cannot move or resize the marker to fit the image; its
    // known size is what gives the pose its scale.
    for (const auto& entry : scratch.mapPoints()) {
      variables_.fixed.insert({VariableKind::MAP_POINT, entry.first});
    }
    // After a failed solve, both detections keep the pose and the verified flag they came with.
    if (builder_->solve(scratch, variables_) == BA_FAILED) return;

    const util::Transform solved = scratch.keyFrame(kScratchKeyFrameId, false).pose;
    // Undoes the composition that produced the starting pose, turning the solved key-frame pose
    // back into one for this camera. The second camera's pose comes from the same solution, so the
    // two are consistent with each other.
    first.tagPose = solved * util::Transform::inverse(firstCamera.transform);
    first.verified = cornersAgree(definition, first, *firstCamera.model);
    if (second == nullptr) return;
    second->tagPose = solved * util::Transform::inverse(secondCamera->transform);
    second->verified = cornersAgree(definition, *second, *secondCamera->model);
    // With agreement required, one camera failing the corner check takes the verification from
    // both.
    if (parameters_.slam.aprilTagStereoAgreement) {
      const bool both = first.verified && second->verified;
      first.verified = both;
      second->verified = both;
    }
  }

  // Every corner of the marker, placed by the detection's pose, projects within the threshold
  // of where the image shows it.
  bool cornersAgree(const AprilTagDefinition& definition, const AprilTagImageDetection& detection,
                    const CameraModel& model) const {
    const double threshold = parameters_.slam.aprilTagCornerThreshold;
    // Squared once so that no square root is needed per corner. The distance is measured after
    // division by depth, not in pixels. A threshold of 0.01 gives 0.0001: an offset of (0.006,
    // 0.006) has 0.000072 and passes, (0.008, 0.008) has 0.000128 and fails.
    const float limit = static_cast<float>(threshold * threshold);
    const util::Transform tagToCameraPose = util::Transform::inverse(detection.tagPose);
    for (int k = 0; k < kCornerCount; ++k) {
      const Eigen::Vector3d p =
          util::transformPoint(tagToCameraPose, cornerInTagFrame(definition, k));
      const Eigen::Vector2f projected(static_cast<float>(p.x() / p.z()),
                                      static_cast<float>(p.y() / p.z()));
      Eigen::Vector2d seen;
      if (!model.unproject(detection.corners[k], seen)) return false;
      if ((projected - seen.cast<float>()).squaredNorm() > limit) return false;
    }
    return true;
  }

  // With storing switched off, the detections stay available through detections(), and no pending
  // key frame is needed.
  void store(SlamMap& map, std::initializer_list<const AprilTagDetectionTable*> tables) {
    if (!parameters_.slam.aprilTagStoreDetections) return;
    const KeyFrame* keyFrame = map.pendingKeyFrame();
    util::checkConsistency(keyFrame != nullptr, kPendingKeyFrameCheck);
    for (const AprilTagDetectionTable* table : tables) storeDetections(keyFrame->id, map, *table);
  }

  void storeDetections(std::int32_t keyFrameId, SlamMap& map,
                       const AprilTagDetectionTable& table) const {
    for (const auto& entry : table) {
      const AprilTagImageDetection& detection = entry.second;
      const AprilTagDefinition* definition = definitionOf(detection.tagId);
      // A marker is set up at its first sighting only; later ones add detections and leave its
      // pose and corners alone. Without a definition it gets the identity pose and no corners.
      if (!map.hasMarker(detection.tagId)) {
        AprilTagMarker& marker = map.addMarker(detection.tagId);
        marker.corners.clear();
        if (definition != nullptr) {
          marker.tagToWorld = definition->tagToWorld;
          for (int k = 0; k < kCornerCount; ++k) {
            marker.corners.push_back(
                util::transformPoint(marker.tagToWorld, cornerInTagFrame(*definition, k)));
          }
        } else {
          marker.tagToWorld = util::Transform::identity();
        }
      }
      // Keyed by camera as well, so a tag seen by both cameras is recorded once for each.
      AprilTagDetection& stored =
          map.addDetection(keyFrameId, detection.tagId, detection.cameraIndex);
      stored.tagPose = detection.tagPose;
      stored.corners.assign(detection.corners.begin(), detection.corners.end());
      stored.hasDepths = detection.hasDepths;
      // Left empty unless all four corners have a depth, so an incomplete set never reaches the
      // map.
      stored.depths.clear();
      if (detection.hasDepths) {
        stored.depths.assign(detection.depths.begin(), detection.depths.end());
      }
      stored.verified = detection.verified;
      // A size of 0 marks a detection whose marker has no definition.
      stored.markerSize = definition != nullptr ? definition->size : 0.0f;
      stored.hasPose = detection.hasPose;
      stored.centerX = detection.center.x();
      stored.centerY = detection.center.y();
    }
  }

  // A copy that differs from the caller's parameters in baVisualOnly.
  odometry::Parameters parameters_;
  bool twoCameraProcessing_;
  std::unique_ptr<BaProblemBuilder> builder_;
  // Declared before the detector, and so destroyed after it: the detector refers to the family and
  // still uses it while being destroyed.
  std::unique_ptr<apriltag_family_t, FamilyDeleter> family_;
  std::unique_ptr<apriltag_detector_t, DetectorDeleter> detector_;
  std::map<std::int32_t, std::array<double, 4>> intrinsicsCache_;
  std::string familyName_;
  std::map<std::int32_t, AprilTagDefinition> definitions_;
  // The first two tables belong to the two-camera path; the third serves both the one-camera and
  // the depth path.
  AprilTagDetectionTable detections0_;
  AprilTagDetectionTable detections1_;
  AprilTagDetectionTable detectionsMono_;
  FrameList frames_;
  // Stays null when tags are disabled; refine is reached only with a detector, and by then the map
  // exists.
  std::unique_ptr<SlamMap> scratchMap_;
  BaProblemVariables variables_;
};

}  // namespace

// With tags enabled, an unknown family or an empty definition file already fails here, whereas an
// invalid tag size shows only when the first marker has to define itself.
std::unique_ptr<AprilTagModule> AprilTagModule::create(const odometry::Parameters& parameters) {
  return std::make_unique<AprilTagModuleImpl>(parameters);
}

}  // namespace slam
