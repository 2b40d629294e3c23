#include "mesh/internal/texture_atlas.h"

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

using test_support::errorOf;

// A uniformly coloured image; `rgb` in red, green, blue order.
std::unique_ptr<util::Bitmap> uniformImage(int width, int height, cv::Vec3b rgb,
                                           quorlis::ColorFormat format = quorlis::ColorFormat::RGB) {
  auto image = util::Bitmap::createZeroed(width, height, format);
  cv::Mat pixels = image->asOpenCV(false);
  if (format == quorlis::ColorFormat::RGB) pixels.setTo(cv::Scalar(rgb[0], rgb[1], rgb[2]));
  if (format == quorlis::ColorFormat::RGBA) pixels.setTo(cv::Scalar(rgb[0], rgb[1], rgb[2], 77));
  if (format == quorlis::ColorFormat::GRAY) pixels.setTo(cv::Scalar(rgb[0]));
  return image;
}

class TextureAtlasTest : public testing::Test {
 protected:
  TextureAtlasTest() : atlas(parameters) {}

  // The BGR pixel at the centre of a key frame's cell in the output texture.
  cv::Vec3b cellCenter(std::int32_t keyFrame) {
    const cv::Mat& texture = atlas.currentTexture();
    const std::array<int, 2> origin = atlas.cellOrigin(atlas.cellOf(keyFrame));
    const int width = texture.cols / atlas.cellsPerSide(), height = texture.rows / atlas.cellsPerSide();
    return texture.at<cv::Vec3b>(origin[1] * height + height / 2, origin[0] * width + width / 2);
  }

  odometry::SlamParameters parameters;
  TextureAtlas atlas;
};

// The sizes of the default case (640 x 480 images, meshMaxTextureSize 8192: 12 cells per side,
// 5760 x 7680 pixels) at a tenth of the resolution.
TEST_F(TextureAtlasTest, FirstImageFixesTheGrid) {
  parameters.meshMaxTextureSize = 819;
  ASSERT_TRUE(atlas.addImage(5, *uniformImage(64, 48, {200, 100, 50})));
  EXPECT_EQ(atlas.cellsPerSide(), 12);
  atlas.beginBuild();
  EXPECT_EQ(atlas.currentTexture().rows, 576);
  EXPECT_EQ(atlas.currentTexture().cols, 768);
  EXPECT_EQ(atlas.currentTexture().type(), CV_8UC3);
  EXPECT_EQ(atlas.cellOrigin(0), (std::array<int, 2>{0, 0}));
  EXPECT_EQ(atlas.cellOrigin(12), (std::array<int, 2>{0, 1}));
  // Stored blue first; the cell holds exactly the image.
  EXPECT_EQ(cellCenter(5), cv::Vec3b(50, 100, 200));
  EXPECT_EQ(atlas.currentTexture().at<cv::Vec3b>(47, 63), cv::Vec3b(50, 100, 200));
  EXPECT_EQ(atlas.currentTexture().at<cv::Vec3b>(48, 63), cv::Vec3b(0, 0, 0));

  // Image coordinates (v up) to atlas coordinates; id 0 is none.
  const std::array<float, 2> uv = atlas.atlasTexCoord(5, {0.5f, 1.0f});
  EXPECT_FLOAT_EQ(uv[0], 0.5f / 12);
  EXPECT_FLOAT_EQ(uv[1], 1.0f);
  EXPECT_EQ(atlas.atlasTexCoord(0, {0.3f, 0.7f}), (std::array<float, 2>{0, 0}));
  EXPECT_THROW(atlas.atlasTexCoord(6, {0.3f, 0.7f}), std::out_of_range);

  // Images not smaller than meshMaxTextureSize, and channel counts other than 1, 3 or 4.
  odometry::SlamParameters small;
  small.meshMaxTextureSize = 64;
  TextureAtlas tooSmall(small);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tooSmall.addImage(1, *uniformImage(64, 8, {})); }),
            "Quorlis error: x:1501");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              atlas.addImage(7, *util::Bitmap::createZeroed(64, 48, quorlis::ColorFormat::YUYV));
            }),
            "Quorlis error: invalid channels");
}

// The 640 x 480 case at meshMaxTextureSize 4096, at a tenth: 6 cells per side, and the 37th image
// doubles the grid.
TEST_F(TextureAtlasTest, FullGridGrowsAndHalvesTheImages) {
  parameters.meshMaxTextureSize = 409;
  for (int id = 1; id <= 36; ++id) {
    ASSERT_TRUE(atlas.addImage(id, *uniformImage(64, 48, {static_cast<std::uint8_t>(id), 0, 0})));
  }
  EXPECT_EQ(atlas.cellsPerSide(), 6);
  ASSERT_TRUE(atlas.addImage(37, *uniformImage(64, 48, {250, 0, 0})));
  EXPECT_EQ(atlas.cellsPerSide(), 12);
  EXPECT_EQ(atlas.cellOf(37), 36);
  EXPECT_EQ(atlas.cellOrigin(36), (std::array<int, 2>{6, 0}));
  EXPECT_EQ(atlas.cellOrigin(72), (std::array<int, 2>{0, 6}));
  EXPECT_EQ(atlas.cellOrigin(108), (std::array<int, 2>{6, 6}));
  atlas.beginBuild();
  // The old images fill the top-left quadrant at half size; the atlas keeps its pixel size.
  EXPECT_EQ(atlas.currentTexture().cols, 384);
  for (int id : {1, 8, 36, 37}) EXPECT_EQ(cellCenter(id)[2], id == 37 ? 250 : id) << id;
  EXPECT_EQ(atlas.cellOrigin(atlas.cellOf(8)), (std::array<int, 2>{1, 1}));

  // A build without colour-only triangles never grows.
  atlas.reserveColorBlocks(0);
  EXPECT_EQ(atlas.cellsPerSide(), 12);
}

TEST_F(TextureAtlasTest, FreedCellsAreReusedLastInFirstOut) {
  parameters.meshMaxTextureSize = 200;
  for (int id = 1; id <= 3; ++id) atlas.addImage(id, *uniformImage(64, 48, {10, 10, 10}));
  atlas.removeImage(1);
  atlas.removeImage(3);
  atlas.removeImage(42);  // unknown: ignored
  atlas.addImage(4, *uniformImage(64, 48, {10, 10, 10}));
  EXPECT_EQ(atlas.cellOf(4), 2);
  EXPECT_EQ(atlas.cellOf(1), -1);
}

TEST_F(TextureAtlasTest, ChannelConversionsAndOtherSizes) {
  parameters.meshMaxTextureSize = 200;
  atlas.addImage(1, *uniformImage(64, 48, {90, 0, 0}, quorlis::ColorFormat::GRAY));
  atlas.addImage(2, *uniformImage(64, 48, {1, 2, 3}, quorlis::ColorFormat::RGBA));
  // An image of another size fills its cell too, resized.
  atlas.addImage(3, *uniformImage(20, 10, {7, 8, 9}));
  atlas.beginBuild();
  EXPECT_EQ(cellCenter(1), cv::Vec3b(90, 90, 90));
  EXPECT_EQ(cellCenter(2), cv::Vec3b(3, 2, 1));
  const std::array<int, 2> origin = atlas.cellOrigin(atlas.cellOf(3));
  EXPECT_EQ(atlas.currentTexture().at<cv::Vec3b>(origin[1] * 48 + 47, origin[0] * 64 + 63),
            cv::Vec3b(9, 8, 7));
}

TEST_F(TextureAtlasTest, GrowthStopsAtTwoPixelCells) {
  parameters.meshMaxTextureSize = 5;
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(atlas.addImage(id, *uniformImage(4, 4, {1, 1, 1})));
  EXPECT_EQ(atlas.cellsPerSide(), 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(atlas.addImage(5, *uniformImage(4, 4, {1, 1, 1})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: texture atlas cells would be smaller than 2 pixels, key frame 5 is not "
            "textured\n");
  EXPECT_EQ(atlas.cellOf(5), -1);
  EXPECT_EQ(atlas.cellsPerSide(), 2);
}

TEST_F(TextureAtlasTest, ColorBlocksAndBlends) {
  parameters.meshMaxTextureSize = 200;
  atlas.addImage(1, *uniformImage(64, 48, {200, 0, 0}));
  atlas.addImage(2, *uniformImage(64, 48, {0, 0, 100}));
  atlas.reserveColorBlocks(3);
  atlas.beginBuild();
  TextureCandidate colored;
  colored.colorOnly = 1;
  colored.vertexColors = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  const std::array<std::array<float, 2>, 3> uv = atlas.addColorTriangle(colored);
  // The first block of the first colour cell (the next unused one, cell 2) is skipped.
  const cv::Mat& texture = atlas.currentTexture();
  const std::array<int, 2> cell = atlas.cellOrigin(2);
  const int x0 = cell[0] * 64 + 2, y0 = cell[1] * 48;
  EXPECT_EQ(texture.at<cv::Vec3b>(y0, x0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(texture.at<cv::Vec3b>(y0, x0 + 1), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(texture.at<cv::Vec3b>(y0 + 1, x0), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(texture.at<cv::Vec3b>(y0 + 1, x0 + 1), cv::Vec3b(128, 128, 0));
  EXPECT_FLOAT_EQ(uv[1][0], (x0 + 1.5f) / texture.cols);
  EXPECT_FLOAT_EQ(uv[2][1], 1.0f - (y0 + 1.5f) / texture.rows);

  // Half of key frame 1 and half of key frame 2, drawn where key frame 1's triangle lies.
  TextureCandidate first, second;
  first.keyFrameId = 1;
  first.uv = {{{0.1f, 0.9f}, {0.9f, 0.9f}, {0.1f, 0.1f}}};
  first.weight = 0.5f;
  second = first;
  second.keyFrameId = 2;
  atlas.blendTriangle(first, {first, second});
  const std::array<int, 2> one = atlas.cellOrigin(atlas.cellOf(1));
  EXPECT_EQ(texture.at<cv::Vec3b>(one[1] * 48 + 15, one[0] * 64 + 15), cv::Vec3b(50, 0, 100));
  // Outside the triangle the image stays.
  EXPECT_EQ(texture.at<cv::Vec3b>(one[1] * 48 + 40, one[0] * 64 + 55), cv::Vec3b(0, 0, 200));
}

}  // namespace
}  // namespace mapping
