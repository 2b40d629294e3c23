#ifndef QUORLIS_TESTS_SUPPORT_MARKER_SCENE_H
#define QUORLIS_TESTS_SUPPORT_MARKER_SCENE_H

// AprilTag markers (tag36h11, the library's layout) in a rendered scene, seen by the room rig
// (tests/support/room_rig.h, the IMU frame the left camera's), as the SLAM frame sets and map
// cameras of a key frame, with the marker definition file that holds the true poses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tests/support/scene_renderer.h"

namespace odometry {
struct Parameters;
}

namespace slam {
class SlamMap;
}

namespace tracker {
class Camera;
class FrameSet;
}  // namespace tracker

namespace test_support {

struct PlacedMarker {
  std::int32_t id = 0;
  // The black square's edge (m).
  double size = 0.2;
  // The marker frame of aprilTagMarker (x along the columns, y down the rows, z into the
  // surface) in the world.
  Eigen::Isometry3d tagToWorld = Eigen::Isometry3d::Identity();
};

// A marker `distance` metres along the camera's ray through `pixel`, its face turned towards the
// camera and then tilted by `tiltDegrees` about an in-plane axis at `axisDegrees` from its x axis.
PlacedMarker markerInView(std::int32_t id, const tracker::Camera& camera,
                          const Eigen::Isometry3d& cameraToWorld, const Eigen::Vector2d& pixel,
                          double distance, double tiltDegrees, double axisDegrees,
                          double size = 0.2);

// How the frame set of a key frame carries the images.
enum class RigFrames {
  // The left image alone.
  LEFT,
  // Both images, a stereo pair.
  STEREO,
  // Both images, the left with its rendered depth.
  STEREO_WITH_DEPTH,
};

// Tracker images made elsewhere (by an image front end), set on a frame set over its frames'
// bitmaps: both with pixels; the first with a depth of 2 m everywhere and the second a depth view
// without pixels of its own; or the first alone.
enum class TrackerImages { BOTH, DEPTH_VIEW, FIRST_ONLY };
void addTrackerImages(tracker::FrameSet& frameSet, TrackerImages images);

class MarkerScene {
 public:
  // The markers painted into `scene`, in front of whatever it holds.
  MarkerScene(std::vector<PlacedMarker> markers, Scene scene);

  static std::shared_ptr<const tracker::Camera> rigCamera();

  // The frame set of the rig with the left camera at `leftToWorld`, rendered with `samples` x
  // `samples` rays per pixel.
  std::shared_ptr<tracker::FrameSet> frameSet(const Eigen::Isometry3d& leftToWorld, RigFrames frames,
                                              const odometry::Parameters& parameters,
                                              int samples = 3) const;
  // The right camera's pose for the left one's.
  static Eigen::Isometry3d rightToWorld(const Eigen::Isometry3d& leftToWorld);
  // Map cameras for the selected frames of the frame set, as the SLAM step makes them (tracker
  // models, extrinsics relative to camera 0).
  static void addMapCameras(slam::SlamMap& map, const tracker::FrameSet& frameSet,
                            const odometry::Parameters& parameters);

  // The JSON definition file of the markers with their true poses.
  void writeDefinitions(const std::string& path, const std::string& family = "tag36h11") const;

  const Scene& scene() const { return scene_; }
  const std::vector<PlacedMarker>& markers() const { return markers_; }
  const PlacedMarker& marker(std::int32_t id) const;

 private:
  std::vector<PlacedMarker> markers_;
  Scene scene_;
};

}  // namespace test_support

#endif
