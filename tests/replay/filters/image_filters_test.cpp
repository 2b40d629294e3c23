/*
 * Checks the filter that attaches video images to frame records and the filter that adjusts image
 * intensities. Records come from a `RecordList`, images from fake videos whose first pixel gives
 * the frame index, or from a PNG folder; each test then pulls records through the filter and looks
 * at images, sizes and intrinsics. Because a fake video advances by one frame per read, the first
 * pixel shows whether the videos stay in step with the records. The intensity tests need no video:
 * they put bitmaps into the records directly and compare mean and deviation before and after.
 */
#include "replay/filters/image_filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/replay/filters/record_list.h"
#include "tests/replay/video/recorded_frames.h"
#include "tests/support/temporary_directory.h"
#include "util/bitmap.h"

namespace {

using odometry::FilterMatchIntensities;
using odometry::FilterReadImages;
using odometry::InputData;
using odometry::InputFilter;
using quorlis::ColorFormat;

using replay_test::RecordList;

// A video input of `count` grey frames whose first pixel is the frame's index in the stream.
class CountingVideo : public odometry::VideoInput {
 public:
  CountingVideo(int width, int height, int count) : width_(width), height_(height), count_(count) {}
  void getResolution(int& width, int& height) const override {
    width = width_;
    height = height_;
  }
  bool getFps(double& fps) const override {
    fps = 30.0;
    return true;
  }
  bool getColorFormat(ColorFormat& colorFormat) const override {
    colorFormat = ColorFormat::GRAY;
    return true;
  }
  // The end of the stream is reported by an empty bitmap, without advancing the counter. The index
  // is stored in one byte, so frames can be told apart only up to index 255; the tests use streams
  // of 10.
  std::shared_ptr<util::Bitmap> read(int) override {
    if (next_ >= count_) return util::Bitmap::createEmpty();
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroed(width_, height_, ColorFormat::GRAY);
    bitmap->getMat().at<std::uint8_t>(0, 0) = static_cast<std::uint8_t>(next_++);
    return bitmap;
  }
  void setOutputSize(int, int) override {}
  void preload() override {}
  // Rewinding makes the next frame carry 0 again, and the counter lets a test see how often the
  // filter asked for it.
  void reopen() override {
    next_ = 0;
    ++reopens;
  }
  int reopens = 0;

 private:
  int width_;
  int height_;
  int count_;
  int next_ = 0;
};

// A width and height of -1 stand for a recording that gives no image size. The focal lengths and
// principal point differ from one another, so a mix-up of the fields would show in the expected
// values.
InputData frameRecord(int number, int cameras, int width = -1, int height = -1) {
  InputData data;
  data.time = number * 0.1;
  data.frameNumber = number;
  InputData::Frame frame;
  frame.focalLengthX = 400.0;
  frame.focalLengthY = 410.0;
  frame.principalPointX = 320.0;
  frame.principalPointY = 240.0;
  frame.width = width;
  frame.height = height;
  data.frames.set(std::vector<InputData::Frame>(static_cast<std::size_t>(cameras), frame));
  return data;
}

// A setup of cameras 0 .. n-1, each a CountingVideo of `sizes[c]`, unscaled; the videos stay
// reachable through `videos`.
odometry::VideoSetup countingSetup(const std::vector<cv::Size>& sizes, int frames,
                                   std::vector<CountingVideo*>& videos) {
  odometry::VideoSetup setup;
  for (std::size_t c = 0; c < sizes.size(); ++c) {
    auto video = std::make_unique<CountingVideo>(sizes[c].width, sizes[c].height, frames);
    // The raw pointer is taken before the ownership moves into the setup. It stays valid only as
    // long as the setup, or the filter that the setup is moved into, keeps the video.
    videos.push_back(video.get());
    setup.videoInputs[static_cast<int>(c)] = std::move(video);
    // The order is output width and height, input width and height, then the factor; equal sizes
    // and 1.0 mean no scaling.
    setup.scales[static_cast<int>(c)] = {sizes[c].width, sizes[c].height, sizes[c].width,
                                         sizes[c].height, 1.0};
  }
  return setup;
}

// `at` throws when the camera has no entry, but a null image would be dereferenced, so callers use
// this only where an image is expected.
int firstPixel(const InputData& data, int camera) {
  return data.bitmaps.value.at(camera)->getMatConst().at<std::uint8_t>(0, 0);
}

TEST(FilterReadImages, AttachesScaledAndRotatedImages) {
  std::vector<CountingVideo*> videos;
  odometry::VideoSetup setup = countingSetup({{640, 480}, {640, 480}}, 10, videos);
  // Only the factor changes, not the sizes, and the fake video ignores `setOutputSize`. The images
  // therefore stay 640 by 480 while the intrinsics are multiplied by 0.5.
  setup.scales[0].scaleFactor = 0.5;
  std::vector<int> cameras = {0, 1};
  FilterReadImages::Settings settings;
  // Rotations are given per camera as a number of clockwise quarter turns: one for camera 0, two
  // for camera 1.
  settings.cameraRotations = {1, 2};
  FilterReadImages filter(std::make_shared<RecordList>(std::vector<InputData>{
                              frameRecord(0, 2, 640, 480), frameRecord(1, 2, 640, 480)}),
                          &cameras, std::move(setup), settings);
  InputData data;
  ASSERT_TRUE(filter.read(data));
  ASSERT_TRUE(data.frames.present && data.bitmaps.present);
  const InputData::Frame& first = data.frames.value[0];
  EXPECT_EQ(first.colorFormat, static_cast<int>(ColorFormat::GRAY));
  // Each value is half of the one in the record: 400, 410, 320 and 240 become 200, 205, 160 and
  // 120. The quarter turn does not exchange the x and y values.
  EXPECT_EQ(first.focalLengthX, 200.0);
  EXPECT_EQ(first.focalLengthY, 205.0);
  EXPECT_EQ(first.principalPointX, 160.0);
  EXPECT_EQ(first.principalPointY, 120.0);
  // A quarter turn clockwise: the top-left pixel goes to the top-right corner.
  const cv::Mat& turned = data.bitmaps.value.at(0)->getMatConst();
  EXPECT_EQ(turned.size(), cv::Size(480, 640));
  EXPECT_EQ(turned.at<std::uint8_t>(0, 479), 0);
  // The record's size follows the turned image: 640 by 480 becomes 480 by 640.
  EXPECT_EQ(std::make_pair(first.width, first.height), std::make_pair(480, 640));
  // Half a turn keeps the size; the first pixel lands in the opposite corner.
  const InputData::Frame& second = data.frames.value[1];
  EXPECT_EQ(second.focalLengthX, 400.0);
  EXPECT_EQ(std::make_pair(second.width, second.height), std::make_pair(640, 480));
  ASSERT_TRUE(filter.read(data));
  // The second frame has 1 in its first pixel and zeros elsewhere, so finding the 1 at the last
  // row and column proves the half turn.
  EXPECT_EQ(data.bitmaps.value.at(1)->getMatConst().at<std::uint8_t>(479, 639), 1);
}

// A video shorter than the recording (camera 0, a PNG folder of two frames, beside a longer camera
// 1): the warning comes once, later records lose their frames, or keep them with a null image for
// camera 0 under prepared frame sets.
TEST(FilterReadImages, VideoShorterThanTheRecording) {
  test_support::TemporaryDirectory dir;
  replay_test::writePngFolder(dir / "frames1", replay_test::PngKind::kGray8, 8, 4, 2);
  for (const bool prepared : {false, true}) {
    odometry::VideoInputOptions options;
    options.path = dir / "frames1";
    options.imageFolder = true;
    std::vector<CountingVideo*> videos;
    odometry::VideoSetup setup = countingSetup({{8, 4}, {8, 4}}, 10, videos);
    // Replaces camera 0's fake video, which destroys it, so `videos[0]` must not be used in this
    // test.
    setup.videoInputs[0] = odometry::createVideoInput(options);
    std::vector<int> cameras = {0, 1};
    FilterReadImages::Settings settings;
    settings.preparedFrameSets = prepared;
    std::vector<InputData> records;
    for (int i = 0; i < 4; ++i) records.push_back(frameRecord(i, 2));
    FilterReadImages filter(std::make_shared<RecordList>(records), &cameras, std::move(setup),
                            settings);
    testing::internal::CaptureStderr();
    InputData data;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(filter.read(data));
      EXPECT_TRUE(replay_test::samePixels(*data.bitmaps.value.at(0),
                                          replay_test::generatedFrame(8, 4, ColorFormat::GRAY, i)));
    }
    // The folder has frames 0 and 1 only, so records 2 and 3 find no image for camera 0. Without
    // prepared frame sets both frames and bitmaps are withdrawn, although camera 1 could still
    // deliver.
    for (int i = 2; i < 4; ++i) {
      ASSERT_TRUE(filter.read(data));
      EXPECT_EQ(data.frames.present, prepared);
      EXPECT_EQ(data.bitmaps.present, prepared);
      if (prepared) {
        EXPECT_EQ(data.bitmaps.value.at(0), nullptr);
        // Camera 1 goes on delivering the frame that belongs to the record, so the failure of one
        // video does not put the other out of step.
        EXPECT_EQ(firstPixel(data, 1), i);
      }
    }
    EXPECT_FALSE(filter.read(data));
    // The whole output is compared, so a second warning for record 3 would fail the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorlis WARN: Failed to read frame #2 of camera #0. Likely video file ended before "
              "expected.\n");
  }
}

TEST(FilterReadImages, RecordingStartingOverReopensTheVideos) {
  std::vector<CountingVideo*> videos;
  std::vector<int> cameras = {0, 1};
  // The frame number falls from 1 back to 0 at the third record, which is what makes the filter
  // reopen its videos.
  std::vector<InputData> records = {frameRecord(0, 2), frameRecord(1, 2), frameRecord(0, 2),
                                    frameRecord(1, 2)};
  records[1].shouldSkip = true;  // read, but handed on without images
  FilterReadImages filter(std::make_shared<RecordList>(records), &cameras,
                          countingSetup({{4, 4}, {4, 4}}, 10, videos), {});
  InputData data;
  ASSERT_TRUE(filter.read(data));
  EXPECT_EQ(firstPixel(data, 1), 0);
  ASSERT_TRUE(filter.read(data));
  EXPECT_FALSE(data.frames.present);
  EXPECT_FALSE(data.bitmaps.present);
  ASSERT_TRUE(filter.read(data));
  EXPECT_EQ(videos[0]->reopens, 1);
  EXPECT_EQ(videos[1]->reopens, 1);
  // Without reopening, the third record would get the third frame of the stream, with first pixel
  // 2.
  EXPECT_EQ(firstPixel(data, 0), 0);
  ASSERT_TRUE(filter.read(data));
  EXPECT_EQ(firstPixel(data, 1), 1);
}

TEST(FilterReadImages, MissingBitmapGetsAZeroImageOfTheScaledSize) {
  std::vector<int> cameras = {0, 1};
  InputData record = frameRecord(0, 2);
  record.frames.value[1].missingBitmap = true;
  for (const bool prepared : {false, true}) {
    FilterReadImages::Settings settings;
    settings.preparedFrameSets = prepared;
    std::vector<CountingVideo*> videos;
    odometry::VideoSetup setup = countingSetup({{64, 48}, {64, 48}}, 10, videos);
    // Camera 1 is scaled from 64 by 48 to 32 by 24; the substitute image must have the scaled
    // size, not that of the video.
    setup.scales[1] = {32, 24, 64, 48, 0.5};
    FilterReadImages filter(std::make_shared<RecordList>(std::vector<InputData>{record}), &cameras,
                            std::move(setup), settings);
    InputData data;
    ASSERT_TRUE(filter.read(data));
    const std::shared_ptr<util::Bitmap>& zero = data.bitmaps.value.at(1);
    // Prepared frame sets get a null image in place of the black one.
    if (prepared) {
      EXPECT_EQ(zero, nullptr);
    } else {
      ASSERT_NE(zero, nullptr);
      EXPECT_EQ(cv::Size(zero->getWidth(), zero->getHeight()), cv::Size(32, 24));
      EXPECT_EQ(cv::countNonZero(zero->getMatConst()), 0);
    }
    // The intrinsics are scaled in both modes even though no image was read: 400 times 0.5 is 200.
    EXPECT_EQ(data.frames.value[1].focalLengthX, 200.0);
  }
}

// Without image reading (or with cameras listed by the filter itself) frames carry sizes only:
// from data.jsonl when given, else from the video inputs.
TEST(FilterReadImages, SizesWithoutImages) {
  std::vector<CountingVideo*> videos;
  std::vector<int> cameras = {0, 1};
  FilterReadImages::Settings off;
  off.readImages = false;
  // The first record has no size, so 32 by 16 is taken from camera 1's video. The second record
  // says 100 by 50, yet the sizes found for the first one are expected to remain.
  FilterReadImages filter(std::make_shared<RecordList>(std::vector<InputData>{
                              frameRecord(0, 2), frameRecord(1, 2, 100, 50)}),
                          &cameras, countingSetup({{64, 48}, {32, 16}}, 10, videos), off);
  InputData data;
  ASSERT_TRUE(filter.read(data));
  // The bitmaps count as present but hold no entries, so a consumer must look a camera up before
  // using its image.
  ASSERT_TRUE(data.bitmaps.present);
  EXPECT_TRUE(data.bitmaps.value.empty());
  EXPECT_EQ(std::make_pair(data.frames.value[1].width, data.frames.value[1].height),
            std::make_pair(32, 16));
  EXPECT_FALSE(data.frames.value[0].hasFrontendFeatures);
  // The sizes are found once and kept.
  ASSERT_TRUE(filter.read(data));
  EXPECT_EQ(data.frames.value[0].width, 64);

  // An empty camera list is filled in by the filter through the pointer, one entry per frame of
  // the record. Image reading is left on in the settings, but no images are attached in this case.
  std::vector<int> none;
  FilterReadImages autoListed(std::make_shared<RecordList>(std::vector<InputData>{
                                  frameRecord(0, 2, 20, 10), frameRecord(1, 2)}),
                              &none, countingSetup({{64, 48}, {32, 16}}, 10, videos), {});
  ASSERT_TRUE(autoListed.read(data));
  EXPECT_EQ(none, (std::vector<int>{0, 1}));
  // Differs from the case above, where the cameras were listed by the caller and reading was off:
  // there the flag stays false.
  EXPECT_TRUE(data.frames.value[1].hasFrontendFeatures);
  EXPECT_EQ(data.frames.value[1].width, 20);
  EXPECT_TRUE(data.bitmaps.value.empty());

  // Camera 2 has neither a size in the record nor a video to ask, so reading must fail with an
  // error that names the camera.
  std::vector<int> three = {0, 1, 2};
  FilterReadImages missing(std::make_shared<RecordList>(std::vector<InputData>{frameRecord(0, 3)}),
                           &three, countingSetup({{64, 48}, {32, 16}}, 10, videos), off);
  try {
    missing.read(data);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Quorlis error: Could not determine video resolution for camera #2. Is the video "
                 "file missing?");
  }
}

// The clone gives the bitmap pixels of its own, so later changes to the caller's matrix cannot
// reach it. The number of channels is kept: the colour test passes a three-channel image through
// here.
std::shared_ptr<util::Bitmap> grayBitmap(const cv::Mat& image) {
  return util::Bitmap::createFromMat(image.clone());
}

// The position in the list becomes the camera number, and the record gets as many frames as
// images. The frames' `colorFormat` is not set here, so a test that finds it filled in knows the
// filter did it.
InputData imageRecord(std::vector<std::shared_ptr<util::Bitmap>> images) {
  InputData data = frameRecord(0, static_cast<int>(images.size()));
  data.bitmaps.present = true;
  for (std::size_t c = 0; c < images.size(); ++c) data.bitmaps.value[static_cast<int>(c)] = images[c];
  return data;
}

TEST(FilterMatchIntensities, TemporalModePullsTowardsThePreviousImage) {
  cv::Mat reference(16, 16, CV_8UC1);
  // Values lie from 20 to 59, so doubling reaches at most 118 and nothing is cut off at 255, which
  // would spoil the expected statistics.
  cv::randu(reference, 20, 60);
  const cv::Mat doubled = reference * 2;
  FilterMatchIntensities filter(std::make_shared<RecordList>(std::vector<InputData>{
                                    imageRecord({grayBitmap(reference)}),
                                    imageRecord({grayBitmap(doubled)})}),
                                FilterMatchIntensities::Mode::kTemporal, 0.5);
  InputData data;
  ASSERT_TRUE(filter.read(data));
  // The first image has no predecessor to be matched with and must pass unchanged.
  EXPECT_EQ(cv::norm(data.bitmaps.value.at(0)->getMatConst(), reference, cv::NORM_INF), 0.0);
  ASSERT_TRUE(filter.read(data));
  cv::Scalar mean, deviation, referenceMean, referenceDeviation;
  cv::meanStdDev(data.bitmaps.value.at(0)->getMatConst(), mean, deviation);
  cv::meanStdDev(reference, referenceMean, referenceDeviation);
  // With strength 0.5 the deviation ends halfway between twice the reference and the reference, at
  // 1.5 times. That is a gain of 0.75, which alone would bring the mean to 1.5 times; taking away
  // half of what still separates it from the reference gives 1.25. A reference mean of 40 thus
  // leads from 80 to 50. The tolerance leaves room for rounding to whole pixel values.
  EXPECT_NEAR(deviation[0], 1.5 * referenceDeviation[0], 0.3);
  EXPECT_NEAR(mean[0], 1.25 * referenceMean[0], 0.3);
  EXPECT_EQ(data.frames.value[0].colorFormat, static_cast<int>(ColorFormat::GRAY));
}

// Colour images are made grey in their own channel order: pure red is 0.299 of full scale.
TEST(FilterMatchIntensities, ColourIsReadInTheBitmapsChannelOrder) {
  const cv::Mat red(4, 4, CV_8UC3, cv::Scalar(255, 0, 0));
  FilterMatchIntensities filter(
      std::make_shared<RecordList>(std::vector<InputData>{imageRecord({grayBitmap(red)})}),
      FilterMatchIntensities::Mode::kTemporal, 0.5);
  InputData data;
  ASSERT_TRUE(filter.read(data));
  const cv::Mat& gray = data.bitmaps.value.at(0)->getMatConst();
  EXPECT_EQ(gray.type(), CV_8UC1);
  // 0.299 times 255 is 76.2, rounded to 76. Read in the opposite channel order the same pixel
  // would count as blue and give about 29.
  EXPECT_EQ(gray.at<std::uint8_t>(0, 0), 76);
}

TEST(FilterMatchIntensities, StereoModeMatchesTheSecondImageToTheFirst) {
  cv::Mat left(16, 16, CV_8UC1);
  cv::randu(left, 50, 200);
  // The right image is a linear function of the left one, with half the contrast and a different
  // brightness. A gain and an offset are therefore enough to restore the left image's mean and
  // deviation, up to rounding.
  cv::Mat right = left / 2 + 10;
  std::vector<InputData> records = {imageRecord({grayBitmap(left), grayBitmap(right)}),
                                    imageRecord({grayBitmap(right)})};
  // A deliberately different format, so the check below proves that the filter sets it to grey
  // rather than leaving it alone.
  records[0].frames.value[1].colorFormat = static_cast<int>(ColorFormat::RGB);
  FilterMatchIntensities filter(std::make_shared<RecordList>(records),
                                FilterMatchIntensities::Mode::kStereo, 0.0);
  InputData data;
  ASSERT_TRUE(filter.read(data));
  cv::Scalar mean, deviation, leftMean, leftDeviation;
  cv::meanStdDev(data.bitmaps.value.at(1)->getMatConst(), mean, deviation);
  cv::meanStdDev(left, leftMean, leftDeviation);
  EXPECT_NEAR(mean[0], leftMean[0], 0.5);
  EXPECT_NEAR(deviation[0], leftDeviation[0], 0.5);
  EXPECT_EQ(data.frames.value[1].colorFormat, static_cast<int>(ColorFormat::GRAY));
  // Only camera 0's image: nothing to match.
  ASSERT_TRUE(filter.read(data));
  EXPECT_EQ(cv::norm(data.bitmaps.value.at(0)->getMatConst(), right, cv::NORM_INF), 0.0);
}

}  // namespace
