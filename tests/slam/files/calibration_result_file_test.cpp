/*
 * Checks the files that record a calibration's success or failure by comparing their whole text,
 * byte for byte. Each table wraps one call of a writer in a Writer closure that still needs a
 * path, so the same loop can drive successes and failures against good and bad locations. A good
 * location must end with the exact document and no ".tmp" neighbour. A bad one must give a false
 * result, one exact line on stderr and an untouched folder.
 */
#include "slam/files/calibration_result_file.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so a missing result shows up as a mismatch in the comparison.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The comma initialiser fills row by row, the order of the nested arrays in the JSON. The second
// rotation is not symmetric, so a transposed matrix would swap its 1 and -1 and fail.
tracker::Matrix4dList twoCameras() {
  Eigen::Matrix4d second;
  second << 1, 0, 0, 0.1, 0, 0, -1, -0.25, 0, 1, 0, 0.001, 0, 0, 0, 1;
  return {Eigen::Matrix4d::Identity(), second};
}

using Writer = std::function<bool(const std::string& path)>;

// The closure copies its arguments, because callers pass temporaries that are gone by the time the
// table runs.
Writer success(const tracker::Matrix4dList& transforms, double rmse, double mae) {
  return [=](const std::string& path) {
    return writeCalibrationSuccess(path, transforms, 1234, rmse, mae);
  };
}

Writer failure(const std::string& error) {
  return [=](const std::string& path) { return writeCalibrationFailure(path, error); };
}

TEST(CalibrationResultFile, DocumentsAreCompactSortedAndExact) {
  struct Case {
    const char* what;
    Writer write;
    std::string document;
  };
  // NaN has no JSON number, so it is expected as null, while 0.0 stays a number. An empty
  // transform list drops the "cameras" key altogether.
  const std::vector<Case> cases = {
      {"two cameras, a value that is not finite",
       success(twoCameras(), std::numeric_limits<double>::quiet_NaN(), 0.5),
       R"({"calibrationResult":{"mae":0.5,"rmse":null,"status":"SUCCESS","stereoMatches":1234},)"
       R"("cameras":[{"imuToCamera":[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],)"
       R"([0.0,0.0,0.0,1.0]]},{"imuToCamera":[[1.0,0.0,0.0,0.1],[0.0,0.0,-1.0,-0.25],)"
       R"([0.0,1.0,0.0,0.001],[0.0,0.0,0.0,1.0]]}]})"},
      {"no transforms, one snapshot's zero figures", success({}, 0.0, 0.0),
       R"({"calibrationResult":{"mae":0.0,"rmse":0.0,"status":"SUCCESS","stereoMatches":1234}})"},
      {"failure", failure("Not enough good data for calibration"),
       R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})"},
  };
  test_support::TemporaryDirectory folder;
  for (const Case& c : cases) {
    const std::string path = folder / "result.json";
    EXPECT_TRUE(c.write(path)) << c.what;
    EXPECT_EQ(contentsOf(path), c.document) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << c.what;
  }
}

TEST(CalibrationResultFile, AnExistingFileIsReplacedWhole) {
  test_support::TemporaryDirectory folder;
  // The 500 old bytes are longer than the new document, so overwriting in place without truncation
  // would leave a tail of x's.
  const std::string path = folder.write("result.json", std::string(500, 'x'));
  ASSERT_TRUE(writeCalibrationFailure(path, "No data for calibration"));
  EXPECT_EQ(contentsOf(path),
            R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");
}

TEST(CalibrationResultFile, AFileThatCannotBeWrittenIsReportedAndLeavesNothing) {
  test_support::TemporaryDirectory folder;
  std::filesystem::create_directory(folder / "taken");
  struct Case {
    Writer write;
    const char* message;
  };
  const std::vector<Case> cases = {
      {success(twoCameras(), 0.1, 0.1), "Quorlis ERROR: Failed to save optimized calibration to "},
      {failure("No data for calibration"),
       "Quorlis ERROR: Failed to save failed calibration result to "},
  };
  // A folder that does not exist, and a folder where the file should be.
  for (const std::string& path : {folder / "missing/result.json", folder / "taken"}) {
    for (const Case& c : cases) {
      testing::internal::CaptureStderr();
      EXPECT_FALSE(c.write(path));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + path + "\n");
      EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << path;
    }
  }
  // A failed write must neither create the absent parent folder nor remove the directory that
  // occupies the target path.
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "taken"));
}

}  // namespace
}  // namespace slam
