/*
 * Evaluates the device's motion in closed form and scatters landmarks over the room. For a time,
 * warp gives τ and its derivatives, the path and angles are evaluated as functions of τ, and the
 * chain rule turns their derivatives into velocity, acceleration and angular rate. These must
 * therefore be kept consistent by hand: a changed amplitude or frequency has to be carried into
 * each derivative. pathLength samples the same evaluation, while the landmarks depend only on
 * their arguments.
 */
#include "tests/support/room_tour.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>

namespace test_support {
namespace {

constexpr double kRestEnd = 1.0;
constexpr double kEaseDuration = 2.0;
// Angular rates of the tour's x, y and z sines per unit of τ.
constexpr double kA = 0.23;
constexpr double kB = 0.31;
constexpr double kC = 0.17;

// τ(t) with its first two derivatives.
struct Warp {
  double tau = 0.0;
  double rate = 0.0;
  double acceleration = 0.0;
};

// The easing polynomial is the integral of the smoothstep 3x² - 2x³. At t = 2, x = 0.5 gives τ =
// 0.1875, rate 0.5 and acceleration 0.75. At t = 3 both branches give τ = 1, rate 1 and
// acceleration 0, so the motion joins without a jump; from there τ = t - 2.
Warp warp(double t) {
  const double u = t - kRestEnd;
  if (u <= 0.0) return {};
  if (u < kEaseDuration) {
    const double x = u / kEaseDuration;
    return {kEaseDuration * (x * x * x - 0.5 * x * x * x * x), 3 * x * x - 2 * x * x * x,
            (6 * x - 6 * x * x) / kEaseDuration};
  }
  return {0.5 * kEaseDuration + (u - kEaseDuration), 1.0, 0.0};
}

// The rest attitude: IMU x up, z along world x, y along world -y.
Eigen::Matrix3d restAttitude() {
  Eigen::Matrix3d B;
  B.col(0) = Eigen::Vector3d(0, 0, 1);
  B.col(1) = Eigen::Vector3d(0, -1, 0);
  B.col(2) = Eigen::Vector3d(1, 0, 0);
  return B;
}

}  // namespace

// The loop: a circle of radius kLoopRadius through the start, gone round at kLoopRate rad per
// unit of τ.
constexpr double kLoopRadius = 2.0;
constexpr double kLoopRate = 0.75;
// The walk's bob: amplitude (m) and angular rate per unit of τ (1.8 steps).
constexpr double kBobHeight = 0.03;
constexpr double kBobRate = 2.0 * M_PI * 1.8;

TrajectoryPoint RoomTourTrajectory::at(double time) const {
  const Warp w = warp(time);
  const double s = w.tau;
  Eigen::Vector3d f;
  Eigen::Vector3d df;
  Eigen::Vector3d ddf;
  double yaw = 0.0;
  double pitch = 0.0;
  double roll = 0.0;
  double yawRate = 0.0;
  double pitchRate = 0.0;
  double rollRate = 0.0;
  if (path_ != Path::LOOP) {
    // Subtracting 3 sin 0.6 starts the path at y = 0 and keeps y within about -4.69 to 1.31,
    // inside the walls.
    f = Eigen::Vector3d(3.4 * std::sin(kA * s), 3.0 * std::sin(kB * s + 0.6) - 3.0 * std::sin(0.6),
                        1.6 + 0.5 * std::sin(kC * s));
    df = Eigen::Vector3d(3.4 * kA * std::cos(kA * s), 3.0 * kB * std::cos(kB * s + 0.6),
                         0.5 * kC * std::cos(kC * s));
    ddf =
        Eigen::Vector3d(-3.4 * kA * kA * std::sin(kA * s), -3.0 * kB * kB * std::sin(kB * s + 0.6),
                        -0.5 * kC * kC * std::sin(kC * s));
    yaw = 0.3 * s + 0.4 * std::sin(0.5 * s);
    pitch = 0.15 * std::sin(0.7 * s);
    roll = 0.2 * std::sin(0.9 * s + 0.5);
    // The angle rates are per second, with the warp's rate already applied, unlike df and ddf,
    // which stay per unit of τ until the end.
    yawRate = (0.3 + 0.2 * std::cos(0.5 * s)) * w.rate;
    pitchRate = 0.105 * std::cos(0.7 * s) * w.rate;
    rollRate = 0.18 * std::cos(0.9 * s + 0.5) * w.rate;
  } else {
    const double r = kLoopRadius;
    const double k = kLoopRate;
    f = Eigen::Vector3d(r * std::sin(k * s), r - r * std::cos(k * s),
                        1.6 + 0.2 * std::sin(0.4 * s));
    df =
        Eigen::Vector3d(r * k * std::cos(k * s), r * k * std::sin(k * s), 0.08 * std::cos(0.4 * s));
    ddf = Eigen::Vector3d(-r * k * k * std::sin(k * s), r * k * k * std::cos(k * s),
                          -0.032 * std::sin(0.4 * s));
    yaw = k * s;
    pitch = 0.05 * std::sin(0.7 * s);
    roll = 0.06 * std::sin(0.9 * s + 0.5);
    yawRate = k * w.rate;
    pitchRate = 0.035 * std::cos(0.7 * s) * w.rate;
    rollRate = 0.054 * std::cos(0.9 * s + 0.5) * w.rate;
  }
  // Added before the chain rule below, so the bob eases in with the rest of the motion and is
  // still while the device rests.
  if (path_ == Path::WALK) {
    const double h = kBobHeight;
    const double k = kBobRate;
    f.z() += h * std::sin(k * s);
    df.z() += h * k * std::cos(k * s);
    ddf.z() -= h * k * k * std::sin(k * s);
  }
  TrajectoryPoint point;
  point.position = f;
  point.velocity = df * w.rate;
  // The second term is the push of the easing itself; it vanishes once τ runs at rate 1.
  point.acceleration = ddf * w.rate * w.rate + df * w.acceleration;

  const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d Ry = Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Matrix3d Rx = Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d B = restAttitude();
  point.imuToWorld = Rz * Ry * Rx * B;
  // Each rate turns about its own axis, taken back through the rotations applied after it: yaw
  // through pitch and roll, pitch through roll, roll through none. B transposed then gives IMU
  // axes, so a pure yaw at zero pitch and roll appears on IMU x.
  point.angularRate =
      B.transpose() *
      (Rx.transpose() * Ry.transpose() * Eigen::Vector3d::UnitZ() * yawRate +
       Rx.transpose() * Eigen::Vector3d::UnitY() * pitchRate + Eigen::Vector3d::UnitX() * rollRate);
  return point;
}

double RoomTourTrajectory::pathLength(double time) const {
  const double step = 0.001;
  double length = 0.0;
  Eigen::Vector3d previous = at(0.0).position;
  // The half step of slack keeps rounding in the accumulated t from dropping the last sample.
  for (double t = step; t <= time + 0.5 * step; t += step) {
    const Eigen::Vector3d p = at(t).position;
    length += (p - previous).norm();
    previous = p;
  }
  return length;
}

std::vector<Eigen::Vector3d> roomLandmarks(int count, std::uint64_t seed, double scale) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Floor, ceiling (100 m² each) and four walls (40 m² each).
  const double areas[6] = {100, 100, 40, 40, 40, 40};
  std::vector<Eigen::Vector3d> points;
  points.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    // Walks the cumulative areas, which sum to 360: a pick of 250 loses 100, 100 and 40, leaving
    // 10 on surface 3. Changed areas need a changed total.
    double pick = unit(generator) * 360.0;
    int surface = 0;
    while (surface < 5 && pick >= areas[surface]) pick -= areas[surface++];
    const double a = -5.0 + 10.0 * unit(generator);
    const double b = unit(generator);
    switch (surface) {
      case 0:
        points.emplace_back(a, -5.0 + 10.0 * b, 0.0);
        break;
      case 1:
        points.emplace_back(a, -5.0 + 10.0 * b, 4.0);
        break;
      case 2:
        points.emplace_back(a, -5.0, 4.0 * b);
        break;
      case 3:
        points.emplace_back(a, 5.0, 4.0 * b);
        break;
      case 4:
        points.emplace_back(-5.0, a, 4.0 * b);
        break;
      default:
        points.emplace_back(5.0, a, 4.0 * b);
        break;
    }
  }
  if (scale == 1.0) return points;  // as drawn, to the last bit
  const Eigen::Vector3d centre(0.0, 0.0, 2.0);
  for (Eigen::Vector3d& point : points) point = centre + scale * (point - centre);
  return points;
}

}  // namespace test_support
