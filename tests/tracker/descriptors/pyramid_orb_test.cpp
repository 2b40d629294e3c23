#include "tracker/descriptors/pyramid_orb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/shared_data.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;

// One row of a computed set, flattened.
struct Row {
  float x;
  float y;
  int octave;
  float angle;
  std::vector<std::uint8_t> bytes;
};

std::vector<Row> rowsOf(const KeypointDescriptors& set) {
  std::vector<Row> rows;
  for (std::size_t n = 0; n < set.size(); ++n) {
    const auto range = set.descriptorAt(n);
    for (auto it = range.first; it != range.second; ++it) {
      const KeypointDescriptors::RowView view = KeypointDescriptors::makeView(it);
      rows.push_back({set.keypointAt(n).x, set.keypointAt(n).y, view.octave, view.angle,
                      std::vector<std::uint8_t>(view.data, view.data + view.length)});
    }
  }
  return rows;
}

KeypointDescriptors describe(const cv::Mat& image, const odometry::Parameters& parameters,
                             int maxFeatures = 500, const cv::Mat* mask = nullptr) {
  PyramidOrbComputer computer(image.cols, image.rows, maxFeatures, parameters);
  KeypointDescriptors set;
  computer.detectAndDescribe(image, set, mask);
  return set;
}

float levelScale(int octave) {
  return static_cast<float>(std::pow(static_cast<double>(1.2f), static_cast<double>(octave)));
}

// The blob texture inside `interior` only, uniform grey around it, so that no corner lies near
// the border of any level and every level has far more corners than its budget.
cv::Mat interiorTexture(cv::Size size, cv::Rect interior, int seed) {
  const cv::Mat blobs = test_support::blobImage(size, seed);
  cv::Mat image(size, CV_8UC1, cv::Scalar(128));
  blobs(interior).copyTo(image(interior));
  return image;
}

// Rounding of the rotated pattern offsets: half up by truncation after adding 0.5, so negative
// offsets move one pixel towards zero (-3 reads -2, -1.4 reads 0).
int readOffset(float value) { return static_cast<int>(static_cast<double>(value) + 0.5); }

// Reads of the offset by OpenCV's ORB: nearest, ties to even.
int openCvOffset(float value) { return cvRound(value); }

TEST(OrbTestPattern, IsOpenCvsPatternForA31PixelPatch) {
  const auto& pattern = orbTestPattern();
  const OrbTestPair first[] = {{8, -3, 9, 5},     {4, 2, 7, -12},     {-11, 9, -8, 2},
                               {7, -12, 12, -13}, {2, -13, 2, 12},    {1, -7, 1, 6},
                               {-2, -10, -2, -4}, {-13, -13, -11, -8}};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(pattern[i].x1, first[i].x1);
    EXPECT_EQ(pattern[i].y1, first[i].y1);
    EXPECT_EQ(pattern[i].x2, first[i].x2);
    EXPECT_EQ(pattern[i].y2, first[i].y2);
  }
  EXPECT_EQ(pattern[255].x1, -1);
  EXPECT_EQ(pattern[255].y1, -6);
  EXPECT_EQ(pattern[255].x2, 0);
  EXPECT_EQ(pattern[255].y2, -11);
  for (const OrbTestPair& pair : pattern) {
    for (const int value : {pair.x1, pair.y1, pair.x2, pair.y2}) {
      EXPECT_TRUE(value >= -13 && value <= 12) << value;
    }
  }
}

TEST(DescriptorPyramid, LevelSizesAndBilinearLevels) {
  const odometry::Parameters parameters;
  DescriptorPyramid pyramid(640, 480, parameters);
  const cv::Size sizes[] = {{640, 480}, {533, 400}, {444, 333}, {370, 278},
                            {309, 231}, {257, 193}, {214, 161}, {179, 134}};
  ASSERT_EQ(pyramid.levelCount(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pyramid.level(i).size(), sizes[i]) << i;
  EXPECT_THROW(pyramid.level(8), std::out_of_range);

  const cv::Mat image = test_support::blobImage(cv::Size(640, 480), 5);
  pyramid.build(image);
  EXPECT_EQ(cv::norm(pyramid.level(0), image, cv::NORM_INF), 0.0);
  for (std::size_t i = 1; i < 8; ++i) {
    cv::Mat expected;
    cv::resize(pyramid.level(i - 1), expected, sizes[i], 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(pyramid.level(i), expected, cv::NORM_INF), 0.0) << i;
  }

  // Every smaller level is pasted over the top-left corner of a copy of level 0.
  const cv::Mat montage = pyramid.montage();
  EXPECT_EQ(montage.size(), sizes[0]);
  EXPECT_EQ(cv::norm(montage(cv::Rect(cv::Point(0, 0), sizes[7])), pyramid.level(7), cv::NORM_INF),
            0.0);
  const cv::Rect level6Only(sizes[7].width, 0, sizes[6].width - sizes[7].width, sizes[6].height);
  EXPECT_EQ(cv::norm(montage(level6Only), pyramid.level(6)(level6Only), cv::NORM_INF), 0.0);
  const cv::Rect level0Only(sizes[1].width, 0, 640 - sizes[1].width, 480);
  EXPECT_EQ(cv::norm(montage(level0Only), image(level0Only), cv::NORM_INF), 0.0);

  odometry::Parameters noLevels;
  noLevels.slam.descriptorPyramidLevels = 0;
  DescriptorPyramid empty(640, 480, noLevels);
  EXPECT_THROW(empty.build(image), std::out_of_range);
}

// Budgets 164, 112, 77, 54, 37, 26, 18 and 12 (sum 500) and corner spacings 11, 9, 8, 6, 5, 4,
// 4 and 3 pixels for 640 x 480: the corners of each level are exactly those of a FAST detector
// run on that level with that budget and spacing, in its order, scaled to full resolution.
TEST(PyramidOrbComputer, SplitsTheBudgetOverTheLevelsByArea) {
  const odometry::Parameters parameters;
  const cv::Mat image = interiorTexture(cv::Size(640, 480), cv::Rect(100, 100, 440, 280), 11);
  const std::vector<Row> rows = rowsOf(describe(image, parameters));

  const int budgets[] = {164, 112, 77, 54, 37, 26, 18, 12};
  const int spacings[] = {11, 9, 8, 6, 5, 4, 4, 3};
  DescriptorPyramid pyramid(640, 480, parameters);
  pyramid.build(image);
  std::size_t next = 0;
  for (int level = 0; level < 8; ++level) {
    SCOPED_TRACE(level);
    const cv::Mat& levelImage = pyramid.level(static_cast<std::size_t>(level));
    odometry::TrackerParameters levelParameters = parameters.tracker;
    levelParameters.maxFeaturesPerImage = budgets[level];
    const auto detector =
        FastDetector::create(levelImage.cols, levelImage.rows, levelParameters, nullptr, 0);
    std::vector<cv::Point2f> corners;
    detector->detectInBitmap(*util::Bitmap::createFromMat(levelImage), corners, {}, spacings[level],
                             nullptr);
    ASSERT_EQ(corners.size(), static_cast<std::size_t>(budgets[level]));
    for (const cv::Point2f& corner : corners) {
      ASSERT_LT(next, rows.size());
      const Row& row = rows[next++];
      EXPECT_EQ(row.octave, level);
      EXPECT_EQ(row.x, corner.x * levelScale(level));
      EXPECT_EQ(row.y, corner.y * levelScale(level));
    }
  }
  EXPECT_EQ(next, rows.size());
}

// Corners closer than 19 pixels to a level's border are dropped: single bright pixels on black
// are FAST corners exactly where they are.
TEST(PyramidOrbComputer, DropsCornersNearTheBorder) {
  const int width = 640;
  const int height = 480;
  cv::Mat image(height, width, CV_8UC1, cv::Scalar(0));
  const std::vector<cv::Point> spots = {{18, 100},          {19, 160},         {width - 20, 220},
                                        {width - 19, 280},  {200, 18},         {260, 19},
                                        {320, height - 20}, {380, height - 19}};
  for (const cv::Point& spot : spots) image.at<std::uint8_t>(spot) = 200;

  std::vector<cv::Point> found;
  for (const Row& row : rowsOf(describe(image, odometry::Parameters()))) {
    if (row.octave == 0) found.emplace_back(static_cast<int>(row.x), static_cast<int>(row.y));
  }
  std::sort(found.begin(), found.end(), [](const cv::Point& a, const cv::Point& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  const std::vector<cv::Point> kept = {{260, 19}, {19, 160}, {width - 20, 220}, {320, height - 20}};
  EXPECT_EQ(found, kept);
}

TEST(PyramidOrbComputer, UniformImageGivesAnEmptySet) {
  const KeypointDescriptors set =
      describe(cv::Mat(480, 640, CV_8UC1, cv::Scalar(77)), odometry::Parameters());
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.descriptorLength, 0u);
}

// A corner with angle exactly 0 on an image whose blurred values are known: 100 + 2 * column +
// |row| around the corner, so each binary test compares known values. The tests read the pattern
// offsets with the truncating rule, which differs from OpenCV's rounding on negative offsets.
TEST(PyramidOrbComputer, ReadsTheUnrotatedPatternWithTruncatedOffsets) {
  const int size = 100;
  const int center = 50;
  cv::Mat image(size, size, CV_8UC1);
  const auto model = [&](int dx, int dy) { return 100 + 2 * dx + std::abs(dy); };
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      image.at<std::uint8_t>(row, column) =
          static_cast<std::uint8_t>(model(column - center, row - center));
    }
  }
  // The only FAST corner; symmetric about its row, so m01 = 0, and m10 > 0: angle 0.
  image.at<std::uint8_t>(center, center) += 60;

  const std::vector<Row> rows = rowsOf(describe(image, odometry::Parameters()));
  ASSERT_FALSE(rows.empty());
  const Row& row = rows.front();
  ASSERT_EQ(row.octave, 0);
  ASSERT_EQ(row.x, center);
  ASSERT_EQ(row.y, center);
  ASSERT_EQ(row.angle, 0.0f);

  // Tests reading within 3 rows of the centre see the blurred spot and the fold of |row|.
  int checked = 0;
  int differentFromOpenCv = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const OrbTestPair& pair = orbTestPattern()[i];
    const int x1 = readOffset(pair.x1), y1 = readOffset(pair.y1);
    const int x2 = readOffset(pair.x2), y2 = readOffset(pair.y2);
    if (std::abs(y1) <= 3 || std::abs(y2) <= 3) continue;
    const bool expected = model(x1, y1) < model(x2, y2);
    const bool bit = (row.bytes[i / 8] >> (i % 8)) & 1;
    EXPECT_EQ(bit, expected) << "test " << i;
    ++checked;
    const bool openCvBit = model(pair.x1, pair.y1) < model(pair.x2, pair.y2);
    if (openCvBit != expected) ++differentFromOpenCv;
  }
  EXPECT_GT(checked, 100);
  // (8, -3) is read at (8, -2) and (-13, -13) at (-12, -12): some tests flip against OpenCV's.
  EXPECT_EQ(readOffset(-3.0f), -2);
  EXPECT_EQ(readOffset(-13.0f), -12);
  EXPECT_GT(differentFromOpenCv, 0);
}

// Against OpenCV's ORB on level 0, where both compute the same thing: the orientation of a corner
// found by both is identical, and so is every binary test that reads the same two pixels of the
// same blurred values. Tests differ where
// - a rotated offset rounds differently: the computer truncates after adding 0.5, OpenCV rounds
//   to nearest (ties to even), so negative offsets read one pixel closer to the centre;
// - OpenCV's blur of ORB's border-padded level differs by 1 from its blur of the bare level (the
//   two take different code paths in OpenCV; a small share of pixels).
TEST(PyramidOrbComputer, MatchesOpenCvOrbOnLevelZero) {
  std::vector<std::pair<std::string, cv::Mat>> images = {
      {"blobs", test_support::blobImage(cv::Size(752, 480), 21)}};
  const std::string euroc = test_support::eurocFramePath(0, "1403715273262142976.png");
  if (std::filesystem::exists(euroc))
    images.emplace_back("euroc", test_support::readGreyPng(euroc));

  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(image.empty());
    const std::vector<Row> ourRows = rowsOf(describe(image, odometry::Parameters()));
    std::vector<cv::KeyPoint> ours;
    for (const Row& row : ourRows) {
      if (row.octave == 0) ours.emplace_back(row.x, row.y, 31.0f, row.angle, 0.0f, 0);
    }
    ASSERT_GT(ours.size(), 100u);

    // Orientation: OpenCV's own corners on one level.
    const cv::Ptr<cv::ORB> orb =
        cv::ORB::create(20000, 1.2f, 1, 31, 0, 2, cv::ORB::FAST_SCORE, 31, 10);
    std::vector<cv::KeyPoint> theirs;
    orb->detect(image, theirs);
    int sameCorners = 0;
    for (const cv::KeyPoint& keypoint : ours) {
      const auto match = std::find_if(theirs.begin(), theirs.end(),
                                      [&](const cv::KeyPoint& k) { return k.pt == keypoint.pt; });
      if (match == theirs.end()) continue;
      ++sameCorners;
      EXPECT_EQ(match->angle, keypoint.angle) << keypoint.pt;
    }
    EXPECT_GT(sameCorners, 50);

    // Descriptors: OpenCV's description of our corners with our angles.
    std::vector<cv::KeyPoint> described = ours;
    cv::Mat descriptors;
    orb->compute(image, described, descriptors);
    ASSERT_GT(described.size(), 50u);
    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, 31, 31, 31, 31, cv::BORDER_REFLECT_101);
    cv::Mat paddedBlurred = padded(cv::Rect(31, 31, image.cols, image.rows));
    cv::GaussianBlur(paddedBlurred, paddedBlurred, cv::Size(7, 7), 2.0, 2.0,
                     cv::BORDER_REFLECT_101);

    long comparable = 0;
    long agreeing = 0;
    long otherReads = 0;
    long otherReadsAgreeing = 0;
    for (std::size_t k = 0; k < described.size(); ++k) {
      const auto row = std::find_if(ourRows.begin(), ourRows.end(), [&](const Row& r) {
        return r.octave == 0 && r.x == described[k].pt.x && r.y == described[k].pt.y;
      });
      ASSERT_NE(row, ourRows.end());
      const cv::Point center(static_cast<int>(row->x), static_cast<int>(row->y));
      const float angle = row->angle * 0.017453292f;
      const float sine = std::sin(angle);
      const float cosine = std::cos(angle);
      for (std::size_t i = 0; i < 256; ++i) {
        const OrbTestPair& pair = orbTestPattern()[i];
        bool sameReads = true;
        bool sameValues = true;
        for (const auto& [px, py] : {std::pair<int, int>{pair.x1, pair.y1}, {pair.x2, pair.y2}}) {
          const float column = px * cosine - py * sine;
          const float rowOffset = px * sine + py * cosine;
          const cv::Point read = center + cv::Point(readOffset(column), readOffset(rowOffset));
          sameReads = sameReads &&
                      read == center + cv::Point(openCvOffset(column), openCvOffset(rowOffset));
          sameValues =
              sameValues && blurred.at<std::uint8_t>(read) == paddedBlurred.at<std::uint8_t>(read);
        }
        const bool ourBit = (row->bytes[i / 8] >> (i % 8)) & 1;
        const bool theirBit =
            (descriptors.ptr<std::uint8_t>(static_cast<int>(k))[i / 8] >> (i % 8)) & 1;
        if (sameReads && sameValues) {
          ++comparable;
          agreeing += ourBit == theirBit;
        } else if (!sameReads) {
          ++otherReads;
          otherReadsAgreeing += ourBit == theirBit;
        }
      }
    }
    EXPECT_GT(comparable, 2000);
    EXPECT_EQ(agreeing, comparable);
    std::printf(
        "[ %s ] %ld tests of %zu keypoints read the same pixels and values and agree bit "
        "for bit; %.1f%% of the %ld tests that read other pixels agree\n",
        name.c_str(), comparable, described.size(),
        100.0 * static_cast<double>(otherReadsAgreeing) / static_cast<double>(otherReads),
        otherReads);
  }
}

// The merge rule of the computer, applied to the unmerged rows: each row joins the nearest entry
// (first of equal ones) closer than the radius, else starts an entry at its position.
std::vector<Row> mergeRows(const std::vector<Row>& unmerged, float radius) {
  struct Entry {
    float x, y;
    std::vector<Row> rows;
  };
  std::vector<Entry> entries;
  for (const Row& row : unmerged) {
    float best = std::numeric_limits<float>::infinity();
    Entry* nearest = nullptr;
    for (Entry& entry : entries) {
      const float dx = row.x - entry.x;
      const float dy = row.y - entry.y;
      if (dx * dx + dy * dy < best) {
        best = dx * dx + dy * dy;
        nearest = &entry;
      }
    }
    if (nearest != nullptr && best < radius * radius) {
      nearest->rows.push_back(row);
    } else {
      entries.push_back({row.x, row.y, {row}});
    }
  }
  std::vector<Row> out;
  for (const Entry& entry : entries) {
    for (Row row : entry.rows) {
      row.x = entry.x;
      row.y = entry.y;
      out.push_back(row);
    }
  }
  return out;
}

void expectSameRows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].x, expected[i].x);
    EXPECT_EQ(actual[i].y, expected[i].y);
    EXPECT_EQ(actual[i].octave, expected[i].octave);
    EXPECT_EQ(actual[i].angle, expected[i].angle);
    EXPECT_EQ(actual[i].bytes, expected[i].bytes);
  }
}

// Without merging every corner of every level is its own keypoint with one row, level 0 first,
// at its level position times the level's scale; with a radius, corners of the levels gather on
// the keypoint that came first. The radius is read at every call.
TEST(PyramidOrbComputer, MergesCornersOfTheLevelsWithinTheRadius) {
  odometry::Parameters parameters;
  const cv::Mat image = test_support::blobImage(cv::Size(640, 480), 17);
  PyramidOrbComputer computer(640, 480, 500, parameters);
  KeypointDescriptors set;
  computer.detectAndDescribe(image, set, nullptr);
  const std::vector<Row> unmerged = rowsOf(set);
  ASSERT_EQ(set.size(), unmerged.size());
  ASSERT_GT(set.size(), 300u);
  EXPECT_EQ(set.descriptorLength, 32u);
  for (std::size_t i = 1; i < unmerged.size(); ++i) {
    EXPECT_LE(unmerged[i - 1].octave, unmerged[i].octave);
  }
  for (const auto& keypoint : set.keypoints) {
    EXPECT_FALSE(keypoint.response.present || keypoint.size.present || keypoint.angle.present);
  }

  for (const float radius : {3.0f, 10.0f}) {
    SCOPED_TRACE(radius);
    parameters.slam.descriptorMergeRadius = radius;
    computer.detectAndDescribe(image, set, nullptr);
    const std::vector<Row> merged = rowsOf(set);
    expectSameRows(merged, mergeRows(unmerged, radius));
    EXPECT_LT(set.size(), unmerged.size());
    // Some keypoint carries rows of both level 0 and level 1.
    bool acrossLevels = false;
    for (std::size_t n = 0; n < set.size(); ++n) {
      const auto range = set.descriptorAt(n);
      if (range.second.index >= 2 && KeypointDescriptors::makeView(range.first).octave == 0) {
        auto second = range.first;
        ++second;
        acrossLevels = acrossLevels || KeypointDescriptors::makeView(second).octave == 1;
      }
    }
    EXPECT_TRUE(acrossLevels);
  }

  // A radius beyond any distance gathers everything on the first keypoint.
  parameters.slam.descriptorMergeRadius = 1e6f;
  computer.detectAndDescribe(image, set, nullptr);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.rowCount[0], unmerged.size());
  EXPECT_EQ(set.keypointAt(0).x, unmerged[0].x);
}

// The mask, of the image's size, rejects a corner of any level where it is 0 at the corner's
// full-resolution position; detection itself is not affected.
TEST(PyramidOrbComputer, MaskRejectsCornersAtTheirFullResolutionPosition) {
  const odometry::Parameters parameters;
  const cv::Mat image = test_support::blobImage(cv::Size(640, 480), 9);
  cv::Mat mask(480, 640, CV_8UC1, cv::Scalar(1));
  mask(cv::Rect(0, 0, 320, 480)).setTo(0);
  mask(cv::Rect(400, 200, 100, 100)).setTo(0);

  const KeypointDescriptors all = describe(image, parameters);
  KeypointDescriptors expected;
  for (std::size_t n = 0; n < all.size(); ++n) {
    const auto& keypoint = all.keypointAt(n);
    if (mask.at<std::uint8_t>(static_cast<int>(keypoint.y), static_cast<int>(keypoint.x)) != 0) {
      expected.appendFrom(all, n);
    }
  }
  ASSERT_GT(expected.size(), 50u);
  ASSERT_LT(expected.size(), all.size() / 2);
  expectSameRows(rowsOf(describe(image, parameters, 500, &mask)), rowsOf(expected));
}

TEST(PyramidOrbComputer, RefusesImagesAndMasksOfAnotherSizeOrType) {
  const odometry::Parameters parameters;
  PyramidOrbComputer computer(640, 480, 500, parameters);
  KeypointDescriptors set;
  EXPECT_EQ(errorOf([&] { computer.detectAndDescribe(cv::Mat(480, 641, CV_8UC1), set, nullptr); }),
            "Quorlis error: descriptor computer for 8-bit grey 640x480 images got a 641x480 image "
            "of OpenCV type 0");
  EXPECT_EQ(errorOf([&] { computer.detectAndDescribe(cv::Mat(480, 640, CV_16UC1), set, nullptr); }),
            "Quorlis error: descriptor computer for 8-bit grey 640x480 images got a 640x480 image "
            "of OpenCV type 2");
  const cv::Mat smallMask(240, 320, CV_8UC1, cv::Scalar(1));
  EXPECT_EQ(errorOf([&] {
              computer.detectAndDescribe(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)), set,
                                         &smallMask);
            }),
            "Quorlis error: descriptor computer for 8-bit grey 640x480 images got a 320x240 mask "
            "of OpenCV type 0");
}

TEST(PyramidOrbComputer, DebugImageIsThePyramidMontageOfTheLastImage) {
  const odometry::Parameters parameters;
  const cv::Mat image = test_support::blobImage(cv::Size(320, 240), 2);
  PyramidOrbComputer computer(320, 240, 200, parameters);
  KeypointDescriptors set;
  computer.detectAndDescribe(image, set, nullptr);
  DescriptorPyramid pyramid(320, 240, parameters);
  pyramid.build(image);
  EXPECT_EQ(cv::norm(computer.debugImage(), pyramid.montage(), cv::NORM_INF), 0.0);
}

TEST(PyramidOrbComputer, WithoutLevelsFailsOnTheFirstImage) {
  odometry::Parameters parameters;
  parameters.slam.descriptorPyramidLevels = 0;
  PyramidOrbComputer computer(320, 240, 200, parameters);
  KeypointDescriptors set;
  EXPECT_THROW(computer.detectAndDescribe(cv::Mat(240, 320, CV_8UC1, cv::Scalar(0)), set, nullptr),
               std::out_of_range);
}

}  // namespace
}  // namespace tracker
