#include "parameters/parameters.h"

namespace odometry {
namespace {
constexpr std::int32_t kGnssInput = 0;
}

double Parameters::globalPositionNoiseScale(std::int32_t kind) const {
  return kind == kGnssInput ? odometry.gnssPositionNoiseScale
                            : odometry.externalPosePositionNoiseScale;
}

double Parameters::globalOrientationNoiseScale(std::int32_t kind) const {
  return kind == kGnssInput ? odometry.gnssOrientationNoiseScale
                            : odometry.externalPoseOrientationNoiseScale;
}

double Parameters::maxGlobalPoseUncertainty(std::int32_t kind) const {
  return kind == kGnssInput ? odometry.maxGnssUncertainty : odometry.maxExternalPoseUncertainty;
}

}  // namespace odometry
