/*
 * Checks what finishMappingRun does with the final adjustments and the output files. finish()
 * builds a new back end with two linked key frames and passes a callback that answers each
 * adjustment from a list of results, so a test decides which one fails or throws. The tests then
 * compare the text on stderr and the files present in a temporary folder, and where adjustments
 * matter also their number.
 */
#include "slam/vio/mapping_job.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/files/map_files.h"
#include "slam/map/slam_map.h"
#include "slam/vio/trail_backend.h"
#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

// The end of a mapping run over a back end with two key frames, the final adjustment answered by
// a list of results (a negative entry throws).
class FinishMappingRunTest : public ::testing::Test {
 protected:
  FinishMappingRunTest() {
    parameters.slam.mapSavePath = folder / "map.bin";
    parameters.slam.keyFrameJsonPath = folder / "key_frames.jsonl";
    parameters.slam.calibrationOutputPath = folder / "calibration.json";
    parameters.calibrationJson = "{}";
    parameters.slam.slamEstimateExtrinsicRotation = true;
  }

  // Runs the end with the adjustment results; how many adjustments ran.
  int finish(const std::vector<std::int32_t>& results) {
    std::unique_ptr<TrailBackend> backend = TrailBackend::initWithMode(parameters, nullptr, false);
    backend->map().addKeyFrame(1);
    backend->map().addKeyFrame(2).time = 1.0;
    backend->map().setPreviousKeyFrame(2, 1);
    int calls = 0;
    finishMappingRun(*backend, [&]() -> std::uint32_t {
      // The counter goes up before the result is looked at, so an adjustment that throws is
      // counted too. One adjustment more than the list provides makes at() throw.
      const std::int32_t result = results.at(calls++);
      if (result < 0) throw std::runtime_error("Quorlis error: x:1");
      return static_cast<std::uint32_t>(result);
    });
    return calls;
  }

  bool exists(const std::string& path) const { return std::filesystem::exists(path); }

  test_support::TemporaryDirectory folder;
  odometry::Parameters parameters;
};

TEST_F(FinishMappingRunTest, TheFinalAdjustmentsRunBeforeTheFilesAndAFailureSkipsThem) {
  struct Case {
    const char* what;
    bool finalBa;
    std::vector<std::int32_t> results;
    int calls;
    bool written;
    std::string message;
  };
  // BA_NOT_RUN does not end the series, while BA_FAILED or an exception at the second call leaves
  // the third result unused and no file written.
  const std::vector<Case> cases = {
      {"three adjustments", true, {BA_IMPROVED, BA_NOT_RUN, BA_IMPROVED}, 3, true, ""},
      {"the second fails",
       true,
       {BA_IMPROVED, BA_FAILED, BA_IMPROVED},
       2,
       false,
       "Quorlis ERROR: final BA failed, skipping serialization\n"},
      {"the second throws",
       true,
       {BA_IMPROVED, -1, BA_IMPROVED},
       2,
       false,
       "Quorlis ERROR: the final bundle adjustment before writing " + folder / "map.bin" +
           " failed: Quorlis error: x:1\n"},
      {"no final adjustment: the files at once", false, {}, 0, true, ""},
  };
  parameters.slam.finalBaIterations = 3;
  for (const Case& c : cases) {
    // The first case writes all three files, so the folder is emptied to let the checks see only
    // the current case's files.
    std::filesystem::remove_all(folder.path());
    std::filesystem::create_directories(folder.path());
    parameters.slam.finalGlobalBa = c.finalBa;
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish(c.results), c.calls) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    EXPECT_EQ(exists(parameters.slam.mapSavePath), c.written) << c.what;
    EXPECT_EQ(exists(parameters.slam.keyFrameJsonPath), c.written) << c.what;
    EXPECT_EQ(exists(parameters.slam.calibrationOutputPath), c.written) << c.what;
  }
  // The last case ran without adjustments and wrote the map that is read back here.
  std::unique_ptr<SlamMap> saved = SlamMap::create();
  loadMap(*saved, parameters.slam.mapSavePath, false);
  EXPECT_EQ(saved->keyFrameCount(), 2u);
}

TEST_F(FinishMappingRunTest, AFailedSaveIsReportedAndTheOtherFilesAreStillWritten) {
  // The subfolder is not created, so the map file cannot be opened for writing.
  parameters.slam.mapSavePath = folder / "missing/map.bin";
  testing::internal::CaptureStderr();
  // The empty list works only as long as no adjustment is asked for.
  finish({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: saving the map to " + parameters.slam.mapSavePath +
                " failed: Quorlis error: failed to open " + parameters.slam.mapSavePath +
                " for writing\n");
  EXPECT_TRUE(exists(parameters.slam.keyFrameJsonPath));
  EXPECT_TRUE(exists(parameters.slam.calibrationOutputPath));
}

}  // namespace
}  // namespace slam
