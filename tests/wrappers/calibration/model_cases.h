#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_MODEL_CASES_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_MODEL_CASES_H

// The seven camera models of the calibration tool with realistic parameters, and random points
// inside each model's valid region, for the tests of the models and of the code built on them.

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "wrappers/calibration/models/any_camera_model.h"

namespace rigcal {
namespace testing_support {

const double kPi = 3.14159265358979323846;

// Each model with realistic parameters and the largest angle from the optical axis up to which
// its points are tested (close to the model's own limit where it has one).
template <class Model>
struct ModelCase;

template <>
struct ModelCase<PinholeCamera<double>> {
  static PinholeCamera<double> make() {
    return PinholeCamera<double>(Eigen::Vector4d(450, 445, 320, 240));
  }
  static double maxAngle(const PinholeCamera<double>&) { return 1.2; }
};

template <>
struct ModelCase<UnifiedCamera<double>> {
  static UnifiedCamera<double> make() {
    UnifiedCamera<double>::VecN p;
    p << 450, 440, 320, 240, 0.6;
    return UnifiedCamera<double>(p);
  }
  // Valid up to acos(−(1 − α)/α) = 131.8°.
  static double maxAngle(const UnifiedCamera<double>&) { return 2.2; }
};

template <>
struct ModelCase<ExtendedUnifiedCamera<double>> {
  static ExtendedUnifiedCamera<double> make() {
    ExtendedUnifiedCamera<double>::VecN p;
    p << 500, 490, 320, 240, 0.6, 1.1;
    return ExtendedUnifiedCamera<double>(p);
  }
  // Valid up to about 133°.
  static double maxAngle(const ExtendedUnifiedCamera<double>&) { return 2.2; }
};

template <>
struct ModelCase<DoubleSphereCamera<double>> {
  static DoubleSphereCamera<double> make() {
    DoubleSphereCamera<double>::VecN p;
    p << 400, 395, 320, 240, -0.2, 0.6;
    return DoubleSphereCamera<double>(p);
  }
  // Valid up to about 122°.
  static double maxAngle(const DoubleSphereCamera<double>&) { return 2.05; }
};

template <>
struct ModelCase<KannalaBrandtCamera4<double>> {
  static KannalaBrandtCamera4<double> make() {
    KannalaBrandtCamera4<double>::VecN p;
    p << 380, 378, 320, 240, 0.02, -0.01, 0.003, -0.0005;
    return KannalaBrandtCamera4<double>(p);
  }
  static double maxAngle(const KannalaBrandtCamera4<double>&) { return 1.6; }
};

template <>
struct ModelCase<KannalaBrandtCamera18<double>> {
  static KannalaBrandtCamera18<double> make() {
    KannalaBrandtCamera18<double>::VecN p;
    p << 380, 378, 320, 240,          // fx, fy, cx, cy
        0.01, -0.005, 0.001, 0.0002,  // k1..k4
        0.01, 0.002, 0.001,           // l1..l3
        0.005, 0.001, 0.0005,         // m1..m3
        0.3, -0.2, 0.1, 0.05,         // i1..i4
        0.2, 0.1, -0.1, 0.05;         // j1..j4
    return KannalaBrandtCamera18<double>(p);
  }
  // The model ends at π/2.
  static double maxAngle(const KannalaBrandtCamera18<double>&) { return 1.55; }
};

template <>
struct ModelCase<PinholeRadtan8Camera<double>> {
  // Barrel distortion that folds back at a normalised radius of about 1.03, inside the search
  // bound of the image corners, so that the model has a radius limit.
  static PinholeRadtan8Camera<double> make() {
    PinholeRadtan8Camera<double>::VecN p;
    p << 700, 698, 367.2, 248.4, -0.35, 0.02, 0.0002, 0.00002, 0.001, 0.01, 0.001, 0.0001;
    PinholeRadtan8Camera<double> model(p);
    model.setRpmax(model.computeRpmax());
    return model;
  }
  // Up to the maximum valid radius.
  static double maxAngle(const PinholeRadtan8Camera<double>& model) {
    return std::atan(0.999 * model.getRpmax());
  }
};

// A point at `angle` from the optical axis, azimuth `azimuth`, distance `range`.
inline Eigen::Vector4d pointAt(double angle, double azimuth, double range) {
  return Eigen::Vector4d(range * std::sin(angle) * std::cos(azimuth),
                         range * std::sin(angle) * std::sin(azimuth), range * std::cos(angle), 1);
}

template <class Model>
std::vector<Eigen::Vector4d> randomPoints(const Model& model, int count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> angle(0, ModelCase<Model>::maxAngle(model));
  std::uniform_real_distribution<double> azimuth(-kPi, kPi);
  std::uniform_real_distribution<double> range(0.3, 5.0);
  std::vector<Eigen::Vector4d> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(pointAt(angle(generator), azimuth(generator), range(generator)));
  }
  return points;
}

using AllModels =
    ::testing::Types<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                     KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>,
                     UnifiedCamera<double>, PinholeCamera<double>, PinholeRadtan8Camera<double>>;

}  // namespace testing_support
}  // namespace rigcal

#endif
