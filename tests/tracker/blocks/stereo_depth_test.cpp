/*
 * Renders a rectified stereo pair of a textured wall, runs the stereo depth module on it and
 * checks the depth attached to the left frame. The fixture takes cameras and the
 * disparity-to-depth matrix from the rectifier, renders with those same cameras and fills a frame
 * set, which each test passes to the module as raw pointers. The tests cover accuracy, pairs that
 * are skipped, what the matcher keeps from its first accepted pair, and depth frames used after
 * the module is gone. One module is reused within a test because that retained state is part of
 * what is tested.
 */
#include "tracker/blocks/stereo_depth.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "camera/stereo_rectifier.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using test_support::quantile;

// At the 300 pixel focal length used in `SetUp`, a 0.1 m baseline and a 2 m depth correspond to a
// disparity of 300 * 0.1 / 2 = 15 pixels.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kBaseline = 0.1;
constexpr double kWallDepth = 2.0;

// A rectified pair 0.1 m apart looking at a textured wall 2 m away: the left and right frames of
// a frame set, linked to their layout as the pipeline leaves them.
class StereoDepthModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CameraDescription intrinsics =
        test_support::describeCamera(CameraModelKind::PINHOLE, 300, 300, 160, 120);
    Eigen::Matrix4d imuToRight = Eigen::Matrix4d::Identity();
    // The matrix maps IMU coordinates to camera coordinates, hence the minus sign: the right
    // camera sits at x = +0.1, and a point there must come out at x = 0.
    imuToRight(0, 3) = -kBaseline;
    imuToCameras_ = {Eigen::Matrix4d::Identity(), imuToRight};
    const auto rectifier = StereoRectifier::create(kWidth, kHeight, intrinsics, intrinsics,
                                                   imuToCameras_, parameters_);
    std::tie(leftCamera_, rightCamera_) = rectifier->getCameras();
    disparityToDepth_ = rectifier->getDisparityToDepth();

    scene_.addPlane(Eigen::Vector3d(0, 0, kWallDepth), Eigen::Vector3d(0, 0, -1));
    const auto poses = test_support::stereoPoses(Eigen::Isometry3d::Identity(), kBaseline);
    // Rendering with the rectifier's output cameras gives images that are already rectified, so no
    // warping is needed before matching.
    leftImage_ = test_support::renderImage(scene_, {*leftCamera_, poses.leftToWorld});
    rightImage_ = test_support::renderImage(scene_, {*rightCamera_, poses.rightToWorld});
    fill(frameSet_, leftImage_, rightImage_);
  }

  // Also used by tests for additional frame sets. Changes to a frame must come after this call,
  // since it resets the frame and sets its matrix.
  void fill(FrameSet& frameSet, const cv::Mat& left, const cv::Mat& right) {
    frameSet.resize(2);
    const std::shared_ptr<const Camera> cameras[] = {leftCamera_, rightCamera_};
    const cv::Mat* images[] = {&left, &right};
    for (int i = 0; i < 2; ++i) {
      CameraFrame& frame = *frameSet.frames[i];
      frame.reset();
      frame.setReady(true);
      frame.camera = cameras[i];
      frame.bitmap = util::Bitmap::createFromMat(*images[i]);
    }
    // Only the left frame receives the matrix, and the depth result is attached to that frame too.
    frameSet.frames[0]->matrixBlock = disparityToDepth_;
    layouts_.push_back(FrameSetConfig::create());
    layouts_.back()->rebuild(frameSet, {0, 1}, imuToCameras_, {}, parameters_);
  }

  // Left comes first. The pointers are owned by `frameSet`, which must outlive their use.
  std::vector<CameraFrame*> pair(FrameSet& frameSet) const {
    return {frameSet.frames[0].get(), frameSet.frames[1].get()};
  }

  // The depth frame sees the wall at the pixels of the left camera: most of the central region
  // answers, close to the true distance.
  void expectWall(const DepthFrame& depthFrame) const {
    std::vector<double> errors;
    int checked = 0;
    // The grid has 25 rows of 28 samples, 700 in all, so more than 630 must answer. The left
    // margin is wider because a left pixel is matched further left in the right image, where the
    // first columns have no counterpart.
    for (int y = 20; y < kHeight - 20; y += 8) {
      for (int x = 80; x < kWidth - 20; x += 8) {
        ++checked;
        const Eigen::Vector2f pixel(x + 0.5f, y + 0.5f);
        const auto truth = test_support::tracePixel(
            scene_, {*leftCamera_, Eigen::Isometry3d::Identity()}, pixel.cast<double>());
        ASSERT_TRUE(truth);
        const float distance = depthFrame.distanceAtPixel(pixel);
        // A distance that is not positive means no depth at this pixel. It still counts in
        // `checked`, so gaps lower the share of answers.
        if (distance <= 0) continue;
        Eigen::Vector3d point;
        // The return value is the squared distance along the ray, not the depth. Towards the
        // corners the two differ: at pixel (80.5, 20.5), with focal length 300 and centre (160,
        // 120), a wall 2 m deep is about 2.17 m away. Depth is therefore checked through
        // `point.z()` and distance against the traced range.
        EXPECT_FLOAT_EQ(depthFrame.pointAtPixel(pixel, point), distance * distance);
        errors.push_back(std::abs(point.z() - kWallDepth));
        EXPECT_NEAR(distance, truth->range, 0.3);
      }
    }
    // The 0.3 m limit above tolerates single poor matches; the quantiles hold the bulk much closer
    // to the wall.
    EXPECT_GT(errors.size(), 0.9 * checked);
    EXPECT_LT(quantile(errors, 0.5), 0.03);
    EXPECT_LT(quantile(errors, 0.9), 0.1);
  }

  odometry::Parameters parameters_;
  FrameSetConfig::Matrices imuToCameras_;
  std::shared_ptr<const Camera> leftCamera_;
  std::shared_ptr<const Camera> rightCamera_;
  Eigen::Matrix4d disparityToDepth_;
  test_support::Scene scene_{5};
  cv::Mat leftImage_;
  cv::Mat rightImage_;
  // Declared before `frameSet_` so that the layouts are destroyed after the frames linked to them.
  // Holding them by pointer keeps their addresses fixed when the vector grows.
  std::vector<std::unique_ptr<FrameSetConfig>> layouts_;
  FrameSet frameSet_;
};

TEST_F(StereoDepthModuleTest, LeftFrameGetsTheDepthOfTheWall) {
  auto module = StereoDepthModule::create(parameters_);
  module->process(pair(frameSet_));
  const std::shared_ptr<DepthFrame> depthFrame = frameSet_.frames[0]->depthFrame;
  ASSERT_TRUE(depthFrame);
  EXPECT_FALSE(frameSet_.frames[1]->depthFrame);
  ASSERT_TRUE(depthFrame->hasImage());
  const auto disparity = depthFrame->getImage();
  EXPECT_EQ(disparity->getWidth(), kWidth);
  EXPECT_EQ(disparity->getHeight(), kHeight);
  // The stored image holds disparities as 16-bit integers, not metres; the depth frame converts
  // them when queried.
  EXPECT_EQ(disparity->datatype(), util::datatype::INT16);
  EXPECT_EQ(depthFrame->getTargetCamera(), leftCamera_);
  EXPECT_EQ(depthFrame->getDepthCamera(), leftCamera_);
  EXPECT_EQ(depthFrame->getDepthScale(), 1.0);
  expectWall(*depthFrame);

  const PointCloudData& cloud = depthFrame->getPointCloud();
  ASSERT_GT(cloud.points.size(), 1000u);
  std::vector<double> depths;
  for (const Eigen::Vector3f& p : cloud.points) depths.push_back(p.z());
  // The median has a tighter limit than the mean because a few wrong matches can pull the mean
  // away.
  EXPECT_NEAR(quantile(depths, 0.5), kWallDepth, 0.03);
  EXPECT_NEAR(cloud.mean.z(), kWallDepth, 0.1);

  // A frame that already holds depth keeps it.
  module->process(pair(frameSet_));
  // Compares pointers: the second call must leave the same object and the same image in place, not
  // equal new ones.
  EXPECT_EQ(frameSet_.frames[0]->depthFrame, depthFrame);
  EXPECT_EQ(depthFrame->getImage(), disparity);
}

TEST_F(StereoDepthModuleTest, SkipsPairsItCannotUse) {
  auto module = StereoDepthModule::create(parameters_);
  CameraFrame& left = *frameSet_.frames[0];
  CameraFrame& right = *frameSet_.frames[1];
  module->process({&left});
  module->process({&left, nullptr});
  module->process({nullptr, &right});
  EXPECT_FALSE(left.depthFrame);

  // Tries a missing bitmap and then an empty one. The local shared pointer keeps the real image
  // alive meanwhile and puts it back, so that the next case differs in one condition only.
  const auto withoutImage = [&](CameraFrame& frame) {
    const std::shared_ptr<util::Bitmap> image = frame.bitmap;
    frame.bitmap.reset();
    module->process({&left, &right});
    EXPECT_FALSE(left.depthFrame);
    frame.bitmap = util::Bitmap::createEmpty();
    module->process({&left, &right});
    EXPECT_FALSE(left.depthFrame);
    frame.bitmap = image;
  };
  withoutImage(left);
  withoutImage(right);

  // A depth image is excluded from stereo matching.
  for (CameraFrame* frame : {&left, &right}) {
    frame->setDepth(true);
    module->process({&left, &right});
    EXPECT_FALSE(left.depthFrame);
    frame->setDepth(false);
  }

  // A zero matrix cannot turn disparity into depth, so the pair is skipped like the others.
  left.matrixBlock.setZero();
  module->process({&left, &right});
  EXPECT_FALSE(left.depthFrame);

  // The first accepted pair still makes the matcher.
  left.matrixBlock = disparityToDepth_;
  // The same module has rejected every pair so far. Had one of them fixed the matcher's size or
  // matrix, this pair would not give the right depths.
  module->process({&left, &right});
  ASSERT_TRUE(left.depthFrame);
  expectWall(*left.depthFrame);
}

TEST_F(StereoDepthModuleTest, MatcherKeepsTheFirstPairsSizeAndMatrix) {
  auto module = StereoDepthModule::create(parameters_);
  module->process(pair(frameSet_));
  ASSERT_TRUE(frameSet_.frames[0]->depthFrame);

  // A later matrix that would double every depth is not read.
  FrameSet next;
  fill(next, leftImage_, rightImage_);
  // Doubling this entry, the focal length in OpenCV's disparity-to-depth layout, would put the
  // wall at 4 m and fail `expectWall`. Only this frame's copy changes, not the fixture's matrix.
  next.frames[0]->matrixBlock(2, 3) *= 2;
  module->process(pair(next));
  ASSERT_TRUE(next.frames[0]->depthFrame);
  EXPECT_NE(next.frames[0]->depthFrame, frameSet_.frames[0]->depthFrame);
  expectWall(*next.frames[0]->depthFrame);

  FrameSet smaller;
  const cv::Rect half(0, 0, kWidth / 2, kHeight / 2);
  fill(smaller, leftImage_(half).clone(), rightImage_(half).clone());
  // A pair of another size raises an error, unlike the unusable pairs that are skipped silently,
  // and the left frame is left without depth.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { module->process(pair(smaller)); }),
            "Quorlis error: Disparity input images must be 320x240, got 160x120 and 160x120.");
  EXPECT_FALSE(smaller.frames[0]->depthFrame);
}

TEST_F(StereoDepthModuleTest, DepthFramesOutliveTheModule) {
  auto module = StereoDepthModule::create(parameters_);
  module->process(pair(frameSet_));
  // Destroys the module before any depth is queried, so the depth frame has to hold on its own
  // whatever it needs to convert disparities.
  module.reset();
  ASSERT_TRUE(frameSet_.frames[0]->depthFrame);
  expectWall(*frameSet_.frames[0]->depthFrame);
}

}  // namespace
}  // namespace tracker
