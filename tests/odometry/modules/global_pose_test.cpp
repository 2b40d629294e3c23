// Global pose fusion (alignment and measurements from GNSS and external poses) and the matching
// of global poses to trail poses.

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/modules/global_pose_fusion.h"
#include "odometry/modules/global_pose_matching.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/random_draws.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/rotation.h"

namespace {

using odometry::GlobalPoseMeasurement;
using odometry::GlobalPoseSample;
using odometry_fakes::ScriptedPoseTrail;

// Drives the global pose fusion and the trail matching with small synthetic samples and scripted
// trails, and checks the instructions or poses that come back. The fusion object is stateful: its
// alignment flag and its kept samples carry over between calls, so the order of calls within a
// test matters. Samples with an orientation go to measurement, the others to
// measurementWithHeadingAlignment. The matching is a single function call on a fixture that holds
// the trail, the calibration and the camera frames. Trail orientations are stored world to device
// and sample orientations device to world, and the expected values are built around that
// difference.
constexpr double kDegree = M_PI / 180.0;

// The scalar part comes first, whereas Eigen's own coeffs() gives x, y, z, w, so the two must not
// be swapped. The function does not invert anything: callers pass the conjugate where a
// world-to-device rotation is wanted.
Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Orientation, orientation variance and kind keep the struct's defaults. The three variances
// differ so that a mix-up of axes shows in the covariance checks; the vertical one, 16, is also
// what the altitude deviation is computed from.
GlobalPoseSample gnss(double time, const Eigen::Vector3d& position) {
  GlobalPoseSample sample;
  sample.time = time;
  sample.position = position;
  sample.positionCovariance = Eigen::Vector3d(4.0, 9.0, 16.0).asDiagonal();
  return sample;
}

// The orientation goes in as device to world, unconjugated, which is the opposite of what trailAt
// expects for its poses. Position and covariance are those of gnss, so both sorts of sample are
// scaled from the same numbers.
GlobalPoseSample externalPose(double time, const Eigen::Vector3d& position,
                              const Eigen::Quaterniond& deviceToWorld) {
  GlobalPoseSample sample = gnss(time, position);
  sample.orientation = toVector(deviceToWorld);
  sample.kind = slam::PoseSampleSource::EXTERNAL_POSE;
  return sample;
}

// A trail whose poses lie 0.1 s apart, the newest past pose at `time`.
ScriptedPoseTrail trailAt(double time, const Eigen::Vector3d& position = Eigen::Vector3d::Zero(),
                          const Eigen::Vector4d& orientation = Eigen::Vector4d(1, 0, 0, 0)) {
  ScriptedPoseTrail trail;
  // The current pose lies after the requested time: trailAt(2.0) gives a current pose at 2.1 and
  // past poses at 2.0, 1.9 and 1.8. A sample at the requested time therefore coincides with past
  // pose 0.
  trail.current = {time + 0.1, position, orientation};
  for (int i = 0; i < 3; ++i) trail.past.push_back({time - 0.1 * i, position, orientation});
  return trail;
}

// Which instructions a measurement holds, as a short text.
std::string flags(const GlobalPoseMeasurement& m) {
  // Letters are appended in a fixed order, so tests can compare whole strings and an unexpected
  // extra instruction fails them as well. "PYu", for example, is a position reset, a yaw rotation
  // and a horizontal position update in one measurement.
  std::string out;
  if (m.resetPosition) out += "P";
  if (m.resetHorizontalPosition) out += "H";
  if (m.resetOrientation) out += "O";
  if (m.rotateYaw) out += "Y";
  if (m.positionUpdate) out += m.horizontalUpdate ? "u" : "U";
  if (m.altitudeUpdate) out += "a";
  if (m.orientationUpdate) out += "o";
  return out.empty() ? "-" : out;
}

// Which samples would move an estimate placed in the world already: those the odometry tests
// against the estimate before it lets them align the yaw. The first alignment and the updates are
// not asked about; asking changes nothing.
TEST(GlobalPoseFusionTest, RealignmentsAreNamedWithTheCovarianceOfTheirUpdates) {
  // The sample's orientation equals the trail's default one, so what makes the first case a
  // realignment is that an orientation is present, not that the yaw differs.
  const Eigen::Quaterniond level = Eigen::Quaterniond::Identity();
  struct Case {
    const char* name;
    bool headingAlignment;
    bool alwaysReset;
    bool secondHasOrientation;
    double secondEast;  // metres from the first fix
    bool realigns;
  };
  const Case cases[] = {
      {"a pose with an orientation after a fix", false, false, true, 5.0, true},
      {"another fix without heading alignment: no yaw to align", false, false, false, 5.0, false},
      {"a fix that has travelled far enough to align the heading", true, false, false, 40.0, true},
      {"a fix that has not travelled far enough", true, false, false, 5.0, false},
      {"every sample resets when asked to", false, true, true, 5.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.odometry.globalPoseHeadingAlignment = c.headingAlignment;
    parameters.odometry.globalPoseAlwaysReset = c.alwaysReset;
    // The second argument is the initial alignment state. It starts false here, so the yaw is
    // still open when the second sample arrives.
    auto fusion = odometry::GlobalPoseFusion::create(parameters, false);
    const GlobalPoseSample first = gnss(1.0, Eigen::Vector3d::Zero());
    // The first fix places the estimate: never a realignment.
    EXPECT_FALSE(fusion->realignmentCovariance(first, trailAt(1.0)));
    fusion->measurementWithHeadingAlignment(first, trailAt(1.0));
    GlobalPoseSample second = c.secondHasOrientation
                                  ? externalPose(2.0, Eigen::Vector3d(c.secondEast, 0, 0), level)
                                  : gnss(2.0, Eigen::Vector3d(c.secondEast, 0, 0));
    // externalPose marks its sample as an external pose; setting the kind back makes the cases
    // differ in orientation and distance but not in source.
    second.kind = slam::PoseSampleSource::GNSS;
    const std::optional<Eigen::Matrix3d> covariance =
        fusion->realignmentCovariance(second, trailAt(2.0));
    ASSERT_EQ(covariance.has_value(), c.realigns);
    // The optional is empty in these cases, so the dereference below must not be reached.
    if (!c.realigns) continue;
    // The samples are 1 s apart, so the variances 4, 9 and 16 become 0.0004, 0.0009 and 0.0016,
    // the same scale as the updates of aligned samples at 1 Hz.
    EXPECT_TRUE(covariance->isApprox(0.01 * 0.01 * second.positionCovariance));
    // Asked twice, the same answer; the measurement then realigns.
    EXPECT_TRUE(fusion->realignmentCovariance(second, trailAt(2.0)));
    const GlobalPoseMeasurement m =
        c.secondHasOrientation ? fusion->measurement(second, trailAt(2.0))
                               : fusion->measurementWithHeadingAlignment(second, trailAt(2.0));
    EXPECT_TRUE(m.resetPosition);
  }
}

TEST(GlobalPoseFusionTest, DefaultsWithoutOrientation) {
  const odometry::Parameters parameters;
  auto fusion = odometry::GlobalPoseFusion::create(parameters, false);
  const GlobalPoseMeasurement first =
      fusion->measurementWithHeadingAlignment(gnss(1.0, Eigen::Vector3d(10, 20, 30)), trailAt(1.0));
  EXPECT_EQ(flags(first), "P");
  EXPECT_EQ(first.position, Eigen::Vector3d(10, 20, 30));
  EXPECT_EQ(first.time, 1.0);
  // A bare position fixes where the estimate is but says nothing about its yaw, so the position
  // reset alone does not count as alignment.
  EXPECT_FALSE(fusion->isAligned());
  // The yaw is never aligned without heading alignment: nothing, but the samples are kept.
  for (int k = 2; k <= 4; ++k) {
    EXPECT_EQ(flags(fusion->measurementWithHeadingAlignment(gnss(k, Eigen::Vector3d(k, 0, 0)),
                                                            trailAt(k))),
              "-");
  }
  // The sample at 4.0 is in the store, as the pop below shows, yet it does not count as recent.
  // Being kept is not enough: in the aligned test, where samples lead to updates, the same query
  // answers true.
  EXPECT_FALSE(fusion->hasRecentSample(4.0));
  GlobalPoseSample popped;
  ASSERT_TRUE(fusion->popSampleUpTo(10.0, popped));
  // Samples at 1, 2, 3 and 4 s were kept. One pop hands out the newest that is not past the limit
  // and drops the older ones with it, which is why the second pop finds nothing.
  EXPECT_EQ(popped.time, 4.0);
  EXPECT_FALSE(fusion->popSampleUpTo(10.0, popped));
}

TEST(GlobalPoseFusionTest, AlignedSamplesBecomeScaledUpdates) {
  const odometry::Parameters parameters;
  auto fusion = odometry::GlobalPoseFusion::create(parameters, true);
  EXPECT_TRUE(fusion->isAligned());
  // 1 Hz: 0.01² of the sample covariance; 10 Hz: ten times that.
  for (int k = 0; k < 3; ++k) {
    const GlobalPoseSample sample = gnss(k, Eigen::Vector3d(k, 2, 3));
    const GlobalPoseMeasurement m = fusion->measurementWithHeadingAlignment(sample, trailAt(k));
    EXPECT_EQ(flags(m), "u");
    EXPECT_EQ(m.updatePosition, sample.position);
    // The sample at k = 0 has no predecessor to take a rate from and still gets the 1 Hz scale.
    EXPECT_TRUE(m.positionCovariance.isApprox(1e-4 * sample.positionCovariance, 1e-12));
  }
  for (int k = 1; k <= 3; ++k) {
    const GlobalPoseSample sample = gnss(2 + 0.1 * k, Eigen::Vector3d(k, 2, 3));
    // The trail stays at 2 s, so its current pose is at 2.1 while the samples run to 2.3.
    // Position-only samples newer than the whole trail still become updates.
    const GlobalPoseMeasurement m = fusion->measurementWithHeadingAlignment(sample, trailAt(2));
    // An interval of 0.1 s multiplies the factor 1e-4 by ten, so a variance of 4 becomes 0.004.
    // The tolerance is looser than at 1 Hz because the interval is a difference of rounded times.
    EXPECT_TRUE(m.positionCovariance.isApprox(1e-3 * sample.positionCovariance, 1e-9));
  }
  EXPECT_TRUE(fusion->hasRecentSample(2.3));
  // The last sample is at 2.3, so this is 4.99 s later and the next query 5 s later: a sample
  // stops being recent when its age reaches 5 s.
  EXPECT_TRUE(fusion->hasRecentSample(7.29));
  EXPECT_FALSE(fusion->hasRecentSample(7.3));
}

TEST(GlobalPoseFusionTest, SamplesWithOrientation) {
  const odometry::Parameters parameters;
  auto fusion = odometry::GlobalPoseFusion::create(parameters, false);
  // The trail pose is tilted and yawed; the sample is yawed differently.
  const Eigen::Quaterniond trailImuToWorld = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) *
                                             Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX());
  const Eigen::Quaterniond sampleToWorld = Eigen::AngleAxisd(-0.9, Eigen::Vector3d::UnitZ()) *
                                           Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY());
  // The trail wants world to device, hence the conjugate of the device-to-world rotation built
  // above.
  const ScriptedPoseTrail trail =
      trailAt(5.0, Eigen::Vector3d::Zero(), toVector(trailImuToWorld.conjugate()));
  const GlobalPoseMeasurement align =
      fusion->measurement(externalPose(5.0, Eigen::Vector3d(1, 2, 3), sampleToWorld), trail);
  EXPECT_EQ(flags(align), "PO");
  EXPECT_TRUE(fusion->isAligned());
  // The trail pose turned about the vertical only (its tilt stays), to about the sample's yaw.
  const Eigen::Matrix3d turned = util::quaternionToRotation(align.orientation).transpose();
  // Both sides are the world's vertical seen from the device. If they agree, roll and pitch are
  // untouched, so the sample's own tilt of 0.05 rad has not leaked into the estimate.
  EXPECT_TRUE((turned.transpose() * Eigen::Vector3d::UnitZ())
                  .isApprox(trailImuToWorld.conjugate() * Eigen::Vector3d::UnitZ(), 1e-12));
  const Eigen::Matrix3d turn = turned * trailImuToWorld.toRotationMatrix().transpose();
  EXPECT_TRUE((turn * Eigen::Vector3d::UnitZ()).isApprox(Eigen::Vector3d::UnitZ(), 1e-12));
  // From the trail's yaw of 0.4 to the sample's -0.9 is a turn of -1.3. Both orientations are
  // tilted, which makes a yaw difference between them slightly inexact, so the tolerance is 0.01
  // rather than rounding error.
  EXPECT_NEAR(std::atan2(turn(1, 0), turn(0, 0)), -1.3, 0.01);

  GlobalPoseSample next = externalPose(6.0, Eigen::Vector3d(1, 2, 3), sampleToWorld);
  GlobalPoseMeasurement update = fusion->measurement(next, trailAt(6.0));
  // The same sample one second later is an update and no longer a reset, because the first one
  // aligned the fusion. With an orientation the position update covers all three axes, not just
  // the horizontal ones.
  EXPECT_EQ(flags(update), "Uo");
  EXPECT_EQ(update.updateOrientation, toVector(sampleToWorld.conjugate()));
  // No variance was given, so the result is the scale 0.01² alone. A given variance is multiplied
  // by it: 0.5 becomes 0.5e-4 below.
  EXPECT_DOUBLE_EQ(update.orientationVariance, 1e-4);
  next.time = 7.0;
  next.orientationVariance = 0.5;
  update = fusion->measurement(next, trailAt(7.0));
  EXPECT_DOUBLE_EQ(update.orientationVariance, 0.5e-4);

  // A sample that finds no trail pose is not kept.
  EXPECT_EQ(flags(fusion->measurement(externalPose(1.0, Eigen::Vector3d::Zero(), sampleToWorld),
                                      trailAt(7.0))),
            "-");
  GlobalPoseSample popped;
  ASSERT_TRUE(fusion->popSampleUpTo(100.0, popped));
  EXPECT_EQ(popped.time, 7.0);
}

TEST(GlobalPoseFusionTest, SwitchesOfTheParameters) {
  const Eigen::Quaterniond orientation(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
  struct Case {
    const char* name;
    void (*configure)(odometry::Parameters&);
    bool aligned;
    bool withOrientation;
    std::vector<std::string> flags;  // of three samples in a row
  };
  // With the horizontal-only switch, a sample without orientation resets H and, once aligned,
  // updates u. A sample with orientation also resets only H at first, but its later updates are
  // the full U. Starting aligned skips the first reset unless every sample is made to reset.
  const std::vector<Case> cases = {
      {"always reset",
       [](odometry::Parameters& p) { p.odometry.globalPoseAlwaysReset = true; },
       true,
       true,
       {"PO", "PO", "PO"}},
      {"no orientation updates",
       [](odometry::Parameters& p) { p.odometry.useGlobalPoseOrientation = false; },
       true,
       true,
       {"U", "U", "U"}},
      {"horizontal only",
       [](odometry::Parameters& p) { p.odometry.globalPoseHorizontalOnly = true; },
       false,
       false,
       {"H", "-", "-"}},
      {"horizontal only, aligned",
       [](odometry::Parameters& p) { p.odometry.globalPoseHorizontalOnly = true; },
       true,
       false,
       {"u", "u", "u"}},
      {"horizontal only with orientation",
       [](odometry::Parameters& p) { p.odometry.globalPoseHorizontalOnly = true; },
       false,
       true,
       {"HO", "Uo", "Uo"}},
      {"no fusion",
       [](odometry::Parameters& p) { p.odometry.useGlobalPoseFusion = false; },
       true,
       true,
       {"-", "-", "-"}},
      {"no fusion without orientation",
       [](odometry::Parameters& p) { p.odometry.useGlobalPoseFusion = false; },
       true,
       false,
       {"-", "-", "-"}},
  };
  for (const Case& c : cases) {
    odometry::Parameters parameters;
    c.configure(parameters);
    auto fusion = odometry::GlobalPoseFusion::create(parameters, c.aligned);
    for (int k = 0; k < 3; ++k) {
      const GlobalPoseSample sample = c.withOrientation
                                          ? externalPose(k, Eigen::Vector3d(k, 1, 2), orientation)
                                          : gnss(k, Eigen::Vector3d(k, 1, 2));
      // The string says what one call asked for, while the alignment reached by an earlier call
      // shapes the later ones. All three samples must therefore go through the same fusion object
      // in order of time.
      const GlobalPoseMeasurement m =
          c.withOrientation ? fusion->measurement(sample, trailAt(k))
                            : fusion->measurementWithHeadingAlignment(sample, trailAt(k));
      EXPECT_EQ(flags(m), c.flags[k]) << c.name << " sample " << k;
    }
    // Samples with an orientation are kept even without fusion; the others only with it.
    GlobalPoseSample popped;
    EXPECT_EQ(fusion->popSampleUpTo(10.0, popped),
              c.withOrientation || parameters.odometry.useGlobalPoseFusion)
        << c.name;
  }
}

TEST(GlobalPoseFusionTest, KeepsThirtySamplesAndPopsUpToATime) {
  const odometry::Parameters parameters;
  auto fusion = odometry::GlobalPoseFusion::create(parameters, true);
  for (int k = 0; k < 40; ++k) {
    fusion->measurementWithHeadingAlignment(gnss(k, Eigen::Vector3d(k, 0, 0)), trailAt(k));
  }
  // Kept: 10 .. 39. A time between the 5th and 6th (14 and 15) gives the 5th and leaves 25.
  GlobalPoseSample popped;
  // The pop also discards everything older than the sample it returns: 10 to 14 go, 15 to 39
  // remain.
  ASSERT_TRUE(fusion->popSampleUpTo(14.5, popped));
  EXPECT_EQ(popped.time, 14.0);
  int left = 0;
  while (fusion->popSampleUpTo(1e9, popped)) ++left;
  EXPECT_EQ(left, 1);  // all the rest at once: only the newest is handed out
  EXPECT_EQ(popped.time, 39.0);

  // A sample at the time is taken, a later one is not.
  fusion->reset();
  // The object was created aligned, and reset clears that too instead of returning to the initial
  // value. Alignment has to be set again before the samples below.
  EXPECT_FALSE(fusion->isAligned());
  fusion->setAligned();
  EXPECT_TRUE(fusion->isAligned());
  fusion->measurementWithHeadingAlignment(gnss(1000.0, Eigen::Vector3d::Zero()), trailAt(1000.0));
  fusion->measurementWithHeadingAlignment(gnss(1000.000001, Eigen::Vector3d::Zero()),
                                          trailAt(1000.0));
  // The limit is inclusive, and the sample one microsecond later stays behind. It is still stored
  // when the next pop fails, since that pop asks for the same limit.
  ASSERT_TRUE(fusion->popSampleUpTo(1000.0, popped));
  EXPECT_EQ(popped.time, 1000.0);
  EXPECT_FALSE(fusion->popSampleUpTo(1000.0, popped));
}

TEST(GlobalPoseFusionTest, KindOtherThanGnssOrExternalIsRefused) {
  const odometry::Parameters parameters;
  auto fusion = odometry::GlobalPoseFusion::create(parameters, true);
  GlobalPoseSample sample = gnss(1.0, Eigen::Vector3d::Zero());
  sample.kind = static_cast<slam::PoseSampleSource>(2);
  EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                [&] { fusion->measurementWithHeadingAlignment(sample, trailAt(1.0)); }),
            "Quorlis error: global pose kind 2 is neither 0 (GNSS) nor 1 (external pose).");
  sample.orientation = Eigen::Vector4d(1, 0, 0, 0);
  sample.kind = static_cast<slam::PoseSampleSource>(-1);
  // The other entry point refuses the kind as well, here with a value below the valid range
  // instead of above it.
  EXPECT_THROW(fusion->measurement(sample, trailAt(1.0)), std::out_of_range);
  GlobalPoseSample popped;
  // Both refused samples were timed 1.0, well under the limit of 10, so an empty store shows that
  // a refusal leaves no sample behind.
  EXPECT_FALSE(fusion->popSampleUpTo(10.0, popped));  // nothing kept
}

// An odometry track that is the true track turned by -35 degrees and shifted; GNSS at 1 Hz on the
// true track, heading alignment on.
TEST(GlobalPoseFusionTest, HeadingAlignmentFromDisplacement) {
  for (double noise : {0.0, 0.2}) {
    odometry::Parameters parameters;
    parameters.odometry.globalPoseHeadingAlignment = true;
    auto fusion = odometry::GlobalPoseFusion::create(parameters, false);
    const Eigen::Vector3d direction(std::cos(20 * kDegree), std::sin(20 * kDegree), 0.0);
    // The true track heads 20 degrees and the odometry track -15, so the yaw that carries the
    // world onto the odometry frame is -35 degrees. The shift must drop out, since only
    // displacements reveal a heading.
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(-35 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d shift(-40, 17, 3);
    std::mt19937 engine(11);
    std::normal_distribution<double> normal(0.0, noise);
    // NaN marks that the yaw has not been aligned yet. The branches below use it to tell the
    // samples before, at and after the alignment apart.
    double yaw = std::numeric_limits<double>::quiet_NaN();
    int altitudeUpdates = 0;
    for (int k = 0; k <= 100; ++k) {
      const Eigen::Vector3d truth = k * direction + Eigen::Vector3d(100, 200, 5);
      ScriptedPoseTrail trail = trailAt(k, turn * truth + shift);
      // Without noise no draw is made, so the measured position equals the true one exactly and
      // the yaw can be held to 1e-9.
      const Eigen::Vector3d measured =
          truth +
          (noise > 0 ? test_support::drawVector<3>(normal, engine) : Eigen::Vector3d::Zero());
      const GlobalPoseMeasurement m =
          fusion->measurementWithHeadingAlignment(gnss(k, measured), trail);
      if (k == 0) {
        // With heading alignment on, the first fix resets the position and also gives an altitude
        // update. The height does not depend on the yaw, so it can be used while the yaw is still
        // unknown.
        EXPECT_EQ(flags(m), "Pa");
      } else if (std::isnan(yaw) && !m.rotateYaw) {
        EXPECT_EQ(flags(m), "a") << k;
      } else if (std::isnan(yaw)) {
        EXPECT_EQ(flags(m), "PYu") << k;
        // The track advances 1 m per sample, so k is also the distance from the first fix in
        // metres: alignment comes after about 30 m, with some room for noise.
        EXPECT_GE(k, 29);
        EXPECT_LE(k, 32);
        yaw = m.yawAngle;
      } else {
        EXPECT_EQ(flags(m), "u") << k;
        EXPECT_TRUE(
            m.positionCovariance.isApprox(1e-4 * gnss(k, measured).positionCovariance, 1e-12));
      }
      altitudeUpdates += m.altitudeUpdate ? 1 : 0;
      if (m.altitudeUpdate) {
        EXPECT_EQ(m.altitude, measured.z());
        // The altitude variance is scaled by 1e-6, not by the 1e-4 of the position updates: a
        // variance of 16 gives a standard deviation of 0.004 m.
        EXPECT_NEAR(m.altitudeStdDev, std::sqrt(1e-6 * 16.0), 1e-15);
      }
    }
    std::printf("heading alignment with %.1f m noise: yaw %.9f degrees after %d altitude updates\n",
                noise, yaw / kDegree, altitudeUpdates);
    EXPECT_TRUE(fusion->isAligned());
    if (noise == 0.0) {
      EXPECT_NEAR(yaw, -35 * kDegree, 1e-9);
    } else {
      // Errors of 0.2 m at both ends of a 30 m baseline turn it by about 0.28 / 30 rad, or 0.54
      // degrees, so 2 degrees leaves ample margin.
      EXPECT_NEAR(yaw, -35 * kDegree, 2 * kDegree);
    }
  }
}

// --- Matching global poses to trail poses ---

class GlobalPoseMatchTest : public testing::Test {
 protected:
  GlobalPoseMatchTest() {
    // Trail poses 0.1 s apart along a turning path, the newest (index -1) at 1.0 s.
    for (int i = -1; i < 5; ++i) {
      // Index -1 is the current pose at 1.0 s, index 0 lies at 0.9 s and index 4, the oldest, at
      // 0.5 s. Higher indices are older.
      const double t = 0.9 - 0.1 * i;
      const Eigen::Quaterniond imuToWorld(
          Eigen::AngleAxisd(0.3 * t, Eigen::Vector3d(0.2, 0.1, 1).normalized()));
      const ScriptedPoseTrail::Pose pose{t, Eigen::Vector3d(t, 0.5 * t * t, 0.1 * t),
                                         toVector(imuToWorld.conjugate())};
      if (i < 0) {
        trail_.current = pose;
      } else {
        trail_.past.push_back(pose);
      }
    }
    imuToCamera_ = Eigen::Matrix4d::Identity();
    // The camera is both turned and offset, so a wrong order or a missing inverse in the frame
    // conversions changes the result.
    imuToCamera_.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(1.2, Eigen::Vector3d(1, -1, 0.3).normalized()).toRotationMatrix();
    imuToCamera_.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.01);
    const std::shared_ptr<const tracker::Camera> camera = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 400, 400, 320, 240), 640,
        480);
    frameSet_ = odometry_fakes::linkedFrameSet(parameters_, {camera}, {imuToCamera_}, {}, 1.0, 0);
    frames_.push_back(frameSet_->frames[0].get());
    imuToOutput_ = Eigen::Matrix4d::Identity();
    imuToOutput_.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(-0.4, Eigen::Vector3d(0.3, 1, 0).normalized()).toRotationMatrix();
    imuToOutput_.topRightCorner<3, 1>() = Eigen::Vector3d(-0.1, 0.2, 0.3);
  }

  odometry::GlobalPoseMatch match(const GlobalPoseSample& sample, bool keepImuFrame = false) {
    // The input carries plain pointers to the sample and to fixture members, so it must not
    // outlive this call.
    odometry::GlobalPoseMatchInput input;
    input.sample = &sample;
    input.trail = &trail_;
    input.keepImuFrame = keepImuFrame;
    input.cameraFrames = &frames_;
    input.parameters = &parameters_;
    return odometry::matchGlobalPoseToTrail(input);
  }

  // Device-to-world matrix of trail pose i.
  Eigen::Matrix4d trailPose(int i) const {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The trail's rotation is transposed to get device to world, while its position is already the
    // device's place in the world and is copied as it is.
    pose.topLeftCorner<3, 3>() = util::quaternionToRotation(trail_.orientation(i)).transpose();
    pose.topRightCorner<3, 1>() = trail_.position(i);
    return pose;
  }

  static Eigen::Matrix4d matrixOf(const GlobalPoseSample& sample) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // No transpose here, unlike in trailPose: a sample's orientation is already device to world.
    // Eigen's constructor takes the scalar first, which matches the stored order.
    pose.topLeftCorner<3, 3>() = Eigen::Quaterniond(sample.orientation[0], sample.orientation[1],
                                                    sample.orientation[2], sample.orientation[3])
                                     .toRotationMatrix();
    pose.topRightCorner<3, 1>() = sample.position;
    return pose;
  }

  static void expectPose(const odometry::GlobalPoseMatch& m, const Eigen::Matrix4d& expected,
                         double tolerance) {
    EXPECT_LT((m.position - expected.topRightCorner<3, 1>()).norm(), tolerance);
    // The rotation error is the angle of the relative rotation, so a quaternion and its negative
    // count as equal. One tolerance serves for metres and radians.
    EXPECT_LT(Eigen::AngleAxisd(m.orientation.toRotationMatrix() *
                                expected.topLeftCorner<3, 3>().transpose())
                  .angle(),
              tolerance);
  }

  odometry::Parameters parameters_;
  ScriptedPoseTrail trail_;
  Eigen::Matrix4d imuToCamera_;
  // This has no effect until a test copies it into parameters_. The tests that do not copy it
  // expect results without any output transform.
  Eigen::Matrix4d imuToOutput_;
  std::shared_ptr<tracker::FrameSet> frameSet_;
  // Borrowed pointers into frameSet_, which owns the frames. Whoever replaces frameSet_ must
  // refresh them.
  std::vector<tracker::CameraFrame*> frames_;
};

TEST_F(GlobalPoseMatchTest, SampleAtATrailPoseGivesTheCameraPose) {
  // The map writes straight into the parameter's storage, column by column, which is Eigen's
  // default order.
  Eigen::Map<Eigen::Matrix4d>(parameters_.imuToOutput.data()) = imuToOutput_;
  const Eigen::Quaterniond outputToWorld(
      Eigen::AngleAxisd(2.0, Eigen::Vector3d(1, 2, -1).normalized()));
  // Pose 2 is at 0.7 s. Hitting a pose time exactly means that no interpolation takes part and the
  // frame conversions are tested alone.
  GlobalPoseSample sample = externalPose(trail_.time(2), Eigen::Vector3d(5, -3, 2), outputToWorld);
  sample.orientationVariance = 0.3;
  const odometry::GlobalPoseMatch m = match(sample);
  ASSERT_TRUE(m.valid);
  ASSERT_TRUE(m.hasOrientation);
  EXPECT_EQ(m.time, trail_.time(2));
  // Camera to world = output to world × IMU to output × camera to IMU.
  expectPose(m, matrixOf(sample) * imuToOutput_ * imuToCamera_.inverse(), 1e-9);
  EXPECT_TRUE(m.positionCovariance.isApprox(1e-4 * sample.positionCovariance, 1e-12));
  EXPECT_TRUE(m.orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 0.3e-4, 1e-12));
  // Without a given variance the noise model's own (the scale squared).
  sample.orientationVariance = 0.0;
  EXPECT_TRUE(
      match(sample).orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 1e-4, 1e-12));
  // The IMU pose on request.
  expectPose(match(sample, true), matrixOf(sample) * imuToOutput_, 1e-9);
}

TEST_F(GlobalPoseMatchTest, IdentityCalibrationGivesTheSampleItself) {
  frameSet_ = odometry_fakes::linkedFrameSet(parameters_, {frames_[0]->camera},
                                             {Eigen::Matrix4d::Identity()}, {}, 1.0, 0);
  // The old frame went away with the old set, so the pointer has to be renewed before match reads
  // it.
  frames_[0] = frameSet_->frames[0].get();
  const Eigen::Quaterniond outputToWorld(Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitZ()));
  const GlobalPoseSample sample =
      externalPose(trail_.time(3), Eigen::Vector3d(1, 2, 3), outputToWorld);
  const odometry::GlobalPoseMatch m = match(sample);
  EXPECT_EQ(m.time, trail_.time(3));
  expectPose(m, matrixOf(sample), 1e-12);
}

TEST_F(GlobalPoseMatchTest, SampleBetweenPosesIsCarriedToTheNewerOne) {
  const Eigen::Quaterniond outputToWorld(
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(0, 1, 1).normalized()));
  const GlobalPoseSample sample = externalPose(0.625, Eigen::Vector3d(-1, 4, 0.5), outputToWorld);
  const odometry::GlobalPoseMatch m = match(sample, true);
  // Between pose 3 (0.6 s) and pose 2 (0.7 s): alpha 0.25.
  EXPECT_EQ(m.time, trail_.time(2));
  const Eigen::Matrix4d a = trailPose(2);
  const Eigen::Matrix4d b = trailPose(3);
  Eigen::Matrix4d interpolated = Eigen::Matrix4d::Identity();
  interpolated.topRightCorner<3, 1>() =
      b.topRightCorner<3, 1>() + 0.25 * (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>());
  interpolated.topLeftCorner<3, 3>() = Eigen::Quaterniond(b.topLeftCorner<3, 3>())
                                           .slerp(0.25, Eigen::Quaterniond(a.topLeftCorner<3, 3>()))
                                           .toRotationMatrix();
  // The trail contributes only its motion from the sample's time to pose 2, 0.075 s later. Its
  // absolute position cancels out, so an odometry frame that differs from the global one does not
  // disturb the match.
  expectPose(m, matrixOf(sample) * interpolated.inverse() * a, 1e-12);
}

TEST_F(GlobalPoseMatchTest, Brackets) {
  struct Case {
    double time;
    bool valid;
    int pose;  // the trail pose the result belongs to
  };
  // A time between two poses goes to the newer one: 0.95 to pose -1 and 0.55 to pose 3. The newest
  // pose itself still matches, but the oldest, at 0.5, does not, so a sample must be later than
  // the oldest pose.
  for (const Case& c :
       {Case{1.05, false, 0}, Case{1.0, true, -1}, Case{0.95, true, -1}, Case{0.9, true, 0},
        Case{0.55, true, 3}, Case{0.5, false, 0}, Case{0.3, false, 0}}) {
    const GlobalPoseSample sample = gnss(c.time, Eigen::Vector3d(1, 1, 1));
    const odometry::GlobalPoseMatch m = match(sample);
    EXPECT_EQ(m.valid, c.valid) << c.time;
    if (!c.valid) continue;
    EXPECT_EQ(m.time, trail_.time(c.pose)) << c.time;
    // Without an orientation: the sample's own position, an identity orientation of infinite
    // covariance.
    EXPECT_FALSE(m.hasOrientation);
    // This holds for 0.95 and 0.55 too: without an orientation, neither the trail's motion nor the
    // camera's offset is added to the position.
    EXPECT_EQ(m.position, sample.position);
    EXPECT_EQ(m.orientation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
    EXPECT_TRUE(std::isinf(m.orientationCovariance(1, 1)));
  }
  // Samples with an orientation but the switch off are position-only.
  parameters_.odometry.useGlobalPoseOrientationInSlam = false;
  // A half turn about x is far from the identity, so using it by mistake would show.
  const GlobalPoseSample oriented =
      externalPose(0.7, Eigen::Vector3d(1, 1, 1), Eigen::Quaterniond(0, 1, 0, 0));
  EXPECT_FALSE(match(oriented).hasOrientation);
  EXPECT_EQ(match(oriented).position, oriented.position);
}

TEST_F(GlobalPoseMatchTest, TheCameraPoseNeedsACameraFrame) {
  const GlobalPoseSample sample = gnss(0.7, Eigen::Vector3d::Zero());
  frames_.clear();
  // A position-only sample keeps its own position, yet the camera frame is still required unless
  // the IMU frame is asked for.
  EXPECT_THROW(match(sample), std::out_of_range);
  EXPECT_TRUE(match(sample, true).valid);
  // A null entry is refused in the same way as an empty list.
  frames_.push_back(nullptr);
  EXPECT_THROW(match(sample), std::out_of_range);
}

}  // namespace
