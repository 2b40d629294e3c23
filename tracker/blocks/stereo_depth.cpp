/*
 * Turns the left and right images of a stereo pair into a depth frame attached to the left frame.
 * A call first passes a chain of early returns, then block matching yields a disparity bitmap, and
 * a pooled depth frame is set up on the left camera and given that bitmap along with the matcher.
 * The matcher is the state carried from call to call, made when the first pair gets through the
 * checks.
 */
#include "tracker/blocks/stereo_depth.h"

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/disparity_image.h"
#include "util/allocator.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

// Depth images are excluded: they are not one side of a stereo pair.
bool hasImage(const CameraFrame& frame) {
  return frame.bitmap && !frame.bitmap->isEmpty() && !frame.isDepth();
}

class StereoDepthModuleImpl : public StereoDepthModule {
 public:
  // The pool's factory captures `this` and reads parameters_ when it runs, so the module must stay
  // at one address. parameters_ is declared before the pool and is therefore set first.
  explicit StereoDepthModuleImpl(const odometry::Parameters& parameters)
      : parameters_(&parameters),
        depthFrames_([this] { return DepthFrame::create(*parameters_); }, "depth frame", 0) {}

  void process(const std::vector<CameraFrame*>& frames) override {
    if (frames.size() < 2 || frames[0] == nullptr || frames[1] == nullptr) return;
    CameraFrame& left = *frames[0];
    const CameraFrame& right = *frames[1];
    // The depth frame test makes a second call with the same pair a no-op.
    if (left.depthFrame || !hasImage(left) || !hasImage(right)) return;
    // All zero unless the frame is the first of a rectified pair.
    const Eigen::Matrix4d& disparityToDepth = left.matrixBlock;
    if ((disparityToDepth.array() == 0.0).all()) return;

    const int width = left.bitmap->getWidth();
    const int height = left.bitmap->getHeight();
    // From the second accepted pair on, the matrix read above only decides whether the pair is
    // skipped.
    if (!matcher_) matcher_ = DisparityImage::create(width, height, disparityToDepth);
    // Read before anything is made: they fail for frames whose layout was not rebuilt.
    const Eigen::Matrix4d leftMatrix = left.imuToCamera();
    const Eigen::Matrix4d rightMatrix = right.imuToCamera();
    std::shared_ptr<util::Bitmap> disparity = matcher_->compute(*left.bitmap, *right.bitmap);

    std::shared_ptr<DepthFrame> depthFrame = depthFrames_.next();
    depthFrame->setup(width, height, true, 1.0, left.camera, left.camera, &leftMatrix,
                      &rightMatrix);
    depthFrame->setImage(std::move(disparity), matcher_);
    // Attached last, so an exception in an earlier step leaves the left frame without a depth
    // frame rather than with a half-filled one.
    left.depthFrame = std::move(depthFrame);
  }

 private:
  const odometry::Parameters* parameters_;
  std::shared_ptr<DisparityImage> matcher_;
  util::Allocator<DepthFrame> depthFrames_;
};

}  // namespace

std::unique_ptr<StereoDepthModule> StereoDepthModule::create(
    const odometry::Parameters& parameters) {
  return std::make_unique<StereoDepthModuleImpl>(parameters);
}

}  // namespace tracker
