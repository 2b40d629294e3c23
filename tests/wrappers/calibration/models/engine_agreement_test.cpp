// The calibration tool's models against the engine's camera models of the same kinds: both must
// map points to the same pixels and pixels to the same rays.
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "wrappers/calibration/models/any_camera_model.h"

namespace rigcal {
namespace {

const double kPi = 3.14159265358979323846;

// One camera kind set up for both implementations. The engine camera is created later from kind
// and coefficients, while model already contains the same numbers, so the two must be filled from
// one source.
struct AgreementCase {
  const char* what;
  tracker::CameraModelKind kind;
  std::vector<double> coefficients;
  AnyCameraModel model;
  // Largest angle of the test points from the optical axis.
  double maxAngle;
};

// Puts the four intrinsics first and the coefficients after them. The vector is not zeroed, so the
// number of coefficients must be exactly Model::N − 4: none for the pinhole, 8 for
// radial-tangential, 4 or 18 for Kannala-Brandt.
template <class Model>
AnyCameraModel modelOf(const std::vector<double>& intrinsics,
                       const std::vector<double>& coefficients) {
  typename Model::VecN p;
  for (int i = 0; i < 4; ++i) p[i] = intrinsics[i];
  for (std::size_t i = 0; i < coefficients.size(); ++i) p[4 + i] = coefficients[i];
  return AnyCameraModel(Model(p));
}

std::vector<AgreementCase> agreementCases(const std::vector<double>& k) {
  const std::vector<double> radtan = {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05,
                                      0.01,        0.05,       0.01,       0.001};
  const std::vector<double> kb4 = {0.02, -0.01, 0.003, -0.0005};
  const std::vector<double> kb18 = {0.01,   -0.005, 0.001, 0.0002, 0.01, 0.002, 0.001, 0.005, 0.001,
                                    0.0005, 0.3,    -0.2,  0.1,    0.05, 0.2,   0.1,   -0.1,  0.05};
  // Both Kannala-Brandt rows use the same engine kind and differ in the number of coefficients, 4
  // or 18. The radial-tangential points stop at 0.7 rad, about 40°, while the Kannala-Brandt
  // points go to 1.5 rad, just short of a right angle.
  return {
      {"pinhole",
       tracker::CameraModelKind::PINHOLE,
       {},
       modelOf<PinholeCamera<double>>(k, {}),
       1.0},
      {"pinhole-radtan8", tracker::CameraModelKind::BROWN_CONRADY, radtan,
       modelOf<PinholeRadtan8Camera<double>>(k, radtan), 0.7},
      {"kb4", tracker::CameraModelKind::KANNALA_BRANDT, kb4,
       modelOf<KannalaBrandtCamera4<double>>(k, kb4), 1.5},
      {"kb18", tracker::CameraModelKind::KANNALA_BRANDT, kb18,
       modelOf<KannalaBrandtCamera18<double>>(k, kb18), 1.5},
  };
}

TEST(EngineAgreement, SameIntrinsicsGiveTheSamePixelsAndRays) {
  const std::vector<double> intrinsics = {458.654, 457.296, 367.215, 248.375};
  for (const AgreementCase& c : agreementCases(intrinsics)) {
    SCOPED_TRACE(c.what);
    tracker::CameraDescription description;
    description.focalLengthX = intrinsics[0];
    description.focalLengthY = intrinsics[1];
    description.principalPointX = intrinsics[2];
    description.principalPointY = intrinsics[3];
    description.kind = c.kind;
    description.distortionCoefficients = c.coefficients;
    const std::unique_ptr<tracker::Camera> engine = tracker::createCamera(description, 752, 480);

    // Seeded anew for each case, so a case draws the same points whatever ran before it.
    std::mt19937 generator(29);
    std::uniform_real_distribution<double> angle(0, c.maxAngle), azimuth(-kPi, kPi), range(0.5, 4);
    double worstPixel = 0, worstRay = 0;
    for (int i = 0; i < 2000; ++i) {
      const double a = angle(generator), b = azimuth(generator), r = range(generator);
      // Spherical to Cartesian coordinates: a is the angle from the optical axis, b the azimuth
      // around it and r the distance.
      const Eigen::Vector3d point(r * std::sin(a) * std::cos(b), r * std::sin(a) * std::sin(b),
                                  r * std::cos(a));
      Eigen::Vector2d expected;
      ASSERT_TRUE(engine->rayToPixel(point, expected)) << point.transpose();
      // The lambda returns a pixel, so it cannot contain an ASSERT, which returns without a value;
      // a refused point is reported by EXPECT instead.
      const Eigen::Vector2d pixel = c.model.visit([&](const auto& model) {
        Eigen::Vector2d projected;
        EXPECT_TRUE(model.project(point.homogeneous(), projected)) << point.transpose();
        return projected;
      });
      worstPixel = std::max(worstPixel, (pixel - expected).norm());

      Eigen::Vector3d expectedRay;
      // Both sides unproject the engine's pixel, so a difference in projection does not leak into
      // the ray comparison.
      ASSERT_TRUE(engine->pixelToRay(expected, expectedRay)) << expected.transpose();
      const Eigen::Vector3d ray = c.model.visit([&](const auto& model) {
        Eigen::Vector3d direction;
        EXPECT_TRUE(model.unproject(expected, direction)) << expected.transpose();
        return direction;
      });
      // The arctangent form needs no unit vectors and still resolves angles far below the 1e-7
      // limit.
      worstRay =
          std::max(worstRay, std::atan2(ray.cross(expectedRay).norm(), ray.dot(expectedRay)));
    }
    // Only the largest difference of the 2000 points is checked, which gives one message per case
    // instead of thousands.
    EXPECT_LT(worstPixel, 1e-9);
    EXPECT_LT(worstRay, 1e-7);
    std::printf("%s: largest pixel difference %.3g px, largest ray difference %.3g rad\n", c.what,
                worstPixel, worstRay);
  }
}

}  // namespace
}  // namespace rigcal
