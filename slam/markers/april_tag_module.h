#ifndef QUORLIS_SLAM_MARKERS_APRIL_TAG_MODULE_H
#define QUORLIS_SLAM_MARKERS_APRIL_TAG_MODULE_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include <Eigen/Core>

#include "slam/files/april_tag_definitions.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class SlamMap;

// One marker seen in one image.
struct AprilTagImageDetection {
  std::int32_t tagId = 0;
  // The camera (and selected frame) that saw it.
  std::int32_t cameraIndex = 0;
  // Camera to tag; the identity unless `hasPose`.
  util::Transform tagPose = util::Transform::identity();
  // Corners 0 to 3 in the library's order, in the camera model's image coordinates (normalised
  // for models on a tracker camera, pixels for the plain models). The library's pixel centres lie
  // at half-integers; its corners are moved onto the engine's pixels (centres at whole numbers).
  std::array<Eigen::Vector2f, 4> corners{};
  bool hasDepths = false;
  // Distances from the camera of the corners, valid when `hasDepths`.
  std::array<float, 4> depths{};
  // All four corners passed the check after the refinement.
  bool verified = false;
  // The marker is defined and `tagPose` comes from the pose estimate.
  bool hasPose = false;
  // The marker centre in the camera model's image coordinates.
  Eigen::Vector2f center = Eigen::Vector2f::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The detections of one image by ascending tag id, at most one per tag.
using AprilTagDetectionTable = std::map<std::int32_t, AprilTagImageDetection>;

// Corner k (0 to 3) of a marker in its own frame: (-s/2, s/2), (s/2, s/2), (s/2, -s/2),
// (-s/2, -s/2) with z = 0, s the definition's size; the library's corner k sees corner k. Any
// other k throws "Quorlis error: AprilTag: invalid corner id: <k>".
Eigen::Vector3d cornerInTagFrame(const AprilTagDefinition& definition, int k);

// Finds AprilTag markers in the images of a key frame with the AprilTag library, estimates each
// defined marker's pose relative to its camera, refines and checks that pose by a small bundle
// adjustment against the marker's four corners, and (with aprilTagStoreDetections) records the
// markers and the key frame's detections in the map.
//
// Markers are defined by the file at aprilTagPath (read once, at creation), or else the first
// marker detected defines itself: its id is aprilTagSelfDefiningId (-1: the detected id), its size
// aprilTagSize, its tag-to-world rotation turns the tag's z axis to world y and its y axis to
// world -z (a marker upright on a wall, facing the world's -y side), at the world origin. The
// family is the file's (all its markers must share one) or aprilTagFamily.
//
// The images come from the frame set's selection: with useStereo off, or a frame set that has
// one selected frame and no stereo pair, camera 0 alone; a stereo pair without tracker images
// reads the pair's depth at the corners of camera 0; two tracker images whose second has no
// pixels of its own (a depth view) likewise; two tracker images with pixels, or two selected
// frames without a stereo pair, give a detection per camera, refined together where both cameras
// see a marker (with aprilTagStereoAgreement a marker counts as verified only when both do).
//
// Settings (read from a copy of the parameters made at creation): aprilTagsEnabled,
// aprilTagPath, aprilTagSize, aprilTagSelfDefiningId, aprilTagFamily, aprilTagCornerThreshold
// (normalised image units), aprilTagStereoAgreement, aprilTagStoreDetections, the tracker's
// useStereo. Errors are std::runtime_error "Quorlis error: ..." (texts with each operation); a
// duplicate tag in one image is a warning on standard error. One thread at a time.
class AprilTagModule {
 public:
  // Which detection table of the last key frame.
  enum class Table { CAMERA_0, CAMERA_1, ONE_CAMERA };

  // With aprilTagsEnabled off the module is inert: it detects and stores nothing. Otherwise it
  // reads the definition file (its own errors, and "AprilTag: 0 markers defined in <path>!" or
  // "All AprilTags must have the same family!"), makes the family ("Unrecognized tag family name:
  // <name>.") and the detector (one thread, edge refinement on; "April tag: Unable to add family
  // to detector due to insufficient memory ..." when the library runs out of memory for the
  // family's decoder).
  static std::unique_ptr<AprilTagModule> create(const odometry::Parameters& parameters);
  virtual ~AprilTagModule() = default;

  // Detects, refines and stores the markers of the map's pending key frame, whose frame set this
  // is; the map's cameras must cover the frames used.
  virtual void processKeyFrame(const tracker::FrameSet& frameSet, SlamMap& map) = 0;
  // Fills `table` with the markers found in the image of selected frame n (std::out_of_range
  // past the selection), seen through the map's camera n. The first detection defines the marker
  // when nothing is defined yet ("Invalid aprilTagSize: <size>" unless aprilTagSize > 0).
  virtual void detect(const tracker::FrameSet& frameSet, SlamMap& map, std::size_t n,
                      AprilTagDetectionTable& table) = 0;

  // The tables of the last processed key frame.
  virtual const AprilTagDetectionTable& detections(Table table) const = 0;
  // The defined markers by id.
  virtual const std::map<std::int32_t, AprilTagDefinition>& definitions() const = 0;
};

}  // namespace slam

#endif
