/*
 * Turns the parameters into start indices for the blocks of the state. Optional blocks are packed
 * one after another behind the accelerometer bias, so leaving one out moves all that follow, the
 * pose trail and point slots included. Code that needs a position must therefore take it from the
 * layout.
 */
#include "odometry/ekf/ekf_state_layout.h"

#include <cstdio>

#include "parameters/parameters.h"

namespace odometry {

EkfStateLayout::EkfStateLayout(const Parameters& parameters)
    : cameraPoseCount_(parameters.odometry.cameraTrailLength),
      pointCount_(parameters.odometry.pointStateCount) {
  const OdometryParameters& p = parameters.odometry;
  int next = BAA + 3;
  // The comparisons are strict: a standard deviation of exactly 0 leaves the block out.
  if (p.initialMagnetometerBiasStd > 0) {
    BMA = next;
    next += 3;
  }
  if (p.initialAccelerometerTransformStd > 0) {
    BAT = next;
    next += 3;
  }
  if (p.estimateTimeShift) {
    SFT = next;
    next += 1;
  }
  // With BMA and SFT but no BAT, BMA is 16, SFT 19 and CAM 20.
  CAM = next;
}

EkfStateLayout::EkfStateLayout(const EkfStateLayout& layout, std::int64_t cameraPoseCount,
                               std::int64_t pointCount)
    : EkfStateLayout(layout) {
  cameraPoseCount_ = cameraPoseCount;
  pointCount_ = pointCount;
}

int EkfStateLayout::index(EkfVariable v) const {
  switch (v) {
    case EkfVariable::POS:
      return POS;
    case EkfVariable::VEL:
      return VEL;
    case EkfVariable::ORI:
      return ORI;
    case EkfVariable::BGA:
      return BGA;
    case EkfVariable::BAA:
      return BAA;
    case EkfVariable::BMA:
      return BMA;
    case EkfVariable::BAT:
      return BAT;
    case EkfVariable::SFT:
      return SFT;
    case EkfVariable::CAM:
      return CAM;
  }
  // Each enumerator returns above, so only a value cast from outside the enumeration gets here.
  std::fputs("Quorlis ERROR: Invalid EkfVariable for index()\n", stderr);
  return -1;
}

}  // namespace odometry
