/*
 * Builds a source from an argument list or a YAML text, applies it to a default record and
 * compares the result with expected values, a fresh default record or an error text. The helpers
 * applied and appliedYaml also reject names that nothing has read, so a misspelt name in a test
 * fails by itself. Tests that need the record left behind by a throw call applyParameters
 * directly. The later tests cover named parameter sets: the order in which they take effect and
 * what outranks them.
 */
#include "parameters/apply_parameters.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/parameters/record_comparison.h"
#include "tests/parameters/source_helpers.h"
#include "tests/support/error_text.h"
#include "util/strings.h"

namespace {

using test_support::argumentSource;
using test_support::differingParameters;
using test_support::errorOf;
using test_support::yamlSource;

// The unused check has to come last: a name counts as unused until applyParameters has read it.
odometry::Parameters applied(ParameterSource& source) {
  odometry::Parameters record;
  applyParameters(record, source);
  source.rejectUnused();
  return record;
}

// The temporary source lives until the full expression ends, so it outlasts the reference that
// applied takes.
odometry::Parameters appliedYaml(const std::string& yaml) { return applied(*yamlSource(yaml)); }

// The definitions file is expanded with its assignments dropped, so each set leaves one push_back
// of its name. Repeated names stay in the list, which lets a test detect them.
std::vector<std::string> parameterSetNames() {
  std::vector<std::string> names;
#define QUORLIS_SET(group, member, value)
#define QUORLIS_PARAMETER_SET(name, assignments) names.push_back(name);
#include "codegen/parameter_sets.def"
  return names;
}

TEST(ApplyParameters, EmptySourceChangesNothingAndPrintsNothing) {
  testing::internal::CaptureStderr();
  const odometry::Parameters record = appliedYaml("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(differingParameters(record, odometry::Parameters()).empty());
}

// Ten arguments, each different from its default, must give ten differing fields: every value
// arrived and nothing else moved. 4000000000 is above the signed 32-bit maximum of 2147483647, so
// a signed 32-bit reading would fail here.
TEST(ApplyParameters, ReadsEveryKindAndReplacesListsWhole) {
  auto source =
      argumentSource({"-useStereo=false", "-cameraTrailLength=-3", "-aeMaxGain=4000000000",
                      "-undistortFocalScale=0.5", "-maxGnssUncertainty=2.5", "-mapLoadPath=map.bin",
                      "-frameToCameraInd=1,0", "-extendParameterSets=none,none",
                      "-initPoseAcceleration=1.5", "-trackScoringMethod=baseline"});
  const odometry::Parameters record = applied(*source);
  EXPECT_FALSE(record.tracker.useStereo);
  EXPECT_EQ(record.odometry.cameraTrailLength, -3);
  EXPECT_EQ(record.odometry.aeMaxGain, 4000000000u);
  EXPECT_EQ(record.tracker.undistortFocalScale, 0.5f);
  EXPECT_EQ(record.odometry.maxGnssUncertainty, 2.5);
  EXPECT_EQ(record.slam.mapLoadPath, "map.bin");
  EXPECT_EQ(record.odometry.frameToCameraInd, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(record.odometry.extendParameterSets, (std::vector<std::string>{"none", "none"}));
  EXPECT_EQ(record.odometry.initPoseAcceleration, std::vector<double>{1.5});
  EXPECT_EQ(static_cast<int>(record.odometry.trackScoringMethod), 2);
  EXPECT_EQ(differingParameters(record, odometry::Parameters()).size(), 10u);
}

// Values are upper-cased before they are matched, which is why the error quotes bogus as BOGUS.
// The numbers are the enumerators' underlying values, so renumbering an enumeration breaks these
// checks.
TEST(ApplyParameters, EnumerationValuesIgnoreCase) {
  EXPECT_EQ(static_cast<int>(appliedYaml("overlapMode: none").tracker.overlapMode), 1);
  EXPECT_EQ(static_cast<int>(appliedYaml("overlapMode: Consecutive_Pairs").tracker.overlapMode), 3);
  EXPECT_EQ(static_cast<int>(appliedYaml("overlapMode: HALVES").tracker.overlapMode), 4);
  EXPECT_EQ(static_cast<int>(appliedYaml("slamCameraModel: radial").slam.slamCameraModel), 2);
  EXPECT_EQ(errorOf<std::invalid_argument>([] { appliedYaml("overlapMode: bogus"); }),
            "Unknown parameter for overlapMode: BOGUS");
  // A long rejected value is quoted only in part.
  const std::string longValue(5000, 'q');
  // The expected text upper-cases first and shortens afterwards.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { appliedYaml("overlapMode: " + longValue); }),
            "Unknown parameter for overlapMode: " + util::excerpt(util::toUpper(longValue)));
}

// The record is filled as the parameters are read, with no rollback: the bad useStereo throws
// after cameraTrailLength became 12, and aprilTagSize keeps its default of -1. A caller that
// catches the error holds a partly updated record.
TEST(ApplyParameters, ErrorsLeaveEarlierParametersApplied) {
  odometry::Parameters record;
  auto source = argumentSource({"-cameraTrailLength=12", "-useStereo=maybe", "-aprilTagSize=2"});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyParameters(record, *source); }),
            "invalid boolean value for useStereo: maybe");
  EXPECT_EQ(record.odometry.cameraTrailLength, 12);
  EXPECT_TRUE(record.tracker.useStereo);
  EXPECT_EQ(record.slam.aprilTagSize, -1.0f);  // later parameters are not read
}

TEST(ApplyParameters, RefusesValuesTheTrackerCannotWorkWith) {
  struct Case {
    const char* argument;
    const char* error;  // empty: accepted
  };
  // Each limit is tried on both sides. The fraction's bound is inclusive, so 1 passes; the
  // radius's bound is exclusive, so 99999 passes and 100000 does not.
  const Case cases[] = {
      {"-maxMonoTrackFraction=1", ""},
      {"-maxMonoTrackFraction=1.5",
       "invalid value for maxMonoTrackFraction: 1.5 (must be at most 1)"},
      {"-descriptorMergeRadius=99999", ""},
      {"-descriptorMergeRadius=100000",
       "invalid value for descriptorMergeRadius: 100000 (must be below 100000 pixels)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.argument);
    // A fresh record and source per case keep one case from influencing the next.
    odometry::Parameters record;
    auto source = argumentSource({test.argument});
    if (*test.error) {
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyParameters(record, *source); }),
                test.error);
    } else {
      EXPECT_NO_THROW(applyParameters(record, *source));
    }
  }
}

// The YAML text names useNextGen first, yet its warning comes last, so the order of the text does
// not matter. The value x for robot2dZVelocityR raises no error either, and the unused check in
// applied accepts all three names.
TEST(ApplyParameters, DeprecatedNamesAreWarnedInDefinitionOrderAndNotRejected) {
  testing::internal::CaptureStderr();
  const odometry::Parameters record = appliedYaml(
      "useNextGen: 1\nmaxLeadingImuCount: 3\ncameraTrailLength: 11\nrobot2dZVelocityR: x\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: the 'maxLeadingImuCount' parameter is deprecated\n"
            "Quorlis WARN: the 'robot2dZVelocityR' parameter is deprecated\n"
            "Quorlis WARN: the 'useNextGen' parameter is deprecated\n");
  EXPECT_EQ(differingParameters(record, odometry::Parameters()),
            std::vector<std::string>{"odometry.cameraTrailLength"});
}

TEST(ApplyParameterSets, NoneAppliesNothingAndRepeatsAreHarmless) {
  // The comparison includes the parameterSets list itself, so no difference also means that [none]
  // is that list's default.
  EXPECT_TRUE(
      differingParameters(appliedYaml("parameterSets: [none]"), odometry::Parameters()).size() ==
      0u);
  const odometry::Parameters once = appliedYaml("parameterSets: [slam-light]");
  const odometry::Parameters twice = appliedYaml("parameterSets: [slam-light, slam-light]");
  // Applying the set twice changes no value; only the recorded list of names differs.
  EXPECT_EQ(differingParameters(once, twice), std::vector<std::string>{"odometry.parameterSets"});
}

// The expected names are compared as an ordered list, so they must stand in the order
// differingParameters reports them: here the odometry fields before the slam ones.
TEST(ApplyParameterSets, AssignTheirValuesInOrder) {
  const odometry::Parameters record = appliedYaml("parameterSets: [slam-light]");
  const std::vector<std::string> expected = {"odometry.parameterSets",
                                             "odometry.maxTriangulationAttempts",
                                             "slam.delayFrames",
                                             "slam.slamCandidateWindowSize",
                                             "slam.marginalizationMaxKeyFrames",
                                             "slam.singlePrecisionSolver",
                                             "slam.baMaxIterations",
                                             "slam.useSecondTrackCamera",
                                             "slam.marginalizationRefine",
                                             "slam.trackMatchSearchRadius"};
  // The set also assigns localBaWindowSize and localBaMaxMapPoints their default values.
  EXPECT_EQ(differingParameters(record, odometry::Parameters()), expected);
  EXPECT_EQ(record.odometry.maxTriangulationAttempts, 250);
  EXPECT_EQ(record.slam.delayFrames, 0u);
  EXPECT_EQ(record.slam.marginalizationMaxKeyFrames, 50u);
  EXPECT_EQ(record.slam.trackMatchSearchRadius, 1.0f);
}

// Sets are applied one after another, each overwriting only what it assigns. slam-light sets
// maxTriangulationAttempts to 250, then slam-medium sets it to 300.
TEST(ApplyParameterSets, LaterSetsAndExtendedSetsWin) {
  const odometry::Parameters both = appliedYaml("parameterSets: [slam-light, slam-medium]");
  EXPECT_EQ(both.odometry.maxTriangulationAttempts, 300);  // the later set decides
  EXPECT_EQ(both.slam.marginalizationMaxKeyFrames, 50u);   // only the first assigns it

  // Extended sets are applied after the ordinary ones: slam-medium's 300 is replaced by
  // slam-light's 250. Their places in the text do not decide this.
  const odometry::Parameters extended =
      appliedYaml("extendParameterSets: [slam-light]\nparameterSets: [slam-medium]\n");
  EXPECT_EQ(extended.odometry.maxTriangulationAttempts, 250);
}

// An explicit value beats the sets even when it is written before them: 7 survives slam-light's
// 250, and 8 survives both sets in an argument list.
TEST(ApplyParameterSets, ExplicitValuesWinWhereverTheyStand) {
  EXPECT_EQ(appliedYaml("maxTriangulationAttempts: 7\nparameterSets: [slam-light]\n")
                .odometry.maxTriangulationAttempts,
            7);
  auto source =
      argumentSource({"-maxTriangulationAttempts=8", "-parameterSets=slam-light,slam-medium"});
  EXPECT_EQ(applied(*source).odometry.maxTriangulationAttempts, 8);
}

// Unlike enumeration values, set names are case-sensitive. A known name earlier in the list does
// not hide an unknown one after it.
TEST(ApplyParameterSets, NamesAreExactAndUnknownOnesFail) {
  EXPECT_EQ(errorOf<std::invalid_argument>([] { appliedYaml("parameterSets: [Fast-Vio]"); }),
            "Unknown parameter set: Fast-Vio");
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [] { appliedYaml("extendParameterSets: [fast-vio, nothing]"); }),
            "Unknown parameter set: nothing");
  // YAML needs brackets even for a single set, whereas an argument takes a bare comma-separated
  // list.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { appliedYaml("parameterSets: fast-vio"); }),
            "Failed to parse node `fast-vio` as vector. Are square brackets missing? (parameter "
            "parameterSets)");
}

TEST(ApplyParameterSets, EveryDefinedSetIsFoundByItsName) {
  const std::vector<std::string> names = parameterSetNames();
  // Both counts must follow the definitions file when a set is added or removed. The second one
  // catches a name defined twice, since std::set drops repeats.
  ASSERT_EQ(names.size(), 56u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 56u);
  for (const char* required : {"fast-vio", "low-latency", "relocalization", "april-tags",
                               "wrapper-base", "oak-d", "live"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
  }
  // Applying each set alone shows that its name is found and that its assignments raise no error.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(appliedYaml("parameterSets: [" + name + "]"));
  }
  // Checking one assigned value shows that a set found by name also takes effect.
  EXPECT_TRUE(appliedYaml("parameterSets: [relocalization]").slam.fixedMap);
}

}  // namespace
