#ifndef QUORLIS_TRACKER_FRAMES_FEATURE_INPUTS_H
#define QUORLIS_TRACKER_FRAMES_FEATURE_INPUTS_H

namespace api {

// A feature point that the caller tracked in one image.
struct MonoFeature {
  int id;      // track identifier
  float x, y;  // pixels
};

// A feature point that the caller tracked in both images of a stereo pair.
struct StereoFeature {
  int id;        // track identifier
  float x1, y1;  // pixels in the first camera
  float x2, y2;  // pixels in the second camera
};

}  // namespace api

#endif
