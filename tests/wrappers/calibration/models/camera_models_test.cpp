/*
 * Checks projection, unprojection, Jacobians, batch projection and parameter updates of the
 * calibration camera models. The typed tests run one set of checks over the model types in
 * AllModels, taking parameters and the largest usable angle from ModelCase so that sampled points
 * stay inside the region of the model. The untyped tests pin single models to values worked out by
 * hand: region edges, special parameter choices, refused pixels, clamped increments and the radius
 * limit of the radial-tangential model. Points are homogeneous 4-vectors, and project and
 * unproject report by their return value whether the output may be used.
 */
#include <cmath>
#include <initializer_list>
#include <random>
#include <type_traits>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/wrappers/calibration/model_cases.h"
#include "wrappers/calibration/models/any_camera_model.h"

namespace rigcal {
namespace {

using testing_support::kPi;
using testing_support::ModelCase;
using testing_support::pointAt;
using testing_support::randomPoints;

// Neither vector has to be normalised, because the cross norm and the dot product both scale with
// |a||b|. The arccosine of a normalised dot product would be too coarse here: next to 1 the
// smallest angle it can return besides 0 is about 1.5e-8, already above the 1e-8 the round trip
// test allows.
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// The model is built with the fixture object, before SetUp runs, and is const, so a test that
// needs other parameters constructs a new model. Tests reach it as this->model because the base
// class depends on the type parameter.
template <class Model>
class CameraModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests skip or avoid points beyond this angle, so a tiny region would let them pass while
    // covering almost nothing. A fatal failure in SetUp keeps the test body from running.
    ASSERT_GT(ModelCase<Model>::maxAngle(model), 0.5) << "a test case with hardly any region";
  }

  const Model model = ModelCase<Model>::make();
};

TYPED_TEST_SUITE(CameraModelTest, testing_support::AllModels);

TYPED_TEST(CameraModelTest, UnprojectingAProjectionGivesThePointsDirection) {
  // Points at the largest tested angle too, not only random ones.
  std::vector<Eigen::Vector4d> points = randomPoints(this->model, 1000, 1);
  const double maxAngle = ModelCase<TypeParam>::maxAngle(this->model);
  // Steps of 0.1 rad from −π give 63 points around the rim of the tested region.
  for (double azimuth = -kPi; azimuth < kPi; azimuth += 0.1) {
    points.push_back(pointAt(maxAngle, azimuth, 1.0));
  }
  for (const Eigen::Vector4d& p : points) {
    Eigen::Vector2d pixel;
    ASSERT_TRUE(this->model.project(p, pixel)) << p.transpose();
    Eigen::Vector3d direction;
    ASSERT_TRUE(this->model.unproject(pixel, direction)) << p.transpose();
    EXPECT_NEAR(direction.norm(), 1.0, 1e-12);
    // Projection loses the distance along the ray, so only the angle between the two vectors can
    // be compared, not the points themselves.
    EXPECT_LT(angleBetween(direction, p.head<3>()), 1e-8) << p.transpose();
  }
}

// The reverse round trip, starting from pixels. The grid has 85 columns and 69 rows, 5865 pixels,
// and reaches 100 pixels beyond a 640 x 480 area on each side, so that pixels without a ray can
// occur as well.
TYPED_TEST(CameraModelTest, ProjectingAnUnprojectedPixelGivesThePixel) {
  const double maxAngle = ModelCase<TypeParam>::maxAngle(this->model);
  int tested = 0;
  for (double u = -100; u <= 740; u += 10) {
    for (double v = -100; v <= 580; v += 10) {
      const Eigen::Vector2d pixel(u, v);
      Eigen::Vector3d direction;
      if (!this->model.unproject(pixel, direction)) continue;
      // The direction may lie beyond the angle up to which the test case vouches for the model,
      // where projecting it back need not succeed.
      if (std::acos(direction.normalized().z()) > maxAngle) continue;
      Eigen::Vector2d back;
      ASSERT_TRUE(this->model.project(direction.homogeneous(), back)) << pixel.transpose();
      EXPECT_LT((back - pixel).norm(), 1e-6) << pixel.transpose();
      ++tested;
    }
  }
  // Both skips above are silent, so this count is what shows that enough of the 5865 grid pixels
  // were really compared.
  EXPECT_GT(tested, 1000);
}

TYPED_TEST(CameraModelTest, JacobiansAreTheDerivativesOfTheProjection) {
  using Model = TypeParam;
  for (const Eigen::Vector4d& p : randomPoints(this->model, 200, 2)) {
    // Within 0.01 rad of the axis, rounding of the generic Kannala-Brandt model's angle
    // acos(√(1 − s²)) (about 1e-16 / s) outweighs what central differences can resolve.
    if (p.head<2>().norm() < 0.01 * p.head<3>().norm()) continue;
    Eigen::Vector2d pixel;
    typename Model::Mat24 dPoint;
    typename Model::Mat2N dParam;
    ASSERT_TRUE(this->model.project(p, pixel, &dPoint, &dParam));
    Eigen::Vector2d plain;
    this->model.project(p, plain);
    // Compared exactly: asking for the Jacobians must not change the arithmetic that yields the
    // pixel.
    EXPECT_EQ(pixel, plain);

    // The point is homogeneous, so its Jacobian has four columns and w is perturbed like the other
    // coordinates.
    for (int k = 0; k < 4; ++k) {
      // A step relative to the distance from the optical axis, where the models bend most, keeps
      // the truncation error at about 1e-8 relative.
      const double h = 1e-4 * p.head<2>().norm();
      Eigen::Vector4d plus = p, minus = p;
      plus[k] += h;
      minus[k] -= h;
      Eigen::Vector2d up, down;
      this->model.project(plus, up);
      this->model.project(minus, down);
      const Eigen::Vector2d numeric = (up - down) / (2 * h);
      // The relative part scales with the column, and the absolute 1e-6 lets a column that is zero
      // or nearly zero pass despite rounding in the differences.
      EXPECT_LE((dPoint.col(k) - numeric).norm(), 1e-6 * dPoint.col(k).norm() + 1e-6)
          << "point column " << k << " at " << p.transpose();
    }
    for (int k = 0; k < Model::N; ++k) {
      // The step follows the size of the parameter but never drops below 1e-6: a focal length of
      // 400 moves by 4e-4, a coefficient of 0.01 by 1e-6. A purely relative step would be zero for
      // a zero coefficient and divide by zero below.
      const double h = 1e-6 * std::max(1.0, std::abs(this->model.getParam()[k]));
      typename Model::VecN plus = this->model.getParam(), minus = plus;
      plus[k] += h;
      minus[k] -= h;
      Eigen::Vector2d up, down;
      Model(plus).project(p, up);
      Model(minus).project(p, down);
      const Eigen::Vector2d numeric = (up - down) / (2 * h);
      EXPECT_LE((dParam.col(k) - numeric).norm(), 1e-6 * dParam.col(k).norm() + 1e-6)
          << "parameter column " << k << " at " << p.transpose();
    }
  }
}

// The batch call has to agree with single calls to project on the transformed points, both in the
// valid flags and in the pixels.
TYPED_TEST(CameraModelTest, BatchProjectionProjectsEveryPointUnderTheTransform) {
  const std::vector<Eigen::Vector4d> random = randomPoints(this->model, 50, 3);
  Vec4dList points(random.begin(), random.end());
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(0.01, -0.02, 0.03);
  // A point that the transform puts behind the camera on its axis: no model projects it.
  points.push_back(T.inverse() * Eigen::Vector4d(0, 0, -1, 1));

  // The output lists start with wrong lengths (3, 2 and 0) and with filler values, so the call has
  // to bring them to the number of points and overwrite the flags itself.
  Vec2dList proj(3, Eigen::Vector2d(-7, -7));
  std::vector<bool> valid(2, true);
  Vec2dList angles;
  this->model.projectPointsWithAngles(points, T, proj, valid, angles);
  ASSERT_EQ(proj.size(), points.size());
  ASSERT_EQ(valid.size(), points.size());
  ASSERT_EQ(angles.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector4d p = T * points[i];
    Eigen::Vector2d pixel(-7, -7);
    const bool expected = this->model.project(p, pixel);
    EXPECT_EQ(valid[i], expected) << i;
    // For a refused point only the flag is compared; its pixel entry carries no result.
    if (expected) {
      EXPECT_EQ(proj[i], pixel) << i;
    }
    // The angles are expected for refused points too. The first is measured from the optical axis.
    // The second is atan2(x, y) with x first, so it counts from the +y axis: a point (1, 0, 1)
    // gives (π/4, π/2).
    EXPECT_EQ(angles[i],
              Eigen::Vector2d(std::atan2(p.head<2>().norm(), p.z()), std::atan2(p.x(), p.y())));
  }
  // Makes sure the refused branch was really taken, by the point appended last.
  EXPECT_FALSE(valid.back());

  Vec2dList plainProj;
  std::vector<bool> plainValid;
  this->model.projectPoints(points, T, plainProj, plainValid);
  EXPECT_EQ(plainValid, valid);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (valid[i]) {
      EXPECT_EQ(plainProj[i], proj[i]);
    }
  }
}

TYPED_TEST(CameraModelTest, MissingJacobianOutputStopsTheProcess) {
  // This style runs the test binary again for the dying statement instead of carrying on in a bare
  // fork, which matters once other threads exist in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Eigen::Vector2d pixel;
  typename TypeParam::Mat24 dPoint;
  typename TypeParam::Mat2N dParam;
  const Eigen::Vector4d p(0.1, 0.2, 1, 1);
  // The Jacobians can be requested together or not at all. With one pointer missing, the assertion
  // must name that pointer; the backslashes keep the parentheses literal in the expected pattern.
  EXPECT_DEATH(this->model.project(p, pixel, nullptr, &dParam),
               "Assertion \\(d_proj_d_p3d\\) failed in ");
  EXPECT_DEATH(this->model.project(p, pixel, &dPoint, nullptr),
               "Assertion \\(d_proj_d_param\\) failed in ");
}

// Validity at the edges of each model's region.
struct ValidityCase {
  const char* what;
  AnyCameraModel model;
  Eigen::Vector4d point;
  bool valid;
};

// Values fill the parameter vector from the front and the rest stays zero, so four values give a
// model without distortion. The list must not be longer than Model::N. rpmax has an effect for the
// radial-tangential model only.
template <class Model>
AnyCameraModel withParameters(std::initializer_list<double> values, double rpmax = 0) {
  typename Model::VecN p = Model::VecN::Zero();
  int i = 0;
  for (double value : values) p[i++] = value;
  // The branch is chosen at compile time, so the other models need no constructor that takes a
  // radius limit.
  if constexpr (std::is_same<Model, PinholeRadtan8Camera<double>>::value) {
    return AnyCameraModel(Model(p, rpmax));
  } else {
    return AnyCameraModel(Model(p));
  }
}

TEST(CameraModelValidity, EdgesOfTheValidRegions) {
  using Pinhole = PinholeCamera<double>;
  using Ucm = UnifiedCamera<double>;
  using Eucm = ExtendedUnifiedCamera<double>;
  using Kb4 = KannalaBrandtCamera4<double>;
  using Kb18 = KannalaBrandtCamera18<double>;
  using Radtan = PinholeRadtan8Camera<double>;
  // The rows come mostly in pairs that straddle an edge. For the unified model with α = 0.5 the
  // denominator α|p| + (1 − α)z is 0.5·√1.0001 − 0.5 > 0 just off the negative axis and 0 on it;
  // with α = 0 it is z alone, so z = 0 is refused. Limits are inclusive: z = 1e-5 passes for the
  // pinhole, and (0.4, 0.3, 1) has radius 0.5, exactly r_max, and passes.
  const std::vector<ValidityCase> cases = {
      {"pinhole at z = 1e-5", withParameters<Pinhole>({400, 400, 320, 240}),
       Eigen::Vector4d(0, 0, 1e-5, 1), true},
      {"pinhole at z = 0.99e-5", withParameters<Pinhole>({400, 400, 320, 240}),
       Eigen::Vector4d(0, 0, 0.99e-5, 1), false},
      {"ucm α 0.5 behind", withParameters<Ucm>({400, 400, 320, 240, 0.5}),
       Eigen::Vector4d(0.01, 0, -1, 1), true},
      {"ucm α 0.5 negative axis", withParameters<Ucm>({400, 400, 320, 240, 0.5}),
       Eigen::Vector4d(0, 0, -1, 1), false},
      {"ucm α 0 in front", withParameters<Ucm>({400, 400, 320, 240, 0}),
       Eigen::Vector4d(3, 0, 1e-3, 1), true},
      {"ucm α 0 at z = 0", withParameters<Ucm>({400, 400, 320, 240, 0}),
       Eigen::Vector4d(3, 0, 0, 1), false},
      {"eucm α 0.5 behind", withParameters<Eucm>({400, 400, 320, 240, 0.5, 1.3}),
       Eigen::Vector4d(0, 0.01, -1, 1), true},
      {"eucm α 0.5 negative axis", withParameters<Eucm>({400, 400, 320, 240, 0.5, 1.3}),
       Eigen::Vector4d(0, 0, -2, 1), false},
      {"eucm α 0 at z = 0", withParameters<Eucm>({400, 400, 320, 240, 0, 1.3}),
       Eigen::Vector4d(0, 3, 0, 1), false},
      {"kb4 behind, off the axis", withParameters<Kb4>({400, 400, 320, 240, 0, 0, 0, 0}),
       Eigen::Vector4d(1, 0, -1, 1), true},
      {"kb4 behind, on the axis", withParameters<Kb4>({400, 400, 320, 240, 0, 0, 0, 0}),
       Eigen::Vector4d(0, 0, -1, 1), false},
      {"kb18 at z = 0", withParameters<Kb18>({400, 400, 320, 240}), Eigen::Vector4d(1, 0, 0, 1),
       false},
      {"kb18 just in front", withParameters<Kb18>({400, 400, 320, 240}),
       Eigen::Vector4d(1, 0, 1e-5, 1), true},
      {"kb18 nearer than 1e-5", withParameters<Kb18>({400, 400, 320, 240}),
       Eigen::Vector4d(1e-7, 0, 0.5e-5, 1), false},
      {"radtan without limit", withParameters<Radtan>({400, 400, 320, 240}),
       Eigen::Vector4d(6, 0, 1, 1), true},
      {"radtan beyond r_max 0.5", withParameters<Radtan>({400, 400, 320, 240}, 0.5),
       Eigen::Vector4d(0.6, 0, 1, 1), false},
      {"radtan within r_max 0.5", withParameters<Radtan>({400, 400, 320, 240}, 0.5),
       Eigen::Vector4d(0.4, 0.3, 1, 1), true},
      {"radtan at z = 0.99e-5", withParameters<Radtan>({400, 400, 320, 240}),
       Eigen::Vector4d(0, 0, 0.99e-5, 1), false},
  };
  for (const ValidityCase& c : cases) {
    const bool valid = c.model.visit([&](const auto& model) {
      Eigen::Vector2d pixel;
      return model.project(c.point, pixel);
    });
    // A non-fatal check, so one wrong row does not hide the rows after it; the name of the case
    // tells which one failed.
    EXPECT_EQ(valid, c.valid) << c.what;
  }
}

// With α = 0, and ξ = 0 for the double sphere, the denominators of these models shrink to z, which
// is the pinhole. β then no longer matters, so the extended model gets 2 to show that. The point
// (0.3, −0.2, 1.5) lands at 400 · 0.2 + 320 = 400 and 240 − 390 · 0.2 / 1.5 = 188.
TEST(CameraModelValidity, ReducedModelsProjectLikeThePinhole) {
  const PinholeCamera<double> pinhole(Eigen::Vector4d(400, 390, 320, 240));
  AnyCameraModel ucm = withParameters<UnifiedCamera<double>>({400, 390, 320, 240, 0});
  AnyCameraModel eucm = withParameters<ExtendedUnifiedCamera<double>>({400, 390, 320, 240, 0, 2});
  AnyCameraModel ds = withParameters<DoubleSphereCamera<double>>({400, 390, 320, 240, 0, 0});
  for (const Eigen::Vector4d& p :
       {Eigen::Vector4d(0.3, -0.2, 1.5, 1), Eigen::Vector4d(-2, 1, 3, 1)}) {
    Eigen::Vector2d expected;
    ASSERT_TRUE(pinhole.project(p, expected));
    for (const AnyCameraModel* model : {&ucm, &eucm, &ds}) {
      model->visit([&](const auto& m) {
        Eigen::Vector2d pixel;
        EXPECT_TRUE(m.project(p, pixel)) << m.getName();
        EXPECT_LT((pixel - expected).norm(), 1e-12) << m.getName();
      });
    }
  }
}

// With zero coefficients the image radius is f·θ. The point (1, 0, −1) has θ = atan2(1, −1) =
// 3π/4, so it lands at x = 320 + 942.48 = 1262.48, far outside a normal image but still valid for
// this model.
TEST(CameraModelValidity, KannalaBrandtPointBehindTheCamera) {
  const KannalaBrandtCamera4<double> kb4 = std::get<KannalaBrandtCamera4<double>>(
      withParameters<KannalaBrandtCamera4<double>>({400, 400, 320, 240, 0, 0, 0, 0}).variant);
  Eigen::Vector2d pixel;
  ASSERT_TRUE(kb4.project(Eigen::Vector4d(1, 0, -1, 1), pixel));
  // θ = 3π/4 along +x.
  EXPECT_NEAR(pixel.x(), 320 + 400 * 3 * kPi / 4, 1e-9);
  EXPECT_NEAR(pixel.y(), 240, 1e-12);
}

TEST(CameraModelValidity, GenericKannalaBrandtWithoutDistortionIsEquidistant) {
  KannalaBrandtCamera18<double>::VecN p = KannalaBrandtCamera18<double>::VecN::Zero();
  p.head<4>() << 400, 390, 320, 240;
  const KannalaBrandtCamera18<double> kb18(p);
  // The second point is about 1.35 rad off the axis, near the edge of the region. The third is
  // only 1e-8 off it, where the azimuth comes from almost vanishing coordinates.
  for (const Eigen::Vector3d& point :
       {Eigen::Vector3d(0.3, -0.4, 1), Eigen::Vector3d(-2, 1, 0.5), Eigen::Vector3d(0, 1e-8, 1)}) {
    const double theta = std::atan2(point.head<2>().norm(), point.z());
    const double phi = std::atan2(point.y(), point.x());
    Eigen::Vector2d pixel;
    ASSERT_TRUE(kb18.project(point.homogeneous(), pixel));
    EXPECT_LT((pixel - Eigen::Vector2d(400 * theta * std::cos(phi) + 320,
                                       390 * theta * std::sin(phi) + 240))
                  .norm(),
              1e-9)
        << point.transpose();
  }
  // Behind the camera: invalid, and no pixel written, also in a batch.
  Eigen::Vector2d pixel(-1, -2);
  EXPECT_FALSE(kb18.project(Eigen::Vector4d(1, 0, -1, 1), pixel));
  EXPECT_EQ(pixel, Eigen::Vector2d(-1, -2));
  Vec2dList proj = {Eigen::Vector2d(5, 6), Eigen::Vector2d(7, 8)};
  std::vector<bool> valid;
  // The first point lies on the axis and maps to the principal point. The second is behind the
  // camera, so its entry must keep the (7, 8) set beforehand, while the empty flag list is filled
  // for both.
  kb18.projectPoints({Eigen::Vector4d(0, 0, 1, 1), Eigen::Vector4d(0.5, 0, -1, 1)},
                     Eigen::Matrix4d::Identity(), proj, valid);
  EXPECT_EQ(valid, std::vector<bool>({true, false}));
  EXPECT_EQ(proj[0], Eigen::Vector2d(320, 240));
  EXPECT_EQ(proj[1], Eigen::Vector2d(7, 8));
}

TEST(UnifiedCameraUnprojection, PixelsOutsideTheValidRegionAreRefused) {
  // α = 0.75: the image of the valid region ends at r² = 1/(2α − 1) = 2 of the unscaled
  // normalised coordinates. Testing the scaled r² (r² (1 − α)² < 2 up to r² = 32) would let the
  // pixels between through as NaN directions.
  UnifiedCamera<double>::VecN p;
  // With focal length 100 and the centre at 0, a pixel at 100·r has normalised radius r.
  p << 100, 100, 0, 0, 0.75;
  const UnifiedCamera<double> ucm(p);
  Eigen::Vector3d direction;
  // From the edge itself outwards. The last value is the telling one: 5.6² = 31.36, and scaled by
  // (1 − α)² = 1/16 it is 1.96, which a test of the scaled radius would accept.
  for (double r : {std::sqrt(2.0), 1.5, 2.0, 4.0, 5.6}) {
    EXPECT_FALSE(ucm.unproject(Eigen::Vector2d(100 * r, 0), direction)) << r;
  }
  // The last radius is just inside the edge, 1.4² = 1.96 < 2. The pixels now lie along y, so both
  // image axes are used in this test.
  for (double r : {0.0, 0.5, 1.0, 1.4}) {
    ASSERT_TRUE(ucm.unproject(Eigen::Vector2d(0, 100 * r), direction)) << r;
    EXPECT_TRUE(direction.allFinite());
    Eigen::Vector2d back;
    ASSERT_TRUE(ucm.project(direction.homogeneous(), back));
    EXPECT_LT((back - Eigen::Vector2d(0, 100 * r)).norm(), 1e-9);
  }
}

TEST(RadtanUnprojection, PixelsBeyondTheImageOfTheValidRegionAreRefused) {
  // The distorted radius of this model peaks near 0.67 (at r ≈ 1.03): a pixel further out has no
  // undistorted point, and the iteration's last point would project to another pixel.
  const PinholeRadtan8Camera<double> model = ModelCase<PinholeRadtan8Camera<double>>::make();
  const Eigen::Vector2d center(model.getParam()[2], model.getParam()[3]);
  Eigen::Vector3d direction;
  // The factor 700 turns a distorted radius into pixels. The peak near 0.67 is about 469 pixels
  // from the centre, so 0.75 (525 pixels) is already past it, while 0.6 (420 pixels) below still
  // has an undistorted point.
  for (double radius : {0.75, 0.9, 1.2}) {
    EXPECT_FALSE(model.unproject(center + Eigen::Vector2d(700 * radius, 0), direction)) << radius;
  }
  ASSERT_TRUE(model.unproject(center + Eigen::Vector2d(700 * 0.6, 0), direction));
  Eigen::Vector2d back;
  ASSERT_TRUE(model.project(direction.homogeneous(), back));
  EXPECT_LT((back - center - Eigen::Vector2d(700 * 0.6, 0)).norm(), 1e-6);
}

TEST(GenericKannalaBrandtUnprojection, WideAnglePixels) {
  // Equidistant: a pixel θ fx from the centre is the ray at θ. Beyond θ ≈ 1 the distorted point
  // lies off the unit disc and the iteration runs on the polar angles.
  KannalaBrandtCamera18<double>::VecN p = KannalaBrandtCamera18<double>::VecN::Zero();
  p.head<4>() << 300, 300, 320, 240;
  const KannalaBrandtCamera18<double> model(p);
  // The values close in on θ = 1 from both sides, where the iteration changes its form, and end
  // just short of π/2 ≈ 1.5708.
  for (double theta : {0.5, 0.99, 1.0, 1.2, 1.5, 1.57}) {
    Eigen::Vector3d direction;
    // An azimuth of 2 rad points left of the centre and to larger y, so a swapped axis or a lost
    // sign would show in the recovered angle.
    const Eigen::Vector2d pixel(320 + 300 * theta * std::cos(2.0),
                                240 + 300 * theta * std::sin(2.0));
    ASSERT_TRUE(model.unproject(pixel, direction)) << theta;
    EXPECT_NEAR(std::acos(direction.z()), theta, 1e-9) << theta;
    EXPECT_NEAR(std::atan2(direction.y(), direction.x()), 2.0, 1e-9) << theta;
  }
  // Past π/2 the model has no image.
  Eigen::Vector3d direction;
  EXPECT_FALSE(model.unproject(Eigen::Vector2d(320 + 300 * 1.7, 240), direction));
}

// Each model is first set from pinhole values, which also fixes its starting distortion, and then
// moved by increments that overshoot its limits. An increment is added first and clamped
// afterwards.
TEST(CameraModelUpdate, InitialisationAndIncrementLimits) {
  KannalaBrandtCamera18<double> kb18;
  kb18.initFromPinhole(400, 401, 320, 240);
  EXPECT_EQ(kb18.getParam().head<4>(), Eigen::Vector4d(400, 401, 320, 240));
  EXPECT_EQ(kb18.getParam().tail<18>(), (Eigen::Matrix<double, 18, 1>::Constant(0.01)));

  ExtendedUnifiedCamera<double> eucm;
  eucm.initFromPinhole(400, 401, 320, 240);
  EXPECT_EQ(eucm.getParam(),
            (ExtendedUnifiedCamera<double>::VecN() << 400, 401, 320, 240, 0.5, 1).finished());
  // β −0.2 is raised to 1e-5; α is clamped into [0, 1].
  eucm.addIncrement((ExtendedUnifiedCamera<double>::VecN() << 1, 0, 0, 0, 0.7, -1.2).finished());
  EXPECT_EQ(eucm.getParam(),
            (ExtendedUnifiedCamera<double>::VecN() << 401, 401, 320, 240, 1, 1e-5).finished());

  DoubleSphereCamera<double> ds;
  ds.initFromPinhole(400, 401, 320, 240);
  EXPECT_EQ(ds.getParam().tail<2>(), Eigen::Vector2d(0, 0.5));
  // ξ goes from 0 to 1.3 and is cut to 1; α goes from 0.5 to −0.1 and is raised to 0.
  ds.addIncrement((DoubleSphereCamera<double>::VecN() << 0, 0, 0, 0, 1.3, -0.6).finished());
  EXPECT_EQ(ds.getParam().tail<2>(), Eigen::Vector2d(1, 0));
  // The next step starts from the clamped values: α becomes 0 + 0.25 = 0.25, not −0.1 + 0.25 =
  // 0.15. ξ reaches 1 − 2.5 = −1.5 and stops at −1.
  ds.addIncrement((DoubleSphereCamera<double>::VecN() << 0, 0, 0, 0, -2.5, 0.25).finished());
  EXPECT_EQ(ds.getParam().tail<2>(), Eigen::Vector2d(-1, 0.25));

  UnifiedCamera<double> ucm;
  ucm.initFromPinhole(400, 401, 320, 240);
  EXPECT_EQ(ucm.getParam()[4], 0.5);
  ucm.addIncrement((UnifiedCamera<double>::VecN() << 0, 0, 0, 0, 0.75).finished());
  EXPECT_EQ(ucm.getParam()[4], 1.0);

  // Models without limits only add.
  KannalaBrandtCamera4<double> kb4;
  kb4.initFromPinhole(400, 401, 320, 240);
  kb4.addIncrement((KannalaBrandtCamera4<double>::VecN() << 0, 0, 0, 0, 5, -5, 0.5, 0).finished());
  EXPECT_EQ(kb4.getParam().tail<4>(), Eigen::Vector4d(5, -5, 0.5, 0));

  // The radial-tangential model starts without a radius limit and recomputes it on every update.
  PinholeRadtan8Camera<double> radtan;
  radtan.initFromPinhole(700, 698, 367, 248);
  EXPECT_EQ(radtan.getRpmax(), 0);
  PinholeRadtan8Camera<double>::VecN increment = PinholeRadtan8Camera<double>::VecN::Zero();
  // Entry 4 is the first one after the four intrinsics. A negative value there bends the radius
  // back at some point, so a limit must appear.
  increment[4] = -0.35;
  radtan.addIncrement(increment);
  EXPECT_GT(radtan.getRpmax(), 0);
  EXPECT_EQ(radtan.getRpmax(), radtan.computeRpmax());
  // Initialising again must clear the limit together with the distortion it was computed from.
  radtan.initFromPinhole(700, 698, 367, 248);
  EXPECT_EQ(radtan.getRpmax(), 0);
  EXPECT_EQ(radtan.getParam().tail<8>(), (Eigen::Matrix<double, 8, 1>::Zero()));
}

TEST(RadtanRadiusLimit, FollowsTheDistortion) {
  PinholeRadtan8Camera<double>::VecN p = PinholeRadtan8Camera<double>::VecN::Zero();
  p.head<4>() << 580, 580, 320, 240;
  // Without distortion the radius grows without bound: no limit.
  EXPECT_EQ(PinholeRadtan8Camera<double>(p).computeRpmax(), 0);
  // Barrel distortion r (1 − 0.3 r²) folds back at r = √(1/0.9); the image corners lie just
  // inside the fold, so the search finds it.
  p[4] = -0.3;
  // The preset limit of 0.123 is far below the expected result, so a search that respected it
  // would be noticed.
  const PinholeRadtan8Camera<double> barrel(p, 0.123);
  // The derivative 1 − 0.9 r² vanishes at r = √(1/0.9) ≈ 1.054. The computed limit is about 85 %
  // of that, near 0.896, and is an undistorted radius.
  const double fold = std::sqrt(1 / 0.9);
  const double rpmax = barrel.computeRpmax();
  EXPECT_NEAR(rpmax, 0.85 * fold, 0.01);
  // The error may lie on one side only: a limit that is slightly too small is accepted, one above
  // 0.85 of the fold is not.
  EXPECT_LE(rpmax, 0.85 * fold + 1e-6);
  // The model's own limit neither limits the search nor changes.
  EXPECT_EQ(barrel.getRpmax(), 0.123);
  // Corners far from the fold: the distortion keeps growing across the image, no limit.
  p.head<4>() << 2000, 2000, 320, 240;
  // With focal length 2000 the pixel (0, 0) is at radius √(0.16² + 0.12²) = 0.2, well below the
  // fold.
  EXPECT_EQ(PinholeRadtan8Camera<double>(p).computeRpmax(), 0);
}

}  // namespace
}  // namespace rigcal
