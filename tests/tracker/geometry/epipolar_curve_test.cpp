/*
 * Checks the epipolar curve, a polyline of sampled points in the second image for one pixel of the
 * first, and the nearness test that is run against it. Parameterised suites project points at
 * known depths through synthetic camera rigs and compare them with the curve, first as whole
 * polylines and then vertex by vertex. A fixture wraps the pinhole cameras so that chosen rays or
 * projections fail, and the last suite feeds hand-written polylines to the nearness test alone.
 * Curves are passed as output arguments and filled by the call.
 */
#include "tracker/geometry/epipolar_curve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/tracker/epipolar_test_rig.h"
#include "tracker/frames/frame_set.h"

namespace {

using epipolar_test::isInside;
using epipolar_test::projectAtDepth;
using epipolar_test::RefusingCamera;
using epipolar_test::relativeTransform;
using epipolar_test::Rig;
using Curve = std::vector<Eigen::Vector2f>;
using Status = tracker::Feature::Status;

// Euclidean distance from a point to a polyline, in double.
double distanceToCurve(const Curve& curve, const Eigen::Vector2d& point) {
  // Infinity is what an empty curve returns, so a curve that was wrongly left empty shows up as an
  // infinite distance in the failure message.
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const Eigen::Vector2d a = curve[i].cast<double>();
    // Clamping the index pairs the last vertex with itself. That zero-length edge takes g = 0
    // below, so the pass measures the distance to the vertex, and a curve of a single point needs
    // no special case.
    const Eigen::Vector2d b = curve[std::min(i + 1, curve.size() - 1)].cast<double>();
    const Eigen::Vector2d edge = b - a;
    // The projection onto the edge is clamped to 0..1 so that points beyond an end are measured to
    // that end. For the edge (0,0)-(10,0), the point (13,4) gives 1.3, clamped to 1, and a
    // distance of 5. The length check avoids dividing by zero when two samples coincide.
    const double g = edge.squaredNorm() > 0
                         ? std::clamp((point - a).dot(edge) / edge.squaredNorm(), 0.0, 1.0)
                         : 0.0;
    best = std::min(best, (point - (a + g * edge)).norm());
  }
  return best;
}

void computeCurve(const Rig& rig, const Eigen::Vector2d& pixel, Curve& curve,
                  float minDepth = 0.25f) {
  epipolar_test::curveOf(rig, pixel, curve, minDepth);
}

// The tolerance belongs to the rig because straight segments between sampled points deviate from
// the true curve by an amount that depends on the lens model.
struct GeometryCase {
  Rig rig;
  // Largest distance of a true match from the sampled curve, in pixels.
  double tolerance;
};

// GoogleTest finds this overload through the argument's namespace and prints the rig's name for
// the parameter.
void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.rig.name; }

class EpipolarCurveGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Points at known depths seen by both cameras: every true match lies on the curve of its source
// pixel, and a match moved across the curve does not.
TEST_P(EpipolarCurveGeometryTest, TrueMatchesLieOnTheCurveAndShiftedOnesDoNot) {
  const Rig& rig = GetParam().rig;
  const double tolerance = GetParam().tolerance;
  // Most of these depths fall between the sampled doublings of 0.25, so the matches test the
  // segments and not just the vertices. The last one, 300, is far beyond the point where a
  // short-baseline curve stops.
  const double depths[] = {0.3, 0.6, 1.5, 4.0, 12.0, 40.0, 300.0};
  Curve curve;
  int tested = 0;
  double largest = 0;
  for (int row = 1; row < 8; ++row) {
    for (int column = 1; column < 10; ++column) {
      // Dividing by 10 and 8 while the indices start at 1 keeps the 9 x 7 = 63 pixels off the
      // image border.
      const Eigen::Vector2d pixel(rig.width * column / 10.0, rig.height * row / 8.0);
      computeCurve(rig, pixel, curve);
      ASSERT_LE(curve.size(), 12u);
      for (const double depth : depths) {
        const std::optional<Eigen::Vector2d> match = projectAtDepth(rig, pixel, depth);
        // A point that the second camera cannot project, or that lands outside its image, is no
        // match the curve has to cover.
        if (!match || !isInside(rig, *match)) continue;
        ++tested;
        const double distance = distanceToCurve(curve, *match);
        largest = std::max(largest, distance);
        EXPECT_TRUE(tracker::isNearEpipolarCurve(curve, match->cast<float>(), tolerance))
            << "pixel " << pixel.transpose() << " depth " << depth << " distance " << distance;

        // Moving along the curve's normal leaves the match about five tolerances away, for
        // instance 5 pixels for the pinhole rig. A nearness test that accepted everything would
        // fail here.
        const Eigen::Vector2d shifted =
            *match + 5 * tolerance * epipolar_test::curveNormal(rig, pixel, depth);
        EXPECT_FALSE(tracker::isNearEpipolarCurve(curve, shifted.cast<float>(), tolerance))
            << "pixel " << pixel.transpose() << " depth " << depth;
      }
    }
  }
  // Of the 63 * 7 = 441 pixel and depth pairs, more than 200 must survive the skipping above.
  // Otherwise the loop could pass without having checked much.
  EXPECT_GT(tested, 200);
  RecordProperty("largestDistance", std::to_string(largest));
}

INSTANTIATE_TEST_SUITE_P(EpipolarCurves, EpipolarCurveGeometryTest,
                         ::testing::Values(GeometryCase{epipolar_test::pinholeRig(), 1.0},
                                           GeometryCase{epipolar_test::brownConradyRig(), 1.5},
                                           GeometryCase{epipolar_test::fisheyeRig(), 1.25}),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) {
                           return info.param.rig.name;
                         });

// Holds the input of one walk along the ray and the depths at which it must place its points. The
// test compares the count as well as the positions, so stopping one step early or late fails.
struct DepthSeriesCase {
  std::string name;
  double baseline;
  float minDepth;
  // Depths of the expected points, nearest first.
  std::vector<double> depths;
};

void PrintTo(const DepthSeriesCase& c, std::ostream* out) { *out << c.name; }

class EpipolarCurveDepthTest : public ::testing::TestWithParam<DepthSeriesCase> {};

// Pinhole cameras (f = 512) side by side: successive points lie 512 * baseline / depth apart
// horizontally, so the walk stops after the first point less than a pixel from its predecessor.
TEST_P(EpipolarCurveDepthTest, PointsFollowTheDoublingDepthsUntilTheyBunchUp) {
  const DepthSeriesCase& c = GetParam();
  Rig rig = epipolar_test::pinholeRig();
  rig.imuToCamera[1] = epipolar_test::translation(-c.baseline, 0, 0);
  const Eigen::Vector2d pixel(401.5, 123.25);
  Curve curve;
  computeCurve(rig, pixel, curve, c.minDepth);

  // This has to stop the test on a mismatch, because the loop indexes c.depths with the curve's
  // indices.
  ASSERT_EQ(curve.size(), c.depths.size());
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const Eigen::Vector2d expected = *projectAtDepth(rig, pixel, c.depths[i]);
    EXPECT_NEAR(curve[i].x(), expected.x(), 1e-3) << "point " << i;
    // The cameras only differ by a sideways shift: the curve is the pixel's row.
    EXPECT_NEAR(curve[i].y(), pixel.y(), 1e-3) << "point " << i;
  }
}

// Multiplies by exact powers of two: doublings(0.25, 9) runs from 0.25 to 0.25 * 256 = 64.
std::vector<double> doublings(double first, int count) {
  std::vector<double> depths;
  for (int i = 0; i < count; ++i) depths.push_back(first * std::pow(2.0, i));
  return depths;
}

// With a nearest depth of 2 m, the step from 32 m to 64 m is 61.44 / 64 = 0.96 pixel, just under
// the limit, so six points result. With the 10 m baseline the twelfth point, at 204.8 m, is still
// 5120 / 204.8 = 25 pixels from its predecessor, so only the cap on the count ends the walk.
INSTANTIATE_TEST_SUITE_P(
    EpipolarCurves, EpipolarCurveDepthTest,
    ::testing::Values(
        // 51.2 / 64 = 0.8 pixel: the point at 64 m is the last one.
        DepthSeriesCase{"DefaultNearestDepth", 0.1, 0.25f, doublings(0.25, 9)},
        // 61.44 / 102.4 = 0.6 pixel.
        DepthSeriesCase{"NearestDepthAtTheFloor", 0.12, 0.1f, doublings(0.1, 11)},
        DepthSeriesCase{"NearestDepthBelowTheFloorIsRaised", 0.12, 0.05f, doublings(0.1, 11)},
        DepthSeriesCase{"NearestDepthFurther", 0.12, 2.0f, doublings(2.0, 6)},
        // A wide baseline never bunches up within the twelve depths.
        DepthSeriesCase{"AtMostTwelvePoints", 10.0, 0.1f, doublings(0.1, 12)}),
    [](const ::testing::TestParamInfo<DepthSeriesCase>& info) { return info.param.name; });

class EpipolarCurveRefusalTest : public ::testing::Test {
 protected:
  // The pinhole rig with the first camera's rays or the second camera's projections refused
  // where the predicates say so.
  Curve curveWith(const RefusingCamera::PixelTest& refuseRay,
                  const RefusingCamera::PointTest& refuseProjection) {
    const Rig rig = epipolar_test::pinholeRig();
    const RefusingCamera first(rig.cameras[0], refuseRay,
                               [](const Eigen::Vector3d&) { return false; });
    const RefusingCamera second(
        rig.cameras[1], [](const Eigen::Vector2d&) { return false; }, refuseProjection);
    // Starting from three points lets the tests that expect an empty curve also check that old
    // contents are removed, even if the pixel has no ray.
    Curve curve(3, Eigen::Vector2f(1, 2));  // left over from an earlier use
    tracker::computeEpipolarCurve(Eigen::Vector2f(401.5f, 123.25f), first, second,
                                  relativeTransform(rig), curve, 0.25f);
    return curve;
  }

  // The same pixel and nearest depth as in curveWith, with nothing refused. Both coordinates are
  // exact in float and double, so the points can be compared for equality.
  Curve reference() {
    Curve curve;
    computeCurve(epipolar_test::pinholeRig(), Eigen::Vector2d(401.5, 123.25), curve);
    return curve;
  }
};

TEST_F(EpipolarCurveRefusalTest, UnprojectablePixelHasNoCurve) {
  EXPECT_TRUE(curveWith([](const Eigen::Vector2d&) { return true; },
                        [](const Eigen::Vector3d&) { return false; })
                  .empty());
}

TEST_F(EpipolarCurveRefusalTest, CurveWithEveryProjectionRefusedIsEmpty) {
  EXPECT_TRUE(curveWith([](const Eigen::Vector2d&) { return false; },
                        [](const Eigen::Vector3d&) { return true; })
                  .empty());
}

TEST_F(EpipolarCurveRefusalTest, RefusedProjectionsAreSkipped) {
  const Curve all = reference();
  ASSERT_EQ(all.size(), 9u);  // depths 0.25 ... 64
  // Depths 0.25, 0.5 and 2 refused: the spacing test compares the points that remain.
  const Curve some = curveWith([](const Eigen::Vector2d&) { return false; },
                               [](const Eigen::Vector3d& point) {
                                 // The thresholds lie well between the doubling depths, so
                                 // rounding in the transformed point cannot change which ones are
                                 // refused.
                                 return point.z() < 0.75 || (point.z() > 1.5 && point.z() < 3);
                               });
  // Vertex i of the full curve has depth 0.25 * 2^i, so dropping 0.25, 0.5 and 2 removes indices
  // 0, 1 and 3. The walk must carry on across the gap from 1 to 4.
  const Curve expected = {all[2], all[4], all[5], all[6], all[7], all[8]};
  EXPECT_EQ(some, expected);
}

struct NearCase {
  std::string name;
  Curve curve;
  Eigen::Vector2f point;
  bool near;
};

void PrintTo(const NearCase& c, std::ostream* out) { *out << c.name; }

class EpipolarNearTest : public ::testing::TestWithParam<NearCase> {};

// The radius is fixed at 1. The cases placed at exactly that distance use small whole numbers that
// float holds exactly, so they tell a strict comparison from an inclusive one.
TEST_P(EpipolarNearTest, PointIsNearWhenStrictlyWithinTheRadiusOfAVertexOrSegment) {
  EXPECT_EQ(tracker::isNearEpipolarCurve(GetParam().curve, GetParam().point, 1.0f),
            GetParam().near);
}

const Curve kSegment = {{0, 0}, {10, 0}};
const Curve kBent = {{0, 0}, {10, 0}, {10, 10}};

// The cases near an end lie diagonally off the vertex, at about 0.71, where the nearest point is
// the vertex and not the inside of a segment. The doubled vertex makes an edge of length zero,
// whose projection would divide by zero, and the queried point is exactly 1 away from it.
INSTANTIATE_TEST_SUITE_P(
    EpipolarCurves, EpipolarNearTest,
    ::testing::Values(
        NearCase{"EmptyCurve", {}, {0, 0}, false},
        NearCase{"InsideTheSegment", kSegment, {5, 0.5f}, true},
        NearCase{"AtTheRadiusFromTheSegment", kSegment, {5, 1}, false},
        NearCase{"AtTheRadiusFromTheLastVertex", kSegment, {11, 0}, false},
        NearCase{"NearTheLastVertex", kSegment, {10.5f, 0.5f}, true},
        NearCase{"NearTheFirstVertex", kSegment, {-0.5f, -0.5f}, true},
        NearCase{"BeyondTheEndAlongTheLine", kSegment, {-1.5f, 0}, false},
        NearCase{"SecondSegmentOfABentCurve", kBent, {10.9f, 5}, true},
        NearCase{"InsideTheBendButFarFromBoth", kBent, {5, 5}, false},
        NearCase{"SinglePointNear", {{3, 3}}, {3.5f, 3.5f}, true},
        NearCase{"SinglePointAtTheRadius", {{3, 3}}, {4, 3}, false},
        NearCase{"ZeroLengthSegmentNeverMatchesAsASegment", {{0, 0}, {0, 0}}, {1, 0}, false}),
    [](const ::testing::TestParamInfo<NearCase>& info) { return info.param.name; });

}  // namespace
