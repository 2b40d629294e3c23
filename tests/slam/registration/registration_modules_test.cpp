/*
 * Checks the building blocks of ICP on small synthetic clouds whose right answer is known
 * beforehand: thinning, normals, outlier weights, error minimizers, stopping rules and the rigid
 * transformation. The alignment tests take a reference cloud, move it by the inverse of a chosen
 * motion to get the reading, and expect that motion back. Minimizers are first run with fixed
 * index-by-index matches, which keeps matching errors out of the result; the last test joins
 * matcher, filters, minimizer and checkers in a whole chain.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/registration/internal/error_minimizers.h"
#include "slam/registration/internal/icp_chain.h"
#include "slam/registration/internal/nearest_neighbours.h"
#include "slam/registration/internal/outlier_weights.h"
#include "slam/registration/internal/point_filters.h"
#include "slam/registration/internal/registration_errors.h"
#include "slam/registration/internal/rigid_transformation.h"
#include "slam/registration/internal/transformation_checkers.h"

namespace slam {
namespace {

PointSet cloudOf(const std::vector<Eigen::Vector3f>& points) {
  PointSet cloud = PointSet::withSize(static_cast<Eigen::Index>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) cloud.positions.col(static_cast<Eigen::Index>(i)) = points[i];
  return cloud;
}

// Points on three faces of a corner (floor z = 0, walls x = 0 and y = 0) with exact normals:
// every direction is constrained.
PointSet cornerCloud(int perFace, std::uint32_t seed) {
  // A fixed seed repeats the same cloud on each run, so tolerances are tested against the same
  // points.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(0.2f, 2.0f);
  PointSet cloud = PointSet::withSize(3 * perFace);
  for (int face = 0; face < 3; ++face) {
    for (int i = 0; i < perFace; ++i) {
      Eigen::Vector3f point(coordinate(random), coordinate(random), coordinate(random));
      // The face number is both the flattened axis and the normal's axis. Columns are grouped by
      // face, so with perFace = 100 the floor (face 2) fills columns 200 to 299.
      point(face) = 0.0f;
      cloud.positions.col(face * perFace + i) = point;
      cloud.normals.col(face * perFace + i) = Eigen::Vector3f::Unit(face);
    }
  }
  return cloud;
}

// Reading and reference matched index by index.
std::vector<NeighbourMatch> identityMatches(Eigen::Index count) {
  std::vector<NeighbourMatch> matches(static_cast<std::size_t>(count));
  for (Eigen::Index i = 0; i < count; ++i) matches[static_cast<std::size_t>(i)] = {i, 0.0f};
  return matches;
}

Eigen::Matrix4f motion(const Eigen::Vector3f& axisAngle, const Eigen::Vector3f& translation) {
  Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
  // A zero vector has no direction to normalize, so the rotation block stays the identity.
  if (axisAngle.norm() > 0.0f) {
    matrix.topLeftCorner<3, 3>() =
        Eigen::AngleAxisf(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
  }
  matrix.block<3, 1>(0, 3) = translation;
  return matrix;
}

TEST(GridFilterTest, KeepsTheFirstPointOfEachLeafInCloudOrder) {
  // Leaves of 0.1 m over a 0.8 m cube (eight leaves per axis).
  const PointSet cloud = cloudOf({{0.05f, 0.0f, 0.0f},
                                  {0.8f, 0.8f, 0.8f},
                                  {0.0f, 0.01f, 0.0f},  // same leaf as the first
                                  {0.35f, 0.0f, 0.0f},
                                  {0.79f, 0.79f, 0.79f},  // same leaf as the second
                                  {0.0f, 0.0f, 0.0f}});
  // Points 0, 2 and 5 share the first leaf and points 1 and 4 the last one, while x = 0.35 falls
  // in the fourth leaf along x. The point at 0.8 sits on the cube's upper edge and must not open a
  // ninth leaf.
  const PointSet thinned = GridFilter(ModuleParameters{{"maxSizeByNode", "0.1"}}).filter(cloud);
  ASSERT_EQ(thinned.size(), 3);
  EXPECT_EQ(thinned.positions.col(0), cloud.positions.col(0));
  EXPECT_EQ(thinned.positions.col(1), cloud.positions.col(1));
  EXPECT_EQ(thinned.positions.col(2), cloud.positions.col(3));
  // A regular 1 cm lattice over 1 m keeps about one point per 0.0625 m leaf (16 per axis).
  std::vector<Eigen::Vector3f> lattice;
  for (int x = 0; x <= 100; ++x) {
    for (int y = 0; y <= 100; ++y) lattice.emplace_back(0.01f * x, 0.01f * y, 0.0f);
  }
  // This point lies alone in its leaf and accounts for the + 1. An extent of 1 m halved four times
  // gives 0.0625 m, the first size not above 0.1 m, hence 16 leaves per axis.
  lattice.emplace_back(0.0f, 0.0f, 1.0f);
  EXPECT_EQ(GridFilter(ModuleParameters{{"maxSizeByNode", "0.1"}}).filter(cloudOf(lattice)).size(), 16 * 16 + 1);
}

TEST(NormalFiltersTest, PlaneNormalsFaceTheSensorAndSparsePointsGetNone) {
  std::vector<Eigen::Vector3f> points;
  for (int x = 0; x < 10; ++x) {
    for (int y = 0; y < 10; ++y) points.emplace_back(0.02f * x, 0.02f * y, 1.0f);
  }
  points.emplace_back(5.0f, 5.0f, 5.0f);  // alone
  for (int i = 0; i < 5; ++i) points.emplace_back(-3.0f + 0.01f * i, 0.0f, 1.0f);  // a line
  // Viewing directions are added before the normals are oriented, because a normal fitted to a
  // plane has no preferred sign. With the sensor at the origin and the plane at z = 1, facing the
  // sensor means z = -1.
  const PointSet viewed = ObservationDirectionFilter().filter(cloudOf(points));
  const PointSet withNormals = OrientNormalsFilter().filter(
      SurfaceNormalFilter(ModuleParameters{{"knn", "7"}, {"maxDist", "0.1"}}).filter(viewed));
  for (int i = 0; i < 100; ++i) {
    EXPECT_NEAR(withNormals.normals(2, i), -1.0f, 1e-5f) << i;
  }
  // Index 100 is the lone point and 101 to 105 are the line. Neither determines a plane: one has
  // no neighbour within 0.1 m, the others are collinear. The test expects exact zeros as the mark
  // for a missing normal.
  for (Eigen::Index i = 100; i < withNormals.size(); ++i) {
    EXPECT_TRUE(withNormals.normals.col(i).isZero(0.0f)) << i;
  }
}

TEST(SpectralFilterTest, KeepsPlanarPointsWithNormalsAndThins) {
  std::vector<Eigen::Vector3f> points;
  for (int x = 0; x < 50; ++x) {
    for (int y = 0; y < 50; ++y) points.emplace_back(0.01f * x, 0.01f * y, 2.0f);
  }
  for (int i = 0; i < 30; ++i) points.emplace_back(3.0f, 0.0f, 0.01f * i);  // a line: dropped
  // The expected count also fixes the order of work: the line has to go before thinning, since
  // with it the cloud would span 3 m along x and the leaves would not be 0.49 / 16 m.
  const PointSet result = SpectralFilter(ModuleParameters{}).filter(cloudOf(points));
  // Leaves of 0.49 / 16 m over the 0.49 m square.
  EXPECT_EQ(result.size(), 16 * 16);
  for (Eigen::Index i = 0; i < result.size(); ++i) {
    EXPECT_FLOAT_EQ(result.positions(2, i), 2.0f);
    EXPECT_NEAR(result.normals(2, i), -1.0f, 1e-4f);
  }
}

TEST(OutlierWeightsTest, TrimmingAndNormalAngles) {
  PointSet reading = PointSet::withSize(10);
  PointSet reference = PointSet::withSize(10);
  std::vector<NeighbourMatch> matches;
  // Distances fall from 10 to 1 as the index rises, so with a ratio of 0.5 the kept matches are
  // indices 5 to 9, at distances 5 to 1.
  for (int i = 0; i < 10; ++i) matches.push_back({i, static_cast<float>(10 - i)});
  matches[0].index = -1;  // unmatched: never kept
  const std::vector<float> trimmed =
      TrimmedDistanceFilter(ModuleParameters{{"ratio", "0.5"}}).compute(reading, reference, matches);
  EXPECT_EQ(trimmed, (std::vector<float>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  // All matched ones when the share covers them.
  const std::vector<float> all = TrimmedDistanceFilter(ModuleParameters{{"ratio", "1"}}).compute(reading, reference, matches);
  EXPECT_EQ(std::count(all.begin(), all.end(), 1.0f), 9);

  reading.normals.colwise() = Eigen::Vector3f::UnitZ();
  reference.normals.colwise() = Eigen::Vector3f::UnitZ();
  reference.normals.col(2) = Eigen::Vector3f(0.0f, std::sin(0.7f), std::cos(0.7f));
  reference.normals.col(3) = Eigen::Vector3f(0.0f, std::sin(0.9f), std::cos(0.9f));
  reference.normals.col(4) = -Eigen::Vector3f::UnitZ();  // flipped: same surface
  reference.normals.col(5).setZero();
  // Against a limit of 0.78 rad, index 2 at 0.7 stays and index 3 at 0.9 goes. Index 0 has no
  // match and index 5 no normal, so both get weight 0.
  const std::vector<float> angle =
      NormalAngleFilter(ModuleParameters{{"maxAngle", "0.78"}}).compute(reading, reference, matches);
  EXPECT_EQ(angle, (std::vector<float>{0, 1, 1, 0, 1, 0, 1, 1, 1, 1}));
}

TEST(ErrorMinimizersTest, RecoverAKnownMotion) {
  const PointSet reference = cornerCloud(60, 3);
  const Eigen::Matrix4f truth = motion({0.02f, -0.03f, 0.05f}, {0.03f, -0.02f, 0.04f});
  RigidTransformation rigid;
  // The reading is the reference moved away by the inverse of the truth.
  const PointSet reading = rigid.compute(reference, truth.inverse());
  const auto matches = identityMatches(reference.size());
  const std::vector<float> weights(matches.size(), 1.0f);

  PointToPlaneMinimizer sixDof(ModuleParameters{{"force4DOF", "0"}});
  PointToPointMinimizer pointToPoint;
  for (ErrorMinimizer* minimizer : std::vector<ErrorMinimizer*>{&sixDof, &pointToPoint}) {
    Eigen::Matrix4f total = Eigen::Matrix4f::Identity();
    for (int i = 0; i < 10; ++i) {
      // Each step is computed from the reading as already moved by total, so the increment is
      // multiplied on the left. Repeating it removes the error left by treating small rotations as
      // linear.
      total = minimizer->step(rigid.compute(reading, total), reference, matches, weights) * total;
    }
    EXPECT_LT((total - truth).cwiseAbs().maxCoeff(), 1e-4f);
    EXPECT_TRUE(minimizer->covariance().allFinite());
    EXPECT_GT((minimizer->covariance().bottomRightCorner<3, 3>().norm()), 0.0);
  }

  // Four degrees of freedom: yaw and translation are found, the z row and column stay exact.
  const Eigen::Matrix4f yawTruth = motion({0.0f, 0.0f, 0.05f}, {0.03f, -0.02f, 0.04f});
  const PointSet yawReading = rigid.compute(reference, yawTruth.inverse());
  PointToPlaneMinimizer fourDof(ModuleParameters{{"force4DOF", "1"}});
  Eigen::Matrix4f total = Eigen::Matrix4f::Identity();
  for (int i = 0; i < 10; ++i) {
    total = fourDof.step(rigid.compute(yawReading, total), reference, matches, weights) * total;
    // Exact comparison is intended: if each increment has exact zeros and a one in these places,
    // the product keeps them without rounding, so no tilt can build up over the iterations.
    EXPECT_EQ(total(2, 0), 0.0f);
    EXPECT_EQ(total(2, 1), 0.0f);
    EXPECT_EQ(total(0, 2), 0.0f);
    EXPECT_EQ(total(1, 2), 0.0f);
    EXPECT_EQ(total(2, 2), 1.0f);
  }
  EXPECT_LT((total - yawTruth).cwiseAbs().maxCoeff(), 1e-4f);
  // Rotation comes before translation in the covariance. The first two rows belong to the
  // rotations about x and y, which this mode does not estimate, so they are exactly zero.
  EXPECT_TRUE(fourDof.covariance().topRows<2>().isZero(0.0));
}

TEST(ErrorMinimizersTest, UnconstrainedDirectionsGiveHugeButFiniteVariance) {
  // A single plane: sliding along it is free.
  PointSet plane = cornerCloud(100, 5);
  plane.keepColumns([] {
    std::vector<Eigen::Index> floor;
    for (Eigen::Index i = 200; i < 300; ++i) floor.push_back(i);
    return floor;
  }());
  const auto matches = identityMatches(plane.size());
  PointToPlaneMinimizer minimizer(ModuleParameters{{"force4DOF", "0"}});
  // Reading and reference are the same cloud, so the returned motion is of no interest; the step
  // is run for the covariance it leaves behind.
  minimizer.step(plane, plane, matches, std::vector<float>(matches.size(), 1.0f));
  const Eigen::Matrix3d block = minimizer.covariance().bottomRightCorner<3, 3>();
  ASSERT_TRUE(block.allFinite());
  const Eigen::Vector3d spread = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(block).eigenvalues();
  // Only the direction along the plane's normal is measured. Its variance must be tiny beside that
  // of the two sliding directions, which are large but still finite.
  EXPECT_LT(spread.minCoeff() / spread.maxCoeff(), 1e-6);

  // No information at all gives a zero matrix instead of infinities, whereas a step whose weights
  // are all zero has nothing to solve and throws.
  EXPECT_TRUE(boundedInverse<6>(Matrix6d::Zero()).isZero(0.0));
  EXPECT_THROW(minimizer.step(plane, plane, matches, std::vector<float>(matches.size(), 0.0f)),
               ConvergenceError);
}

TEST(TransformationCheckersTest, StopNormallyOrDiverge) {
  const CounterChecker counter(ModuleParameters{{"maxIterationCount", "3"}});
  const DifferentialChecker differential(ModuleParameters{{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}});
  const BoundChecker bound(ModuleParameters{{"maxRotationNorm", "0.78"}, {"maxTranslationNorm", "0.35"}});
  const Eigen::Matrix4f small = motion({0.0005f, 0.0f, 0.0f}, {0.0005f, 0.0f, 0.0f});
  const Eigen::Matrix4f large = motion({0.0f, 0.002f, 0.0f}, {0.0f, 0.0f, 0.0f});
  // Returning false is a normal stop and an exception means divergence. With a limit of 3,
  // iteration count 2 goes on and 3 stops.
  EXPECT_TRUE(counter.keepGoing({small, small, 2}));
  EXPECT_FALSE(counter.keepGoing({small, small, 3}));
  EXPECT_FALSE(differential.keepGoing({small, small, 1}));
  // One quantity above its threshold is enough to go on: the turn of 0.002 rad exceeds 0.001
  // although the translation is zero.
  EXPECT_TRUE(differential.keepGoing({large, large, 1}));
  // The bound applies to the first matrix, as the second is small in each case. Here 0.7 rad and
  // 0.3 m are inside the limits; below, 0.8 rad and 0.36 m each break one on their own.
  EXPECT_TRUE(bound.keepGoing({motion({0.0f, 0.0f, 0.7f}, {0.3f, 0.0f, 0.0f}), small, 1}));
  EXPECT_THROW(bound.keepGoing({motion({0.0f, 0.0f, 0.8f}, {0.0f, 0.0f, 0.0f}), small, 1}),
               ConvergenceError);
  EXPECT_THROW(bound.keepGoing({motion({0.0f, 0.0f, 0.0f}, {0.0f, 0.36f, 0.0f}), small, 1}),
               ConvergenceError);
}

TEST(TransformationCheckersTest, RotationAnglesOfSinglePrecisionMatricesAreExactNearTheThresholds) {
  // Single-precision rotation blocks; the trace's cosine alone reads 1.05e-3 rad about z as
  // 0.98e-3 and 2e-4 as 0.
  const DifferentialChecker differential(
      ModuleParameters{{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}});
  for (const Eigen::Vector3f& axis : {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(1, 2, 3).normalized()}) {
    // Single precision resolves about 6e-8 just below 1, while 1 - cos(2e-4) is only 2e-8 and is
    // lost. The next two angles lie on either side of the 0.001 threshold. The value 3.0 covers
    // angles past a right angle, where the sine alone would read 0.14.
    for (const double angle : {2e-4, 0.95e-3, 1.05e-3, 0.3, 3.0}) {
      SCOPED_TRACE(testing::Message() << "angle " << angle << " about " << axis.transpose());
      const Eigen::Matrix4f turn = motion(static_cast<float>(angle) * axis, Eigen::Vector3f::Zero());
      EXPECT_NEAR(rotationAngle(turn), angle, 1e-6);
      if (angle < 0.01) {
        // The translation is zero, so the rotation alone decides whether to go on.
        EXPECT_EQ(differential.keepGoing({turn, turn, 1}), angle > 1e-3);
      }
    }
  }
}

TEST(RigidTransformationTest, ChecksProjectsAndMovesNormals) {
  const RigidTransformation rigid;
  const Eigen::Matrix4f turn = motion({0.0f, 0.0f, float(M_PI / 2)}, {1.0f, 0.0f, 0.0f});
  EXPECT_TRUE(rigid.checkParameters(turn));
  Eigen::Matrix4f sheared = turn;
  sheared(0, 1) += 0.05f;
  EXPECT_FALSE(rigid.checkParameters(sheared));
  // The correction restores a proper rotation from the sheared block and must leave the
  // translation bit for bit as it was.
  const Eigen::Matrix4f corrected = rigid.correctParameters(sheared);
  EXPECT_TRUE(rigid.checkParameters(corrected));
  EXPECT_EQ((corrected.block<3, 1>(0, 3)), (turn.block<3, 1>(0, 3)));
  Eigen::Matrix4f mirrored = Eigen::Matrix4f::Identity();
  // A mirror has orthonormal columns but determinant -1, so checking orthogonality alone would
  // accept it.
  mirrored(0, 0) = -1.0f;
  EXPECT_FALSE(rigid.checkParameters(mirrored));

  PointSet cloud = cloudOf({{1.0f, 0.0f, 0.0f}});
  cloud.normals.col(0) = Eigen::Vector3f::UnitX();
  // The quarter turn takes (1, 0, 0) to (0, 1, 0), and the shift then gives (1, 1, 0). The normal
  // is turned but not shifted.
  const PointSet moved = rigid.compute(cloud, turn);
  EXPECT_TRUE(moved.positions.col(0).isApprox(Eigen::Vector3f(1.0f, 1.0f, 0.0f), 1e-6f));
  EXPECT_TRUE(moved.normals.col(0).isApprox(Eigen::Vector3f::UnitY(), 1e-6f));

  Eigen::Matrix4f broken = turn;
  broken(1, 3) = std::nanf("");
  EXPECT_THROW(rigid.checkParameters(broken), TransformationError);
  // A NaN is reported by an exception, not by a false result, and a refused apply must leave the
  // cloud as it was.
  EXPECT_THROW(rigid.apply(cloud, broken), TransformationError);
  EXPECT_EQ(cloud.positions.col(0), Eigen::Vector3f(1.0f, 0.0f, 0.0f));
}

TEST(IcpChainTest, AlignsACornerAndReportsDivergence) {
  const PointSet reference = cornerCloud(400, 7);
  const Eigen::Matrix4f truth = motion({0.01f, -0.02f, 0.03f}, {0.04f, 0.02f, -0.03f});
  const PointSet reading = RigidTransformation().compute(reference, truth.inverse());
  auto makeChain = [](const char* maxTranslation) {
    // The true motion displaces the corner's points by less than 0.3 m, so the right partner is
    // within the matcher's reach from the first iteration. Trimming then keeps the closest 85
    // percent of the matches.
    return IcpChain(NearestNeighbourMatcher(ModuleParameters{{"maxDist", "0.3"}}),
                    OutlierFilters{TrimmedDistanceFilter(ModuleParameters{{"ratio", "0.85"}}), {}},
                    CounterChecker(ModuleParameters{{"maxIterationCount", "40"}}),
                    DifferentialChecker(ModuleParameters{{"minDiffRotErr", "1e-5"}, {"minDiffTransErr", "1e-5"}}),
                    BoundChecker(ModuleParameters{{"maxRotationNorm", "0.78"}, {"maxTranslationNorm", maxTranslation}}),
                    false);
  };
  IcpChain chain = makeChain("0.35");
  chain.setErrorMinimizer(std::make_shared<PointToPlaneMinimizer>(ModuleParameters{{"force4DOF", "0"}}));
  IcpChain bounded = makeChain("0.01");
  // Both chains share one minimizer, which works here because they run one after the other.
  bounded.setErrorMinimizer(chain.errorMinimizer());
  // The bound holds the motion of the clouds, not of the coordinates' origin: 50 m away the
  // same turn moves the origin by 1.9 m.
  for (const Eigen::Vector3f& offset : {Eigen::Vector3f::Zero().eval(), Eigen::Vector3f(40.0f, -30.0f, 0.0f)}) {
    SCOPED_TRACE(testing::Message() << "clouds moved by " << offset.transpose());
    PointSet movedReference = reference;
    movedReference.positions.colwise() += offset;
    PointSet movedReading = reading;
    movedReading.positions.colwise() += offset;
    // Read from the right: move the cloud back to the origin, apply the true motion there, and
    // move it out again.
    const Eigen::Matrix4f expected = motion(Eigen::Vector3f::Zero(), offset) * truth *
                                     motion(Eigen::Vector3f::Zero(), -offset);
    const Eigen::Matrix4f result = chain(movedReading, movedReference);
    // At 50 m an angle error of 1e-5 rad already shifts the translation by 0.5 mm, which calls for
    // a wider tolerance than in the minimizer tests.
    EXPECT_LT((result - expected).cwiseAbs().maxCoeff(), 2e-3f);
    // The corner's centre moves by a few centimetres, inside the first chain's 0.35 m but beyond
    // the 0.01 m allowed here, wherever the clouds lie.
    EXPECT_THROW(bounded(movedReading, movedReference), ConvergenceError);
  }
}

}  // namespace
}  // namespace slam
