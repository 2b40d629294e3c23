/*
 * Assembles the back end that the mapper works on and refuses settings it cannot serve. The
 * constructor gives the pose-trail module access to two of the object's own members, the core's
 * parameter copy and the id counter, so the object must outlive that module and stay at one
 * address.
 */
#include "slam/vio/trail_backend.h"

#include <string>

#include "parameters/parameters.h"
#include "slam/vio/global_alignment.h"
#include "slam/vio/pose_trail_module.h"
#include "util/errors.h"

namespace slam {
namespace {

constexpr std::int32_t kFirstVioMapPointId = 1;
constexpr std::int32_t kFirstJobMapPointId = 1000000000;

// The label of the adjustments; none with the record's leading value at 1 or less.
std::string backendName(const odometry::Parameters& parameters, bool vioMode) {
  if (parameters.headValue <= 1) return "";
  return vioMode ? "VIO" : "SLAM";
}

void refuseUnsupported(const odometry::SlamParameters& slam) {
  if (slam.useLandmarks) util::fail("the SLAM-based odometry cannot use useLandmarks");
  if (!slam.mapLoadPath.empty()) {
    util::fail("the SLAM-based odometry cannot load a map (mapLoadPath `%s`)",
               slam.mapLoadPath.c_str());
  }
  if (slam.icpEnabled) util::fail("the SLAM-based odometry cannot use icpEnabled");
}

}  // namespace

// The initialisers run in the header's declaration order: core_ must exist before its parameters()
// is read, and nextMapPointId_ before its address goes to the pose trail.
TrailBackend::TrailBackend(const odometry::Parameters& parameters, DebugSink* debugSink,
                           bool vioMode)
    : core_(parameters, backendName(parameters, vioMode)),
      debugSink_(debugSink),
      nextMapPointId_(kFirstVioMapPointId),
      poseTrail_(
          PoseTrailModule::create(&nextMapPointId_, core_.parameters(), vioMode, debugSink)) {
  if (core_.parameters().slam.useAbsolutePosePrior) {
    globalAlignment_ = GlobalAlignmentModule::create(core_.parameters());
  }
  refuseUnsupported(core_.parameters().slam);
  // Reaches the pose trail through the counter address it was given above.
  if (!vioMode) nextMapPointId_ = kFirstJobMapPointId;
}

// Defined here, where both module types are complete; the header only declares them, and
// unique_ptr needs the full types to delete them.
TrailBackend::~TrailBackend() = default;

std::unique_ptr<TrailBackend> TrailBackend::initWithMode(const odometry::Parameters& parameters,
                                                         DebugSink* debugSink, bool vioMode) {
  return std::unique_ptr<TrailBackend>(new TrailBackend(parameters, debugSink, vioMode));
}

}  // namespace slam
