#include "wrappers/calibration/targets/internal/tag_detector.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/targets/internal/tag_outline.h"

namespace rigcal {
namespace internal {
namespace {

// The library puts pixel centres at half-integers; ours are at whole numbers.
constexpr double kLibraryPixelCentre = 0.5;
// Bit errors corrected; more would accept misread tags.
constexpr int kCorrectedBits = 1;
// Data cells of a tag36h11 tag along one side.
constexpr int kDataCells = 6;
// On an AprilGrid each tag's black square touches the black squares at the gap crossings corner
// to corner, and where they touch the blurred image is halfway between black and white. The
// library thresholds each pixel at the midpoint of the local black and white and joins black
// pixels that share a side. Where the touching corners lie along a pixel row or column (a board
// turned in the image, the curved rows of a fisheye view) the crossing squares then join the tags
// into one black region, the white gaps around a tag fall apart into separate bars, and no white
// region outlines the tag (the fisheye frame of a grid of 36 tags turned by 45 degrees: 3 tags
// found in five passes at decimations 2 to 6). The library therefore sees the logarithm of the
// brightness, and decodes the bits from it too: its midpoint there is the geometric mean of black
// and white, below the arithmetic one at any contrast and exposure, and the squares stay apart.
//
// One pass at the library's averaging decimation 1.5, one at its subsampling 2, each tag kept
// once: the shrunk images of small or blurred tags differ enough that either finds tags the
// other misses.
constexpr float kQuadDecimations[] = {1.5f, 2.0f};

// The tag36h11 codes and bit layout as the library describes them (a black border of one cell),
// read once.
struct LibraryLayout {
  TagFamily family;
  std::vector<std::uint32_t> bitX;
  std::vector<std::uint32_t> bitY;
  int borderCells = 0;
};

const LibraryLayout& libraryTag36h11() {
  static const LibraryLayout layout = [] {
    LibraryLayout result;
    apriltag_family_t* family = tag36h11_create();
    result.family.bit_count = static_cast<int>(family->nbits);
    result.family.min_hamming_distance = static_cast<int>(family->h);
    result.family.codes.assign(family->codes, family->codes + family->ncodes);
    result.bitX.assign(family->bit_x, family->bit_x + family->nbits);
    result.bitY.assign(family->bit_y, family->bit_y + family->nbits);
    result.borderCells = (family->width_at_border - kDataCells) / 2;
    tag36h11_destroy(family);
    return result;
  }();
  return layout;
}

// `grey` with every value v replaced by 255 ln(1 + v) / ln(256), rounded: black stays 0, white
// 255. The table is made anew for each image, a few microseconds beside the detection, so that
// the workers of a corner detection share nothing.
cv::Mat logarithmicBrightness(const cv::Mat& grey) {
  cv::Mat table(1, 256, CV_8UC1);
  for (int v = 0; v < 256; ++v) {
    table.at<std::uint8_t>(v) =
        cv::saturate_cast<std::uint8_t>(255.0 * std::log1p(v) / std::log(256.0));
  }
  cv::Mat result;
  cv::LUT(grey, table, result);
  return result;
}

double distance(const cv::Point2f& a, const cv::Point2f& b) {
  return std::hypot(double(a.x) - b.x, double(a.y) - b.y);
}

float perimeter(const DetectedTag& tag) {
  double sum = 0.0;
  for (std::size_t j = 0; j < 4; ++j) sum += distance(tag.corners[j], tag.corners[(j + 1) % 4]);
  return static_cast<float>(sum);
}

cv::Point2d centre(const DetectedTag& tag) {
  cv::Point2d sum(0, 0);
  for (const cv::Point2f& corner : tag.corners) sum += cv::Point2d(corner.x, corner.y);
  return sum * 0.25;
}

// Of two reports of one id close together (the same physical tag), the better one.
bool samePhysicalTag(const DetectedTag& a, const DetectedTag& b) {
  const double meanSides = 0.25 * (double(a.observed_perimeter) + b.observed_perimeter);
  const cv::Point2d d = centre(a) - centre(b);
  return a.id == b.id && std::hypot(d.x, d.y) < 0.25 * meanSides;
}

bool better(const DetectedTag& a, const DetectedTag& b) {
  if (a.bit_errors != b.bit_errors) return a.bit_errors < b.bit_errors;
  return a.observed_perimeter > b.observed_perimeter;
}

}  // namespace

struct TagDetector::Library {
  // Storage behind `family`, which the library reads through raw pointers. A family holds the
  // detector's decoding table, so every detector has its own.
  std::vector<std::uint64_t> codes;
  std::vector<std::uint32_t> bitX;
  std::vector<std::uint32_t> bitY;
  std::string name = "tag36h11";
  apriltag_family_t family{};
  apriltag_detector_t* detector = nullptr;

  ~Library() {
    if (detector != nullptr) apriltag_detector_destroy(detector);
  }
};

TagDetector::TagDetector(const TagFamily& family, int borderCells) : library_(new Library) {
  const LibraryLayout& layout = libraryTag36h11();
  if (family.bit_count != layout.family.bit_count || borderCells < layout.borderCells) {
    throwCalibrationError("Tag family of %d bits with a border of %d cells is not supported.",
                          family.bit_count, borderCells);
  }
  Library& lib = *library_;
  lib.codes = family.codes;
  // The data cells lie further in by the extra border cells.
  const std::uint32_t shift = static_cast<std::uint32_t>(borderCells - layout.borderCells);
  for (std::size_t i = 0; i < layout.bitX.size(); ++i) {
    lib.bitX.push_back(layout.bitX[i] + shift);
    lib.bitY.push_back(layout.bitY[i] + shift);
  }
  lib.family.ncodes = static_cast<std::uint32_t>(lib.codes.size());
  lib.family.codes = lib.codes.data();
  lib.family.width_at_border = kDataCells + 2 * borderCells;
  // One white cell around the black square.
  lib.family.total_width = lib.family.width_at_border + 2;
  lib.family.reversed_border = false;
  lib.family.nbits = static_cast<std::uint32_t>(family.bit_count);
  lib.family.bit_x = lib.bitX.data();
  lib.family.bit_y = lib.bitY.data();
  lib.family.h = static_cast<std::uint32_t>(family.min_hamming_distance);
  lib.family.name = &lib.name[0];
  lib.family.impl = nullptr;
  lib.detector = apriltag_detector_create();
  lib.detector->nthreads = 1;
  apriltag_detector_add_family_bits(lib.detector, &lib.family, kCorrectedBits);
}

TagDetector::~TagDetector() = default;

std::vector<DetectedTag> TagDetector::extractTags(const cv::Mat& grey) const {
  cv::Mat logarithmic = logarithmicBrightness(grey);
  image_u8_t image{logarithmic.cols, logarithmic.rows,
                   static_cast<std::int32_t>(logarithmic.step[0]), logarithmic.data};
  std::vector<DetectedTag> tags;
  for (const float decimation : kQuadDecimations) {
    library_->detector->quad_decimate = decimation;
    zarray_t* detections = apriltag_detector_detect(library_->detector, &image);
    for (int i = 0; i < zarray_size(detections); ++i) {
      apriltag_detection_t* detection = nullptr;
      zarray_get(detections, i, &detection);
      DetectedTag tag;
      tag.id = detection->id;
      tag.bit_errors = detection->hamming;
      tag.good = detection->hamming <= kCorrectedBits;
      for (int j = 0; j < 4; ++j) {
        tag.corners[j] = cv::Point2f(static_cast<float>(detection->p[j][0] - kLibraryPixelCentre),
                                     static_cast<float>(detection->p[j][1] - kLibraryPixelCentre));
      }
      tag.observed_perimeter = perimeter(tag);
      if (!tag.good) continue;

      bool keep = true;
      for (DetectedTag& earlier : tags) {
        if (!samePhysicalTag(earlier, tag)) continue;
        if (better(tag, earlier)) earlier = tag;
        keep = false;
        break;
      }
      if (keep) tags.push_back(tag);
    }
    apriltag_detections_destroy(detections);
  }
  // The library's corners of an AprilGrid tag can lie several pixels out (see tag_outline.h).
  for (DetectedTag& tag : tags) {
    if (refitTagOutline(grey, tag.corners)) tag.observed_perimeter = perimeter(tag);
  }
  return tags;
}

}  // namespace internal

const TagFamily& tag36h11Family() { return internal::libraryTag36h11().family; }

}  // namespace rigcal
