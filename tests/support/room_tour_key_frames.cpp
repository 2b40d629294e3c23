/*
 * Prepares a noise-free room-tour map with motions and tag detections, and renders matching images
 * and depth for its key frames. The constructor fills the map; the other methods only read the
 * tour and scene. Rendering and detections share cameraToWorld, which starts from the true poses,
 * so they agree with each other even if a test later moves the map's key frames. stereoFrameSet
 * chains the rest: render, wrap the depth, then assemble the frame set.
 */
#include "tests/support/room_tour_key_frames.h"

#include <cmath>

#include "camera/camera.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace test_support {
namespace {

// A 30 cm tag on the wall x = 5, centred at (5, 0, 1.6), facing into the room.
const Eigen::Vector3d kTagCenter(5.0, 0.0, 1.6);
constexpr double kTagHalfSize = 0.15;

// The quaternion is normalised first, because Eigen's conversion yields a pure rotation only for
// unit quaternions.
Eigen::Isometry3d toIsometry(const util::Transform& transform) {
  Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
  isometry.linear() = transform.rotation.normalized().toRotationMatrix();
  isometry.translation() = transform.translation;
  return isometry;
}

RoomTourMapOptions exactMap(int keyFrames) {
  RoomTourMapOptions options;
  options.keyFrames = keyFrames;
  options.pixelNoise = 0.0;
  return options;
}

}  // namespace

RoomTourKeyFrames::RoomTourKeyFrames(int keyFrames)
    : tour(buildRoomTourSlamMap(parameters, exactMap(keyFrames))),
      scene(7, 1.0),
      tagCenter(kTagCenter) {
  // The box spans x and y from -5 to 5 and z from 0 to 4, so the cameras stand inside it and see
  // its inner faces.
  Eigen::Isometry3d room = Eigen::Isometry3d::Identity();
  room.translation() = Eigen::Vector3d(0, 0, 2);
  scene.addBox(room, Eigen::Vector3d(10, 10, 4));
  // Counter-clockwise as seen from inside the room, starting at the lower left: (-1, -1) gives (5,
  // 0.15, 1.45), since +y lies to the left when looking along +x.
  for (const auto& [u, v] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
    tagCorners.push_back(kTagCenter + kTagHalfSize * Eigen::Vector3d(0, -u, v));
  }

  slam::SlamMap& map = *tour.map;
  const util::Transform leftToImu = util::Transform::fromMatrix(tour.rig.imuToCamera[0].inverse());
  for (auto& [id, keyFrame] : map.keyFrames()) {
    // The key-frame pose places the primary camera.
    keyFrame.pose = util::Transform::compose(tour.truePoses.at(id), leftToImu);
    slam::KeyFrameMotion& motion = map.addMotion(id);
    // Velocities vary with the id, so that key frames can be told apart: id 3 gets 0.3 along x.
    motion.velocity = Eigen::Vector3d(0.1 * id, -0.2, 0.05);
    motion.angularVelocity = Eigen::Vector3d(0.01, 0.02 * id, -0.03);

    // The tag when the left camera sees all of it, in the map camera's measurement coordinates.
    const Eigen::Isometry3d worldToLeft = cameraToWorld(id, 0).inverse();
    const slam::CameraRecord& camera = map.camera(0);
    std::vector<Eigen::Vector2f> measured;
    // The first corner that fails to project, falls outside the image or has no model coordinates
    // ends the loop. Fewer than four are then measured, and the key frame gets no detection at
    // all.
    for (const Eigen::Vector3d& corner : tagCorners) {
      Eigen::Vector2d pixel;
      Eigen::Vector2f model;
      if (!tour.rig.cameras[0]->rayToPixel(worldToLeft * corner, pixel) ||
          !tour.rig.cameras[0]->isValidPixel(pixel) ||
          !camera.model->pixelToModel(pixel.cast<float>(), model)) {
        break;
      }
      measured.push_back(model);
    }
    Eigen::Vector2d centerPixel;
    Eigen::Vector2f center;
    if (measured.size() != 4 ||
        !tour.rig.cameras[0]->rayToPixel(worldToLeft * tagCenter, centerPixel) ||
        !camera.model->pixelToModel(centerPixel.cast<float>(), center)) {
      continue;
    }
    slam::AprilTagDetection& detection = map.addDetection(id, 3, 0);
    detection.corners = measured;
    detection.centerX = center.x();
    detection.centerY = center.y();
    detection.markerSize = 2 * kTagHalfSize;
    detection.hasPose = true;
    // The turn of -90 degrees about y sends the tag's x axis up and its z axis to world -x, into
    // the room; its y axis stays along world y.
    const Eigen::Isometry3d tagToWorld =
        Eigen::Translation3d(tagCenter) *
        Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY());
    // Takes left-camera coordinates into the tag's frame, not the reverse.
    const Eigen::Isometry3d leftToTag = tagToWorld.inverse() * cameraToWorld(id, 0);
    detection.tagPose = util::Transform::fromMatrix(leftToTag.matrix());
  }
}

// Uses the true IMU pose, not the key frame's own pose, which already includes the left camera's
// offset. An id without a true pose makes at() throw.
Eigen::Isometry3d RoomTourKeyFrames::cameraToWorld(std::int32_t id, int camera) const {
  const Eigen::Matrix4d cameraToImu = tour.rig.imuToCamera[camera].inverse();
  return toIsometry(tour.truePoses.at(id)) * Eigen::Isometry3d(cameraToImu);
}

std::shared_ptr<util::Bitmap> RoomTourKeyFrames::renderImage(std::int32_t id, int camera) const {
  RenderOptions options;
  options.samplesPerAxis = 1;
  // The qualified name is needed, as the member of the same name hides the free function here.
  const cv::Mat image = test_support::renderImage(
      scene, View{*tour.rig.cameras[camera], cameraToWorld(id, camera)}, options);
  return util::Bitmap::createFromMat(image);
}

std::shared_ptr<util::Bitmap> RoomTourKeyFrames::renderDepth(std::int32_t id, int camera,
                                                             const tracker::Camera& model) const {
  const cv::Mat depth = test_support::renderDepth(scene, View{model, cameraToWorld(id, camera)});
  cv::Mat units(depth.size(), CV_16UC1);
  for (int row = 0; row < depth.rows; ++row) {
    for (int column = 0; column < depth.cols; ++column) {
      // Rounds to the nearest depth unit. The result must stay below 65536 units, since the
      // narrowing cast wraps around.
      units.at<std::uint16_t>(row, column) = static_cast<std::uint16_t>(
          std::lround(depth.at<float>(row, column) / kRenderedDepthScale));
    }
  }
  return util::Bitmap::createFromMat(units);
}

std::shared_ptr<const tracker::Camera> RoomTourKeyFrames::halfResolution(int camera) const {
  const tracker::Camera& model = *tour.rig.cameras[camera];
  int width = 0, height = 0;
  model.getImageSize(width, height);
  tracker::CameraDescription description = model.getDescription();
  // Intrinsics scale with the image: a focal length of 458 at 752 pixels wide becomes 229 at 376,
  // which keeps the field of view. Any other fields of the description carry over unchanged.
  description.focalLengthX /= 2;
  description.focalLengthY /= 2;
  description.principalPointX /= 2;
  description.principalPointY /= 2;
  return tracker::createCamera(description, width / 2, height / 2);
}

std::shared_ptr<tracker::DepthFrame> RoomTourKeyFrames::depthFrame(
    std::shared_ptr<util::Bitmap> image, std::shared_ptr<const tracker::Camera> targetCamera,
    std::shared_ptr<const tracker::Camera> depthCamera) const {
  std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
  // The size is read here, before the image is moved away below. The scale has to be the one
  // renderDepth divided by, or the depths come out wrong.
  depth->setup(image->getWidth(), image->getHeight(), false, kRenderedDepthScale,
               std::move(targetCamera), std::move(depthCamera), nullptr, nullptr);
  depth->setImage(std::move(image), nullptr);
  return depth;
}

std::shared_ptr<tracker::FrameSet> RoomTourKeyFrames::frameSet(
    const std::vector<FrameInput>& frames) const {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  frameSet->reset(0, layout, 0.0);
  frameSet->resize(frames.size());
  // Maps each frame's position in the set to its rig camera, so the inputs need not follow the
  // rig's order. The calibration passed below is still the whole rig's, and the layout is rebuilt
  // only once the frames are filled.
  std::vector<std::size_t> frameToCamera;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet->frames[i];
    frame.setReady(true);
    frame.bitmap = frames[i].bitmap;
    frame.camera = tour.rig.cameras[frames[i].camera];
    frame.depthFrame = frames[i].depth;
    frameToCamera.push_back(frames[i].camera);
  }
  layout->rebuild(*frameSet, frameToCamera, tour.rig.imuToCamera,
                  std::vector<tracker::RollingShutter>(2), parameters);
  return frameSet;
}

std::shared_ptr<tracker::FrameSet> RoomTourKeyFrames::stereoFrameSet(std::int32_t id,
                                                                     bool withDepth) const {
  std::shared_ptr<tracker::DepthFrame> depth;
  // The depth is seen from the right camera at half resolution but belongs to the left frame, so
  // it differs from that frame's image in both viewpoint and size. Without depth the pointer stays
  // null.
  if (withDepth) {
    const std::shared_ptr<const tracker::Camera> halfRight = halfResolution(1);
    depth = depthFrame(renderDepth(id, 1, *halfRight), tour.rig.cameras[0], halfRight);
  }
  return frameSet({{renderImage(id, 0), 0, depth}, {renderImage(id, 1), 1, nullptr}});
}

}  // namespace test_support
