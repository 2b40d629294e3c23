#ifndef QUORLIS_TRACKER_FRAMES_FEATURE_H
#define QUORLIS_TRACKER_FRAMES_FEATURE_H

#include <array>
#include <cstdint>

namespace tracker {

// One feature track as it travels through the tracker, with up to two observations of the same
// point in the current frame set: the first in the camera the track lives in, the second in
// another camera that sees it (stereo or cross-camera match). A plain value, copied by value.
struct Feature {
  // State of one observation. Only TRACKED and TRACKED_UPGRADED are valid.
  enum class Status : std::uint32_t {
    NONE = 0,              // no observation
    TRACKED = 1,           // found
    TRACKED_UPGRADED = 2,  // a single-camera track gained a second-camera match
    LOST = 3,              // optical flow or matching lost the point
    OUTLIER = 4,           // rejected by the two-view geometric check
    OUT_OF_IMAGE = 5,      // tracked, but the new position left the image
    OUTSIDE_REGION = 6,    // outside the usable image region or the camera-pair overlap
    EPIPOLAR_OUTLIER = 7,  // rejected by the epipolar check
    CULLED = 8,            // removed by pruning or track culling
    MASKED = 9,            // inside a tracker mask
    DISSIMILAR = 10,       // a cross-camera match between views that do not look alike
  };

  struct Pixel {
    float x = -1.0f;
    float y = -1.0f;
  };

  // Assigned by the owner when a candidate is admitted; -1 before.
  std::int32_t id = -1;
  // Id of the caller-supplied feature that this track follows, -1 when none.
  std::int32_t externalId = -1;
  // Indices into the frame set's selected frames of the two observations; -1 = no observation.
  std::array<std::int32_t, 2> cameraIndex{{-1, -1}};
  std::array<Status, 2> status{{Status::NONE, Status::NONE}};
  std::array<Pixel, 2> pixel{};
  // Range of the first observation from a depth frame; negative when there is none.
  float depth = -1.0f;
  // Number of frame sets in which the track was seen or output.
  std::uint64_t trackLength = 0;
  // Sequence number of the frame set in which the track was last observed.
  std::int32_t lastFrameNumber = -1;
  // Positions of the two observations in their cameras' observation lists of that frame set.
  std::array<std::int32_t, 2> observationIndex{{-1, -1}};
};

// Whether an observation with this status can be used: TRACKED or TRACKED_UPGRADED.
inline bool isValid(Feature::Status status) {
  return status == Feature::Status::TRACKED || status == Feature::Status::TRACKED_UPGRADED;
}

}  // namespace tracker

#endif
