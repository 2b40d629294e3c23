// The inertial propagation for inertial size 23, compiled here and nowhere else.
#include "odometry/ekf/internal/ekf_inertial_impl.h"

namespace odometry {

template class EKFInertialImpl<23>;

}  // namespace odometry
