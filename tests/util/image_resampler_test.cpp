/*
 * Checks the resampler against hand-computed pixels, an independent per-pixel reference and its
 * error messages. Setup asks a mapping for a source position per target pixel and keeps the
 * answers in a table; `resample` then applies that table to image data, optionally with a source
 * mask and a validity output. The mapping is therefore needed only during setup, while one table
 * can serve many images and channel counts. Position conventions matter throughout: with a corner
 * origin, coordinates are half a pixel larger than with a centre origin.
 */
#include "util/image_resampler.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using test_support::errorOf;
using Position = std::array<float, 2>;

// Sends target pixel (x, y) to the source coordinates with the same numbers. Under the centre
// origin these are pixel centres, so neither mode has anything to interpolate.
util::ImageResampler::Mapping identity() {
  return [](int x, int y) { return Position{static_cast<float>(x), static_cast<float>(y)}; };
}

// Gives the same position for any target pixel; with a 1 x 1 target this tests a single position
// in isolation.
util::ImageResampler::Mapping constant(float x, float y) {
  return [x, y](int, int) { return Position{x, y}; };
}

// The seed fully determines the bytes, so a failure can be reproduced and different seeds give
// different images.
std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
  return bytes;
}

// 3 x 3 grey source of the hand-computed cases:
//   10 200  77
//   30 250  90
//    5  60 140
const std::vector<std::uint8_t> kSource = {10, 200, 77, 30, 250, 90, 5, 60, 140};

// Resamples kSource into a single pixel taken from `position`; -1 for a pixel marked invalid
// (which must also be written as 0).
int samplePixel(Position position, bool bilinear, bool cornerOrigin,
                const std::uint8_t* mask = nullptr) {
  const auto resampler = util::ImageResampler::create(
      3, 3, 1, 1, constant(position[0], position[1]), bilinear, cornerOrigin);
  // Both outputs start at a value that no correct call leaves behind: an unwritten `valid` fails
  // the check against 1, and an unwritten `out` fails the check for 0 on an invalid pixel.
  std::uint8_t out = 0xAB;
  std::uint8_t valid = 0xAB;
  resampler->resample(kSource.data(), 1, 1, &out, &valid, mask);
  EXPECT_LE(valid, 1);
  if (valid == 0) {
    EXPECT_EQ(out, 0);
    return -1;
  }
  return out;
}

TEST(ImageResampler, IdentityCopiesExactly) {
  const int width = 13;
  const int height = 6;
  for (const bool bilinear : {false, true}) {
    const auto resampler =
        util::ImageResampler::create(width, height, width, height, identity(), bilinear, false);
    // Nearest mode copies whole pixels of 1 to 4 bytes, whatever their element type.
    for (int bytesPerPixel = 1; bytesPerPixel <= 4; ++bytesPerPixel) {
      // Nearest mode gets two-byte elements for even pixel sizes (1x2 and 2x2) and single bytes
      // for odd ones. Bilinear mode accepts only single-byte channels, so there the sizes become 1
      // to 4 channels.
      const int bytesPerChannel = !bilinear && bytesPerPixel % 2 == 0 ? 2 : 1;
      const int channels = bytesPerPixel / bytesPerChannel;
      SCOPED_TRACE(std::to_string(bilinear) + " " + std::to_string(channels) + "x" +
                   std::to_string(bytesPerChannel));
      const std::vector<std::uint8_t> source =
          randomBytes(width * height * bytesPerPixel, bytesPerPixel);
      std::vector<std::uint8_t> target(source.size(), 0xCD);
      resampler->resample(source.data(), channels, bytesPerChannel, target.data(), nullptr,
                          nullptr);
      // Equality is exact in bilinear mode too: at whole positions the base pixel has weight 255
      // and the others 0, and 255 * v / 255 gives v back.
      EXPECT_EQ(target, source);
    }
  }
}

// With a centre origin, pixel x covers x - 0.5 up to but not including x + 0.5, so -0.5 still
// belongs to column 0 while 2.5 is outside three columns. With a corner origin it covers x up to
// but not including x + 1. For example (1.49, 0.5) lands in column 1, row 1, which holds 250. NaN
// in either coordinate makes the pixel invalid.
TEST(ImageResampler, NearestPicksThePixelContainingThePosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Position position;
    bool cornerOrigin;
    int expected;
  };
  const Case cases[] = {
      {{-0.4f, 0.0f}, false, 10},   {{-0.6f, 0.0f}, false, -1}, {{1.49f, 0.5f}, false, 250},
      {{2.49f, 2.49f}, false, 140}, {{2.5f, 0.0f}, false, -1},  {{0.0f, -0.5f}, false, 10},
      {{0.99f, 0.0f}, true, 10},    {{1.0f, 0.0f}, true, 200},  {{2.999f, 2.999f}, true, 140},
      {{3.0f, 1.0f}, true, -1},     {{-0.01f, 1.0f}, true, -1}, {{nan, 1.0f}, false, -1},
      {{1.0f, nan}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position[0]) + ", " + std::to_string(c.position[1]) + " " +
                 std::to_string(c.cornerOrigin));
    EXPECT_EQ(samplePixel(c.position, false, c.cornerOrigin), c.expected);
  }
}

// The three neighbour weights are cut down to integers and the base pixel receives whatever is
// left of 255. At (0.5, 0.25) the right weight is 0.75 * 0.5 * 255 = 95.625, cut to 95, and the
// base gets 98 although its exact share is also 95.625. Unlike nearest mode, the valid range is 0
// up to but not including the source size, measured from pixel centres. Corner-origin positions
// lose 0.5 first, which is why 0.4 is refused there.
TEST(ImageResampler, BilinearUsesTruncatedWeightsSummingTo255) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Position position;
    bool cornerOrigin;
    int expected;
  };
  const Case cases[] = {
      // fx 0.5, fy 0.25: w10 95, w01 31, w11 31, w00 98; 28660 / 255.
      {{0.5f, 0.25f}, false, 112},
      {{1.0f, 0.75f}, true, 112},
      // Last column: w10 = w11 = 0, w01 31, w00 224; 20038 / 255.
      {{2.5f, 0.25f}, false, 78},
      // Last row: w10 63, w00 192; 4740 / 255.
      {{0.5f, 2.5f}, false, 18},
      // Last pixel: all weight stays with it.
      {{2.75f, 2.75f}, false, 140},
      // fx 0.2, fy 0.7 in float: w10 15, w01 142, w11 35, w00 63; 30520 / 255.
      {{1.2f, 1.7f}, false, 119},
      {{-0.01f, 0.0f}, false, -1},
      {{3.0f, 0.0f}, false, -1},
      {{0.4f, 0.0f}, true, -1},
      {{nan, 0.0f}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position[0]) + ", " + std::to_string(c.position[1]) + " " +
                 std::to_string(c.cornerOrigin));
    EXPECT_EQ(samplePixel(c.position, true, c.cornerOrigin), c.expected);
  }
}

// A masked neighbour drops out of the sum, but the divisor stays 255, so the result gets darker
// instead of being renormalised: 9660 / 255 gives 37 where the unmasked pixel gives 112. Only a
// masked base pixel makes the result invalid.
TEST(ImageResampler, MaskedNeighboursDarkenAndAMaskedBaseInvalidates) {
  // w00 98, w10 95, w01 31, w11 31 at (0.5, 0.25).
  std::vector<std::uint8_t> mask(9, 1);
  EXPECT_EQ(samplePixel({0.5f, 0.25f}, true, false, mask.data()), 112);
  mask[1] = 0;  // right neighbour: (98 * 10 + 31 * 30 + 31 * 250) / 255
  EXPECT_EQ(samplePixel({0.5f, 0.25f}, true, false, mask.data()), 37);
  mask[1] = 1;
  mask[4] = 0;  // bottom-right neighbour: (98 * 10 + 95 * 200 + 31 * 30) / 255
  EXPECT_EQ(samplePixel({0.5f, 0.25f}, true, false, mask.data()), 82);
  mask[0] = 0;
  EXPECT_EQ(samplePixel({0.5f, 0.25f}, true, false, mask.data()), -1);
  // Nearest mode looks at the mask of the one pixel it picks: (0.2, 0.2) picks the masked pixel 0,
  // while (1.2, 0.2) picks pixel 1, which is open again.
  EXPECT_EQ(samplePixel({0.2f, 0.2f}, false, false, mask.data()), -1);
  EXPECT_EQ(samplePixel({1.2f, 0.2f}, false, false, mask.data()), 200);
}

// The documented arithmetic, written out per pixel: truncated float weights, masked neighbours
// dropped, the sum divided by 255 rounding down.
std::vector<std::uint8_t> referenceBilinear(const std::vector<std::uint8_t>& source, int width,
                                            int height, int channels,
                                            const std::vector<Position>& positions,
                                            const std::vector<std::uint8_t>& mask,
                                            std::vector<std::uint8_t>& valid) {
  std::vector<std::uint8_t> target(positions.size() * channels, 0);
  valid.assign(positions.size(), 0);
  for (std::size_t n = 0; n < positions.size(); ++n) {
    const float px = positions[n][0];
    const float py = positions[n][1];
    // Written as a negated conjunction so that NaN, for which any comparison is false, is rejected
    // before the conversion to int.
    if (!(px >= 0 && px < width && py >= 0 && py < height)) continue;
    const int x = static_cast<int>(px);
    const int y = static_cast<int>(py);
    if (!mask[y * width + x]) continue;
    valid[n] = 1;
    const float fx = px - x;
    const float fy = py - y;
    // Beyond the last column or row there is no neighbour; its weight becomes 0 and the
    // subtraction below hands that share to the base pixel.
    const bool right = x + 1 < width;
    const bool down = y + 1 < height;
    const int w10 = right ? static_cast<int>((1 - fy) * fx * 255) : 0;
    const int w01 = down ? static_cast<int>((1 - fx) * fy * 255) : 0;
    const int w11 = right && down ? static_cast<int>(fx * fy * 255) : 0;
    // Truncation only lowers the other three weights, so the base takes the remainder and the
    // total is 255. The result then stays within a byte, since 255 * 255 / 255 is 255.
    const int w00 = std::max(0, 255 - w10 - w01 - w11);
    const int weights[4] = {w00, w10, w01, w11};
    const int dx[4] = {0, 1, 0, 1};
    const int dy[4] = {0, 0, 1, 1};
    for (int c = 0; c < channels; ++c) {
      int sum = 0;
      for (int k = 0; k < 4; ++k) {
        // This must come before the index is used: at the last pixel of a 9 x 7 image the right
        // neighbour would have index 63, one past the end of the mask.
        if (weights[k] == 0) continue;
        const int index = (y + dy[k]) * width + x + dx[k];
        if (mask[index]) sum += weights[k] * source[index * channels + c];
      }
      target[n * channels + c] = static_cast<std::uint8_t>(sum / 255);
    }
  }
  return target;
}

TEST(ImageResampler, BilinearMatchesTheDocumentedArithmeticForEveryChannelCount) {
  // A small source, so that many positions touch its right and bottom borders and its end.
  const int width = 9;
  const int height = 7;
  const int targetWidth = 31;
  const int targetHeight = 23;
  std::mt19937 random(7);
  // The ranges reach past both ends of the image, so some positions are invalid and the handling
  // of those is compared as well.
  std::uniform_real_distribution<float> column(-1.0f, width + 0.5f);
  std::uniform_real_distribution<float> row(-1.0f, height + 0.5f);
  std::vector<Position> positions;
  for (int n = 0; n < targetWidth * targetHeight; ++n) {
    Position p{column(random), row(random)};
    if (n % 5 == 0) p[0] = std::floor(p[0]);  // whole and border positions as well
    // Puts the row at 6 or 6.5, both in the last source row, where no lower neighbour exists.
    if (n % 7 == 0) p[1] = height - 1 + 0.5f * (n % 2);
    // Overrides the two adjustments above when several apply, and places the position in the last
    // source pixel, at (8.25, 6.75).
    if (n % 11 == 0) p = {width - 1 + 0.25f, height - 1 + 0.75f};
    positions.push_back(p);
  }
  // The mapping captures `positions` by reference, so the vector has to be filled before this
  // call. The one table built here serves the rest of the test.
  const auto resampler = util::ImageResampler::create(
      width, height, targetWidth, targetHeight,
      [&](int x, int y) { return positions[y * targetWidth + x]; }, true, false);

  const std::vector<std::uint8_t> open(width * height, 1);
  const std::vector<std::uint8_t> holes = [&] {
    std::vector<std::uint8_t> mask = randomBytes(width * height, 3);
    // Bytes below 60 become holes, a little under a quarter on average. The others keep their
    // varied values, so any non-zero mask byte must count as open, not just 1.
    for (auto& m : mask) m = m < 60 ? 0 : m;
    return mask;
  }();
  for (int channels = 1; channels <= 4; ++channels) {
    for (const auto* mask : {&open, &holes}) {
      SCOPED_TRACE(std::to_string(channels) + (mask == &open ? " unmasked" : " masked"));
      const std::vector<std::uint8_t> source = randomBytes(width * height * channels, channels);
      std::vector<std::uint8_t> expectedValid;
      const std::vector<std::uint8_t> expected =
          referenceBilinear(source, width, height, channels, positions, *mask, expectedValid);
      std::vector<std::uint8_t> target(expected.size(), 0xCD);
      std::vector<std::uint8_t> valid(positions.size(), 0xCD);
      // The open case passes no mask at all but is compared with a reference that used a mask of
      // ones, so the two must mean the same.
      resampler->resample(source.data(), channels, 1, target.data(), valid.data(),
                          mask == &open ? nullptr : mask->data());
      EXPECT_EQ(target, expected);
      EXPECT_EQ(valid, expectedValid);
    }
  }

  // Without masking, a constant image stays constant wherever it is sampled.
  const std::vector<std::uint8_t> flat = {17, 99, 200, 255};
  std::vector<std::uint8_t> source;
  for (int n = 0; n < width * height; ++n) source.insert(source.end(), flat.begin(), flat.end());
  std::vector<std::uint8_t> target(positions.size() * 4);
  std::vector<std::uint8_t> valid(positions.size());
  resampler->resample(source.data(), 4, 1, target.data(), valid.data(), nullptr);
  for (std::size_t n = 0; n < positions.size(); ++n) {
    const std::vector<std::uint8_t> pixel(target.begin() + 4 * n, target.begin() + 4 * n + 4);
    // Weights that sum to 255 return the constant exactly, at borders too; a smaller sum would
    // darken it. Invalid pixels must have zero in all four channels, including the last.
    EXPECT_EQ(pixel, valid[n] ? flat : std::vector<std::uint8_t>(4, 0)) << n;
  }
}

TEST(ImageResampler, SetupCallsTheMappingRowByRowAndCanRebuild) {
  std::vector<std::pair<int, int>> calls;
  // Records the order of the calls and mirrors the columns: target column 0 reads source column 2,
  // so the first row 10 200 77 comes out as 77 200 10.
  const auto recordAndFlip = [&](int x, int y) {
    calls.emplace_back(x, y);
    return Position{static_cast<float>(2 - x), static_cast<float>(y)};
  };
  const auto resampler = util::ImageResampler::create(3, 3, 3, 2, recordAndFlip, false, false);
  EXPECT_EQ(calls,
            (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
  std::vector<std::uint8_t> target(6);
  resampler->resample(kSource.data(), 1, 1, target.data(), nullptr, nullptr);
  EXPECT_EQ(target, (std::vector<std::uint8_t>{77, 200, 10, 90, 250, 30}));

  // Rebuilt for a 1 x 1 target: only the first target pixel is written now.
  resampler->setup(3, 3, 1, 1, constant(1.0f, 1.0f), false, false);
  // The refill makes bytes left from the earlier 3 x 2 table distinguishable from bytes written by
  // the new one.
  std::fill(target.begin(), target.end(), 0xCD);
  resampler->resample(kSource.data(), 1, 1, target.data(), nullptr, nullptr);
  EXPECT_EQ(target, (std::vector<std::uint8_t>{250, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}));
}

TEST(ImageResampler, SizeLimits) {
  // The largest permitted width, sampled at its last column: 65534 has to survive storage in the
  // table without being cut or wrapped to reach the 42 at the end.
  const auto wide =
      util::ImageResampler::create(65535, 1, 1, 1, constant(65534.0f, 0.0f), false, false);
  std::vector<std::uint8_t> source(65535, 0);
  source.back() = 42;
  std::uint8_t out = 0;
  wide->resample(source.data(), 1, 1, &out, nullptr, nullptr);
  EXPECT_EQ(out, 42);

  EXPECT_EQ(errorOf([] { util::ImageResampler::create(65536, 1, 1, 1, identity(), false, false); }),
            "Quorlis error: Source image is too large (65536x1). Maximum=65535");
  // The height alone can exceed the limit, and the message still gives both dimensions.
  EXPECT_EQ(errorOf([] { util::ImageResampler::create(2, 70000, 1, 1, identity(), true, false); }),
            "Quorlis error: Source image is too large (2x70000). Maximum=65535");
  EXPECT_EQ(errorOf([] { util::ImageResampler::create(1, 1, 1, 65536, identity(), true, false); }),
            "Quorlis error: Target image is too large (1x65536). Maximum=65535");
  // The source is checked first.
  EXPECT_EQ(
      errorOf([] { util::ImageResampler::create(65536, 1, 65536, 1, identity(), true, false); }),
      "Quorlis error: Source image is too large (65536x1). Maximum=65535");
}

// The resampler starts with a working 3 x 3 table, so a refused setup that kept the old one would
// be noticed: the next `resample` would succeed with outdated positions. Instead it must throw
// before writing anything.
TEST(ImageResampler, AFailedSetupLeavesNoTable) {
  const auto resampler = util::ImageResampler::create(3, 3, 3, 3, identity(), false, false);
  std::vector<std::uint8_t> target(9, 0xCD);
  const std::vector<std::uint8_t> untouched = target;

  EXPECT_THROW(resampler->setup(3, 65536, 3, 3, identity(), false, false), std::runtime_error);
  // The text is that of the standard library's checked `vector::at`: index 0 of an empty vector,
  // meaning the very first table access fails.
  EXPECT_EQ(errorOf<std::out_of_range>([&] {
              resampler->resample(kSource.data(), 1, 1, target.data(), nullptr, nullptr);
            }),
            "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
  EXPECT_EQ(target, untouched);

  // A mapping that fails half-way leaves no partial table behind either.
  const auto failing = [](int x, int y) {
    // Row 0 has already been mapped when this throws, so three entries could have been left over.
    // The exception must also reach the caller with its own type.
    if (y == 1) throw std::invalid_argument("no ray");
    return Position{static_cast<float>(x), static_cast<float>(y)};
  };
  EXPECT_THROW(resampler->setup(3, 3, 3, 3, failing, false, false), std::invalid_argument);
  EXPECT_THROW(resampler->resample(kSource.data(), 1, 1, target.data(), nullptr, nullptr),
               std::out_of_range);
  EXPECT_EQ(target, untouched);

  EXPECT_THROW(util::ImageResampler::create(3, 3, 3, 3, failing, false, false),
               std::invalid_argument);
  // A null mapping becomes an empty `std::function`, which throws this exception when called.
  EXPECT_THROW(util::ImageResampler::create(3, 3, 3, 3, nullptr, false, false),
               std::bad_function_call);
}

TEST(ImageResampler, RefusedPixelLayoutsWriteNothing) {
  const auto nearest = util::ImageResampler::create(3, 3, 3, 3, identity(), false, false);
  const auto bilinear = util::ImageResampler::create(3, 3, 3, 3, identity(), true, false);
  // Eight bytes per pixel, enough for the largest layout tried below.
  std::vector<std::uint8_t> source(3 * 3 * 8, 5);
  std::vector<std::uint8_t> target(source.size(), 0xCD);
  const std::vector<std::uint8_t> untouched = target;
  const auto run = [&](const util::ImageResampler& resampler, int channels, int bytesPerChannel) {
    return errorOf([&] {
      resampler.resample(source.data(), channels, bytesPerChannel, target.data(), nullptr, nullptr);
    });
  };
  EXPECT_EQ(run(*bilinear, 1, 2), "Quorlis error: x:232");
  // With two channels of four bytes, both the channel size and the pixel size are unacceptable to
  // bilinear mode; the channel size is reported first.
  EXPECT_EQ(run(*bilinear, 2, 4), "Quorlis error: x:232");
  EXPECT_EQ(run(*bilinear, 5, 1), "Quorlis error: unsupported bytes per pixel");
  EXPECT_EQ(run(*nearest, 3, 2), "Quorlis error: unsupported bytes per pixel");
  EXPECT_EQ(run(*nearest, 0, 1), "Quorlis error: unsupported bytes per pixel");
  EXPECT_EQ(run(*nearest, 1, 8), "Quorlis error: unsupported bytes per pixel");
  EXPECT_EQ(target, untouched);
  // Two channels of two bytes make four bytes per pixel, which nearest mode accepts. This call
  // comes last because it does write to `target`.
  EXPECT_EQ(run(*nearest, 2, 2), "(no error)");
}

// A resampler that was never set up quietly does nothing, unlike one whose setup failed, which
// throws.
TEST(ImageResampler, EmptyResamplerResamplesNothing) {
  const auto resampler = util::ImageResampler::createEmpty();
  std::uint8_t target[4] = {1, 2, 3, 4};
  resampler->resample(kSource.data(), 1, 1, target, nullptr, nullptr);
  EXPECT_EQ(target[0], 1);
  // Its mode is nearest until set up.
  EXPECT_EQ(errorOf([&] { resampler->resample(kSource.data(), 1, 2, target, nullptr, nullptr); }),
            "(no error)");
  resampler->setup(3, 3, 2, 1, identity(), true, false);
  resampler->resample(kSource.data(), 1, 1, target, nullptr, nullptr);
  EXPECT_EQ(target[0], 10);
  EXPECT_EQ(target[1], 200);
  // The 2 x 1 table covers two bytes, so the third keeps its initial value.
  EXPECT_EQ(target[2], 3);
}

}  // namespace
