#ifndef QUORLIS_API_AUTO_EXPOSURE_H
#define QUORLIS_API_AUTO_EXPOSURE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "parameters/parameters.h"
#include "quorlis/auto_exposure.h"
#include "quorlis/types.h"

namespace api {

// Chooses camera exposure time (microseconds) and gain from the mean brightness of the frames and
// reports every choice through the callback, on the caller's thread.
//
// Candidate exposure times (the current one, its neighbours in the allowed list and damped ratios
// of it) are scored with a gain each, with bonuses for reaching the damped brightness ratio and for
// staying within the good exposure time and gain. A change becomes current only after
// `aeUpdateDelay` seconds of frame time; frames before that are not measured. The controller is
// converged once the brightness error first falls below max(`aeBrightnessTolerance`, 10), and
// afterwards adjusts only for errors of at least `aeBrightnessTolerance`. Without a callback it
// never adjusts and only tracks convergence. Not thread-safe: one caller at a time.
class AutoExposureController {
 public:
  using Callback = std::function<void(const quorlis::AutoExposureOutput&)>;

  // Measures one frame (8-bit GRAY, RGB, RGBA, BGR or BGRA; other formats throw) and adjusts.
  // `rowStride` is in pixels (0 or less: the width); the frame's own exposure time (seconds) and
  // gain replace the current ones when above 0.
  virtual void update(int width, int height, const std::uint8_t* pixels,
                      quorlis::ColorFormat format, int rowStride, double time,
                      float frameExposureSeconds, float frameGain, int cameraIndex) = 0;
  virtual bool isConverged() const = 0;
  // Keeps a value for the frame-set processing; the controller does not read it.
  virtual void setFrameSetData(std::uintptr_t data) = 0;
  virtual ~AutoExposureController() {}

  // Copies the auto-exposure parameters and the callback, checks the parameters (throwing
  // std::runtime_error "Quorlis error: Auto-exposure: ..." or, for a non-positive allowed
  // exposure time, "Quorlis error: All values in 'aeAllowedExposureValues' must be positive.")
  // and reports the initial exposure time and gain through the callback.
  static std::unique_ptr<AutoExposureController> create(const odometry::Parameters& parameters,
                                                        const Callback& callback);
};

// The exposure times (microseconds) the controller scores when the current one is `exposure`:
// `exposure` itself, its neighbours in the sorted `allowed` list, then for each step ratio 1.1,
// 1.5, 2, 5, 10, 30 and 60 the time above and the time below, limited to
// [minExposure, maxExposure] and, with a list, moved to the next unused allowed times; a time equal
// to the previous one in its direction is left out. `out` is cleared first.
void exposureCandidates(std::uint32_t exposure, std::uint32_t minExposure,
                        std::uint32_t maxExposure, const std::vector<std::uint32_t>& allowed,
                        std::vector<std::uint32_t>& out);

}  // namespace api

#endif
