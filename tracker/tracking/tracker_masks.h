#ifndef QUORLIS_TRACKER_TRACKING_TRACKER_MASKS_H
#define QUORLIS_TRACKER_TRACKING_TRACKER_MASKS_H

#include <cstdint>
#include <vector>

#include "tracker/frames/feature.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class CameraFrame;

// A rectangle of one camera's image in which no feature may be used (a visible part of the vehicle,
// a lens cover). Pixel bounds, inclusive on both sides.
struct TrackerMask {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  // Camera index of the tracks' observations that the mask applies to.
  std::int32_t camera = 0;
};

// The masks of the module that applies them: parsed once, against the first frame set that needs
// them. The owner clears `parsed` on reset so that the next frame set parses again.
struct TrackerMaskState {
  bool parsed = false;
  std::vector<TrackerMask> masks;
};

// The masks of the `trackerMasks` parameter in pixels of `frames`. The text holds one part per
// camera separated by "_" (a text without "_" applies to every camera), each part groups of four
// comma-separated image fractions x0,y0,x1,y1; an incomplete trailing group is ignored, as are
// parts beyond the number of frames. A missing (null) frame gets no masks and a warning on
// standard error. A piece that is not a finite number throws parseTrackerMaskText's
// std::invalid_argument, a fraction whose pixel is beyond the int range std::invalid_argument
// "Quorlis error: trackerMasks fraction `<fraction>` is out of range.".
std::vector<TrackerMask> parseTrackerMasks(const std::vector<CameraFrame*>& frames,
                                           const odometry::Parameters& parameters);

// Parses the masks into `state` when it is not parsed yet (a parse error leaves it unparsed), then
// marks the observations of `tracks` that fall inside a mask of their camera with status MASKED: a
// masked first observation masks the whole track; a masked second observation masks only itself
// while `allowMonoTracks` is on, else the whole track.
void applyTrackerMasks(const std::vector<CameraFrame*>& frames, std::vector<Feature>& tracks,
                       TrackerMaskState& state, const odometry::Parameters& parameters);

}  // namespace tracker

#endif
