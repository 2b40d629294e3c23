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
// its adjustment) and, with asyncMapping, the asynchronous mapping job over `parameters` as given
// (debug sink MAPPING_JOB of the hub). `outputSink` is accepted and not used; `debugHub` may be
// null. Fails, naming the parameter, with useLandmarks, a mapLoadPath or icpEnabled, none of
// which it offers, and with asyncMapping and a mappingInterval below 1.
//
// With a calibrationOutputPath the online calibration collects snapshots after the adjustments;
// destroying the mapper (without asynchronous mapping; else the job) writes its result.
std::unique_ptr<VioMapper> createVioMapper(const odometry::Parameters& parameters,
                                           odometry::MapperOutputSink* outputSink,
                                           DebugHub* debugHub);

}  // namespace slam

#endif
