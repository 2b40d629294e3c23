/*
 * Checks the order and content of the calls that slam::publishDebugMap makes on a DebugSink.
 * StreamRecorder turns each call into a text line, so a test can compare a whole stream with a
 * list of strings. The fixture builds a small map with three committed key frames and a pending
 * one, and publish() sends it through a new recorder. The tests differ in what they add to the map
 * and in the DebugMapSources they pass. Camera 0 has to be in the map before publishing, since the
 * stream is expected to be empty without it.
 */
#include "slam/vio/debug_map.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/loops/loop_candidate.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "slam/optimization/core/linear_prior.h"
#include "slam/pose_sample.h"

namespace {

using slam::PoseSource;

// Records the debug-map stream as one line per call: "<operation> <values>".
class StreamRecorder : public slam::DebugSink {
 public:
  void beginMap() override { calls.push_back("begin"); }
  void setMap(const slam::SlamMap&) override { calls.push_back("map"); }
  void endMap() override { calls.push_back("end"); }
  void publishKeyFrame(std::int32_t id, const Matrix4&, std::uint64_t& flags,
                       double time) override {
    // The flags come by reference but are only read here. std::to_string prints the time with six
    // decimals, so time 1 reads 1.000000 in the expected lines.
    calls.push_back("keyFrame " + std::to_string(id) + " " + hex(flags) + " " +
                    std::to_string(time));
  }
  void publishMapPoint(std::int32_t id, const slam::MapPoint&, std::uint64_t& flags) override {
    calls.push_back("point " + std::to_string(id) + " " + hex(flags));
  }
  void publishLink(std::int32_t a, std::int32_t b, std::int32_t kind) override {
    calls.push_back("link " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(kind));
  }
  void publishInertialState(std::int32_t id, const Eigen::Vector3f&, const Eigen::Vector3f&,
                            const Eigen::Vector3f&) override {
    calls.push_back("inertial " + std::to_string(id));
  }
  void publishPosePrior(const slam::PoseSampleMaybeWgs& sample, const Matrix4&) override {
    calls.push_back("prior " + std::to_string(sample.position.x()));
  }
  void publishLoopEstimate(const slam::LoopDiagnostics&) override { calls.push_back("estimate"); }
  void publishSegment(const Eigen::Vector3d&, const Eigen::Vector3d&, const Eigen::Vector3d&,
                      std::int32_t, bool, float) override {
    calls.push_back("segment");
  }

  std::vector<std::string> calls;

 private:
  static std::string hex(std::uint64_t value) {
    char text[24];
    // The longest text is 0x, 16 digits and the terminating zero, 19 characters, so 24 are enough.
    // The cast matches %llx where std::uint64_t is another type.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
  }
};

class DebugMapTest : public ::testing::Test {
 protected:
  // Key frames 1-3 committed in a chain (1 has no input frame), 4 pending with a velocity-and-
  // biases prior; 2 holds an absolute-pose prior, 3 an inertial state; map point 10 is seen by 2
  // and 3 and the pending 4, 11 only by 4, 12 by 1.
  void SetUp() override {
    map_ = slam::SlamMap::create();
    adjuster_ = slam::BundleAdjuster::create(parameters_);
    for (std::int32_t id = 1; id <= 3; ++id) {
      slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.frameNumber = id == 1 ? -1 : id;
      if (id > 1) {
        map_->setPreviousKeyFrame(id, id - 1);
        map_->addConstraint(id - 1, id).kind = slam::KeyFrameConstraint::IMU_FACTOR;
      }
    }
    PoseSource::Sample sample;
    sample.position = Eigen::Vector3d(7, 0, 0);
    map_->appendPoseSource(2)->initFrom(sample);
    map_->addInertialState(3);
    for (const auto& [keyFrame, point] : {std::pair{2, 10}, {3, 10}, {1, 12}}) {
      // Point 10 occurs in two pairs and is added only for the first, while each pair adds its
      // observation.
      if (!map_->hasMapPoint(point)) map_->addMapPoint(point);
      map_->addObservation(keyFrame, point).entries.push_back({0, 0.0f, 0.0f});
    }
    pending_ = map_->beginKeyFrame(4);
    pending_->time = 4.0;
    map_->setPreviousKeyFrame(4, 3);
    map_->appendPoseSource(4)->initKind2();
    map_->addMapPoint(11);
    map_->addObservation(4, 11).entries.push_back({0, 0.0f, 0.0f});
    map_->addObservation(4, 10).entries.push_back({0, 0.0f, 0.0f});
  }

  std::vector<std::string> publish(const slam::DebugMapSources& sources) {
    StreamRecorder sink;
    slam::publishDebugMap(sink, *map_, *pending_, {}, *adjuster_, sources);
    return sink.calls;
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::SlamMap> map_;
  std::unique_ptr<slam::BundleAdjuster> adjuster_;
  // Points at a key frame held by map_; publish() dereferences it, also after the key frame is
  // committed.
  slam::KeyFrame* pending_ = nullptr;
};

TEST_F(DebugMapTest, NothingWithoutCameraZero) { EXPECT_TRUE(publish({}).empty()); }

TEST_F(DebugMapTest, StreamsKeyFramesWithTheirRecordsThenThePendingOneThenMapPoints) {
  map_->addCamera(0);
  // The prior names key frame 3 and the variable set key frame 2, so the three committed key
  // frames are expected with three different flag words.
  map_->setPrior(slam::LinearPrior{}, {slam::VariableKey{slam::VariableKind::KEY_FRAME, 3}});
  const slam::VariableSet variables = {slam::VariableKey{slam::VariableKind::KEY_FRAME, 2}};
  slam::DebugMapSources sources;
  // Only the address is stored, so the set has to live until publish() returns.
  sources.variables = &variables;
  // The kind 0 links match the constraints 1-2 and 2-3; key frame 4 has a predecessor but no
  // constraint and gets none. The kind 1 links join key frames that both see point 10, and each
  // follows the later of the two. Points come by ascending id, although 11 was added after 12.
  const std::vector<std::string> expected = {"begin",
                                             "map",
                                             "keyFrame 1 0x20 1.000000",
                                             "prior 7.000000",
                                             "keyFrame 2 0x40 2.000000",
                                             "link 2 1 0",
                                             "keyFrame 3 0x80 3.000000",
                                             "inertial 3",
                                             "link 3 2 0",
                                             "link 2 3 1",
                                             "keyFrame 4 0x204 4.000000",
                                             "link 2 4 1",
                                             "link 3 4 1",
                                             "point 10 0x30",
                                             "point 11 0x11",
                                             "point 12 0x1",
                                             "end"};
  EXPECT_EQ(publish(sources), expected);
}

TEST_F(DebugMapTest, LoopCandidateOfARemovedKeyFrameStillShowsItsProposedPose) {
  map_->addCamera(0);
  // Key frame 4 is no longer pending, but publish() still passes it as the step's key frame
  // through pending_.
  map_->commitPendingKeyFrame();
  slam::KeyFrame removed;
  // Id 99 is not in the map, so no link to the candidate is expected before the proposed pose.
  removed.id = 99;
  slam::LoopCandidate candidate;
  candidate.keyFrame = &removed;
  slam::DebugMapSources sources;
  sources.loopCandidate = &candidate;
  sources.loopClosingRan = true;
  std::vector<std::string> calls = publish(sources);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[2], "estimate");
  EXPECT_EQ(calls[3], "keyFrame -2 0x7ff 4.000000");
  EXPECT_EQ(calls[4], "keyFrame 1 0x20 1.000000");

  // A candidate in the map gets its link first; the committed step key frame comes once, in order.
  candidate.keyFrame = &map_->keyFrame(2, false);
  // With loopClosingRan off the estimate line goes, and the link takes its place at index 2.
  sources.loopClosingRan = false;
  calls = publish(sources);
  EXPECT_EQ(calls[2], "link 4 2 2");
  EXPECT_EQ(calls[3], "keyFrame -2 0x7ff 4.000000");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "keyFrame 4 0x220 4.000000"), 1);
}

}  // namespace
