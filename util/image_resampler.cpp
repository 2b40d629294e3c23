#include "util/image_resampler.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

// SSE2 is part of every x86-64 processor, the engine's platform.
#include <emmintrin.h>

#include "util/errors.h"

namespace util {
namespace {

constexpr int kMaxImageSize = 65535;
constexpr std::uint16_t kNoSource = 0xFFFF;
constexpr int kWeightSum = 255;

// Source position and weights of one target pixel. The weights belong to the source pixels
// (x, y), (x + 1, y), (x, y + 1) and (x + 1, y + 1); all 0 in nearest mode.
struct LookupEntry {
  std::uint16_t x = 0;  // kNoSource: the target pixel has no source
  std::uint16_t y = 0;
  std::uint8_t w00 = 0;
  std::uint8_t w10 = 0;
  std::uint8_t w01 = 0;
  std::uint8_t w11 = 0;
};
static_assert(sizeof(LookupEntry) == 8, "one compact entry per target pixel");

struct Images {
  const LookupEntry* table;
  std::size_t targetPixels;
  int sourceWidth;
  int sourceHeight;
  const std::uint8_t* source;
  std::uint8_t* target;
  std::uint8_t* targetValid;
  const std::uint8_t* sourceMask;
};

template <int kBytesPerPixel>
void resampleNearest(const Images& images) {
  for (std::size_t n = 0; n < images.targetPixels; ++n) {
    const LookupEntry entry = images.table[n];
    const std::size_t index = static_cast<std::size_t>(entry.y) * images.sourceWidth + entry.x;
    const bool valid =
        entry.x != kNoSource && (images.sourceMask == nullptr || images.sourceMask[index] != 0);
    if (images.targetValid != nullptr) images.targetValid[n] = valid ? 1 : 0;
    std::uint8_t* out = images.target + n * kBytesPerPixel;
    if (valid) {
      std::memcpy(out, images.source + index * kBytesPerPixel, kBytesPerPixel);
    } else {
      std::memset(out, 0, kBytesPerPixel);
    }
  }
}

// pshuflw/pshufhw selector giving lane i the weight of the left pixel (selector `left`) for the
// first kChannels lanes and of the right pixel (`left` + 1) for the others.
constexpr int weightSelector(int kChannels, int firstLane, int left) {
  int selector = 0;
  for (int lane = 3; lane >= 0; --lane) {
    selector = selector * 4 + (firstLane + lane < kChannels ? left : left + 1);
  }
  return selector;
}

// One output pixel from a left-right pair of source pixels in each of two rows, both readable as
// 8 bytes from `top` and `bottom`. The pair sits in 16-bit lanes, left channels first: every
// product and every per-channel sum is at most 255 * 255 and fits its lane.
template <int kChannels>
void blendPixel(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t weights,
                std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  // w00 w10 w01 w11 in lanes 0-3; a pair wider than 4 lanes selects its upper lanes from a
  // second copy in lanes 4-7.
  const __m128i w = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(weights)), zero);
  // The selectors must be immediates, also in unoptimised builds.
  constexpr int kTopLow = weightSelector(kChannels, 0, 0);
  constexpr int kBottomLow = weightSelector(kChannels, 0, 2);
  constexpr int kTopHigh = weightSelector(kChannels, 4, 0);
  constexpr int kBottomHigh = weightSelector(kChannels, 4, 2);
  __m128i topWeights = _mm_shufflelo_epi16(w, kTopLow);
  __m128i bottomWeights = _mm_shufflelo_epi16(w, kBottomLow);
  if constexpr (kChannels > 2) {
    topWeights = _mm_shufflehi_epi16(_mm_unpacklo_epi64(topWeights, w), kTopHigh);
    bottomWeights = _mm_shufflehi_epi16(_mm_unpacklo_epi64(bottomWeights, w), kBottomHigh);
  }
  const __m128i topPair =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)), zero);
  const __m128i bottomPair =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom)), zero);
  __m128i sums = _mm_add_epi16(_mm_mullo_epi16(topPair, topWeights),
                               _mm_mullo_epi16(bottomPair, bottomWeights));
  sums = _mm_add_epi16(sums, _mm_srli_si128(sums, 2 * kChannels));
  // floor(sum / 255) is exactly (sum + 1 + (sum >> 8)) >> 8 for sums up to 255 * 255.
  const __m128i quotients = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(sums, _mm_set1_epi16(1)), _mm_srli_epi16(sums, 8)), 8);
  const std::uint32_t packed =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(quotients, zero)));
  std::memcpy(out, &packed, kChannels);
}

template <int kChannels, bool kMasked>
void resampleBilinear(const Images& images) {
  constexpr std::size_t kPairBytes = 8;
  const std::size_t sourceWidth = images.sourceWidth;
  const std::size_t rowBytes = sourceWidth * kChannels;
  const std::size_t sourceBytes = rowBytes * images.sourceHeight;
  for (std::size_t n = 0; n < images.targetPixels; ++n) {
    const LookupEntry entry = images.table[n];
    const std::size_t index = entry.y * sourceWidth + entry.x;
    const bool valid = entry.x != kNoSource && (!kMasked || images.sourceMask[index] != 0);
    if (images.targetValid != nullptr) images.targetValid[n] = valid ? 1 : 0;
    std::uint8_t* out = images.target + n * kChannels;
    if (!valid) {
      std::memset(out, 0, kChannels);
      continue;
    }
    // w00 in the lowest byte up to w11 in the highest.
    std::uint32_t weights = entry.w00 | (entry.w10 << 8) | (entry.w01 << 16) |
                            (static_cast<std::uint32_t>(entry.w11) << 24);
    const bool hasDown = entry.y + 1 < images.sourceHeight;
    if (kMasked) {
      // Missing neighbours have weight 0 already; reading the base pixel's mask for them keeps
      // the reads inside the mask.
      const std::uint8_t* mask = images.sourceMask + index;
      const std::size_t right = entry.x + 1 < images.sourceWidth ? 1 : 0;
      const std::size_t down = hasDown ? sourceWidth : 0;
      const std::uint32_t keep = 0xFFu | (mask[right] != 0 ? 0xFF00u : 0) |
                                 (mask[down] != 0 ? 0xFF0000u : 0) |
                                 (mask[down + right] != 0 ? 0xFF000000u : 0);
      weights &= keep;
    }
    // The right neighbour is read as the next pixel in memory even where it is missing (its
    // weight is 0), and a missing bottom row as the top row. Only the last pixels of the image
    // need a padded copy to stay inside the source.
    const std::size_t topOffset = index * kChannels;
    const std::size_t bottomOffset = topOffset + (hasDown ? rowBytes : 0);
    const std::uint8_t* top = images.source + topOffset;
    const std::uint8_t* bottom = images.source + bottomOffset;
    std::uint8_t padded[2 * kPairBytes];
    if (bottomOffset + kPairBytes > sourceBytes) {
      std::memset(padded, 0, sizeof(padded));
      std::memcpy(padded, top, std::min(kPairBytes, sourceBytes - topOffset));
      std::memcpy(padded + kPairBytes, bottom, std::min(kPairBytes, sourceBytes - bottomOffset));
      top = padded;
      bottom = padded + kPairBytes;
    }
    blendPixel<kChannels>(top, bottom, weights, out);
  }
}

template <int kChannels>
void resampleBilinear(const Images& images) {
  if (images.sourceMask != nullptr) {
    resampleBilinear<kChannels, true>(images);
  } else {
    resampleBilinear<kChannels, false>(images);
  }
}

class ImageResamplerImpl final : public ImageResampler {
 public:
  void setup(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
             const Mapping& mapping, bool bilinear, bool cornerOrigin) override {
    bilinear_ = bilinear;
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    targetWidth_ = targetWidth;
    targetHeight_ = targetHeight;
    table_.clear();
    if (sourceWidth > kMaxImageSize || sourceHeight > kMaxImageSize) {
      fail("Source image is too large (%dx%d). Maximum=%d", sourceWidth, sourceHeight,
           kMaxImageSize);
    }
    if (targetWidth > kMaxImageSize || targetHeight > kMaxImageSize) {
      fail("Target image is too large (%dx%d). Maximum=%d", targetWidth, targetHeight,
           kMaxImageSize);
    }
    // Built aside, so that a throwing mapping leaves no partial table behind.
    std::vector<LookupEntry> table;
    table.reserve(targetPixels());
    for (int y = 0; y < targetHeight; ++y) {
      for (int x = 0; x < targetWidth; ++x) {
        const std::array<float, 2> position = mapping(x, y);
        table.push_back(bilinear ? bilinearEntry(position[0], position[1], cornerOrigin)
                                 : nearestEntry(position[0], position[1], cornerOrigin));
      }
    }
    table_ = std::move(table);
  }

  void resample(const std::uint8_t* source, int channels, int bytesPerChannel, std::uint8_t* target,
                std::uint8_t* targetValid, const std::uint8_t* sourceMask) const override {
    checkConsistency(!bilinear_ || bytesPerChannel == 1, 232);
    const int bytesPerPixel = channels * bytesPerChannel;
    if (bytesPerPixel < 1 || bytesPerPixel > 4) fail("unsupported bytes per pixel");
    const std::size_t pixels = targetPixels();
    // Throws the standard range error for the first target pixel without an entry.
    if (table_.size() < pixels) static_cast<void>(table_.at(table_.size()));

    const Images images{table_.data(), pixels, sourceWidth_, sourceHeight_,
                        source,        target, targetValid,  sourceMask};
    // In bilinear mode bytes per pixel equals the channel count.
    switch (bytesPerPixel) {
      case 1:
        return bilinear_ ? resampleBilinear<1>(images) : resampleNearest<1>(images);
      case 2:
        return bilinear_ ? resampleBilinear<2>(images) : resampleNearest<2>(images);
      case 3:
        return bilinear_ ? resampleBilinear<3>(images) : resampleNearest<3>(images);
      case 4:
        return bilinear_ ? resampleBilinear<4>(images) : resampleNearest<4>(images);
    }
  }

 private:
  std::size_t targetPixels() const {
    if (targetWidth_ <= 0 || targetHeight_ <= 0) return 0;
    return static_cast<std::size_t>(targetWidth_) * static_cast<std::size_t>(targetHeight_);
  }

  bool insideSource(float px, float py) const {
    return px >= 0.0f && px < static_cast<float>(sourceWidth_) && py >= 0.0f &&
           py < static_cast<float>(sourceHeight_);
  }

  LookupEntry nearestEntry(float px, float py, bool cornerOrigin) const {
    if (!cornerOrigin) {
      px += 0.5f;
      py += 0.5f;
    }
    LookupEntry entry;
    if (!insideSource(px, py)) {
      entry.x = kNoSource;
      return entry;
    }
    entry.x = static_cast<std::uint16_t>(px);
    entry.y = static_cast<std::uint16_t>(py);
    return entry;
  }

  LookupEntry bilinearEntry(float px, float py, bool cornerOrigin) const {
    if (cornerOrigin) {
      px -= 0.5f;
      py -= 0.5f;
    }
    LookupEntry entry;
    if (!insideSource(px, py)) {
      entry.x = kNoSource;
      return entry;
    }
    const int x = static_cast<int>(px);
    const int y = static_cast<int>(py);
    const float fx = px - static_cast<float>(x);
    const float fy = py - static_cast<float>(y);
    const bool hasRight = x + 1 < sourceWidth_;
    const bool hasDown = y + 1 < sourceHeight_;
    // A missing neighbour's weight stays with the base pixel.
    const int w10 = hasRight ? static_cast<int>((1.0f - fy) * fx * 255.0f) : 0;
    const int w01 = hasDown ? static_cast<int>((1.0f - fx) * fy * 255.0f) : 0;
    const int w11 = hasRight && hasDown ? static_cast<int>(fx * fy * 255.0f) : 0;
    const int w00 = kWeightSum - w10 - w01 - w11;
    entry.x = static_cast<std::uint16_t>(x);
    entry.y = static_cast<std::uint16_t>(y);
    entry.w00 = static_cast<std::uint8_t>(w00 < 0 ? 0 : w00);
    entry.w10 = static_cast<std::uint8_t>(w10);
    entry.w01 = static_cast<std::uint8_t>(w01);
    entry.w11 = static_cast<std::uint8_t>(w11);
    return entry;
  }

  bool bilinear_ = false;
  int sourceWidth_ = -1;
  int sourceHeight_ = -1;
  int targetWidth_ = -1;
  int targetHeight_ = -1;
  std::vector<LookupEntry> table_;  // row-major over the target
};

}  // namespace

std::unique_ptr<ImageResampler> ImageResampler::create(int sourceWidth, int sourceHeight,
                                                       int targetWidth, int targetHeight,
                                                       const Mapping& mapping, bool bilinear,
                                                       bool cornerOrigin) {
  auto resampler = std::make_unique<ImageResamplerImpl>();
  resampler->setup(sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, bilinear,
                   cornerOrigin);
  return resampler;
}

std::unique_ptr<ImageResampler> ImageResampler::createEmpty() {
  return std::make_unique<ImageResamplerImpl>();
}

}  // namespace util
