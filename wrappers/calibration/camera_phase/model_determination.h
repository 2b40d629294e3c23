#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_MODEL_DETERMINATION_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_MODEL_DETERMINATION_H

// Whether the views of a camera phase pin down each camera's model. A fit can reach a small
// reprojection error from views that leave the intrinsics free: one view, or the same view over
// and over, fits a whole family of focal lengths equally well. The spread of the estimate tells
// them apart: the standard deviation of the focal length at the optimum with every pose and
// every other parameter free (from the inverse of the Gauss-Newton system), for corners detected
// to within kNominalCornerNoise, from the images that show the target from distinct poses (an
// image taken again from the same pose adds no information). The focal length is taken on the
// optical axis: fx for most models, fx / (1 + xi) for the double sphere model, whose fx and xi
// trade off against each other on a narrow lens while their ratio stays fixed.

#include <cstddef>
#include <string>
#include <vector>

#include "wrappers/calibration/optimization/poses_optimization.h"

namespace rigcal {

// Corner detection error, pixels, that the spreads are stated for: the sub-pixel corners of a
// sharp target are better, so a spread that passes at this noise passes with real corners.
constexpr double kNominalCornerNoise = 0.5;

// A model is determined by views of the target from at least this many distinct poses whose
// focal length's standard deviation is at most this share of its value: well spread views give
// below 1.5 %, one view 4 % and more (a model whose distortion bends like the double sphere
// model's mimics a focal length).
constexpr std::size_t kMinDistinctViews = 2;
constexpr double kMaxFocalSpreadShare = 0.05;

// Images closer than this in orientation and in position (relative to the target distance)
// show the target from the same pose.
constexpr double kSameViewDegrees = 0.5;
constexpr double kSameViewDistanceShare = 0.005;

struct CameraDetermination {
  std::size_t camera = 0;
  // Images of this camera whose corners entered the optimisation, and how many distinct poses
  // they show the target from.
  std::size_t images = 0;
  std::size_t distinct_views = 0;
  // The focal length on the optical axis and its standard deviation (pixels, at
  // kNominalCornerNoise); infinite when the views leave the model free.
  double focal_length = 0;
  double focal_spread = 0;

  bool determined() const;
};

// The determination of every camera of an initialised optimiser at its current estimate, under
// the Huber threshold of its steps.
std::vector<CameraDetermination> assessModelDetermination(const PosesOptimization& optimization,
                                                          double huber_thresh);

// One warning line (without prefix or line end) for each camera whose model is not determined,
// naming the spread, the views and what to do.
std::vector<std::string> undeterminedModelWarnings(const std::vector<CameraDetermination>& cameras);

}  // namespace rigcal

#endif
