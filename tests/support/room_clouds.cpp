/*
 * Ray-casts an analytic room into point clouds and packs them into maps and requests for
 * registration runs. All clouds come from renderRoomCloud, which the surround scan, the room-tour
 * map and the key-frame loop call with their own cameras and poses. The random generator is passed
 * by reference and runs on from cloud to cloud, so reordering calls changes the noise. The loop
 * renders from true poses but stores drifted ones, and cloudLoopRequest reads both the clouds and
 * the drifted poses back from it.
 */
#include "tests/support/room_clouds.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Geometry>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "tests/support/camera_fixtures.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace test_support {

Scene roomScene() {
  Scene scene(3);
  scene.addPlane({0, 0, 0}, {0, 0, 1});
  scene.addPlane({0, 0, 4}, {0, 0, -1});
  scene.addPlane({-5, 0, 0}, {1, 0, 0});
  scene.addPlane({5, 0, 0}, {-1, 0, 0});
  scene.addPlane({0, -5, 0}, {0, 1, 0});
  scene.addPlane({0, 5, 0}, {0, -1, 0});
  // The centre is given on the floor and lifted by half the height, so that the base rests on the
  // floor: the 1.2 m high box gets its middle at z = 0.6.
  const auto box = [&](const Eigen::Vector3d& center, double yaw, const Eigen::Vector3d& size) {
    Eigen::Isometry3d boxToWorld = Eigen::Isometry3d::Identity();
    boxToWorld.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    boxToWorld.translation() = center + Eigen::Vector3d(0, 0, size.z() / 2);
    scene.addBox(boxToWorld, size);
  };
  box({2.5, 2.0, 0}, 0.3, {1.0, 0.8, 1.2});
  box({-2.5, 1.5, 0}, -0.5, {0.8, 1.2, 0.9});
  box({1.0, -3.0, 0}, 0.8, {1.4, 0.7, 1.0});
  box({-3.0, -2.5, 0}, 0.1, {0.9, 0.9, 1.6});
  return scene;
}

std::shared_ptr<slam::KeyFramePointCloud> renderRoomCloud(const Scene& scene,
                                                          const tracker::Camera& camera,
                                                          const util::Transform& cameraToBody,
                                                          const util::Transform& bodyToWorld,
                                                          const RoomCloudOptions& options,
                                                          std::mt19937_64& random) {
  const util::Transform cameraToWorld = bodyToWorld * cameraToBody;
  Eigen::Isometry3d cameraPose = Eigen::Isometry3d::Identity();
  cameraPose.linear() = util::quaternionToMatrix3(cameraToWorld);
  cameraPose.translation() = cameraToWorld.translation;
  const View view{camera, cameraPose};
  const util::Transform worldToBody = util::Transform::inverse(bodyToWorld);
  const Eigen::Matrix3d worldToBodyRotation = util::quaternionToMatrix3(worldToBody);
  std::normal_distribution<double> noise(0.0, options.noise);
  auto cloud = std::make_shared<slam::KeyFramePointCloud>();
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  int width = 0;
  int height = 0;
  camera.getImageSize(width, height);
  // The grid starts half a step in, so a step of 4 takes pixels 2, 6, 10 and so on. The step must
  // be positive, or the loops would not advance.
  for (int y = options.pixelStep / 2; y < height; y += options.pixelStep) {
    for (int x = options.pixelStep / 2; x < width; x += options.pixelStep) {
      const auto hit = tracePixel(scene, view, Eigen::Vector2d(x, y));
      // The range is tested on the exact hit, so a kept point may end slightly beyond maxRange
      // once noise is added. Rejected pixels draw no random numbers.
      if (!hit || hit->range > options.maxRange) continue;
      Eigen::Vector3d world = hit->worldPoint;
      for (int axis = 0; axis < 3; ++axis) world(axis) += noise(random);
      const Eigen::Vector3d body = worldToBody.translation + worldToBodyRotation * world;
      cloud->points.push_back(body.cast<float>());
      sum += body;
      if (options.normals) {
        Eigen::Vector3d normal = scene.surfaces()[static_cast<std::size_t>(hit->surface)].normal;
        // The side is judged from the exact hit point, so noise cannot flip the normal of a
        // surface seen at a grazing angle.
        if (normal.dot(cameraToWorld.translation - hit->worldPoint) < 0.0) normal = -normal;
        cloud->normals.push_back((worldToBodyRotation * normal).cast<float>());
      }
    }
  }
  // The sum is kept in double and only the result is narrowed. An empty cloud skips the division
  // and keeps the mean it was constructed with.
  if (!cloud->points.empty()) cloud->mean = (sum / static_cast<double>(cloud->points.size())).cast<float>();
  return cloud;
}

slam::KeyFramePointCloud surroundScan(const Scene& scene, const util::Transform& bodyToWorld,
                                      std::mt19937_64& random) {
  // Built on the first call and shared by later ones. Half the width over the focal length is 40 /
  // 40 = tan 45°, so each view spans 90 degrees across and the four quarter turns join up all
  // round.
  static const std::unique_ptr<tracker::Camera> view = tracker::createCamera(
      describeCamera(tracker::CameraModelKind::PINHOLE, 40, 40, 39.5, 29.5), 80, 60);
  RoomCloudOptions options;
  // Every second pixel of 80 x 60 gives 40 x 30 rays, so a scan has at most 4 x 1200 = 4800
  // points. The normals option stays on, as the copy loop below indexes normals alongside points.
  options.pixelStep = 2;
  slam::KeyFramePointCloud scan;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (int quarter = 0; quarter < 4; ++quarter) {
    const util::Transform viewToBody = util::Transform::make(
        Eigen::Vector3d::Zero(),
        Eigen::Quaterniond(Eigen::AngleAxisd(quarter * M_PI / 2, Eigen::Vector3d::UnitY())));
    const std::shared_ptr<slam::KeyFramePointCloud> part =
        renderRoomCloud(scene, *view, viewToBody, bodyToWorld, options, random);
    for (std::size_t i = 0; i < part->points.size(); ++i) {
      scan.points.push_back(part->points[i]);
      scan.normals.push_back(part->normals[i]);
      sum += part->points[i].cast<double>();
    }
  }
  scan.mean = (sum / static_cast<double>(scan.points.size())).cast<float>();
  return scan;
}

void addRoomClouds(RoomTourSlamMap& roomMap, const Scene& scene, const RoomCloudOptions& options,
                   std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // The true poses place the IMU, so the body is the IMU frame and the rig's IMU-to-camera matrix
  // has to be inverted.
  const util::Transform cameraToBody =
      util::Transform::inverse(util::Transform::fromMatrix(roomMap.rig.imuToCamera[0]));
  for (const auto& [id, pose] : roomMap.truePoses) {
    roomMap.map->keyFrame(id, true).pointCloud =
        renderRoomCloud(scene, *roomMap.rig.cameras[0], cameraToBody, pose, options, random);
  }
}

CloudLoop buildCloudLoop(const Scene& scene, const CloudLoopOptions& options) {
  const std::shared_ptr<const tracker::Camera> camera = tracker::createCamera(
      describeCamera(tracker::CameraModelKind::PINHOLE, 200, 200, 159.5, 119.5), 320, 240);
  std::mt19937_64 random(options.seed);
  CloudLoop loop;
  loop.camera = camera;
  loop.map = slam::SlamMap::create();
  slam::SlamMap& map = *loop.map;
  const double pinhole[4] = {200, 200, 159.5, 119.5};
  map.addCamera(0).model = slam::createCameraModel(slam::kPinholeModelKind, pinhole, 4);

  // Two 3 x 3 blocks, rotation then translation, with the variances on their diagonals: indices 0,
  // 4, 8 and 9, 13, 17. The rest stays zero.
  std::array<float, 18> weights{};
  for (int i = 0; i < 3; ++i) {
    weights[4 * i] = options.rotationVariance;
    weights[9 + 4 * i] = options.translationVariance;
  }
  // At least 1, so that a single key frame does not divide by zero; as a double it also keeps k /
  // last from being an integer division.
  const double last = std::max(1, options.keyFrames - 1);
  const Eigen::Vector3d driftDirection = Eigen::Vector3d(1.0, 0.5, 0.0).normalized();
  util::Transform start = util::Transform::identity();
  for (int k = 0; k < options.keyFrames; ++k) {
    const std::int32_t id = k + 1;
    // With the defaults the last key frame is at 450 degrees and a full turn falls at k = 39.2, so
    // key frames 41 to 50 pass over the first quarter again.
    const double angle = 2.0 * M_PI * options.turns * k / last;
    const Eigen::Vector3d radial(std::cos(angle), std::sin(angle), 0.0);
    const Eigen::Vector3d eye = Eigen::Vector3d(0, 0, options.height) + options.radius * radial;
    const Eigen::Isometry3d cameraToWorld =
        lookAt(eye, eye + radial + Eigen::Vector3d(0, 0, -0.3), Eigen::Vector3d(0, 0, 1));
    const util::Transform truth = util::Transform::fromMatrix(cameraToWorld.matrix());
    if (k == 0) start = truth;
    loop.truePoses[id] = truth;

    // The drift: a yaw about the first key frame, then a shift.
    const double share = k / last;
    const util::Transform turn = util::Transform::make(
        Eigen::Vector3d::Zero(),
        Eigen::Quaterniond(Eigen::AngleAxisd(share * options.yawDriftDegrees * M_PI / 180.0,
                                             Eigen::Vector3d::UnitZ())));
    // Read from right to left: move the first position to the origin, turn, move back. This leaves
    // that position fixed, where a turn about the world origin would shift it as well.
    const util::Transform aroundStart =
        util::Transform::make(start.translation, Eigen::Quaterniond::Identity()) * turn *
        util::Transform::make(-start.translation, Eigen::Quaterniond::Identity());
    // Nothing at the first key frame, whose pose stays true; 3 degrees and 0.25 m at the last with
    // the defaults. The direction has unit length, so positionDrift is the length of the whole
    // shift.
    const util::Transform drift =
        util::Transform::make(share * options.positionDrift * driftDirection,
                              Eigen::Quaterniond::Identity()) *
        aroundStart;

    slam::KeyFrame& keyFrame = map.addKeyFrame(id);
    keyFrame.time = k;
    keyFrame.frameNumber = k;
    keyFrame.pose = drift * truth;
    keyFrame.odometryPose = keyFrame.pose;
    // Rendered from the true pose in body coordinates, the cloud holds no drift: two overlapping
    // clouds fit at their true relative pose, not at the one the stored poses give.
    keyFrame.pointCloud = renderRoomCloud(scene, *camera, util::Transform::identity(), truth,
                                          options.clouds, random);
    if (k > 0) {
      map.setPreviousKeyFrame(id, id - 1);
      const slam::KeyFrame& previous = map.keyFrame(id - 1, false);
      // Takes the previous key frame's body coordinates to this one's. Being computed from the
      // drifted poses, it agrees with them, so the chain by itself does not reveal the drift.
      map.addConstraint(id - 1, id)
          .setRelativePose(util::Transform::inverse(keyFrame.pose) * previous.pose, weights);
    }
  }
  return loop;
}

odometry::Parameters cloudLoopIcpParameters() {
  odometry::Parameters parameters;
  parameters.slam.keyFramePointCloudFromRequest = true;
  parameters.slam.icpEnabled = true;
  parameters.slam.icpLoopClosure = true;
  parameters.slam.icpProximityDetection = true;
  parameters.slam.novelKeyFrameDistance = 0.0f;
  return parameters;
}

slam::Slam::Input cloudLoopRequest(const CloudLoop& loop, std::int32_t id,
                                   const odometry::Parameters& parameters) {
  slam::Slam::Input input;
  int width = 0;
  int height = 0;
  loop.camera->getImageSize(width, height);
  auto frameSet = std::make_shared<tracker::FrameSet>();
  const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  frameSet->reset(0, layout, id);
  frameSet->resize(1);
  tracker::CameraFrame& frame = *frameSet->frames[0];
  frame.setReady(true);
  frame.camera = loop.camera;
  frame.bitmap = util::Bitmap::createZeroed(width, height, quorlis::ColorFormat::GRAY);
  layout->rebuild(*frameSet, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
  input.frameSet = frameSet;
  input.frameNumber = id;
  input.lidarCloud = *loop.map->keyFrame(id, false).pointCloud;
  // Newest first, two entries at most. For id 1 the bound is max(1, 0) = 1, so the trail holds
  // that key frame alone. Key-frame poses map body to world; the trail takes their inverses.
  for (std::int32_t back = id; back >= std::max(1, id - 1); --back) {
    slam::Slam::TrailPose& entry = input.trailPoses.emplace_back();
    entry.cameraPose = util::Transform::toMatrix(
        util::Transform::inverse(loop.map->keyFrame(back, false).pose));
    entry.orientationSpread = Eigen::Matrix3d::Identity() * 1e-4;
    entry.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    entry.time = back;
    entry.frameNumber = back;
  }
  return input;
}

}  // namespace test_support
