#ifndef QUORLIS_TESTS_SUPPORT_EUROC_FEATURE_ODOMETRY_H
#define QUORLIS_TESTS_SUPPORT_EUROC_FEATURE_ODOMETRY_H

// The EKF odometry over a EuRoC feature sequence's camera-0 tracks, through the feature-input
// path: mono, on the feeding thread, filter initialiser off.

#include <vector>

#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "tests/support/euroc_recording.h"

namespace test_support {

// Every output, in order. `vioThread`, `useStereo` and `useEkfInit` are set off in the copy of
// `parameters` that the run uses.
std::vector<odometry::Output> runEkfOnFeatures(const EurocFeatureSequence& sequence,
                                               odometry::Parameters parameters);

}  // namespace test_support

#endif
