// The camera side of the lidar input: stereo depth for feature tracks, coloured depth clouds and
// the projection of world points into every camera.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/stereo_rectifier.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/lidar_input.h"
#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/slam_records.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/recording_visualization_sink.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/shared_data.h"
#include "tracker/blocks/image_undistorter.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/bitmap.h"

namespace {

using test_support::quantile;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kBaseline = 0.1;
constexpr double kWallDepth = 2.0;

// Builds a track with a single observation: the first index names the camera that saw it, the
// second stays -1. The depth is left alone, and the tests below expect it to read -1 wherever no
// stereo depth was assigned.
tracker::Feature trackAt(int id, int camera, float x, float y) {
  tracker::Feature track;
  track.id = id;
  track.cameraIndex = {camera, -1};
  track.pixel[0] = {x, y};
  return track;
}

// Two ready 752 x 480 frames carrying the EuRoC rig's cameras.
void prepareEurocFrames(const test_support::StereoRig& rig, tracker::FrameSet& frameSet) {
  // The frames must exist before the loop dereferences them. No bitmap is set, because the tests
  // that use these frames need just the camera geometry.
  frameSet.resize(2);
  for (int i = 0; i < 2; ++i) {
    tracker::CameraFrame& frame = *frameSet.frames[i];
    frame.setReady(true);
    frame.setWidth(752);
    frame.setHeight(480);
    frame.camera = rig.cameras[i];
  }
}

// A rectified pinhole pair 0.1 m apart in front of a textured wall 2 m away, as the two frames of
// a frame set whose first frame carries the disparity-to-depth matrix.
class DepthInputTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both switches are needed for feature depths; FeatureDepthsNeedTheSwitchesAndTwoCameras turns
    // them off one at a time.
    parameters_.odometry.stereoDepthFeatures = true;
    parameters_.tracker.computeStereoDepth = true;
    const tracker::CameraDescription intrinsics =
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 300, 300, 160, 120);
    // The left camera coincides with the IMU. The right one sits 0.1 m along +x, so the transform
    // into its coordinates subtracts 0.1: a point at x = 0 has x = -0.1 there.
    Eigen::Matrix4d imuToRight = Eigen::Matrix4d::Identity();
    imuToRight(0, 3) = -kBaseline;
    imuToCameras_ = {Eigen::Matrix4d::Identity(), imuToRight};
    const auto rectifier = tracker::StereoRectifier::create(kWidth, kHeight, intrinsics, intrinsics,
                                                            imuToCameras_, parameters_);
    // The images below are rendered with these rectified cameras, not with the input intrinsics,
    // so they count as rectified already and the fixture needs no undistortion step.
    std::tie(leftCamera_, rightCamera_) = rectifier->getCameras();
    // The plane's normal points along -z, back towards the cameras at the origin.
    scene_.addPlane(Eigen::Vector3d(0, 0, kWallDepth), Eigen::Vector3d(0, 0, -1));
    const auto poses = test_support::stereoPoses(Eigen::Isometry3d::Identity(), kBaseline);
    leftImage_ = test_support::renderImage(scene_, {*leftCamera_, poses.leftToWorld});
    rightImage_ = test_support::renderImage(scene_, {*rightCamera_, poses.rightToWorld});
    frameSet_ = std::make_shared<tracker::FrameSet>();
    frameSet_->resize(2);
    const std::shared_ptr<const tracker::Camera> cameras[] = {leftCamera_, rightCamera_};
    const cv::Mat* images[] = {&leftImage_, &rightImage_};
    for (int i = 0; i < 2; ++i) {
      tracker::CameraFrame& frame = *frameSet_->frames[i];
      frame.setReady(true);
      frame.camera = cameras[i];
      frame.bitmap = util::Bitmap::createFromMat(*images[i]);
    }
    // Stereo depth needs this matrix to turn disparities into distances, and it is carried by the
    // first frame.
    frameSet_->frames[0]->matrixBlock = rectifier->getDisparityToDepth();
    // Held as a pointer to a mutable object so that rebuild can fill it before it is handed to the
    // frame set.
    std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    layout->rebuild(*frameSet_, {0, 1}, imuToCameras_, {}, parameters_);
    frameSet_->config = layout;
    frameSet_->selectInputFrames(cameras_);
  }

  // Tracks on a grid of the left image (the right quarter sees no right-image match).
  std::vector<tracker::Feature> gridTracks() const {
    std::vector<tracker::Feature> tracks;
    // Rows run from 30 to 190 and columns from 80 to 280, 9 by 11, which makes 99 tracks. The
    // match of a left pixel lies further left in the right image, and the wide left margin leaves
    // room for that shift.
    for (int y = 30; y < kHeight - 30; y += 20) {
      for (int x = 80; x < kWidth - 30; x += 20) {
        // The id is the track's index in the list, taken before the push. The half pixel puts the
        // track at a pixel's centre.
        tracks.push_back(trackAt(static_cast<int>(tracks.size()), 0, x + 0.5f, y + 0.5f));
      }
    }
    return tracks;
  }

  odometry::Parameters parameters_;
  tracker::FrameSetConfig::Matrices imuToCameras_;
  std::shared_ptr<const tracker::Camera> leftCamera_;
  std::shared_ptr<const tracker::Camera> rightCamera_;
  test_support::Scene scene_{5};
  cv::Mat leftImage_;
  cv::Mat rightImage_;
  std::shared_ptr<tracker::FrameSet> frameSet_;
  // Plain pointers to frames that belong to frameSet_, filled by selectInputFrames; they are valid
  // as long as the frame set keeps those frames.
  std::vector<tracker::CameraFrame*> cameras_;
};

TEST_F(DepthInputTest, FeatureDepthsOfAWallAtTwoMetres) {
  std::vector<tracker::Feature> tracks = gridTracks();
  tracks.push_back(trackAt(1000, 1, 160.5f, 120.5f));  // first seen by the second camera
  auto input = odometry::LidarInput::create(parameters_);
  // The fixture has not computed any stereo depth, so this call has to create the depth frame
  // itself, as the next check shows.
  input->addFeatureDepths(*frameSet_, cameras_, tracks);
  ASSERT_TRUE(frameSet_->frames[0]->depthFrame);
  EXPECT_EQ(tracks.back().depth, -1.0f);
  // The second camera's track was there to show that it gets no depth. It is removed so that it
  // does not lower the share measured below.
  tracks.pop_back();

  std::vector<double> errors;
  for (const tracker::Feature& track : tracks) {
    // Tracks without a depth are left out of the errors but still count in the share, so a method
    // that gives up often fails there rather than here.
    if (track.depth <= 0.0f) continue;
    // The reference is traced through the track's own pixel instead of assuming 2 m everywhere, so
    // it stays right away from the image centre.
    const auto truth =
        test_support::tracePixel(scene_, {*leftCamera_, Eigen::Isometry3d::Identity()},
                                 Eigen::Vector2d(track.pixel[0].x, track.pixel[0].y));
    ASSERT_TRUE(truth);
    errors.push_back(std::abs(track.depth - truth->range) / truth->range);
  }
  const double share = static_cast<double>(errors.size()) / static_cast<double>(tracks.size());
  std::printf(
      "stereo feature depths, wall at 2 m: %.0f %% of %zu tracks, median error %.2f %%, "
      "95th percentile %.2f %%, worst %.2f %%\n",
      100 * share, tracks.size(), 100 * quantile(errors, 0.5), 100 * quantile(errors, 0.95),
      100 * quantile(errors, 1.0));
  // Of 99 tracks at least 90 must have a depth. The error bound applies to the 95th percentile, so
  // a few bad matches are tolerated.
  EXPECT_GT(share, 0.9);
  EXPECT_LT(quantile(errors, 0.95), 0.05);
}

TEST_F(DepthInputTest, FeatureDepthsNeedTheSwitchesAndTwoCameras) {
  struct Case {
    const char* name;
    bool features;
    bool source;
    std::size_t cameras;
  };
  // Each row takes away one of the three conditions and keeps the other two, so a failure points
  // to the condition that was ignored.
  const Case cases[] = {{"stereo features off", false, true, 2},
                        {"no stereo-depth source", true, false, 2},
                        {"one camera", true, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.odometry.stereoDepthFeatures = c.features;
    parameters_.tracker.computeStereoDepth = c.source;
    std::vector<tracker::Feature> tracks = {trackAt(0, 0, 160.5f, 120.5f)};
    const std::vector<tracker::CameraFrame*> cameras(cameras_.begin(),
                                                     cameras_.begin() + c.cameras);
    odometry::LidarInput::create(parameters_)->addFeatureDepths(*frameSet_, cameras, tracks);
    // The missing depth frame shows that the stereo computation was not even started. The frame
    // set is shared by the cases, so a depth frame created in one would also fail those after it.
    EXPECT_EQ(tracks[0].depth, -1.0f);
    EXPECT_FALSE(frameSet_->frames[0]->depthFrame);
  }
}

// The depth cloud of the left frame coloured from the left frame's colour image with the left
// camera model: 1 channel gives grey bytes, 3 and 4 channels the first three bytes; any other
// count is refused. The colours go back into the depth frame's own cloud.
TEST_F(DepthInputTest, ColouredDepthCloud) {
  parameters_.slam.colorPointClouds = true;
  auto input = odometry::LidarInput::create(parameters_);
  test_support::RecordingVisualizationSink sink;
  input->setVisualizationSink(&sink);
  // Colouring works on an existing depth cloud, so the depth has to be computed first.
  input->computeStereoDepth(*frameSet_);
  ASSERT_TRUE(frameSet_->frames[0]->depthFrame);
  frameSet_->sequenceNumber = 42;

  for (int channels : {1, 3, 4, 2}) {
    SCOPED_TRACE(channels);
    std::vector<cv::Mat> planes;
    // Each plane has its own offset, so a mixed-up channel order changes the bytes. Halving first
    // leaves headroom: the brightest value is about 128 + 20 * 3 = 188, and nothing saturates at
    // 255.
    for (int k = 0; k < channels; ++k) planes.push_back(leftImage_ / 2 + 20 * k);
    cv::Mat colour;
    cv::merge(planes, colour);
    frameSet_->frames[0]->colorBitmap = util::Bitmap::createFromMat(colour);
    // The refused count comes last and skips the comparison, as there is no new cloud to look at.
    if (channels == 2) {
      EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                    [&] { input->colourDepthPointCloud(*frameSet_, cameras_); }),
                "Quorlis error: invalid number of channels");
      continue;
    }
    input->colourDepthPointCloud(*frameSet_, cameras_);
    // The sink keeps the clouds of the earlier passes, so the newest one belongs to this channel
    // count.
    const auto& published = sink.pointClouds.back();
    EXPECT_EQ(published.frameNumber, 42);
    const PointCloudData& cloud = frameSet_->frames[0]->depthFrame->getPointCloud();
    ASSERT_GT(cloud.points.size(), 500u);
    ASSERT_EQ(published.cloud.points.size(), cloud.points.size());
    // Bytes per point in the result, which differs from the channels of the picture when there are
    // 4.
    const int bytes = channels == 1 ? 1 : 3;
    EXPECT_EQ(cloud.colors.channels(), bytes);
    EXPECT_EQ(cloud.colors.bytes(), published.attributes.bytes());
    ASSERT_EQ(cloud.colors.bytes().size(), cloud.points.size() * bytes);
    int black = 0;
    for (std::size_t k = 0; k < cloud.points.size(); ++k) {
      Eigen::Vector2d pixel;
      // Zero is the expected colour of a point that cannot be projected or falls outside the
      // picture.
      std::vector<int> expected(static_cast<std::size_t>(bytes), 0);
      if (leftCamera_->rayToPixel(cloud.points[k].cast<double>(), pixel)) {
        // The cast cuts off the fraction, so 17.9 reads column 17. The colouring must pick its
        // pixel in the same way, as the bytes are compared exactly.
        const int x = static_cast<int>(pixel.x());
        const int y = static_cast<int>(pixel.y());
        if (x >= 0 && y >= 0 && x < kWidth && y < kHeight) {
          // Pixels are interleaved: with 4 channels, column 10 starts at byte 40 and bytes 40 to
          // 42 are used, while the fourth is skipped.
          for (int b = 0; b < bytes; ++b)
            expected[b] = colour.ptr<std::uint8_t>(y)[x * channels + b];
        }
      }
      black += expected[0] == 0 ? 1 : 0;
      for (int b = 0; b < bytes; ++b) {
        ASSERT_EQ(cloud.colors.bytes()[k * bytes + b], expected[b]) << k;
      }
    }
    // Guards the comparison above, which would also hold if nearly all points were uncoloured and
    // zero was expected for them.
    EXPECT_LT(black, static_cast<int>(cloud.points.size()) / 10);
  }

  // Without the switch nothing is coloured or published.
  parameters_.slam.colorPointClouds = false;
  // The input was created while the switch was on, so this passes only if the switch is looked up
  // at the time of the call.
  const std::size_t published = sink.pointClouds.size();
  input->colourDepthPointCloud(*frameSet_, cameras_);
  EXPECT_EQ(sink.pointClouds.size(), published);
}

// World points projected at the trail's current pose through the EuRoC rig, whose cameras sit
// turned and shifted against the IMU, match the camera models applied to the points carried
// into each camera by hand.
TEST(ProjectPointsToCameras, AgreesWithTheCameraModels) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  odometry::Parameters parameters;
  tracker::FrameSet frameSet;
  prepareEurocFrames(rig, frameSet);
  auto layout = tracker::FrameSetConfig::create();
  layout->rebuild(frameSet, {0, 1}, rig.imuToCamera, {}, parameters);

  odometry_fakes::ScriptedPoseTrail trail;
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, -0.5, 1).normalized()));
  // The quaternion is passed as w, x, y, z, coefficient by coefficient, because Eigen's own
  // storage order is x, y, z, w. It takes world to IMU coordinates.
  trail.current = {0.0, Eigen::Vector3d(0.3, -1.0, 0.5),
                   Eigen::Vector4d(q.w(), q.x(), q.y(), q.z())};
  const Eigen::Matrix3d worldToImu = q.toRotationMatrix();

  std::vector<odometry::SlamPoint> points;
  for (int k = 0; k < 40; ++k) {
    // Points ahead of the device's cameras (the EuRoC cameras look along IMU z), and one behind.
    const Eigen::Vector3d inImu(0.1 * (k % 7) - 0.3, 0.08 * (k % 5) - 0.2, 1.0 + 0.1 * k);
    odometry::SlamPoint point;
    point.id = k;
    // The inverse of the pose: a point p in IMU coordinates lies at R^T p + position in the world.
    // Choosing the points relative to the device keeps them in view whatever the pose is.
    point.position = worldToImu.transpose() * inImu + trail.current.position;
    points.push_back(point);
  }
  // The last point moves to 2 m behind the device, so that a failed projection is covered as well.
  points.back().position =
      worldToImu.transpose() * Eigen::Vector3d(0, 0, -2) + trail.current.position;

  std::vector<tracker::CameraFrame*> cameras = {frameSet.frames[0].get(), frameSet.frames[1].get()};
  std::vector<std::vector<odometry::VisualUpdateDebug::Pixel>> pixels;
  odometry::projectPointsToCameras(trail, cameras, points, pixels);
  ASSERT_EQ(pixels.size(), 2u);
  int projected = 0;
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(pixels[c].size(), points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      const Eigen::Vector3d inImu = worldToImu * (points[k].position - trail.current.position);
      // The expected path is world to IMU with the trail's pose, then IMU to camera with the rig's
      // own matrix.
      const Eigen::Vector3d inCamera = (rig.imuToCamera[c] * inImu.homogeneous()).head<3>();
      Eigen::Vector2d expected;
      // A point that the model cannot project is marked by (-1, -1), which keeps every list
      // aligned with the points by index.
      if (!rig.cameras[c]->rayToPixel(inCamera, expected))
        expected = Eigen::Vector2d(-1, -1);
      else
        ++projected;
      EXPECT_NEAR(pixels[c][k].x, expected.x(), 1e-3);
      EXPECT_NEAR(pixels[c][k].y, expected.y(), 1e-3);
    }
    EXPECT_EQ(pixels[c].back().x, -1.0f);
  }
  // Of the 80 projections more than half must be real ones, otherwise the lists could agree on -1
  // alone.
  EXPECT_GT(projected, 40);

  // An absent camera gets an empty list.
  cameras[1] = nullptr;
  // The output lists still hold the previous result, so an empty second list also proves that old
  // pixels are cleared.
  odometry::projectPointsToCameras(trail, cameras, points, pixels);
  EXPECT_EQ(pixels[0].size(), points.size());
  EXPECT_TRUE(pixels[1].empty());
}

// The newest trail frame's stereo observations become output feature points, each from the camera
// that saw it first; with a sink and a debug record they are also published in the first camera's
// coordinates, coloured from each camera's panel of the debug picture.
TEST(CollectFeaturePoints, StereoObservationsOfThePresentCameras) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  odometry::Parameters parameters;
  tracker::FrameSet frameSet;
  prepareEurocFrames(rig, frameSet);
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  layout->rebuild(frameSet, {0, 1}, rig.imuToCamera, {}, parameters);
  frameSet.config = layout;
  frameSet.sequenceNumber = 12;
  std::vector<tracker::CameraFrame*> cameras = {frameSet.frames[0].get(), frameSet.frames[1].get()};

  auto filter = odometry::Ekf::create(parameters);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.6, Eigen::Vector3d(0.3, 1, -0.2).normalized()));
  filter->initializePose(Eigen::Vector3d(1, -2, 0.5), Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()),
                         true);
  odometry::FrameTrail frameTrail(parameters);
  // Feature 5 seen first by camera 0, feature 6 by camera 1, both with a stereo point; feature 7
  // without one.
  const Eigen::Vector3d inCamera(0.2, -0.1, 3.0);
  // Both cameras observe the same point in their own coordinates. As the cameras are mounted
  // differently, features 5 and 6 end up at different world positions, and using the wrong
  // camera's transform is noticed.
  auto observe = [&](int id, int camera, bool stereo) {
    odometry::FrameTrail::Observation o;
    o.cameraIndex = {camera, -1};
    Eigen::Vector2d pixel;
    EXPECT_TRUE(rig.cameras[camera]->rayToPixel(inCamera, pixel));
    o.camera[0].pixel = pixel;
    // A stereo point is stored as (x / z, y / z, 1 / z), here about (0.067, -0.033, 0.333) for
    // (0.2, -0.1, 3).
    if (stereo)
      o.stereoPoint = Eigen::Vector3d(inCamera.x() / inCamera.z(), inCamera.y() / inCamera.z(),
                                      1 / inCamera.z());
    // Index 0 is the newest frame of the trail, the one whose observations are collected.
    frameTrail.frameAt(0)->observations[id] = o;
  };
  observe(5, 0, true);
  observe(6, 1, true);
  observe(7, 0, false);
  auto poseTrail = odometry::EkfPoseTrail::create(*filter, frameTrail, parameters);
  const Eigen::Matrix4d imuToWorld = poseTrail->latestPose(Eigen::Matrix4d::Identity());
  auto worldOf = [&](int camera) {
    // Camera to IMU, then IMU to world. The trailing eval returns a plain vector; with a deduced
    // return type the lambda would otherwise return an expression that refers to temporaries
    // already gone.
    return (imuToWorld * rig.imuToCamera[camera].inverse() * inCamera.homogeneous())
        .head<3>()
        .eval();
  };

  auto input = odometry::LidarInput::create(parameters);
  // The list starts with three stale entries, and the result must replace them rather than add to
  // them.
  odometry::OutputFeatureList points(3);
  input->collectFeaturePoints(*poseTrail, frameTrail, cameras, frameSet, points);
  // Feature 7 has no stereo point and is left out.
  ASSERT_EQ(points.size(), 2u);
  for (const odometry::OutputFeature& point : points) {
    const int camera = point.id == 5 ? 0 : 1;
    EXPECT_EQ(point.code, 1);
    EXPECT_TRUE(point.position.isApprox(worldOf(camera), 1e-9)) << point.id;
    Eigen::Vector2d pixel;
    rig.cameras[camera]->rayToPixel(inCamera, pixel);
    EXPECT_FLOAT_EQ(point.pixelX, static_cast<float>(pixel.x()));
  }

  // With a sink and a debug record of two side-by-side panels, one colour each.
  test_support::RecordingVisualizationSink sink;
  input->setVisualizationSink(&sink);
  auto debug = std::make_shared<tracker::FrameSetDebugRecord>();
  // 480 rows by 1504 columns: the first panel keeps the fill colour, the second is painted over in
  // the next line.
  debug->image = cv::Mat(480, 2 * 752, CV_8UC3, cv::Scalar(10, 20, 30));
  debug->image(cv::Rect(752, 0, 752, 480)).setTo(cv::Scalar(40, 50, 60));
  // One region per camera, in camera order. A pixel of the second camera is looked up 752 columns
  // further right than its own x.
  debug->regions = {cv::Rect(0, 0, 752, 480), cv::Rect(752, 0, 752, 480)};
  frameSet.debugRecord = debug;
  input->collectFeaturePoints(*poseTrail, frameTrail, cameras, frameSet, points);
  // Exactly one cloud, since the earlier call ran before the sink was set and could not publish.
  ASSERT_EQ(sink.pointClouds.size(), 1u);
  const auto& cloud = sink.pointClouds[0];
  EXPECT_EQ(cloud.frameNumber, 12);
  ASSERT_EQ(cloud.cloud.points.size(), 2u);
  const Eigen::Matrix4d worldToFirst = rig.imuToCamera[0] * imuToWorld.inverse();
  // Feature 5 comes back to the coordinates it was observed in, because camera to world and world
  // to first camera cancel out. Feature 6 is carried from the second camera into the first.
  EXPECT_TRUE(cloud.cloud.points[0].isApprox(inCamera.cast<float>(), 1e-5f));
  EXPECT_TRUE(cloud.cloud.points[1].cast<double>().isApprox(
      (worldToFirst * worldOf(1).homogeneous()).head<3>(), 1e-5));
  // Three bytes per point in the order of the points, so the first panel's colour comes before the
  // second's.
  EXPECT_EQ(cloud.attributes.bytes(), (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));

  // An absent camera contributes nothing.
  cameras[1] = nullptr;
  input->collectFeaturePoints(*poseTrail, frameTrail, cameras, frameSet, points);
  // Feature 6 goes with its camera, while feature 5 is unaffected.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].id, 5);
}

// A real EuRoC pair goes through undistortion and rectification; the stereo depth of the left
// rectified frame gives depths to corners found in it.
TEST(DepthInputEuroc, ShareOfTracksWithDepth) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  ASSERT_GE(calibration.size(), 2u);
  test_support::StereoRig rig;
  odometry::Parameters parameters;
  // The switches are set before the undistorter and the lidar input are created from these
  // parameters.
  parameters.tracker.undistortEnabled = true;
  parameters.odometry.stereoDepthFeatures = true;
  parameters.tracker.computeStereoDepth = true;
  tracker::FrameSet frameSet;
  frameSet.resize(2);
  std::vector<cv::Mat> images;
  const std::string name = "1403715273262142976.png";
  for (int i = 0; i < 2; ++i) {
    rig.cameras[i] = tracker::createCamera(calibration[i], calibration[i].imageWidth,
                                           calibration[i].imageHeight);
    rig.imuToCamera.push_back(calibration[i].imuToCamera);
    images.push_back(test_support::readGreyPng(test_support::eurocFramePath(i, name)));
    ASSERT_FALSE(images.back().empty());
    tracker::CameraFrame& frame = *frameSet.frames[i];
    frame.setReady(true);
    frame.camera = rig.cameras[i];
    frame.bitmap = util::Bitmap::createFromMat(images[i]);
  }
  const std::vector<std::size_t> frameToCamera = {0, 1};
  auto undistorter =
      tracker::ImageUndistorter::create(frameSet, frameToCamera, rig.imuToCamera, parameters);
  // This runs before the layout is built and the input frames are selected, so both see the
  // processed frames.
  undistorter->process(frameSet);
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  layout->rebuild(frameSet, frameToCamera, rig.imuToCamera, {}, parameters);
  frameSet.config = layout;
  std::vector<tracker::CameraFrame*> cameras;
  frameSet.selectInputFrames(cameras);
  ASSERT_EQ(cameras.size(), 2u);

  std::vector<cv::Point2f> corners;
  // Asks for at most 300 corners that are at least 10 pixels apart. They are found in the selected
  // frame's own picture, so their pixels match the image that the depth is computed for.
  cv::goodFeaturesToTrack(cameras[0]->bitmap->getMatConst(), corners, 300, 0.01, 10);
  std::vector<tracker::Feature> tracks;
  for (const cv::Point2f& corner : corners) {
    tracks.push_back(trackAt(static_cast<int>(tracks.size()), 0, corner.x, corner.y));
  }
  // Enough tracks for the share below to mean something.
  ASSERT_GT(tracks.size(), 100u);
  odometry::LidarInput::create(parameters)->addFeatureDepths(frameSet, cameras, tracks);
  std::vector<double> depths;
  for (const tracker::Feature& track : tracks) {
    if (track.depth > 0.0f) depths.push_back(track.depth);
  }
  const double share = static_cast<double>(depths.size()) / static_cast<double>(tracks.size());
  std::printf("EuRoC %s: %.0f %% of %zu tracks got a stereo depth, median %.2f m\n", name.c_str(),
              100 * share, tracks.size(), quantile(depths, 0.5));
  // Stores the share in the test report, so that it can be compared between runs without reading
  // the printed line.
  testing::Test::RecordProperty("tracksWithDepthPercent", std::to_string(100 * share));
  // Much looser than the 90 % asked of the rendered wall, as real corners may lie where the other
  // image offers no match. The median bounds just demand a distance plausible for a room, which
  // would expose a wrong scale.
  EXPECT_GT(share, 0.3);
  EXPECT_GT(quantile(depths, 0.5), 0.5);
  EXPECT_LT(quantile(depths, 0.5), 10.0);
}

}  // namespace
