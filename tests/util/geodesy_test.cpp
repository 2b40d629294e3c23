/*
 * Tests the conversions between WGS84 coordinates, earth-centred (ECEF) coordinates and local
 * east-north-up (ENU) frames, followed by some smaller helpers for lidar names, covariances and
 * rotations. An EnuFrame must be given an origin first: setOriginAlt keeps the altitude of the
 * origin, while setOrigin places it on the ellipsoid. The frame then holds the origin and two
 * rotations, and wgsToEnuVector and enuToWgs use them in opposite directions. Reference points fix
 * the absolute values, and round trips check that the two directions undo each other.
 */
#include "util/geodesy.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using quorlis::WgsCoordinates;
using util::EnuFrame;

Eigen::Vector3d asVector(const quorlis::Vector3d& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// Only setOriginAlt will do here: with setOrigin the altitude would be dropped and the result
// would be the point's foot on the ellipsoid.
Eigen::Vector3d ecefOf(const WgsCoordinates& wgs) {
  EnuFrame frame;
  frame.setOriginAlt(wgs);
  return frame.origin;
}

// Earth-centred coordinates worked out independently with 40-digit arithmetic.
TEST(Geodesy, EarthCentredCoordinatesOfReferencePoints) {
  struct Case {
    WgsCoordinates wgs;
    Eigen::Vector3d ecef;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, {6378137.0, 0, 0}},
      {{90, 0, 0}, {0, 0, 6356752.3142451795}},  // the semi-minor axis
      {{60.1699, 24.9384, 25.0}, {2884145.6491338636, 1341126.0337214457, 5509939.0984756402}},
      {{-33.8568, 151.2153, 10.0}, {-4646975.9155663836, 2553080.9188751029, -3533272.698681614}},
      {{45, -120, 1000}, {-2259148.9928150588, -3912960.8374237383, 4488055.5156471064}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.wgs.latitude);
    // Lengths are in metres, so this allows a micrometre. An exact comparison would be too strict:
    // at the pole, the cosine of 90 degrees is about 6e-17 in double precision, which can leave x
    // near 4e-10.
    EXPECT_LT((ecefOf(test.wgs) - test.ecef).norm(), 1e-6);
  }
}

TEST(Geodesy, SetOriginAtZeroZeroIgnoresTheAltitude) {
  EnuFrame frame;
  frame.setOrigin({0, 0, 1234.5});
  EXPECT_EQ(frame.origin, Eigen::Vector3d(6378137, 0, 0));
  Eigen::Matrix3d expected;
  // At latitude and longitude zero, east is the earth-centred y axis, north is z and up is x. The
  // sines and cosines are exactly 0 and 1 there, which is why exact comparisons work.
  expected.row(0) << 0, 1, 0;
  expected.row(1) << 0, 0, 1;
  expected.row(2) << 1, 0, 0;
  EXPECT_EQ(frame.ecefToEnu, expected);
  EXPECT_EQ(frame.enuToEcef, expected.transpose());
}

TEST(Geodesy, RotationRowsAreEastNorthUp) {
  const Eigen::Matrix3d r = util::ecefToEnuRotation(60.1699, 24.9384);
  // Orthonormal rows make the transpose the inverse, which lets a frame use the transposed matrix
  // for the way back.
  EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
  // Up is the ellipsoid normal; east is horizontal in ECEF.
  EXPECT_EQ(r(0, 2), 0.0);
  const double phi = 60.1699 * M_PI / 180, lambda = 24.9384 * M_PI / 180;
  EXPECT_LT(
      (r.row(2).transpose() - Eigen::Vector3d(std::cos(phi) * std::cos(lambda),
                                              std::cos(phi) * std::sin(lambda), std::sin(phi)))
          .norm(),
      1e-15);
}

TEST(Geodesy, OriginOfTheFrameMapsToZeroOrToItsAltitude) {
  const WgsCoordinates p{60.1699, 24.9384, 125.0};
  EnuFrame withAltitude;
  withAltitude.setOriginAlt(p);
  EXPECT_LT(withAltitude.wgsToEnuVector(p).norm(), 1e-8);

  EnuFrame onEllipsoid;
  onEllipsoid.setOrigin(p);
  // The origin lies on the ellipsoid directly below p, so the whole altitude of 125 m appears as
  // the up component.
  EXPECT_LT((onEllipsoid.wgsToEnuVector(p) - Eigen::Vector3d(0, 0, 125.0)).norm(), 1e-8);
  EXPECT_EQ(asVector(onEllipsoid.wgsToEnu(p)), onEllipsoid.wgsToEnuVector(p));
}

TEST(Geodesy, EnuOfReferencePoints) {
  struct Case {
    WgsCoordinates point, origin;
    Eigen::Vector3d enu;
  };
  // Up is measured from the tangent plane at the origin, so it is not simply the altitude
  // difference. In the first case the point is 15 m higher but about 1245 m away, and the earth's
  // curvature takes off roughly 1245² / (2 · 6.38e6) = 0.12 m, leaving 14.88.
  const std::vector<Case> cases = {
      {{60.1799, 24.9484, 40},
       {60.1699, 24.9384, 25},
       {554.97119299462, 1114.20153663646, 14.8786805055793}},
      {{-33.85, 151.22, 0},
       {-33.8568, 151.2153, 10},
       {434.970218672601, 754.244296783683, -10.0595735942129}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.point.latitude);
    EXPECT_LT((asVector(util::wgsToEnuAt(test.point, test.origin)) - test.enu).norm(), 1e-6);
    EnuFrame frame;
    frame.setOriginAlt(test.origin);
    // The comparison is exact: the one-shot function and a frame set with setOriginAlt must agree
    // to the last bit.
    EXPECT_EQ(frame.wgsToEnuVector(test.point),
              asVector(util::wgsToEnuAt(test.point, test.origin)));
  }
}

TEST(Geodesy, WgsToEnuAtUsesTheOriginAltitude) {
  const WgsCoordinates p{48.8566, 2.3522, 300.0};
  EXPECT_EQ(asVector(util::wgsToEnuAt(p, p)), Eigen::Vector3d::Zero());
  const WgsCoordinates above{48.8566, 2.3522, 310.0};
  EXPECT_LT((asVector(util::wgsToEnuAt(above, p)) - Eigen::Vector3d(0, 0, 10)).norm(), 1e-8);
}

// Origins over the globe, points a few kilometres away in every direction.
TEST(Geodesy, EnuAndWgsRoundTrip) {
  // The list includes hard places. At longitude 179.99 on the equator side, 0.01 degrees is about
  // 1.1 km, so the 1500 m offset east crosses the 180 degree meridian. At latitude 89.9 the pole
  // is about 11 km away, beyond the longest horizontal offset of 5 km.
  const std::vector<WgsCoordinates> origins = {
      {0, 0, 0},        {60.1699, 24.9384, 25}, {-33.8568, 151.2153, 10}, {37.0, -122.0, -50},
      {0.5, 179.99, 0}, {-0.5, -179.99, 2000},  {89.9, 45.0, 0},          {-89.9, -45.0, 100}};
  const std::vector<Eigen::Vector3d> offsets = {
      {0, 0, 0}, {1000, 0, 0}, {0, -2500, 0}, {-3000, 4000, 120}, {1500, 1500, -800}};
  for (const WgsCoordinates& origin : origins) {
    EnuFrame frame;
    frame.setOriginAlt(origin);
    for (const Eigen::Vector3d& enu : offsets) {
      SCOPED_TRACE(testing::Message()
                   << origin.latitude << ", " << origin.longitude << " + " << enu.transpose());
      const WgsCoordinates wgs = frame.enuToWgs(enu);
      EXPECT_LT((frame.wgsToEnuVector(wgs) - enu).norm(), 1e-6);
      // The second trip starts from a result of enuToWgs, so both longitudes come from the same
      // function and can be compared without removing a full turn. A tolerance of 1e-9 degrees is
      // about 0.1 mm of latitude.
      const WgsCoordinates back = frame.enuToWgs(frame.wgsToEnuVector(wgs));
      EXPECT_NEAR(back.latitude, wgs.latitude, 1e-9);
      EXPECT_NEAR(back.longitude, wgs.longitude, 1e-9);
      EXPECT_NEAR(back.altitude, wgs.altitude, 1e-6);
    }
  }
}

TEST(Geodesy, EnuToWgsOverloadsAgree) {
  EnuFrame frame;
  frame.setOrigin({10.0, 20.0, 0});
  const Eigen::Vector3d enu(125.5, -40.25, 3.0);  // exact in single precision
  const WgsCoordinates expected = frame.enuToWgs(enu);
  // All three argument types must give identical results, not merely close ones.
  for (const WgsCoordinates& wgs : {frame.enuToWgs(quorlis::Vector3d{125.5, -40.25, 3.0}),
                                    frame.enuToWgsFloat(enu.cast<float>())}) {
    EXPECT_EQ(wgs.latitude, expected.latitude);
    EXPECT_EQ(wgs.longitude, expected.longitude);
    EXPECT_EQ(wgs.altitude, expected.altitude);
  }
}

TEST(Geodesy, UnsetFrameGivesZeroAndResetUnsets) {
  EnuFrame frame;
  // An unset frame does not report an error. Its zero vector looks the same as the result for a
  // point exactly at the origin, so a caller has to know whether an origin was set.
  EXPECT_EQ(frame.wgsToEnuVector({60, 25, 10}), Eigen::Vector3d::Zero());
  frame.setOriginAlt({60, 25, 10});
  // The reset must clear both rotations as well as the origin; an old rotation left behind would
  // give later points a non-zero result.
  frame.reset();
  EXPECT_EQ(frame.origin, Eigen::Vector3d::Zero());
  EXPECT_EQ(frame.ecefToEnu, Eigen::Matrix3d::Zero());
  EXPECT_EQ(frame.enuToEcef, Eigen::Matrix3d::Zero());
  EXPECT_EQ(frame.wgsToEnuVector({-10, 100, 0}), Eigen::Vector3d::Zero());
}

TEST(Geodesy, NonFiniteInputGivesNonFiniteOutput) {
  EnuFrame frame;
  frame.setOriginAlt({60, 25, 10});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One NaN component is enough: the rotation mixes it into the earth-centred coordinates, and the
  // result must show it rather than look like a valid position.
  const WgsCoordinates wgs = frame.enuToWgs(Eigen::Vector3d(nan, 0, 0));
  EXPECT_TRUE(std::isnan(wgs.latitude));
  EXPECT_TRUE(std::isnan(wgs.altitude));
  EXPECT_TRUE(frame.wgsToEnuVector({nan, 25, 10}).hasNaN());
}

TEST(LidarModelFromName, KnowsTheFiveModels) {
  EXPECT_EQ(util::lidarModelFromName("Livox MID-70"), 0);
  EXPECT_EQ(util::lidarModelFromName("Ouster OS0-64"), 1);
  EXPECT_EQ(util::lidarModelFromName("Hesai PandarXT-32"), 2);
  // This name is the beginning of the next one, yet they have different numbers, so matching on
  // the beginning alone would confuse them.
  EXPECT_EQ(util::lidarModelFromName("RoboSense M1"), 3);
  EXPECT_EQ(util::lidarModelFromName("RoboSense M1 XYZIRT"), 4);
}

TEST(LidarModelFromName, RejectsOtherNames) {
  using test_support::errorOf;
  // Only the case of the first letter differs from a known name, so the comparison is
  // case-sensitive.
  EXPECT_EQ(errorOf<std::runtime_error>([] { util::lidarModelFromName("livox MID-70"); }),
            "Quorlis error: Unknown lidar model `livox MID-70`.");
  EXPECT_EQ(errorOf<std::runtime_error>([] { util::lidarModelFromName(""); }),
            "Quorlis error: Unknown lidar model ``.");
  // The message is cut to 255 characters after the prefix.
  const std::string longName(400, 'L');
  const std::string message =
      errorOf<std::runtime_error>([&] { util::lidarModelFromName(longName); });
  // The words up to and including the opening quote take 21 characters, leaving 234 for the name.
  // The closing quote and the full stop are cut off as well.
  EXPECT_EQ(message, "Quorlis error: Unknown lidar model `" + std::string(255 - 21, 'L'));
}

TEST(HorizontalUncertainty, IsTheRootOfTheFrobeniusNormOfTheHorizontalBlock) {
  Eigen::Matrix3d covariance = Eigen::Vector3d(1, 1, 100).asDiagonal();
  // The horizontal block is the identity, with norm sqrt(2), and the vertical variance of 100 must
  // not count. The second root turns a variance into a length.
  EXPECT_DOUBLE_EQ(util::horizontalUncertainty(covariance), std::pow(2.0, 0.25));
  covariance.row(0) << 4, 1, 7;
  covariance.row(1) << 1, 9, 7;
  covariance.row(2) << 7, 7, 7;
  // The block holds 4, 1, 1 and 9, so the sum of squares is 16 + 1 + 1 + 81 = 99 and the result is
  // about 3.15. The sevens lie outside it.
  EXPECT_DOUBLE_EQ(util::horizontalUncertainty(covariance), std::pow(99.0, 0.25));
}

TEST(YawOnlyRotation, KeepsTheHeadingAndRemovesTheTilt) {
  for (double yaw : {0.0, 0.4, -2.0, 3.0}) {
    for (double tilt : {0.0, 0.3, -1.2, 2.5}) {
      SCOPED_TRACE(testing::Message() << "yaw " << yaw << ", tilt " << tilt);
      const Eigen::Matrix3d rz =
          Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
      const Eigen::Matrix3d rx =
          Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX()).toRotationMatrix();
      // The tilt is applied first and about the x axis, so the first column of the product is
      // still that of rz and carries the heading. This holds even for 2.5 rad, where the z axis
      // points downwards.
      EXPECT_LT((util::yawOnlyRotation(rz * rx) - rz).norm(), 1e-12);
    }
  }
  Eigen::Matrix3d expected;
  expected.row(0) << 0, -1, 0;
  expected.row(1) << 1, 0, 0;
  expected.row(2) << 0, 0, 1;
  const Eigen::Matrix3d quarter =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_LT((util::yawOnlyRotation(quarter) - expected).norm(), 1e-15);
}

TEST(YawCorrection, TurnsAboutTheVerticalOnlyAndCarriesThePosition) {
  const util::Transform from = util::Transform::make(
      Eigen::Vector3d(1.0, -2.0, 0.5),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 2.0, 0.5).normalized())));
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()));
  // A pure turn and shift is taken exactly; with a tilt on top it still turns about z only and
  // carries the position.
  for (const Eigen::Quaterniond& extra : {Eigen::Quaterniond::Identity(), tilt}) {
    // The turn multiplies from the left, in the outer frame, and the extra tilt from the right, in
    // the body's own frame.
    const util::Transform to = util::Transform::make(Eigen::Vector3d(0.4, 0.7, 1.1),
                                                     turn * from.rotation * extra);
    const util::Transform correction = util::yawCorrection(from, to);
    // Only the identity has w equal to 1; the tilt has cos(0.025), about 0.9997. With a tilt the
    // best turn about z need not equal the given one, so the angle is compared only without it.
    if (extra.w() == 1.0) {
      EXPECT_LT(correction.rotation.angularDistance(turn), 1e-12);
    }
    EXPECT_LT(std::abs(correction.rotation.x()) + std::abs(correction.rotation.y()), 1e-15);
    // The correction's translation must allow for the rotation moving the old position. For the
    // pure turn of 0.2 rad, (1, -2, 0.5) becomes about (1.377, -1.761, 0.5), so reaching (0.4,
    // 0.7, 1.1) takes a shift of about (-0.977, 2.461, 0.6).
    EXPECT_LT((util::Transform::compose(correction, from).translation - to.translation).norm(),
              1e-12);
  }
}

}  // namespace
