/*
 * Checks the selector that proposes map points for descriptor queries lying in nearly the same
 * viewing direction, and then compares descriptors by Hamming distance. Candidates pass through a
 * caller's filter, an angle limit, and gates on scale and stored view direction; what remains is
 * ranked by distance and, on request, assigned one to one. Points are placed by angle from the
 * optical axis and descriptors by number of set bits, so expected results can be worked out by
 * hand. The filter and the angle limit are state of the fixture that tests change between calls.
 */
#include "slam/building/view_angle_selector.h"

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

constexpr double kFocal = 400.0;
constexpr std::int32_t kPinhole = 0;

using Descriptor = std::array<std::uint8_t, 32>;

// A descriptor whose first `bits` bits are set: the Hamming distance of two such is the
// difference of their bit counts.
Descriptor withBits(int bits) {
  // Bits fill from the lowest of byte 0 upwards: 10 gives 0xFF, 0x03 and then zeros. The argument
  // must lie between 0 and 256, the size of the array in bits.
  Descriptor descriptor{};
  for (int i = 0; i < bits; ++i) descriptor[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return descriptor;
}

FeatureRecord feature(const Eigen::Vector3f& direction, float logScale) {
  FeatureRecord record;
  record.viewDirection = direction;
  record.logScale = logScale;
  return record;
}

// Has neither a direction nor a scale, so neither gate applies to it. As the default for points
// and queries it leaves angle and bit distance to decide.
const FeatureRecord kUnknown = feature(Eigen::Vector3f::Zero(), -1.0f);

// A point at `distance` from the camera centre in a direction `degrees` off the optical axis,
// turned about the y axis.
Eigen::Vector3d offAxis(double degrees, double distance = 5.0) {
  // Positive angles turn towards +x, which is to the right in the image; 0° is straight ahead
  // along +z.
  const double radians = degrees * M_PI / 180.0;
  return distance * Eigen::Vector3d(std::sin(radians), 0.0, std::cos(radians));
}

// A key frame at the origin looking along +z through a pinhole camera.
class ViewAngleSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const double intrinsics[4] = {kFocal, kFocal, 320.0, 240.0};
    map->addCamera(kPinhole).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
    map->addKeyFrame(1);
  }

  void addPoint(std::int32_t id, const Eigen::Vector3d& position,
                const std::vector<std::pair<int, FeatureRecord>>& descriptors = {{0, kUnknown}}) {
    map->addMapPoint(id).position = position;
    for (const auto& [bits, record] : descriptors) {
      const Descriptor bytes = withBits(bits);
      map->addDescriptor(id, record, bytes.data(), bytes.size());
    }
  }

  // A query at `pixel` of the pinhole camera.
  DescriptorQuery query(std::int32_t id, const Eigen::Vector2f& pixel, int bits,
                        const FeatureRecord& record = kUnknown) {
    // The query's view points at these bytes, so they must outlive the call. Each descriptor has
    // its own allocation, so growth of the vector moves only the pointers and earlier views stay
    // valid.
    storage.push_back(std::make_unique<Descriptor>(withBits(bits)));
    return {pixel.x(), pixel.y(), id, DescriptorView(record, storage.back()->data())};
  }

  std::vector<DescriptorMatch> match(const std::vector<std::int32_t>& candidates,
                                     const std::vector<DescriptorQuery>& queries,
                                     bool unique = false) {
    // Starts with a bogus entry, so results that were appended would show up as a wrong count.
    std::vector<DescriptorMatch> out{{9, 9, 9, 9.0f}};  // replaced, not appended to
    selector->match(*map, map->keyFrame(1, false), map->camera(kPinhole), candidates, queries,
                    filter, unique, out);
    return out;
  }

  // The principal point: a query here looks along the optical axis, so a point's off-axis angle is
  // also its angle to the query.
  const Eigen::Vector2f centre{320.0f, 240.0f};
  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<ViewAngleSelector> selector = ViewAngleSelector::create(parameters);
  ViewAngleSelector::Filter filter = [](const MapPoint&) { return true; };
  std::vector<std::unique_ptr<Descriptor>> storage;
};

TEST_F(ViewAngleSelectorTest, MatchesWithinTheAngleLimitOnly) {
  // One point just inside the 2° limit and one just outside, on opposite sides of the axis.
  addPoint(10, offAxis(1.9));
  addPoint(11, offAxis(-2.1));
  std::vector<DescriptorMatch> out = match({10, 11}, {query(4, centre, 3)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].query, 0);
  EXPECT_EQ(out[0].mapPointId, 10);
  EXPECT_EQ(out[0].tag, -1);
  EXPECT_EQ(out[0].distance, 3.0f);

  // The setter takes degrees and returns the cosine of the limit.
  EXPECT_DOUBLE_EQ(selector->setAngle(10.0), std::cos(10.0 * M_PI / 180.0));
  out = match({10, 11}, {query(4, centre, 3)});
  EXPECT_EQ(out.size(), 2u) << "a wider limit takes both";

  // The same through a key frame pose and a camera mount: only relative geometry counts.
  selector->setAngle(2.0);
  const util::Transform pose =
      util::Transform::make(Eigen::Vector3d(1, 2, 3),
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitY())));
  const util::Transform mount =
      util::Transform::make(Eigen::Vector3d(0.1, 0, 0),
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));
  map->keyFrame(1, false).pose = pose;
  map->camera(kPinhole).transform = mount;
  // The mount leads from body to camera, so its inverse comes first and the pose second. Both
  // points move along with the camera, which keeps their angles at 1.9° and -2.1° and the expected
  // match the same.
  const util::Transform cameraToWorld =
      util::Transform::compose(pose, util::Transform::inverse(mount));
  map->mapPoint(10).position = util::transformPoint(cameraToWorld, offAxis(1.9));
  map->mapPoint(11).position = util::transformPoint(cameraToWorld, offAxis(-2.1));
  out = match({10, 11}, {query(4, centre, 3)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mapPointId, 10);
}

TEST_F(ViewAngleSelectorTest, CandidatesWithoutAUsableDirectionAreNeverProposed) {
  // The stereographic projection has no image for the direction exactly opposite its centre, and a
  // point in the camera centre has no direction at all.
  addPoint(20, Eigen::Vector3d(0, 0, -5));  // straight behind
  addPoint(21, Eigen::Vector3d::Zero());    // at the camera centre
  addPoint(22, offAxis(0.5), {});           // no descriptors
  addPoint(23, offAxis(0.5));               // refused by the filter
  addPoint(24, offAxis(0.3));
  filter = [](const MapPoint& point) { return point.id != 23; };
  const std::vector<DescriptorMatch> out =
      match({20, 21, 22, 23, 24}, {query(0, centre, 0), query(1, Eigen::Vector2f(320, -1e12f), 0)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mapPointId, 24);

  EXPECT_TRUE(match({}, {query(0, centre, 0)}).empty());
  EXPECT_TRUE(match({20, 21, 22, 23}, {query(0, centre, 0)}).empty());
  EXPECT_TRUE(match({24}, {}).empty());
  filter = nullptr;
  // An empty function throws when called, so this shows that the filter is consulted for a
  // candidate.
  EXPECT_THROW(match({24}, {query(0, centre, 0)}), std::bad_function_call);
  // The filter is still empty here, yet the unknown id is what gets reported: the map point is
  // looked up before the filter is called.
  EXPECT_THROW(match({99}, {query(0, centre, 0)}), std::out_of_range);
}

TEST_F(ViewAngleSelectorTest, StereographicEdgeOneIsSkippedAndZeroKept) {
  // Directions at exactly 90° to the left and right: u = 0 and u = 1. The queries lie half a
  // degree inside, so both candidates would be within the angle limit.
  addPoint(30, Eigen::Vector3d(-5, 0, 0));
  addPoint(31, Eigen::Vector3d(5, 0, 0));
  // 400 * tan(89.5°) is about 45836 px, far outside a normal image; the pinhole model still turns
  // it into a ray.
  const float offset = static_cast<float>(kFocal * std::tan(89.5 * M_PI / 180.0));
  const std::vector<DescriptorMatch> out =
      match({30, 31}, {query(0, Eigen::Vector2f(320.0f - offset, 240.0f), 0),
                       query(1, Eigen::Vector2f(320.0f + offset, 240.0f), 0)});
  // The accepted range is half open, [0, 1). Candidate 31 at exactly 1 drops out although query 1
  // is only 0.5° away from it.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mapPointId, 30);
  EXPECT_EQ(out[0].query, 0);
}

TEST_F(ViewAngleSelectorTest, ScaleAndDirectionGateTheComparisons) {
  const Eigen::Vector3f forward(0, 0, 1);
  // Scales are logarithms, so a difference below this limit means a size ratio below twice the
  // pyramid scale.
  const float logLimit = std::log(2.0f * parameters.slam.descriptorPyramidScale);
  struct Case {
    const char* name;
    FeatureRecord stored;
    FeatureRecord asked;
    bool compared;
  };
  // The cases with a scale of -1 are 6 apart and still compared, as -1 stands for unknown there.
  // The direction gate is not a plain maximum angle: 70° is refused, while 180° passes like 50°.
  const std::vector<Case> cases = {
      {"same scale and direction", feature(forward, 0.5f), feature(forward, 0.5f), true},
      {"scales too far apart", feature(forward, 0.0f), feature(forward, logLimit * 1.01f), false},
      {"scales just within", feature(forward, 0.0f), feature(forward, logLimit * 0.99f), true},
      {"stored scale unknown", feature(forward, -1.0f), feature(forward, 5.0f), true},
      {"query scale unknown", feature(forward, 5.0f), feature(forward, -1.0f), true},
      {"directions 70° apart", feature(forward, 0.0f),
       feature(offAxis(70.0, 1.0).cast<float>(), 0.0f), false},
      {"directions 50° apart", feature(forward, 0.0f),
       feature(offAxis(50.0, 1.0).cast<float>(), 0.0f), true},
      {"opposite directions", feature(forward, 0.0f), feature(-forward, 0.0f), true},
      {"query direction unknown", feature(forward, 0.0f), feature(Eigen::Vector3f::Zero(), 0.0f),
       true},
  };
  std::int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new point for each case, and the only candidate in its call, so records of earlier cases
    // cannot take part. The 5 differing bits are well within the distance limit, which leaves the
    // gates to decide.
    addPoint(id, offAxis(0.2), {{0, c.stored}});
    EXPECT_EQ(match({id}, {query(0, centre, 5, c.asked)}).size(), c.compared ? 1u : 0u);
    ++id;
  }
}

TEST_F(ViewAngleSelectorTest, BestDistancePerGroupAndCandidateWithinTheLimit) {
  // Limit: 0.2 of 256 bits = 51.2.
  addPoint(50, offAxis(0.2), {{0, kUnknown}, {40, kUnknown}});
  addPoint(51, offAxis(-0.2), {{0, kUnknown}});
  // Group 7 (queries 0-2): its second query is 38 bits from point 50's second descriptor, and
  // its third 60 bits from point 51's only one. Group 8 starts at query 3.
  const std::vector<DescriptorQuery> queries = {query(7, centre, 90), query(7, centre, 78),
                                                query(7, centre, 60), query(8, centre, 51),
                                                query(8, centre, 52)};
  const std::vector<DescriptorMatch> out = match({50, 51}, queries);
  ASSERT_EQ(out.size(), 3u);
  // Results are sorted by distance, 11, 20 and 51, and not by group or candidate. The 11 is query
  // 3 with 51 bits against the 40 bits of point 50's second descriptor.
  EXPECT_EQ(out[0].query, 3);
  EXPECT_EQ(out[0].mapPointId, 50);
  EXPECT_EQ(out[0].distance, 11.0f);
  // The best distance comes from the group's third query, 60 - 40 = 20, but the index reported is
  // that of the group's first query.
  EXPECT_EQ(out[1].query, 0);
  EXPECT_EQ(out[1].mapPointId, 50);
  EXPECT_EQ(out[1].distance, 20.0f);
  EXPECT_EQ(out[2].query, 3);
  EXPECT_EQ(out[2].mapPointId, 51);
  EXPECT_EQ(out[2].distance, 51.0f) << "exactly within the limit; group 7 at 60 is not";
}

TEST_F(ViewAngleSelectorTest, UniqueAssignmentIsGreedyByDistance) {
  addPoint(60, offAxis(0.1), {{0, kUnknown}});
  addPoint(61, offAxis(-0.1), {{10, kUnknown}});
  // Group 0: 5 from point 60, 5 from point 61. Group 1: 3 from point 60, 15 from point 61.
  const std::vector<DescriptorQuery> queries = {query(0, centre, 5), query(1, centre, 3)};
  std::vector<DescriptorMatch> out = match({60, 61}, queries);
  ASSERT_EQ(out.size(), 4u) << "every pair is proposed";
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].distance, out[i].distance);

  // Pairs are taken in order of distance: group 1 gets point 60 at 3, which blocks group 0 from
  // it, so group 0 takes point 61 at 5. The pair at 15 has both sides used up.
  out = match({60, 61}, queries, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].query, 1);
  EXPECT_EQ(out[0].mapPointId, 60);
  EXPECT_EQ(out[1].query, 0);
  EXPECT_EQ(out[1].mapPointId, 61);

  // A tie goes to the earlier proposal: group 0 meets point 60 first.
  out = match({60}, {query(0, centre, 4), query(1, centre, 4)}, true);
  // Both groups are 4 bits from the only candidate, so the loser is left without a match.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].query, 0);
}

}  // namespace
}  // namespace slam
