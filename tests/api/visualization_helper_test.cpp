/*
 * Checks the pictures that the visualization helper composes from camera images, depth and frame
 * sets, by their size, by single pixels and by the regions reported for the panels. A test sets
 * `parameters_`, builds a helper that is given their address, and examines the returned record.
 * createRenderTarget() takes its size from a composition, so one has to come first. For frame
 * sets, FrameSetBuilder turns plain images into the laid-out set that visualizeFrameSet() takes.
 */
#include "api/visualization_helper.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/shared_data.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace {

using api::FrameVisualization;
using test_support::errorOf;

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
  return util::Bitmap::createFromMat(mat);
}

// cv::Mat takes rows before columns, so the height goes first here, while cv::Size and cv::Rect in
// the expectations start with the width.
cv::Mat grey(int width, int height, int value) {
  return cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
}

// Size and type are compared first because cv::norm() throws on matrices that differ in either. A
// maximum norm of 0 means that no single element differs.
bool equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class VisualizationHelper : public testing::Test {
 protected:
  std::unique_ptr<api::VisualizationHelper> helper(int width, int height) {
    return api::makeVisualizationHelper(width, height, &parameters_);
  }

  // Helpers get a pointer to this, not a copy: tests that change it after building a helper see
  // the change in the next call. As a fixture member it outlives the helpers, which are local to
  // the tests.
  odometry::Parameters parameters_;
};

TEST_F(VisualizationHelper, RenderTargetFollowsTheFirstComposition) {
  const auto h = helper(640, 400);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { h->createRenderTarget(); }),
            "Quorlis error: The VIDEO visualization render target must not be created before "
            "first output from VIO API.");
  const cv::Mat frame = grey(640, 400, 7);
  const std::unique_ptr<FrameVisualization> record = h->visualizeMono(bitmapOf(frame));
  EXPECT_TRUE(equal(record->image, frame));
  // The record must have pixels of its own, or drawing on it would change the camera image.
  EXPECT_NE(record->image.data, frame.data);
  EXPECT_EQ(record->regions, std::vector<cv::Rect>{cv::Rect(0, 0, 640, 400)});
  const std::unique_ptr<util::Bitmap> target = h->createRenderTarget();
  EXPECT_EQ(target->getWidth(), 640);
  EXPECT_EQ(target->getHeight(), 400);
  // The target has four channels although the picture composed before it is single-channel grey;
  // only the size is taken over.
  EXPECT_EQ(target->channels(), 4);
  EXPECT_EQ(target->datatype(), util::datatype::UINT8);
}

struct StereoCase {
  int rotation;
  cv::Size size;
  // Where the first and the second image land.
  cv::Point first, second;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const StereoCase& c, std::ostream* os) {
  *os << "rotation " << c.rotation << ", " << c.size.width << " x " << c.size.height;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test base.
class StereoLayouts : public VisualizationHelper, public testing::WithParamInterface<StereoCase> {};

TEST_P(StereoLayouts, PlaceBothImages) {
  const StereoCase& c = GetParam();
  parameters_.odometry.visualizationRotation = c.rotation;
  const auto h = helper(640, 400);
  const cv::Mat a = grey(640, 400, 10), b = grey(640, 400, 200);
  const std::unique_ptr<FrameVisualization> record = h->visualizeStereo(bitmapOf(a), bitmapOf(b));
  EXPECT_EQ(record->image.size(), c.size);
  const cv::Rect first(c.first, cv::Size(640, 400)), second(c.second, cv::Size(640, 400));
  EXPECT_EQ(record->regions, (std::vector<cv::Rect>{first, second}));
  EXPECT_TRUE(equal(record->image(first), a));
  EXPECT_TRUE(equal(record->image(second), b));
  // The target is as wide as the composed picture, 1280 for a side by side pair, not as wide as
  // the helper's 640.
  EXPECT_EQ(h->createRenderTarget()->getWidth(), c.size.width);
}

// Even rotations put the images side by side and odd ones stack them; 1 and 2 put the second image
// first. Values outside 0 to 3 wrap around: 5 acts as 1, and -1 as 3, which a plain `%` would not
// give, since -1 % 4 is -1 in C++.
INSTANTIATE_TEST_SUITE_P(VisualizationHelper, StereoLayouts,
                         testing::Values(StereoCase{0, {1280, 400}, {0, 0}, {640, 0}},
                                         StereoCase{1, {640, 800}, {0, 400}, {0, 0}},
                                         StereoCase{2, {1280, 400}, {640, 0}, {0, 0}},
                                         StereoCase{3, {640, 800}, {0, 0}, {0, 400}},
                                         StereoCase{5, {640, 800}, {0, 400}, {0, 0}},
                                         StereoCase{-1, {640, 800}, {0, 0}, {0, 400}}),
                         [](const testing::TestParamInfo<StereoCase>& info) {
                           // Test names may hold only letters, digits and underscores, so a minus
                           // sign would be rejected. Adding 1 turns -1 into `rotation0` and keeps
                           // the names distinct.
                           return "rotation" + std::to_string(info.param.rotation + 1);
                         });

TEST_F(VisualizationHelper, RegionsKeepTheHelpersSize) {
  const auto h = helper(320, 200);
  const std::unique_ptr<FrameVisualization> record =
      h->visualizeStereo(bitmapOf(grey(640, 400, 1)), bitmapOf(grey(640, 400, 2)));
  // The picture follows the images, 2 x 640 wide, while the regions stay at the helper's 320 x
  // 200, with the second one offset by 320.
  EXPECT_EQ(record->image.size(), cv::Size(1280, 400));
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 320, 200), cv::Rect(320, 0, 320, 200)}));
}

TEST_F(VisualizationHelper, StereoPairOfTheExcerpt) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const std::string name = "1403715273262142976.png";
  const cv::Mat left = test_support::readGreyPng(test_support::eurocFramePath(0, name));
  const cv::Mat right = test_support::readGreyPng(test_support::eurocFramePath(1, name));
  ASSERT_EQ(left.size(), cv::Size(752, 480));
  const cv::Rect origin(0, 0, 752, 480);
  for (const int rotation : {0, 1, 2, 3}) {
    parameters_.odometry.visualizationRotation = rotation;
    const auto h = helper(752, 480);
    const std::unique_ptr<FrameVisualization> record =
        h->visualizeStereo(bitmapOf(left), bitmapOf(right));
    // The same placement as in StereoLayouts, written as a rule: parity chooses the direction, and
    // rotations 0 and 3 put the first image at the origin. Adding a cv::Point to a cv::Rect moves
    // it without changing its size.
    const bool sideBySide = rotation % 2 == 0;
    EXPECT_EQ(record->image.size(), sideBySide ? cv::Size(1504, 480) : cv::Size(752, 960));
    ASSERT_EQ(record->regions.size(), 2u);
    const cv::Point shift = sideBySide ? cv::Point(752, 0) : cv::Point(0, 480);
    const bool firstFirst = rotation == 0 || rotation == 3;
    EXPECT_EQ(record->regions[0], firstFirst ? origin : origin + shift);
    EXPECT_EQ(record->regions[1], firstFirst ? origin + shift : origin);
    EXPECT_TRUE(equal(record->image(record->regions[0]), left));
    EXPECT_TRUE(equal(record->image(record->regions[1]), right));
  }
}

TEST_F(VisualizationHelper, DepthBecomesGreyLevels) {
  // 4 m and more is white; 2 m is 127.5, rounded to even.
  cv::Mat depth(1, 5, CV_32FC1);
  depth.at<float>(0, 0) = 0;
  depth.at<float>(0, 1) = 2;
  depth.at<float>(0, 2) = 4;
  depth.at<float>(0, 3) = 9;
  depth.at<float>(0, 4) = 1;
  const cv::Mat colour(1, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  const auto h = helper(5, 1);
  const std::unique_ptr<FrameVisualization> record = h->visualizeRgbd(colour, depth, true, 1.0);
  const cv::Mat depthPanel = record->image(cv::Rect(5, 0, 5, 1));
  // One metre is 255 / 4 = 63.75, shown as 64. Nine metres would be 573.75 and is held at 255
  // instead of wrapping around.
  const int expected[] = {0, 128, 255, 255, 64};
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(depthPanel.at<cv::Vec4b>(0, x), cv::Vec4b(expected[x], expected[x], expected[x], 255))
        << x;
  }
}

TEST_F(VisualizationHelper, RgbdPanels) {
  const auto h = helper(640, 480);
  const cv::Mat colour(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  // A raw value of 1000 times the scale 0.001 is 1 m, which gives the grey level 64 expected at
  // column 645, inside the right panel.
  const cv::Mat aligned(480, 640, CV_16UC1, cv::Scalar(1000));
  std::unique_ptr<FrameVisualization> record = h->visualizeRgbd(colour, aligned, true, 0.001);
  EXPECT_EQ(record->image.size(), cv::Size(1280, 480));
  EXPECT_EQ(record->image.type(), CV_8UC4);
  // With aligned depth the second region is empty, although the depth panel is drawn; the
  // unaligned case below reports the full panel.
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 640, 480), cv::Rect(0, 0, 0, 0)}));
  EXPECT_EQ(record->image.at<cv::Vec4b>(5, 5), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(record->image.at<cv::Vec4b>(5, 645), cv::Vec4b(64, 64, 64, 255));

  // Unaligned, smaller depth: shown in the top-left quarter of its panel, on black.
  const auto unaligned = helper(640, 480);
  const cv::Mat small(240, 320, CV_16UC1, cv::Scalar(4000));
  record = unaligned->visualizeRgbd(colour, small, false, 0.001);
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 640, 480), cv::Rect(640, 0, 640, 480)}));
  // Raw 4000 is 4 m, so white. This is the last pixel of the 320 x 240 depth image; the next two
  // checks look just below and just to the right of that image, where the panel is black but
  // opaque.
  EXPECT_EQ(record->image.at<cv::Vec4b>(239, 640 + 319), cv::Vec4b(255, 255, 255, 255));
  EXPECT_EQ(record->image.at<cv::Vec4b>(240, 640), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(record->image.at<cv::Vec4b>(0, 640 + 320), cv::Vec4b(0, 0, 0, 255));
}

TEST_F(VisualizationHelper, RgbdChecks) {
  // The pixels are left unset, which does no harm because each call below fails before a picture
  // is returned.
  const cv::Mat colour(4, 4, CV_8UC3), depth(4, 4, CV_16UC1);
  const auto h = helper(4, 4);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { h->visualizeRgbd(cv::Mat(), depth, true, 1); }),
            "Quorlis error: x:190");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { h->visualizeRgbd(colour, cv::Mat(), true, 1); }),
            "Quorlis error: x:191");
  // Both images are valid this time, so the refusal comes from this setting, which is read at the
  // call and not when the helper was built. RgbdPanels passes with the default.
  parameters_.tracker.useStereo = false;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { h->visualizeRgbd(colour, depth, true, 1); }),
            "Quorlis error: x:189");
}

TEST_F(VisualizationHelper, FeaturesWithoutDepthIsOneBlackPanel) {
  const auto h = helper(64, 40);
  const std::unique_ptr<FrameVisualization> record =
      h->visualizeFeatures(cv::Mat(), false, nullptr, nullptr, 1);
  // With no depth there is nothing to size the panel by, so it takes the helper's 64 x 40.
  EXPECT_TRUE(equal(record->image, cv::Mat::zeros(40, 64, CV_8UC3)));
  EXPECT_EQ(record->regions, std::vector<cv::Rect>{cv::Rect(0, 0, 64, 40)});
  // Drawing on the record leaves the helper's blank panel black.
  record->image.setTo(cv::Scalar(255, 255, 255));
  EXPECT_TRUE(equal(h->visualizeFeatures(cv::Mat(), false, nullptr, nullptr, 1)->image,
                    cv::Mat::zeros(40, 64, CV_8UC3)));
}

TEST_F(VisualizationHelper, FeaturesCropLargeDepthWithOneWarning) {
  const auto h = helper(640, 400);
  cv::Mat depth(720, 1280, CV_16UC1, cv::Scalar(0));
  // Only the top left 640 x 400 holds 1 m; the rest is 0. A crop taken from anywhere else would
  // bring in black pixels and fail the count below.
  depth(cv::Rect(0, 0, 640, 400)).setTo(1000);
  testing::internal::CaptureStderr();
  std::unique_ptr<FrameVisualization> record =
      h->visualizeFeatures(depth, false, nullptr, nullptr, 0.001);
  // The second call on the same helper crops again but must not repeat the warning.
  record = h->visualizeFeatures(depth, false, nullptr, nullptr, 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: NOTE: depth image is cropped in visualization\n");
  EXPECT_EQ(record->image.size(), cv::Size(1280, 400));
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 640, 400), cv::Rect(640, 0, 640, 400)}));
  // countNonZero() takes one channel only, so reshape(1) spreads each pixel into three values. One
  // full panel of 64 gives 640 * 400 * 3 = 768000, which also means that the other panel adds
  // none.
  EXPECT_EQ(cv::countNonZero(record->image.reshape(1) == 64), 640 * 400 * 3);

  // Turning stereo off on the existing helper leaves one panel. Its last pixel is still 64, so the
  // crop fills it to the corner.
  parameters_.tracker.useStereo = false;
  record = h->visualizeFeatures(depth, false, nullptr, nullptr, 0.001);
  EXPECT_EQ(record->image.size(), cv::Size(640, 400));
  EXPECT_EQ(record->image.at<cv::Vec3b>(399, 639), cv::Vec3b(64, 64, 64));
}

TEST_F(VisualizationHelper, FeaturesWithSlamShowTheCamerasBelow) {
  parameters_.slam.useSlam = true;
  const auto h = helper(64, 40);
  const cv::Mat depth(40, 64, CV_32FC1, cv::Scalar(4.0f));
  const auto first = bitmapOf(grey(64, 40, 50));
  const auto second = bitmapOf(grey(64, 40, 90));
  const std::unique_ptr<FrameVisualization> record =
      h->visualizeFeatures(depth, true, first.get(), second.get(), 1.0);
  EXPECT_EQ(record->image.size(), cv::Size(128, 80));
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 64, 40), cv::Rect(64, 0, 64, 40),
                                   cv::Rect(0, 40, 64, 40), cv::Rect(64, 40, 64, 40)}));
  // Takes x before y, as the regions do, and swaps them for cv::Mat::at(), which wants the row
  // first.
  const auto at = [&](int x, int y) { return record->image.at<cv::Vec3b>(y, x); };
  EXPECT_EQ(at(10, 10), cv::Vec3b(255, 255, 255));
  // The upper right panel stays black even with depth and both camera images given.
  EXPECT_EQ(at(100, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(at(10, 50), cv::Vec3b(50, 50, 50));
  EXPECT_EQ(at(100, 50), cv::Vec3b(90, 90, 90));

  // Without camera images the lower row stays black.
  const std::unique_ptr<FrameVisualization> blind =
      api::makeVisualizationHelper(64, 40, &parameters_)
          ->visualizeFeatures(depth, true, first.get(), nullptr, 1.0);
  // One missing image is enough: `first` is given here, yet its cell is black instead of 50.
  EXPECT_EQ(blind->image.at<cv::Vec3b>(50, 10), cv::Vec3b(0, 0, 0));
}

// A frame set of the given images, laid out as the engine lays it out.
class FrameSetBuilder {
 public:
  // The body reads `images_` because the parameter has been moved from. resize() has to come
  // before the loop, which fills the frames it provides. Frame i belongs to camera i, and each
  // camera sits at the IMU. Only the address of `parameters` is kept, so they must outlive the
  // builder.
  FrameSetBuilder(std::vector<cv::Mat> images, const odometry::Parameters& parameters)
      : images_(std::move(images)), config_(tracker::FrameSetConfig::create()) {
    frameSet_.reset(0, config_, 1.0);
    frameSet_.resize(images_.size());
    for (std::size_t i = 0; i < images_.size(); ++i) {
      tracker::CameraFrame& frame = *frameSet_.frames[i];
      frame.bitmap = bitmapOf(images_[i]);
      frame.setReady(true);
      frameToCamera_.push_back(i);
      imuToCamera_.push_back(Eigen::Matrix4d::Identity());
    }
    parameters_ = &parameters;
  }

  // These give access for edits between construction and laidOut(), such as marking a frame as
  // depth or pairing it with a colour frame, so that the layout takes them into account.
  tracker::FrameSet& frameSet() { return frameSet_; }
  tracker::FrameSetConfig& config() { return *config_; }

  // Builds the layout from the state the frames have now, with a default rolling shutter for each
  // image. The result refers to a member, so the builder must stay alive while it is used.
  const tracker::FrameSet& laidOut() {
    config_->rebuild(frameSet_, frameToCamera_, imuToCamera_,
                     std::vector<tracker::RollingShutter>(images_.size()), *parameters_);
    return frameSet_;
  }

 private:
  std::vector<cv::Mat> images_;
  std::shared_ptr<tracker::FrameSetConfig> config_;
  tracker::FrameSet frameSet_;
  std::vector<std::size_t> frameToCamera_;
  tracker::Matrix4dList imuToCamera_;
  const odometry::Parameters* parameters_;
};

TEST_F(VisualizationHelper, FrameSetGrid) {
  FrameSetBuilder three({grey(640, 480, 10), grey(640, 480, 20), grey(640, 480, 30)}, parameters_);
  const auto h = helper(320, 200);
  const std::unique_ptr<FrameVisualization> record = h->visualizeFrameSet(three.laidOut());
  // Cells take the images' 640 x 480, not the helper's 320 x 200. Three images need two columns
  // and two rows, and the fourth cell stays black.
  EXPECT_EQ(record->image.size(), cv::Size(1280, 960));
  EXPECT_EQ(record->image.type(), CV_8UC3);
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 640, 480), cv::Rect(640, 0, 640, 480),
                                   cv::Rect(0, 480, 640, 480)}));
  EXPECT_EQ(record->image.at<cv::Vec3b>(10, 700), cv::Vec3b(20, 20, 20));
  EXPECT_EQ(record->image.at<cv::Vec3b>(500, 10), cv::Vec3b(30, 30, 30));
  EXPECT_EQ(record->image.at<cv::Vec3b>(500, 700), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(h->createRenderTarget()->getWidth(), 1280);

  // A later composition of the same size and type does not write into the returned picture.
  const cv::Mat copy = record->image.clone();
  // Two 640 x 960 colour images side by side make 1280 x 960, so a buffer reused from the grid
  // would be overwritten here.
  h->visualizeStereo(bitmapOf(cv::Mat(960, 640, CV_8UC3, cv::Scalar(99, 99, 99))),
                     bitmapOf(cv::Mat(960, 640, CV_8UC3, cv::Scalar(98, 98, 98))));
  EXPECT_TRUE(equal(record->image, copy));
}

TEST_F(VisualizationHelper, FrameSetGridCells) {
  std::vector<cv::Mat> images;
  for (int i = 0; i < 9; ++i) images.push_back(grey(8, 6, 10 * (i + 1)));
  FrameSetBuilder nine(images, parameters_);
  const std::unique_ptr<FrameVisualization> record =
      helper(8, 6)->visualizeFrameSet(nine.laidOut());
  EXPECT_EQ(record->image.size(), cv::Size(24, 18));
  // Column and row of each cell. The first four images fill a 2 x 2 square, the next two a third
  // column, and the last three a third row, so the cells of earlier images do not move as more are
  // added.
  const cv::Point cells[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0},
                             {2, 1}, {0, 2}, {1, 2}, {2, 2}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(record->regions[i], cv::Rect(cells[i].x * 8, cells[i].y * 6, 8, 6)) << i;
    EXPECT_EQ(record->image.at<cv::Vec3b>(cells[i].y * 6 + 1, cells[i].x * 8 + 1)[0], 10 * (i + 1));
  }

  // `images` is still whole, since the first builder took a copy. Nine cells are the limit, and a
  // tenth image throws instead of being left out.
  images.push_back(grey(8, 6, 1));
  FrameSetBuilder ten(images, parameters_);
  EXPECT_THROW(helper(8, 6)->visualizeFrameSet(ten.laidOut()), std::out_of_range);
}

TEST_F(VisualizationHelper, FrameSetCellsTakeSizeAndDepthFromTheListedFrame) {
  // The layout lists the colour frame first and its depth second, against their positions.
  cv::Mat depth(240, 320, CV_16UC1, cv::Scalar(4000));
  const cv::Mat colour(480, 640, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  FrameSetBuilder builder({depth, colour}, parameters_);
  tracker::CameraFrame& depthFrame = *builder.frameSet().frames[0];
  depthFrame.setDepth(true);
  depthFrame.setDepthScale(0.001);
  // Frame 1 is the colour image and frame 0 its depth, so the colour frame gets the first cell.
  // Sizes and the depth scale must be taken through this order: by plain position, the 320 x 240
  // depth would be measured as the 640 x 480 colour image.
  builder.config().setDepthPair(1, 0);
  const std::unique_ptr<FrameVisualization> record =
      helper(640, 480)->visualizeFrameSet(builder.laidOut());
  EXPECT_EQ(record->image.size(), cv::Size(1280, 480));
  EXPECT_EQ(record->regions,
            (std::vector<cv::Rect>{cv::Rect(0, 0, 640, 480), cv::Rect(640, 0, 320, 240)}));
  // The alpha value 40 is dropped, as the grid has three channels.
  EXPECT_EQ(record->image.at<cv::Vec3b>(479, 639), cv::Vec3b(10, 20, 30));
  // Column 959 is 640 + 319, the last pixel of the depth image; 4000 * 0.001 is 4 m, so white. The
  // row below it lies outside the image and is black.
  EXPECT_EQ(record->image.at<cv::Vec3b>(239, 959), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(record->image.at<cv::Vec3b>(240, 640), cv::Vec3b(0, 0, 0));
}

TEST_F(VisualizationHelper, FrameSetWithoutUsableInputShowsEveryFrame) {
  FrameSetBuilder builder({grey(16, 8, 1), grey(16, 8, 2)}, parameters_);
  const tracker::FrameSet& frameSet = builder.laidOut();
  // The frames were ready when the layout was made and lose that state only afterwards. The
  // assertion below makes sure that the set really counts as having no usable input.
  for (const auto& frame : builder.frameSet().frames) frame->setReady(false);
  ASSERT_FALSE(frameSet.hasUsableInput());
  const std::unique_ptr<FrameVisualization> record = helper(16, 8)->visualizeFrameSet(frameSet);
  EXPECT_EQ(record->image.size(), cv::Size(32, 8));
  // Column 20 lies in the second cell, which spans columns 16 to 31.
  EXPECT_EQ(record->image.at<cv::Vec3b>(0, 20), cv::Vec3b(2, 2, 2));
}

}  // namespace
