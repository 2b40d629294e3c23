/*
 * Checks how IcpRegistration prepares clouds: converting a key frame's points to a PointSet,
 * caching the result per key frame, moving it by a pose, and merging neighbours into local clouds
 * along the map's constraints. Tests set `parameters` before their first icp() call, and repeated
 * icp() calls reach the same object, so its cache lives through a test. LocalCloudTest gives each
 * key frame one distinct point, from which idsIn tells which key frames a merged cloud holds and
 * whether they were placed correctly.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/slam/registration/icp_test_fixture.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;

// Gives side * side points in the plane at height z, starting at (0, 0, z) with y running fastest;
// the tests rely on this order and count.
std::vector<Eigen::Vector3f> gridPoints(int side, float spacing, float z) {
  std::vector<Eigen::Vector3f> points;
  for (int x = 0; x < side; ++x) {
    for (int y = 0; y < side; ++y) points.emplace_back(spacing * x, spacing * y, z);
  }
  return points;
}

class IcpCloudsTest : public IcpFixture {};

TEST_F(IcpCloudsTest, ConversionNeedsNormalsWhereTheConfigurationReadsThem) {
  const auto points = gridPoints(3, 0.5f, 1.0f);
  const KeyFramePointCloud bare = *cloudOf(points);
  struct Case {
    const char* name;
    std::function<void(odometry::SlamParameters&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"point to plane", [](auto&) {},
       "Quorlis error: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
      {"angle test",
       [](auto& p) {
         // Point to plane needs normals too, so it is switched off to leave the angle test as the
         // one setting that asks for them.
         p.icpPointToPlane = false;
         p.icpMaxCorrespondenceAngle = 0.5f;
       },
       "Quorlis error: Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled"},
      {"neither",
       [](auto& p) {
         p.icpPointToPlane = false;
         p.icpMaxCorrespondenceAngle = 0.0f;
       },
       "(no error)"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    odometry::Parameters p;
    // Without thinning, the size checked below is the input's own 3 * 3 = 9 points.
    p.slam.icpVoxelSize = 0.0f;
    testCase.set(p.slam);
    const IcpRegistration icp(p, queries.get());
    EXPECT_EQ(errorOf([&] { icp.toPointSet(bare); }), testCase.error);
    if (testCase.error == "(no error)") {
      EXPECT_EQ(icp.toPointSet(bare).size(), 9);
    }
  }

  // With estimation on, a normals vector shorter than the points names both counts.
  parameters.slam.icpEstimateNormals = true;
  // Estimation does not fill up a partly filled vector: five normals for nine points is an error.
  const KeyFramePointCloud shortNormals =
      *cloudOf(points, std::vector<Eigen::Vector3f>(5, Eigen::Vector3f::UnitZ()));
  EXPECT_EQ(errorOf([&] { icp().toPointSet(shortNormals); }),
            "Quorlis error: the point cloud has 9 points but only 5 normals");
}

TEST_F(IcpCloudsTest, ConversionDropsNonFiniteValuesAndThins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Eigen::Vector3f> points = {{0, 0, 1}, {nan, 0, 1}, {1, 0, 1}, {2, 0, 1}, {2.01f, 0, 1}};
  std::vector<Eigen::Vector3f> normals(points.size(), Eigen::Vector3f::UnitZ());
  // A bad normal costs the whole point, even with a finite position. Of the five points, index 1
  // goes for its position and index 2 for its normal; the last two share a leaf, which leaves two.
  normals[2] = Eigen::Vector3f(0, std::numeric_limits<float>::infinity(), 0);
  const PointSet cloud = icp().toPointSet(*cloudOf(points, normals));
  // (2, 0, 1) and (2.01, 0, 1) share a 0.1 m leaf.
  ASSERT_EQ(cloud.size(), 2);
  EXPECT_EQ(cloud.positions.col(0), Eigen::Vector3f(0, 0, 1));
  // The leaf keeps its first point unchanged; an average would lie at x = 2.005.
  EXPECT_EQ(cloud.positions.col(1), Eigen::Vector3f(2, 0, 1));
  EXPECT_EQ(cloud.normals.col(1), Eigen::Vector3f::UnitZ());
}

TEST_F(IcpCloudsTest, EstimatedNormalsDropPointsWithoutOneAndKeepCarriedNormals) {
  parameters.slam.icpEstimateNormals = true;
  // The grid points lie 2 cm apart, so the default 0.1 m leaf would merge them and spoil the count
  // of 25.
  parameters.slam.icpVoxelSize = 0.0f;
  std::vector<Eigen::Vector3f> points = {{9, 9, 9}};  // alone: no normal
  for (const auto& p : gridPoints(5, 0.02f, 1.0f)) points.push_back(p);
  points.emplace_back(-9.0f, 0.0f, 0.0f);  // alone
  const PointSet estimated = icp().toPointSet(*cloudOf(points));
  ASSERT_EQ(estimated.size(), 25);
  for (Eigen::Index i = 0; i < 25; ++i) {
    // Order is kept. Input index 0 is the first lone point, so output i is input i + 1, and the
    // lone point at the end is missing as well.
    EXPECT_EQ(estimated.positions.col(i), points[static_cast<std::size_t>(i + 1)]);
    // The plane lies at z = 1, so a normal along -z faces back towards the origin's side.
    EXPECT_NEAR(estimated.normals(2, i), -1.0f, 1e-5f);
  }
  // Carried normals are used; a longer normals vector is read only as far as the points go.
  const std::vector<Eigen::Vector3f> carried(points.size() + 1, Eigen::Vector3f::UnitX());
  const PointSet kept = icp().toPointSet(*cloudOf(points, carried));
  // The two lone points stay this time: they carry a normal, so none has to be estimated for them.
  EXPECT_EQ(kept.size(), static_cast<Eigen::Index>(points.size()));
  // A tolerance of 0 demands the carried normals bit for bit, without renormalising or turning
  // them.
  EXPECT_TRUE((kept.normals.colwise() - Eigen::Vector3f::UnitX()).isZero(0.0f));
}

TEST_F(IcpCloudsTest, CacheEvictsTheSmallestIdBeyondItsLimit) {
  const auto points = gridPoints(2, 1.0f, 1.0f);
  const auto cloud = cloudOf(points, std::vector<Eigen::Vector3f>(4, Eigen::Vector3f::UnitZ()));
  auto keys = [&] {
    std::vector<std::int32_t> ids;
    for (const auto& entry : icp().cloudCache()) ids.push_back(entry.first);
    return ids;
  };
  KeyFrame frame;
  frame.pointCloud = cloud;
  parameters.slam.marginalizationMaxKeyFrames = 2;
  // With a limit of 2, frames 5 and 7 fill the cache; 9 makes three, and 5 is dropped as the
  // smallest id.
  for (std::int32_t id : {5, 7, 9}) {
    frame.id = id;
    icp().keyFrameCloud(frame, util::Transform::identity());
  }
  EXPECT_EQ(keys(), (std::vector<std::int32_t>{7, 9}));
  frame.id = 5;
  // Eviction goes by id and not by age: 5 is the latest request but the smallest id, so it does
  // not stay. The caller still gets all four points.
  EXPECT_EQ(icp().keyFrameCloud(frame, util::Transform::identity()).size(), 4);
  EXPECT_EQ(keys(), (std::vector<std::int32_t>{7, 9}));

  // A cached cloud is never refreshed: the cache keeps key-frame coordinates.
  frame.id = 9;
  // The replacement has one point, so the four points returned below can only come from the cached
  // cloud.
  frame.pointCloud = cloudOf({{0, 0, 1}}, {{0, 0, 1}});
  EXPECT_EQ(icp().keyFrameCloud(frame, poseOf({1, 0, 0}, 0.0)).size(), 4);
  // No frame without a cloud enters it.
  frame.id = 11;
  frame.pointCloud.reset();
  // A frame without a cloud gives an empty set, not an error.
  EXPECT_TRUE(icp().keyFrameCloud(frame, util::Transform::identity()).empty());
  EXPECT_EQ(keys(), (std::vector<std::int32_t>{7, 9}));
}

TEST_F(IcpCloudsTest, CacheLimitZeroKeepsAllAndCachingOffKeepsNone) {
  KeyFrame frame;
  frame.pointCloud = cloudOf({{0, 0, 1}}, {{0, 0, 1}});
  // Zero means no limit here, not a cache of size zero.
  parameters.slam.marginalizationMaxKeyFrames = 0;
  for (std::int32_t id = 1; id <= 5; ++id) {
    frame.id = id;
    icp().keyFrameCloud(frame, util::Transform::identity());
  }
  EXPECT_EQ(icp().cloudCache().size(), 5u);

  odometry::Parameters uncached;
  uncached.slam.icpCacheClouds = false;
  // Needs its own object, since the fixture's one has caching on. The cloud is still returned, it
  // is just not stored.
  IcpRegistration other(uncached, queries.get());
  EXPECT_EQ(other.keyFrameCloud(frame, util::Transform::identity()).size(), 1);
  EXPECT_TRUE(other.cloudCache().empty());
}

TEST_F(IcpCloudsTest, IdentityTestAndMoves) {
  Eigen::Matrix4d almost = Eigen::Matrix4d::Identity();
  // The tolerance lies between 1e-13 and 1e-11. It is tried on an off-diagonal entry, compared
  // with 0, and on a diagonal one, compared with 1.
  almost(0, 3) = 1e-13;
  EXPECT_TRUE(isIdentityMatrix(almost));
  almost(0, 3) = 1e-11;
  EXPECT_FALSE(isIdentityMatrix(almost));
  almost = Eigen::Matrix4d::Identity();
  almost(1, 1) = 1.0 + 1e-13;
  EXPECT_TRUE(isIdentityMatrix(almost));
  almost(1, 1) = 1.0 + 1e-11;
  EXPECT_FALSE(isIdentityMatrix(almost));

  KeyFrame frame;
  frame.id = 1;
  frame.pointCloud = cloudOf({{1, 0, 0}}, {{1, 0, 0}});
  // A quarter turn about z takes (1, 0, 0) to (0, 1, 0), and the shift lifts it to (0, 1, 2). The
  // normal is turned but not shifted, so it ends at (0, 1, 0).
  const PointSet moved = icp().keyFrameCloud(frame, poseOf({0, 0, 2}, M_PI / 2));
  EXPECT_TRUE(moved.positions.col(0).isApprox(Eigen::Vector3f(0, 1, 2), 1e-6f));
  EXPECT_TRUE(moved.normals.col(0).isApprox(Eigen::Vector3f(0, 1, 0), 1e-6f));

  // A pose that cannot be applied warns and leaves the cloud as it was.
  PointSet cloud = moved;
  util::Transform broken = poseOf({0, 0, 0}, 0.0);
  broken.translation.x() = std::numeric_limits<double>::quiet_NaN();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(icp().applyTransformation(cloud, broken));
  // Here the caller gets an empty set instead of a cloud left in the wrong coordinates.
  EXPECT_TRUE(icp().keyFrameCloud(frame, broken).empty());
  const std::string warnings = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // the printed transformation open.
  EXPECT_EQ(warnings.rfind("Quorlis WARN: ICP::applyTransformation() failed! Invalid transformation: ", 0), 0u)
      << warnings;
  EXPECT_EQ(cloud.positions, moved.positions);
}

// One point per key frame, on the key frame's own x axis at its id, so that the local cloud shows
// which key frames it holds and where it put them.
class LocalCloudTest : public IcpFixture {
 protected:
  void SetUp() override {
    parameters.slam.icpVoxelSize = 0.0f;
    std::vector<util::Transform> stored;
    std::vector<util::Transform> measured;
    for (int k = 0; k < 20; ++k) {
      stored.push_back(poseOf({0.3 * k, 0.1 * k, 0.0}, 0.05 * k));
      // The constraints differ from the stored poses: local clouds follow the constraints.
      measured.push_back(poseOf({0.25 * k, -0.1 * k, 0.0}, -0.03 * k));
    }
    // Ids start at 1 and the vectors at 0: key frame 10 has its poses at index 9, hence the `- 1`
    // in idsIn.
    chain(stored, measured);
    for (std::int32_t id = 1; id <= 20; ++id) {
      keyFrame(id).pointCloud = cloudOf({{float(id), 0, 0}}, {{0, 0, 1}});
    }
    measured_ = measured;
  }

  // The ids in the cloud, checking each point's place in key frame k's frame by the constraints.
  std::vector<int> idsIn(const PointSet& cloud, std::int32_t k) {
    std::vector<int> ids;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      // Every id is seen through its own point: find the one whose place matches.
      for (int id = 1; id <= 20; ++id) {
        // The pose of `id` relative to `k`, applied to the point (id, 0, 0). For id == k it is the
        // identity, and the point stays at (k, 0, 0).
        const Eigen::Vector3d expected =
            (util::Transform::inverse(measured_[k - 1]) * measured_[id - 1]).translation +
            util::rotateByQuaternion(
                (util::Transform::inverse(measured_[k - 1]) * measured_[id - 1]).rotation,
                Eigen::Vector3d(id, 0, 0));
        // A misplaced point matches no id and shows up as a gap in the result; a point merged
        // twice shows its id twice. The tolerance leaves room for single precision.
        if ((cloud.positions.col(i).cast<double>() - expected).norm() < 1e-4) ids.push_back(id);
      }
    }
    // The cloud's order follows the walk, beginning with the key frame itself, so the ids are
    // sorted before comparing.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Both ends are included: range(3, 12) holds ten ids.
  static std::vector<int> range(int from, int to) {
    std::vector<int> ids;
    for (int id = from; id <= to; ++id) ids.push_back(id);
    return ids;
  }

  std::vector<util::Transform> measured_;
};

TEST_F(LocalCloudTest, WalksVisitTheRightNeighbours) {
  const util::Transform identity = util::Transform::identity();
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(10), identity, *map, 10), 10), range(5, 15));
  // The count is halved for each side and rounded up: 10 gives 5 each way, 7 gives 4, so key frame
  // 10 gets 6 to 14.
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(10), identity, *map, 7), 10), range(6, 14));
  // The trailing count includes the key frame itself: 10 ending at 12 starts at 3.
  EXPECT_EQ(idsIn(icp().trailingLocalCloud(keyFrame(12), identity, 10, *map), 12), range(3, 12));
  // Near the chain's ends the walks stop early.
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(2), identity, *map, 10), 2), range(1, 7));
  // Only 20 lies ahead of 19, and the missing four are not made up for on the other side, which
  // still stops at 14.
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(19), identity, *map, 10), 19), range(14, 20));
  // One key frame or fewer: the key frame alone.
  EXPECT_EQ(idsIn(icp().trailingLocalCloud(keyFrame(12), identity, 1, *map), 12), range(12, 12));
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(12), identity, *map, 0), 12), range(12, 12));
}

TEST_F(LocalCloudTest, AMissingConstraintEndsTheWalk) {
  // Both key frames and their stored poses stay in the map; only the link is gone. A walk falling
  // back on stored poses would cross the gap and fail here.
  map->removeConstraint(9, 10);
  const util::Transform identity = util::Transform::identity();
  EXPECT_EQ(idsIn(icp().trailingLocalCloud(keyFrame(10), identity, 10, *map), 10), range(10, 10));
  // The break ends the backward half alone; the forward half still reaches 15.
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(10), identity, *map, 10), 10), range(10, 15));
  // Forward walks stop too.
  EXPECT_EQ(idsIn(icp().centeredLocalCloud(keyFrame(7), identity, *map, 10), 7), range(2, 9));
}

TEST_F(LocalCloudTest, TheMergedCloudIsThinnedAndMovedByThePose) {
  parameters.slam.icpVoxelSize = 100.0f;  // one leaf for everything
  // Key frame 4's own point is (4, 0, 0). The half turn takes it to (-4, 0, 0) and the shift of 5
  // to (1, 0, 0), the value expected below.
  const util::Transform pose = poseOf({5, 0, 0}, M_PI);
  const PointSet cloud = icp().trailingLocalCloud(keyFrame(4), pose, 3, *map);
  ASSERT_EQ(cloud.size(), 1);
  // The key frame's own point comes first and survives.
  EXPECT_TRUE(cloud.positions.col(0).isApprox(Eigen::Vector3f(1, 0, 0), 1e-5f));
}

}  // namespace
}  // namespace slam
