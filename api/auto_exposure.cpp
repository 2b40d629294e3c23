/*
 * Turns frame brightness into exposure and gain choices through a small state machine. `update`
 * first promotes a pending pair whose time has come, lets the frame's own exposure and gain
 * override it, measures the brightness and hands the error to `adjust`. That method pairs
 * candidate times from `exposureCandidates` with gains, scores them with `scoreOf`, stores the
 * winner as pending and reports it. Frames are then ignored until the pending time, so each
 * measurement follows the previous choice. The settings are checked once at construction, and the
 * later arithmetic relies on them: a positive shortest exposure, ordered ranges and a non-zero
 * stride.
 */
#include "api/auto_exposure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "util/errors.h"
#include "util/profiler.h"

namespace api {
namespace {

// Ratios of the current exposure time tried as candidates, upwards and downwards.
constexpr std::array<float, 7> kExposureSteps = {1.1f, 1.5f, 2.0f, 5.0f, 10.0f, 30.0f, 60.0f};
// Convergence needs an error below at least this, whatever the tolerance.
constexpr std::int64_t kMinConvergenceBound = 10;
// Frame time without convergence after which a warning is written, seconds.
constexpr double kConvergenceWarningSeconds = 10;
// A candidate within this relative distance of the damped ratio earns the largest bonus.
constexpr float kRatioMatchTolerance = 0.05f;

// Score bonuses of a candidate; the ratio match outweighs all others together.
constexpr double kGoodExposureBonus = 2000;
constexpr double kRatioMatchBonus = 10000;
constexpr double kGoodGainBonus = 1000;
// Smaller than the good-gain bonus, so keeping the exposure time does not justify leaving the good
// gain range: a changed time with a good gain earns 1000 here, an unchanged time with a high gain
// only 500.
constexpr double kUnchangedExposureBonus = 500;

// The auto-exposure members of the parameter record, as read at construction.
struct Settings {
  bool waitForConvergence;
  std::uint32_t targetBrightness;
  std::uint32_t brightnessTolerance;
  std::uint32_t stride;
  std::uint32_t borderMargin;
  float dampingFactor;
  std::uint32_t initialExposureTime;
  std::uint32_t initialGain;
  std::uint32_t minExposureTime;
  std::uint32_t maxExposureTime;
  std::uint32_t minGain;
  std::uint32_t maxGain;
  std::uint32_t maxGoodGain;
  std::uint32_t maxGoodExposureTime;
  std::vector<std::int32_t> allowedExposureValues;
  float updateDelay;
  float exposureFloor;
  std::uint32_t darkThreshold;
  std::uint32_t brightThreshold;
  float darkStepFactor;
  float brightStepFactor;
};

Settings readSettings(const odometry::OdometryParameters& p) {
  // The values are matched to the members of `Settings` by position alone, so both lists must keep
  // the same order. Swapping two neighbours of the same type, such as a minimum and a maximum,
  // would still compile.
  return Settings{p.aeWaitForConvergence,
                  p.aeTargetBrightness,
                  p.aeBrightnessTolerance,
                  p.aeStride,
                  p.aeBorderMargin,
                  p.aeDampingFactor,
                  p.aeInitialExposureTime,
                  p.aeInitialGain,
                  p.aeMinExposureTime,
                  p.aeMaxExposureTime,
                  p.aeMinGain,
                  p.aeMaxGain,
                  p.aeMaxGoodGain,
                  p.aeMaxGoodExposureTime,
                  p.aeAllowedExposureValues,
                  p.aeUpdateDelay,
                  p.aeExposureFloor,
                  p.aeDarkThreshold,
                  p.aeBrightThreshold,
                  p.aeDarkStepFactor,
                  p.aeBrightStepFactor};
}

// The result is also the size of a pixel in bytes, which `measureBrightness` uses to step through
// the 8-bit data.
int channelsOf(quorlis::ColorFormat format) {
  switch (format) {
    case quorlis::ColorFormat::GRAY:
      return 1;
    case quorlis::ColorFormat::RGB:
    case quorlis::ColorFormat::BGR:
      return 3;
    case quorlis::ColorFormat::RGBA:
    case quorlis::ColorFormat::BGRA:
      return 4;
    default:
      util::fail("Auto-exposure: Unsupported color format: %d", static_cast<int>(format));
  }
}

// The damped value 1 + damping (ratio - 1), evaluated in double precision.
float damped(float dampingFactor, float ratio) {
  // Pulls a ratio towards 1: with damping 0.5 a ratio of 2 becomes 1.5 and a ratio of 0.5 becomes
  // 0.75. Damping 1 leaves the ratio as it is.
  return static_cast<float>(1.0 + static_cast<double>(dampingFactor) * (ratio - 1.0));
}

// An exposure time from a positive floating-point value, rounded half up.
std::uint32_t roundedUp(float value) { return static_cast<std::uint32_t>(value + 0.5); }

// Index of the allowed exposure time nearest to `value` (compared in single precision); ties go
// to the smaller one.
std::size_t nearestAllowedIndex(const std::vector<std::uint32_t>& allowed, std::uint32_t value) {
  const float v = static_cast<float>(value);
  // Needs a sorted, non-empty list. With {100, 200, 400} and 300, the first entry not below is
  // 400; both distances are 100, so the strict comparison at the end picks 200. A value of 310
  // picks 400, and one above 400 picks the last entry.
  const auto above = std::find_if(allowed.begin(), allowed.end(), [v](std::uint32_t item) {
    return static_cast<float>(item) >= v;
  });
  if (above == allowed.end()) return allowed.size() - 1;
  const std::size_t index = above - allowed.begin();
  if (index == 0) return 0;
  const float distanceAbove = static_cast<float>(allowed[index]) - v;
  const float distanceBelow = v - static_cast<float>(allowed[index - 1]);
  return distanceAbove < distanceBelow ? index : index - 1;
}

// Holds two exposure and gain pairs: the current one, which new choices start from, and the
// pending one, which `update` makes current once its time is reached.
class AutoExposureControllerImpl : public AutoExposureController {
 public:
  // The order matters: the allowed list replaces the configured exposure range before
  // `checkSettings` tests it, and the first report goes out only after all checks have passed.
  AutoExposureControllerImpl(const odometry::Parameters& parameters, const Callback& callback)
      : settings_(readSettings(parameters.odometry)), callback_(callback) {
    Settings& s = settings_;
    const std::vector<std::int32_t>& allowed = s.allowedExposureValues;
    // An empty list and a list holding a single 0 both mean that there is no restriction. A 0
    // among other values is refused below.
    if (!(allowed.empty() || (allowed.size() == 1 && allowed[0] == 0))) {
      for (const std::int32_t value : allowed) {
        if (value <= 0) util::fail("All values in 'aeAllowedExposureValues' must be positive.");
        allowedExposureTimes_.push_back(value);
      }
      // `nearestAllowedIndex` searches for the first entry not below a value, and `front` and
      // `back` serve as the range, so both depend on the sorting.
      std::sort(allowedExposureTimes_.begin(), allowedExposureTimes_.end());
      s.minExposureTime = allowedExposureTimes_.front();
      s.maxExposureTime = allowedExposureTimes_.back();
    }
    exposureTime_ = s.initialExposureTime;
    gain_ = s.initialGain;
    checkSettings();
    if (callback_) {
      // This report belongs to no frame, hence the -1 for time and camera index and the 0 for
      // error and brightness.
      report({0,
              0,
              {s.initialExposureTime, s.initialExposureTime},
              {s.initialGain, s.initialGain},
              -1.0,
              -1});
    }
  }

  void update(int width, int height, const std::uint8_t* pixels, quorlis::ColorFormat format,
              int rowStride, double time, float frameExposureSeconds, float frameGain,
              int cameraIndex) override {
    if (util::autoExposureProfiler) util::autoExposureProfiler->nextFrame();
    if (pending_) {
      // A choice made at time 3.0 with a delay of 0.5 skips the frame at 3.2 entirely, including
      // its convergence check. The frame at 3.5 is the first one measured again.
      if (time < pendingTime_) return;
      exposureTime_ = pendingExposureTime_;
      gain_ = pendingGain_;
      pending_ = false;
    }
    // Values carried by the frame win over the promoted pair. The product is truncated, so 0.25 s
    // gives 250000, and then clamped; the checked settings guarantee an ordered range that
    // excludes 0. With an allowed list the result need not be an entry of it.
    if (frameExposureSeconds > 0) {
      const auto microseconds =
          static_cast<std::uint32_t>(static_cast<double>(frameExposureSeconds) * 1e6);
      exposureTime_ =
          std::clamp(microseconds, settings_.minExposureTime, settings_.maxExposureTime);
    }
    // The gain is truncated; a gain below 1 counts as 1, since the search divides by the gain.
    if (frameGain > 0) gain_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(frameGain));

    const int brightness = measureBrightness(width, height, pixels, format, rowStride);
    // Positive when the frame is too dark. The target is unsigned, so it is widened to a signed
    // type first: target 128 and brightness 140 give -12 instead of wrapping around.
    const std::int64_t error = static_cast<std::int64_t>(settings_.targetBrightness) - brightness;
    // Convergence is never undone. From here on errors inside the tolerance cause no report, and
    // the convergence warning can no longer appear.
    if (converged_) {
      if (std::abs(error) >= settings_.brightnessTolerance && callback_) {
        adjust(brightness, error, time, cameraIndex);
      }
      return;
    }
    // Before convergence each measured frame leads to a report, even with a small error, and the
    // frame that brings convergence is still adjusted for. The check below also runs without a
    // callback.
    if (callback_) adjust(brightness, error, time, cameraIndex);
    checkConvergence(error, time);
  }

  bool isConverged() const override { return converged_; }

  void setFrameSetData(std::uintptr_t data) override { frameSetData_ = data; }

 private:
  // Throws on the first broken rule. It expects `allowedExposureTimes_` and the exposure range
  // derived from it to be in place already.
  void checkSettings() const {
    const Settings& s = settings_;
    if (s.targetBrightness > 255) {
      util::fail("Auto-exposure: invalid target brightness value %d (0-255)",
                 static_cast<int>(s.targetBrightness));
    }
    // Written as a negated range test so that NaN is refused too.
    if (!(s.dampingFactor >= 0.05f && s.dampingFactor <= 1.0f)) {
      util::fail("Auto-exposure: aeDampingFactor (%f) must be in interval (0.05, 1.0)",
                 static_cast<double>(s.dampingFactor));
    }
    // The sampling loops in `measureBrightness` advance by this value and would not end with 0.
    if (s.stride == 0) util::fail("Auto-exposure: aeStride must be > 0");
    if (s.minExposureTime > s.maxExposureTime) {
      util::fail("Auto-exposure: aeMinExposureTime (%d) must be less than aeMaxExposureTime (%d)",
                 static_cast<int>(s.minExposureTime), static_cast<int>(s.maxExposureTime));
    }
    if (s.minGain > s.maxGain) {
      util::fail("Auto-exposure: aeMinGain (%d) must be less than aeMaxGain (%d)",
                 static_cast<int>(s.minGain), static_cast<int>(s.maxGain));
    }
    if (s.maxGoodGain < s.minGain || s.maxGoodGain > s.maxGain) {
      util::fail(
          "Auto-exposure: aeMaxGoodGain (%d) must be within range [aeMinGain (%d), aeMaxGain "
          "(%d)]",
          static_cast<int>(s.maxGoodGain), static_cast<int>(s.minGain),
          static_cast<int>(s.maxGain));
    }
    if (!allowedExposureTimes_.empty()) {
      // With a list, lying between its smallest and largest entry is not enough: the initial time
      // has to be one of the entries.
      if (std::find(allowedExposureTimes_.begin(), allowedExposureTimes_.end(),
                    s.initialExposureTime) == allowedExposureTimes_.end()) {
        util::fail(
            "Auto-exposure: aeInitialExposureTime (%d) must be included in "
            "aeAllowedExposureValues",
            static_cast<int>(s.initialExposureTime));
      }
    } else if (s.initialExposureTime < s.minExposureTime ||
               s.initialExposureTime > s.maxExposureTime) {
      util::fail(
          "Auto-exposure: aeInitialExposureTime (%d) must be within range [aeMinExposureTime "
          "(%d), aeMaxExposureTime (%d)]",
          static_cast<int>(s.initialExposureTime), static_cast<int>(s.minExposureTime),
          static_cast<int>(s.maxExposureTime));
    }
    if (s.initialGain < s.minGain || s.initialGain > s.maxGain) {
      util::fail(
          "Auto-exposure: aeInitialGain (%d) must be within range [aeMinGain (%d), aeMaxGain "
          "(%d)]",
          static_cast<int>(s.initialGain), static_cast<int>(s.minGain),
          static_cast<int>(s.maxGain));
    }
    // Candidate gains are divided by the exposure time.
    if (s.minExposureTime == 0) {
      util::fail("Auto-exposure: aeMinExposureTime (%d) must be greater than 0",
                 static_cast<int>(s.minExposureTime));
    }
  }

  // The truncated mean of every `stride`-th pixel of every `stride`-th row inside the border
  // margin; 0 when there is none. A colour pixel counts as the truncated mean of its first three
  // channels.
  int measureBrightness(int width, int height, const std::uint8_t* pixels,
                        quorlis::ColorFormat format, int rowStride) const {
    const int channels = channelsOf(format);
    // Signed 64-bit, so a margin wider than the image makes the loop limits negative and the loops
    // do not run. With 640x480, margin 10 and step 4, 155 columns and 115 rows are sampled, 17825
    // pixels.
    const std::int64_t margin = settings_.borderMargin;
    const std::int64_t step = settings_.stride;
    // Counted in pixels; the multiplication by `channels` below turns the whole offset into bytes.
    const std::int64_t stride = rowStride > 0 ? rowStride : width;
    std::int64_t sum = 0;
    std::int64_t count = 0;
    for (std::int64_t y = margin; y < height - margin; y += step) {
      for (std::int64_t x = margin; x < width - margin; x += step) {
        const std::uint8_t* pixel = pixels + (y * stride + x) * channels;
        // The three channels weigh the same, so RGB and BGR order give the same result, and a
        // fourth channel is ignored. The values 10, 20 and 31 give 20.
        sum += channels == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
        ++count;
      }
    }
    // Avoids dividing by zero. `adjust` then treats the frame like a black one.
    if (count == 0) return 0;
    return static_cast<int>(static_cast<float>(sum) / static_cast<float>(count));
  }

  std::uint32_t clampedGain(float gain) const {
    // Halves round away from zero, so 2.5 becomes 3. With gains limited to 1 to 16, a wish of 0.3
    // ends at 1 and one of 40 at 16.
    const long rounded = std::lround(gain);
    if (rounded < static_cast<long>(settings_.minGain)) return settings_.minGain;
    if (rounded > static_cast<long>(settings_.maxGain)) return settings_.maxGain;
    return static_cast<std::uint32_t>(rounded);
  }

  // Tries two gains for each candidate time, one aimed at the full and one at the damped
  // brightness change, and keeps the pair with the best score. The current pair stays in force
  // here; only `update` replaces it.
  void adjust(int brightness, std::int64_t error, double time, int cameraIndex) {
    const Settings& s = settings_;
    const std::uint32_t e0 = exposureTime_, g0 = gain_;
    exposureCandidates(e0, s.minExposureTime, s.maxExposureTime, allowedExposureTimes_,
                       candidates_);

    // S is the full and V the damped brightness ratio in the middle band; in the outer bands the
    // step factor is taken as V and S is damped.
    float fullRatio, dampedRatio;
    // The threshold is unsigned, so a brightness of 0 always lands in this band and never reaches
    // the division by the brightness below. This band also wins if both thresholds apply.
    if (brightness <= static_cast<std::int64_t>(s.darkThreshold)) {
      dampedRatio = s.darkStepFactor;
      fullRatio = damped(s.dampingFactor, dampedRatio);
    } else if (brightness >= static_cast<std::int64_t>(s.brightThreshold)) {
      dampedRatio = 1.0f / s.brightStepFactor;
      fullRatio = damped(s.dampingFactor, dampedRatio);
    } else {
      // With target 128, brightness 64 and damping 0.5 the full ratio is 2 and the damped one 1.5.
      // Starting from time 1000 and gain 2, with a floor of at most 1000, the targets below become
      // 4000 and 3000.
      fullRatio = static_cast<float>(s.targetBrightness) / static_cast<float>(brightness);
      dampedRatio = damped(s.dampingFactor, fullRatio);
    }
    // Times below the floor count as the floor, here and in `scoreOf`, so changes made wholly
    // below it are expected to leave the brightness unchanged.
    const float exposure = std::max(s.exposureFloor, static_cast<float>(e0));
    const float gain = static_cast<float>(g0);
    const float fullTarget = fullRatio * exposure * gain;
    const float dampedTarget = dampedRatio * exposure * gain;

    std::uint32_t bestExposure = e0, bestGain = g0;
    // Starting at 0 with a strict comparison means that rejected pairs (-1) and the current pair
    // (0) never win, and that the earlier candidate is kept on a tie. Without a winner the current
    // pair is reported again.
    float bestScore = 0;
    for (const std::uint32_t candidate : candidates_) {
      const float c = static_cast<float>(candidate);
      for (const float target : {fullTarget, dampedTarget}) {
        const std::uint32_t g = clampedGain(target / c);
        const float score = scoreOf(candidate, g, e0, g0, exposure, fullRatio, dampedRatio);
        if (score > bestScore) {
          bestScore = score;
          bestExposure = candidate;
          bestGain = g;
        }
      }
    }
    // Set even when the pair stays the same, so the update delay applies after every adjustment.
    // The state is stored before the callback runs.
    pending_ = true;
    pendingExposureTime_ = bestExposure;
    pendingGain_ = bestGain;
    pendingTime_ = time + s.updateDelay;
    report({static_cast<std::int32_t>(error),
            static_cast<std::uint8_t>(brightness),
            {bestExposure, bestExposure},
            {bestGain, bestGain},
            time,
            cameraIndex});
  }

  // Returns 0 for the current pair, -1 for a pair that brings no improvement, and otherwise the
  // sum of the bonuses. `exposure` must already have the floor applied.
  float scoreOf(std::uint32_t candidate, std::uint32_t g, std::uint32_t e0, std::uint32_t g0,
                float exposure, float fullRatio, float dampedRatio) const {
    const Settings& s = settings_;
    if (g == g0 && candidate == e0) return 0;
    // The expected brightness factor of this pair. From time 1000 and gain 2, the pair 1500 and 2
    // gives 1.5, as does 1000 and 3.
    const float ratio = (std::max(s.exposureFloor, static_cast<float>(candidate)) / exposure) *
                        (static_cast<float>(g) / static_cast<float>(g0));
    const float dampedMiss = std::abs(dampedRatio / ratio - 1);
    // Only pairs that move the brightness towards the target count.
    if (!(std::abs(fullRatio - 1) > std::abs(fullRatio / ratio - 1) ||
          dampedMiss < std::abs(dampedRatio - 1))) {
      return -1;
    }
    // Each condition counts as 0 or 1. For a damped ratio of 1.5 from 1000 and 2, both 1000 with
    // gain 3 and 1500 with gain 2 match. If gain 3 is still good, the unchanged time wins with
    // about 13500 to 13000; if good gains end at 2, it drops to 12500 and loses. The last two
    // terms stay below 1 each and favour low gain and short exposure among equals.
    const double score =
        kGoodExposureBonus * (candidate <= s.maxGoodExposureTime) +
        kRatioMatchBonus * (dampedMiss < kRatioMatchTolerance) +
        kGoodGainBonus * (g <= s.maxGoodGain) + kUnchangedExposureBonus * (candidate == e0) +
        (1 - static_cast<float>(g) / static_cast<float>(s.maxGain)) +
        (1 - static_cast<float>(candidate) / static_cast<float>(s.maxExposureTime));
    return static_cast<float>(score);
  }

  void checkConvergence(std::int64_t error, double time) {
    // With a tolerance of 3 the bound is 10, so an error of 9 converges, although `update` keeps
    // adjusting for errors of 3 and more afterwards.
    const std::int64_t bound =
        std::max<std::int64_t>(settings_.brightnessTolerance, kMinConvergenceBound);
    if (std::abs(error) < bound) {
      converged_ = true;
      return;
    }
    // In this class the setting only decides whether the warning is written; adjusting goes on
    // either way.
    if (!settings_.waitForConvergence) return;
    // The timer starts at the first measured frame that misses the bound and runs on frame time,
    // not on the clock.
    if (!warningTimerStarted_) {
      warningTimerStarted_ = true;
      warningDeadline_ = time + kConvergenceWarningSeconds;
    }
    if (time > warningDeadline_) {
      std::fprintf(stderr, "Quorlis WARN: Auto-exposure has not finished initializing in %.0fs.\n",
                   kConvergenceWarningSeconds);
      // The next frame without convergence starts a new timer, so the warning repeats instead of
      // appearing once.
      warningTimerStarted_ = false;
    }
  }

  // Calling an empty `std::function` throws, so callers test `callback_` first: the constructor
  // directly, and `update` before it enters `adjust`.
  void report(const quorlis::AutoExposureOutput& output) const { callback_(output); }

  // The exposure range in here is the one from the allowed list when there is a list, not the
  // configured one.
  Settings settings_;
  const Callback callback_;
  // Sorted; empty without a list.
  std::vector<std::uint32_t> allowedExposureTimes_;
  // In microseconds, and never 0 after construction, because it comes from checked settings, a
  // clamped frame value or a chosen candidate.
  std::uint32_t exposureTime_ = 0;
  std::uint32_t gain_ = 0;
  bool pending_ = false;
  std::uint32_t pendingExposureTime_ = 0;
  std::uint32_t pendingGain_ = 0;
  // Frames before this time are not measured.
  double pendingTime_ = 0;
  bool converged_ = false;
  bool warningTimerStarted_ = false;
  double warningDeadline_ = 0;
  // Kept between calls to reuse its storage.
  std::vector<std::uint32_t> candidates_;
  std::uintptr_t frameSetData_ = 0;
};

}  // namespace

// Without a list, 1000 within 100 to 5000 gives 1000, 1100, 909, 1500, 667, 2000, 500, 5000, 200,
// 100. The larger steps hit the limits again and are dropped as repeats.
void exposureCandidates(std::uint32_t exposure, std::uint32_t minExposure,
                        std::uint32_t maxExposure, const std::vector<std::uint32_t>& allowed,
                        std::vector<std::uint32_t>& out) {
  const bool listed = !allowed.empty();
  const auto inRange = [&](std::uint32_t time) {
    return time >= minExposure && time <= maxExposure;
  };
  out.clear();
  out.push_back(exposure);
  // The range of allowed times used so far.
  std::size_t lo = 0, hi = 0;
  if (listed) {
    // The exposure may lie between list entries when a frame reported its own time, so the walk
    // starts at the nearest entry. `lo` and `hi` only move outwards from there, which keeps
    // entries from being used twice.
    lo = hi = nearestAllowedIndex(allowed, exposure);
    if (lo > 0) out.push_back(allowed[--lo]);
    if (hi + 1 < allowed.size()) out.push_back(allowed[++hi]);
  }
  std::uint32_t previousUp = exposure, previousDown = exposure;
  for (const float step : kExposureSteps) {
    std::uint32_t up = std::min(roundedUp(static_cast<float>(exposure) * step), maxExposure);
    std::uint32_t down = std::max(roundedUp(static_cast<float>(exposure) / step), minExposure);
    bool upExhausted = false, downExhausted = false;
    if (listed) {
      const std::size_t upIndex = nearestAllowedIndex(allowed, up);
      const std::size_t downIndex = nearestAllowedIndex(allowed, down);
      // A step either jumps to the entry nearest its target or, if that one is already passed,
      // takes the next entry. With {100, 200, 400, 800} and 200, the neighbours 100 and 400 come
      // first, then step 1.1 adds 800 although its target is 220, and both directions are
      // exhausted.
      if (upIndex > hi) {
        hi = upIndex;
        up = allowed[hi];
      } else if (hi + 1 < allowed.size()) {
        up = allowed[++hi];
      } else {
        upExhausted = true;
      }
      if (downIndex < lo) {
        lo = downIndex;
        down = allowed[lo];
      } else if (lo > 0) {
        down = allowed[--lo];
      } else {
        downExhausted = true;
      }
    }
    // `previousUp` starts at the exposure itself, so steps that round back to it add nothing: 3
    // times 1.1 is 3 again.
    if (inRange(up) && up != previousUp && !upExhausted) {
      out.push_back(up);
      previousUp = up;
    }
    if (inRange(down) && down != previousDown && !downExhausted) {
      out.push_back(down);
      previousDown = down;
    }
  }
}

std::unique_ptr<AutoExposureController> AutoExposureController::create(
    const odometry::Parameters& parameters, const Callback& callback) {
  // Invalid settings throw here, and the first report reaches the callback before the caller holds
  // the controller.
  return std::make_unique<AutoExposureControllerImpl>(parameters, callback);
}

}  // namespace api
