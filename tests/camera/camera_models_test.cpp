/*
 * Checks the camera models behind createCamera by sending pixels through pixelToRay and back
 * through rayToPixel, and by comparing projections with finite differences, OpenCV, closed
 * formulas and each other. A table of ModelCase rows feeds one parameterised suite, so a check
 * written there runs against each row. The tests after it pin down single models: edges of the
 * field of view, rounding at the image border, warnings and exact error texts. Tests build their
 * own cameras from a CameraDescription and share nothing but constant coefficient lists, so they
 * can run in any order.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "camera/camera.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"

namespace tracker {
namespace {

using test_support::describeCamera;

// Comparisons with NaN are false, so a range check written as "reject if outside" would let it
// through. The tests feed it in as a point, a pixel and a coefficient to hold the checks to the
// opposite form.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Eigen's angle-axis form needs a unit axis, otherwise the matrix is not a rotation. Normalising
// here lets callers pass any non-zero direction, such as {0.3, -1, 0.2}.
Eigen::Matrix3d rotationAbout(double angle, const Eigen::Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Real calibrations: the EuRoC cam0 (752x480, Brown-Conrady with 8 coefficients) and a
// RealSense T265 fisheye (848x800, Kannala-Brandt).
CameraDescription euroc(CameraModelKind kind, std::vector<double> coefficients,
                        float fieldOfView = 180) {
  // The intrinsics stay the same whatever the kind, so two cameras made here differ by model,
  // coefficients and field of view alone. The comparison of the omnidir model with Brown-Conrady
  // relies on this.
  return describeCamera(kind, 458.654, 457.296, 367.215, 248.375, std::move(coefficients),
                        fieldOfView);
}
// Ordered k1 k2 p1 p2 followed by four more radial terms, which is OpenCV's order too, so the list
// goes to cv::projectPoints unchanged.
const std::vector<double> kEurocCoefficients = {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05,
                                                0,           0,          0,          0};
// The number of coefficients picks the variant: 0, 4 or 18. Other counts make createCamera throw,
// as RejectsInvalidDescriptions shows.
CameraDescription fisheye(std::vector<double> coefficients) {
  return describeCamera(CameraModelKind::KANNALA_BRANDT, 284.9, 286.1, 425.24, 398.49,
                        std::move(coefficients));
}
// Factors of the even powers in theta * (1 + c0 * theta^2 + ... + c3 * theta^8). At 90 degrees the
// sum is about 0.897, so the rim of the view lies at the normalised radius 1.571 * 0.897 = 1.41.
const std::vector<double> kFisheyeCoefficients = {-0.0074, 0.0418, -0.0391, 0.0067};
// The generic model: the fisheye's radial terms and small asymmetric and tangential ones.
const std::vector<double> kGenericFisheyeCoefficients = {
    -0.0074, 0.0418, -0.0391, 0.0067,                           // radial
    2e-3,    -1e-3,  3e-4,    1.5e-3, -6e-4, 1e-4,              // asymmetric and tangential radii
    0.6,     -0.4,   0.3,     0.2,    -0.5,  0.3,  0.2, -0.1};  // their azimuthal factors
// Rational radial terms and a thin prism; the tilted variant adds tauX, tauY.
const std::vector<double> kRationalPrismCoefficients = {
    -0.25, 0.06, 4e-4, -2e-4, -0.002, 0.05, -0.01, 0.002, 1.2e-3, -2e-4, -8e-4, 1e-4, 0, 0};
const std::vector<double> kTiltedCoefficients = {-0.25, 0.06,   4e-4,  -2e-4, -0.002, 0.05, -0.01,
                                                 0.002, 1.2e-3, -2e-4, -8e-4, 1e-4,   0.02, -0.015};
// k1 k2 s xi p1 p2 of a wide-angle lens.
const std::vector<double> kOmnidirCoefficients = {-0.26, 0.08, 0.4, 1.1, 4e-4, -2e-4};

// One row of the parameterised suite: what the camera is built from, and what it must then achieve
// and report. Input and reported coefficients are separate because they can differ: an empty
// Kannala-Brandt list is described as four zeros, and a cylinder given {0.1, 0.2} describes itself
// with none.
struct ModelCase {
  std::string name;
  CameraDescription description;
  int width;
  int height;
  std::optional<Eigen::Matrix3d> rotation;
  // Largest pixel error of pixel -> ray -> pixel: the focal length times the step tolerance of
  // the model's iteration (0 without one, then only rounding remains).
  double roundTripTolerance;
  // Smallest share of the image that the model must unproject.
  double minValidShare;
  // What getDescription must report as coefficients.
  std::vector<double> describedCoefficients;

  // Hands over a pointer into this row's own optional, or null when the row has no rotation. The
  // row must therefore outlive the call, which holds for the reference that GetParam returns.
  std::unique_ptr<Camera> build() const {
    return createCamera(description, width, height, rotation ? &*rotation : nullptr);
  }
};

// GoogleTest finds this overload through the namespace of ModelCase, so it has to stay in the same
// one. Without it a failing case would be printed as raw bytes.
void PrintTo(const ModelCase& model, std::ostream* os) { *os << model.name; }

std::vector<ModelCase> modelCases() {
  // Step tolerance in normalised image units. Multiplied by the focal length it becomes pixels:
  // 460 * 1e-5 allows a round-trip error of 0.0046 pixel.
  const double kNewton = 1e-5;
  const double kRounding = 1e-9;
  // A tilt of about 7 degrees around an axis off the coordinate axes, so the matrix has no zero
  // entries that could hide swapped rows or a missing transpose.
  const Eigen::Matrix3d tilted = rotationAbout(0.12, {0.3, -1, 0.2});
  const std::vector<double> radial = {-0.2834, 0.0740, -0.0012};
  std::vector<double> eurocDescribed = kEurocCoefficients;
  // A Brown-Conrady camera built from 8 coefficients describes itself with 14, the added ones
  // being zero.
  eurocDescribed.resize(14, 0.0);
  // The valid shares follow from the geometry. For the first cylinder 90 degrees is 320 * 1.571 =
  // 503 columns either side of the centre, so 1005 of 1280 columns, or 0.785, are in view and 0.75
  // is required. The 4-coefficient fisheye sees an ellipse with half axes of about 401 and 403
  // pixels, roughly 0.75 of the image, and 0.7 is required.
  return {
      {"Pinhole", euroc(CameraModelKind::PINHOLE, {}), 752, 480, std::nullopt, kRounding, 1, {}},
      {"PinholeRadial", euroc(CameraModelKind::PINHOLE, radial), 752, 480, std::nullopt,
       460 * kNewton, 1, radial},
      {"PinholeRadialRotated", euroc(CameraModelKind::PINHOLE, radial), 752, 480, tilted,
       460 * kNewton, 1, radial},
      {"KannalaBrandt0", fisheye({}), 848, 800, std::nullopt, kRounding, 0.85, {0, 0, 0, 0}},
      // The 4-coefficient iteration stops at an angle step of 0.01 pixel.
      {"KannalaBrandt4", fisheye(kFisheyeCoefficients), 848, 800, std::nullopt, 0.01, 0.7,
       kFisheyeCoefficients},
      {"KannalaBrandt18", fisheye(kGenericFisheyeCoefficients), 848, 800, std::nullopt,
       290 * kNewton, 0.7, kGenericFisheyeCoefficients},
      {"BrownConrady8", euroc(CameraModelKind::BROWN_CONRADY, kEurocCoefficients), 752, 480,
       std::nullopt, 460 * kNewton, 1, eurocDescribed},
      {"BrownConrady14ThinPrism", euroc(CameraModelKind::BROWN_CONRADY, kRationalPrismCoefficients),
       752, 480, std::nullopt, 460 * kNewton, 1, kRationalPrismCoefficients},
      {"BrownConrady14Tilted", euroc(CameraModelKind::BROWN_CONRADY, kTiltedCoefficients, 150), 752,
       480, std::nullopt, 460 * kNewton, 1, kTiltedCoefficients},
      // Wider than the field of view: the outer columns are not valid.
      {"Cylindrical",
       describeCamera(CameraModelKind::CYLINDRICAL, 320, 320, 640.5, 360.5, {}),
       1280,
       720,
       std::nullopt,
       kRounding,
       0.75,
       {}},
      {"CylindricalRotated",
       describeCamera(CameraModelKind::CYLINDRICAL, 500, 480, 640.5, 360.5, {0.1, 0.2}, 120),
       1280,
       720,
       tilted,
       kRounding,
       0.8,
       {}},
      {"Omnidir",
       describeCamera(CameraModelKind::OMNIDIR, 760, 758, 640.2, 481.7, kOmnidirCoefficients), 1280,
       960, std::nullopt, 760 * kNewton, 0.75, kOmnidirCoefficients},
      {"OmnidirXiZero",
       euroc(CameraModelKind::OMNIDIR, {-0.2834, 0.0740, 0, 0, 0.00019359, 1.76187114e-05}),
       752,
       480,
       std::nullopt,
       460 * kNewton,
       1,
       {-0.2834, 0.0740, 0, 0, 0.00019359, 1.76187114e-05}},
  };
}

// Pixel centres on a regular grid over the image, shifted off the integer grid so that no
// sample falls on a principal point.
std::vector<Eigen::Vector2d> pixelGrid(int width, int height, double spacing) {
  std::vector<Eigen::Vector2d> pixels;
  // Stopping below height - 0.5 keeps each sample rounding to an existing row. For 480 rows and a
  // spacing of 37.3 this gives 13 rows, and for 752 columns 21 columns, so 273 samples.
  for (double y = 0.3; y < height - 0.5; y += spacing) {
    for (double x = 0.3; x < width - 0.5; x += spacing) pixels.emplace_back(x, y);
  }
  return pixels;
}

// Carries the parameter and nothing else; the tests build a new camera each, so no state passes
// between them.
class CameraModelTest : public ::testing::TestWithParam<ModelCase> {};

// Unprojects each grid pixel, then projects the ray and compares with the start. Errors in the two
// directions could cancel here, which is why the reference tests further down compare the
// projection with independent results.
TEST_P(CameraModelTest, RoundTripsPixelsOverTheValidImage) {
  const ModelCase& model = GetParam();
  const std::unique_ptr<Camera> camera = model.build();
  const std::vector<Eigen::Vector2d> pixels = pixelGrid(model.width, model.height, 7.7);
  int usable = 0;
  for (const Eigen::Vector2d& pixel : pixels) {
    // Pinhole, Brown-Conrady and omnidir pixels are valid by the image bounds alone; their
    // unprojection also applies the field of view.
    Eigen::Vector3d ray;
    if (!camera->isValidPixel(pixel) || !camera->pixelToRay(pixel, ray)) continue;
    ++usable;
    ASSERT_NEAR(ray.norm(), 1, 1e-12) << pixel.transpose();
    // Any positive scale of the ray reaches the same pixel.
    Eigen::Vector2d back;
    ASSERT_TRUE(camera->rayToPixel(3.5 * ray, back)) << pixel.transpose();
    ASSERT_NEAR((back - pixel).norm(), 0, model.roundTripTolerance) << pixel.transpose();
  }
  // Without this floor a camera that rejected each pixel would skip the whole loop body and pass.
  EXPECT_GE(usable, model.minValidShare * pixels.size());
}

// Compares the analytic derivative of the pixel with respect to the point against a numeric one,
// column by column for x, y and z.
TEST_P(CameraModelTest, JacobianMatchesCentralDifferences) {
  const ModelCase& model = GetParam();
  const std::unique_ptr<Camera> camera = model.build();
  int checked = 0;
  for (const Eigen::Vector2d& pixel : pixelGrid(model.width, model.height, 37.3)) {
    Eigen::Vector3d ray;
    if (!camera->isValidPixel(pixel) || !camera->pixelToRay(pixel, ray)) continue;
    // Moving the point off the unit sphere matters: the derivative shrinks with distance, so a
    // Jacobian that left out the division by the length would be wrong by a factor of 2.5 here and
    // right at length 1.
    const Eigen::Vector3d point = 2.5 * ray;
    Eigen::Vector2d projected;
    Eigen::Matrix<double, 2, 3> jacobian;
    ASSERT_TRUE(camera->rayToPixel(point, projected, &jacobian));
    // A compromise between two errors. The truncation error falls with h squared, while rounding
    // in pixel values near 1000 is divided by 2 * h and reaches roughly 1e-7 at this step.
    const double h = 1e-6;
    Eigen::Matrix<double, 2, 3> numeric;
    for (int i = 0; i < 3; ++i) {
      Eigen::Vector2d plus, minus;
      // The shifted points must be in view as well. A step of 1e-6 at distance 2.5 turns the ray
      // by at most 4e-7 radians, so this would fail only for a grid pixel practically on the edge
      // of the field of view.
      ASSERT_TRUE(camera->rayToPixel(point + h * Eigen::Vector3d::Unit(i), plus));
      ASSERT_TRUE(camera->rayToPixel(point - h * Eigen::Vector3d::Unit(i), minus));
      numeric.col(i) = (plus - minus) / (2 * h);
    }
    // Makes the tolerance relative to the largest entry, since entries grow with the focal length
    // over the distance; the added 1 keeps it from vanishing for a small Jacobian.
    const double scale = 1 + jacobian.cwiseAbs().maxCoeff();
    ASSERT_LT((jacobian - numeric).cwiseAbs().maxCoeff(), 1e-7 * scale)
        << "at pixel " << pixel.transpose() << "\nanalytic\n"
        << jacobian << "\nnumeric\n"
        << numeric;
    ++checked;
  }
  // Guards against a loop that skipped nearly everything and so proved nothing.
  EXPECT_GT(checked, 50);
}

TEST_P(CameraModelTest, PrincipalPointLooksAlongTheAxis) {
  const ModelCase& model = GetParam();
  const std::unique_ptr<Camera> camera = model.build();
  const CameraDescription& d = model.description;
  Eigen::Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay({d.principalPointX, d.principalPointY}, ray));
  // At the principal point the normalised coordinates are zero and the distortion terms vanish,
  // leaving the optical axis. The ray comes out in the frame of the points, so the axis has to be
  // turned by the camera's rotation before comparing.
  EXPECT_LT((ray - camera->getRotation() * Eigen::Vector3d::UnitZ()).norm(), 1e-12) << ray;
}

// The reported description is not a full copy of the input: the field of view comes back as 180
// even for the rows built with 150 or 120. A camera rebuilt from it would therefore accept wider
// angles.
TEST_P(CameraModelTest, DescribesItselfWithTheFullFieldOfView) {
  const ModelCase& model = GetParam();
  const std::unique_ptr<Camera> camera = model.build();
  const CameraDescription d = camera->getDescription();
  EXPECT_EQ(d.kind, model.description.kind);
  EXPECT_EQ(d.focalLengthX, model.description.focalLengthX);
  EXPECT_EQ(d.focalLengthY, model.description.focalLengthY);
  EXPECT_EQ(d.principalPointX, model.description.principalPointX);
  EXPECT_EQ(d.principalPointY, model.description.principalPointY);
  EXPECT_EQ(d.distortionCoefficients, model.describedCoefficients);
  EXPECT_EQ(d.fieldOfViewDegrees, 180.0f);
  int width = 0, height = 0;
  camera->getImageSize(width, height);
  EXPECT_EQ(width, model.width);
  EXPECT_EQ(height, model.height);
  // One focal length stands for both axes, their plain mean: 500 and 480 give 490.
  EXPECT_EQ(camera->getFocalLength(),
            (model.description.focalLengthX + model.description.focalLengthY) / 2);
  // Compared exactly, entry by entry, so the camera must keep the matrix as given and report an
  // exact identity when there was none.
  const Eigen::Matrix3d rotation = model.rotation.value_or(Eigen::Matrix3d::Identity());
  EXPECT_EQ(camera->getRotation(), rotation);
}

TEST_P(CameraModelTest, RejectsPointsItCannotSee) {
  const ModelCase& model = GetParam();
  const std::unique_ptr<Camera> camera = model.build();
  Eigen::Vector2d pixel;
  Eigen::Matrix<double, 2, 3> jacobian;
  // The zero vector has no direction, and dividing by its length or depth would give NaN. Passing
  // a Jacobian as well sends the rejection through the path that computes derivatives.
  EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d::Zero(), pixel, &jacobian));
  EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(kNaN, kNaN, kNaN), pixel, &jacobian));
  // The cylinder has no field-of-view test on projection: it sees behind itself.
  if (model.description.kind != CameraModelKind::CYLINDRICAL) {
    // Also behind the tilted pinhole: the point is about 13 degrees off the backward axis and the
    // tilt is about 7.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.1, 0.2, -1), pixel, &jacobian));
  }
  Eigen::Vector3d ray;
  // A single NaN coordinate is enough to reject the pixel, both in the conversion and in the plain
  // validity test.
  EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(kNaN, 10), ray));
  EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(kNaN, 10)));
}

// The row's name becomes part of the test name, where GoogleTest accepts letters, digits and
// underscores and demands uniqueness. New rows need names of that form, unlike the free text used
// with SCOPED_TRACE elsewhere.
INSTANTIATE_TEST_SUITE_P(Models, CameraModelTest, ::testing::ValuesIn(modelCases()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                           return info.param.name;
                         });

// Points spread over a wide cone in front of the camera.
std::vector<cv::Point3d> pointsInView(double halfAngle) {
  std::vector<cv::Point3d> points;
  for (int i = 0; i < 40; ++i) {
    // Taking the middle of 40 equal steps avoids both the axis and the rim: a half angle of 0.8
    // gives angles from 0.01 to 0.79 radians.
    const double angle = halfAngle * (i + 0.5) / 40;
    const double azimuth = 2.399963 * i;  // golden angle
    // Distance from the camera centre, not the z coordinate, as it scales a unit direction. It
    // runs from 1 to 10.75, so a projection that depended on distance would show.
    const double depth = 1 + 0.25 * i;
    points.emplace_back(depth * std::sin(angle) * std::cos(azimuth),
                        depth * std::sin(angle) * std::sin(azimuth), depth * std::cos(angle));
  }
  return points;
}

// OpenCV implements the same Brown-Conrady (incl. thin prism and tilt), radial pinhole and
// Kannala-Brandt fisheye projections.
TEST(CameraModelReferenceTest, ProjectsLikeOpenCv) {
  // Keeps OpenCV's coefficients apart from ours because the radial pinhole takes k1 k2 k3, while
  // OpenCV expects k1 k2 p1 p2 k3 and needs two zeros in between.
  struct Reference {
    const char* name;
    CameraDescription description;
    std::vector<double> openCvCoefficients;
    bool fisheye;
  };
  const std::vector<Reference> references = {
      {"radial pinhole",
       euroc(CameraModelKind::PINHOLE, {-0.2834, 0.0740, -0.0012}),
       {-0.2834, 0.0740, 0, 0, -0.0012},
       false},
      {"Brown-Conrady 8", euroc(CameraModelKind::BROWN_CONRADY, kEurocCoefficients),
       kEurocCoefficients, false},
      {"Brown-Conrady thin prism",
       euroc(CameraModelKind::BROWN_CONRADY, kRationalPrismCoefficients),
       kRationalPrismCoefficients, false},
      {"Brown-Conrady tilted", euroc(CameraModelKind::BROWN_CONRADY, kTiltedCoefficients),
       kTiltedCoefficients, false},
      {"Kannala-Brandt", fisheye(kFisheyeCoefficients), kFisheyeCoefficients, true},
  };
  for (const Reference& reference : references) {
    SCOPED_TRACE(reference.name);
    const CameraDescription& d = reference.description;
    const std::unique_ptr<Camera> camera = createCamera(d, 1000, 1000, nullptr);
    // 1.4 radians is about 80 degrees, near the fisheye's rim; the perspective models are compared
    // up to about 46 degrees, as their image radius grows with the tangent.
    const std::vector<cv::Point3d> points = pointsInView(reference.fisheye ? 1.4 : 0.8);
    const cv::Matx33d K(d.focalLengthX, 0, d.principalPointX, 0, d.focalLengthY, d.principalPointY,
                        0, 0, 1);
    // Serves as both rotation and translation, so OpenCV takes the points in the camera's own
    // frame, like a camera created without a rotation.
    const cv::Vec3d zero(0, 0, 0);
    std::vector<cv::Point2d> expected;
    if (reference.fisheye) {
      // The two OpenCV functions order their arguments differently: the fisheye one takes the
      // output second and the camera matrix after the pose, the other one takes the output last.
      cv::fisheye::projectPoints(points, expected, zero, zero, K, reference.openCvCoefficients);
    } else {
      cv::projectPoints(points, zero, zero, K, reference.openCvCoefficients, expected);
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      Eigen::Vector2d pixel;
      ASSERT_TRUE(camera->rayToPixel({points[i].x, points[i].y, points[i].z}, pixel));
      EXPECT_NEAR(pixel.x(), expected[i].x, 1e-9) << i;
      EXPECT_NEAR(pixel.y(), expected[i].y, 1e-9) << i;
    }
  }
}

// The generic model with only radial terms is the 4-coefficient model.
TEST(KannalaBrandt18CameraTest, RadialTermsAloneMatchTheFourCoefficientModel) {
  std::vector<double> generic(18, 0.0);
  // Fills the four radial slots and leaves the asymmetric and tangential radii at zero, so the
  // azimuthal part contributes nothing.
  std::copy(kFisheyeCoefficients.begin(), kFisheyeCoefficients.end(), generic.begin());
  // At 120 degrees the edge of the field of view lies inside the unit circle of the
  // normalised image.
  for (float fieldOfView : {180.0f, 120.0f}) {
    SCOPED_TRACE(fieldOfView);
    CameraDescription fourDescription = fisheye(kFisheyeCoefficients);
    CameraDescription eighteenDescription = fisheye(generic);
    fourDescription.fieldOfViewDegrees = eighteenDescription.fieldOfViewDegrees = fieldOfView;
    const std::unique_ptr<Camera> four = createCamera(fourDescription, 848, 800);
    const std::unique_ptr<Camera> eighteen = createCamera(eighteenDescription, 848, 800);
    int valid = 0;
    for (const Eigen::Vector2d& pixel : pixelGrid(848, 800, 11.1)) {
      Eigen::Vector3d fourRay, eighteenRay;
      const bool fourValid = four->pixelToRay(pixel, fourRay);
      // Both models must agree on which pixels are in view, not merely on the rays of those that
      // are.
      ASSERT_EQ(eighteen->pixelToRay(pixel, eighteenRay), fourValid) << pixel.transpose();
      if (!fourValid) continue;
      ++valid;
      // The unprojections are found by separate iterations, so the rays agree within a tolerance.
      ASSERT_LT((fourRay - eighteenRay).norm(), 1e-7) << pixel.transpose();
      Eigen::Vector2d fourPixel, eighteenPixel;
      ASSERT_TRUE(four->rayToPixel(fourRay, fourPixel));
      // Projects the other model's ray on purpose: with the same input on both sides, a difference
      // in pixels can come from the projections alone, and the limit can be much tighter.
      ASSERT_TRUE(eighteen->rayToPixel(fourRay, eighteenPixel));
      ASSERT_LT((fourPixel - eighteenPixel).norm(), 1e-9) << pixel.transpose();
    }
    // At 120 degrees the view covers about two fifths of the image, roughly 2300 of the more than
    // 5500 samples, so the floor leaves little slack at that angle.
    EXPECT_GT(valid, 2000);
  }
}

// Along +x (phi = 0) and +y (phi = 90 degrees) the asymmetric and tangential terms reduce to
// single factors of the azimuthal coefficients.
TEST(KannalaBrandt18CameraTest, AppliesAsymmetricAndTangentialTermsByAzimuth) {
  const std::vector<double>& c = kGenericFisheyeCoefficients;
  const CameraDescription d = fisheye(c);
  const std::unique_ptr<Camera> camera = createCamera(d, 848, 800);
  const double theta = 1.1;
  const double t2 = theta * theta;
  // The expected pixel is written out by hand from the polynomials, independent of the camera's
  // code. An angle of 1.1 radians is large enough for the higher powers to matter.
  const double radial =
      theta * (1 + c[0] * t2 + c[1] * t2 * t2 + c[2] * t2 * t2 * t2 + c[3] * t2 * t2 * t2 * t2);
  const double asymmetric = theta * (c[4] + c[5] * t2 + c[6] * t2 * t2);
  const double tangential = theta * (c[7] + c[8] * t2 + c[9] * t2 * t2);

  Eigen::Vector2d pixel;
  // At phi = 0 both cosines are 1 and both sines 0, which leaves c[10] + c[12] = 0.9 for the
  // asymmetric part and c[14] + c[16] = -0.3 for the tangential one. The radial direction is +x
  // and the tangential one +y.
  ASSERT_TRUE(camera->rayToPixel({std::sin(theta), 0, std::cos(theta)}, pixel));
  EXPECT_NEAR(pixel.x(),
              d.principalPointX + d.focalLengthX * (radial + asymmetric * (c[10] + c[12])), 1e-9);
  EXPECT_NEAR(pixel.y(), d.principalPointY + d.focalLengthY * tangential * (c[14] + c[16]), 1e-9);

  // At phi = 90 degrees cos(2 phi) is -1, hence the differences c[11] - c[12] = -0.7 and c[15] -
  // c[16] = 0.1. The tangential direction now points to -x, which is where the minus sign in the
  // column comes from.
  ASSERT_TRUE(camera->rayToPixel({0, std::sin(theta), std::cos(theta)}, pixel));
  EXPECT_NEAR(pixel.x(), d.principalPointX - d.focalLengthX * tangential * (c[15] - c[16]), 1e-9);
  EXPECT_NEAR(pixel.y(),
              d.principalPointY + d.focalLengthY * (radial + asymmetric * (c[11] - c[12])), 1e-9);
}

// Beyond about 57 degrees the distorted radius exceeds 1 and cannot serve as the first estimate
// of the unit ray; such pixels must still unproject.
TEST(KannalaBrandt18CameraTest, UnprojectsWideAnglesUpToTheRim) {
  const std::unique_ptr<Camera> camera =
      createCamera(fisheye(kGenericFisheyeCoefficients), 848, 800);
  for (double degrees : {50.0, 65.0, 80.0, 89.9}) {
    SCOPED_TRACE(degrees);
    const double theta = degrees / 180 * M_PI;
    // Unit length, since 0.6 and 0.8 square to a sum of 1, so it can be compared with the returned
    // ray directly. The azimuth lies off the axes and brings in the cosine and sine factors
    // together.
    const Eigen::Vector3d direction(std::sin(theta) * 0.6, std::sin(theta) * -0.8, std::cos(theta));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(direction, pixel));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    EXPECT_LT((ray - direction).norm(), 1e-6);
  }
}

TEST(KannalaBrandtCameraTest, PixelBeyondTheRimIsWrittenAtTheFieldOfViewEdge) {
  const CameraDescription d = fisheye(kFisheyeCoefficients);
  const std::unique_ptr<Camera> camera = createCamera(d, 848, 800);
  // The corner lies beyond the 90-degree radius.
  const Eigen::Vector2d corner(0, 0);
  // The corner's normalised radius is about 2.04, well past the rim at 1.41, so only its direction
  // can survive in the ray.
  const Eigen::Vector2d direction =
      Eigen::Vector2d((corner.x() - d.principalPointX) / d.focalLengthX,
                      (corner.y() - d.principalPointY) / d.focalLengthY)
          .normalized();
  Eigen::Vector3d ray;
  EXPECT_FALSE(camera->pixelToRay(corner, ray));
  EXPECT_FALSE(camera->isValidPixel(corner));
  // The call returns false and still writes a usable ray: the pixel's azimuth at exactly 90
  // degrees, where the sine is 1 and x and y equal the direction itself. Callers that ignore the
  // result depend on this value.
  EXPECT_LT((ray - Eigen::Vector3d(direction.x(), direction.y(), std::cos(M_PI / 2))).norm(),
            1e-12);
}

TEST(KannalaBrandtCameraTest, WarnsWhenTheAngleDoesNotConverge) {
  // An infinite coefficient leaves the iteration nothing to settle on.
  const CameraDescription d =
      fisheye({-0.0074, 0.0418, -0.0391, std::numeric_limits<double>::infinity()});
  const std::unique_ptr<Camera> camera = createCamera(d, 848, 800);
  const Eigen::Vector2d pixel(d.principalPointX + 30, d.principalPointY + 40);
  Eigen::Vector3d ray;
  ::testing::internal::CaptureStderr();
  const bool converted = camera->pixelToRay(pixel, ray);
  // The whole captured text is compared, so a second warning or a changed wording fails. Reading
  // it also ends the capture, which has to surround the conversion closely.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: undistort() did not converge.\n");
  // The equidistant angle stands in.
  EXPECT_TRUE(converted);
  const Eigen::Vector2d m(30 / d.focalLengthX, 40 / d.focalLengthY);
  // The ray has unit length, so the arc cosine of z is its angle from the axis. In the equidistant
  // model that angle equals the normalised radius, here about 0.175 radians or 10 degrees.
  EXPECT_NEAR(std::acos(ray.z()), m.norm(), 1e-9);
}

TEST(BrownConradyCameraTest, FieldOfViewLimitsBothDirections) {
  const std::unique_ptr<Camera> wide =
      createCamera(euroc(CameraModelKind::BROWN_CONRADY, kEurocCoefficients), 752, 480);
  Eigen::Vector2d pixel;
  // At 180 degrees everything in front projects, however oblique.
  EXPECT_TRUE(wide->rayToPixel({1, 0.5, 1e-9}, pixel));

  // With zero coefficients the normalised radius is the tangent of the angle, so the limit of 45
  // degrees can be tested with exact angles.
  const std::unique_ptr<Camera> narrow =
      createCamera(euroc(CameraModelKind::BROWN_CONRADY, {0, 0, 0, 0, 0, 0, 0, 0}, 90), 752, 480);
  EXPECT_TRUE(narrow->rayToPixel({std::tan(0.7), 0, 1}, pixel));   // 40 degrees
  EXPECT_FALSE(narrow->rayToPixel({std::tan(0.9), 0, 1}, pixel));  // 52 degrees
  // 50 degrees off the axis, out of the 45-degree half field: the ray is still written.
  Eigen::Vector3d ray(0, 0, 0);
  // The column is 367.215 + 458.654 * 1.192, about 913.8.
  EXPECT_FALSE(narrow->pixelToRay({367.215 + 458.654 * std::tan(50.0 / 180 * M_PI), 248.375}, ray));
  EXPECT_NEAR(std::acos(ray.z()), 50.0 / 180 * M_PI, 1e-9);
  EXPECT_TRUE(narrow->isValidPixel({700, 10}));  // only the image bounds count
}

TEST(PinholeCameraTest, ZeroCoefficientsMeanNoDistortion) {
  const std::unique_ptr<Camera> plain = createCamera(euroc(CameraModelKind::PINHOLE, {}), 752, 480);
  // A single zero passes although the count must be 0 or 3, while {0.1} is refused in
  // RejectsInvalidDescriptions. Zeros must therefore be recognised before the coefficients are
  // counted, and -0.0 has to count as zero.
  for (const std::vector<double>& zeros :
       {std::vector<double>{0, 0, 0}, std::vector<double>{0}, std::vector<double>{-0.0, 0, 0}}) {
    const std::unique_ptr<Camera> camera =
        createCamera(euroc(CameraModelKind::PINHOLE, zeros), 752, 480);
    EXPECT_TRUE(camera->getDescription().distortionCoefficients.empty());
    for (const Eigen::Vector2d& pixel : pixelGrid(752, 480, 61)) {
      Eigen::Vector3d expected, ray;
      ASSERT_TRUE(plain->pixelToRay(pixel, expected));
      ASSERT_TRUE(camera->pixelToRay(pixel, ray));
      // Exact equality: a distortion iteration with zero terms could still change the last bits,
      // so the camera has to follow the same path as the one without coefficients.
      EXPECT_EQ(ray, expected);
    }
  }
}

TEST(PinholeCameraTest, RotationCloseToIdentityIsIgnored) {
  // The cut-off lies between the two angles used here: 1e-9 radians is replaced by an exact
  // identity, while 1e-7 is kept bit for bit.
  const Eigen::Matrix3d almost = rotationAbout(1e-9, {0, 0, 1});
  EXPECT_EQ(createCamera(euroc(CameraModelKind::PINHOLE, {}), 752, 480, &almost)->getRotation(),
            Eigen::Matrix3d::Identity());
  const Eigen::Matrix3d small = rotationAbout(1e-7, {0, 0, 1});
  const std::unique_ptr<Camera> rotated =
      createCamera(euroc(CameraModelKind::PINHOLE, {}), 752, 480, &small);
  EXPECT_EQ(rotated->getRotation(), small);
}

TEST(CylindricalCameraTest, ProjectsAzimuthAndHeight) {
  const CameraDescription d =
      describeCamera(CameraModelKind::CYLINDRICAL, 500, 480, 640.5, 360.5, {});
  const std::unique_ptr<Camera> camera = createCamera(d, 1280, 720);
  Eigen::Vector2d pixel;
  // The azimuth is atan2(1, 1) = 45 degrees and the height 0.5 / sqrt(2) = 0.354, measured against
  // the horizontal distance rather than z. The pixel is about (1033.2, 530.2).
  ASSERT_TRUE(camera->rayToPixel({1, 0.5, 1}, pixel));
  EXPECT_NEAR(pixel.x(), 640.5 + 500 * M_PI / 4, 1e-9);
  EXPECT_NEAR(pixel.y(), 360.5 + 480 * 0.5 / std::sqrt(2.0), 1e-9);

  // The rotation takes the cylinder's rays into the frame of the points.
  const Eigen::Matrix3d yaw = rotationAbout(0.3, {0, 1, 0});
  const std::unique_ptr<Camera> rotated = createCamera(d, 1280, 720, &yaw);
  // The unrotated point has horizontal distance 1, so its azimuth 0.2 and height 0.25 can be read
  // off directly: the pixel is (740.5, 480.5).
  ASSERT_TRUE(
      rotated->rayToPixel(yaw * Eigen::Vector3d(std::sin(0.2), 0.25, std::cos(0.2)), pixel));
  EXPECT_NEAR(pixel.x(), 640.5 + 500 * 0.2, 1e-9);
  EXPECT_NEAR(pixel.y(), 360.5 + 480 * 0.25, 1e-9);
}

TEST(CylindricalCameraTest, ColumnsAreLimitedByTheFieldOfViewAlone) {
  // The half field of 90 degrees spans 500 * 1.571 = 785 columns, so valid columns run from about
  // -145 to 1426, past both sides of the 1280-pixel image. Rows, in contrast, are held to the
  // image after rounding.
  const std::unique_ptr<Camera> camera = createCamera(
      describeCamera(CameraModelKind::CYLINDRICAL, 500, 480, 640.5, 360.5, {}), 1280, 720);
  EXPECT_TRUE(camera->isValidPixel({-100, 300}));   // 74 degrees left
  EXPECT_FALSE(camera->isValidPixel({-200, 300}));  // 96 degrees left
  EXPECT_TRUE(camera->isValidPixel({640, 719.49}));
  EXPECT_FALSE(camera->isValidPixel({640, 719.5}));  // rounds to row 720
  EXPECT_TRUE(camera->isValidPixel({640, -0.49}));
  EXPECT_FALSE(camera->isValidPixel({640, -0.5}));  // halves round away from zero, to -1
  // On the cylinder's axis.
  Eigen::Vector2d pixel;
  // The horizontal distance is about 1.4e-7 here. The azimuth is undefined on the axis and the
  // height, a division by that distance, would grow without bound.
  EXPECT_FALSE(camera->rayToPixel({1e-7, 5, 1e-7}, pixel));
}

TEST(OmnidirCameraTest, XiZeroIsThePerspectiveModelWithRadialTangentialDistortion) {
  // The same lens values as kEurocCoefficients in this model's order, k1 k2 s xi p1 p2. With xi =
  // 0 the divisor z + xi * |p| is plain z, which makes the projection perspective.
  const std::vector<double> omnidir = {-0.28340811, 0.07395907, 0, 0, 0.00019359, 1.76187114e-05};
  const std::unique_ptr<Camera> camera =
      createCamera(euroc(CameraModelKind::OMNIDIR, omnidir), 752, 480);
  const std::unique_ptr<Camera> reference =
      createCamera(euroc(CameraModelKind::BROWN_CONRADY, kEurocCoefficients), 752, 480);
  for (const cv::Point3d& p : pointsInView(1.0)) {
    Eigen::Vector2d pixel, expected;
    ASSERT_TRUE(camera->rayToPixel({p.x, p.y, p.z}, pixel));
    ASSERT_TRUE(reference->rayToPixel({p.x, p.y, p.z}, expected));
    EXPECT_LT((pixel - expected).norm(), 1e-9);
  }
}

TEST(OmnidirCameraTest, SkewShiftsColumnsByTheDistortedRow) {
  std::vector<double> coefficients = kOmnidirCoefficients;
  // Index 2 is the skew s; clearing it gives a camera that differs from the other in nothing else.
  coefficients[2] = 0;
  const CameraDescription unskewed =
      describeCamera(CameraModelKind::OMNIDIR, 760, 758, 640.2, 481.7, coefficients);
  const std::unique_ptr<Camera> plain = createCamera(unskewed, 1280, 960);
  const std::unique_ptr<Camera> skewed = createCamera(
      describeCamera(CameraModelKind::OMNIDIR, 760, 758, 640.2, 481.7, kOmnidirCoefficients), 1280,
      960);
  const Eigen::Vector3d point(0.3, -0.4, 1);
  Eigen::Vector2d a, b;
  ASSERT_TRUE(plain->rayToPixel(point, a));
  ASSERT_TRUE(skewed->rayToPixel(point, b));
  // Dividing the row offset by the focal length recovers the distorted normalised y. The skew is
  // added without a focal length, so it acts in pixels: 0.4 * -0.177 shifts the column by about
  // -0.07.
  EXPECT_NEAR(b.x() - a.x(), 0.4 * (a.y() - 481.7) / 758, 1e-9);
  EXPECT_NEAR(b.y(), a.y(), 1e-12);
}

TEST(OmnidirCameraTest, SeesBeyondNinetyDegreesWithAWideFieldOfView) {
  // xi = 1 maps the 90-degree direction to the normalised radius 1.
  const std::unique_ptr<Camera> camera = createCamera(
      describeCamera(CameraModelKind::OMNIDIR, 300, 300, 640, 480, {0, 0, 0, 1, 0, 0}, 200), 1280,
      960);
  Eigen::Vector2d pixel;
  // The divisor is z + xi * |p| = 0 + 1 * 1, so x = 1 and the column is 640 + 300 = 940. The half
  // field of 100 degrees leaves room for this direction.
  ASSERT_TRUE(camera->rayToPixel({1, 0, 0}, pixel));
  EXPECT_NEAR(pixel.x(), 940, 1e-9);
  EXPECT_NEAR(pixel.y(), 480, 1e-9);
  Eigen::Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay(pixel, ray));
  EXPECT_LT((ray - Eigen::Vector3d(1, 0, 0)).norm(), 1e-12);

  // With xi < 1 the sphere's far side is hidden from the shifted centre.
  const std::unique_ptr<Camera> shallow = createCamera(
      describeCamera(CameraModelKind::OMNIDIR, 300, 300, 640, 480, {0, 0, 0, 0.5, 0, 0}, 300), 1280,
      960);
  // A point is visible while z + xi * |p| stays positive. Here it is -0.4 + 0.5 * 0.894 = 0.047;
  // for the next point it is -0.6 + 0.5 * 1 = -0.1. That point is 127 degrees off the axis, inside
  // the half field of 150, so the field of view is not what rejects it.
  EXPECT_TRUE(shallow->rayToPixel({0.8, 0, -0.4}, pixel));
  EXPECT_FALSE(shallow->rayToPixel({0.8, 0, -0.6}, pixel));
}

TEST(CreateCameraTest, RejectsInvalidDescriptions) {
  const Eigen::Matrix3d rotation = rotationAbout(0.2, {1, 0, 0});
  // The rotation is borrowed from the local matrix above or null, so the table must not outlive
  // this test.
  struct Invalid {
    CameraDescription description;
    const Eigen::Matrix3d* rotation;
    std::string message;
  };
  const std::string pinholeCount =
      "Quorlis error: Number of distortion coefficients in the pinhole camera model must be 0 or "
      "3.";
  const std::string kannalaBrandtCount =
      "Quorlis error: Number of distortion coefficients in the Kannala-Brandt camera model must be "
      "0, 4, or 18";
  const std::string omnidirCount =
      "Quorlis error: Number of distortion coefficients in the omnidir camera model must be 6.";
  // Rows differ from an acceptable description in one respect. A lone NaN counts as a non-zero
  // coefficient and fails the count check, and a NaN xi must fail the lower bound. The rows with a
  // rotation have valid coefficients, so the rotation alone causes the error.
  const std::vector<Invalid> cases = {
      {euroc(static_cast<CameraModelKind>(7), {}), nullptr,
       "Quorlis error: unrecognized camera model 7"},
      {euroc(static_cast<CameraModelKind>(-1), {}), nullptr,
       "Quorlis error: unrecognized camera model -1"},
      {euroc(CameraModelKind::PINHOLE, {0.1}), nullptr, pinholeCount},
      {euroc(CameraModelKind::PINHOLE, {kNaN}), nullptr, pinholeCount},
      {euroc(CameraModelKind::PINHOLE, {-0.28, 0.07}), nullptr, pinholeCount},
      {euroc(CameraModelKind::PINHOLE, {-0.28, 0.07, 0, 0}), nullptr, pinholeCount},
      {fisheye({0.1}), nullptr, kannalaBrandtCount},
      {fisheye({-0.0074, 0.0418, -0.0391, 0.0067, 0}), nullptr, kannalaBrandtCount},
      {fisheye({}), &rotation, "Quorlis error: x:301"},
      {fisheye(kGenericFisheyeCoefficients), &rotation, "Quorlis error: x:301"},
      {euroc(CameraModelKind::BROWN_CONRADY, {0, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr,
       "Quorlis error: Number of distortion coefficients (9) in the Brown-Conrady camera model "
       "must be 8 or 14."},
      {euroc(CameraModelKind::BROWN_CONRADY, {}), nullptr,
       "Quorlis error: Number of distortion coefficients (0) in the Brown-Conrady camera model "
       "must be 8 or 14."},
      {euroc(CameraModelKind::BROWN_CONRADY, kEurocCoefficients), &rotation,
       "Quorlis error: x:302"},
      {euroc(CameraModelKind::OMNIDIR, {-0.26, 0.08, 0, 1.1, 0}), nullptr, omnidirCount},
      {euroc(CameraModelKind::OMNIDIR, {}), nullptr, omnidirCount},
      {euroc(CameraModelKind::OMNIDIR, {-0.26, 0.08, 0, -0.1, 0, 0}), nullptr,
       "Quorlis error: The xi coeffient of omnidir camera model must be greater than or equal to "
       "0."},
      {euroc(CameraModelKind::OMNIDIR, {-0.26, 0.08, 0, kNaN, 0, 0}), nullptr,
       "Quorlis error: The xi coeffient of omnidir camera model must be greater than or equal to "
       "0."},
      {euroc(CameraModelKind::OMNIDIR, kOmnidirCoefficients), &rotation, "Quorlis error: x:303"},
  };
  for (const Invalid& invalid : cases) {
    // The text is compared in full, spelling and punctuation included, so changing a message in
    // the camera code means changing it here too.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { createCamera(invalid.description, 752, 480, invalid.rotation); }),
              invalid.message);
  }
}

TEST(CreateCameraTest, AcceptsTheBoundaryValues) {
  const Eigen::Matrix3d rotation = rotationAbout(0.2, {1, 0, 0});
  // The lower bound of xi is inclusive.
  EXPECT_NO_THROW(
      createCamera(euroc(CameraModelKind::OMNIDIR, {-0.26, 0.08, 0, 0, 0, 0}), 752, 480));
  // The cylinder neither counts nor keeps its coefficients, and unlike the fisheye, Brown-Conrady
  // and omnidir models it takes a rotation.
  EXPECT_NO_THROW(
      createCamera(euroc(CameraModelKind::CYLINDRICAL, {1, 2, 3}), 752, 480, &rotation));
  // Three coefficients with a NaN are kept, not mistaken for zeros.
  EXPECT_EQ(createCamera(euroc(CameraModelKind::PINHOLE, {0, 0, kNaN}), 752, 480)
                ->getDescription()
                .distortionCoefficients.size(),
            3u);
}

}  // namespace
}  // namespace tracker
