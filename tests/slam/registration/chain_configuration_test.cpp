/*
 * Checks how configureChain turns SlamParameters into an ordered list of module descriptions, each
 * a name with text parameters, together with the module objects themselves. The first test
 * compares the complete default list entry by entry, the second changes one setting per case and
 * looks at what that setting affects, and the last covers parameterText and numberParameter, which
 * convert between values and texts. Every configuration is built from its own parameters, so
 * nothing carries over between cases.
 */
#include "slam/registration/internal/chain_configuration.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace slam {
namespace {

std::vector<std::string> names(const ChainConfiguration& configuration) {
  std::vector<std::string> result;
  for (const ModuleDescription& module : configuration.description) result.push_back(module.name);
  return result;
}

TEST(ChainConfigurationTest, DefaultsGiveTheWholeChainWithItsTexts) {
  const ChainConfiguration c = configureChain(odometry::SlamParameters{});
  // Order counts, since the list is compared index by index. The point-to-plane minimizer stands
  // in it twice, with force4DOF 1 and then 0, because the four and six degree of freedom variants
  // exist side by side.
  const std::vector<std::pair<std::string, ModuleParameters>> expected = {
      {"OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.1"}, {"buildParallel", "0"}}},
      {"KDTreeMatcher", {{"maxDist", "0.15"}}},
      {"TrimmedDistOutlierFilter", {{"ratio", "0.85"}}},
      {"SurfaceNormalOutlierFilter", {{"maxAngle", "0.78"}}},
      {"PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}}},
      {"PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}}},
      {"CounterTransformationChecker", {{"maxIterationCount", "20"}}},
      {"DifferentialTransformationChecker", {{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}}},
      {"BoundTransformationChecker", {{"maxRotationNorm", "0.78"}, {"maxTranslationNorm", "0.35"}}},
      {"RigidTransformation", {}},
  };
  // Must stop the test on failure: the loop indexes c.description up to expected.size(), and a
  // shorter list would be read past its end.
  ASSERT_EQ(c.description.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.description[i].name, expected[i].first) << i;
    EXPECT_EQ(c.description[i].parameters, expected[i].second) << i;
  }
  // The modules read their values back from those texts.
  ASSERT_TRUE(c.gridFilter);
  // Compared without tolerance: the text "0.1" has to turn back into exactly the float it was
  // printed from.
  EXPECT_EQ(c.gridFilter->leafSize(), 0.1f);
  EXPECT_EQ(c.chain->matcher().maxDistance(), 0.15f);
  EXPECT_TRUE(c.chain->hasNormalAngleFilter());
  EXPECT_TRUE(c.fourDofMinimizer && c.fourDofMinimizer->fourDof());
  EXPECT_TRUE(c.sixDofMinimizer && c.rigidTransformation);
  EXPECT_FALSE(c.spectralFilter || c.surfaceNormalFilter || c.observationDirectionFilter ||
               c.orientNormalsFilter);
}

TEST(ChainConfigurationTest, SettingsChooseTheModules) {
  struct Case {
    const char* name;
    std::function<void(odometry::SlamParameters&)> set;
    std::function<void(const ChainConfiguration&)> check;
  };
  const std::vector<Case> cases = {
      {"voxel at the threshold", [](auto& p) { p.icpVoxelSize = 0.001f; },
       [](const auto& c) {
         // A failed ASSERT returns from this lambda only, so the remaining cases still run. The
         // threshold is inclusive: 0.001 itself still gets the filter.
         ASSERT_TRUE(c.gridFilter);
         EXPECT_EQ(c.description.front().parameters.at("maxSizeByNode"), "0.001");
       }},
      {"voxel below the threshold", [](auto& p) { p.icpVoxelSize = 0.000999f; },
       [](const auto& c) {
         // A module left out has no entry either, so all later ones move up: the matcher goes from
         // index 1 to the front.
         EXPECT_FALSE(c.gridFilter);
         EXPECT_EQ(names(c).front(), "KDTreeMatcher");
       }},
      {"no angle test at 0", [](auto& p) { p.icpMaxCorrespondenceAngle = 0.0f; },
       [](const auto& c) { EXPECT_FALSE(c.chain->hasNormalAngleFilter()); }},
      {"no angle test below 0", [](auto& p) { p.icpMaxCorrespondenceAngle = -1.0f; },
       [](const auto& c) { EXPECT_FALSE(c.chain->hasNormalAngleFilter()); }},
      {"point to point", [](auto& p) { p.icpPointToPlane = false; },
       [](const auto& c) {
         EXPECT_FALSE(c.fourDofMinimizer);
         EXPECT_TRUE(std::dynamic_pointer_cast<PointToPointMinimizer>(c.sixDofMinimizer));
         // Index 4 follows the grid filter, matcher, trimmed filter and angle filter, where the
         // default list has its first minimizer.
         EXPECT_EQ(names(c)[4], "PointToPointWithCovErrorMinimizer");
         EXPECT_TRUE(c.description[4].parameters.empty());
       }},
      {"spectral filter", [](auto& p) { p.icpSpectralFilter = true; },
       [](const auto& c) {
         ASSERT_TRUE(c.spectralFilter);
         EXPECT_EQ(c.description[1].name, "SpectralDecompositionDataPointsFilter");
         EXPECT_EQ(c.description[1].parameters,
                   (ModuleParameters{{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}}));
       }},
      {"normal estimation", [](auto& p) { p.icpEstimateNormals = true; },
       [](const auto& c) {
         EXPECT_TRUE(c.surfaceNormalFilter && c.observationDirectionFilter && c.orientNormalsFilter);
         const auto all = names(c);
         // Guards the iterator arithmetic below: end() - 3 is undefined on a list of fewer than
         // three names.
         ASSERT_GE(all.size(), 3u);
         EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
                   (std::vector<std::string>{"SurfaceNormalDataPointsFilter",
                                             "ObservationDirectionDataPointsFilter",
                                             "OrientNormalsDataPointsFilter"}));
         EXPECT_EQ(c.description[c.description.size() - 3].parameters,
                   (ModuleParameters{{"knn", "7"}, {"maxDist", "0.1"}}));
       }},
      {"performance statistics", [](auto& p) { p.icpPerformanceStats = true; },
       [](const auto& c) {
         const auto all = names(c);
         // The last place stays with the transformation module, so the inspector is expected just
         // before it.
         EXPECT_EQ(all[all.size() - 2], "PerformanceInspector");
         EXPECT_EQ(c.description[all.size() - 2].parameters,
                   (ModuleParameters{{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}}));
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Fresh defaults for each case keep one case's setting from reaching the next.
    odometry::SlamParameters parameters;
    testCase.set(parameters);
    testCase.check(configureChain(parameters));
  }
}

TEST(ChainConfigurationTest, ValueTextsUseTheClassicDefaultFormat) {
  EXPECT_EQ(parameterText(0.15f), "0.15");
  EXPECT_EQ(parameterText(1e-7f), "1e-07");
  // The nearest float is 123456792, and six significant digits of it give 1.23457e+08: digits
  // after the sixth do not survive the text.
  EXPECT_EQ(parameterText(123456789.0f), "1.23457e+08");
  EXPECT_EQ(parameterText(-3), "-3");
  // Small values are written in exponent form (see 1e-07 above), so reading has to accept that
  // form.
  EXPECT_DOUBLE_EQ(numberParameter({{"a", "1e-07"}}, "a", "M"), 1e-7);
  // Unreadable text and a missing key end in the same exception type; neither falls back to a
  // default value.
  EXPECT_THROW(numberParameter({{"a", "x"}}, "a", "M"), std::invalid_argument);
  EXPECT_THROW(numberParameter({}, "a", "M"), std::invalid_argument);
}

}  // namespace
}  // namespace slam
