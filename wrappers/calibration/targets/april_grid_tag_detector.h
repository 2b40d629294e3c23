#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_APRIL_GRID_TAG_DETECTOR_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_APRIL_GRID_TAG_DETECTOR_H

// The corners of an AprilGrid (a grid of tag36h11 AprilTags with a black border of two cells) in
// one image: tags are found, doubtful ones dropped, and each kept tag's four corners refined to
// sub-pixel precision and filed under their board corner ids 4 x tag id + k (k = 0 lower left,
// 1 lower right, 2 upper right, 3 upper left, the tag held upright).

#include <cstdint>
#include <memory>
#include <vector>

#include "wrappers/calibration/datasets/vio_dataset.h"
#include "wrappers/calibration/targets/calibration_target.h"

namespace rigcal {

// A tag family: the code of tag id k is codes[k], bit_count bits of it used.
struct TagFamily {
  int bit_count = 0;
  int min_hamming_distance = 0;
  std::vector<std::uint64_t> codes;
};

// The published tag36h11 family (36 bits, minimum Hamming distance 11, 587 codes), made once.
const TagFamily& tag36h11Family();

namespace internal {
class TagDetector;
}

// One object per image; not shared between threads.
class AprilGridTagDetector {
 public:
  // For a grid of `tag_count` tags (ids 0 to tag_count - 1).
  explicit AprilGridTagDetector(int tag_count);
  ~AprilGridTagDetector();
  AprilGridTagDetector(const AprilGridTagDetector&) = delete;
  AprilGridTagDetector& operator=(const AprilGridTagDetector&) = delete;

  // Replaces `good` with the refined corners that moved no farther than their tag's radius and
  // `bad` with the others (at their refined positions), tag by tag in ascending id. Both stay
  // empty when fewer than min_tag_count tags survive the checks, or when one id is seen on two
  // tags ("Wild Apriltag detected. Hide them!" on standard error). `image` holds 8-bit grey
  // values shifted left by 8.
  void detectGridCorners(const ManagedImage<std::uint16_t>& image, CalibCornerData& good,
                         CalibCornerData& bad) const;

  // Refine the corners with OpenCV's sub-pixel corner search.
  bool refine_corners = true;
  // Pixels; a refinement shift above it is rejected even within the tag's radius. 0: no cap.
  double max_refine_shift = 0.0;
  // Fewest tags an image must keep to yield any corner.
  std::uint32_t min_tag_count = 4;
  // Pixels; a tag with a corner nearer than this to the image border is dropped.
  double border_margin = 4.0;
  // Width of the tags' black border, in cells.
  int tag_border_cells = 2;
  TagFamily tag_family;
  std::shared_ptr<internal::TagDetector> detector;
  int tag_count;
};

}  // namespace rigcal

#endif
