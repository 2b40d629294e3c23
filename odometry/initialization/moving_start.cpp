#include "odometry/initialization/moving_start.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "camera/camera.h"
#include "odometry/initialization/inertial_alignment.h"
#include "odometry/initialization/initial_orientation.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/rotation.h"

namespace odometry {

MovingStart::State MovingStart::State::withHeadingOf(const Eigen::Vector4d& heading) const {
  State turned = *this;
  turned.orientation = transferYaw(heading, orientation);
  turned.velocity = util::quaternionToRotation(turned.orientation).transpose() *
                    util::quaternionToRotation(orientation) * velocity;
  return turned;
}
namespace {

// Frames the alignment needs before it is tried, and the most it looks back over.
constexpr std::size_t kMinFrames = 8;
constexpr std::size_t kMaxFrames = 40;
// The alignment's work grows with its window: a window of up to this many frames is aligned at
// every frame, a longer one only every ceil(frames / kAlignedFramesPerFrame) frames, so that a
// wait that never finds its motion aligns at most this many frames per frame on average. The
// starts that their tracks support are aligned by then (11 to 18 frames on the EuRoC flight).
constexpr std::size_t kAlignedFramesPerFrame = 20;
// How well the alignment must know the newest frame's velocity (m/s), the gravity direction
// (radians, about 0.5 degrees) and the gyroscope bias (rad/s), one standard deviation. The filter
// takes the bias as known: one off by the bound tilts it by the gravity bound in about 4 s.
constexpr double kMaxVelocityStd = 0.03;
constexpr double kMaxGravityDirectionStd = 0.0087;
constexpr double kMaxGyroscopeBiasStd = 0.002;
// How much of the path the tracks must have seen (the alignment's median parallax, radians, about
// 2 degrees): the deviations above come from the tracks' noise alone and hold only where the
// depths are seen; a window without parallax leaves the velocity to the IMU and to depths that
// the noise made up, however sure it looks.
constexpr double kMinParallax = 0.035;
// One standard deviation of a tracked feature's position (pixels), and how far above it the
// solution's reprojection RMS may lie.
constexpr double kObservationPixels = 1.0;
constexpr double kMaxResidualDeviations = 1.5;
// How closely two consecutive solutions must agree on the gyroscope bias (rad/s), and on the
// velocity (in their velocity deviations).
constexpr double kBiasAgreement = 0.005;
constexpr double kAgreementDeviations = 3.0;

Eigen::Vector3d startingGyroscopeBias(const Parameters& parameters) {
  const std::vector<double>& initial = parameters.odometry.initialGyroscopeBias;
  if (initial.size() == 3) return Eigen::Vector3d(initial[0], initial[1], initial[2]);
  const auto& calibration = parameters.gyroscopeAdditiveBias;
  return Eigen::Vector3d(calibration[0], calibration[1], calibration[2]);
}

class MovingStartImpl : public MovingStart {
 public:
  MovingStartImpl(const Parameters& parameters, WindowAligner aligner)
      : parameters_(parameters), aligner_(std::move(aligner)) {}

  void addImuSample(double time, const Eigen::Vector3d& gyroscope,
                    const Eigen::Vector3d& accelerometer) override {
    if (verdict_ != Verdict::WAITING) return;
    input_.imu.push_back({time, gyroscope, accelerometer});
    // Samples before the window's first frame are not needed, but the newest one is the frame's.
    if (input_.frames.empty() && input_.imu.size() > 1) input_.imu.erase(input_.imu.begin());
  }

  Verdict processFrame(const tracker::FrameSet& frameSet, const TrackingResult& tracking) override {
    if (verdict_ != Verdict::WAITING) return verdict_;
    // A back end that has been tracking that long from its start at rest keeps it.
    if (startedAtRest_ && ++framesAfterStartAtRest_ > kMaxFramesAfterStartAtRest) {
      verdict_ = Verdict::AT_REST;
      return verdict_;
    }
    if (input_.imu.empty()) return verdict_;
    // At rest when the first frame that can tell finds the features still; once one has seen
    // them move, only the alignment ends the wait.
    const bool still = tracking.motionClass == MotionClass::STATIONARY;
    if (tracking.motionClass == MotionClass::MOVING) seenMoving_ = true;
    if (still && !seenMoving_) {
      verdict_ = Verdict::AT_REST;
      return verdict_;
    }
    frameSet.selectInputFrames(cameraFrames_);
    const tracker::CameraFrame* camera = cameraFrames_.empty() ? nullptr : cameraFrames_[0];
    if (camera == nullptr || !camera->camera) return verdict_;
    input_.imuToCamera = camera->imuToCamera();
    addFrame(*camera, tracking);
    // A frame that does not move leaves the velocity to the IMU alone, whose errors then look like
    // a motion that the still rays cannot refute: no solution is taken on it.
    if (still) previous_.reset();
    ++framesSinceAlignment_;
    if (still || input_.frames.size() < kMinFrames || !alignmentDue()) return verdict_;
    const std::size_t framesSincePrevious = framesSinceAlignment_;
    framesSinceAlignment_ = 0;

    input_.gravity = parameters_.odometry.gravity;
    input_.gyroscopeBias = startingGyroscopeBias(parameters_);
    input_.observationStd = kObservationPixels / camera->camera->getFocalLength();
    input_.guess.reset();
    if (guessSource_ && framesDropped_ < guessSource_->frameToFirst.size()) {
      input_.guess = stateAtFrame(*guessSource_, framesDropped_);
    }
    const AlignmentResult result = aligner_(input_);
    if (result.valid && result.lastVelocityStd <= kMaxVelocityStd) {
      guessSource_ = result;
      framesDropped_ = 0;
    }
    const bool acceptable = accepted(result);
    const bool agrees = previous_ && acceptable && agree(*previous_, result, framesSincePrevious);
    previous_.reset();
    if (acceptable) previous_ = result;
    if (acceptable && agrees) {
      setState(result);
      verdict_ = Verdict::MOVING;
    }
    return verdict_;
  }

  void backEndStartedAtRest() override { startedAtRest_ = true; }

  const State& state() const override { return state_; }

 private:
  // Enough tracks fit the solution well, and it knows the velocity, the gravity direction and the
  // gyroscope bias well enough: a fit worse than the tracks' noise is a wrong solution rather than
  // a sure one.
  bool accepted(const AlignmentResult& result) const {
    return result.valid && result.residualRms <= kMaxResidualDeviations * input_.observationStd &&
           result.lastVelocityStd <= kMaxVelocityStd &&
           result.gravityDirectionStd <= kMaxGravityDirectionStd &&
           result.gyroscopeBiasStd <= kMaxGyroscopeBiasStd && result.parallax >= kMinParallax;
  }

  // Whether the window is short enough to be aligned at every frame, or enough frames have come
  // since the last alignment.
  bool alignmentDue() const {
    return framesSinceAlignment_ * kAlignedFramesPerFrame >= input_.frames.size();
  }

  // Two consecutive solutions, the later one `frames` frames after the earlier one, tell the same
  // story: the gyroscope bias, and at the earlier one's newest frame the speed and the vertical
  // velocity (which need no common heading), within their deviations.
  static bool agree(const AlignmentResult& earlier, const AlignmentResult& later,
                    std::size_t frames) {
    if ((later.gyroscopeBias - earlier.gyroscopeBias).norm() > kBiasAgreement) return false;
    if (frames >= later.frameVelocity.size()) return false;
    const Eigen::Vector3d& atEarlier = later.frameVelocity[later.frameVelocity.size() - 1 - frames];
    const double tolerance =
        kAgreementDeviations * std::hypot(earlier.lastVelocityStd, later.lastVelocityStd);
    const Eigen::Vector3d earlierUp = -earlier.gravity.normalized();
    const Eigen::Vector3d laterUp = -later.gravity.normalized();
    return std::abs(atEarlier.norm() - earlier.lastVelocity().norm()) <= tolerance &&
           std::abs(atEarlier.dot(laterUp) - earlier.lastVelocity().dot(earlierUp)) <= tolerance;
  }

  // The frame's camera-0 tracks as normalised points, with the newest IMU sample; the window
  // keeps at most kMaxFrames frames and the samples from its first frame on.
  void addFrame(const tracker::CameraFrame& camera, const TrackingResult& tracking) {
    AlignmentFrame frame;
    frame.imuIndex = input_.imu.size() - 1;
    for (const tracker::Feature& track : tracking.tracks) {
      if (track.cameraIndex[0] != 0 || !tracker::isValid(track.status[0])) continue;
      Eigen::Vector2d normalized;
      const Eigen::Vector2d pixel(track.pixel[0].x, track.pixel[0].y);
      if (tracker::pixelToNormalized(*camera.camera, pixel, normalized)) {
        frame.features.emplace_back(track.id, normalized);
      }
    }
    input_.frames.push_back(std::move(frame));
    if (input_.frames.size() <= kMaxFrames) return;
    input_.frames.erase(input_.frames.begin());
    ++framesDropped_;
    const std::size_t dropped = input_.frames.front().imuIndex;
    input_.imu.erase(input_.imu.begin(), input_.imu.begin() + static_cast<std::ptrdiff_t>(dropped));
    for (AlignmentFrame& f : input_.frames) f.imuIndex -= dropped;
  }

  // The world is the first frame's IMU frame levelled: its z axis against gravity.
  void setState(const AlignmentResult& result) {
    const Eigen::Matrix3d worldToFirst =
        util::quaternionToRotation(levelOrientation(-result.gravity));
    const Eigen::Matrix3d worldToLast = result.lastToFirst().transpose() * worldToFirst;
    state_.orientation = util::rotationToQuaternion(worldToLast);
    state_.velocity = worldToFirst.transpose() * result.lastVelocity();
    state_.velocityStd = result.lastVelocityStd;
    state_.gyroscopeBias = result.gyroscopeBias;
  }

  const Parameters& parameters_;
  WindowAligner aligner_;
  std::vector<tracker::CameraFrame*> cameraFrames_;
  AlignmentInput input_;
  // The previous alignment's solution when it was acceptable: a solution is taken only once the
  // next one agrees with it, which a wrong minimum of a weak window seldom does.
  std::optional<AlignmentResult> previous_;
  // The newest solution that knew its velocity, acceptable or not, and the frames that have left
  // the window since: the next window starts from it too.
  std::optional<AlignmentResult> guessSource_;
  std::size_t framesDropped_ = 0;
  // Frames added to the window since the last alignment.
  std::size_t framesSinceAlignment_ = 0;
  bool seenMoving_ = false;
  bool startedAtRest_ = false;
  std::size_t framesAfterStartAtRest_ = 0;
  Verdict verdict_ = Verdict::WAITING;
  State state_;
};

}  // namespace

MovingStart::~MovingStart() = default;

std::unique_ptr<MovingStart> MovingStart::create(const Parameters& parameters,
                                                 WindowAligner aligner) {
  return std::make_unique<MovingStartImpl>(parameters, std::move(aligner));
}

}  // namespace odometry
