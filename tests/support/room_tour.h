#ifndef QUORLIS_TESTS_SUPPORT_ROOM_TOUR_H
#define QUORLIS_TESTS_SUPPORT_ROOM_TOUR_H

// An exact-ground-truth session for end-to-end odometry runs: a device that rests for a second
// and then tours a 10 x 10 x 4 m room at about 1 m/s, turning about every axis, and landmarks on
// the room's walls, floor and ceiling.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tests/support/inertial_simulator.h"

namespace test_support {

// The room spans x, y in [-5, 5] and z in [0, 4] (m). The IMU frame has x up and z forward at
// rest (the EuRoC body convention, so the EuRoC rig's cameras look ahead). From t = 1 s on, a
// time warp τ(t) eases in over 2 s (τ' rises from 0 to 1 with a smoothstep) and the device follows
// a Lissajous path p(τ) = (3.4 sin 0.23τ, 3.0 sin(0.31τ + 0.6) - 3.0 sin 0.6, 0.5 sin 0.17τ)
// + (0, 0, 1.6) while it turns: yaw 0.3τ + 0.4 sin 0.5τ, pitch 0.15 sin 0.7τ, roll
// 0.2 sin(0.9τ + 0.5) about world z, y, x, applied to the rest attitude. Every derivative is
// closed form.
//
// The loop instead circles once every 8π/3 ≈ 8.4 s of τ, at 1.5 m/s, through its start: p(τ) =
// (2 sin 0.75τ, 2 - 2 cos 0.75τ, 1.6 + 0.2 sin 0.4τ) heading along the path (yaw 0.75τ) with a
// slight pitch 0.05 sin 0.7τ and roll 0.06 sin(0.9τ + 0.5), so that it sees the same walls again.
//
// The walk is the tour carried by someone walking: the path bobs up and down by 3 cm at 1.8 steps
// per unit of τ, about 3.8 m/s² at the peaks, as a hand-held device does.
class RoomTourTrajectory : public Trajectory {
 public:
  enum class Path { TOUR, LOOP, WALK };
  RoomTourTrajectory(Path path = Path::TOUR) : path_(path) {}
  TrajectoryPoint at(double time) const override;
  // Path length from 0 to `time` (m), by fine summation.
  double pathLength(double time) const;

 private:
  Path path_;
};

// `count` points drawn uniformly on the room's six surfaces (by area) from a seeded generator;
// with `scale`, their distances from the room's centre (0, 0, 2) times it: a far scene.
std::vector<Eigen::Vector3d> roomLandmarks(int count, std::uint64_t seed, double scale = 1.0);

}  // namespace test_support

#endif
