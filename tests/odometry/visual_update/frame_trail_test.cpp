/*
 * Checks the frame trail, a newest-first list of camera frames with observations per feature:
 * which frame an add evicts, which parameters are refused, and how observations are pruned, timed
 * and looked up. The shared fixture builds the trail on first use, so a test sets its construction
 * parameters first and then calls fill or observe. Each add made through the fixture is mirrored
 * in a plain id list, which the eviction tests compare with the ids read back from the trail.
 * Index 0 is the newest frame, so an add moves the frames in front of the evicted one up by one
 * index. Derived fixtures for pruning, velocities and lookups put their own observations into the
 * filled trail.
 */
#include "odometry/visual_update/frame_trail.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"

namespace odometry {
namespace {

using Observation = FrameTrail::Observation;

// Rebuilds the text that libstdc++ gives for a failed vector::at, so the tests using it are tied
// to that library and to the trail indexing its frames through at().
std::string rangeError(std::size_t n, std::size_t size) {
  return "vector::_M_range_check: __n (which is " + std::to_string(n) +
         ") >= this->size() (which is " + std::to_string(size) + ")";
}

// An observation through the given cameras (-1: absent).
Observation seenBy(int first, int second = -1) {
  Observation o;
  o.cameraIndex = {first, second};
  return o;
}

// The trail is built lazily and mirrored by `ids`. Tests that remove or rename frames directly
// bypass the mirror and must compare with literal ids instead.
class FrameTrailTest : public ::testing::Test {
 protected:
  // The first call constructs the trail from `parameters` as they stand then. Values needed by the
  // constructor must be set before it, while some switches, such as keepOlderObservations, are
  // changed later by tests and still take effect.
  FrameTrail& trail() {
    if (!trail_) trail_ = std::make_unique<FrameTrail>(parameters);
    return *trail_;
  }

  // `frame` must be an index in the trail, since frameAt gives null outside it. An observation
  // already stored for the feature is replaced whole, which also resets a velocity or shifted
  // coordinates written earlier.
  void observe(int frame, int featureId, const Observation& observation = seenBy(0)) {
    trail().frameAt(frame)->observations[featureId] = observation;
  }

  // Adds frames with ids 1, 2, ... (times id / 10) until the trail holds `count`, each with one
  // observation so that no frame counts as empty.
  void fill(int count) {
    // The frame the trail starts with has no observation of its own. Without this one it would
    // count as empty and change which frame is evicted.
    observe(0, 1000);
    while (static_cast<int>(trail().frameCount()) < count) addObservedFrame();
  }

  // Adds the next frame with an observation, keeping `ids` (newest first) in step; returns what
  // addFrame returned.
  int addObservedFrame() {
    const int id = nextId++;
    // The oldest index of a full trail and "nothing removed" give the same result.
    const bool full =
        static_cast<int>(trail().frameCount()) > parameters.odometry.cameraTrailLength;
    // Time and timestamp differ by 0.001 so that a mix-up of the two shows: id 4 gets time 0.4 and
    // timestamp 0.401.
    const int removed = trail().addFrame(id, id / 10.0, id / 10.0 + 0.001);
    // The returned index counts positions before the new frame goes in, so the erase must come
    // before the insert. `full` has to be read before the add for the same reason: afterwards the
    // 20th and 21st add both leave 21 frames.
    if (full) ids.erase(ids.begin() + removed);
    ids.insert(ids.begin(), id);
    observe(0, 1000);
    return removed;
  }

  std::vector<int> trailIds() {
    std::vector<int> result;
    for (std::size_t i = 0; i < trail().frameCount(); ++i) {
      result.push_back(trail().frameId(static_cast<int>(i)));
    }
    return result;
  }

  Parameters parameters;
  // Starts with id 0, the id of the frame that a new trail already holds; nextId therefore begins
  // at 1.
  std::vector<int> ids{0};
  int nextId = 1;

 private:
  // Declared after `parameters`, so it is destroyed first and the trail does not outlive the
  // parameters it was built from.
  std::unique_ptr<FrameTrail> trail_;
};

// --- Construction and eviction ---

TEST_F(FrameTrailTest, StartsWithOneFrameAndFillsWithoutEviction) {
  // Set before the first trail() call, as the index map gets its three slots on construction; -1
  // marks a free slot.
  parameters.odometry.pointStateCount = 3;
  EXPECT_EQ(trail().frameCount(), 1u);
  EXPECT_EQ(trail().frameId(0), 0);
  EXPECT_EQ(trail().frameTime(0), 0.0);
  EXPECT_EQ(trail().frameTimestamp(0), 0.0);
  EXPECT_EQ(trail().indexMap(), (std::vector<int>{-1, -1, -1}));
  // Observed frames only: an empty one would be evicted first.
  observe(0, 1000);
  // The trail holds cameraTrailLength + 1 = 21 frames. It starts with one, so 20 adds fit, and
  // each returns 20 although nothing is removed.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(addObservedFrame(), 20) << i;
  EXPECT_EQ(trail().frameCount(), 21u);
  // The first real eviction: four sparse positions and no offset put the lowest candidate at 20 -
  // 4 = 16.
  EXPECT_EQ(addObservedFrame(), 16);
  EXPECT_EQ(trail().frameCount(), 21u);
  EXPECT_EQ(trailIds(), ids);
}

// One sparse-frame policy with the evictions it must give. L in the comments below is
// cameraTrailLength, 20 here.
struct EvictionCase {
  const char* name;
  int count;   // K
  int offset;  // S
  int stride;  // D
  // Indices removed by the adds with eviction counter 1, 2, ...
  std::vector<int> removed;
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name;
// without it the struct would be dumped as bytes.
void PrintTo(const EvictionCase& test, std::ostream* out) { *out << test.name; }

class EvictionSequence : public FrameTrailTest,
                         public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(EvictionSequence, RemovesTheStatedPositions) {
  const EvictionCase& c = GetParam();
  parameters.odometry.sparseFrameCount = c.count;
  parameters.odometry.sparseFrameOffset = c.offset;
  parameters.odometry.sparseFrameStride = c.stride;
  // Fills the trail without evicting, so the counter has not moved and the first add in the loop
  // runs with counter 1.
  fill(21);
  for (std::size_t i = 0; i < c.removed.size(); ++i) {
    EXPECT_EQ(addObservedFrame(), c.removed[i]) << "counter " << i + 1;
    // The returned index alone would not show that this very frame went; comparing the ids does.
    EXPECT_EQ(trailIds(), ids);
  }
}

// With the defaults the position is 16 plus the number of trailing zero bits of the counter: 1
// gives 16, 2 gives 17, 4 gives 18, 8 gives 19 and 16 gives 20. With offset 1 and stride 2, odd
// counters take 20 - (1 + 4) = 15 and even ones apply the bit rule to half the counter: 24 / 2 =
// 12 has two trailing zeros, giving 16 + 2 = 18. With stride 1 each counter thins, starting at 20
// - 2 = 18.
INSTANTIATE_TEST_SUITE_P(
    Policies, EvictionSequence,
    ::testing::Values(
        // A binary counter thins the five oldest positions.
        EvictionCase{"defaults",
                     4,
                     0,
                     2,
                     {16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20, 16, 17}},
        // Odd counters take the oldest dense frame past the offset, even ones thin by c / 2.
        EvictionCase{"offsetAndStride", 4, 1, 2, {15, 16, 15, 17, 15, 16, 15, 18, 15, 16, 15,
                                                  17, 15, 16, 15, 19, 15, 16, 15, 17, 15, 16,
                                                  15, 18, 15, 16, 15, 17, 15, 16, 15, 20}},
        // Without sparse frames the oldest frame goes.
        EvictionCase{"noSparseFrames", 0, 0, 2, {20, 20, 20}},
        EvictionCase{"sparseFramesAfterAnOffset", 2, 3, 1, {18, 19, 18, 20, 18, 19}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty frame triggers this rule but is not itself the first to go. Candidates are tried from
// the oldest end towards it, so with frame 3 empty it is index 20 that is removed.
TEST_F(FrameTrailTest, EmptyFramesGoFirstOldestFirst) {
  fill(21);
  trail().frameAt(3)->observations.clear();
  // Saved before the add, because the add shifts `ids` and index 20 then names another frame.
  const int oldest = ids[20];
  EXPECT_EQ(addObservedFrame(), 20);
  EXPECT_EQ(trailIds(), ids);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), oldest), 0);

  // The oldest frame kept: the next older candidate towards the empty frame goes.
  trail().frameAt(4)->observations.clear();
  // After the first add the emptied frame sits at index 4 and index 20 holds id 1. Protecting id 1
  // moves the choice on to index 19, id 2.
  trail().pushKeptId(ids[20]);
  EXPECT_EQ(addObservedFrame(), 19);
  EXPECT_EQ(trailIds(), ids);
}

TEST_F(FrameTrailTest, EmptyFrameRuleCanBeTurnedOff) {
  parameters.odometry.disableEmptyFrameRule = true;
  fill(21);
  trail().frameAt(3)->observations.clear();
  // Frame 3 is still empty, but with the rule off the counter decides, and counter 1 names 16.
  EXPECT_EQ(addObservedFrame(), 16);
}

TEST_F(FrameTrailTest, KeptIdsAreSkipped) {
  fill(21);
  // Counter 1 names position 16, which is kept: that pass fails and counter 2 takes 17.
  trail().pushKeptId(ids[16]);
  // After the fill, index i holds id 20 - i, so id 4 at index 16 is protected and id 3 at index 17
  // goes. The add then moves id 4 to index 17 and id 5 to 16, which is why the next eviction can
  // take 16 again.
  EXPECT_EQ(addObservedFrame(), 17);
  // Counter 3 names 16 again (now the kept frame's neighbour).
  EXPECT_EQ(addObservedFrame(), 16);
  EXPECT_EQ(trailIds(), ids);
}

TEST_F(FrameTrailTest, WhenEverythingIsKeptTheEndOfTheDenseFramesGoes) {
  fill(21);
  // Protects each of the 21 frames now in the trail, so no candidate position can be accepted.
  for (int id : ids) trail().pushKeptId(id);
  // 21 passes fail; then position L - (S + K) = 16 goes regardless of protection.
  EXPECT_EQ(addObservedFrame(), 16);
  EXPECT_EQ(trailIds(), ids);
  // The counter has moved on by 21: the next pass is counter 22 (bit 1 set: position 17).
  trail().dropIdsBelow(1 << 30);
  // The limit lies above every id pushed here, so the kept list is empty again and the first pass
  // succeeds. 22 is 10110 in binary with its lowest set bit at 1, hence 16 + 1.
  EXPECT_EQ(addObservedFrame(), 17);
}

// A combination of SLAM switches and whether it shields the frames named by setSlamFrameIds from
// eviction.
struct SlamProtectionCase {
  const char* name;
  bool mapPoints;
  bool mapPointTracks;
  SlamCouplingMode mode;
  bool isProtected;
};

void PrintTo(const SlamProtectionCase& test, std::ostream* out) { *out << test.name; }

class SlamProtection : public FrameTrailTest,
                       public ::testing::WithParamInterface<SlamProtectionCase> {};

TEST_P(SlamProtection, DependsOnTheCoupling) {
  const SlamProtectionCase& c = GetParam();
  parameters.slam.useSlamMapPoints = c.mapPoints;
  parameters.slam.useSlamMapPointTracks = c.mapPointTracks;
  parameters.slam.slamCouplingMode = c.mode;
  fill(21);
  // Names the frame that counter 1 would evict, plus an id that is not in the trail and must make
  // no difference. If protection applies, that pass fails and counter 2 takes 17; otherwise 16
  // goes.
  trail().setSlamFrameIds({ids[16], 12345});
  EXPECT_EQ(addObservedFrame(), c.isProtected ? 17 : 16);
}

// "off" and "observations" share a mode and differ in one flag, so they show that a flag must be
// set. The other rows have a flag on and let the mode decide: "tracks" has both flags and still
// gives no protection.
INSTANTIATE_TEST_SUITE_P(
    Modes, SlamProtection,
    ::testing::Values(
        SlamProtectionCase{"off", false, false, SlamCouplingMode::MAP_POINT_OBSERVATIONS, false},
        SlamProtectionCase{"projected", true, false, SlamCouplingMode::PROJECTED_MAP_POINTS, true},
        SlamProtectionCase{"observations", false, true, SlamCouplingMode::MAP_POINT_OBSERVATIONS,
                           true},
        SlamProtectionCase{"tracks", true, true, SlamCouplingMode::MAP_POINT_TRACKS, false},
        SlamProtectionCase{"stateFeatures", true, false, SlamCouplingMode::STATE_FEATURES, false},
        SlamProtectionCase{"poseChain", true, false, SlamCouplingMode::POSE_CHAIN, true},
        SlamProtectionCase{"pairPoseChain", true, false, SlamCouplingMode::PAIR_POSE_CHAIN, true},
        SlamProtectionCase{"none", true, false, SlamCouplingMode::NONE, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadParameterCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. Each one
  // changes default parameters, so a case breaks just the limit it is named after.
  void (*apply)(OdometryParameters&);
  const char* message;
};

void PrintTo(const BadParameterCase& test, std::ostream* out) { *out << test.name; }

class BadParameters : public ::testing::TestWithParam<BadParameterCase> {};

// Builds the trail directly rather than through the fixture, since the constructor itself has to
// throw, and compares the whole message including the offending value.
TEST_P(BadParameters, AreRefusedWithTheValue) {
  Parameters parameters;
  GetParam().apply(parameters.odometry);
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>([&] { FrameTrail trail(parameters); }),
            GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BadParameters,
    ::testing::Values(
        BadParameterCase{"negativeCount", [](OdometryParameters& p) { p.sparseFrameCount = -1; },
                         "Quorlis error: sparseFrameCount must not be negative, got -1."},
        BadParameterCase{"negativeOffset", [](OdometryParameters& p) { p.sparseFrameOffset = -2; },
                         "Quorlis error: sparseFrameOffset must not be negative, got -2."},
        BadParameterCase{"tooManySparseFrames",
                         [](OdometryParameters& p) {
                           // Each value would fit within 20 alone; it is the sum, 21, that is
                           // refused.
                           p.sparseFrameCount = 15;
                           p.sparseFrameOffset = 6;
                         },
                         "Quorlis error: sparseFrameCount + sparseFrameOffset must not exceed "
                         "cameraTrailLength (20), got 15 + 6."},
        BadParameterCase{"zeroStride", [](OdometryParameters& p) { p.sparseFrameStride = 0; },
                         "Quorlis error: sparseFrameStride must be at least 1, got 0."},
        BadParameterCase{"shareAboveOne", [](OdometryParameters& p) { p.trackSamplingShare = 1.5; },
                         "Quorlis error: trackSamplingShare must lie in [0, 1], got 1.5."},
        BadParameterCase{"negativeShare",
                         [](OdometryParameters& p) { p.trackSamplingShare = -0.25; },
                         "Quorlis error: trackSamplingShare must lie in [0, 1], got -0.25."},
        BadParameterCase{"negativeIndexMap", [](OdometryParameters& p) { p.pointStateCount = -1; },
                         "Quorlis error: pointStateCount must not be negative, got -1."}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused cases: 14 + 6 is exactly 20, the stride is at its minimum, and
// both ends of the share range are tried.
TEST(FrameTrailParameters, LimitsThemselvesAreAccepted) {
  Parameters parameters;
  parameters.odometry.sparseFrameCount = 14;
  parameters.odometry.sparseFrameOffset = 6;
  parameters.odometry.sparseFrameStride = 1;
  parameters.odometry.trackSamplingShare = 1;
  // The braces matter: FrameTrail(parameters); as a statement would declare a new variable named
  // parameters instead of building a trail from this one.
  EXPECT_NO_THROW(FrameTrail{parameters});
  parameters.odometry.trackSamplingShare = 0;
  EXPECT_NO_THROW(FrameTrail{parameters});
}

// --- Frames ---

TEST_F(FrameTrailTest, FrameAccessorsAreRangeChecked) {
  fill(3);
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { trail().frameId(3); }),
            rangeError(3, 3));
  // The index is converted to an unsigned size, so -1 is reported as the largest std::size_t
  // value.
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { trail().frameTime(-1); }),
            rangeError(static_cast<std::size_t>(-1), 3));
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { trail().removeFrame(7); }),
            rangeError(7, 3));
  // Unlike the other accessors here, frameAt reports a bad index by null and does not throw, so
  // callers have to check the pointer.
  EXPECT_EQ(trail().frameAt(3), nullptr);
  EXPECT_EQ(trail().frameAt(-1), nullptr);
  ASSERT_NE(trail().frameAt(2), nullptr);
  EXPECT_EQ(trail().frameAt(2)->id, 0);
}

TEST_F(FrameTrailTest, NewestFrameAndRemovals) {
  fill(4);  // ids 3, 2, 1, 0
  // Overwrites id, time and timestamp of frame 0 in place; its observations stay, as the check for
  // feature 1000 shows.
  trail().setNewestFrame(42, 7.5, 7.25);
  EXPECT_EQ(trail().frameId(0), 42);
  EXPECT_EQ(trail().frameTime(0), 7.5);
  EXPECT_EQ(trail().frameTimestamp(0), 7.25);
  EXPECT_TRUE(trail().frameAt(0)->observations.contains(1000));
  EXPECT_EQ(trail().removeFrame(2), 2);
  // Compared with literal ids because direct removals do not update `ids`. Removing index 2 took
  // id 1, and the next call takes id 2 at index 1.
  EXPECT_EQ(trailIds(), (std::vector<int>{42, 2, 0}));
  trail().removeSecondNewestFrame();
  EXPECT_EQ(trailIds(), (std::vector<int>{42, 0}));
  EXPECT_EQ(trail().indexOfFrame(0), 1);
  EXPECT_EQ(trail().indexOfFrame(2), -1);
}

TEST_F(FrameTrailTest, EnumeratesFramesWithOneCamera) {
  fill(3);
  // Starts with a stale entry to show that the output is replaced rather than appended to.
  std::vector<FrameCamera> out = {{9, 9}};
  trail().enumerateFrames(out, 1);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].frameIndex, i);
    EXPECT_EQ(out[i].cameraIndex, 1);
  }
}

TEST_F(FrameTrailTest, TimeLookups) {
  fill(4);
  // Binary fractions, so that 0.375 lies exactly halfway between 0.5 and 0.25 and the tie is real.
  const double times[] = {0.75, 0.5, 0.25, 0.0};
  for (int i = 0; i < 4; ++i) trail().frameAt(i)->time = times[i];
  EXPECT_EQ(trail().closestFrameByTime(0.55), 1);
  // Equally near 0.5 and 0.25: the newer frame wins.
  EXPECT_EQ(trail().closestFrameByTime(0.375), 1);
  // Finds the newest frame whose time is not after the given one; an equal time counts, as 0.0625
  // shows below.
  EXPECT_EQ(trail().frameIndexAtTime(0.9), 0);
  EXPECT_EQ(trail().frameIndexAtTime(0.01), 3);
  trail().frameAt(3)->time = 0.0625;
  EXPECT_EQ(trail().frameIndexAtTime(0.01), std::nullopt);
  EXPECT_EQ(trail().frameIndexAtTime(0.0625), 3);
  while (trail().frameCount() > 0) trail().removeFrame(0);
  // On an empty trail this 0 is not a valid index, so the result needs a frame count check,
  // whereas frameIndexAtTime returns nullopt.
  EXPECT_EQ(trail().closestFrameByTime(1.0), 0);
  EXPECT_EQ(trail().frameIndexAtTime(1.0), std::nullopt);
  EXPECT_EQ(trail().spanSeconds(), 0);
}

TEST_F(FrameTrailTest, SpanReachesTheOldestObservedFrame) {
  EXPECT_EQ(trail().spanSeconds(), 0);
  fill(5);  // timestamps 0.401, 0.301, 0.201, 0.101, 0
  EXPECT_DOUBLE_EQ(trail().spanSeconds(), 0.401);
  trail().frameAt(4)->observations.clear();
  trail().frameAt(3)->observations.clear();
  // With frames 3 and 4 empty, the oldest observed frame is index 2: 0.401 - 0.201 = 0.2. The
  // comparison allows for rounding in that subtraction.
  EXPECT_DOUBLE_EQ(trail().spanSeconds(), 0.2);
  for (int i = 0; i < 5; ++i) trail().frameAt(i)->observations.clear();
  EXPECT_EQ(trail().spanSeconds(), 0);
}

// --- Protected ids and the index map ---

TEST_F(FrameTrailTest, DropIdsStopsAtTheFirstIdNotBelowTheLimit) {
  for (int id : {4, 9, 10, 3}) trail().pushKeptId(id);
  trail().dropIdsBelow(10);
  // 3 is below the limit but stands behind 10, where the scan stopped. Ids must be pushed in
  // ascending order for a limit to drop everything below it.
  EXPECT_EQ(trail().keptFrameIds(), (std::vector<int>{10, 3}));
  trail().dropIdsBelow(100);
  EXPECT_TRUE(trail().keptFrameIds().empty());
}

TEST_F(FrameTrailTest, IndexMapHandsOutFreeSlots) {
  EXPECT_EQ(trail().assignIndex(5), -1);
  parameters.odometry.pointStateCount = 2;
  // The fixture's trail was already built without a free slot, so a second one is made with two.
  FrameTrail withSlots(parameters);
  EXPECT_EQ(withSlots.assignIndex(5), 0);
  EXPECT_EQ(withSlots.assignIndex(6), 1);
  EXPECT_EQ(withSlots.assignIndex(7), -1);
  withSlots.clearIndexMap();
  EXPECT_EQ(withSlots.assignIndex(8), 0);
  // The map is indexed by slot and stores the feature id, so feature 8 in slot 0 reads {8, -1}.
  EXPECT_EQ(withSlots.indexMap(), (std::vector<int>{8, -1}));
}

// --- Observation maintenance ---

class PruneLostTracks : public FrameTrailTest {
 protected:
  void SetUp() override {
    parameters.odometry.pointStateCount = 3;
    fill(5);
    // Removes the filler feature 1000, so the sizes count just the features placed below: 1, 3, 2,
    // 3, 2 from newest to oldest. Slots 0 and 1 go to features 1 and 2.
    for (int frame = 0; frame < 5; ++frame) trail().frameAt(frame)->observations.clear();
    // Feature 1 is still tracked, 2 was lost after frame 1, 3 lives in frames 1 and 3 only.
    for (int frame = 0; frame < 5; ++frame) observe(frame, 1);
    for (int frame = 1; frame < 5; ++frame) observe(frame, 2);
    observe(1, 3);
    observe(3, 3);
    trail().assignIndex(1);
    trail().assignIndex(2);
  }

  std::vector<std::size_t> sizes() {
    std::vector<std::size_t> result;
    for (int i = 0; i < static_cast<int>(trail().frameCount()); ++i) {
      result.push_back(trail().frameAt(i)->observations.size());
    }
    return result;
  }
};

TEST_F(PruneLostTracks, KeepsWhatTheNewestFrameSees) {
  trail().pruneLostTracks(true);
  // Feature 2 is missing from frame 0, so its slot is freed along with its observations; feature 1
  // keeps both.
  EXPECT_EQ(trail().indexMap(), (std::vector<int>{1, -1, -1}));
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
}

TEST_F(PruneLostTracks, DropsEverythingOlderWithoutKeepTracked) {
  trail().pruneLostTracks(false);
  EXPECT_EQ(trail().indexMap(), (std::vector<int>{-1, -1, -1}));
  // Frame 1 is emptied; every older frame is cleared.
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 0, 0, 0, 0}));
}

TEST_F(PruneLostTracks, StopsAtTheFirstEmptyFrame) {
  trail().frameAt(2)->observations.clear();
  observe(4, 7);
  trail().pruneLostTracks(true);
  // The gap at frame 2 ends the history: frames 3 and 4 are cleared completely, even of feature 1,
  // which the newest frame still sees.
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 1, 0, 0, 0}));
}

TEST_F(PruneLostTracks, OlderObservationsCanBeKept) {
  // Changed after the trail was built, so the switch is read when pruning runs. It spares the
  // observations, but the slot of the lost feature 2 is still freed.
  parameters.odometry.keepOlderObservations = true;
  trail().pruneLostTracks(true);
  EXPECT_EQ(trail().indexMap(), (std::vector<int>{1, -1, -1}));
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 3, 2, 3, 2}));
}

TEST_F(PruneLostTracks, NeedsAFrame) {
  while (trail().frameCount() > 0) trail().removeFrame(0);
  // Both calls read frame 0 through a range check, so an empty trail raises an error instead of
  // returning a default.
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { trail().pruneLostTracks(true); }),
            rangeError(0, 0));
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { trail().newestDepth(1); }),
            rangeError(0, 0));
}

TEST_F(FrameTrailTest, RemovingACameraKeepsStereoObservationsAsMono) {
  fill(2);
  Observation stereo = seenBy(0, 1);
  stereo.stereoValid = true;
  observe(0, 1, stereo);
  observe(1, 1, stereo);
  observe(0, 2, seenBy(1));
  observe(1, 3, seenBy(0));
  // Feature 1 loses its second camera and its stereo flag but survives on camera 0. Feature 2 was
  // seen by camera 1 alone and is erased, while feature 3 does not involve that camera.
  trail().removeCameraObservations(1);
  for (int frame = 0; frame < 2; ++frame) {
    const Observation& kept = trail().frameAt(frame)->observations.at(1);
    EXPECT_EQ(kept.cameraIndex, (std::array<int, 2>{0, -1}));
    EXPECT_FALSE(kept.stereoValid);
  }
  EXPECT_FALSE(trail().frameAt(0)->observations.contains(2));
  EXPECT_TRUE(trail().frameAt(1)->observations.contains(3));
}

// --- Velocities ---

class UpdateVelocities : public FrameTrailTest {
 protected:
  // An observation of feature 5 in `frame` with raw coordinates and readout fractions per part.
  void place(int frame, const Eigen::Vector2d& raw0, const Eigen::Vector2d& raw1,
             double readout0 = 0.5, double readout1 = 0.5) {
    // Raw and normalised coordinates start equal, so a later difference is the rolling-shutter
    // shift. The default readout fraction of 0.5 is mid-readout and causes no shift.
    Observation o = seenBy(0, 1);
    o.camera[0].rawNormalized = raw0;
    o.camera[1].rawNormalized = raw1;
    o.camera[0].normalized = raw0;
    o.camera[1].normalized = raw1;
    o.camera[0].readoutFraction = readout0;
    o.camera[1].readoutFraction = readout1;
    observe(frame, 5, o);
  }
  const Observation& at(int frame) { return trail().frameAt(frame)->observations.at(5); }
};

TEST_F(UpdateVelocities, TwoFramesShareOneForwardDifference) {
  fill(2);  // times 0.1 and 0
  place(0, {0.3, 0.2}, {0.1, 0.0});
  place(1, {0.2, 0.4}, {0.0, 0.1});
  VisualUpdateDebug debug;
  trail().updateVelocities(5, &debug, 0.0);
  for (int frame = 0; frame < 2; ++frame) {
    // Camera part 0 moves by (0.1, -0.2) in 0.1 s, giving (1, -2); part 1 moves by (0.1, -0.1),
    // giving (1, -1). Both frames receive the same value.
    EXPECT_LT((at(frame).camera[0].velocity - Eigen::Vector2d(1, -2)).norm(), 1e-12);
    EXPECT_LT((at(frame).camera[1].velocity - Eigen::Vector2d(1, -1)).norm(), 1e-12);
  }
  // Global shutter: normalised coordinates stay.
  EXPECT_EQ(at(0).camera[0].normalized, Eigen::Vector2d(0.3, 0.2));
  // The debug output gets a single entry, taken from part 0 of the newest frame; a null pointer
  // skips it, as the following tests do.
  ASSERT_EQ(debug.velocities.size(), 1u);
  EXPECT_EQ(debug.velocities[0].rawNormalized, Eigen::Vector2d(0.3, 0.2));
  EXPECT_EQ(debug.velocities[0].velocity, at(0).camera[0].velocity);
}

TEST_F(UpdateVelocities, AThirdFrameGivesFrameOneACentralDifference) {
  fill(3);  // times 0.2, 0.1, 0
  place(0, {0.3, 0.2}, {0, 0});
  place(1, {0.2, 0.4}, {0, 0});
  place(2, {0.0, 0.0}, {0, 0});
  trail().updateVelocities(5, nullptr, 0.0);
  EXPECT_LT((at(0).camera[0].velocity - Eigen::Vector2d(1, -2)).norm(), 1e-12);
  // Uses its two neighbours: (0.3, 0.2) - (0, 0) over 0.2 s gives (1.5, 1). Frame 0 keeps the
  // forward difference, and frame 2 is not written.
  EXPECT_LT((at(1).camera[0].velocity - Eigen::Vector2d(1.5, 1)).norm(), 1e-12);
  EXPECT_EQ(at(2).camera[0].velocity, Eigen::Vector2d::Zero());
}

TEST_F(UpdateVelocities, RollingShutterTimesAndMovesToMidReadout) {
  fill(2);  // times 0.1 and 0
  const double readout = 0.02;
  place(0, {0.3, 0.2}, {0.1, 0.0}, 0.9, 0.2);
  place(1, {0.2, 0.4}, {0.0, 0.1}, 0.4, 0.7);
  trail().updateVelocities(5, nullptr, readout);
  // Part 0: dt = 0.1 + (0.9 - 0.4) * 0.02 = 0.11; part 1: dt = 0.1 - 0.5 * 0.02 = 0.09.
  const Eigen::Vector2d v0 = Eigen::Vector2d(0.1, -0.2) / 0.11;
  const Eigen::Vector2d v1 = Eigen::Vector2d(0.1, -0.1) / 0.09;
  EXPECT_LT((at(0).camera[0].velocity - v0).norm(), 1e-12);
  EXPECT_LT((at(0).camera[1].velocity - v1).norm(), 1e-12);
  // The shift is the fraction's distance from 0.5: 0.9 - 0.5 = 0.4 of the readout here, and 0.7 -
  // 0.5 = 0.2 for part 1 of frame 1 below.
  EXPECT_LT((at(0).camera[0].normalized - (Eigen::Vector2d(0.3, 0.2) - 0.4 * readout * v0)).norm(),
            1e-15);
  EXPECT_LT((at(1).camera[1].normalized - (Eigen::Vector2d(0.0, 0.1) - 0.2 * readout * v1)).norm(),
            1e-15);
  // The switch turns the correction off.
  parameters.odometry.rollingShutterCorrection = false;
  // Both observations are placed afresh because the first update has already moved their
  // normalised coordinates.
  place(0, {0.3, 0.2}, {0.1, 0.0}, 0.9, 0.2);
  place(1, {0.2, 0.4}, {0.0, 0.1}, 0.4, 0.7);
  trail().updateVelocities(5, nullptr, readout);
  EXPECT_LT((at(0).camera[0].velocity - Eigen::Vector2d(1, -2)).norm(), 1e-12);
  EXPECT_EQ(at(0).camera[0].normalized, Eigen::Vector2d(0.3, 0.2));
}

TEST_F(UpdateVelocities, NothingWithoutForwardTime) {
  fill(2);
  place(0, {0.3, 0.2}, {0, 0});
  place(1, {0.2, 0.4}, {0, 0});
  trail().frameAt(0)->time = trail().frameTime(1);
  trail().updateVelocities(5, nullptr, 0.0);
  EXPECT_EQ(at(0).camera[0].velocity, Eigen::Vector2d::Zero());
  // A readout offset larger than the frame interval makes dt negative: nothing is written.
  trail().frameAt(0)->time = trail().frameTime(1) + 0.001;
  place(0, {0.3, 0.2}, {0, 0}, 0.0);
  place(1, {0.2, 0.4}, {0, 0}, 1.0);
  // dt = 0.001 + (0 - 1) * 0.01 = -0.009 for part 0.
  trail().updateVelocities(5, nullptr, 0.01);
  EXPECT_EQ(at(0).camera[0].velocity, Eigen::Vector2d::Zero());
  // Missing in frame 1: nothing.
  trail().frameAt(1)->observations.erase(5);
  // With zero readout dt would be 0.001 and thus valid, so it is the missing observation that
  // prevents a velocity.
  trail().updateVelocities(5, nullptr, 0.0);
  EXPECT_EQ(at(0).camera[0].velocity, Eigen::Vector2d::Zero());
}

TEST_F(FrameTrailTest, FeatureTracksRunNewestToOldest) {
  fill(3);
  for (int frame = 0; frame < 3; ++frame) trail().frameAt(frame)->observations.clear();
  Observation o = seenBy(0);
  for (int frame = 0; frame < 3; ++frame) {
    o.camera[0].pixel = Eigen::Vector2d(frame, 10 * frame);
    observe(frame, 8, o);
  }
  observe(2, 3, o);
  // The entry for 99 must vanish: the map is rebuilt from the trail, leaving features 3 and 8.
  std::map<int, VisualUpdateDebug::FeatureTrack> tracks = {{99, {}}};
  trail().collectFeatureTracks(tracks);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_FALSE(tracks.at(3).inNewestFrame);
  EXPECT_TRUE(tracks.at(8).inNewestFrame);
  EXPECT_EQ(tracks.at(8).pixels, (std::vector<Eigen::Vector2d>{{0, 0}, {1, 10}, {2, 20}}));
}

// --- Lookups ---

class Lookups : public FrameTrailTest {
 protected:
  void SetUp() override {
    fill(4);
    for (int frame = 0; frame < 4; ++frame) trail().frameAt(frame)->observations.clear();
  }

  // Coordinates all derive from x, so a test can tell which observation it got back. The stereo
  // point is in inverse-depth form, (0.1 w, 0.2 w, w), and the default w = 0 means no usable
  // depth.
  Observation at(double x, int camera = 0, double inverseDepth = 0) {
    Observation o = seenBy(camera);
    o.camera[0].pixel = Eigen::Vector2d(x, 2 * x);
    o.camera[0].normalized = Eigen::Vector2d(x / 100, x / 50);
    o.stereoPoint = Eigen::Vector3d(0.1 * inverseDepth, 0.2 * inverseDepth, inverseDepth);
    return o;
  }
};

TEST_F(Lookups, FirstFrameObservation) {
  float pixel[2] = {0, 0};
  std::size_t frame = 9;
  int camera = -5;
  EXPECT_FALSE(trail().findFirstFrameObservation(1, pixel, frame, camera));
  // Frames 0 and 1 are the ones searched, so a miss leaves the index at 2 although the trail holds
  // four frames.
  EXPECT_EQ(frame, 2u);
  observe(1, 1, at(7, 1));
  ASSERT_TRUE(trail().findFirstFrameObservation(1, pixel, frame, camera));
  EXPECT_EQ(frame, 1u);
  EXPECT_EQ(camera, 1);
  EXPECT_EQ(pixel[0], 7.0f);
  EXPECT_EQ(pixel[1], 14.0f);
  // Frame 0 wins when its first part is there; without it, frame 1 still counts.
  observe(0, 1, at(3));
  ASSERT_TRUE(trail().findFirstFrameObservation(1, pixel, frame, camera));
  EXPECT_EQ(frame, 0u);
  // Here the first camera part is absent, so frame 0 no longer qualifies and the search moves on
  // to frame 1.
  observe(0, 1, seenBy(-1, 0));
  ASSERT_TRUE(trail().findFirstFrameObservation(1, pixel, frame, camera));
  EXPECT_EQ(frame, 1u);
}

TEST_F(Lookups, NewestAndOldestObservation) {
  std::size_t newest = 9, oldest = 9;
  int camera = -1;
  Eigen::Vector2d newestNormalized, oldestNormalized;
  EXPECT_FALSE(
      trail().findObservation(2, newest, oldest, camera, newestNormalized, oldestNormalized));
  // The frame count serves as the "not found" index.
  EXPECT_EQ(newest, 4u);
  observe(1, 2, at(10, 1));
  EXPECT_FALSE(
      trail().findObservation(2, newest, oldest, camera, newestNormalized, oldestNormalized));
  // One observation sets both indices but still returns false, since two different frames are
  // needed.
  EXPECT_EQ(newest, 1u);
  EXPECT_EQ(oldest, 1u);
  observe(2, 2, at(20));
  // Has no first camera part, so it does not count and the oldest usable frame stays 2.
  observe(3, 2, seenBy(-1, 1));
  ASSERT_TRUE(
      trail().findObservation(2, newest, oldest, camera, newestNormalized, oldestNormalized));
  EXPECT_EQ(newest, 1u);
  EXPECT_EQ(oldest, 2u);
  EXPECT_EQ(camera, 1);
  EXPECT_EQ(newestNormalized, Eigen::Vector2d(0.1, 0.2));
  EXPECT_EQ(oldestNormalized, Eigen::Vector2d(0.2, 0.4));
  while (trail().frameCount() > 1) trail().removeFrame(1);
  observe(0, 2, at(1));
  EXPECT_FALSE(
      trail().findObservation(2, newest, oldest, camera, newestNormalized, oldestNormalized));
}

TEST_F(Lookups, StereoPointFromAFrameOn) {
  std::size_t frame = 99;
  int camera = -1;
  Eigen::Vector3d point;
  // Frame 0 may miss the feature; frame 1 may not.
  observe(2, 4, at(1, 0, 0.5));
  // The scan stops at frame 1, the first gap after the start, and does not reach the observation
  // in frame 2.
  EXPECT_FALSE(trail().findObservationFrom(4, frame, camera, point, 0));
  EXPECT_EQ(frame, 1u);
  // A point with no positive inverse depth is passed over.
  observe(1, 4, at(1, 1, 0));
  ASSERT_TRUE(trail().findObservationFrom(4, frame, camera, point, 0));
  EXPECT_EQ(frame, 2u);
  EXPECT_EQ(camera, 0);
  // The inverse-depth form is converted back: (0.05, 0.1, 0.5) divided by 0.5 gives (0.1, 0.2),
  // and the depth is 1 / 0.5 = 2.
  EXPECT_LT((point - Eigen::Vector3d(0.1, 0.2, 2)).norm(), 1e-15);
  // The limit is exclusive: with 2 the scan ends before frame 2, which holds the usable point.
  EXPECT_FALSE(trail().findObservationFrom(4, frame, camera, point, 0, 2));
  EXPECT_EQ(frame, 2u);
  EXPECT_FALSE(trail().findObservationFrom(4, frame, camera, point, 3));
  // A limit beyond the trail is range-checked once the scan gets there.
  for (int i = 0; i < 4; ++i) observe(i, 9, at(1, 0, 0));
  EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                [&] { trail().findObservationFrom(9, frame, camera, point, 0, 6); }),
            rangeError(4, 4));
}

TEST_F(Lookups, DepthsAndOldestFrames) {
  EXPECT_EQ(trail().newestDepth(6), -1.0f);
  EXPECT_EQ(trail().oldestFrameWith(6), 4u);
  // Returns 0 for an unknown feature, which is also a valid index, whereas oldestFrameWith returns
  // the frame count, 4. Callers that must tell the two apart need the latter.
  EXPECT_EQ(trail().oldestFrameIndexOf(6), 0);
  observe(0, 6, at(1, 0, 0.25));
  observe(2, 6, at(1));
  // Depth is the reciprocal of the inverse depth, 1 / 0.25 = 4; a missing feature or a negative
  // inverse depth gives -1.
  EXPECT_EQ(trail().newestDepth(6), 4.0f);
  EXPECT_EQ(trail().oldestFrameWith(6), 2u);
  EXPECT_EQ(trail().oldestFrameIndexOf(6), 2);
  observe(0, 6, at(1, 0, -1));
  EXPECT_EQ(trail().newestDepth(6), -1.0f);
}

}  // namespace
}  // namespace odometry
