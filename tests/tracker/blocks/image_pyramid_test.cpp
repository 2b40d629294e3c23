/*
 * Checks how image pyramids are built from grey images, recycled through a pool and compared with
 * each other. The fixture's builder reads the fixture's parameters at each build, so a test
 * changes a setting by writing the field before the next call. A pyramid becomes available again
 * once its last shared pointer is gone, so tests that need several at a time keep the pointers.
 * The comparison works on the level lists alone, in which images sit at even indices and their
 * derivatives at odd ones.
 */
#include "tracker/blocks/image_pyramid.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "util/bitmap.h"

namespace {

using tracker::ImagePyramid;
using tracker::ImagePyramidBuilder;
using Levels = std::vector<cv::Mat>;

// Smooth random texture, the same for the same seed.
cv::Mat texture(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  // The empty kernel size makes OpenCV derive it from the sigma of 1.5.
  cv::GaussianBlur(image, image, cv::Size(), 1.5);
  return image;
}

// The first pixel of the buffer behind a view, and the view's offset in it.
struct Placement {
  const uchar* bufferStart;
  cv::Point offset;
  cv::Size wholeSize;
};

// A level is a view into a larger matrix that also holds its border. locateROI recovers the size
// of that matrix and the view's place in it: a 640 wide level with 11 border pixels per side gives
// offset.x 11 and wholeSize.width 662, which leaves 662 - 11 - 640 = 11 on the right.
Placement placementOf(const cv::Mat& view) {
  Placement placement;
  view.locateROI(placement.wholeSize, placement.offset);
  placement.bufferStart = view.datastart;
  return placement;
}

// datastart marks the buffer and not the view, so it stays the same wherever the view begins.
// Equal lists before and after a build show that the levels stayed in their memory.
std::vector<const uchar*> bufferStarts(const Levels& levels) {
  std::vector<const uchar*> starts;
  for (const cv::Mat& level : levels) starts.push_back(level.datastart);
  return starts;
}

class ImagePyramidTest : public ::testing::Test {
 protected:
  // Must stay declared before the builder: members are initialised in this order and destroyed in
  // reverse, so the settings exist for as long as the builder that reads them.
  odometry::TrackerParameters parameters;
  std::unique_ptr<ImagePyramidBuilder> builder = ImagePyramidBuilder::create(parameters);
};

TEST_F(ImagePyramidTest, DefaultPyramidHoldsImageAndDerivativeOfFourLevelsWithWindowBorders) {
  const cv::Mat image = texture(640, 480, 1);
  const std::shared_ptr<ImagePyramid> pyramid = builder->buildFromMat(image);
  const Levels& levels = pyramid->levels();
  ASSERT_EQ(8u, levels.size());

  const int expectedWidths[] = {640, 320, 160, 80};
  const int expectedHeights[] = {480, 240, 120, 60};
  cv::Mat previous = image;
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Level k occupies entries 2k and 2k + 1, hence eight matrices for four levels.
    const cv::Mat& levelImage = levels[2 * level];
    const cv::Mat& derivative = levels[2 * level + 1];
    EXPECT_EQ(cv::Size(expectedWidths[level], expectedHeights[level]), levelImage.size());
    EXPECT_EQ(CV_8UC1, levelImage.type());
    EXPECT_EQ(levelImage.size(), derivative.size());
    EXPECT_EQ(CV_16SC2, derivative.type());
    // Lucas-Kanade reads up to a window beyond every image edge.
    for (const cv::Mat* view : {&levelImage, &derivative}) {
      const Placement placement = placementOf(*view);
      EXPECT_GE(placement.offset.x, 11);
      EXPECT_GE(placement.offset.y, 11);
      EXPECT_GE(placement.wholeSize.width - placement.offset.x - view->cols, 11);
      EXPECT_GE(placement.wholeSize.height - placement.offset.y - view->rows, 11);
    }
    if (level == 0) {
      EXPECT_EQ(0, cv::norm(image, levelImage, cv::NORM_INF));
    } else {
      cv::Mat expected;
      cv::pyrDown(previous, expected, levelImage.size(), cv::BORDER_REFLECT_101);
      EXPECT_EQ(0, cv::norm(expected, levelImage, cv::NORM_INF));
    }
    // The next level is checked against the built level, so one wrong level does not make all
    // coarser ones fail with it.
    previous = levelImage;
  }
}

TEST_F(ImagePyramidTest, SettingsAreReadAtEveryBuild) {
  // A maximum level of 1 means levels 0 and 1, so four matrices. Odd sizes round up when halved:
  // 101 x 77 becomes 51 x 39.
  parameters.opticalFlowMaxLevel = 1;
  parameters.opticalFlowWindowSize = 5;
  const std::shared_ptr<ImagePyramid> pyramid = builder->buildFromMat(texture(101, 77, 2));
  ASSERT_EQ(4u, pyramid->levels().size());
  EXPECT_EQ(cv::Size(51, 39), pyramid->levels()[2].size());
  EXPECT_GE(placementOf(pyramid->levels()[2]).offset.x, 5);

  // Level 3 of a 64 x 48 image would be 8 x 6, not larger than the window of 11.
  parameters.opticalFlowMaxLevel = 3;
  parameters.opticalFlowWindowSize = 11;
  // Level 2 is 16 x 12 and still exceeds 11 both ways, so three levels of two matrices remain.
  EXPECT_EQ(6u, builder->buildFromMat(texture(64, 48, 2))->levels().size());
}

TEST_F(ImagePyramidTest, BitmapAndMatrixGiveTheSamePyramid) {
  const cv::Mat image = texture(320, 240, 3);
  const std::shared_ptr<ImagePyramid> fromMat = builder->buildFromMat(image);
  const std::shared_ptr<ImagePyramid> fromBitmap =
      builder->build(*util::Bitmap::createFromMat(image));
  ASSERT_EQ(fromMat->levels().size(), fromBitmap->levels().size());
  for (std::size_t i = 0; i < fromMat->levels().size(); ++i) {
    EXPECT_EQ(0, cv::norm(fromMat->levels()[i], fromBitmap->levels()[i], cv::NORM_INF)) << i;
  }
}

TEST_F(ImagePyramidTest, PyramidsAreRecycledInRotationAndKeepTheirBuffers) {
  const cv::Mat first = texture(320, 240, 4);
  const cv::Mat second = texture(320, 240, 5);
  std::shared_ptr<ImagePyramid> a = builder->buildFromMat(first);
  std::shared_ptr<ImagePyramid> b = builder->buildFromMat(first);
  std::shared_ptr<ImagePyramid> c = builder->buildFromMat(first);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);

  // b is free again, but the scan starts after c: the pool's other free pyramids come first.
  ImagePyramid* const released = b.get();
  // The addresses are copied out and only a raw pointer is kept, because another shared pointer
  // would keep b in use.
  const std::vector<const uchar*> buffers = bufferStarts(b->levels());
  b.reset();
  std::shared_ptr<ImagePyramid> d = builder->buildFromMat(second);
  std::shared_ptr<ImagePyramid> e = builder->buildFromMat(second);
  EXPECT_NE(released, d.get());
  EXPECT_NE(released, e.get());

  // The scan has wrapped round by now: it passes a, which is still held, and reaches b. This
  // relies on exactly two other free pyramids being ahead of b, so a different starting size of
  // the pool changes which build gets it.
  std::shared_ptr<ImagePyramid> reused = builder->buildFromMat(second);
  EXPECT_EQ(released, reused.get());
  // Same image size: the build wrote into the buffers it already had.
  EXPECT_EQ(buffers, bufferStarts(reused->levels()));
  EXPECT_EQ(0, cv::norm(second, reused->levels()[0], cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(first, a->levels()[0], cv::NORM_INF));
}

TEST_F(ImagePyramidTest, HoldingAllHundredPyramidsStopsTheBuilder) {
  const cv::Mat image = texture(40, 30, 6);
  std::vector<std::shared_ptr<ImagePyramid>> held;
  for (int i = 0; i < 100; ++i) held.push_back(builder->buildFromMat(image));
  EXPECT_EQ("Quorlis error: Allocator `CPU image pyramid` reached max capacity: 100.",
            test_support::errorOf<std::runtime_error>([&] { builder->buildFromMat(image); }));
  // One release from the middle of the pool must be enough, so the search has to look past
  // pyramids still in use.
  held[42].reset();
  EXPECT_NE(nullptr, builder->buildFromMat(image));
}

TEST_F(ImagePyramidTest, ReusingAnInputRegionNeverWritesIntoThatInputLater) {
  // A region with a window of margin around it is taken as level 0 instead of being copied.
  const cv::Mat canvas = texture(200, 160, 7);
  // The margins are 20 pixels on each side (200 - 20 - 160 and 160 - 20 - 120), more than the
  // window of 11.
  const cv::Mat region = canvas(cv::Rect(20, 20, 160, 120));
  const cv::Mat original = region.clone();
  std::shared_ptr<ImagePyramid> sharing = builder->buildFromMat(region);
  ImagePyramid* const sharingPyramid = sharing.get();
  // Without this shared address the remainder of the test would prove nothing.
  ASSERT_EQ(region.data, sharing->levels()[0].data);
  sharing.reset();

  // Cycle through the pool until that pyramid is handed out again for another image.
  const cv::Mat other = texture(160, 120, 8);
  std::vector<std::shared_ptr<ImagePyramid>> held;
  // Held pyramids are not handed out again, so the loop either reaches the released one or runs
  // into the pool's limit and throws.
  do {
    held.push_back(builder->buildFromMat(other));
  } while (held.back().get() != sharingPyramid);
  EXPECT_EQ(0, cv::norm(other, held.back()->levels()[0], cv::NORM_INF));
  // The other image has the region's size and type, so OpenCV would keep a matching output matrix
  // and write into the canvas if the pyramid still pointed there.
  EXPECT_EQ(0, cv::norm(original, region, cv::NORM_INF));
}

TEST_F(ImagePyramidTest, OpenCvRejectsUnsuitableInput) {
  EXPECT_THROW(builder->buildFromMat(cv::Mat(100, 100, CV_32FC1, cv::Scalar(0))), cv::Exception);
  // OpenCV's pyramid function demands a window larger than 2, and 8-bit images.
  parameters.opticalFlowWindowSize = 2;
  EXPECT_THROW(builder->buildFromMat(texture(100, 100, 9)), cv::Exception);
}

// compareWith: the later image differs from the earlier one.
class ImagePyramidComparisonTest : public ImagePyramidTest {
 protected:
  // The returned reference points into a pyramid, which held keeps from being recycled and
  // overwritten by a later build. Growth of held moves the pointers only, so earlier references
  // stay valid.
  const Levels& levelsOf(const cv::Mat& image) {
    held.push_back(builder->buildFromMat(image));
    return held.back()->levels();
  }

  std::vector<std::shared_ptr<ImagePyramid>> held;
};

TEST_F(ImagePyramidComparisonTest, SameAndDifferentImages) {
  const cv::Mat image = texture(320, 240, 10);
  // Pixel-level alternation: invisible after blurring to the coarsest level, plain at level 0.
  cv::Mat checkered = image.clone();
  // Level 0 changes by about 10 per pixel, far above the tolerance of 1.0 used below, so looking
  // at the coarsest level alone would miss it.
  for (int y = 0; y < checkered.rows; ++y) {
    for (int x = 0; x < checkered.cols; ++x) {
      uchar& pixel = checkered.at<uchar>(y, x);
      pixel = cv::saturate_cast<uchar>(pixel + ((x + y) % 2 == 0 ? 10 : -10));
    }
  }
  cv::Mat onePixel = image.clone();
  // Flipping the lowest bit changes the pixel by exactly one. Over 320 x 240 pixels that is a mean
  // of about 0.000013: above 0, below 0.01.
  onePixel.at<uchar>(100, 100) ^= 1;
  cv::Mat noisy = image.clone();
  cv::RNG rng(11);
  cv::Mat noise(image.size(), CV_8UC1);
  // The upper bound is exclusive, so the noise is 0 or 1.
  rng.fill(noise, cv::RNG::UNIFORM, 0, 2);
  noisy += noise;  // mean absolute difference about 0.5
  // Compared with a tolerance of 1000, which no 8-bit difference can reach, so only the size can
  // decide.
  const cv::Mat smaller = texture(318, 240, 10);
  const cv::Mat shifted = texture(320, 240, 12);

  const Levels& base = levelsOf(image);
  struct Case {
    const char* name;
    const Levels& later;
    double tolerance;
    bool differs;
  };
  const Case cases[] = {
      {"the pyramid itself", base, 0.0, false},
      {"a copy, exact comparison", levelsOf(image.clone()), 0.0, false},
      {"one pixel off by one, exact comparison", levelsOf(onePixel), 0.0, true},
      {"one pixel off by one, within tolerance", levelsOf(onePixel), 0.01, false},
      {"noise below the tolerance", levelsOf(noisy), 0.6, false},
      {"noise above the tolerance", levelsOf(noisy), 0.4, true},
      {"coarsest level agrees, level 0 does not", levelsOf(checkered), 1.0, true},
      {"another size", levelsOf(smaller), 1000.0, true},
      {"another texture", levelsOf(shifted), 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.differs, ImagePyramid::compareWith(base, c.later, false, c.tolerance, 0.0));
  }
  // The checkered image really is the same at the coarsest level.
  EXPECT_LT(cv::norm(base[6], levelsOf(checkered)[6], cv::NORM_L1), 80 * 60 * 1.0);
}

TEST_F(ImagePyramidComparisonTest, TextureCheckDecidesForDifferentImages) {
  const Levels& earlier = levelsOf(texture(320, 240, 13));
  const Levels& later = levelsOf(texture(320, 240, 14));
  // The last entry is the derivative of the coarsest level. The L1 norm adds both channels, so the
  // mean counts |dx| + |dy| per pixel.
  const cv::Mat& derivative = later.back();
  const double meanGradient =
      cv::norm(derivative, cv::NORM_L1) / (static_cast<double>(derivative.rows) * derivative.cols);
  ASSERT_GT(meanGradient, 1.0);

  // The three thresholds pin an inclusive bound: a gradient equal to the threshold still counts as
  // texture, and one percent more turns the answer to false.
  EXPECT_TRUE(ImagePyramid::compareWith(earlier, later, true, 0.1, meanGradient * 0.5));
  EXPECT_TRUE(ImagePyramid::compareWith(earlier, later, true, 0.1, meanGradient));
  EXPECT_FALSE(ImagePyramid::compareWith(earlier, later, true, 0.1, meanGradient * 1.01));
  // Without the switch the gradient does not matter.
  EXPECT_TRUE(ImagePyramid::compareWith(earlier, later, false, 0.1, meanGradient * 1.01));
  // The same images stay the same whatever the texture.
  EXPECT_FALSE(ImagePyramid::compareWith(earlier, earlier, true, 0.1, 0.0));
}

TEST_F(ImagePyramidComparisonTest, UnbuiltPyramidsCannotBeCompared) {
  const Levels& built = levelsOf(texture(160, 120, 15));
  const Levels empty;
  EXPECT_EQ("Quorlis error: cannot compare image pyramids of 0 and 8 matrices; build them first",
            test_support::errorOf<std::runtime_error>(
                [&] { ImagePyramid::compareWith(empty, built, false, 0.1, 0.1); }));
  // A list with a single matrix is refused too, also with the texture check on.
  EXPECT_THROW(ImagePyramid::compareWith(built, Levels(1), true, 0.1, 0.1), std::runtime_error);
}

}  // namespace
