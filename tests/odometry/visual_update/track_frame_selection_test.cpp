/*
 * Checks how a trail picks the frames and cameras of one feature's track, measures how far the
 * feature moved and records which observations were consumed. Each fixture test places
 * observations in a six-frame trail, then calls the trail and compares the filled outputs with
 * values worked out by hand. Frame index 0 is the newest and index 5 the oldest. The trail, the
 * random generator and the output variables are shared by all calls within a test, so later steps
 * build on flags, camera indices and draws left by earlier ones.
 */
#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"

namespace odometry {
namespace {

using Mode = TrackFrameSelectionMode;
using Observation = FrameTrail::Observation;

constexpr int kFeature = 7;

// A trail of six frames (indices 0 .. 5) in which the test places observations of one feature.
class TrackSelection : public ::testing::Test {
 protected:
  // Builds the trail on first use, so a test can set parameters before it exists. Some tests also
  // change the sampling share afterwards and expect the next selection to follow it.
  FrameTrail& trail() {
    if (!trail_) {
      trail_ = std::make_unique<FrameTrail>(parameters);
      // A new trail already holds one frame, so these five additions make six.
      for (int id = 1; id < 6; ++id) trail_->addFrame(id, id, id);
    }
    return *trail_;
  }

  // Placing again on the same frame changes only the camera indices and the used flag; pixels and
  // stereo data set earlier stay. An index of -1 means that no camera fills that slot.
  Observation& place(int frame, int first = 0, int second = -1, bool used = false) {
    Observation& o = trail().frameAt(frame)->observations[kFeature];
    o.cameraIndex = {first, second};
    o.used = used;
    return o;
  }

  std::vector<int> framesOf(const std::vector<FrameCamera>& pairs) {
    std::vector<int> frames;
    for (const FrameCamera& pair : pairs) frames.push_back(pair.frameIndex);
    return frames;
  }

  TrackLayout select(Mode mode, bool stereo = false) {
    return trail().selectTrackFrames(kFeature, out, mode, generator, stereo, count);
  }

  Parameters parameters;
  // The fixed seed lets a test replay the draws with a second generator, provided that nothing has
  // drawn from this one before.
  std::mt19937 generator{5};
  // Stale entries here and in the count show up in the comparisons if a selection appends or
  // leaves an output unset.
  std::vector<FrameCamera> out = {{9, 9}};
  std::size_t count = 99;

 private:
  std::unique_ptr<FrameTrail> trail_;
};

TEST_F(TrackSelection, UnusedObservationsAndTheOldest) {
  // Frames 0 and 1 are unused and 2 to 5 used, so the first mode gives 0, 1 and the oldest, 5.
  // Mode ALL ignores the flag and gives all six.
  for (int frame = 0; frame < 6; ++frame) place(frame, 0, -1, frame >= 2);
  EXPECT_EQ(select(Mode::UNUSED_AND_OLDEST), TrackLayout::FIRST_CAMERA);
  EXPECT_EQ(framesOf(out), (std::vector<int>{0, 1, 5}));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(select(Mode::ALL), TrackLayout::FIRST_CAMERA);
  EXPECT_EQ(framesOf(out), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(TrackSelection, RandomShareAlwaysTakesTheNewestFrame) {
  for (int frame = 0; frame < 6; ++frame) place(frame, 0, -1, frame == 1 || frame == 4);
  // Four unused candidates (0, 2, 3, 5) at 0.75: three draws.
  for (unsigned seed = 0; seed < 50; ++seed) {
    // Three plain draws out of four candidates would miss frame 0 for about a quarter of the
    // seeds, so fifty seeds make a missing newest-frame rule show.
    generator.seed(seed);
    EXPECT_EQ(select(Mode::RANDOM_SHARE), TrackLayout::FIRST_CAMERA);
    const std::vector<int> frames = framesOf(out);
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames.front(), 0);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    EXPECT_TRUE(std::adjacent_find(frames.begin(), frames.end()) == frames.end());
    for (int f : frames) EXPECT_TRUE(f != 1 && f != 4) << f;
  }
}

TEST_F(TrackSelection, RandomShareDrawsFromTheGenerator) {
  for (int frame = 0; frame < 6; ++frame) place(frame);
  parameters.odometry.trackSamplingShare = 0.5;
  // Replays the selection step by step: 6 candidates x 0.5 give three draws. The replay matches
  // only if each draw takes exactly one raw generator value.
  std::mt19937 reference(5);
  std::vector<int> candidates = {0, 1, 2, 3, 4, 5}, drawn;
  for (int draw = 0; draw < 3; ++draw) {
    const std::size_t k = reference() % candidates.size();
    drawn.push_back(candidates[k]);
    // The last candidate fills the gap, which changes the order seen by later draws: taking k = 1
    // from 0 1 2 3 4 5 leaves 0 5 2 3 4.
    candidates[k] = candidates.back();
    candidates.pop_back();
  }
  // A missing frame 0 replaces the first draw, so the number of frames stays at three. This has to
  // come before sorting, while drawn[0] is still the first draw and not the smallest index.
  if (std::find(drawn.begin(), drawn.end(), 0) == drawn.end()) drawn[0] = 0;
  std::sort(drawn.begin(), drawn.end());
  select(Mode::RANDOM_SHARE);
  EXPECT_EQ(framesOf(out), drawn);
}

// A share that rounds to no draws still draws one candidate.
TEST_F(TrackSelection, RandomShareDrawsAtLeastOne) {
  place(0);
  parameters.odometry.trackSamplingShare = 0.4;
  EXPECT_EQ(select(Mode::RANDOM_SHARE), TrackLayout::FIRST_CAMERA);
  EXPECT_EQ(framesOf(out), (std::vector<int>{0}));
  parameters.odometry.trackSamplingShare = 0;
  select(Mode::RANDOM_SHARE);
  EXPECT_EQ(framesOf(out), (std::vector<int>{0}));
  // In this mode the travel is a number of frames, not a pixel distance: 1 unused x share 0 is
  // raised to 1.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::RANDOM_SHARE, 1), 1.0f);
  // Nothing left to draw: the empty selection has no first frame.
  place(0, 0, -1, true);
  // The expected text is the range-check message of libstdc++, so this comparison depends on that
  // standard library.
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { select(Mode::RANDOM_SHARE); }),
            "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
}

TEST_F(TrackSelection, StereoLayouts) {
  for (int frame = 0; frame < 3; ++frame) place(frame, 0, 1);
  EXPECT_EQ(select(Mode::ALL, true), TrackLayout::STEREO);
  ASSERT_EQ(out.size(), 6u);
  // All first-camera entries come before the second-camera ones, while the count is of frames: 3,
  // not 6.
  EXPECT_EQ(framesOf(out), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].cameraIndex, i < 3 ? 0 : 1);
  EXPECT_EQ(count, 3u);
  // One mono frame: every frame once, through the first camera.
  place(1, 0, -1);
  EXPECT_EQ(select(Mode::ALL, true), TrackLayout::FIRST_CAMERA);
  EXPECT_EQ(framesOf(out), (std::vector<int>{0, 1, 2}));
  // Not a stereo track.
  place(1, 0, 1);
  EXPECT_EQ(select(Mode::ALL, false), TrackLayout::FIRST_CAMERA);
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(TrackSelection, CamerasSeparately) {
  parameters.odometry.perCameraTrackSelection = true;
  place(0, 0, 1);
  place(1, 0, -1);
  place(2, 0, 1);
  place(3, -1, 1);
  EXPECT_EQ(select(Mode::ALL, true), TrackLayout::PER_CAMERA);
  // Each camera has its own frame list, and the two may differ: camera 0 sees frames 0, 1, 2 and
  // camera 1 sees 0, 2, 3. Only frames 0 and 2 are in both, hence the count of 2.
  const std::vector<FrameCamera> expected = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {3, 1}};
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].frameIndex, expected[i].frameIndex) << i;
    EXPECT_EQ(out[i].cameraIndex, expected[i].cameraIndex) << i;
  }
  // Frames seen by both cameras.
  EXPECT_EQ(count, 2u);
}

TEST_F(TrackSelection, UnknownModesAreInternalErrors) {
  place(0);
  const Mode unknown = static_cast<Mode>(7);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { select(unknown); }),
            "Quorlis error: x:1606");
  EXPECT_EQ(
      test_support::errorOf<std::runtime_error>([&] { trail().trackTravel(kFeature, unknown, 1); }),
      "Quorlis error: x:1608");
  // Marking with another mode does nothing.
  trail().markObservationsUsed(kFeature, {{0, 0}}, unknown);
  EXPECT_FALSE(trail().frameAt(0)->observations.at(kFeature).used);
}

// --- Travel ---

class TrackTravel : public TrackSelection {
 protected:
  // The pixel goes into slot 0 whatever camera index that slot is given, so a test can change the
  // camera and keep the position.
  void at(int frame, double x, double y, int first = 0, int second = -1, bool used = false) {
    place(frame, first, second, used).camera[0].pixel = Eigen::Vector2d(x, y);
  }
};

TEST_F(TrackTravel, SumsStepsOfTheFirstCamera) {
  at(0, 0, 0);
  at(1, 3, 4);
  at(2, 3, 5);
  // A step is the sum of the absolute x and y differences, not the straight distance: (3 + 4) + (0
  // + 1) = 8. The weight 0.5 has no effect while selection per camera is off.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::ALL, 0.5f), 8.0f);
  // Another camera breaks the chain; so does an observation without a first camera.
  at(1, 3, 4, 1);
  // Both steps touching frame 1 are lost, and frames 0 and 2 are not joined across it, so nothing
  // remains.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::ALL, 0.5f), 0.0f);
  at(1, 3, 4, -1, 0);
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::ALL, 0.5f), 0.0f);
}

TEST_F(TrackTravel, UsedObservationsOnlyLinkSteps) {
  at(0, 0, 0);
  at(1, 3, 4, 0, -1, true);
  at(2, 3, 5, 0, -1, true);
  // This point is 1 from frame 2 but 4 + 5 = 9 from frame 0, which tells whether a step starts at
  // the neighbouring used frame or at the last counted one.
  at(3, 4, 5, 0, -1, true);
  // Mode 0: the used frames 1 and 2 are passed over, the oldest (3) counts: one step 2 -> 3.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::UNUSED_AND_OLDEST, 1), 1.0f);
  // Mode 2: count = 1 (frame 0) times 0.75 rounds to 1.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::RANDOM_SHARE, 1), 1.0f);
  at(1, 3, 4);
  at(2, 3, 5);
  // Three unused of four: 3 x 0.75 = 2.25 -> 2.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::RANDOM_SHARE, 1), 2.0f);
}

TEST_F(TrackTravel, MonoStepsWeighLessPerCamera) {
  parameters.odometry.perCameraTrackSelection = true;
  at(0, 0, 0, 0, 1);
  at(1, 3, 4, 0, -1);
  at(2, 3, 5, 0, 1);
  // The weight follows the older frame of a step: 0 -> 1 ends at a mono frame and counts 7 x 0.25,
  // while 1 -> 2 ends at a stereo frame and counts in full.
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::ALL, 0.25f), 7.0f * 0.25f + 1.0f);
  // With the switch on, the oldest used observation is skipped like the others.
  at(2, 3, 5, 0, 1, true);
  EXPECT_EQ(trail().trackTravel(kFeature, Mode::UNUSED_AND_OLDEST, 0.25f), 7.0f * 0.25f);
}

TEST(TrackTravelEmpty, NoFramesNoTravel) {
  Parameters parameters;
  FrameTrail trail(parameters);
  // Removes the single frame that a new trail starts with.
  trail.removeFrame(0);
  EXPECT_EQ(trail.trackTravel(kFeature, Mode::ALL, 1), 0.0f);
}

// --- Marking and reading back ---

TEST_F(TrackSelection, MarkObservationsUsed) {
  for (int frame = 0; frame < 4; ++frame) place(frame);
  trail().markObservationsUsed(kFeature, {{1, 0}, {3, 0}}, Mode::RANDOM_SHARE);
  const auto used = [&](int frame) {
    return trail().frameAt(frame)->observations.at(kFeature).used;
  };
  EXPECT_FALSE(used(0));
  EXPECT_TRUE(used(1));
  EXPECT_TRUE(used(3));
  // Mode ALL sets no flags, whereas UNUSED_AND_OLDEST below marks every observation of the feature
  // even though the list is empty. Frames 4 and 5, which lack the feature, are passed over there.
  trail().markObservationsUsed(kFeature, {}, Mode::ALL);
  EXPECT_FALSE(used(0));
  trail().markObservationsUsed(kFeature, {}, Mode::UNUSED_AND_OLDEST);
  for (int frame = 0; frame < 4; ++frame) EXPECT_TRUE(used(frame));
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
              trail().markObservationsUsed(kFeature, {{8, 0}}, Mode::RANDOM_SHARE);
            }),
            "vector::_M_range_check: __n (which is 8) >= this->size() (which is 6)");
  // A listed frame without the feature is an internal error.
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              trail().markObservationsUsed(kFeature, {{5, 0}}, Mode::RANDOM_SHARE);
            }),
            "Quorlis error: x:1607");
}

TEST_F(TrackSelection, StereoInFrames) {
  place(0, 0, 1);
  place(1, 0, -1);
  // An empty list holds no mono frame, so the answer is true even though frame 1 is mono.
  EXPECT_TRUE(trail().isStereoInFrames(kFeature, {}));
  EXPECT_TRUE(trail().isStereoInFrames(kFeature, {0}));
  EXPECT_FALSE(trail().isStereoInFrames(kFeature, {0, 1}));
  EXPECT_THROW(trail().isStereoInFrames(kFeature, {6}), std::out_of_range);
}

TEST_F(TrackSelection, CopiesStereoTriangulations) {
  Observation& first = place(0, 0, 1);
  first.stereoValid = true;
  first.stereoPoint = Eigen::Vector3d(0.1, 0.2, 0.5);
  first.stereoJacobian.setConstant(2);
  first.stereoCovariance.setConstant(3);
  place(2, 0, -1);
  std::vector<ObservationPose> poses(2);
  EXPECT_TRUE(trail().copyStereoTriangulation(kFeature, {}, poses));
  // Frame 2 has no stereo point, so the result is false, yet the pose for frame 0 has been filled.
  // A false return therefore does not mean that the poses are untouched.
  EXPECT_FALSE(trail().copyStereoTriangulation(kFeature, {{0, 0}, {2, 0}}, poses));
  EXPECT_TRUE(poses[0].stereo);
  EXPECT_EQ(poses[0].stereoPoint, Eigen::Vector3d(0.1, 0.2, 0.5));
  EXPECT_EQ(poses[0].stereoJacobian, (Eigen::Matrix<double, 3, 4>::Constant(2)));
  EXPECT_EQ(poses[0].stereoCovariance, Eigen::Matrix3d::Constant(3));
  EXPECT_FALSE(poses[1].stereo);
  EXPECT_TRUE(trail().copyStereoTriangulation(kFeature, {{0, 0}}, poses));
  // Pair i writes pose i, so a third pair runs past the two poses.
  EXPECT_THROW(trail().copyStereoTriangulation(kFeature, {{0, 0}, {0, 1}, {0, 0}}, poses),
               std::out_of_range);
}

TEST_F(TrackSelection, StacksTheListedParts) {
  Observation& o = place(0, 2, 3);
  o.camera[0].normalized = Eigen::Vector2d(0.1, 0.2);
  o.camera[1].normalized = Eigen::Vector2d(0.3, 0.4);
  o.camera[0].velocity = Eigen::Vector2d(1, 2);
  o.camera[1].velocity = Eigen::Vector2d(3, 4);
  std::vector<Eigen::Vector2d> normalized = {{9, 9}}, velocities = {{9, 9}};
  Eigen::VectorXd stacked;
  // The second number of a pair is matched with the observation's camera indices and is not a slot
  // number: camera 2 is in slot 0 and camera 3 in slot 1. Old vector contents are replaced, and
  // the stacked vector gets two values per pair.
  trail().stackTrackObservations(kFeature, {{0, 2}, {0, 3}}, normalized, velocities, stacked);
  EXPECT_EQ(normalized, (std::vector<Eigen::Vector2d>{{0.1, 0.2}, {0.3, 0.4}}));
  EXPECT_EQ(velocities, (std::vector<Eigen::Vector2d>{{1, 2}, {3, 4}}));
  EXPECT_EQ(stacked, Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
  EXPECT_THROW(trail().stackTrackObservations(kFeature, {{7, 2}}, normalized, velocities, stacked),
               std::out_of_range);
}

}  // namespace
}  // namespace odometry
