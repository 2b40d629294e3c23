/*
 * Builds SLAM requests from two sources that are kept apart: images and feature tracks come from
 * the true circular path, while the pose trail comes from whichever odometry the caller passes in.
 * The constructor prepares the scene, the scaled camera and the landmark tracks; each request then
 * adds a rendered stereo pair, cached by its phase in the lap, and a trail of inverted odometry
 * poses.
 */
#include "tests/support/rendered_loop.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tests/support/camera_fixtures.h"
#include "tests/support/loop_map.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace test_support {
namespace {

// With the default radius of 0.9 the path spans y from -1.5 to 0.3, short of the inner box, whose
// nearest corner is at about y = 0.97. A larger radius or a moved box must keep that gap.
const Eigen::Vector3d kPathCentre(0.0, -0.6, 1.5);

util::Transform toTransform(const Eigen::Isometry3d& pose) {
  return util::Transform::fromMatrix(pose.matrix());
}

}  // namespace

Scene texturedRoom() {
  Scene scene(7);
  Eigen::Isometry3d room = Eigen::Isometry3d::Identity();
  // Half the room's height of 3, which puts the floor at z = 0.
  room.translation() = Eigen::Vector3d(0, 0, 1.5);
  scene.addBox(room, Eigen::Vector3d(6, 5, 3));
  Eigen::Isometry3d box = Eigen::Isometry3d::Identity();
  box.translation() = Eigen::Vector3d(0.3, 1.4, 1.1);
  box.linear() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  scene.addBox(box, Eigen::Vector3d(1.0, 0.5, 1.0));
  return scene;
}

RenderedLoop::RenderedLoop(const RenderedLoopOptions& options)
    : options_(options), scene_(texturedRoom()) {
  const double s = options.scale;
  // Pixel centres lie at whole coordinates, so the image edge is at -0.5 and the principal point
  // is scaled from there. At scale 0.5 a centre of 375.5 becomes 187.5, where plain scaling would
  // give 187.75.
  camera_ = tracker::createCamera(
      describeCamera(tracker::CameraModelKind::PINHOLE, s * kRoomRigFocal, s * kRoomRigFocal,
                     s * (kRoomRigCentreX + 0.5) - 0.5, s * (kRoomRigCentreY + 0.5) - 0.5),
      static_cast<int>(std::lround(s * kRoomRigWidth)),
      static_cast<int>(std::lround(s * kRoomRigHeight)));
  std::vector<double> times;
  // The views stop short of the lap's end, which would repeat the view at time 0: 16 views of a 40
  // s lap are at 0, 2.5, up to 37.5 s.
  for (int i = 0; i < options.landmarkViews; ++i) {
    times.push_back(i * options.lapTime / options.landmarkViews);
  }
  tracks_ = std::make_unique<LandmarkTracks>(
      scene_, *camera_, [this](double time) { return leftToWorld(time); }, times,
      options.landmarksPerView, 5);
}

// At a quarter of the lap the angle is 90 degrees, so the eye is at (0, 0.3, 1.5) and looks along
// +y. The view direction is always horizontal and so never parallel to the up vector.
Eigen::Isometry3d RenderedLoop::leftToWorld(double time) const {
  const double angle = 2.0 * M_PI * time / options_.lapTime;
  const Eigen::Vector3d outward(std::cos(angle), std::sin(angle), 0.0);
  const Eigen::Vector3d eye = kPathCentre + options_.radius * outward;
  return lookAt(eye, eye + outward, Eigen::Vector3d(0, 0, 1));
}

util::Transform RenderedLoop::truePose(double time) const { return toTransform(leftToWorld(time)); }

util::Transform RenderedLoop::driftedPose(double time) const {
  // Not wrapped at the end of a lap: 20 s of a 40 s lap gives 0.5, and 80 s gives 2.
  const double s = time / options_.lapTime;
  return util::Transform::compose(
      odometryDrift(s, options_.positionDrift, options_.yawDrift, 0.0, truePose(0.0).translation),
      truePose(time));
}

// The offset is constant, so motion between frames stays true and only the world frame differs.
// The returned function uses this object, which must outlive it.
RenderedLoop::Odometry RenderedLoop::offsetOdometry(double yaw,
                                                    const Eigen::Vector3d& shift) const {
  const util::Transform offset = util::Transform::make(
      shift, Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
  return [this, offset](double time) { return util::Transform::compose(offset, truePose(time)); };
}

// The defaults give 40 / (0.05 * 5) = 160. Rounding absorbs floating-point error in the division.
// The lap should be a whole number of request intervals, because images repeat by phase while
// poses and tracks follow the actual time.
int RenderedLoop::requestsPerLap() const {
  return static_cast<int>(
      std::lround(options_.lapTime / (options_.frameInterval * options_.framesPerRequest)));
}

double RenderedLoop::requestTime(int k) const {
  return k * options_.framesPerRequest * options_.frameInterval;
}

// With 160 requests per lap, request 165 reuses the images of phase 5. The lock is held while
// rendering, so a phase is rendered once even with concurrent callers. The reference stays valid
// after unlocking because entries are never erased and map insertions do not move them.
const std::vector<cv::Mat>& RenderedLoop::images(int k) const {
  const int phase = k % requestsPerLap();
  std::lock_guard<std::mutex> lock(cacheMutex_);
  auto found = cache_.find(phase);
  if (found == cache_.end()) {
    const StereoPoses poses = stereoPoses(leftToWorld(requestTime(phase)), options_.baseline);
    RenderOptions render;
    render.samplesPerAxis = options_.samplesPerAxis;
    std::vector<cv::Mat> pair;
    for (const Eigen::Isometry3d& pose : {poses.leftToWorld, poses.rightToWorld}) {
      pair.push_back(renderImage(scene_, {*camera_, pose}, render));
    }
    found = cache_.emplace(phase, std::move(pair)).first;
  }
  return found->second;
}

slam::Slam::Input RenderedLoop::request(int k, const Odometry& odometry, int sessionStart,
                                        bool blank) const {
  const double time = requestTime(k);
  const int frame = k * options_.framesPerRequest;
  slam::Slam::Input request;
  request.frameNumber = frame;

  // The frame set: the left image, then the right one, in the rig's layout (the IMU frame is the
  // left camera's).
  auto frameSet = std::make_shared<tracker::FrameSet>();
  const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  frameSet->reset(frame, layout, time);
  frameSet->resize(2);
  const std::vector<cv::Mat>& pair = images(k);
  for (std::size_t i = 0; i < 2; ++i) {
    tracker::CameraFrame& cameraFrame = *frameSet->frames[i];
    cameraFrame.setReady(true);
    cameraFrame.camera = camera_;
    // The clone keeps later changes to the frame's pixels out of the cached pair, which other
    // requests reuse. A blank frame takes its size and type from the rendered image.
    cameraFrame.bitmap = util::Bitmap::createFromMat(
        blank ? cv::Mat::zeros(pair[i].size(), pair[i].type()) : pair[i].clone());
  }
  Eigen::Isometry3d rightToLeft = Eigen::Isometry3d::Identity();
  rightToLeft.translation() = Eigen::Vector3d(options_.baseline, 0, 0);
  // The right camera sits at +baseline in left coordinates; the matrix passed is the inverse,
  // taking left coordinates to right ones, so its x translation is -baseline.
  layout->rebuild(*frameSet, {0, 1},
                  {Eigen::Matrix4d::Identity(), Eigen::Matrix4d(rightToLeft.inverse().matrix())},
                  {}, parameters_);
  request.frameSet = frameSet;
  if (!blank) request.tracks = tracks_->at(time);

  // The trail never reaches before the session's first frame. With the defaults, request 12 is
  // frame 60 and its trail covers frames 60 down to 50; with a session start of 11 it ends at
  // frame 55.
  const int first =
      std::max(sessionStart * options_.framesPerRequest, frame - options_.trailFrames);
  for (int f = frame; f >= first; --f) {
    const double trailTime = f * options_.frameInterval;
    slam::Slam::TrailPose& pose = request.trailPoses.emplace_back();
    // The odometry gives camera to world, and the trail stores world to camera.
    pose.cameraPose = util::Transform::toMatrix(util::Transform::inverse(odometry(trailTime)));
    pose.orientationSpread = options_.rotationVariance * Eigen::Matrix3d::Identity();
    pose.positionCovariance = options_.translationVariance * Eigen::Matrix3d::Identity();
    pose.time = trailTime;
    pose.frameNumber = f;
  }
  return request;
}

}  // namespace test_support
