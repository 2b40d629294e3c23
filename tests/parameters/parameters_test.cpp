/*
 * Checks the parameter record against the table in parameter_definitions.def. The table is
 * included twice, each time with row macros defined just beforehand: once to collect its rows into
 * a list of numbers, groups and kinds, once to visit the record member behind each row. The other
 * tests build records directly and check member types, default values, copying and the accessors
 * that choose a value by pose kind. The tests share no state, so they can run in any order.
 */
#include "parameters/parameters.h"

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Definition {
  int number;
  std::string group;
  ParameterKind kind;
};

// Turns the table into data at run time: a group macro stores its name, and the rows after it are
// pushed with that name until the next group starts. Table order is kept, which the numbering test
// relies on.
std::vector<Definition> definitions() {
  std::vector<Definition> all;
  std::string group;
#define QUORLIS_PARAMETER_GROUP(member, Type) group = #member;
#define QUORLIS_PARAMETER_GROUP_END()
#define QUORLIS_PARAMETER(number, name, kind, defaultValue) \
  all.push_back({number, group, ParameterKind::kind});
// An enum row carries a C++ type where other rows carry a kind, so the kind is fixed here.
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  all.push_back({number, group, ParameterKind::Enum});
// Expands to nothing, so deprecated names are not among the counted rows.
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"
  return all;
}

TEST(ParameterRecord, DefinitionsAreNumberedInOrderWithTheKindsOfEachGroup) {
  const std::vector<Definition> all = definitions();
  // The table's 752 rows and 81 rows added after it (SLAM: three floats, three ints, five unsigned
  // and 23 bools; the replay: an int, 16 bools, a string and a double; the VIO mapper: a double,
  // a float, five ints, two double lists and three bools; the SLAM bridge: an unsigned, a double
  // and four bools, one of them in the tracker group; the AprilTag module: a bool; the mapping
  // job: two ints and two bools; the track map-point updater: a float; the tracker's view
  // comparison of two cameras: a float; the tracking status's longest time without visual
  // updates: a double; the SLAM back end's image noise: a double; the coupled filter's wait for
  // SLAM: a double). Rows 1 to 817 run without a gap in definition order; later rows come in
  // blocks of ascending numbers within their group.
  ASSERT_EQ(all.size(), 833u);
  // The remaining 833 - 817 = 16 rows are the later ones, checked by the else branch below.
  constexpr int kContiguousRows = 817;
  // Later rows are expected in slam unless listed here; a new one in another group needs an entry.
  const std::map<int, std::string> addedOutsideTheSlamGroup = {
      {844, "tracker"}, {850, "tracker"}, {851, "odometry"}};
  std::map<std::string, std::map<ParameterKind, int>> counts;
  // Kept per group, since numbers need not rise across groups: 851 is in odometry, 850 in tracker.
  std::map<std::string, int> lastAddedRow;
  int contiguousSeen = 0;
  for (const Definition& definition : all) {
    // Row 395 is still odometry, 396 to 537 are tracker, and 538 onwards is slam.
    std::string expectedGroup = definition.number <= 395   ? "odometry"
                                : definition.number <= 537 ? "tracker"
                                                           : "slam";
    if (definition.number <= kContiguousRows) {
      // The count is raised before comparing, so the first row must be 1, and a gap, duplicate or
      // swap fails.
      EXPECT_EQ(definition.number, ++contiguousSeen);
    } else {
      // A group's entry starts at 0, so its first later row passes; after that an equal or smaller
      // number fails.
      EXPECT_GT(definition.number, lastAddedRow[definition.group])
          << "parameter " << definition.number;
      lastAddedRow[definition.group] = definition.number;
      const auto outside = addedOutsideTheSlamGroup.find(definition.number);
      if (outside != addedOutsideTheSlamGroup.end()) expectedGroup = outside->second;
    }
    EXPECT_EQ(definition.group, expectedGroup) << "parameter " << definition.number;
    ++counts[definition.group][definition.kind];
  }
  EXPECT_EQ(contiguousSeen, kContiguousRows);
  using K = ParameterKind;
  const std::map<K, int> odometry = {
      {K::Bool, 115},  {K::Double, 148}, {K::Float, 31},     {K::Unsigned, 39}, {K::Int, 29},
      {K::String, 14}, {K::Enum, 8},     {K::DoubleList, 8}, {K::IntList, 2},   {K::StringList, 2}};
  const std::map<K, int> tracker = {{K::Bool, 44},    {K::Double, 30},    {K::Float, 29},
                                    {K::Unsigned, 1}, {K::Int, 30},       {K::String, 3},
                                    {K::Enum, 4},     {K::DoubleList, 1}, {K::IntList, 2}};
  const std::map<K, int> slam = {{K::Bool, 115},    {K::Double, 11}, {K::Float, 74},
                                 {K::Unsigned, 54}, {K::Int, 22},    {K::String, 8},
                                 {K::Enum, 6},      {K::IntList, 1}, {K::DoubleList, 2}};
  // Map equality also compares the keys, so a kind missing from the expected map fails too. The
  // expected totals are 396, 144 and 293, which add up to 833; a new row must change both its
  // kind's count and the table size.
  EXPECT_EQ(counts["odometry"], odometry);
  EXPECT_EQ(counts["tracker"], tracker);
  EXPECT_EQ(counts["slam"], slam);
}

// These checks run at compile time, so a mismatch stops the build instead of failing a test.
TEST(ParameterRecord, MemberTypesFollowKindsAndAlignment) {
  static_assert(
      std::is_same_v<decltype(odometry::OdometryParameters::cameraTrailLength), std::int32_t>);
  static_assert(std::is_same_v<decltype(odometry::TrackerParameters::undistortFocalScale), float>);
  static_assert(std::is_same_v<decltype(odometry::SlamParameters::delayFrames), std::uint32_t>);
  static_assert(alignof(odometry::Parameters) >= 16);
  static_assert(alignof(odometry::LidarCalibration) == 16);
}

TEST(ParameterRecord, DefaultsOfTheHeadAndOfNamedParameters) {
  const odometry::Parameters p;
  EXPECT_EQ(p.headValue, 1);
  EXPECT_EQ(p.imuToOutput, odometry::kIdentityMatrix4d);
  EXPECT_EQ(p.imuToCamera, odometry::kIdentityMatrix4d);
  EXPECT_EQ(p.imuToMagnetometer, odometry::kIdentityMatrix3d);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p.imuForward, (odometry::Vector3dStorage{0, 0, 0}));
  EXPECT_TRUE(p.lidars.empty());
  EXPECT_TRUE(p.calibrationJson.empty());
  EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{"none"});
  EXPECT_EQ(p.odometry.cameraTrailLength, 20);
  EXPECT_EQ(p.odometry.frameToCameraInd, std::vector<std::int32_t>{0});
  EXPECT_FALSE(p.odometry.copyFirstCameraImuToCamera);
  EXPECT_EQ(p.odometry.cameraTimeShiftSeconds, 0.0);
  // The f suffix matters: 0.2 rounded to float is not equal to the double 0.2.
  EXPECT_EQ(p.odometry.aeDampingFactor, 0.2f);
  EXPECT_EQ(p.odometry.aeMaxExposureTime, 30000u);
  EXPECT_TRUE(p.tracker.useStereo);
  EXPECT_EQ(p.tracker.undistortWidth, 0);
  EXPECT_EQ(p.slam.waitForResultsFrames, 4u);
  EXPECT_EQ(p.slam.icpMaxCorrespondenceAngle, 0.78f);
  EXPECT_EQ(p.slam.aprilTagSize, -1.0f);
  EXPECT_EQ(p.slam.mapLoadPath, "");
}

// Overload resolution prefers this more specialized template for vectors; every other type,
// strings included, falls to the empty one below. The size must be exactly one, not merely above
// zero.
template <class T>
void countNonEmptyList(const std::vector<T>& list, const char* name, int& lists) {
  EXPECT_EQ(list.size(), 1u) << name;
  ++lists;
}
template <class T>
void countNonEmptyList(const T&, const char*, int&) {}

TEST(ParameterRecord, NoListDefaultIsEmpty) {
  const odometry::Parameters p;
  int lists = 0;
#define QUORLIS_PARAMETER_GROUP(member, Type) \
  {                                           \
    const auto& group = p.member;
#define QUORLIS_PARAMETER_GROUP_END() }
#define QUORLIS_PARAMETER(number, name, kind, defaultValue) \
  countNonEmptyList(group.name, #name, lists);
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values)
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"
  // The sum is 18, matching the list kinds counted in the first test: 12 in odometry, 3 in tracker
  // and 3 in slam. It also shows that the vector overload was really chosen.
  EXPECT_EQ(lists, 9 + 5 + 2 + 2);
}

TEST(ParameterRecord, CopiesAreDeepAndLidarMatricesAligned) {
  odometry::Parameters original;
  original.lidars.resize(3);
  original.lidars[2].model = 7;
  original.lidars[2].imuToLidar[12] = 1.5;
  original.odometry.parameterSets = {"a", "b"};
  original.calibrationJson = "{}";

  odometry::Parameters copy = original;
  // The original changes after the copy was made, so storage shared between the two would show up
  // below.
  original.lidars[2].model = 0;
  original.odometry.parameterSets.push_back("c");
  ASSERT_EQ(copy.lidars.size(), 3u);
  EXPECT_EQ(copy.lidars[2].model, 7);
  EXPECT_EQ(copy.lidars[2].imuToLidar[12], 1.5);
  EXPECT_EQ(copy.odometry.parameterSets, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy.calibrationJson, "{}");
  for (const auto& lidar : copy.lidars) {
    // Tests the real addresses of heap elements, which the static assertion on the type's
    // alignment does not cover.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lidar.imuToLidar.data()) % 16, 0u);
  }
  const odometry::Parameters withoutLidars;
  const odometry::Parameters emptyCopy(withoutLidars);
  // Zero capacity means that copying an empty list allocated nothing.
  EXPECT_EQ(emptyCopy.lidars.capacity(), 0u);
}

TEST(ParameterRecord, GlobalPoseAccessorsSeparateGnssFromExternalPoses) {
  odometry::Parameters p;
  p.odometry.gnssPositionNoiseScale = 0.5;
  p.odometry.gnssOrientationNoiseScale = 0.25;
  p.odometry.maxGnssUncertainty = 3.0;
  EXPECT_EQ(p.globalPositionNoiseScale(0), 0.5);
  EXPECT_EQ(p.globalOrientationNoiseScale(0), 0.25);
  EXPECT_EQ(p.maxGlobalPoseUncertainty(0), 3.0);
  // Only kind 0 selects the GNSS fields. Any other value tried here, negative or large, gets the
  // external-pose values, which are still at their defaults.
  for (std::int32_t kind : {1, 2, -1, 100}) {
    EXPECT_EQ(p.globalPositionNoiseScale(kind), 0.01) << kind;
    EXPECT_EQ(p.globalOrientationNoiseScale(kind), 0.01) << kind;
    EXPECT_EQ(p.maxGlobalPoseUncertainty(kind), 6.0) << kind;
  }
  // Changing the external scale must reach kind 1 and leave kind 0 at 0.5.
  p.odometry.externalPosePositionNoiseScale = 2.0;
  EXPECT_EQ(p.globalPositionNoiseScale(1), 2.0);
  EXPECT_EQ(p.globalPositionNoiseScale(0), 0.5);
}

}  // namespace
