/*
 * Plays the simulated room tour as a visual-inertial sensor stream and measures how far an
 * estimator drifts on it. The constructor simulates all IMU samples up front, and frames are made
 * on demand at the times of evenly spaced samples. The same projected landmarks serve two
 * consumers: the mapper gets them as ready tracks beside blank or rendered images, the odometry as
 * feature-input frame sets. The run functions reduce either estimator's output to pose records,
 * which are then judged against the true trajectory.
 */
#include "tests/support/room_tour_vio_stream.h"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "odometry/core/ekf_odometry.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/odometry_harness.h"
#include "tracker/frontends/feature_input_frontend.h"
#include "util/bitmap.h"
#include "util/rotation.h"

namespace test_support {
namespace {

constexpr double kFrameRate = 20.0;
constexpr int kLandmarkCount = 1500;
constexpr std::uint64_t kLandmarkSeed = 11;
constexpr double kPixelNoise = 0.5;
constexpr std::uint64_t kPixelNoiseSeed = 3;
// Landmarks closer to the image border are not reported.
constexpr double kBorderMargin = 2.0;
// Image size declared for the frames and used for the blank bitmap, so it has to match the rig's
// camera calibration.
constexpr int kImageWidth = 752;
constexpr int kImageHeight = 480;
constexpr std::uint64_t kRoomTextureSeed = 7;
// Goes into both the cached rays and the render options, which keeps the two in agreement.
constexpr int kRenderSamplesPerAxis = 1;

// Leaves the sample rate at the ImuModel default; the constructor derives the frame spacing from
// that rate.
ImuModel demonstrationImu() {
  ImuModel imu;
  imu.gyroscopeBias = Eigen::Vector3d(0.005, -0.004, 0.003);
  imu.accelerometerBias = Eigen::Vector3d(0.05, -0.04, 0.03);
  imu.gyroscopeNoise = 0.002;
  imu.accelerometerNoise = 0.02;
  return imu;
}

std::vector<std::shared_ptr<const tracker::Camera>> rigCameras(bool stereo) {
  const StereoRig rig = eurocStereoRig();
  return {rig.cameras.begin(), rig.cameras.begin() + (stereo ? 2 : 1)};
}

// Entry i belongs to camera i of rigCameras, so both must be called with the same stereo flag.
tracker::Matrix4dList rigImuToCamera(bool stereo) {
  const StereoRig rig = eurocStereoRig();
  return {rig.imuToCamera.begin(), rig.imuToCamera.begin() + (stereo ? 2 : 1)};
}

PoseRecord recordOf(const odometry::Output& output) {
  return {output.time, output.status, output.getPosition(), output.getOrientation()};
}

}  // namespace

// The result borrows from this Frame: the raw frame-set pointer and the tracks pointer are valid
// only while the Frame lives and stays in place. Keep it in a named variable until the mapper has
// finished with the input.
slam::VioFrameInput RoomTourVioStream::Frame::input() const {
  slam::VioFrameInput input;
  input.frameSet = frameSet.get();
  input.sharedFrameSet = frameSet;
  input.tracks = &tracks;
  input.frameNumber = frameSet->number;
  return input;
}

RoomTourVioStream::~RoomTourVioStream() = default;

// Keeps a pointer to the parameters, which must therefore outlive the stream. The camera simulator
// and frame factory are built from cameras_ and imuToCamera_, so those members must be declared
// before them: members are initialized in declaration order, not in the order of this list.
RoomTourVioStream::RoomTourVioStream(const odometry::Parameters& parameters, const Options& options)
    : parameters_(&parameters),
      options_(options),
      trajectory_(options.path),
      cameras_(rigCameras(options.stereo)),
      imuToCamera_(rigImuToCamera(options.stereo)),
      landmarks_(roomLandmarks(kLandmarkCount, kLandmarkSeed)),
      camera_(trajectory_, cameras_, imuToCamera_, kPixelNoise, kPixelNoiseSeed),
      frames_(parameters, cameras_, imuToCamera_),
      blankImage_(
          util::Bitmap::createFromMat(cv::Mat(kImageHeight, kImageWidth, CV_8UC1, cv::Scalar(0)))),
      room_(kRoomTextureSeed) {
  Eigen::Isometry3d room = Eigen::Isometry3d::Identity();
  room.translation() = Eigen::Vector3d(0.0, 0.0, 2.0);
  room_.addBox(room, Eigen::Vector3d(10.0, 10.0, 4.0));
  const ImuModel imu = demonstrationImu();
  samples_ = simulateImu(trajectory_, imu, options.start, options.start + options.duration);
  // At an IMU rate of 200 Hz the stride is 10, so samples 0, 10, 20 and so on carry frames. The
  // cast drops any remainder, so the rate should be a multiple of kFrameRate, and it must not be
  // lower, since a stride of 0 would keep frameTimes from ending.
  frameStride_ = static_cast<std::size_t>(imu.rate / kFrameRate);
}

// Copies times straight from the samples instead of computing them from the frame rate, so a frame
// and its IMU sample have exactly equal times.
std::vector<double> RoomTourVioStream::frameTimes() const {
  std::vector<double> times;
  for (std::size_t k = 0; k < samples_.size(); k += frameStride_) times.push_back(samples_[k].time);
  return times;
}

// The landmark's index serves as the track id, so a landmark keeps its id from frame to frame and
// after being out of view. This gives the estimators perfect data association, with pixel noise as
// the only image error.
tracker::TrackCullingOutput RoomTourVioStream::observe(double time) {
  tracker::TrackCullingOutput tracks;
  for (std::size_t id = 0; id < landmarks_.size(); ++id) {
    const auto first = camera_.observe(0, time, landmarks_[id], kBorderMargin);
    // Tracks are anchored in camera 0: a landmark that only the second camera sees is not
    // reported.
    if (!first) continue;
    tracker::Feature& track = tracks.features.emplace_back();
    track.id = static_cast<std::int32_t>(id);
    track.cameraIndex[0] = 0;
    track.status[0] = tracker::Feature::Status::TRACKED;
    track.pixel[0] = {static_cast<float>(first->pixel.x()), static_cast<float>(first->pixel.y())};
    if (!options_.stereo) continue;
    // When the second camera misses the landmark, the track stays in the list with its first view
    // only.
    if (const auto second = camera_.observe(1, time, landmarks_[id], kBorderMargin)) {
      track.cameraIndex[1] = 1;
      track.status[1] = tracker::Feature::Status::TRACKED_UPGRADED;
      track.pixel[1] = {static_cast<float>(second->pixel.x()),
                        static_cast<float>(second->pixel.y())};
    }
  }
  return tracks;
}

RoomTourVioStream::Frame RoomTourVioStream::frame(double time, bool rendered) {
  Frame frame;
  frame.tracks = observe(time);
  // Rays depend on the camera model and not on its pose, so they are computed once, at the first
  // rendered frame, and reused. Runs without rendering skip that cost.
  if (rendered && rays_.empty()) {
    for (const auto& camera : cameras_) {
      rays_.push_back(std::make_unique<const CameraRays>(*camera, kRenderSamplesPerAxis));
    }
  }
  frame.frameSet = frames_.frameSet(time, cameras_.size(), [&](tracker::FrameSet& set) {
    for (std::size_t c = 0; c < cameras_.size(); ++c) {
      tracker::CameraFrame& cameraFrame = *set.frames[c];
      cameraFrame.setReady(true);
      cameraFrame.setWidth(kImageWidth);
      cameraFrame.setHeight(kImageHeight);
      cameraFrame.camera = cameras_[c];
      // The same blank bitmap is shared by all unrendered images, so writing into one would change
      // the others.
      cameraFrame.bitmap = blankImage_;
      if (!rendered) continue;
      RenderOptions render;
      render.samplesPerAxis = kRenderSamplesPerAxis;
      render.rays = rays_.at(c).get();
      // The simulator gives world to camera, while the renderer's view is placed by camera to
      // world.
      const Eigen::Isometry3d cameraToWorld =
          camera_.worldToCamera(static_cast<int>(c), time).inverse();
      cameraFrame.bitmap = util::Bitmap::createFromMat(
          renderImage(room_, View{*cameras_[c], cameraToWorld}, render));
    }
  });
  return frame;
}

// Mono features go into the camera frame directly as ids and pixels. Stereo features first pass
// through the depth frontend, which turns them into a pair of images for the frame set.
std::shared_ptr<tracker::FrameSet> RoomTourVioStream::featureInputFrameSet(double time) {
  const tracker::TrackCullingOutput tracks = observe(time);
  if (!options_.stereo) {
    std::vector<api::MonoFeature> features;
    for (const tracker::Feature& track : tracks.features) {
      features.push_back({track.id, track.pixel[0].x, track.pixel[0].y});
    }
    // The callback borrows the local feature list, so it has to run before frameSet returns.
    return frames_.frameSet(time, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& cameraFrame = *set.frames[0];
      cameraFrame.setReady(true);
      cameraFrame.setWidth(kImageWidth);
      cameraFrame.setHeight(kImageHeight);
      cameraFrame.camera = cameras_[0];
      cameraFrame.monoFeatures = features;
    });
  }
  // Created at the first stereo request and then kept, so successive frames pass through the same
  // frontend.
  if (featureFrontend_ == nullptr) featureFrontend_ = tracker::DepthFrontend::create(*parameters_);
  auto images = featureFrontend_->processStereoFeatures(kImageWidth, kImageHeight, tracks.features,
                                                        cameras_[0], cameras_[1], nullptr, nullptr,
                                                        imuToCamera_);
  return frames_.frameSet(time, 2, [&](tracker::FrameSet& set) {
    set.images = {std::move(images.first), std::move(images.second)};
    for (std::size_t i = 0; i < 2; ++i) {
      tracker::CameraFrame& cameraFrame = *set.frames[i];
      cameraFrame.setReady(true);
      // Camera and size are read from the frontend's images, not from the rig and constants, so
      // that the frame describes the images it really holds. They are reached through set.images
      // because the local pair has been moved from.
      cameraFrame.camera = set.images[i]->getCamera();
      cameraFrame.setWidth(set.images[i]->width());
      cameraFrame.setHeight(set.images[i]->height());
    }
  });
}

slam::VioImuSample RoomTourVioStream::imuSample(std::size_t k) const {
  const ImuSample& imu = samples_[k];
  slam::VioImuSample sample;
  sample.time = imu.time;
  sample.hasFrame = hasFrame(k) ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    sample.gyroscope[i] = static_cast<float>(imu.gyroscope(i));
    sample.accelerometer[i] = static_cast<float>(imu.accelerometer(i));
  }
  // The simulated IMU provides no attitude, so each sample passes the same all-zero quaternion.
  sample.orientation = slam::sampleOrientationFromReset({0.0, 0.0, 0.0, 0.0});
  return sample;
}

// Visual-inertial odometry cannot observe absolute position or heading, so the estimate is first
// aligned to the truth at the first output, by a shift and a turn about the vertical. What remains
// at the last output is drift. With no outputs the default error is returned.
RunError judgeAgainstTruth(const RoomTourTrajectory& trajectory,
                           const std::vector<PoseRecord>& outputs) {
  RunError error;
  if (outputs.empty()) return error;
  for (const PoseRecord& output : outputs) {
    // If no output reaches TRACKING, firstTrackingTime keeps its default. The alignment below uses
    // the first output whatever its status.
    if (output.status == static_cast<std::int32_t>(odometry::OutputStatus::TRACKING)) {
      error.firstTrackingTime = output.time;
      break;
    }
  }
  const PoseRecord& first = outputs.front();
  const PoseRecord& last = outputs.back();
  // The output orientation takes world to IMU; its transpose is the IMU's attitude.
  const Eigen::Matrix3d estimatedAttitude =
      util::quaternionToRotation(first.orientation).transpose();
  const TrajectoryPoint truthFirst = trajectory.at(first.time);
  // Takes the estimator's world axes to the true ones, as seen at the first output.
  const Eigen::Matrix3d turn = truthFirst.imuToWorld * estimatedAttitude.transpose();
  // The angle about z that fits this turn best. For a pure 90° turn the arguments are 2 and 0,
  // giving 90°. Any tilt between the worlds is left uncorrected, because gravity makes it
  // observable and it counts as error.
  const double yaw = std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1));
  const Eigen::Matrix3d toTruth =
      Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // Only the estimated displacement is used: with a yaw of 90°, a move of (1, 0, 0) becomes (0, 1,
  // 0) and is added to the true starting position.
  const Eigen::Vector3d estimate = truthFirst.position + toTruth * (last.position - first.position);
  error.finalError = (estimate - trajectory.at(last.time).position).norm();
  error.pathLength = trajectory.pathLength(last.time) - trajectory.pathLength(first.time);
  return error;
}

std::vector<PoseRecord> runVioMapper(RoomTourVioStream& stream, slam::VioMapper& mapper,
                                     const std::function<void(const odometry::Output&)>& perFrame) {
  std::vector<PoseRecord> records;
  odometry::Output output;
  int keyFrames = 0;
  for (std::size_t k = 0; k < stream.samples().size(); ++k) {
    std::array<double, 3> position{};
    std::array<double, 4> orientation{};
    // The mapper decides which samples need a frame; for the others no frame is built, which saves
    // the projection and rendering.
    if (!mapper.addImuSample(stream.imuSample(k), position, orientation)) continue;
    const int interval = stream.options().renderInterval;
    // With an interval of 3 the 3rd, 6th and 9th requested frames are rendered. An interval of 0
    // renders none and also keeps the modulo from dividing by zero.
    const bool rendered = interval > 0 && ++keyFrames % interval == 0;
    const RoomTourVioStream::Frame frame = stream.frame(stream.samples()[k].time, rendered);
    // An update that returns false leaves no record, so there can be fewer records than frames.
    if (!mapper.update(frame.input(), output)) continue;
    if (perFrame) perFrame(output);
    records.push_back(recordOf(output));
  }
  return records;
}

std::vector<PoseRecord> runOdometry(RoomTourVioStream& stream,
                                    const odometry::Parameters& parameters,
                                    const OdometryHarness::BackendFactory& makeBackend) {
  const std::vector<double> frameTimes = stream.frameTimes();
  OdometryHarness harness(parameters, makeBackend);
  harness.play(stream.samples(), frameTimes,
               [&](std::size_t frame) { return stream.featureInputFrameSet(frameTimes[frame]); });
  // Needs at least one frame time, as the unsigned subtraction would wrap on an empty list.
  harness.waitForFrames(frameTimes.size() - 1);
  harness.finish();
  // Comes before the outputs are read, so a failure during the run surfaces as an exception and
  // not as a short list of records.
  harness.rethrowFailure();
  std::vector<PoseRecord> records;
  for (const OdometryHarness::Delivered& delivered : harness.outputs()) {
    records.push_back(recordOf(delivered.output));
  }
  return records;
}

std::vector<PoseRecord> runEkfOdometry(RoomTourVioStream& stream,
                                       const odometry::Parameters& parameters) {
  return runOdometry(stream, parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
}

}  // namespace test_support
