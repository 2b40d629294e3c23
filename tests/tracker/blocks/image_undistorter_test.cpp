/*
 * Runs the undistortion stage on small synthetic frame sets and checks what it adds to them. The
 * stage is created from a first frame set, which settles whether it handles no camera, one camera
 * or a pair, and then processes that set and later ones. Input images stay in place and results
 * follow behind them, normally with a pinhole camera, a grey bitmap and, for colour input, the
 * colour result. For a pair, the matrix from disparity to depth goes to the first output, or to
 * the first input if the images are declared rectified. Where geometry matters, inputs are
 * rendered views of one plane, and an output is compared with a new rendering through the camera
 * the stage gave it.
 */
#include "tracker/blocks/image_undistorter.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/stereo_rectifier.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using test_support::quantile;
using Matrices = ImageUndistorter::Matrices;

constexpr int kWidth = 376;
constexpr int kHeight = 240;

// The EuRoC stereo cameras at half resolution: strong barrel distortion, 11 cm apart, slightly
// rotated against each other.
CameraDescription eurocCamera(int index) {
  if (index == 0) {
    return test_support::describeCamera(
        CameraModelKind::BROWN_CONRADY, 229.327, 228.648, 183.6075, 124.1875,
        {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0});
  }
  return test_support::describeCamera(
      CameraModelKind::BROWN_CONRADY, 228.7935, 228.067, 189.9995, 127.619,
      {-0.28368365, 0.07451284, -0.00010473, -3.555907e-05, 0, 0, 0, 0});
}

// The last column is the translation in metres. The x entries 0.0652 and -0.0449 differ by 0.110,
// which is the 11 cm between the cameras.
Eigen::Matrix4d eurocImuToCamera(int index) {
  Eigen::Matrix4d matrix;
  if (index == 0) {
    matrix << 0.014865542982, 0.999557249008, -0.025774436697, 0.065222909536,  //
        -0.999880929698, 0.014967213325, 0.003756188358, -0.020706385493,       //
        0.004140296794, 0.025715529948, 0.999660727178, -0.00805460246,         //
        0, 0, 0, 1;
  } else {
    matrix << 0.012555267089, 0.999598781151, -0.025389800892, -0.044901980682,  //
        -0.999755099723, 0.013011905182, 0.017900583825, -0.020569771259,        //
        0.018223771455, 0.025158836312, 0.999517347078, -0.008638135126,         //
        0, 0, 0, 1;
  }
  return matrix;
}

// Camera coordinates to world (= IMU) coordinates.
Eigen::Isometry3d cameraToWorld(const Eigen::Matrix4d& imuToCamera) {
  return Eigen::Isometry3d(imuToCamera.inverse());
}

// The predicate accepts whatever it is given, so it is never the reason for a null entry;
// readiness is what the result reflects.
bool isReady(const FrameSet& frameSet, std::uint64_t index) {
  std::vector<CameraFrame*> frames;
  frameSet.framesWhere(
      {index}, [](const CameraFrame&) { return true; }, frames);
  return frames[0] != nullptr;
}

// Fills a frame as the API does: ready, with camera and image.
void setFrame(CameraFrame& frame, std::shared_ptr<const Camera> camera, const cv::Mat& image) {
  // Resetting has to come first, because it drops the camera and the bitmap of the frame.
  frame.reset();
  frame.setReady(true);
  frame.camera = std::move(camera);
  frame.bitmap = util::Bitmap::createFromMat(image);
}

const cv::Mat& pixelsOf(const std::shared_ptr<util::Bitmap>& bitmap) {
  return bitmap->getMatConst();
}

cv::Mat noiseImage(int type, int seed) {
  cv::Mat image(kHeight, kWidth, type);
  // A new generator per call makes equal seeds give equal images. Noise serves the tests that
  // check which frames and matrices appear, not what the images show.
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A wall 2 m in front of camera 0, seen through the distorted EuRoC cameras. Frame i of a frame
// set uses calibration camera i (up to three: the third sits 20 cm right of the first).
class ImageUndistorterTest : public ::testing::Test {
 protected:
  ImageUndistorterTest() {
    parameters_.tracker.undistortEnabled = true;
    Eigen::Matrix4d shifted = eurocImuToCamera(0);
    // Lowering x in the IMU-to-camera matrix moves the camera to the right: a point at x = 0 for
    // camera 0 gets x = -0.2 here.
    shifted(0, 3) -= 0.2;
    imuToCamera_ = {eurocImuToCamera(0), eurocImuToCamera(1), shifted};
    for (int i = 0; i < 3; ++i) {
      // The third camera reuses the intrinsics of the first, since 2 % 2 is 0.
      cameras_.push_back(createCamera(eurocCamera(i % 2), kWidth, kHeight));
      poses_.push_back(cameraToWorld(imuToCamera_[i]));
    }
    // Centre and normal are given in the coordinates of camera 0 and taken to the world. The
    // normal points back at the camera and is only rotated, because a direction must not pick up
    // the translation.
    scene_.addPlane(poses_[0] * Eigen::Vector3d(0, 0, 2),
                    poses_[0].rotation() * Eigen::Vector3d(0, 0, -1));
  }

  cv::Mat render(int camera) const {
    return test_support::renderImage(scene_, {*cameras_[camera], poses_[camera]});
  }

  // A frame set whose frame i shows images[i] through camera i; an empty matrix gives a frame
  // without image that only states its size.
  void fill(FrameSet& frameSet, const std::vector<cv::Mat>& images) const {
    // Resizing to the number of inputs also removes outputs that an earlier process call appended.
    frameSet.resize(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      CameraFrame& frame = *frameSet.frames[i];
      setFrame(frame, cameras_[i], images[i]);
      if (images[i].empty()) {
        frame.bitmap.reset();
        frame.setWidth(kWidth);
        frame.setHeight(kHeight);
      }
    }
  }

  // Reads the fixture's members at the time of the call, so a test sets parameters_ and map_
  // before creating a stage.
  std::unique_ptr<ImageUndistorter> create(const FrameSet& first) const {
    return ImageUndistorter::create(first, map_, imuToCamera_, parameters_);
  }

  // Links the frames to a layout, as the pipeline does after this stage, so that the frames'
  // record accessors answer.
  void rebuildLayout(FrameSet& frameSet) {
    // Layouts are kept by the fixture, which outlives the frame sets local to a test, so the link
    // from a frame to its layout stays valid while the test uses it.
    layouts_.push_back(FrameSetConfig::create());
    layouts_.back()->rebuild(frameSet, map_, imuToCamera_, {}, parameters_);
  }

  // The output image matches what its camera sees from the source camera's place.
  void expectShows(const CameraFrame& output, int source) const {
    // A failed ASSERT in here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(output.bitmap);
    ASSERT_TRUE(output.camera);
    // The pose is that of the source camera even for a rectified output, because the rectifying
    // rotation belongs to the output camera itself.
    const cv::Mat expected = test_support::renderImage(scene_, {*output.camera, poses_[source]});
    const cv::Mat& actual = pixelsOf(output.bitmap);
    ASSERT_EQ(actual.size(), expected.size());
    std::vector<double> differences;
    for (int y = 0; y < actual.rows; ++y) {
      for (int x = 0; x < actual.cols; ++x) {
        // Pixels that map outside the source image are black.
        if (actual.at<std::uint8_t>(y, x) == 0) continue;
        // Both pixels are promoted to int before the subtraction, so a negative difference does
        // not wrap.
        differences.push_back(
            std::abs(actual.at<std::uint8_t>(y, x) - expected.at<std::uint8_t>(y, x)));
      }
    }
    // A mostly black output would otherwise pass on a few pixels. At 376 x 240 more than 72192 of
    // the 90240 pixels have to take part.
    ASSERT_GT(differences.size(), 0.8 * actual.total());
    // Quantiles instead of a maximum leave room for interpolation differences: half of the pixels
    // may be off by less than 4 grey levels, nine tenths by less than 12.
    EXPECT_LT(quantile(differences, 0.5), 4);
    EXPECT_LT(quantile(differences, 0.9), 12);
  }

  odometry::Parameters parameters_;
  Matrices imuToCamera_;
  // Entry i names the matrix in imuToCamera_ that belongs to frame i. An entry is needed for each
  // camera the stage uses.
  std::vector<std::size_t> map_ = {0, 1, 2};
  std::vector<std::shared_ptr<const Camera>> cameras_;
  std::vector<Eigen::Isometry3d> poses_;
  test_support::Scene scene_{3};
  std::vector<std::unique_ptr<FrameSetConfig>> layouts_;
};

TEST_F(ImageUndistorterTest, SingleCameraIsUndistortedIntoAnAppendedFrame) {
  parameters_.tracker.undistortWidth = kWidth / 2;
  // Frame 0 is a depth image: excluded, so camera 1 is undistorted alone.
  FrameSet frameSet;
  fill(frameSet, {cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(1000)), render(1)});
  // Marked before the stage is created, because creation already picks the cameras and must pass
  // over this frame.
  frameSet.frames[0]->setDepth(true);
  const std::shared_ptr<util::Bitmap> depth = frameSet.frames[0]->bitmap;

  const auto stage = create(frameSet);
  for (int step = 0; step < 2; ++step) {
    // The bitmap object is new in the second step but wraps the same depth matrix, which is why
    // the check below compares data pointers and not bitmaps.
    if (step > 0) fill(frameSet, {depth->getMatConst(), render(1)});
    frameSet.frames[0]->setDepth(true);
    stage->process(frameSet);
    rebuildLayout(frameSet);

    ASSERT_EQ(frameSet.frames.size(), 3u);
    const CameraFrame& output = *frameSet.frames[2];
    EXPECT_TRUE(isReady(frameSet, 2));
    EXPECT_TRUE(output.isUndistorted());
    EXPECT_EQ(output.sourceIndex(), 1);
    EXPECT_EQ(output.imuToCamera(), imuToCamera_[1]);
    // A single camera has no disparity, so there is no matrix to carry.
    EXPECT_TRUE(output.matrixBlock.isZero());
    EXPECT_FALSE(output.colorBitmap);
    EXPECT_EQ(output.bitmap->channels(), 1);
    const CameraDescription target = output.camera->getDescription();
    EXPECT_EQ(target.kind, CameraModelKind::PINHOLE);
    // The scale is 188 / 376 = 0.5. The comparison is exact, so it repeats the narrowing to float
    // before the multiplication.
    EXPECT_EQ(target.focalLengthX,
              static_cast<double>(static_cast<float>(cameras_[1]->getFocalLength()) * 0.5f));
    // The output is 188 x 120 and its principal point lies in the middle, at (94, 60).
    EXPECT_EQ(target.principalPointX, kWidth / 4);
    EXPECT_EQ(target.principalPointY, kHeight / 4);
    expectShows(output, 1);
    // The input frames stay as they were.
    EXPECT_EQ(frameSet.frames[0]->bitmap->getMatConst().data, depth->getMatConst().data);
    EXPECT_TRUE(frameSet.frames[1]->matrixBlock.isZero());
    EXPECT_FALSE(frameSet.frames[1]->isUndistorted());
  }
  // Tracking takes the appended frame and neither its distorted source nor the depth image.
  EXPECT_EQ(layouts_.back()->trackedCameras, std::vector<std::uint64_t>{2});
}

TEST_F(ImageUndistorterTest, PairIsRectifiedAndTheFirstOutputCarriesTheMatrix) {
  // Three image cameras: only the first two form the pair.
  FrameSet frameSet;
  fill(frameSet, {render(0), render(1), render(2)});
  const std::shared_ptr<util::Bitmap> third = frameSet.frames[2]->bitmap;
  const auto stage = create(frameSet);
  stage->process(frameSet);
  rebuildLayout(frameSet);

  // An independent rectifier built from the same calibration gives the reference values; the
  // checks below expect them exactly.
  const auto rectifier = StereoRectifier::create(kWidth, kHeight, eurocCamera(0), eurocCamera(1),
                                                 {imuToCamera_[0], imuToCamera_[1]}, parameters_);
  const auto rectified = rectifier->getCameras();
  ASSERT_EQ(frameSet.frames.size(), 5u);
  for (int j = 0; j < 2; ++j) {
    const CameraFrame& output = *frameSet.frames[3 + j];
    SCOPED_TRACE(j);
    EXPECT_TRUE(isReady(frameSet, 3 + j));
    EXPECT_TRUE(output.isUndistorted());
    EXPECT_EQ(output.sourceIndex(), j);
    // The frame still reports the matrix of the physical camera. The rectifying rotation is found
    // in the output camera, as the getRotation check below shows.
    EXPECT_EQ(output.imuToCamera(), imuToCamera_[j]);
    const CameraDescription expected =
        (j == 0 ? rectified.first : rectified.second)->getDescription();
    const CameraDescription actual = output.camera->getDescription();
    EXPECT_EQ(actual.focalLengthX, expected.focalLengthX);
    EXPECT_EQ(actual.principalPointX, expected.principalPointX);
    EXPECT_EQ(actual.principalPointY, expected.principalPointY);
    EXPECT_EQ(output.camera->getRotation(),
              (j == 0 ? rectified.first : rectified.second)->getRotation());
    expectShows(output, j);
  }
  EXPECT_EQ(frameSet.frames[3]->matrixBlock, rectifier->getDisparityToDepth());
  EXPECT_TRUE(frameSet.frames[4]->matrixBlock.isZero());
  EXPECT_EQ(frameSet.frames[2]->bitmap, third);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(frameSet.frames[i]->matrixBlock.isZero());

  // The rectified images have their epipolar lines on rows.
  const auto correspondences =
      test_support::findCorrespondences(scene_, {*frameSet.frames[3]->camera, poses_[0]},
                                        {*frameSet.frames[4]->camera, poses_[1]}, {16, 8});
  // Guards the loop below, which would pass without checking anything if no points matched.
  ASSERT_GT(correspondences.size(), 100u);
  for (const auto& match : correspondences) {
    EXPECT_NEAR(match.pixelA.y(), match.pixelB.y(), 1e-3);
  }
}

// Which frames form the pair: depth images and frames without an image are passed over.
TEST_F(ImageUndistorterTest, FirstTwoFramesWithImagesFormThePair) {
  struct Case {
    std::string layout;  // per frame: I image, D depth image, N nothing, E empty bitmap
    std::vector<int> sources;
  };
  // For example, IDI skips the depth image: frames 0 and 2 form the pair and their outputs become
  // frames 3 and 4. In EII the empty bitmap counts as no image, so the pair is frames 1 and 2.
  // With III the third image is left alone.
  const std::vector<Case> cases = {
      {"", {}},     {"NN", {}},      {"DE", {}},      {"I", {0}},      {"DI", {1}},
      {"NDI", {2}}, {"IDI", {0, 2}}, {"III", {0, 1}}, {"EII", {1, 2}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.layout);
    // Each image is flat with a grey value that names its frame.
    const auto greyOf = [](std::size_t frame) { return 50 + 20 * static_cast<int>(frame); };
    std::vector<cv::Mat> images;
    for (const char kind : test.layout) {
      const std::size_t frame = images.size();
      if (kind == 'N') {
        images.emplace_back();
      } else if (kind == 'D') {
        images.emplace_back(kHeight, kWidth, CV_16UC1, cv::Scalar(500));
      } else {
        images.emplace_back(kHeight, kWidth, CV_8UC1, cv::Scalar(greyOf(frame)));
      }
    }
    FrameSet frameSet;
    fill(frameSet, images);
    // Done after fill, which resets the frames and gives them ordinary bitmaps.
    for (std::size_t i = 0; i < test.layout.size(); ++i) {
      if (test.layout[i] == 'D') frameSet.frames[i]->setDepth(true);
      if (test.layout[i] == 'E') frameSet.frames[i]->bitmap = util::Bitmap::createEmpty();
    }
    std::vector<std::shared_ptr<util::Bitmap>> inputs;
    // Holding the input bitmaps lets the end of the loop check that the frames still point to the
    // very same objects.
    for (const auto& frame : frameSet.frames) inputs.push_back(frame->bitmap);

    const auto stage = create(frameSet);
    stage->process(frameSet);
    const std::size_t n = test.layout.size();
    ASSERT_EQ(frameSet.frames.size(), n + test.sources.size());
    for (std::size_t j = 0; j < test.sources.size(); ++j) {
      const CameraFrame& output = *frameSet.frames[n + j];
      ASSERT_TRUE(output.bitmap);
      // The flat images have greys 50, 70 and 90 for frames 0, 1 and 2. Remapping keeps a flat
      // area flat, so the centre pixel alone tells the source.
      EXPECT_EQ(pixelsOf(output.bitmap).at<std::uint8_t>(kHeight / 2, kWidth / 2),
                greyOf(test.sources[j]));
      EXPECT_EQ(output.camera->getDescription().kind, CameraModelKind::PINHOLE);
      // Of two outputs only the first has a matrix; a lone output has none.
      EXPECT_EQ(output.matrixBlock.isZero(), j > 0 || test.sources.size() == 1);
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(frameSet.frames[i]->bitmap, inputs[i]);
      EXPECT_TRUE(frameSet.frames[i]->matrixBlock.isZero());
    }
  }
}

// Undistortion and declared-rectified input: what a pair gets.
TEST_F(ImageUndistorterTest, RectifiedInputOnlyReceivesTheMatrix) {
  struct Case {
    bool undistortEnabled;
    bool inputRectified;
    std::size_t outputs;
    bool inputCarriesMatrix;
  };
  const Case cases[] = {
      {true, false, 2, false},
      {true, true, 0, true},
      {false, true, 0, true},
      // Raw images are never declared a rectified pair.
      {false, false, 0, false},
  };
  const auto rectifier = StereoRectifier::create(kWidth, kHeight, eurocCamera(0), eurocCamera(1),
                                                 {imuToCamera_[0], imuToCamera_[1]}, parameters_);
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.undistortEnabled << test.inputRectified);
    parameters_.tracker.undistortEnabled = test.undistortEnabled;
    parameters_.tracker.inputRectified = test.inputRectified;
    FrameSet frameSet;
    fill(frameSet, {noiseImage(CV_8UC1, 1), noiseImage(CV_8UC1, 2)});
    // One stage serves both steps, so what it settled at creation has to work for later frame sets
    // too.
    const auto stage = create(frameSet);
    for (int step = 0; step < 2; ++step) {
      // Every frame set receives it again.
      fill(frameSet, {noiseImage(CV_8UC1, 1), noiseImage(CV_8UC1, 2)});
      const std::shared_ptr<util::Bitmap> first = frameSet.frames[0]->bitmap;
      stage->process(frameSet);
      // Only undistortion of raw input adds frames, which makes four; a declared rectified pair
      // stays at two even with undistortion enabled.
      ASSERT_EQ(frameSet.frames.size(), 2 + test.outputs);
      EXPECT_EQ(frameSet.frames[0]->bitmap, first);
      if (test.inputCarriesMatrix) {
        EXPECT_EQ(frameSet.frames[0]->matrixBlock, rectifier->getDisparityToDepth());
      } else {
        EXPECT_TRUE(frameSet.frames[0]->matrixBlock.isZero());
      }
      EXPECT_TRUE(frameSet.frames[1]->matrixBlock.isZero());
    }
  }
}

TEST_F(ImageUndistorterTest, SingleCameraDeclaredRectified) {
  parameters_.tracker.inputRectified = true;
  FrameSet frameSet;
  fill(frameSet, {noiseImage(CV_8UC1, 1)});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { create(frameSet); }), "Quorlis error: x:116");

  // With undistortion off the same declaration is accepted. The frame passes through unchanged and
  // without a matrix, which would need a second camera.
  parameters_.tracker.undistortEnabled = false;
  const auto stage = create(frameSet);
  const std::shared_ptr<util::Bitmap> input = frameSet.frames[0]->bitmap;
  stage->process(frameSet);
  ASSERT_EQ(frameSet.frames.size(), 1u);
  EXPECT_EQ(frameSet.frames[0]->bitmap, input);
  EXPECT_TRUE(frameSet.frames[0]->matrixBlock.isZero());
}

// The tracker gets grey images; a colour result is kept beside them.
TEST_F(ImageUndistorterTest, ColourIsUndistortedAndConvertedToGrey) {
  const cv::Mat grey = render(0);
  cv::Mat rgb, rgba;
  // Distinct channels, so that a wrong conversion shows.
  cv::merge(std::vector<cv::Mat>{grey, 255 - grey, grey / 2}, rgb);
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  struct Case {
    const char* name;
    cv::Mat image;
    int code;  // -1 for a grey image
  };
  const Case cases[] = {
      {"grey", grey, -1}, {"rgb", rgb, cv::COLOR_RGB2GRAY}, {"rgba", rgba, cv::COLOR_RGBA2GRAY}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FrameSet frameSet;
    fill(frameSet, {test.image});
    const auto stage = create(frameSet);
    for (int step = 0; step < 2; ++step) {
      if (step > 0) {
        // Resetting a frame keeps its colour image: one left from an earlier step must go.
        setFrame(*frameSet.frames[0], cameras_[0], test.image);
        frameSet.frames[1]->reset();
        frameSet.frames[1]->colorBitmap = util::Bitmap::createFromMat(rgb);
      }
      stage->process(frameSet);
      ASSERT_EQ(frameSet.frames.size(), 2u);
      const CameraFrame& output = *frameSet.frames[1];
      ASSERT_EQ(output.bitmap->channels(), 1);
      // Grey input has no colour result, and the stale colour image placed in the output frame
      // before the second step must be gone.
      if (test.code < 0) {
        EXPECT_FALSE(output.colorBitmap);
        continue;
      }
      ASSERT_TRUE(output.colorBitmap);
      EXPECT_EQ(output.colorBitmap->channels(), test.image.channels());
      EXPECT_EQ(output.colorBitmap->getWidth(), kWidth);
      cv::Mat expected;
      // A difference of zero pins the order: colour is undistorted first and the grey image is
      // made from the result. Converting first could round differently.
      cv::cvtColor(pixelsOf(output.colorBitmap), expected, test.code);
      EXPECT_EQ(cv::norm(expected, pixelsOf(output.bitmap), cv::NORM_INF), 0);
    }
  }

  // A frame's colour image, not its grey image, is what gets undistorted.
  FrameSet frameSet;
  // The grey image is black on purpose. If the stage used it, the output would be black too and
  // the comparison below would have no pixels to work with.
  fill(frameSet, {cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0))});
  frameSet.frames[0]->colorBitmap = util::Bitmap::createFromMat(rgb);
  create(frameSet)->process(frameSet);
  const CameraFrame& output = *frameSet.frames[1];
  ASSERT_TRUE(output.colorBitmap);
  EXPECT_EQ(output.colorBitmap->channels(), 3);
  cv::Mat red;
  cv::extractChannel(pixelsOf(output.colorBitmap), red, 0);
  // The first channel equals the grey rendering from which rgb was merged, so it can be checked as
  // a view of the scene. expectShows needs only a camera and a bitmap.
  CameraFrame redFrame;
  redFrame.camera = output.camera;
  redFrame.bitmap = util::Bitmap::createFromMat(red);
  expectShows(redFrame, 0);
}

TEST_F(ImageUndistorterTest, TwoChannelImagesAreRefused) {
  FrameSet frameSet;
  fill(frameSet, {noiseImage(CV_8UC2, 1)});
  // Creation accepts the two-channel image; the refusal comes when the frame set is processed.
  const auto stage = create(frameSet);
  // Puts an old image and camera into the slot of the coming output, so that the checks at the end
  // can tell a reset frame from an untouched one.
  frameSet.resize(2);
  setFrame(*frameSet.frames[1], cameras_[0], noiseImage(CV_8UC1, 2));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { stage->process(frameSet); }),
            "Quorlis error: unsuppored number of channels 2");
  // The output frame was reset before the conversion failed.
  EXPECT_FALSE(frameSet.frames[1]->bitmap);
  EXPECT_FALSE(frameSet.frames[1]->camera);
}

TEST_F(ImageUndistorterTest, GreyCopiesComeFromABoundedPool) {
  cv::Mat rgb;
  // Colour input is essential here, because the pool supplies the grey copies made from colour
  // results.
  cv::merge(std::vector<cv::Mat>(3, noiseImage(CV_8UC1, 1)), rgb);
  FrameSet first;
  fill(first, {rgb, rgb});
  auto stage = create(first);

  // Released copies are reused: many frame sets through one frame set never exhaust the pool.
  for (int step = 0; step < 120; ++step) stage->process(first);

  // Copies kept by their holders are not: two per pair, 100 at most.
  std::vector<std::unique_ptr<FrameSet>> kept;
  // These 49 pairs hold 98 copies and the frame set named first still holds 2. That makes exactly
  // 100, so the next pair must fail.
  for (int step = 0; step < 49; ++step) {
    kept.push_back(std::make_unique<FrameSet>());
    fill(*kept.back(), {rgb, rgb});
    stage->process(*kept.back());
  }
  FrameSet last;
  fill(last, {rgb, rgb});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { stage->process(last); }),
            "Quorlis error: Allocator `Frame Rectifier copy as gray frame` reached max capacity: "
            "100.");

  // Outputs outlive the stage.
  const cv::Mat expected = pixelsOf(kept.front()->frames[2]->bitmap).clone();
  // The expected pixels are a clone with memory of its own, so the comparison would notice a kept
  // output that changed along with the stage.
  stage.reset();
  EXPECT_EQ(cv::norm(expected, pixelsOf(kept.front()->frames[2]->bitmap), cv::NORM_INF), 0);
}

TEST_F(ImageUndistorterTest, PairCameraWithoutImageGetsAnEmptyOutput) {
  FrameSet frameSet;
  fill(frameSet, {render(0), render(1)});
  const auto stage = create(frameSet);
  stage->process(frameSet);
  rebuildLayout(frameSet);

  fill(frameSet, {render(0), cv::Mat()});
  // The frame has a colour image but no bitmap. The stage goes by the bitmap, so the output has to
  // stay empty all the same.
  frameSet.frames[1]->colorBitmap = util::Bitmap::createFromMat(render(1));
  stage->process(frameSet);
  ASSERT_EQ(frameSet.frames.size(), 4u);
  EXPECT_TRUE(frameSet.frames[2]->bitmap);
  // The matrix depends on the calibration and not on the images, so it is present even when half
  // of the pair is missing.
  EXPECT_FALSE(frameSet.frames[2]->matrixBlock.isZero());
  const CameraFrame& empty = *frameSet.frames[3];
  EXPECT_TRUE(isReady(frameSet, 3));
  EXPECT_FALSE(empty.bitmap);
  EXPECT_FALSE(empty.colorBitmap);
  EXPECT_FALSE(empty.camera);
  // The layout learned from the first frame set still places the frame.
  layouts_.back()->rebuild(frameSet, map_, imuToCamera_, {}, parameters_);
  EXPECT_EQ(empty.sourceIndex(), 1);
  EXPECT_EQ(empty.imuToCamera(), imuToCamera_[1]);
}

TEST_F(ImageUndistorterTest, BadCalibrationOrCamerasAreRefused) {
  FrameSet frameSet;
  fill(frameSet, {noiseImage(CV_8UC1, 1), noiseImage(CV_8UC1, 2)});

  // Frame 1 has no entry in the map.
  map_ = {0};
  EXPECT_THROW(create(frameSet), std::out_of_range);
  // There are three matrices, so index 3 is just past the end.
  map_ = {0, 3};
  EXPECT_THROW(create(frameSet), std::out_of_range);
  // Both frames get the same matrix, which leaves a baseline of zero.
  map_ = {0, 0};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { create(frameSet); }),
            "Quorlis error: Stereo rectifier requires non-zero translation between cameras.");

  // The map is valid again, so the missing camera is the only reason left for the error.
  map_ = {0, 1};
  frameSet.frames[1]->camera.reset();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { create(frameSet); }),
            "Quorlis error: Frame 1 has an image but no camera.");
}

}  // namespace
}  // namespace tracker
