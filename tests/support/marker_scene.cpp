/*
 * Renders markers at known poses and packs the views into the structures that the SLAM code reads.
 * Markers are placed relative to a camera, painted into an owned scene at construction, and
 * rendered for each rig pose into a frame set. Map cameras and tracker images are made from a
 * finished frame set, so that has to come first. The definition file is written from the same
 * placed markers as the pictures, so the two agree.
 */
#include "tests/support/marker_scene.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_rig.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"
#include "util/transform.h"

namespace test_support {
namespace {

// A tracker image over a frame's bitmap, or without pixels of its own, with a depth of 2 m
// everywhere when asked for.
class PrebuiltImage : public tracker::Image {
 public:
  // A null bitmap makes an image without pixels; hasBitmap then returns false, and getBitmap must
  // not be called, since it dereferences the pointer.
  PrebuiltImage(std::shared_ptr<util::Bitmap> bitmap, std::int32_t cameraIndex, bool withDepth)
      : Image(kRoomRigWidth, kRoomRigHeight, cameraIndex),
        bitmap_(std::move(bitmap)),
        withDepth_(withDepth) {}

  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&,
                      std::vector<cv::Mat>*) override {}
  float trackFeatures(const Image&, const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&,
                      std::vector<tracker::Feature::Status>&, bool, int) override {
    return 0.0f;
  }
  bool hasDepth() const override { return withDepth_; }
  // Gives the same point for every pixel. Without depth the result is negative and the point is
  // left untouched.
  float pixelToPoint(const cv::Point2f&, Eigen::Vector3f& point) const override {
    if (!withDepth_) return -1.0f;
    point = Eigen::Vector3f(0, 0, 2);
    return 4.0f;
  }
  bool hasBitmap() const override { return bitmap_ != nullptr; }
  bool hasGivenFeatures() const override { return false; }
  bool needsEpipolarCheck() const override { return true; }
  bool differsFrom(const Image&) override { return true; }
  util::Bitmap& getBitmap() const override { return *bitmap_; }
  std::shared_ptr<const tracker::Camera> getCamera() const override {
    return MarkerScene::rigCamera();
  }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat&, int) override {}

 private:
  std::shared_ptr<util::Bitmap> bitmap_;
  bool withDepth_;
};

}  // namespace

void addTrackerImages(tracker::FrameSet& frameSet, TrackerImages images) {
  const bool depthView = images == TrackerImages::DEPTH_VIEW;
  frameSet.images[0] = std::make_shared<PrebuiltImage>(frameSet.frames.at(0)->bitmap, 0, depthView);
  if (images == TrackerImages::FIRST_ONLY) return;
  // The second frame is read only for BOTH, which therefore needs a frame set with two frames; a
  // depth view gets a null bitmap instead.
  frameSet.images[1] =
      std::make_shared<PrebuiltImage>(depthView ? nullptr : frameSet.frames.at(1)->bitmap, 1, false);
}

PlacedMarker markerInView(std::int32_t id, const tracker::Camera& camera,
                          const Eigen::Isometry3d& cameraToWorld, const Eigen::Vector2d& pixel,
                          double distance, double tiltDegrees, double axisDegrees, double size) {
  Eigen::Vector3d ray;
  if (!camera.pixelToRay(pixel, ray)) throw std::invalid_argument("the pixel has no ray");
  const Eigen::Vector3d z = ray.normalized();
  // The camera's x axis with its part along the ray removed, so the marker's columns run along the
  // image's. A ray along that axis itself would leave nothing to normalize. For a ray along the
  // camera's z, `facing` is the identity.
  const Eigen::Vector3d x = (Eigen::Vector3d::UnitX() - z.x() * z).normalized();
  Eigen::Matrix3d facing;
  facing.col(0) = x;
  facing.col(1) = z.cross(x);
  facing.col(2) = z;
  const double axisAngle = axisDegrees * M_PI / 180.0;
  const Eigen::Vector3d axis = std::cos(axisAngle) * facing.col(0) + std::sin(axisAngle) * facing.col(1);
  Eigen::Isometry3d tagToCamera = Eigen::Isometry3d::Identity();
  // The axis is in camera coordinates, so the tilt multiplies from the left. It turns the marker
  // about its own origin, which stays on the ray; `distance` is measured along that ray and is not
  // the depth in z.
  tagToCamera.linear() = Eigen::AngleAxisd(tiltDegrees * M_PI / 180.0, axis).matrix() * facing;
  tagToCamera.translation() = distance * z;
  return PlacedMarker{id, size, cameraToWorld * tagToCamera};
}

MarkerScene::MarkerScene(std::vector<PlacedMarker> markers, Scene scene)
    : markers_(std::move(markers)), scene_(std::move(scene)) {
  for (const PlacedMarker& marker : markers_) {
    addBoard(scene_, aprilTagMarker(marker.id, marker.size), marker.tagToWorld);
  }
}

std::shared_ptr<const tracker::Camera> MarkerScene::rigCamera() {
  // Made on the first call and shared from then on, so both rig frames and the tracker images
  // refer to one camera object.
  static const std::shared_ptr<const tracker::Camera> camera = tracker::createCamera(
      describeCamera(tracker::CameraModelKind::PINHOLE, kRoomRigFocal, kRoomRigFocal,
                     kRoomRigCentreX, kRoomRigCentreY),
      kRoomRigWidth, kRoomRigHeight);
  return camera;
}

Eigen::Isometry3d MarkerScene::rightToWorld(const Eigen::Isometry3d& leftToWorld) {
  return stereoPoses(leftToWorld, kRoomRigBaseline).rightToWorld;
}

std::shared_ptr<tracker::FrameSet> MarkerScene::frameSet(const Eigen::Isometry3d& leftToWorld,
                                                         RigFrames frames,
                                                         const odometry::Parameters& parameters,
                                                         int samples) const {
  const std::shared_ptr<const tracker::Camera> camera = rigCamera();
  const std::size_t count = frames == RigFrames::LEFT ? 1 : 2;
  auto frameSet = std::make_shared<tracker::FrameSet>();
  const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  // The layout is handed over before it is filled; rebuild completes it at the end, once each
  // frame has its camera and image.
  frameSet->reset(0, layout, 0.0);
  frameSet->resize(count);
  RenderOptions options;
  options.samplesPerAxis = samples;
  std::vector<std::size_t> cameraOf;
  tracker::FrameSetConfig::Matrices imuToCamera;
  for (std::size_t i = 0; i < count; ++i) {
    const Eigen::Isometry3d cameraToWorld = i == 0 ? leftToWorld : rightToWorld(leftToWorld);
    tracker::CameraFrame& frame = *frameSet->frames[i];
    frame.setReady(true);
    frame.camera = camera;
    frame.bitmap = util::Bitmap::createFromMat(renderImage(scene_, {*camera, cameraToWorld}, options));
    cameraOf.push_back(i);
    // Maps left-camera coordinates to camera i's: the identity for the left one, and the fixed
    // offset between the two for the right.
    imuToCamera.push_back((cameraToWorld.inverse() * leftToWorld).matrix());
  }
  if (frames == RigFrames::STEREO_WITH_DEPTH) {
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
    // Only the left frame gets depth. It is rendered without the options above, so `samples`
    // affects the images alone.
    depth->setup(kRoomRigWidth, kRoomRigHeight, true, 1.0, camera, camera, nullptr, nullptr);
    depth->setImage(util::Bitmap::createFromMat(renderDepth(scene_, {*camera, leftToWorld})),
                    nullptr);
    frameSet->frames[0]->depthFrame = depth;
  }
  layout->rebuild(*frameSet, cameraOf, imuToCamera, {}, parameters);
  return frameSet;
}

void MarkerScene::addMapCameras(slam::SlamMap& map, const tracker::FrameSet& frameSet,
                                const odometry::Parameters& parameters) {
  std::vector<tracker::CameraFrame*> frames;
  frameSet.selectInputFrames(frames);
  // Throws when the frame set selects no frames. The extrinsics come from the frame set's layout,
  // so that must have been rebuilt before.
  const Eigen::Matrix4d first = frames.at(0)->imuToCamera();
  for (std::size_t n = 0; n < frames.size(); ++n) {
    slam::CameraRecord& record = map.addCamera(static_cast<std::int32_t>(n));
    record.model = slam::cameraModelFromTracker(parameters, frames[n]->camera);
    // Goes from the first camera back to the IMU and out to camera n, so record 0 gets the
    // identity up to rounding. Ids count the selected frames and need not equal a frame's index in
    // the set.
    record.transform = util::Transform::fromMatrix(frames[n]->imuToCamera() * first.inverse());
  }
}

void MarkerScene::writeDefinitions(const std::string& path, const std::string& family) const {
  std::ofstream out(path);
  // 17 significant digits are enough for a double to be read back exactly.
  out.precision(17);
  out << "[";
  for (std::size_t i = 0; i < markers_.size(); ++i) {
    const PlacedMarker& marker = markers_[i];
    const Eigen::Matrix4d m = marker.tagToWorld.matrix();
    out << (i > 0 ? ",\n" : "\n") << "{\"id\": " << marker.id << ", \"size\": " << marker.size
        << ", \"family\": \"" << family << "\", \"tagToWorld\": [";
    // Four nested arrays, row by row, so the translation is the last number of each of the first
    // three rows.
    for (int r = 0; r < 4; ++r) {
      out << (r > 0 ? ", [" : "[");
      for (int c = 0; c < 4; ++c) out << (c > 0 ? ", " : "") << m(r, c);
      out << "]";
    }
    out << "]}";
  }
  out << "\n]\n";
  // A failed open leaves the stream in a failed state, so this one check covers opening as well as
  // the writes above.
  if (!out) throw std::runtime_error("cannot write " + path);
}

const PlacedMarker& MarkerScene::marker(std::int32_t id) const {
  // The first match wins if ids repeat. The reference points into this object's own list, so it
  // must not be kept longer than the object.
  for (const PlacedMarker& marker : markers_) {
    if (marker.id == id) return marker;
  }
  throw std::out_of_range("no marker " + std::to_string(id));
}

}  // namespace test_support
