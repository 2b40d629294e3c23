/*
 * Picks the inertial propagation compiled for a state size known only at run time and returns it
 * behind the EKFInertial interface. Each case fixes that size as a template argument, while the
 * dimension of the whole state stays a run-time value, passed along with the initial covariance.
 */
#include "odometry/ekf/internal/ekf_inertial.h"

#include "odometry/ekf/internal/ekf_inertial_impl.h"
#include "util/errors.h"

namespace odometry {

EKFInertial::~EKFInertial() = default;

std::unique_ptr<EKFInertial> EKFInertial::create(const Parameters& parameters, int inertialSize,
                                                 int dimension,
                                                 const Eigen::MatrixXd& initialCovariance) {
  switch (inertialSize) {
    case 16:
      return std::make_unique<EKFInertialImpl<16>>(parameters, dimension, initialCovariance);
    case 17:
      return std::make_unique<EKFInertialImpl<17>>(parameters, dimension, initialCovariance);
    case 19:
      return std::make_unique<EKFInertialImpl<19>>(parameters, dimension, initialCovariance);
    case 20:
      return std::make_unique<EKFInertialImpl<20>>(parameters, dimension, initialCovariance);
    case 22:
      return std::make_unique<EKFInertialImpl<22>>(parameters, dimension, initialCovariance);
    case 23:
      return std::make_unique<EKFInertialImpl<23>>(parameters, dimension, initialCovariance);
    default:
      // Nothing is returned after this call, so control must not come back from it.
      util::fail("EKFInertial support not compiled for size %d.", inertialSize);
  }
}

}  // namespace odometry
