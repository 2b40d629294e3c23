#ifndef QUORLIS_FRONTEND_H
#define QUORLIS_FRONTEND_H

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace quorlis {

// An image front end that an application implements to replace the engine's own corner
// detection and optical flow. Hand it to the engine builder before the engine is built; the
// engine owns it from then on and uses it while tracker images are built in the API
// (`buildTrackerImages`), for single-channel frames only.
//
// Images are 8-bit grey, `width` x `height` pixels, rows packed one after the other from the
// given pointer; they are the engine's processed images (converted to grey and, when configured,
// undistorted). Positions are in pixels of those images.
//
// `detect` and `track` are called on the engine's processing thread, one call at a time.
// Exceptions they throw reach the caller of the engine operation unchanged.
class Frontend {
 public:
  virtual ~Frontend() {}

  // Receives the configuration YAML text given to the engine builder; called once, while the
  // engine is built, and only when YAML configuration text was given.
  virtual void configure(const std::string& configurationYaml) = 0;

  // Finds new features in the image and puts their positions into `out`, which arrives empty.
  virtual void detect(int width, int height, unsigned char* pixels,
                      std::vector<cv::Point2f>& out) = 0;

  // Finds each of `previousPoints`, given in the previous image, in the current image: writes one
  // position per previous point into `points` and one flag per previous point into `tracked`
  // (true = found), in the order of `previousPoints`. `tracked` arrives empty. With
  // `useInitialFlow` the contents of `points` on entry are starting guesses.
  virtual void track(int width, int height, unsigned char* previousPixels, unsigned char* pixels,
                     const std::vector<cv::Point2f>& previousPoints,
                     std::vector<cv::Point2f>& points, std::vector<bool>& tracked,
                     bool useInitialFlow) = 0;
};

}  // namespace quorlis

#endif
