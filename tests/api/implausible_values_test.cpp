// Absurd values and broken streams through the public inputs: no output carries a non-finite pose
// or covariance, a single absurd auxiliary sample neither moves the estimate nor stops the outputs
// for more than a moment, a gap in all inputs makes the odometry lost and start again where it was
// (never tracking kilometres away with millimetres of uncertainty), and black frames lose
// tracking with a warning instead of tracking on the IMU alone.

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/public_runs.h"
#include "util/geodesy.h"

namespace {

using public_runs::Delivered;
using public_runs::Feed;
using public_runs::Recorded;
using quorlis::TrackingStatus;

// When the absurd samples come on the flight (tracking since 0.1 s), and how long it is fed.
constexpr double kAbsurdAt = 8.0;
constexpr double kFlightEnd = 16.0;

const quorlis::Matrix3d kOneSquareMetre = vio_fixture::diagonal(1.0, 1.0, 1.0);
const quorlis::WgsCoordinates kSomewhere = {47.37, 8.54, 408.0};

void expectFiniteOutputs(const Recorded& run) {
  for (const Delivered& output : run.outputs) {
    EXPECT_TRUE(output.finite()) << "output at " << output.time;
  }
}

int countStatus(const Recorded& run, TrackingStatus status) {
  int n = 0;
  for (const Delivered& output : run.outputs) n += output.status == status;
  return n;
}

// --- One absurd auxiliary sample during the flight ---

using Inputs = std::function<void(quorlis::Vio&, double)>;

struct AbsurdSampleCase {
  const char* name;
  // Plausible inputs given at the same time (or nothing), also in the run it is compared with.
  Inputs plausible;
  Inputs absurd;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const AbsurdSampleCase& value, std::ostream* os) { *os << value.name; }

class AbsurdSample : public testing::TestWithParam<AbsurdSampleCase> {};

TEST_P(AbsurdSample, LeavesOutputsFiniteAndTrackingGoesOnAtOnce) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kFlightFolder);
  const AbsurdSampleCase& c = GetParam();
  Feed feed;
  feed.until = kFlightEnd;
  feed.beforeImu = public_runs::onceAt(kAbsurdAt, [&](quorlis::Vio& vio, double t) {
    if (c.plausible) c.plausible(vio, t);
  });
  const Recorded reference = public_runs::runFeatureFlight(feed);
  feed.beforeImu = public_runs::onceAt(kAbsurdAt, [&](quorlis::Vio& vio, double t) {
    if (c.plausible) c.plausible(vio, t);
    c.absurd(vio, t);
  });
  const Recorded run = public_runs::runFeatureFlight(feed);

  expectFiniteOutputs(run);
  const Delivered* resumed = run.first(TrackingStatus::TRACKING, kAbsurdAt);
  ASSERT_NE(resumed, nullptr) << run.errors;
  EXPECT_LE(resumed->time - kAbsurdAt, 1.0);
  ASSERT_FALSE(run.outputs.empty());
  const Delivered& last = run.outputs.back();
  EXPECT_EQ(last.status, TrackingStatus::TRACKING);
  const Delivered* same = reference.at(last.time);
  ASSERT_NE(same, nullptr);
  const double offset = (last.position - same->position).norm();
  std::printf(
      "%s: %zu outputs (%zu without it), %d LOST, tracking again %.2f s after it, end "
      "%.3f m from the run without it\n",
      c.name, run.outputs.size(), reference.outputs.size(),
      countStatus(run, TrackingStatus::LOST_TRACKING), resumed->time - kAbsurdAt, offset);
  EXPECT_LE(offset, 1.0);
}

quorlis::Pose poseAt(double t, double x) {
  quorlis::Pose pose{};
  pose.time = t;
  pose.position = {x, 0.0, 0.0};
  pose.orientation = {0.0, 0.0, 0.0, 1.0};
  return pose;
}

// A global pose with an orientation aligns the world at once, so that velocities apply.
void alignedGlobalPose(quorlis::Vio& vio, double t) {
  vio.addGlobalPose(t, kSomewhere, {0.0, 0.0, 0.0, 1.0}, kOneSquareMetre, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbsurdSample,
    testing::Values(AbsurdSampleCase{"GnssVelocityAndBarometerAtOneTime",
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addGnss(t, kSomewhere, kOneSquareMetre);
                                     },
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addVelocity(t, {1e19, 0.0, 0.0}, kOneSquareMetre);
                                       vio.addBarometer(t, 0.0, 0.0);
                                     }},
                    AbsurdSampleCase{"VelocityOfAThousandMetresPerSecond", alignedGlobalPose,
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addVelocity(t, {1e3, 0.0, 0.0}, kOneSquareMetre);
                                     }},
                    AbsurdSampleCase{"VelocityOfAMillionMetresPerSecond", alignedGlobalPose,
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addVelocity(t, {1e6, 0.0, 0.0}, kOneSquareMetre);
                                     }},
                    AbsurdSampleCase{"AbsolutePoseAt1e19Metres", nullptr,
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addAbsolutePose(poseAt(t, 1e19), kOneSquareMetre, 1.0);
                                     }},
                    AbsurdSampleCase{"AbsolutePoseAKilometreAwayOnceAligned",
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addAbsolutePose(poseAt(t - 0.5, 0.0), kOneSquareMetre,
                                                           1.0);
                                     },
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addAbsolutePose(poseAt(t, 1e3), kOneSquareMetre, 1.0);
                                     }},
                    // South of the equator: 60 degrees north of the start would be beyond the
                    // pole, a latitude that addGnss refuses.
                    AbsurdSampleCase{"GnssFixThousandsOfKilometresAway", alignedGlobalPose,
                                     [](quorlis::Vio& vio, double t) {
                                       vio.addGnss(t + 0.1,
                                                   {kSomewhere.latitude - 60.0,
                                                    kSomewhere.longitude, kSomewhere.altitude},
                                                   kOneSquareMetre);
                                     }}),
    [](const testing::TestParamInfo<AbsurdSampleCase>& info) { return info.param.name; });

// --- Gaps in the IMU stream ---

struct GapCase {
  const char* name;
  bool stereoExcerpt;  // else the flight
  double from;
  double length;
  bool pauseAll;  // all inputs come later; else the IMU samples are missing
  bool lost;      // the odometry is expected to lose tracking and start again
  // How far the first tracking output after the gap may lie from the last output before it.
  double restartDistance;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const GapCase& value, std::ostream* os) { *os << value.name; }

class ImuGap : public testing::TestWithParam<GapCase> {};

TEST_P(ImuGap, ShortOnesAreBridgedLongOnesLoseTrackingAndItStartsAgainWhereItWas) {
  const GapCase& c = GetParam();
  QUORLIS_REQUIRE_SHARED_DATA(c.stereoExcerpt ? public_runs::kExcerptFolder
                                              : public_runs::kFlightFolder);
  Feed feed;
  feed.until = kFlightEnd;
  if (c.pauseAll) {
    feed.pauseAt = c.from;
    feed.pause = c.length;
  } else {
    feed.imuGapFrom = c.from;
    feed.imuGapTo = c.from + c.length;
  }
  const Recorded run =
      c.stereoExcerpt ? public_runs::runStereoExcerpt(feed) : public_runs::runFeatureFlight(feed);
  expectFiniteOutputs(run);

  const double gapEnd = c.from + c.length;
  const Delivered* lost = run.first(TrackingStatus::LOST_TRACKING);
  EXPECT_EQ(lost != nullptr, c.lost) << run.errors;
  const Delivered* before = nullptr;
  for (const Delivered& output : run.outputs) {
    if (output.time <= c.from) before = &output;
  }
  const Delivered* after = run.first(TrackingStatus::TRACKING, gapEnd);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  const double jump = (after->position - before->position).norm();
  std::printf(
      "%s: %s, tracking again %.2f s after it, %.3f m from the last output before it "
      "with a 1-sigma of %.4f m\n",
      c.name, lost != nullptr ? "lost" : "bridged", after->time - gapEnd, jump, after->sigma());
  EXPECT_LE(after->time - gapEnd, 1.0);
  EXPECT_LE(jump, c.restartDistance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImuGap,
    testing::Values(
        GapCase{"TenMinutesOfNothingStandingStill", true, 3.0, 600.0, true, true, 0.05},
        GapCase{"TenMinutesOfNothingInFlight", false, kAbsurdAt, 600.0, true, true, 0.1},
        // The frames of that second wait for the IMU and come after it.
        GapCase{"ASecondWithoutImuInFlight", false, kAbsurdAt, 1.0, false, true, 1.0},
        GapCase{"AFifthOfASecondWithoutImuInFlight", false, kAbsurdAt, 0.2, false, false, 0.5}),
    [](const testing::TestParamInfo<GapCase>& info) { return info.param.name; });

// --- Black frames ---

TEST(BlackFrames, LoseTrackingWithAWarningInsteadOfDriftingOnTheImu) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kExcerptFolder);
  Feed feed;
  feed.images = public_runs::FrameImages::BLACK;
  feed.configuration = "outputWhileLost: true\n";
  const Recorded run = public_runs::runStereoExcerpt(feed);
  expectFiniteOutputs(run);
  const Delivered* lost = run.first(TrackingStatus::LOST_TRACKING);
  ASSERT_NE(lost, nullptr) << run.errors;
  EXPECT_EQ(public_runs::count(run.errors, "(Visual updates quality"), 1) << run.errors;
  // Frames without accepted visual updates count from the first one: lost within 4 s.
  EXPECT_LE(lost->time, 4.0);
  // Outputs for the frames up to then, and no tracking after.
  int before = 0;
  for (const Delivered& output : run.outputs) {
    if (output.time < lost->time) ++before;
    if (output.time > lost->time) {
      EXPECT_NE(output.status, TrackingStatus::TRACKING) << output.time;
    }
  }
  EXPECT_GE(before, static_cast<int>(lost->time / 0.05) - 3);
  const Delivered& lastTracking = run.outputs.at(before - 1);
  std::printf(
      "black frames: %d outputs up to LOST at %.2f s; last tracking output %.2f m from "
      "the start with a 1-sigma of %.3f m\n",
      before, lost->time, lastTracking.position.norm(), lastTracking.sigma());
}

// --- Global poses that would move an estimate already placed in the world ---

// The second sample, given `estimate`, where the run without it is at the time (east-north-up
// about the first fix).
using SecondSample = std::function<void(quorlis::Vio&, double, const Eigen::Vector3d& estimate)>;

struct RealignmentCase {
  const char* name;
  std::string configuration;
  // The second sample, at 8 s, after a fix at 6 s: absurd when `far`.
  SecondSample second;
  bool far;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const RealignmentCase& value, std::ostream* os) { *os << value.name; }

class Realignment : public testing::TestWithParam<RealignmentCase> {};

// A first fix places the estimate; a sample that would align its yaw next moved it wherever the
// sample lay, 111 km for a fix 1 degree of latitude away, while updates that far off were refused.
// It is tested against the estimate as the updates are.
TEST_P(Realignment, FarSamplesAreRefusedPlausibleOnesAlign) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kFlightFolder);
  const RealignmentCase& c = GetParam();
  constexpr double kSecondAt = 8.0;
  const auto feedWith = [&](const Inputs& second) {
    Feed feed;
    feed.until = kFlightEnd;
    feed.configuration = c.configuration;
    const public_runs::Hook first = public_runs::onceAt(
        6.0, [](quorlis::Vio& vio, double t) { vio.addGnss(t, kSomewhere, kOneSquareMetre); });
    const public_runs::Hook then =
        public_runs::onceAt(kSecondAt, second ? second : Inputs([](quorlis::Vio&, double) {}));
    feed.beforeImu = [first, then](quorlis::Vio& vio, double t) {
      first(vio, t);
      then(vio, t);
    };
    return public_runs::runFeatureFlight(feed);
  };
  const Recorded reference = feedWith(nullptr);
  const Delivered* atSecond = reference.at(kSecondAt);
  ASSERT_NE(atSecond, nullptr);
  const Eigen::Vector3d estimate = atSecond->position;
  const Recorded run = feedWith([&](quorlis::Vio& vio, double t) { c.second(vio, t, estimate); });
  expectFiniteOutputs(run);
  ASSERT_FALSE(run.outputs.empty());
  const Delivered& last = run.outputs.back();
  const Delivered* same = reference.at(last.time);
  ASSERT_NE(same, nullptr);
  const double offset = (last.position - same->position).norm();
  std::printf("%s: the last output %.3f m from the run without the second sample\n", c.name,
              offset);
  EXPECT_EQ(last.status, TrackingStatus::TRACKING);
  EXPECT_EQ(public_runs::count(run.errors, "far outside the estimate"), c.far ? 1 : 0)
      << run.errors;
  if (c.far) {
    EXPECT_LE(offset, 0.01);
  } else {
    // Aligned: the flight goes on turned by the sample's yaw, from where it was.
    EXPECT_GT(offset, 0.01);
    EXPECT_LE(offset, 10.0);
  }
}

const quorlis::WgsCoordinates kOneDegreeNorth = {kSomewhere.latitude + 1.0, kSomewhere.longitude,
                                                 kSomewhere.altitude};

INSTANTIATE_TEST_SUITE_P(
    Cases, Realignment,
    testing::Values(
        RealignmentCase{
            "AGlobalPoseOneDegreeAway", "",
            [](quorlis::Vio& vio, double t, const Eigen::Vector3d&) {
              vio.addGlobalPose(t, kOneDegreeNorth, {0.0, 0.0, 0.0, 1.0}, kOneSquareMetre, 1.0);
            },
            true},
        RealignmentCase{"AFixOneDegreeAwayByTheDirectionOfTravel",
                        "globalPoseHeadingAlignment: true\n",
                        [](quorlis::Vio& vio, double t, const Eigen::Vector3d&) {
                          vio.addGnss(t, kOneDegreeNorth, kOneSquareMetre);
                        },
                        true},
        RealignmentCase{"AGlobalPoseWhereTheFlightIs", "",
                        [](quorlis::Vio& vio, double t, const Eigen::Vector3d& estimate) {
                          util::EnuFrame enu;
                          enu.setOriginAlt(kSomewhere);
                          vio.addGlobalPose(t, enu.enuToWgs(estimate), {0.0, 0.0, 0.0, 1.0},
                                            kOneSquareMetre, 1.0);
                        },
                        false}),
    [](const testing::TestParamInfo<RealignmentCase>& info) { return info.param.name; });

// --- Images with no structure: random noise, black ---

struct ViewCase {
  const char* name;
  public_runs::FrameImages images;
  bool mono;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ViewCase& value, std::ostream* os) { *os << value.name; }

class StructurelessViews : public testing::TestWithParam<ViewCase> {};

// The IMU alone carries the estimate away within seconds (the MAV's motors start at about 2 s);
// no output may be TRACKING more than 0.1 m from the start, and the run ends LOST, said once.
TEST_P(StructurelessViews, EndLostBeforeTheEstimateDriftsAway) {
  QUORLIS_REQUIRE_SHARED_DATA(public_runs::kExcerptFolder);
  const ViewCase& c = GetParam();
  Feed feed;
  feed.images = c.images;
  feed.mono = c.mono;
  const Recorded run = public_runs::runStereoExcerpt(feed);
  expectFiniteOutputs(run);
  ASSERT_FALSE(run.outputs.empty()) << run.errors;
  double farthest = 0.0;
  for (const Delivered& output : run.outputs) {
    if (output.status != TrackingStatus::TRACKING) continue;
    const double distance = (output.position - run.outputs.front().position).norm();
    farthest = std::max(farthest, distance);
    EXPECT_LE(distance, 0.1) << "TRACKING at " << output.time;
  }
  const Delivered* lost = run.first(TrackingStatus::LOST_TRACKING);
  const bool endsLost = run.outputs.back().status != TrackingStatus::TRACKING;
  std::printf("%s: %zu outputs, farthest TRACKING %.3f m, lost at %.2f s\n", c.name,
              run.outputs.size(), farthest, lost != nullptr ? lost->time : NAN);
  EXPECT_TRUE(endsLost || lost != nullptr) << run.errors;
  EXPECT_EQ(public_runs::count(run.errors, "Quorlis WARN: Tracking lost at"), 1) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructurelessViews,
    testing::Values(ViewCase{"GreyNoise", public_runs::FrameImages::GREY_NOISE, false},
                    ViewCase{"RgbNoise", public_runs::FrameImages::RGB_NOISE, false},
                    ViewCase{"StillGreyNoise", public_runs::FrameImages::STILL_GREY_NOISE, false},
                    ViewCase{"StillRgbNoise", public_runs::FrameImages::STILL_RGB_NOISE, false},
                    ViewCase{"GreyNoiseMono", public_runs::FrameImages::GREY_NOISE, true},
                    ViewCase{"RgbNoiseMono", public_runs::FrameImages::RGB_NOISE, true},
                    ViewCase{"StillGreyNoiseMono", public_runs::FrameImages::STILL_GREY_NOISE,
                             true},
                    ViewCase{"StillRgbNoiseMono", public_runs::FrameImages::STILL_RGB_NOISE, true},
                    ViewCase{"Black", public_runs::FrameImages::BLACK, false},
                    ViewCase{"BlackMono", public_runs::FrameImages::BLACK, true}),
    [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

}  // namespace
