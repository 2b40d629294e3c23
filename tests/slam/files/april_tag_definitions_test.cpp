// AprilTag definition files: accepted files, every message and the order of the checks.

#include "slam/files/april_tag_definitions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

// Row-major JSON text of a valid pose, used as the default matrix so that a case varying another
// field does not fail on its transformation.
const char kIdentity[] = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Builds one JSON object by pasting the arguments in as raw text, so the caller chooses the JSON
// type: tag("4") gives a numeric id, tag("\"4\"") a string. `rest` has to begin with its own comma
// and replaces size and family together, so passing "" drops both.
std::string tag(const std::string& id, const std::string& matrix = kIdentity,
                const std::string& rest = ", \"size\": 0.5, \"family\": \"tag36h11\"") {
  return "{\"id\": " + id + ", \"tagToWorld\": " + matrix + rest + "}";
}

// GoogleTest constructs a new fixture for each test, so `definitions` starts empty there, but it
// keeps growing across the loads within one test.
class AprilTagDefinitions : public ::testing::Test {
 protected:
  // The error of loading `text`, with the file's path written as <path>.
  std::string errorOfLoading(const std::string& text) {
    const std::string path = directory.write("tags.json", text);
    std::string error = test_support::errorOf([&] { loadAprilTagDefinitions(definitions, path); });
    // The search restarts from the beginning after each replacement, which ends because "<path>"
    // does not itself contain the file's path. Without this step the expected messages would
    // depend on where the temporary directory lies.
    for (std::size_t at; (at = error.find(path)) != std::string::npos;) {
      error.replace(at, path.size(), "<path>");
    }
    return error;
  }

  test_support::TemporaryDirectory directory;
  std::vector<AprilTagDefinition> definitions;
};

TEST_F(AprilTagDefinitions, AcceptedFiles) {
  EXPECT_EQ(errorOfLoading("[]"), "(no error)");
  EXPECT_TRUE(definitions.empty());
  // A quarter turn about z with a translation; a real id is truncated; other members are ignored.
  EXPECT_EQ(
      errorOfLoading(
          "[" + tag("3.9", "[[0,-1,0,1],[1,0,0,2],[0,0,1,3],[0,0,0,1]]") + ", " +
          tag("-2.5", kIdentity, ", \"size\": 0.25, \"family\": \"tag25h9\", \"note\": [1]") + "]"),
      "(no error)");
  // A fatal assertion, because the lines below index both elements.
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[0].id, 3);
  // 0.5 has an exact float representation, so plain equality is enough.
  EXPECT_EQ(definitions[0].size, 0.5f);
  EXPECT_EQ(definitions[0].family, "tag36h11");
  EXPECT_EQ(definitions[0].tagToWorld.translation, Eigen::Vector3d(1.0, 2.0, 3.0));
  // Compared with a tolerance, since the expected quaternion comes from the sine and cosine of a
  // rounded angle.
  EXPECT_TRUE(definitions[0].tagToWorld.rotation.isApprox(
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))));
  // -2.5 becomes -2, so truncation goes toward zero; rounding down would give -3.
  EXPECT_EQ(definitions[1].id, -2);
  EXPECT_EQ(definitions[1].family, "tag25h9");
  // The list is appended to, not replaced.
  EXPECT_EQ(errorOfLoading("[" + tag("8") + "]"), "(no error)");
  EXPECT_EQ(definitions.size(), 3u);
}

TEST_F(AprilTagDefinitions, RefusedFiles) {
  const std::string invalidMatrix =
      "Quorlis error: AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!";
  // The matrix values refused are a scale of 1.01, a corner of 1.000001 and a mirrored axis with
  // determinant -1. A wrong number of rows, or an object in place of the array, ends in x:1430; a
  // short row or a non-numeric element in x:1431. The id 3000000000 exceeds the 32-bit signed
  // maximum of 2147483647, and 1e300 exceeds the largest float.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[] []", "Quorlis error: Could not parse json file: <path>"},
      {"[", "Quorlis error: Could not parse json file: <path>"},
      {"{\"id\": 1}", "Quorlis error: Could not parse json file: <path>"},
      {"[" + tag("4") + ", " + tag("4") + "]",
       "Quorlis error: AprilTag with id=4 is defined multiple times in <path>"},
      {"[" + tag("4", "[[1.01,0,0,0],[0,1.01,0,0],[0,0,1.01,0],[0,0,0,1]]") + "]", invalidMatrix},
      {"[" + tag("4", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1.000001]]") + "]", invalidMatrix},
      {"[" + tag("4", "[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]") + "]", invalidMatrix},
      {"[" + tag("4", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]", "Quorlis error: x:1430"},
      {"[" + tag("4", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4}") + "]", "Quorlis error: x:1430"},
      {"[" + tag("4", "[[1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]", "Quorlis error: x:1431"},
      {"[" + tag("4", "[[1,0,0,\"0\"],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "Quorlis error: x:1431"},
      {"[" + tag("4", kIdentity, "") + "]",
       "Quorlis error: An AprilTag in <path> is missing field 'size'"},
      {"[{\"id\": 4, \"size\": 1, \"family\": \"f\"}]",
       "Quorlis error: An AprilTag in <path> is missing field 'tagToWorld'"},
      {"[{\"tagToWorld\": 1}]", "Quorlis error: An AprilTag in <path> is missing field 'id'"},
      {"[7]", "Quorlis error: An AprilTag in <path> is missing field 'id'"},
      {"[" + tag("4", kIdentity, ", \"size\": 1") + "]",
       "Quorlis error: An AprilTag in <path> is missing field 'family'"},
      {"[" + tag("\"4\"") + "]", "Quorlis error: An AprilTag in <path> has an invalid field 'id'"},
      {"[" + tag("3000000000") + "]",
       "Quorlis error: An AprilTag in <path> has an invalid field 'id'"},
      {"[" + tag("4", kIdentity, ", \"size\": null, \"family\": \"f\"") + "]",
       "Quorlis error: An AprilTag in <path> has an invalid field 'size'"},
      {"[" + tag("4", kIdentity, ", \"size\": 1e300, \"family\": \"f\"") + "]",
       "Quorlis error: An AprilTag in <path> has an invalid field 'size'"},
      {"[" + tag("4", kIdentity, ", \"size\": 1, \"family\": 36") + "]",
       "Quorlis error: An AprilTag in <path> has an invalid field 'family'"},
  };
  // The list is not cleared between cases. The duplicate case leaves one id 4 behind, yet later
  // files with id 4 reach their own errors, so duplicates are counted within one file and not
  // against the list.
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errorOfLoading(text), error);
  }
}

TEST_F(AprilTagDefinitions, CheckOrderAndPartialResults) {
  // The id is read before the matrix shape is checked, the duplicate before the matrix values.
  EXPECT_EQ(errorOfLoading("[" + tag("\"x\"", "[1]") + "]"),
            "Quorlis error: An AprilTag in <path> has an invalid field 'id'");
  EXPECT_EQ(errorOfLoading("[" + tag("1") + ", " +
                           tag("1", "[[2,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]"),
            "Quorlis error: AprilTag with id=1 is defined multiple times in <path>");
  // Elements before the failing one stay in the list.
  definitions.clear();
  // The clear is needed because the duplicate load above left id 1 in the list. Here tag 1 is
  // appended before the empty matrix of tag 2 fails, which leaves one entry.
  EXPECT_NE(errorOfLoading("[" + tag("1") + ", " + tag("2", "[]") + "]"), "(no error)");
  EXPECT_EQ(definitions.size(), 1u);

  // Calls the loader directly because errorOfLoading would create the file first.
  const std::string missing = directory / "absent.json";
  EXPECT_EQ(test_support::errorOf([&] { loadAprilTagDefinitions(definitions, missing); }),
            "Quorlis error: Cannot open file: " + missing);
}

}  // namespace
}  // namespace slam
