/*
 * Turns the mask text into pixel rectangles per camera and marks the tracks whose observations
 * fall inside them. The text is parsed on the first application and the result is kept in the
 * caller's state, so later calls reuse rectangles scaled to the frame sizes of that first call.
 * Tracks are only marked here, not erased.
 */
#include "tracker/tracking/tracker_masks.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "parameters/tracker_mask_text.h"
#include "tracker/frames/camera_frame.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The pixel of an image fraction, truncated toward zero. A fraction whose pixel is not an int (an
// absurdly large number in the text) cannot describe a rectangle.
std::int32_t fractionToPixel(double fraction, std::int32_t size) {
  const double pixel = std::trunc(fraction * size);
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // as well. The cast below is only defined for values in range.
  if (!(pixel >= std::numeric_limits<std::int32_t>::min() &&
        pixel <= std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: trackerMasks fraction `%g` is out of range.", fraction));
  }
  return static_cast<std::int32_t>(pixel);
}

// Compared in double after truncation, which equals the int comparison for every representable
// pixel and never holds for NaN.
bool contains(const TrackerMask& mask, const Feature::Pixel& pixel) {
  const double x = std::trunc(pixel.x);
  const double y = std::trunc(pixel.y);
  // Both edges belong to the mask. Truncation goes toward zero, so an x of -0.4 counts as column
  // 0.
  return x >= mask.x0 && x <= mask.x1 && y >= mask.y0 && y <= mask.y1;
}

}  // namespace

std::vector<TrackerMask> parseTrackerMasks(const std::vector<CameraFrame*>& frames,
                                           const odometry::Parameters& parameters) {
  const std::string& text = parameters.tracker.trackerMasks;
  std::vector<TrackerMask> masks;
  if (text.empty()) return masks;

  // Parts beyond the cameras are not read.
  const std::vector<std::vector<double>> parts =
      odometry::parseTrackerMaskText(text, frames.size());
  // An underscore anywhere in the text ties part k to camera k; without one, what was parsed
  // applies to every camera.
  const bool perCamera = text.find('_') != std::string::npos;

  for (std::size_t k = 0; k < parts.size() && k < frames.size(); ++k) {
    const std::vector<double>& numbers = parts[k];
    for (std::size_t c = 0; c < frames.size(); ++c) {
      if (perCamera && c != k) continue;
      const CameraFrame* frame = frames[c];
      // A null frame has no size to scale by, so its camera gets no rectangles while the others
      // still get theirs.
      if (frame == nullptr) {
        std::fprintf(stderr, "Quorlis WARN: Failed to set tracker masks for camera %zu.\n", c);
        continue;
      }
      const std::int32_t width = frame->width();
      const std::int32_t height = frame->height();
      // Four numbers make one rectangle, scaled alternately by width and height; an incomplete
      // group at the end is ignored. On a 640 x 480 image, 0.5 becomes 320 across and 240 down.
      for (std::size_t i = 0; i + 4 <= numbers.size(); i += 4) {
        masks.push_back({fractionToPixel(numbers[i], width),
                         fractionToPixel(numbers[i + 1], height),
                         fractionToPixel(numbers[i + 2], width),
                         fractionToPixel(numbers[i + 3], height), static_cast<std::int32_t>(c)});
      }
    }
  }
  return masks;
}

void applyTrackerMasks(const std::vector<CameraFrame*>& frames, std::vector<Feature>& tracks,
                       TrackerMaskState& state, const odometry::Parameters& parameters) {
  if (!state.parsed) {
    state.masks = parseTrackerMasks(frames, parameters);
    // Set only after parsing has returned, so if it throws, the next call parses again.
    state.parsed = true;
  }
  const bool allowMonoTracks = parameters.tracker.allowMonoTracks;
  for (const TrackerMask& mask : state.masks) {
    for (Feature& track : tracks) {
      if (track.cameraIndex[0] == mask.camera && contains(mask, track.pixel[0])) {
        // A hit on the first observation takes the second with it, wherever that one lies.
        track.status = {Feature::Status::MASKED, Feature::Status::MASKED};
      } else if (track.cameraIndex[1] == mask.camera && contains(mask, track.pixel[1])) {
        track.status[1] = Feature::Status::MASKED;
        // When single-camera tracks are not allowed, the first observation cannot stand alone and
        // is masked too.
        if (!allowMonoTracks) track.status[0] = Feature::Status::MASKED;
      }
    }
  }
}

}  // namespace tracker
