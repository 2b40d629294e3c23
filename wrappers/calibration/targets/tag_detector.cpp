#include "wrappers/calibration/targets/internal/tag_detector.h"

#include <cmath>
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
// The library looks for the tags' outlines in an image shrunk by its decimation factor. On an
// AprilGrid each tag's black square touches the black squares at the gap crossings diagonally;
// in a sharp image the outlines then merge and no single decimation finds every tag. One pass
// per factor, the library's default 2 first, each tag kept once (the fisheye frame of a grid of
// 36 tags: 13 tags at 2 alone, 32 with all five).
constexpr float kQuadDecimations[] = {2.0f, 3.0f, 4.0f, 5.0f, 6.0f};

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
  image_u8_t image{grey.cols, grey.rows, static_cast<std::int32_t>(grey.step[0]), grey.data};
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
