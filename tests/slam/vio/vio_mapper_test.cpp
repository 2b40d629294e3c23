/*
 * Exercises the VIO mapper from creation to scheduled adjustment. A mapper is built by
 * createVioMapper from parameters and fed IMU samples; a sample that carries a frame begins a key
 * frame, which update then works on. The refusal cases end inside the factory, while the schedule
 * case runs a synthetic stream and watches the result through a debug hub handed over at creation.
 */
#include "slam/vio/vio_mapper.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "tests/support/room_tour_vio_stream.h"

namespace {

TEST(VioMapper, RefusesWhatItDoesNotOffer) {
  struct Case {
    const char* name;
    std::function<void(odometry::Parameters&)> set;
  };
  const std::vector<Case> cases = {
      {"useLandmarks", [](odometry::Parameters& p) { p.slam.useLandmarks = true; }},
      {"mapLoadPath", [](odometry::Parameters& p) { p.slam.mapLoadPath = "map.bin"; }},
      {"icpEnabled", [](odometry::Parameters& p) { p.slam.icpEnabled = true; }},
      {"mappingInterval",
       [](odometry::Parameters& p) {
         // Both interval cases also turn on asyncMapping, so they show the refusal of a zero
         // interval for that mode only.
         p.slam.asyncMapping = true;
         p.slam.mappingInterval = 0;
       }},
      {"mappingLoopClosureInterval",
       [](odometry::Parameters& p) {
         p.slam.asyncMapping = true;
         p.slam.mappingLoopClosureInterval = 0;
       }},
  };
  for (const Case& c : cases) {
    odometry::Parameters parameters;
    c.set(parameters);
    try {
      slam::createVioMapper(parameters, nullptr, nullptr);
      // Non-fatal on purpose: the remaining cases still run.
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the text begins with the prefix.
      EXPECT_EQ(text.rfind("Quorlis error: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.name), std::string::npos) << text;
    }
  }
  // Landmarks are refused before the map path.
  odometry::Parameters both;
  both.slam.useLandmarks = true;
  both.slam.mapLoadPath = "map.bin";
  EXPECT_THROW(
      {
        try {
          slam::createVioMapper(both, nullptr, nullptr);
        } catch (const std::runtime_error& error) {
          EXPECT_NE(std::string(error.what()).find("useLandmarks"), std::string::npos);
          // Without the rethrow the inner catch would swallow the error and EXPECT_THROW would see
          // none.
          throw;
        }
      },
      std::runtime_error);
}

TEST(VioMapper, OffsetsOfThreeValuesAreSubtractedOthersIgnored) {
  struct Case {
    std::vector<double> offset;
    bool level;  // the first key frame comes out level
  };
  for (const Case& c :
       {Case{{1.0, 0.0, 0.0}, true}, Case{{1.0, 0.0}, false}, Case{{1.0, 0.0, 0.0, 0.0}, false}}) {
    odometry::Parameters parameters;
    parameters.slam.vioAccelerometerOffset = c.offset;
    const std::unique_ptr<slam::VioMapper> mapper =
        slam::createVioMapper(parameters, nullptr, nullptr);
    slam::VioImuSample sample;
    sample.time = 1.0;
    sample.hasFrame = 1;
    // Subtracting {1, 0, 0} leaves (0, 0, 9.8), which is level. Uncorrected, the reading leans by
    // atan(1 / 9.8), about 5.8 degrees, so w is near cos(2.9 degrees) = 0.9987 and fails the 1e-9
    // bound.
    sample.accelerometer = {1.0f, 0.0f, 9.8f};
    std::array<double, 3> position{};
    std::array<double, 4> orientation{};
    ASSERT_TRUE(mapper->addImuSample(sample, position, orientation));
    // The absolute value is needed because q and -q are the same rotation.
    EXPECT_EQ(std::abs(orientation[0]) > 1.0 - 1e-9, c.level) << c.offset.size() << " values";
  }
}

TEST(VioMapper, ResetOrientationBecomesTheSampleOrientation) {
  // A quaternion of almost no length cannot be normalised; the result is the identity, stored x,
  // y, z, w.
  EXPECT_EQ(slam::sampleOrientationFromReset({0.0, 0.0, 1e-13, 0.0}),
            (std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}));
  // The input has w first. Its conjugate is w 0.5 and (x, y, z) = (-0.5, 0.5, -0.5), and w moves
  // to the end.
  EXPECT_EQ(slam::sampleOrientationFromReset({0.5, 0.5, -0.5, 0.5}),
            (std::array<float, 4>{-0.5f, 0.5f, -0.5f, 0.5f}));
}

TEST(VioMapper, UpdateWithoutABegunKeyFrameResetsTheOutput) {
  odometry::Parameters parameters;
  const std::unique_ptr<slam::VioMapper> mapper =
      slam::createVioMapper(parameters, nullptr, nullptr);
  slam::VioImuSample sample;
  sample.time = 1.0;
  std::array<double, 3> position = {7, 7, 7};
  std::array<double, 4> orientation{};
  EXPECT_FALSE(mapper->addImuSample(sample, position, orientation));
  EXPECT_EQ(position, (std::array<double, 3>{7, 7, 7})) << "untouched";
  odometry::Output output;
  // Stale values are put in first, so the checks below prove a reset and not mere defaults.
  output.status = 2;
  output.setPosition({1, 2, 3});
  EXPECT_FALSE(mapper->update(slam::VioFrameInput{}, output));
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.getPosition(), Eigen::Vector3d::Zero());
}

// Records, per debug map, which key frames the last adjustment selected.
class SelectionRecorder : public slam::DebugSink, public slam::DebugHub {
 public:
  slam::DebugSink* debugSink(std::int32_t index) override { return index == 0 ? this : nullptr; }
  void beginMap() override { ++maps; }
  void publishKeyFrame(std::int32_t id, const Matrix4&, std::uint64_t& flags, double) override {
    // Relies on ids counting up from 1 with one debug map per key frame: in the n-th map the
    // newest key frame has id n.
    if (id == maps) selectedNewest[id] = (flags & 0x1) != 0;
  }
  int maps = 0;
  std::map<std::int32_t, bool> selectedNewest;
};

TEST(VioMapper, AdjustmentRunsOnEveryNthKeyFrame) {
  for (const std::int32_t interval : {3, 0}) {
    odometry::Parameters parameters;
    parameters.slam.vioBaInterval = interval;
    test_support::RoomTourVioStream stream(parameters, {true, 0.6});
    SelectionRecorder recorder;
    const std::unique_ptr<slam::VioMapper> mapper =
        slam::createVioMapper(parameters, nullptr, &recorder);
    test_support::runVioMapper(stream, *mapper);
    ASSERT_GE(recorder.selectedNewest.size(), 10u);
    // The first key frame alone is too small a problem.
    for (std::int32_t id = 2; id <= 10; ++id) {
      // For interval 3 the key frames 4, 7 and 10 are due. Testing for 0 first also keeps the
      // modulo from dividing by zero.
      const bool due = interval == 0 || (id - 1) % interval == 0;
      EXPECT_EQ(recorder.selectedNewest.at(id), due)
          << "interval " << interval << ", key frame " << id;
    }
  }
}

}  // namespace
