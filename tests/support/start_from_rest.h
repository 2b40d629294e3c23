#ifndef QUORLIS_TESTS_SUPPORT_START_FROM_REST_H
#define QUORLIS_TESTS_SUPPORT_START_FROM_REST_H

#include <algorithm>

#include <Eigen/Geometry>

#include "tests/support/inertial_simulator.h"
#include "tests/support/room_tour.h"

namespace test_support {

// Rests at the room tour's start pose for 1 s, then turns about the vertical with an angular
// acceleration of 2 rad/s² while accelerating at 1 m/s² along the camera's horizontal viewing
// direction.
class StartFromRest : public Trajectory {
 public:
  TrajectoryPoint at(double time) const override {
    const TrajectoryPoint rest = RoomTourTrajectory().at(0.0);
    const double s = std::max(0.0, time - kStart);
    TrajectoryPoint p;
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(0.5 * kYawAcceleration * s * s, Eigen::Vector3d::UnitZ())
            .toRotationMatrix();
    p.imuToWorld = turn * rest.imuToWorld;
    p.angularRate = p.imuToWorld.transpose() * Eigen::Vector3d(0, 0, kYawAcceleration * s);
    Eigen::Vector3d forward = rest.imuToWorld * Eigen::Vector3d::UnitZ();
    forward.z() = 0.0;
    forward.normalize();
    p.position = rest.position + 0.5 * kAcceleration * s * s * forward;
    p.velocity = kAcceleration * s * forward;
    p.acceleration =
        time > kStart ? Eigen::Vector3d(kAcceleration * forward) : Eigen::Vector3d::Zero();
    return p;
  }

 private:
  static constexpr double kStart = 1.0;
  static constexpr double kYawAcceleration = 2.0;
  static constexpr double kAcceleration = 1.0;
};

}  // namespace test_support

#endif
