/*
 * Pins the YAML document that buildConfigurationYaml makes from a Configuration, including key
 * order, line ends and the capitalised True and False. Most tests change a few fields of a default
 * Configuration and compare the whole document, so an extra line fails as surely as a missing one.
 * The path test instead looks for one line and reads the document back with yaml-cpp. Refused
 * configurations throw std::runtime_error, and errorOf turns that into a string to compare.
 */
#include "wrappers/oak/configuration_yaml.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace quorlis {
namespace daiPlugin {
namespace {

// Gives the message of the refusal, or "no error" when the document was built, so a missing
// exception shows up as a plain string mismatch. Exceptions of other types pass through and fail
// the calling test.
std::string errorOf(const Configuration& configuration) {
  try {
    buildConfigurationYaml(configuration);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

// The defaults have SLAM, stereo and the feature tracker on. The tracker accounts for both
// depthErrorScale and the interval of 0, and stereo for alreadyRectified.
TEST(ConfigurationYaml, DefaultsGiveTheFiveLines) {
  EXPECT_EQ(buildConfigurationYaml(Configuration()),
            "depthErrorScale: 0.1\n"
            "useSlam: True\n"
            "keyframeCandidateInterval: 0\n"
            "alreadyRectified: True\n"
            "parameterSets: [wrapper-base,oak-d,live]\n");
}

// The order of the added sets is fixed by the builder, not by the order of assignment: low-latency
// comes last although it is switched on before the map path is given.
TEST(ConfigurationYaml, MapLoadFastVioAndLowLatencyExtendTheSetsInOrder) {
  Configuration c;
  c.fastVio = true;
  c.lowLatency = true;
  c.mapLoadPath = "/maps/office.bin";
  EXPECT_EQ(buildConfigurationYaml(c),
            "depthErrorScale: 0.1\n"
            "useSlam: True\n"
            "keyframeCandidateInterval: 0\n"
            "mapLoadPath: /maps/office.bin\n"
            "alreadyRectified: True\n"
            "parameterSets: [wrapper-base,oak-d,live,fast-vio,relocalization,low-latency]\n");
}

// One change to a default Configuration and the whole document it must give; the name only labels
// a failure.
struct YamlCase {
  const char* name;
  std::function<void(Configuration&)> change;
  const char* expected;
};

TEST(ConfigurationYaml, SwitchCombinations) {
  const std::vector<YamlCase> cases = {
      {"slam off ignores paths and a zero interval",
       [](Configuration& c) {
         // Without SLAM none of the three paths leaves a line or adds a set, and an interval of 0,
         // refused when SLAM is on, is accepted.
         c.useSlam = false;
         c.keyframeCandidateEveryNthFrame = 0;
         c.mapSavePath = "a.bin";
         c.mapLoadPath = "b.bin";
         c.aprilTagPath = "tags.json";
       },
       "depthErrorScale: 0.1\nalreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live]\n"},
      {"no feature tracker writes the interval",
       [](Configuration& c) {
         // With the tracker off the interval is N itself, here 4, and the depthErrorScale line
         // disappears.
         c.useFeatureTracker = false;
         c.keyframeCandidateEveryNthFrame = 4;
       },
       "useSlam: True\nkeyframeCandidateInterval: 4\nalreadyRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live]\n"},
      {"feature tracker interval is 0 whatever N",
       [](Configuration& c) { c.keyframeCandidateEveryNthFrame = 9; },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
       "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live]\n"},
      {"map load wins over april tags",
       [](Configuration& c) {
         // The losing tag path leaves no trace: neither its aprilTagPath line nor the april-tags
         // set is written.
         c.mapLoadPath = "m.bin";
         c.aprilTagPath = "t.json";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: m.bin\n"
       "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live,relocalization]\n"},
      {"april tags alone",
       [](Configuration& c) { c.aprilTagPath = "t.json"; },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naprilTagPath: t.json\n"
       "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live,april-tags]\n"},
      {"map save at 800p adds the stride",
       [](Configuration& c) {
         // A save path alone brings in the stereo point cloud and its depth limit; the stride line
         // depends on the resolution text as well.
         c.mapSavePath = "out.ply";
         c.inputResolution = "800p";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: out.ply\n"
       "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\n"
       "stereoPointCloudStride: 10\nalreadyRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live]\n"},
      {"map save at 800P has no stride",
       [](Configuration& c) {
         // The text is compared case-sensitively, and the builder does not refuse a name it does
         // not know; it just leaves the stride out.
         c.mapSavePath = "out.ply";
         c.inputResolution = "800P";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: out.ply\n"
       "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nalreadyRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live]\n"},
      {"mono forceRectified is rectified",
       [](Configuration& c) {
         // Mono input also writes useStereoPoints: False. Here alreadyRectified comes from
         // forceRectified alone, as the next case shows by leaving it out.
         c.useStereo = false;
         c.useSlam = false;
         c.useFeatureTracker = false;
         c.forceRectified = true;
       },
       "useStereo: False\nuseStereoPoints: False\nalreadyRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live]\n"},
      {"mono without forceRectified is not rectified",
       [](Configuration& c) {
         c.useStereo = false;
         c.useSlam = false;
         c.useFeatureTracker = false;
       },
       "useStereo: False\nuseStereoPoints: False\nparameterSets: [wrapper-base,oak-d,live]\n"},
      {"mono with an internal useStereoPoints writes that one only",
       [](Configuration& c) {
         // The internal parameter replaces the builder's own useStereoPoints: False, so the key
         // appears once, with the given text "true" unchanged. The tracker is still on here, hence
         // depthErrorScale.
         c.useStereo = false;
         c.useSlam = false;
         c.internalParameters["useStereoPoints"] = "true";
       },
       "useStereo: False\ndepthErrorScale: 0.1\nuseStereoPoints: true\n"
       "parameterSets: [wrapper-base,oak-d,live]\n"},
      {"forceUnrectified wins",
       [](Configuration& c) {
         c.useSlam = false;
         c.forceRectified = true;
         c.forceUnrectified = true;
       },
       "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n"},
      {"encoded video is never rectified",
       [](Configuration& c) {
         c.useSlam = false;
         // Stereo input would be marked as rectified by default; encoded video alone is enough to
         // drop that line.
         c.useEncodedVideo = true;
       },
       "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n"},
      {"auto exposure and sorted internal parameters without the RAE keys",
       [](Configuration& c) {
         // Internal parameters come out sorted by key, alpha before zeta, whatever the order of
         // insertion. Their values are written as given, so [1, 2] stays a YAML list. The two RAE
         // keys are read through Configuration's own methods and never reach the document.
         c.useSlam = false;
         c.useVioAutoExposure = true;
         c.internalParameters["zeta"] = "1";
         c.internalParameters["isRae"] = "true";
         c.internalParameters["alpha"] = "[1, 2]";
         c.internalParameters["useRaeBackCameras"] = "True";
       },
       "depthErrorScale: 0.1\nalreadyRectified: True\naeEnabled: True\nalpha: [1, 2]\nzeta: 1\n"
       "parameterSets: [wrapper-base,oak-d,live]\n"},
      {"fast-vio given twice is listed twice",
       [](Configuration& c) {
         // Sets are appended without a check for duplicates: one fast-vio comes from the list, the
         // other from the switch.
         c.useSlam = false;
         c.fastVio = true;
         c.parameterSets.push_back("fast-vio");
       },
       "depthErrorScale: 0.1\nalreadyRectified: True\n"
       "parameterSets: [wrapper-base,oak-d,live,fast-vio,fast-vio]\n"},
      {"empty set list",
       [](Configuration& c) {
         c.useSlam = false;
         // The three usual sets are the default content of parameterSets, not something the
         // builder adds, so clearing the list leaves an explicit empty one.
         c.parameterSets.clear();
       },
       "depthErrorScale: 0.1\nalreadyRectified: True\nparameterSets: []\n"},
  };
  for (const YamlCase& yamlCase : cases) {
    Configuration c;
    yamlCase.change(c);
    EXPECT_EQ(buildConfigurationYaml(c), yamlCase.expected) << yamlCase.name;
  }
}

TEST(ConfigurationYaml, SlamNeedsAPositiveKeyframeInterval) {
  // The tracker is on by default, so the interval written would be 0 in any case; the check is on
  // the field, not on the value written.
  for (const int n : {0, -1}) {
    Configuration c;
    c.keyframeCandidateEveryNthFrame = n;
    EXPECT_EQ(errorOf(c),
              "Quorlis ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
  }
}

TEST(ConfigurationYaml, RaeSwitchesAcceptOnlyTrueAndTrueCapitalised) {
  const std::vector<std::pair<const char*, bool>> values = {
      {"true", true}, {"True", true}, {"TRUE", false}, {"1", false}, {"", false}};
  for (const auto& [value, expected] : values) {
    Configuration c;
    // Both keys get the same text, so the two methods must agree on what counts as true. An absent
    // key, tested after the loop, counts as false.
    c.internalParameters["isRae"] = value;
    c.internalParameters["useRaeBackCameras"] = value;
    EXPECT_EQ(c.isRae(), expected) << value;
    EXPECT_EQ(c.useRaeBackCameras(), expected) << value;
  }
  EXPECT_FALSE(Configuration().isRae());
  EXPECT_FALSE(Configuration().useRaeBackCameras());
}

// A line break in a written text would add a line of the writer's choosing to the document.
TEST(ConfigurationYaml, ControlCharactersAreRefusedNamingTheField) {
  // Between them the cases hold line feeds, a carriage return, a tab and the delete character
  // 0x7f. For internal parameters the message says only whether a key or a value is at fault, not
  // which one.
  const std::vector<std::pair<std::function<void(Configuration&)>, const char*>> cases = {
      {[](Configuration& c) { c.mapSavePath = "a.bin\nuseSlam: False"; }, "mapSavePath"},
      {[](Configuration& c) { c.mapLoadPath = std::string("a\rb"); }, "mapLoadPath"},
      {[](Configuration& c) { c.aprilTagPath = "t\tags.json"; }, "aprilTagPath"},
      {[](Configuration& c) { c.internalParameters["a\nb"] = "1"; }, "an internalParameters key"},
      {[](Configuration& c) { c.internalParameters["a"] = std::string("1\x7f"); },
       "an internalParameters value"},
      // Refused even where the text would not be written.
      {[](Configuration& c) {
         c.useSlam = false;
         c.mapSavePath = "x\n";
       },
       "mapSavePath"},
  };
  for (const auto& [change, field] : cases) {
    Configuration c;
    change(c);
    EXPECT_EQ(errorOf(c), std::string("Quorlis ERROR: ") + field +
                              " holds a line break or control character, which the VIO "
                              "configuration cannot carry");
  }
}

TEST(ConfigurationYaml, PathsThatAreNotPlainScalarsAreQuotedAndReadBackUnchanged) {
  // Backslashes, inner spaces and non-ASCII letters can stay in a plain scalar. Unquoted, "a: b"
  // would read as a mapping, " #b" as a comment and ~ or null as no value. Inside the quotes a
  // quote or backslash gains a backslash, so the five characters "dq\" become "\"dq\\\"".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/maps/office.bin", "/data/maps/office.bin"},
      {"C:\\maps\\a b.bin", "C:\\maps\\a b.bin"},
      {"maps/ü-ñ.bin", "maps/ü-ñ.bin"},
      {"# not a comment", "\"# not a comment\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"[x]", "\"[x]\""},
      {"'q'", "\"'q'\""},
      {"\"dq\\\"", "\"\\\"dq\\\\\\\"\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"-dash", "\"-dash\""},
      {"colon:", "\"colon:\""},
  };
  for (const auto& [path, written] : cases) {
    Configuration c;
    c.mapSavePath = path;
    const std::string yaml = buildConfigurationYaml(c);
    // This pins the written form, because a needlessly quoted path would still read back
    // correctly; the line after it checks that the reader gets the original text.
    EXPECT_NE(yaml.find("mapSavePath: " + written + "\n"), std::string::npos) << path;
    EXPECT_EQ(YAML::Load(yaml)["mapSavePath"].as<std::string>(), path) << path;
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace quorlis
