// The prism-track ground truth and its error: the reader of leica0/ folders, the interpolation
// with its gaps, and the error after a yaw alignment on a generated flight whose prism offset,
// clock shift, heading and origin are known.

#include "tools/runner/trajectory_error.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"
#include "tests/tools/generated_flight.h"
#include "tools/runner/euroc_runner.h"

namespace {

using generated_flight::bodyAt;
using generated_flight::kOrigin;
using generated_flight::kPrismInBody;
using generated_flight::kStationFromEstimate;
using generated_flight::prismTrack;
using generated_flight::stampAt;
using generated_flight::truePoses;

TEST(PrismTrackTest, InterpolatesBetweenPositionsButNotAcrossGapsOrBeyondTheEnds) {
  euroc::PrismTrack track;
  track.stamps = {stampAt(1.0), stampAt(1.1), stampAt(1.5)};
  track.positions = {{0, 0, 0}, {1, 2, 3}, {2, 2, 2}};
  const struct {
    double time;
    bool found;
    Eigen::Vector3d position;
  } cases[] = {
      {1.0, true, {0, 0, 0}},            // the first position itself
      {1.075, true, {0.75, 1.5, 2.25}},  // three quarters of the way
      {1.1, true, {1, 2, 3}},            // the last one before the gap, exactly
      {1.3, false, {}},                  // within the 0.4 s gap
      {1.5, true, {2, 2, 2}},            // the last position
      {0.999, false, {}},                // before the track
      {1.501, false, {}},                // after it
  };
  for (const auto& c : cases) {
    Eigen::Vector3d position(NAN, NAN, NAN);
    EXPECT_EQ(euroc::prismPositionAt(track, stampAt(c.time), position), c.found) << c.time;
    if (c.found) {
      EXPECT_LT((position - c.position).norm(), 1e-9) << c.time;
    }
  }
}

TEST(PrismTrackTest, TrueFlightHasNoErrorAfterOffsetShiftAndYawAlignment) {
  const double shift = euroc::kLeicaClockShiftSeconds;
  const euroc::TrajectoryError error =
      euroc::prismPositionError(truePoses(), kOrigin, prismTrack(shift), shift);
  ASSERT_EQ(error.errors.size(), truePoses().size());
  EXPECT_LT(error.rmse, 1e-5);
}

// The alignment the error stands on is the station's frame of the estimate: it carries the
// estimated prism positions onto the track, and any other point of the estimate's world (a map
// point far from the flight) to its place in the station's world.
TEST(PrismTrackTest, AlignmentIsTheStationFrameOfTheEstimate) {
  const double shift = euroc::kLeicaClockShiftSeconds;
  const euroc::TrajectoryError error =
      euroc::prismPositionError(truePoses(), kOrigin, prismTrack(shift), shift);
  EXPECT_LT((error.alignment - kStationFromEstimate.matrix()).cwiseAbs().maxCoeff(), 1e-6)
      << error.alignment;
  const Eigen::Vector3d farPoint(-3.0, 6.5, 2.2);
  EXPECT_LT(((error.alignment * farPoint.homogeneous()).head<3>() - kStationFromEstimate * farPoint)
                .norm(),
            1e-5);
  // Too few poses to align: no alignment.
  const std::vector<euroc::BodyPose> poses = truePoses();
  const std::vector<euroc::BodyPose> twoPoses(poses.begin(), poses.begin() + 2);
  EXPECT_EQ(euroc::prismPositionError(twoPoses, kOrigin, prismTrack(shift), shift).alignment,
            Eigen::Matrix4d::Identity());
}

// Each correction matters: without the prism offset or the clock shift, or with a world that is
// tilted rather than turned about the vertical, the true flight shows centimetres of error.
TEST(PrismTrackTest, EachCorrectionIsNeeded) {
  const double shift = euroc::kLeicaClockShiftSeconds;
  euroc::PrismTrack withoutOffset = prismTrack(shift);
  withoutOffset.prismInBody.setZero();
  const euroc::PrismTrack track = prismTrack(shift);
  std::vector<euroc::BodyPose> tilted = truePoses();
  const Eigen::AngleAxisd tilt(0.1, Eigen::Vector3d::UnitX());
  for (euroc::BodyPose& pose : tilted) {
    pose.position = tilt * pose.position;
    pose.bodyToWorld = tilt * pose.bodyToWorld;
  }
  const struct {
    const char* what;
    std::vector<euroc::BodyPose> poses;
    const euroc::PrismTrack& track;
    double shift;
  } cases[] = {
      {"prism offset left out", truePoses(), withoutOffset, shift},
      {"clock shift left out", truePoses(), track, 0.0},
      {"estimate tilted by 0.1 rad", tilted, track, shift},
  };
  for (const auto& c : cases) {
    const euroc::TrajectoryError error =
        euroc::prismPositionError(c.poses, kOrigin, c.track, c.shift);
    std::printf("%s: %.4f m\n", c.what, error.rmse);
    EXPECT_GT(error.rmse, 0.01) << c.what;
  }
}

TEST(PrismTrackTest, ErrorTheAlignmentCannotRemoveIsMeasuredExactly) {
  // 2 mm up and down at alternate frames: no turn about the vertical or shift takes it away.
  const double shift = euroc::kLeicaClockShiftSeconds;
  std::vector<euroc::BodyPose> poses = truePoses();
  poses.pop_back();  // an even count, so that the offsets average to zero
  for (std::size_t i = 0; i < poses.size(); ++i) {
    poses[i].position.z() += i % 2 == 0 ? 0.002 : -0.002;
  }
  const euroc::TrajectoryError error =
      euroc::prismPositionError(poses, kOrigin, prismTrack(shift), shift);
  EXPECT_NEAR(error.rmse, 0.002, 1e-5);
}

TEST(PrismTrackTest, PosesInGapsAndOutsideTheTrackAreLeftOut) {
  const double shift = euroc::kLeicaClockShiftSeconds;
  // The track holds nothing from 2.01 to 2.34 s of flight time (2.15-2.48 s on its clock), so the
  // poses at 2.05 to 2.3 s are left out.
  std::vector<euroc::BodyPose> poses = truePoses();
  poses.push_back(bodyAt(7.05));  // after the track
  const euroc::TrajectoryError error =
      euroc::prismPositionError(poses, kOrigin, prismTrack(shift, 2.012, 2.337), shift);
  std::size_t expected = 0;
  for (const euroc::BodyPose& pose : truePoses()) {
    if (pose.time < 2.02 || pose.time > 2.33) ++expected;
  }
  EXPECT_EQ(error.errors.size(), expected);
  EXPECT_EQ(error.times.size(), expected);
  for (double t : error.times) EXPECT_FALSE(t > 2.02 && t < 2.33) << t;
  EXPECT_LT(error.rmse, 1e-5);

  const std::vector<euroc::BodyPose> twoPoses(poses.begin(), poses.begin() + 2);
  const euroc::TrajectoryError tooFew =
      euroc::prismPositionError(twoPoses, kOrigin, prismTrack(shift), shift);
  EXPECT_TRUE(tooFew.errors.empty());
  EXPECT_TRUE(std::isnan(tooFew.rmse));
}

// With the alignment of another run given, nothing is fitted: the flight in its own frame is as
// far off as that alignment leaves it, and in the frame the alignment belongs to exact.
TEST(PrismTrackTest, AGivenAlignmentIsAppliedAsItIs) {
  const double shift = euroc::kLeicaClockShiftSeconds;
  const euroc::PrismTrack track = prismTrack(shift);
  const euroc::TrajectoryError fitted =
      euroc::prismPositionError(truePoses(), kOrigin, track, shift);
  const euroc::TrajectoryError given =
      euroc::prismPositionErrorIn(fitted.alignment, truePoses(), kOrigin, track, shift);
  EXPECT_EQ(given.alignment, fitted.alignment);
  EXPECT_EQ(given.times, fitted.times);
  EXPECT_LT(given.rmse, 1e-5);

  // The same flight 3 cm higher: an alignment of its own would take the offset away.
  std::vector<euroc::BodyPose> raised = truePoses();
  for (euroc::BodyPose& pose : raised) pose.position.z() += 0.03;
  EXPECT_LT(euroc::prismPositionError(raised, kOrigin, track, shift).rmse, 1e-5);
  const euroc::TrajectoryError off =
      euroc::prismPositionErrorIn(fitted.alignment, raised, kOrigin, track, shift);
  EXPECT_NEAR(off.rmse, 0.03, 1e-6);
  ASSERT_EQ(off.errors.size(), off.times.size());
  for (double e : off.errors) EXPECT_NEAR(e, 0.03, 1e-6);

  // One compared pose is enough; none gives no errors.
  const std::vector<euroc::BodyPose> one = {truePoses()[40]};
  EXPECT_EQ(euroc::prismPositionErrorIn(fitted.alignment, one, kOrigin, track, shift).errors.size(),
            1u);
  const std::vector<euroc::BodyPose> outside = {bodyAt(7.05)};
  const euroc::TrajectoryError none =
      euroc::prismPositionErrorIn(fitted.alignment, outside, kOrigin, track, shift);
  EXPECT_TRUE(none.errors.empty());
  EXPECT_TRUE(std::isnan(none.rmse));
}

TEST(ErrorWindowsTest, HalfSecondsOverTheFirstThreeSecondsThenTwoSeconds) {
  euroc::TrajectoryError error;
  // Errors of 1 mm at 1.1 and 1.2 s, 3 mm at 1.3 s, nothing in 1.5-2.0 s, 2 mm from 4 to 8.9 s.
  error.times = {1.1, 1.2, 1.3, 2.2};
  error.errors = {0.001, 0.001, 0.003, 0.004};
  for (int k = 40; k < 90; ++k) {
    error.times.push_back(0.1 * k);
    error.errors.push_back(0.002);
  }
  const std::vector<euroc::ErrorWindow> windows = euroc::errorWindows(error, 1.0);
  const double starts[] = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 6.0, 8.0};
  ASSERT_EQ(windows.size(), std::size(starts));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_DOUBLE_EQ(windows[i].start, starts[i]);
    EXPECT_DOUBLE_EQ(windows[i].end, i + 1 < windows.size() ? starts[i + 1] : 10.0);
  }
  EXPECT_EQ(windows[0].count, 3u);
  EXPECT_NEAR(windows[0].rms, std::sqrt(11.0 / 3.0) * 1e-3, 1e-12);
  EXPECT_EQ(windows[1].count, 0u);
  EXPECT_TRUE(std::isnan(windows[1].rms));
  EXPECT_NEAR(windows[2].rms, 0.004, 1e-12);
  EXPECT_NEAR(windows[7].rms, 0.002, 1e-12);
  EXPECT_EQ(windows[6].count + windows[7].count + windows[8].count, 50u);
  EXPECT_TRUE(euroc::errorWindows(euroc::TrajectoryError(), 0.0).empty());
}

const char kSensorYaml[] =
    "sensor_type: position\n"
    "T_BS:\n"
    "  cols: 4\n"
    "  rows: 4\n"
    "  data: [1.0, 0.0, 0.0,  7.48903e-02,\n"
    "         0.0, 1.0, 0.0, -1.84772e-02,\n"
    "         0.0, 0.0, 1.0, -1.20209e-01,\n"
    "         0.0, 0.0, 0.0,  1.0]\n";
const char kDataCsv[] =
    "#timestamp [ns],p_RS_R_x [m],p_RS_R_y [m],p_RS_R_z [m]\n"
    "1403636593769881344,4.7075089872786116,-1.942228207723236,0.94905448151266303\n"
    "1403636593917881344,4.7993962989452452,-1.945434253528016,0.93755408594020695\n";

TEST(PrismTrackReaderTest, ReadsPositionsAndThePrismOffset) {
  test_support::TemporaryDirectory folder;
  folder.write("leica0/data.csv", kDataCsv);
  folder.write("leica0/sensor.yaml", kSensorYaml);
  const euroc::PrismTrack track = euroc::readPrismTrack(folder / "leica0");
  ASSERT_EQ(track.stamps.size(), 2u);
  EXPECT_EQ(track.stamps[1], 1403636593917881344);
  EXPECT_EQ(track.positions[1],
            Eigen::Vector3d(4.7993962989452452, -1.945434253528016, 0.93755408594020695));
  EXPECT_EQ(track.prismInBody, kPrismInBody);
}

TEST(PrismTrackReaderTest, RefusesBadFilesNamingThem) {
  const std::string row2 = "1403636593917881344,1,2,3\n";
  const struct {
    const char* what;
    std::string data;
    std::string sensor;
    const char* message;
  } cases[] = {
      {"stamps out of order", std::string("1403636593917881344,1,2,3\n1403636593917881300,1,2,3\n"),
       kSensorYaml, "data.csv:2: time stamp not increasing"},
      {"a coordinate missing", "1403636593917881344,1,2\n", kSensorYaml,
       "data.csv:1: expected 4 comma-separated fields"},
      {"a coordinate not a number", "1403636593917881344,1,x,3\n", kSensorYaml,
       "data.csv:1: malformed number 'x'"},
      {"no positions", "#timestamp [ns],x,y,z\n", kSensorYaml, "data.csv: no positions"},
      {"no T_BS", row2, "sensor_type: position\n", "sensor.yaml: no T_BS data"},
      {"T_BS of 15 numbers", row2, "T_BS:\n  data: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0]\n",
       "sensor.yaml: T_BS data is not 16 finite numbers"},
      {"no sensor.yaml", row2, "", "sensor.yaml: cannot open file"},
  };
  for (const auto& c : cases) {
    test_support::TemporaryDirectory folder;
    folder.write("leica0/data.csv", c.data);
    if (!c.sensor.empty()) folder.write("leica0/sensor.yaml", c.sensor);
    try {
      euroc::readPrismTrack(folder / "leica0");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const euroc::InputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

}  // namespace
