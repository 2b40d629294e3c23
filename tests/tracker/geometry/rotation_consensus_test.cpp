/*
 * Feeds the rotation-only consensus synthetic point pairs whose true inliers are known and
 * compares its statuses and count with that truth. The fixture's one camera serves as both views;
 * makeScene and addPoint turn pixels into rays, rotate them and project them back, and expectTruth
 * runs estimate on the result. A Scene's lists run in parallel, so a test that alters a pair also
 * has to correct its expected status and the count. The random engine comes from outside, which
 * lets two tests compare its state and so tell what was drawn.
 */
#include "tracker/geometry/rotation_consensus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"

namespace {

using tracker::Feature;

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) { return degrees * kPi / 180.0; }

// AngleAxisd needs a unit vector, so the axis is normalised here and callers may pass any nonzero
// length, such as (0.3, -1.0, 0.2) or a cross product.
Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::AngleAxisd(radians(degrees), axis.normalized()).toRotationMatrix();
}

// Pixels of points seen by a pinhole camera before and after it rotates. Inliers follow the
// rotation with sub-pixel noise; outliers are moved 15 to 60 pixels (over 1.7 degrees) away.
struct Scene {
  std::vector<Feature::Pixel> pointsA;
  std::vector<Feature::Pixel> pointsB;
  std::vector<Feature::Status> expected;
  std::uint64_t inlierCount = 0;
};

class RotationOnlyRansacTest : public ::testing::Test {
 protected:
  // At a focal length of 500 one pixel near the image centre spans about 0.115 degrees. Noise of
  // 0.05 pixels on both axes is thus at most about 0.008 degrees, far below the default threshold
  // of 0.1.
  RotationOnlyRansacTest() {
    tracker::CameraDescription description;
    description.focalLengthX = 500;
    description.focalLengthY = 500;
    description.principalPointX = 320;
    description.principalPointY = 240;
    camera_ = tracker::createCamera(description, 640, 480);
  }

  Feature::Pixel project(const Eigen::Vector3d& ray) const {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera_->rayToPixel(ray, pixel));
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
  }

  Eigen::Vector3d unproject(const Feature::Pixel& pixel) const {
    Eigen::Vector3d ray;
    EXPECT_TRUE(camera_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray));
    return ray;
  }

  // Appends one point whose second view is its first view's ray turned by `rotation`.
  void addPoint(Scene& scene, const Feature::Pixel& pixel, const Eigen::Matrix3d& rotation,
                bool inlier) const {
    scene.pointsA.push_back(pixel);
    scene.pointsB.push_back(project(rotation * unproject(pixel)));
    scene.expected.push_back(inlier ? Feature::Status::TRACKED : Feature::Status::OUTLIER);
    scene.inlierCount += inlier ? 1 : 0;
  }

  // Draws everything from one seeded engine in a set order, so equal arguments repeat the same
  // scene. The outlier share is rounded to a whole number, 24 for 80 points and 0.3, and the
  // shuffle spreads the outliers over the list.
  Scene makeScene(const Eigen::Matrix3d& rotation, int count, double outlierFraction,
                  unsigned seed) const {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> x(20.0f, 620.0f);
    std::uniform_real_distribution<float> y(20.0f, 460.0f);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::uniform_real_distribution<float> shift(15.0f, 60.0f);
    std::uniform_real_distribution<float> direction(0.0f, 2.0f * static_cast<float>(kPi));
    std::vector<bool> outlier(count, false);
    std::fill(outlier.begin(), outlier.begin() + std::lround(count * outlierFraction), true);
    std::shuffle(outlier.begin(), outlier.end(), engine);
    Scene scene;
    for (int k = 0; k < count; ++k) {
      // Braces evaluate x before y; as plain function arguments the two draws could come in either
      // order.
      addPoint(scene, {x(engine), y(engine)}, rotation, !outlier[k]);
      // Refers into pointsB and holds just until the next addPoint, which may reallocate the list.
      Feature::Pixel& moved = scene.pointsB.back();
      if (outlier[k]) {
        const float length = shift(engine);
        const float angle = direction(engine);
        moved.x += length * std::cos(angle);
        moved.y += length * std::sin(angle);
      } else {
        moved.x += noise(engine);
        moved.y += noise(engine);
      }
    }
    return scene;
  }

  std::unique_ptr<tracker::RotationOnlyRansac> create(int iterations,
                                                      float thresholdDegrees = 0.1f) const {
    odometry::Parameters parameters;
    parameters.tracker.rotationOnlyIterations = iterations;
    parameters.tracker.rotationOnlyThresholdDegrees = thresholdDegrees;
    return tracker::RotationOnlyRansac::create(parameters);
  }

  // Runs the consensus and checks statuses and count against the scene's truth.
  void expectTruth(tracker::RotationOnlyRansac& ransac, const Scene& scene, std::mt19937& engine,
                   std::vector<Feature::Status> statuses = {}) const {
    // A value that no scene has, so a call that adds to the count or leaves it alone fails the
    // check.
    std::uint64_t inlierCount = 12345;
    ransac.estimate(scene.pointsA, scene.pointsB, *camera_, *camera_, statuses, inlierCount,
                    engine);
    EXPECT_EQ(statuses, scene.expected);
    EXPECT_EQ(inlierCount, scene.inlierCount);
  }

  std::unique_ptr<tracker::Camera> camera_;
};

TEST_F(RotationOnlyRansacTest, SeparatesInliersFromOutliersWithNoise) {
  struct Case {
    double outlierFraction;
    double degrees;
  };
  const Case cases[] = {{0.0, 2.0}, {0.1, 5.0}, {0.3, 2.0}, {0.5, 8.0}, {0.5, 0.0}};
  // One consensus object and one engine serve all cases, so state carried over from one would show
  // in the next. With half outliers a pair of distinct points is good with a chance of 40/80 *
  // 39/79 = 0.247, so 100 random pairs all miss with a chance below 1e-12.
  const auto ransac = create(100);
  std::mt19937 engine(4649);
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "outliers " << c.outlierFraction << ", " << c.degrees << " degrees");
    const Scene scene = makeScene(rotationAbout(Eigen::Vector3d(0.3, -1.0, 0.2), c.degrees), 80,
                                  c.outlierFraction, seed++);
    // The statuses vector is sized by the call, whatever it held.
    expectTruth(*ransac, scene, engine, std::vector<Feature::Status>(3, Feature::Status::LOST));
  }
}

// The same scene runs with 1.0 and 0.1, on either side of the 0.5 degrees. Were the threshold
// taken as radians, 0.1 would mean 5.7 degrees and the second run would still accept the point.
TEST_F(RotationOnlyRansacTest, ThresholdIsAnAngleInDegrees) {
  // Point 2 is turned 0.5 degrees further than the others.
  const Eigen::Matrix3d rotation = rotationAbout(Eigen::Vector3d::UnitY(), 3.0);
  Scene scene = makeScene(rotation, 20, 0.0, 9);
  const Eigen::Vector3d ray = unproject(scene.pointsA[2]);
  // The cross product is perpendicular to the ray, so the ray swings by the whole 0.5 degrees;
  // about a slanted axis it would move less.
  scene.pointsB[2] =
      project(rotation * rotationAbout(ray.cross(Eigen::Vector3d::UnitX()), 0.5) * ray);

  std::mt19937 engine(1);
  expectTruth(*create(50, 1.0f), scene, engine);
  scene.expected[2] = Feature::Status::OUTLIER;
  scene.inlierCount -= 1;
  expectTruth(*create(50, 0.1f), scene, engine);
}

// The same 12 points run twice: with 100 iterations the ten majority points win, with none the
// hypothesis of points 0 and 1 stands and holds only those two.
TEST_F(RotationOnlyRansacTest, WithoutIterationsTheFirstTwoPointsDecide) {
  // Points 0 and 1 follow another rotation than the majority.
  const Eigen::Matrix3d majority = rotationAbout(Eigen::Vector3d::UnitY(), 4.0);
  const Eigen::Matrix3d minority = rotationAbout(Eigen::Vector3d::UnitX(), -3.0);
  Scene scene;
  for (int k = 0; k < 12; ++k) {
    const Feature::Pixel pixel{40.0f + 45.0f * k, 60.0f + 30.0f * (k % 5)};
    addPoint(scene, pixel, k < 2 ? minority : majority, k >= 2);
  }
  std::mt19937 engine(3);
  expectTruth(*create(100), scene, engine);

  for (Feature::Status& status : scene.expected) {
    status =
        status == Feature::Status::TRACKED ? Feature::Status::OUTLIER : Feature::Status::TRACKED;
  }
  scene.inlierCount = 2;
  const std::mt19937 before = engine;
  expectTruth(*create(0), scene, engine);
  EXPECT_EQ(engine, before);  // nothing drawn
}

TEST_F(RotationOnlyRansacTest, IdenticalRaysGiveAllInliersAndEndTheSamplingAtOnce) {
  Scene scene = makeScene(Eigen::Matrix3d::Identity(), 30, 0.0, 5);
  scene.pointsB = scene.pointsA;
  std::mt19937 engine(77);
  // The copy replays the expected draws: two outputs modulo 30 per attempt, repeated while both
  // name the same point. If the search drew another pair after that, the two engines would differ.
  std::mt19937 expectedEngine = engine;
  // The first hypothesis from two different points explains everything.
  while (expectedEngine() % 30 == expectedEngine() % 30) {
  }
  expectTruth(*create(100), scene, engine);
  EXPECT_EQ(engine, expectedEngine);
}

TEST_F(RotationOnlyRansacTest, PixelsWithoutRaysAreOutliers) {
  Scene scene = makeScene(rotationAbout(Eigen::Vector3d::UnitZ(), 10.0), 25, 0.2, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  scene.pointsA[3] = {nan, 10.0f};
  scene.pointsB[7] = {nan, nan};
  for (size_t k : {3u, 7u}) {
    // Either point may already be one of the five drawn outliers (25 * 0.2), which the count does
    // not include.
    if (scene.expected[k] == Feature::Status::TRACKED) scene.inlierCount -= 1;
    scene.expected[k] = Feature::Status::OUTLIER;
  }
  std::mt19937 engine(8);
  expectTruth(*create(100), scene, engine);
}

TEST_F(RotationOnlyRansacTest, RejectsFewerThanTwoPointsAndUnequalLists) {
  const auto ransac = create(10);
  std::mt19937 engine(1);
  std::vector<Feature::Status> statuses;
  std::uint64_t inlierCount = 0;
  const auto run = [&](const std::vector<Feature::Pixel>& a, const std::vector<Feature::Pixel>& b) {
    return test_support::errorOf<std::runtime_error>(
        [&] { ransac->estimate(a, b, *camera_, *camera_, statuses, inlierCount, engine); });
  };
  const Feature::Pixel pixel{100.0f, 100.0f};
  EXPECT_EQ(run({}, {}), "Quorlis error: rotation-only consensus needs at least two points, got 0");
  EXPECT_EQ(run({pixel}, {pixel}),
            "Quorlis error: rotation-only consensus needs at least two points, got 1");
  // Both lists hold at least two points, so only their unequal lengths can be the reason.
  EXPECT_EQ(run({pixel, pixel, pixel}, {pixel, pixel}),
            "Quorlis error: rotation-only consensus got 3 and 2 points");
}

}  // namespace
