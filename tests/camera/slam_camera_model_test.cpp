/*
 * Checks the camera models that map normalised points (x/z, y/z) to model image points through
 * adjustable intrinsics. Plain models yield pixels directly, except the identity, which has no
 * pixels; tracker-backed ones yield corrected normalised points that a shared tracker camera then
 * maps to pixels. A parameterised suite runs the same checks over six model cases, and separate
 * tests cover the factories, closed forms, degenerate parameters and field-of-view limits. The
 * last tests copy camera records and watch the camera's use count to see who still owns it.
 * Failing calls return false, and most checks then look for an output left at its (-7, -7) marker.
 */
#include "camera/slam_camera_model.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/random_draws.h"

namespace slam {
namespace {

using test_support::errorOf;

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

constexpr auto kTrackerPinhole = tracker::CameraModelKind::PINHOLE;
constexpr auto kTrackerKannalaBrandt = tracker::CameraModelKind::KANNALA_BRANDT;
constexpr auto kTrackerBrownConrady = tracker::CameraModelKind::BROWN_CONRADY;

// cam0 of the EuRoC V1_01 calibration: 752x480, Brown-Conrady with 8 coefficients.
std::shared_ptr<const tracker::Camera> eurocCamera(float fieldOfViewDegrees = 180) {
  // The angle is the full field of view, so 100 means a lens that sees 50 degrees to either side
  // of the axis.
  return tracker::createCamera(
      test_support::describeCamera(
          kTrackerBrownConrady, 458.654, 457.296, 367.215, 248.375,
          {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0}, fieldOfViewDegrees),
      752, 480);
}

// An undistorted camera with its principal point at the image centre.
std::shared_ptr<const tracker::Camera> idealPinholeCamera() {
  return tracker::createCamera(
      test_support::describeCamera(kTrackerPinhole, 400, 410, 320, 240, {}), 640, 480);
}

// An undistorted fisheye that sees 110 degrees off the axis.
std::shared_ptr<const tracker::Camera> wideFisheyeCamera() {
  return tracker::createCamera(
      test_support::describeCamera(kTrackerKannalaBrandt, 280, 280, 640, 640, {}, 220), 1280, 1280);
}

// The vector is taken by value and dies on return, so the model must hold its own copy of the
// numbers.
std::unique_ptr<CameraModel> plainModel(int kind, std::vector<double> parameters) {
  return createCameraModel(kind, parameters.data(), static_cast<int>(parameters.size()));
}

// A tracker-backed model with its intrinsics moved off the identity, as the optimiser leaves
// them.
std::unique_ptr<CameraModel> correctedTrackerModel(int kind,
                                                   std::shared_ptr<const tracker::Camera> camera,
                                                   const std::vector<double>& correction) {
  // Tracker-backed models are created at the identity and take no parameters, so a correction can
  // only be written in afterwards through parameters().
  std::unique_ptr<CameraModel> model = createTrackerCameraModel(kind, std::move(camera));
  // Nothing checks the length here: the correction must have as many values as the kind has
  // parameters, 4 for pinhole and 3 for radial, or the copy writes past the model's storage.
  std::copy(correction.begin(), correction.end(), model->parameters());
  return model;
}

// Returns a snapshot, which later changes to the model do not touch. An identity model has a null
// pointer and a count of 0, which gives an empty vector.
std::vector<double> parametersOf(CameraModel& model) {
  return std::vector<double>(model.parameters(), model.parameters() + model.parameterCount());
}

// One row of the parameterised suite. Tests branch on `camera` being null to tell pixel-valued
// model points from normalised ones.
struct ModelCase {
  std::string name;
  // Also used as an index into the table of expected parameter counts, so it has to stay within 0
  // to 2.
  int kind;
  // Null for a plain model, which works in the camera's pixels.
  std::shared_ptr<const tracker::Camera> camera;
  // Builds a fresh model on each call, so a test may overwrite the parameters without disturbing
  // the others.
  std::function<std::unique_ptr<CameraModel>()> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModelCase; otherwise failures print the raw bytes of the case.
void PrintTo(const ModelCase& model, std::ostream* os) { *os << model.name; }

std::vector<ModelCase> modelCases() {
  // The tracker cases share this one camera. Their lambdas capture the pointer by value, which
  // keeps the camera alive after this function returns.
  const std::shared_ptr<const tracker::Camera> euroc = eurocCamera();
  return {
      {"PlainIdentity", kIdentityModelKind, nullptr, [] { return plainModel(0, {}); }},
      {"PlainPinhole", kPinholeModelKind, nullptr,
       [] {
         return plainModel(1, {458.654, 457.296, 367.215, 248.375});
       }},
      {"PlainRadial", kRadialModelKind, nullptr,
       [] {
         return plainModel(2, {460.2, -0.28, 0.07});
       }},
      {"TrackerIdentity", kIdentityModelKind, euroc,
       [euroc] { return createTrackerCameraModel(0, euroc); }},
      {"TrackerPinhole", kPinholeModelKind, euroc,
       [euroc] {
         // Small steps away from the identity values 1, 1, 0, 0, so that a conversion which skips
         // the intrinsics gives a visibly different result.
         return correctedTrackerModel(1, euroc, {1.02, 0.97, 0.013, -0.021});
       }},
      {"TrackerRadial", kRadialModelKind, euroc,
       [euroc] {
         return correctedTrackerModel(2, euroc, {1.01, -0.05, 0.012});
       }},
  };
}

// Normalised points over a field of view of about 100 degrees.
std::vector<Eigen::Vector2d> normalizedGrid() {
  std::vector<Eigen::Vector2d> points;
  for (double y = -0.6; y <= 0.6; y += 0.15) {
    // Starting at -0.61 makes x pass through -0.01 rather than 0, so no grid point lies on the
    // optical axis. The last column is 0.59. The axis itself is checked in
    // RadialUnprojectEdgeCases.
    for (double x = -0.61; x <= 0.6; x += 0.15) points.emplace_back(x, y);
  }
  return points;
}

class SlamCameraModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SlamCameraModelTest, ReportsItsKindAndParameters) {
  const std::unique_ptr<CameraModel> model = GetParam().make();
  EXPECT_EQ(model->kind(), GetParam().kind);
  // Indexed by kind: identity 0, pinhole 4, radial 3.
  const int expectedCount[] = {0, 4, 3};
  EXPECT_EQ(model->parameterCount(), expectedCount[GetParam().kind]);
  // A null parameter pointer is the mark of the identity kind, and other code here relies on it
  // when there is nothing to optimise.
  EXPECT_EQ(model->parameters() == nullptr, GetParam().kind == kIdentityModelKind);
}

TEST_P(SlamCameraModelTest, UnprojectInvertsProject) {
  const std::unique_ptr<CameraModel> model = GetParam().make();
  for (const Eigen::Vector2d& normalized : normalizedGrid()) {
    Eigen::Vector2d projected;
    // The first null selects the model's own parameters, the other two say that no Jacobians are
    // wanted.
    ASSERT_TRUE(model->project(normalized, projected, nullptr, nullptr, nullptr));
    // Model image points are single precision.
    const Eigen::Vector2f modelPoint = projected.cast<float>();
    Eigen::Vector2d back;
    ASSERT_TRUE(model->unproject(modelPoint, back)) << normalized.transpose();
    // Rounding to float dominates the error. Near pixel 600 floats are about 6e-5 apart, so the
    // rounding of up to 3e-5 divided by a focal length of 458 is roughly 7e-8 in normalised units.
    EXPECT_LT((back - normalized).norm(), 1e-6) << normalized.transpose();

    Eigen::Vector3d bearing;
    ASSERT_TRUE(model->pixelToBearing(modelPoint, bearing));
    const Eigen::Vector3d expected = Eigen::Vector3d(back.x(), back.y(), 1).normalized();
    // Both sides start from the same float point, so its rounding cancels and only double
    // precision noise is left.
    EXPECT_LT((bearing - expected).norm(), 1e-15) << normalized.transpose();

    // Any depth of the point gives the same model image point.
    const Eigen::Vector3d point = 3.7 * Eigen::Vector3d(normalized.x(), normalized.y(), 1);
    Eigen::Vector2f fromPoint;
    ASSERT_TRUE(model->projectPoint(point, fromPoint));
    // The tolerance grows with the point because model points are hundreds of pixels for plain
    // models but below 1 for normalised ones.
    EXPECT_LT((fromPoint - modelPoint).norm(), 1e-6f * (1 + modelPoint.norm()));
  }
}

TEST_P(SlamCameraModelTest, JacobiansMatchCentralDifferences) {
  const std::unique_ptr<CameraModel> model = GetParam().make();
  const int count = model->parameterCount();
  // Evaluate away from the stored parameters, as the optimiser does between its steps.
  std::vector<double> parameters = parametersOf(*model);
  // Each parameter gets its own factor, 1.03, 1.06, 1.09 and 1.12, so swapped parameters cannot go
  // unnoticed. A first focal length of 458.654 becomes about 472.41.
  for (std::size_t i = 0; i < parameters.size(); ++i) parameters[i] *= 1.0 + 0.03 * (i + 1);
  // The identity has no array to pass, so it gets null, which means the model's own parameters.
  const double* at = count ? parameters.data() : nullptr;

  // The fixed seed makes a failing trial repeatable.
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> coordinate(-0.6, 0.6);
  for (int trial = 0; trial < 25; ++trial) {
    const Eigen::Vector2d normalized = test_support::drawVector<2>(coordinate, random);
    Eigen::Vector2d projected;
    Eigen::Matrix2d pointJacobian;
    // One column per parameter. Eigen stores columns one after another, so the model must write
    // both derivatives of parameter 0 first, then those of parameter 1. For the identity the
    // matrix is 2x0 and nothing may be written.
    Eigen::Matrix<double, 2, Eigen::Dynamic> parameterJacobian(2, count);
    ASSERT_TRUE(
        model->project(normalized, projected, at, pointJacobian.data(), parameterJacobian.data()));

    // Uses EXPECT_TRUE because a GoogleTest ASSERT returns without a value, which does not compile
    // in a lambda that returns a vector.
    const auto projectAt = [&](const Eigen::Vector2d& input, const double* p) {
      Eigen::Vector2d output;
      EXPECT_TRUE(model->project(input, output, p, nullptr, nullptr));
      return output;
    };
    // A compromise: the central difference errs by about h squared, while rounding errs by about
    // 1e-16 times the value over h. For pixel values near 600 that is about 1e-7, well inside the
    // scaled tolerance.
    const double h = 1e-6;
    Eigen::Matrix2d numericPoint;
    for (int i = 0; i < 2; ++i) {
      const Eigen::Vector2d step = h * Eigen::Vector2d::Unit(i);
      numericPoint.col(i) =
          (projectAt(normalized + step, at) - projectAt(normalized - step, at)) / (2 * h);
    }
    // Derivatives are near 460 for plain models and near 1 for tracker-backed ones, so the allowed
    // error is relative. The added 1 keeps it above zero when the derivatives vanish.
    const double pointScale = 1 + pointJacobian.cwiseAbs().maxCoeff();
    EXPECT_LT((pointJacobian - numericPoint).cwiseAbs().maxCoeff(), 1e-6 * pointScale)
        << "at " << normalized.transpose() << "\nanalytic\n"
        << pointJacobian << "\nnumeric\n"
        << numericPoint;

    for (int i = 0; i < count; ++i) {
      // The step follows the size of the parameter: about 4.7e-4 for a focal length of 472, but
      // never below 1e-6 for coefficients near zero. A fixed 1e-6 would drown in rounding for the
      // large ones.
      const double step = h * (1 + std::abs(parameters[i]));
      std::vector<double> plus = parameters, minus = parameters;
      plus[i] += step;
      minus[i] -= step;
      const Eigen::Vector2d numeric =
          (projectAt(normalized, plus.data()) - projectAt(normalized, minus.data())) / (2 * step);
      const double scale = 1 + parameterJacobian.col(i).cwiseAbs().maxCoeff();
      EXPECT_LT((parameterJacobian.col(i) - numeric).cwiseAbs().maxCoeff(), 1e-6 * scale)
          << "parameter " << i << " at " << normalized.transpose();
    }

    // Each Jacobian is optional on its own.
    Eigen::Matrix2d pointOnly;
    Eigen::Matrix<double, 2, Eigen::Dynamic> parametersOnly(2, count);
    Eigen::Vector2d again;
    ASSERT_TRUE(model->project(normalized, again, at, pointOnly.data(), nullptr));
    ASSERT_TRUE(model->project(normalized, again, at, nullptr, parametersOnly.data()));
    // Exact equality is meant: asking for one Jacobian less must not change the arithmetic of the
    // other or of the projected point.
    EXPECT_EQ(pointOnly, pointJacobian);
    EXPECT_EQ(parametersOnly, parameterJacobian);
    EXPECT_EQ(again, projected);
  }
}

TEST_P(SlamCameraModelTest, GivenParametersReplaceTheModelsOwnForOneCall) {
  const std::unique_ptr<CameraModel> model = GetParam().make();
  const Eigen::Vector2d normalized(0.3, -0.2);
  if (GetParam().kind == kIdentityModelKind) {
    // Nothing to replace: the array is not read.
    const double unused[1] = {5};
    Eigen::Vector2d projected;
    ASSERT_TRUE(model->project(normalized, projected, unused, nullptr, nullptr));
    EXPECT_EQ(projected, normalized);
    return;
  }
  const std::vector<double> own = parametersOf(*model);
  std::vector<double> other = own;
  // Only the first focal length changes. As x is 0.3 and not 0, the projected point has to move.
  other[0] *= 1.5;
  Eigen::Vector2d withOwn, withOther, withOwnAgain;
  ASSERT_TRUE(model->project(normalized, withOwn, nullptr, nullptr, nullptr));
  ASSERT_TRUE(model->project(normalized, withOther, other.data(), nullptr, nullptr));
  ASSERT_TRUE(model->project(normalized, withOwnAgain, own.data(), nullptr, nullptr));
  // This call comes after the one with foreign parameters, so it also shows that those left
  // nothing behind in the model.
  EXPECT_EQ(withOwnAgain, withOwn);
  EXPECT_NE(withOther, withOwn);
  // Projecting with a given array must not write it into the model, since the optimiser tries
  // steps that it may reject.
  EXPECT_EQ(parametersOf(*model), own);
}

TEST_P(SlamCameraModelTest, ConvertsBetweenModelPointsAndCameraPixels) {
  const ModelCase& c = GetParam();
  const std::unique_ptr<CameraModel> model = c.make();
  if (!c.camera && c.kind == kIdentityModelKind) {
    // The plain identity model has no notion of pixels.
    Eigen::Vector2f out;
    EXPECT_EQ(errorOf([&] { model->modelToPixel({1, 2}, out); }), "Quorlis error: not implemented");
    EXPECT_EQ(errorOf([&] { model->pixelToModel({1, 2}, out); }), "Quorlis error: not implemented");
    return;
  }
  // Covers the 752x480 image with 21 rows and 24 columns, ending at pixel (729.4, 478.3).
  for (double y = 0.3; y < 480; y += 23.9) {
    for (double x = 0.3; x < 752; x += 31.7) {
      const Eigen::Vector2f pixel(x, y);
      // NaN fails every comparison below, so a call that returns true without writing its output
      // is caught.
      Eigen::Vector2f modelPoint(kNaNf, kNaNf);
      ASSERT_TRUE(model->pixelToModel(pixel, modelPoint)) << pixel.transpose();
      Eigen::Vector2f back;
      ASSERT_TRUE(model->modelToPixel(modelPoint, back)) << pixel.transpose();
      if (!c.camera) {
        // Plain models work in pixels.
        EXPECT_EQ(modelPoint, pixel);
        EXPECT_EQ(back, pixel);
        continue;
      }
      // The tracker camera's own mapping, in double precision.
      Eigen::Vector3d ray;
      ASSERT_TRUE(c.camera->pixelToRay(pixel.cast<double>(), ray));
      // Dividing by z makes the check independent of the ray's length. The model's intrinsics are
      // absent on purpose: a tracker-backed model point is what the camera alone yields, and the
      // correction is undone later, in unproject.
      const Eigen::Vector2d expected = ray.head<2>() / ray.z();
      EXPECT_LT((modelPoint.cast<double>() - expected).norm(), 1e-6) << pixel.transpose();
      // The Brown-Conrady inversion stops at a step of 1e-5 in normalised units.
      EXPECT_LT((back - pixel).norm(), 460 * 1e-5 + 1e-3) << pixel.transpose();

      Eigen::Vector3d bearing;
      Eigen::Vector2f bearingModelPoint;
      ASSERT_TRUE(model->cameraPixelToBearing(pixel, bearing, &bearingModelPoint));
      // The optional third output returns the intermediate model point, which must be the very
      // value pixelToModel gives, so callers need not convert twice.
      EXPECT_EQ(bearingModelPoint, modelPoint);
      Eigen::Vector2d normalized;
      ASSERT_TRUE(model->unproject(modelPoint, normalized));
      // The bearing has the intrinsics removed: pixel to model point through the camera, then
      // unproject, then scaling to unit length.
      EXPECT_LT((bearing - Eigen::Vector3d(normalized.x(), normalized.y(), 1).normalized()).norm(),
                1e-12);
    }
  }
}

TEST_P(SlamCameraModelTest, ProjectsPointsToTheCamerasPixels) {
  const ModelCase& c = GetParam();
  const std::unique_ptr<CameraModel> model = c.make();
  if (!c.camera && c.kind == kIdentityModelKind) {
    Eigen::Vector2f pixel;
    EXPECT_EQ(errorOf([&] {
                model->projectToPixel({0.1, 0.2, 1}, pixel);
              }),
              "Quorlis error: not implemented");
    return;
  }
  for (const Eigen::Vector2d& normalized : normalizedGrid()) {
    const Eigen::Vector3d point = 2.2 * Eigen::Vector3d(normalized.x(), normalized.y(), 1);
    Eigen::Vector2f pixel;
    ASSERT_TRUE(model->projectToPixel(point, pixel)) << normalized.transpose();
    Eigen::Vector2d corrected;
    ASSERT_TRUE(model->project(normalized, corrected, nullptr, nullptr, nullptr));
    // For a plain model the projected point already is the pixel. Only a tracker-backed model
    // needs the second step through the camera.
    Eigen::Vector2d expected = corrected;
    if (c.camera) {
      // The intrinsics correct the normalised point that the tracker camera then maps.
      ASSERT_TRUE(c.camera->rayToPixel(Eigen::Vector3d(corrected.x(), corrected.y(), 1), expected));
    }
    // In pixels. The result is stored as float, which costs about 3e-5 near pixel 600, so 1e-3
    // leaves ample room.
    EXPECT_LT((pixel.cast<double>() - expected).norm(), 1e-3) << normalized.transpose();
  }
  Eigen::Vector2f untouched(-7, -7);
  EXPECT_FALSE(model->projectToPixel({0.1, 0.2, -1}, untouched));
  // A failed call must leave the caller's pixel as it was.
  EXPECT_EQ(untouched, Eigen::Vector2f(-7, -7));
}

TEST_P(SlamCameraModelTest, RejectsPointsAtOrBehindTheCamera) {
  const std::unique_ptr<CameraModel> model = GetParam().make();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Vector2f modelPoint(-7, -7);
  EXPECT_FALSE(model->projectPoint({0, 0, 0.5e-6}, modelPoint));
  EXPECT_FALSE(model->projectPoint({0, 0, 0}, modelPoint));
  EXPECT_FALSE(model->projectPoint({0.1, 0.2, -3}, modelPoint));
  // A test of the form z < 1e-6 would let NaN through, because comparisons with NaN are false. The
  // depth has to be accepted positively, or NaN checked apart.
  EXPECT_FALSE(model->projectPoint({0.1, 0.2, nan}, modelPoint));
  EXPECT_EQ(modelPoint, Eigen::Vector2f(-7, -7));
  // The smallest accepted depth.
  EXPECT_TRUE(model->projectPoint({1, 2, 1e-6}, modelPoint));
}

TEST_P(SlamCameraModelTest, FocalMatrixIsFrozenAtFirstUse) {
  const ModelCase& c = GetParam();
  const std::unique_ptr<CameraModel> model = c.make();
  // Plain pinhole and radial models weigh residuals in pixels; the others in normalised units.
  const bool pixelScale = !c.camera && c.kind != kIdentityModelKind;
  // Read before the first focalMatrix call, since that call fixes the value. For PlainPinhole it
  // is 458.654.
  const float first = pixelScale ? static_cast<float>(model->parameters()[0]) : 1.0f;
  const Eigen::Vector2f anywhere(100, -50);
  EXPECT_EQ(model->focalMatrix(anywhere), first * Eigen::Matrix2f::Identity());
  // Doubling the focal length afterwards, to 917.308 for PlainPinhole, must not show up below.
  // Residual weights thus stay constant while the optimiser moves the intrinsics. The differing
  // arguments show that the image position plays no part either.
  if (model->parameterCount() > 0) model->parameters()[0] *= 2;
  EXPECT_EQ(model->focalMatrix({0, 0}), first * Eigen::Matrix2f::Identity());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlamCameraModelTest, ::testing::ValuesIn(modelCases()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                           // GoogleTest accepts only unique names made of letters, digits and
                           // underscores here, so a new case name must keep to that.
                           return info.param.name;
                         });

TEST(SlamCameraModelFactoryTest, PlainFactoryChecksKindAndParameterCount) {
  // Four values suffice for the largest count in the table, so no case reads beyond the array.
  const double p[4] = {1, 2, 3, 4};
  struct Case {
    int kind;
    int count;
    const char* error;
  };
  // A known kind with a wrong count and an unknown kind give different messages. An unknown kind
  // is reported as such whatever its count, as the rows {3, 0} and {3, 4} show.
  const Case cases[] = {
      {1, 3, "Quorlis error: x:28"},
      {2, 4, "Quorlis error: x:28"},
      {0, 1, "Quorlis error: x:28"},
      {1, 0, "Quorlis error: x:28"},
      {2, -3, "Quorlis error: x:28"},
      {3, 0, "Quorlis error: not implemented"},
      {-1, 0, "Quorlis error: not implemented"},
      {3, 4, "Quorlis error: not implemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { createCameraModel(c.kind, p, c.count); }), c.error)
        << "kind " << c.kind << " count " << c.count;
  }
  // The count is right for a pinhole here, so the null pointer alone causes the error.
  EXPECT_EQ(errorOf([&] { createCameraModel(1, nullptr, 4); }),
            "Quorlis error: no parameters given for the camera model of kind 1");
  // The identity has nothing to read.
  EXPECT_EQ(createCameraModel(0, nullptr, 0)->kind(), kIdentityModelKind);
}

TEST(SlamCameraModelFactoryTest, PlainFactoryCopiesTheParameters) {
  std::vector<double> p = {460, 455, 370, 250};
  const std::unique_ptr<CameraModel> model = plainModel(1, p);
  EXPECT_NE(model->parameters(), p.data());
  // plainModel's own vector is already destroyed at this point, so equal values mean that the
  // model stored them.
  EXPECT_EQ(parametersOf(*model), p);
  EXPECT_NE(dynamic_cast<PinholeCameraModel*>(model.get()), nullptr);
  // The temporary model lives until the end of the full expression, long enough for the cast
  // result to be compared with null.
  EXPECT_NE(dynamic_cast<RadialCameraModel*>(plainModel(2, {400, 0.1, 0.01}).get()), nullptr);
  EXPECT_NE(dynamic_cast<IdentityCameraModel*>(plainModel(0, {}).get()), nullptr);
}

TEST(SlamCameraModelFactoryTest, TrackerFactoryStartsAtTheIdentity) {
  const std::shared_ptr<const tracker::Camera> camera = eurocCamera();
  const std::unique_ptr<CameraModel> identity = createTrackerCameraModel(0, camera);
  const std::unique_ptr<CameraModel> pinhole = createTrackerCameraModel(1, camera);
  std::unique_ptr<CameraModel> radial = createTrackerCameraModel(2, camera);
  EXPECT_NE(dynamic_cast<TrackerIdentityCameraModel*>(identity.get()), nullptr);
  EXPECT_NE(dynamic_cast<TrackerPinholeCameraModel*>(pinhole.get()), nullptr);
  EXPECT_NE(dynamic_cast<TrackerRadialCameraModel*>(radial.get()), nullptr);
  EXPECT_EQ(identity->parameterCount(), 0);
  EXPECT_EQ(identity->parameters(), nullptr);
  EXPECT_EQ(parametersOf(*pinhole), std::vector<double>({1, 1, 0, 0}));
  EXPECT_EQ(parametersOf(*radial), std::vector<double>({1, 0, 0}));
  // Each model holds the camera until it goes.
  EXPECT_EQ(camera.use_count(), 4);
  radial.reset();
  EXPECT_EQ(camera.use_count(), 3);

  // At the identity every kind is the tracker camera itself.
  const Eigen::Vector2d normalized(0.31, -0.27);
  // The radial model has just been reset and is null, so it must stay out of this list.
  for (const CameraModel* model : {identity.get(), pinhole.get()}) {
    Eigen::Vector2d projected;
    ASSERT_TRUE(model->project(normalized, projected, nullptr, nullptr, nullptr));
    // Exact, because multiplying by 1 and adding 0 changes nothing.
    EXPECT_EQ(projected, normalized);
  }
}

TEST(SlamCameraModelFactoryTest, TrackerFactoryRefusesUnknownKindsAndMissingCameras) {
  const std::shared_ptr<const tracker::Camera> camera = eurocCamera();
  for (int kind : {3, -1, 7}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { createTrackerCameraModel(kind, camera); }),
              "Quorlis error: not supported")
        << kind;
  }
  EXPECT_EQ(errorOf([&] { createTrackerCameraModel(1, nullptr); }),
            "Quorlis error: no tracker camera given for the camera model of kind 1");
}

TEST(SlamCameraModelFactoryTest, ParameterRecordChoosesTheKind) {
  const std::shared_ptr<const tracker::Camera> camera = eurocCamera();
  odometry::Parameters parameters;
  // A default record selects the identity kind.
  EXPECT_EQ(cameraModelFromTracker(parameters, camera)->kind(), kIdentityModelKind);
  for (int kind : {0, 1, 2}) {
    // The enum's numeric values are used directly as model kinds, so the two numberings must stay
    // in step.
    parameters.slam.slamCameraModel = static_cast<odometry::SlamCameraModel>(kind);
    const std::unique_ptr<CameraModel> model = cameraModelFromTracker(parameters, camera);
    EXPECT_EQ(model->kind(), kind);
    // Tracker-backed: pixels go through the camera.
    Eigen::Vector2f pixel;
    ASSERT_TRUE(model->modelToPixel({0, 0}, pixel));
    // The model point (0, 0) is the optical axis, which the camera maps to its principal point
    // whatever the distortion.
    EXPECT_LT((pixel - Eigen::Vector2f(367.215f, 248.375f)).norm(), 1e-4f);
  }
  parameters.slam.slamCameraModel = static_cast<odometry::SlamCameraModel>(3);
  EXPECT_EQ(errorOf([&] { cameraModelFromTracker(parameters, camera); }),
            "Quorlis error: not supported");
}

TEST(SlamCameraModelProjectionTest, PinholeClosedForm) {
  const std::unique_ptr<CameraModel> model = plainModel(1, {450, 440, 320.5, 240.25});
  Eigen::Vector2d point;
  ASSERT_TRUE(model->project({0.2, -0.1}, point, nullptr, nullptr, nullptr));
  // By hand: 450 * 0.2 + 320.5 = 410.5 and 440 * -0.1 + 240.25 = 196.25. Both are exact in float,
  // so the inverse below can be held to 1e-15.
  EXPECT_EQ(point, Eigen::Vector2d(450 * 0.2 + 320.5, 440 * -0.1 + 240.25));
  Eigen::Vector2d normalized;
  ASSERT_TRUE(model->unproject({410.5f, 196.25f}, normalized));
  EXPECT_NEAR(normalized.x(), (410.5 - 320.5) / 450, 1e-15);
  EXPECT_NEAR(normalized.y(), (196.25 - 240.25) / 440, 1e-15);
  // A mirrored axis is still a usable focal length.
  const std::unique_ptr<CameraModel> mirrored = plainModel(1, {-450, 440, 320.5, 240.25});
  ASSERT_TRUE(mirrored->unproject({410.5f, 196.25f}, normalized));
  // 90 / -450 = -0.2: the usability check looks at the magnitude of the focal length, not its
  // sign.
  EXPECT_NEAR(normalized.x(), -0.2, 1e-15);
}

TEST(SlamCameraModelProjectionTest, PinholeRefusesDegenerateFocalLengths) {
  // One focal length below 1e-6 in magnitude is enough for refusal, on either axis and with either
  // sign.
  for (const std::vector<double>& p : std::vector<std::vector<double>>{
           {1e-7, 400, 320, 240}, {400, -1e-7, 320, 240}, {0, 0, 0, 0}}) {
    const std::unique_ptr<CameraModel> model = plainModel(1, p);
    Eigen::Vector2d normalized(-7, -7);
    EXPECT_FALSE(model->unproject({10, 20}, normalized)) << p[0] << " " << p[1];
    EXPECT_EQ(normalized, Eigen::Vector2d(-7, -7));
    Eigen::Vector3d bearing;
    EXPECT_FALSE(model->pixelToBearing({10, 20}, bearing));
    // Both bearing functions depend on unproject and must pass its failure on.
    EXPECT_FALSE(model->cameraPixelToBearing({10, 20}, bearing));
  }
  // The threshold itself is usable.
  Eigen::Vector2d normalized;
  EXPECT_TRUE(plainModel(1, {1e-6, 1e-6, 0, 0})->unproject({0, 0}, normalized));
}

TEST(SlamCameraModelProjectionTest, RadialUnprojectEdgeCases) {
  Eigen::Vector2d normalized;
  // The optical axis.
  ASSERT_TRUE(plainModel(2, {400, -0.3, 0.1})->unproject({0, 0}, normalized));
  // At radius 0 a rescaling by the ratio of new to old radius would be 0/0, so this point needs an
  // exact answer of its own.
  EXPECT_EQ(normalized, Eigen::Vector2d(0, 0));
  // Without distortion the first step is already converged.
  ASSERT_TRUE(plainModel(2, {400, 0, 0})->unproject({100, -60}, normalized));
  EXPECT_EQ(normalized, Eigen::Vector2d(100.0 / 400, -60.0 / 400));

  for (const double f : {0.0, 1e-7, -5e-7}) {
    Eigen::Vector2d untouched(-7, -7);
    EXPECT_FALSE(plainModel(2, {f, 0, 0})->unproject({10, 20}, untouched)) << f;
    EXPECT_EQ(untouched, Eigen::Vector2d(-7, -7));
  }
  // The Newton derivative 1 + 3 k1 r^2 vanishes at the start radius 1.
  Eigen::Vector2d untouched(-7, -7);
  // With k1 = -1/3 and r = 1 the derivative is 1 - 1 = 0, so a Newton step would divide by zero.
  // The call must give up before writing its output, unlike the case that runs out of iterations.
  EXPECT_FALSE(plainModel(2, {1, -1.0 / 3, 0})->unproject({1, 0}, untouched));
  EXPECT_EQ(untouched, Eigen::Vector2d(-7, -7));
}

TEST(SlamCameraModelProjectionTest, RadialUnprojectBeyondTheFoldDoesNotConverge) {
  // r (1 - 0.5 r^2) never exceeds 0.544: a model point at radius 1 has no preimage.
  const std::unique_ptr<CameraModel> model = plainModel(2, {1, -0.5, 0});
  Eigen::Vector2d normalized(-7, -7);
  // The derivative at the start radius is 1 - 1.5 = -0.5, not zero, so the iteration does begin.
  // Plain Newton steps then swing from 1 to 0 and back to 1 without settling.
  EXPECT_FALSE(model->unproject({1, 0}, normalized));
  // The last estimate is still written.
  EXPECT_NE(normalized, Eigen::Vector2d(-7, -7));
  // Only the radius is iterated and the direction is kept, so y stays 0. Callers must go by the
  // returned false, as a changed output does not mean success.
  EXPECT_EQ(normalized.y(), 0);
  Eigen::Vector3d bearing;
  EXPECT_FALSE(model->pixelToBearing({1, 0}, bearing));
  // Inside the fold the same model converges.
  ASSERT_TRUE(model->unproject({0.5f, 0}, normalized));
  // The preimage is about 0.618, below the fold at 0.816. From the start radius 0.5 the first
  // Newton step gives 0.5 + 0.0625 / 0.625 = 0.6. The check puts the result back into the
  // distortion formula.
  EXPECT_NEAR(normalized.x() * (1 - 0.5 * normalized.x() * normalized.x()), 0.5, 1e-9);
}

TEST(SlamCameraModelProjectionTest, PlainModelsOfferAScaledIdentity) {
  // The constructor receives a bare pointer to exactly 4 values, and the temporary array is gone
  // after this statement, so the values must be copied.
  PinholeCameraModel pinhole(std::array<double, 4>{400, 410, 320, 240}.data());
  RadialCameraModel radial(std::array<double, 3>{400, 0, 0}.data());
  EXPECT_EQ(pinhole.scaledIdentity(2.5f), 2.5f * Eigen::Matrix2f::Identity());
  EXPECT_EQ(radial.scaledIdentity(-0.5f), -0.5f * Eigen::Matrix2f::Identity());
  // fy does not enter the focal matrix.
  EXPECT_EQ(pinhole.focalMatrix({0, 0}), 400.0f * Eigen::Matrix2f::Identity());
}

TEST(SlamCameraModelTrackerTest, FailsWhereTheTrackerCameraHasNoMapping) {
  // A Brown-Conrady lens that sees 50 degrees off the axis.
  const std::unique_ptr<CameraModel> narrow = createTrackerCameraModel(1, eurocCamera(100));
  Eigen::Vector2f pixel(-7, -7);
  EXPECT_FALSE(narrow->modelToPixel({2, 0}, pixel));
  EXPECT_FALSE(narrow->projectToPixel({2, 0, 1}, pixel));
  EXPECT_EQ(pixel, Eigen::Vector2f(-7, -7));
  EXPECT_TRUE(narrow->modelToPixel({1, 0}, pixel));

  // A fisheye pixel that looks behind the camera has no normalised coordinates.
  const std::unique_ptr<CameraModel> fisheye = createTrackerCameraModel(2, wideFisheyeCamera());
  Eigen::Vector2f point(-7, -7);
  // An offset of 280 * 1.8 pixels is 1.8 rad, or 103 degrees: inside the 110 degrees the lens
  // sees, yet behind the plane z = 0, where x/z has no meaning.
  const Eigen::Vector2f behind(640 + 280 * 1.8f, 640);
  EXPECT_FALSE(fisheye->pixelToModel(behind, point));
  Eigen::Vector3d bearing;
  EXPECT_FALSE(fisheye->cameraPixelToBearing(behind, bearing, &point));
  EXPECT_EQ(point, Eigen::Vector2f(-7, -7));
  EXPECT_TRUE(fisheye->pixelToModel({640 + 280 * 1.5f, 640}, point));
  // An undistorted fisheye has an angle proportional to the pixel offset, so 1.5 rad (86 degrees)
  // gives x/z = tan(1.5), about 14.1.
  EXPECT_NEAR(point.x(), std::tan(1.5), 1e-5);
}

TEST(SlamCameraModelTrackerTest, PinholeApproximation) {
  // The tracker camera's own fy when the principal point is at the image centre.
  const std::unique_ptr<CameraModel> ideal = createTrackerCameraModel(1, idealPinholeCamera());
  // x is the row of the optical axis in model units, y the focal length: half the image height
  // over the distance from the axis to the top-centre model point. Here that is 240 / (240 / 410)
  // = 410.
  const Eigen::Vector2f idealApproximation = ideal->pinholeApproximation(640, 480);
  EXPECT_EQ(idealApproximation.x(), 0);
  EXPECT_FLOAT_EQ(idealApproximation.y(), 410);

  // A distorted camera: the focal length of a pinhole with the same upper half field of view.
  const std::shared_ptr<const tracker::Camera> euroc = eurocCamera();
  const std::unique_ptr<CameraModel> radial = createTrackerCameraModel(2, euroc);
  Eigen::Vector3d ray;
  // (376, 0) is the top-centre pixel of the 752x480 image. Its ray points upwards, so y is
  // negative and the sign is turned below.
  ASSERT_TRUE(euroc->pixelToRay({376, 0}, ray));
  const Eigen::Vector2f approximation = radial->pinholeApproximation(752, 480);
  EXPECT_EQ(approximation.x(), 0);
  EXPECT_NEAR(approximation.y(), 240 / (-ray.y() / ray.z()), 1e-2);
  // A corrected centre row moves the optical axis.
  radial->parameters()[0] = 1.1;
  // At the identity the kind does not matter, so a fresh pinhole model gives the same pair as the
  // radial one.
  EXPECT_EQ(createTrackerCameraModel(1, euroc)->pinholeApproximation(752, 480), approximation);
  const std::unique_ptr<CameraModel> shifted = correctedTrackerModel(1, euroc, {1, 1, 0, 0.05});
  EXPECT_FLOAT_EQ(shifted->pinholeApproximation(752, 480).x(), 0.05f);

  // Plain models: the principal point row and the pixel distance to the top row.
  EXPECT_EQ(plainModel(1, {450, 440, 320, 200})->pinholeApproximation(640, 480),
            Eigen::Vector2f(200, 240.0f / 200));

  // No model point for the top-centre pixel of a narrow fisheye.
  const std::unique_ptr<CameraModel> narrow = createTrackerCameraModel(
      1, tracker::createCamera(
             test_support::describeCamera(kTrackerKannalaBrandt, 100, 100, 640, 640, {}, 60), 1280,
             1280));
  // The top-centre pixel is 640 / 100 = 6.4 rad from the axis, far outside the 30 degrees this
  // lens sees. There is no success flag, so a zero focal length is the sign of failure and must be
  // tested before dividing by it.
  EXPECT_EQ(narrow->pinholeApproximation(1280, 1280), Eigen::Vector2f(0, 0));
}

TEST(PixelToNormalizedTest, FollowsTheCamerasRay) {
  Eigen::Vector2d normalized;
  ASSERT_TRUE(tracker::pixelToNormalized(*idealPinholeCamera(), {420, 199}, normalized));
  EXPECT_NEAR(normalized.x(), 100.0 / 400, 1e-15);
  // The pixel (420, 199) is 100 right of and 41 above the principal point (320, 240), giving 0.25
  // and -0.1.
  EXPECT_NEAR(normalized.y(), -41.0 / 410, 1e-15);

  const std::shared_ptr<const tracker::Camera> euroc = eurocCamera();
  ASSERT_TRUE(tracker::pixelToNormalized(*euroc, {10.5, 470.5}, normalized));
  Eigen::Vector2d pixel;
  ASSERT_TRUE(euroc->rayToPixel(Eigen::Vector3d(normalized.x(), normalized.y(), 1), pixel));
  // In pixels: the camera's inversion may stop 1e-5 short in normalised units, which a focal
  // length of about 460 turns into 4.6e-3.
  EXPECT_LT((pixel - Eigen::Vector2d(10.5, 470.5)).norm(), 460 * 1e-5);

  const std::shared_ptr<const tracker::Camera> fisheye = wideFisheyeCamera();
  Eigen::Vector2d untouched(-7, -7);
  // 100 degrees off the axis: the ray points backwards.
  EXPECT_FALSE(tracker::pixelToNormalized(*fisheye, {640, 640 + 280 * 1.75}, untouched));
  // Beyond the 110 degrees the lens sees.
  EXPECT_FALSE(tracker::pixelToNormalized(*fisheye, {640, 640 + 280 * 2.0}, untouched));
  // A NaN column must be refused, not turned into NaN coordinates that later code would take for a
  // point.
  EXPECT_FALSE(tracker::pixelToNormalized(*fisheye, {std::nan(""), 640}, untouched));
  EXPECT_EQ(untouched, Eigen::Vector2d(-7, -7));
}

TEST(CameraRecordTest, DefaultRecordHasNoModel) {
  const CameraRecord record;
  EXPECT_EQ(record.model, nullptr);
  EXPECT_EQ(record.id, 0);
  EXPECT_EQ(record.transform, util::Transform::identity());
}

// Gives the tests a source and a destination that differ in id, kind and parameters, so that
// anything the copy fails to carry over shows. Before a copy the camera has three owners: the
// fixture and both models.
class CameraRecordCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.id = 3;
    source.transform = util::Transform::make(Eigen::Vector3d(0.1, -0.2, 0.3),
                                             Eigen::Quaterniond(0.9, 0.1, 0.2, 0.3).normalized());
    // The values lie off the identity, so a copy that merely created a new model for the camera
    // would be noticed.
    source.model = correctedTrackerModel(2, camera, {1.01, -0.05, 0.012});
    destination.id = 9;
    // A pinhole model where the source is radial: the copy has to replace the object, as writing
    // over its parameters would keep the wrong type.
    destination.model = createTrackerCameraModel(1, camera);
  }

  // Checks that `copy` is a tracker-backed radial copy of the source with its own parameters,
  // that converts pixels exactly as the source does, and that the destination's old model is gone.
  void expectTrackerRadialCopy(const CameraRecord& copy) const {
    EXPECT_EQ(copy.id, 3);
    EXPECT_EQ(copy.transform, source.transform);
    // Ends the helper before the dereferences below if no model was copied.
    ASSERT_NE(copy.model, nullptr);
    // The record must clone the model. Sharing the object would let an optimiser step on one
    // record change the other.
    EXPECT_NE(copy.model, source.model);
    EXPECT_NE(dynamic_cast<TrackerRadialCameraModel*>(copy.model.get()), nullptr);
    EXPECT_EQ(parametersOf(*copy.model), std::vector<double>({1.01, -0.05, 0.012}));
    for (const Eigen::Vector2f& point : {Eigen::Vector2f(0.25f, -0.5f), Eigen::Vector2f(0, 0)}) {
      Eigen::Vector2f fromCopy, fromSource;
      ASSERT_TRUE(copy.model->modelToPixel(point, fromCopy));
      ASSERT_TRUE(source.model->modelToPixel(point, fromSource));
      // Exact, as the copy has the same parameters and the same camera and so does the same
      // arithmetic.
      EXPECT_EQ(fromCopy, fromSource);
      Eigen::Vector2f back;
      ASSERT_TRUE(copy.model->pixelToModel(fromCopy, back));
      EXPECT_LT((back - point).norm(), 1e-4f);
    }
    // The source, the copy and the fixture hold the camera; the replaced model let go of it.
    EXPECT_EQ(camera.use_count(), 3);
  }

  const std::shared_ptr<const tracker::Camera> camera = eurocCamera();
  CameraRecord source;
  CameraRecord destination;
};

TEST_F(CameraRecordCopyTest, AssignmentKeepsTheTrackerCamera) {
  // Establishes the starting count. Without it, the equal count after the copy would not prove
  // that one owner was replaced by another.
  ASSERT_EQ(camera.use_count(), 3);
  destination = source;
  expectTrackerRadialCopy(destination);
  // The copy owns its parameters.
  destination.model->parameters()[0] = 2;
  EXPECT_EQ(source.model->parameters()[0], 1.01);
}

TEST_F(CameraRecordCopyTest, CopyToDoesTheSame) {
  // The direction is from the object to the argument.
  source.copyTo(destination);
  expectTrackerRadialCopy(destination);
}

TEST_F(CameraRecordCopyTest, SelfAssignmentKeepsTheParameters) {
  CameraRecord& alias = source;
  // Releasing the target's model before cloning the source's would destroy the only model here, as
  // both names mean the same record.
  source = alias;
  EXPECT_EQ(source.id, 3);
  EXPECT_NE(dynamic_cast<TrackerRadialCameraModel*>(source.model.get()), nullptr);
  EXPECT_EQ(parametersOf(*source.model), std::vector<double>({1.01, -0.05, 0.012}));
}

TEST_F(CameraRecordCopyTest, RecordWithoutModelCopiesAsSuch) {
  CameraRecord empty;
  empty.id = 5;
  destination = empty;
  EXPECT_EQ(destination.id, 5);
  EXPECT_EQ(destination.model, nullptr);
  // Copying a null model must also release the destination's old one, which leaves the fixture and
  // the source as owners.
  EXPECT_EQ(camera.use_count(), 2);
}

// Every variant copies as itself: tracker-backed models of each kind keep converting pixels
// through their camera, plain models stay plain, with their parameters.
TEST_F(CameraRecordCopyTest, EveryVariantCopiesAsItself) {
  const double pinhole[4] = {458.0, 457.0, 367.0, 248.0};
  const double radial[3] = {460.0, -0.1, 0.01};
  std::vector<std::pair<std::string, std::unique_ptr<CameraModel>>> models;
  for (int kind : {0, 1, 2}) {
    models.emplace_back("tracker kind " + std::to_string(kind),
                        createTrackerCameraModel(kind, camera));
  }
  models.emplace_back("plain identity", createCameraModel(0, nullptr, 0));
  models.emplace_back("plain pinhole", createCameraModel(1, pinhole, 4));
  models.emplace_back("plain radial", createCameraModel(2, radial, 3));
  for (const auto& [name, model] : models) {
    CameraRecord original;
    // Records own their model through a unique pointer, so the list entry is cloned instead of
    // handed over and stays usable for later variants.
    original.model = model->clone();
    // The destination is reused, so each assignment also replaces the model left by the previous
    // variant, for instance a tracker-backed radial one by a plain identity.
    destination = original;
    CameraModel& copy = *destination.model;
    CameraModel& reference = *original.model;
    // Applied to references to a polymorphic type, typeid yields the dynamic class. It thus tells
    // a plain model from a tracker-backed one of the same kind, which kind() cannot.
    EXPECT_EQ(typeid(copy), typeid(reference)) << name;
    EXPECT_EQ(parametersOf(copy), parametersOf(reference)) << name;
    if (name == "plain identity") continue;  // a plain identity model has no pixels
    Eigen::Vector2f fromCopy, fromOriginal;
    ASSERT_TRUE(copy.modelToPixel({0.1f, -0.2f}, fromCopy)) << name;
    ASSERT_TRUE(reference.modelToPixel({0.1f, -0.2f}, fromOriginal)) << name;
    EXPECT_EQ(fromCopy, fromOriginal) << name;
  }
}

}  // namespace
}  // namespace slam
