#ifndef QUORLIS_SLAM_VIO_VIO_MAPPER_H
#define QUORLIS_SLAM_VIO_VIO_MAPPER_H

#include <memory>

#include "slam/vio_mapper.h"

namespace odometry {
class MapperOutputSink;
struct Parameters;
}  // namespace odometry

namespace slam {

// Builds the mapper over a copy of `parameters` (visual keypoints off, the built-in solver with
// vioBaMaxIterations, the window of cameraTrailLength key frames and vioMapPoints map points for
// its adjustment). `outputSink` is accepted for the mapping job and not used; `debugHub` may be
// null. Fails, naming the parameter, with useLandmarks, a mapLoadPath, icpEnabled, a
// calibrationOutputPath or asyncMapping, none of which it offers.
std::unique_ptr<VioMapper> createVioMapper(const odometry::Parameters& parameters,
                                           odometry::MapperOutputSink* outputSink,
                                           DebugHub* debugHub);

}  // namespace slam

#endif
