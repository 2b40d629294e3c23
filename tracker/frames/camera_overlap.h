#ifndef QUORLIS_TRACKER_FRAMES_CAMERA_OVERLAP_H
#define QUORLIS_TRACKER_FRAMES_CAMERA_OVERLAP_H

#include <cstddef>

namespace tracker {

class CameraFrame;

// The rectangle of the second camera's image, in its pixels, that the first camera also sees.
struct CameraPair {
  std::size_t firstCamera = 0;   // the seeing camera
  std::size_t secondCamera = 0;  // the camera in whose image the rectangle lies
  float x0 = 0.0f;               // left
  float y0 = 0.0f;               // top
  float x1 = 0.0f;               // right
  float y1 = 0.0f;               // bottom
};

// Both helpers read each frame's camera model and, through its layout record, its image size and
// IMU-to-camera transform, so the frames' layout must have been rebuilt. A frame without a camera
// model maps nothing.

// Maps `pixel` of `from` along its viewing ray into `to`. With depth >= 0 the point at that
// distance along the ray is carried over (translation included); with a negative depth only the
// direction is rotated. `out` receives the mapped pixel, or (+inf, +inf) when there is no ray.
// True when the mapped pixel lies inside `to`'s image.
bool projectPixelToCamera(const double pixel[2], double out[2], const CameraFrame& from,
                          const CameraFrame& to, float depth);

// The overlap rectangle of `firstFrame` in `secondFrame`, from the midpoints of the first image's
// four edges mapped at `depth`. `out` starts as the whole second image; each landed midpoint moves
// its edge. True when at least one midpoint moved an edge.
bool computeOverlapRegion(std::size_t firstCamera, std::size_t secondCamera,
                          const CameraFrame& firstFrame, const CameraFrame& secondFrame,
                          CameraPair& out, float depth);

}  // namespace tracker

#endif
