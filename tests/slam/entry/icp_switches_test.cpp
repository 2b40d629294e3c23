// The ICP registrations of the SLAM step and their switches. Each registration runs only when both
// of its switches allow it: the new key frame against the previous ones (icpBetweenKeyFrames,
// icpRefineVio), the key frame against the one that relocalization or a visual loop closure
// matched (icpRelocalization, icpRefineLoopClosures), and the search for an older key frame close
// in space (icpLoopClosure, icpProximityDetection). Scenes: the cloud loop of the room clouds
// (blank images, rendered depth, 1.25 turns with drift), and a map of the rendered loop's first
// requests, with a lidar scan of the room in every request, that a second session relocalizes on
// a lap later.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/command_line_parameters.h"
#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "tests/slam/entry/slam_session.h"
#include "tests/support/rendered_loop.h"
#include "tests/support/room_clouds.h"
#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

// The registrations the steps drew on their debug maps. A proximity search is drawn only when it
// found a key frame and registered with it.
class IcpCalls : public DebugSink {
 public:
  void publishVioIcp(std::int32_t, const Matrix4&, const Matrix4&, const Matrix4&, Points,
                     Points) override {
    ++betweenKeyFrames;
  }
  void publishRelocalizationIcp(std::int32_t, const Matrix4&, const Matrix4&, const Matrix4&,
                                Points, Points) override {
    ++matchedKeyFrame;
  }
  void publishLoopIcp(std::int32_t, const Matrix4&, const Matrix4&, const Matrix4&, Points,
                      Points) override {
    ++proximitySearch;
  }

  int betweenKeyFrames = 0;
  int matchedKeyFrame = 0;
  int proximitySearch = 0;
};

// What a run of a scene did: its registrations, the requests whose key frame the registration
// with the previous ones placed, the loop links, and how far the key frames (the cloud loop) or
// the first relocalized pose (the relocalization) lie from the truth.
struct SceneRun {
  IcpCalls calls;
  int placed = 0;
  std::vector<Link> links;
  double largestError = 0.0;
  bool relocalized = false;
  double relocalizedError = 0.0;
  Eigen::Matrix4d relocalizedPose = Eigen::Matrix4d::Zero();
};

class CloudLoopScene {
 public:
  // All key frames of the loop as requests through one SLAM session.
  SceneRun run(const odometry::Parameters& parameters) const {
    SceneRun run;
    SlamSession session(parameters, &run.calls);
    const auto count = static_cast<std::int32_t>(loop_.map->keyFrameCount());
    for (std::int32_t id = 1; id <= count; ++id) {
      run.placed += session.step(test_support::cloudLoopRequest(loop_, id, parameters)).chainFlag;
    }
    const SlamMap& map = session.core().map();
    run.links = loopLinks(map);
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      run.largestError =
          std::max(run.largestError,
                   (keyFrame.pose.translation - loop_.truePoses.at(id).translation).norm());
    }
    session.end();
    return run;
  }

  std::int32_t keyFrames() const { return static_cast<std::int32_t>(loop_.map->keyFrameCount()); }

 private:
  const test_support::CloudLoop loop_ = test_support::buildCloudLoop(test_support::roomScene());
};

// The map of the rendered loop's first 6 s saved by a first session; a second session on it,
// whose odometry starts a lap later in a frame turned and shifted against the map's.
class RelocalizationScene {
 public:
  RelocalizationScene() {
    odometry::Parameters first;
    first.slam.keyFramePointCloudFromRequest = true;
    first.slam.mapSavePath = mapPath_;
    SlamSession session(first);
    for (int k = 0; k < 24; ++k) {
      session.step(request(
          k, [this](double time) { return loop_.driftedPose(time); }, 0));
    }
  }

  // The first requests of the second session.
  SceneRun run(odometry::Parameters parameters) const {
    parameters.slam.fixedMap = true;
    parameters.slam.mapLoadPath = mapPath_;
    SceneRun run;
    SlamSession session(parameters, &run.calls);
    const int start = loop_.requestsPerLap() + 4;
    const test_support::RenderedLoop::Odometry offset =
        loop_.offsetOdometry(0.5, Eigen::Vector3d(0.6, -0.8, 0.0));
    for (int k = start; k < start + 3; ++k) {
      const Slam::Result result = session.step(request(k, offset, start));
      if (result.ready && !run.relocalized) {
        run.relocalized = true;
        run.relocalizedPose = result.keyFrames.at(0).cameraPose;
        run.relocalizedError =
            (resultPose(result).translation - loop_.truePose(loop_.requestTime(k)).translation)
                .norm();
      }
    }
    session.end();
    return run;
  }

 private:
  Slam::Input request(int k, const test_support::RenderedLoop::Odometry& odometry,
                      int start) const {
    Slam::Input input = loop_.request(k, odometry, start);
    std::mt19937_64 random(static_cast<std::uint64_t>(k));
    input.lidarCloud =
        test_support::surroundScan(room_, loop_.truePose(loop_.requestTime(k)), random);
    return input;
  }

  static test_support::RenderedLoopOptions halfSize() {
    test_support::RenderedLoopOptions options;
    options.scale = 0.5;
    return options;
  }

  const test_support::RenderedLoop loop_{halfSize()};
  const test_support::Scene room_ = test_support::texturedRoom();
  const test_support::TemporaryDirectory folder_;
  const std::string mapPath_ = folder_ / "map.bin";
};

enum class Registration { BETWEEN_KEY_FRAMES, MATCHED_KEY_FRAME, PROXIMITY_SEARCH };

TEST(IcpSwitches, EachRegistrationRunsOnlyWhenBothOfItsSwitchesAllowIt) {
  const CloudLoopScene cloudLoop;
  const RelocalizationScene relocalization;
  const odometry::Parameters on = test_support::cloudLoopIcpParameters();

  // Everything on: every request after the first is registered with its predecessors and many of
  // them are placed by it; the search closes the loop between key frames more than the skipped
  // recent ones apart; relocalization registers with the matched key frame, which moves the pose
  // away from the one the landmarks alone give (ICP switched off as a whole), and places it well.
  const SceneRun loopOn = cloudLoop.run(on);
  EXPECT_EQ(loopOn.calls.betweenKeyFrames, cloudLoop.keyFrames() - 1);
  EXPECT_GT(loopOn.placed, 0);
  EXPECT_GT(loopOn.calls.proximitySearch, 0);
  ASSERT_EQ(loopOn.links.size(), static_cast<std::size_t>(loopOn.calls.proximitySearch));
  for (const Link& link : loopOn.links) {
    EXPECT_GT(link.first - link.second, on.slam.icpProximitySkipRecent)
        << link.first << " -> " << link.second;
  }
  const SceneRun relocalizationOn = relocalization.run(on);
  EXPECT_EQ(relocalizationOn.calls.matchedKeyFrame, 1);
  ASSERT_TRUE(relocalizationOn.relocalized);
  EXPECT_LT(relocalizationOn.relocalizedError, 0.015);
  odometry::Parameters withoutIcp = on;
  withoutIcp.slam.icpEnabled = false;
  const SceneRun landmarksAlone = relocalization.run(withoutIcp);
  EXPECT_EQ(landmarksAlone.calls.matchedKeyFrame, 0);
  ASSERT_TRUE(landmarksAlone.relocalized);
  EXPECT_NE(relocalizationOn.relocalizedPose, landmarksAlone.relocalizedPose);
  std::printf(
      "all registrations on: %d of %d cloud-loop requests placed, %zu loop links, largest "
      "key-frame error %.3f m; relocalized %.4f m off\n",
      loopOn.placed, cloudLoop.keyFrames(), loopOn.links.size(), loopOn.largestError,
      relocalizationOn.relocalizedError);
  std::printf("landmarks alone relocalized %.4f m off\n", landmarksAlone.relocalizedError);

  struct Switch {
    const char* name;
    bool odometry::SlamParameters::*member;
    Registration gated;
  };
  using P = odometry::SlamParameters;
  const std::vector<Switch> switches = {
      {"icpBetweenKeyFrames", &P::icpBetweenKeyFrames, Registration::BETWEEN_KEY_FRAMES},
      {"icpRefineVio", &P::icpRefineVio, Registration::BETWEEN_KEY_FRAMES},
      {"icpRelocalization", &P::icpRelocalization, Registration::MATCHED_KEY_FRAME},
      {"icpRefineLoopClosures", &P::icpRefineLoopClosures, Registration::MATCHED_KEY_FRAME},
      {"icpLoopClosure", &P::icpLoopClosure, Registration::PROXIMITY_SEARCH},
      {"icpProximityDetection", &P::icpProximityDetection, Registration::PROXIMITY_SEARCH},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(std::string(s.name) + " off");
    odometry::Parameters off = on;
    off.slam.*s.member = false;
    switch (s.gated) {
      case Registration::BETWEEN_KEY_FRAMES: {
        // The key frames stay where the odometry put them; the loop search still runs.
        const SceneRun run = cloudLoop.run(off);
        EXPECT_EQ(run.calls.betweenKeyFrames, 0);
        EXPECT_EQ(run.placed, 0);
        EXPECT_GT(run.calls.proximitySearch, 0);
        break;
      }
      case Registration::MATCHED_KEY_FRAME: {
        // The landmarks alone relocalize: the very pose they give with ICP switched off.
        const SceneRun run = relocalization.run(off);
        EXPECT_EQ(run.calls.matchedKeyFrame, 0);
        ASSERT_TRUE(run.relocalized);
        EXPECT_EQ(run.relocalizedPose, landmarksAlone.relocalizedPose);
        break;
      }
      case Registration::PROXIMITY_SEARCH: {
        // No loop closes, and the drift stays.
        const SceneRun run = cloudLoop.run(off);
        EXPECT_EQ(run.calls.proximitySearch, 0);
        EXPECT_TRUE(run.links.empty());
        EXPECT_EQ(run.calls.betweenKeyFrames, cloudLoop.keyFrames() - 1);
        EXPECT_GT(run.largestError, 2 * loopOn.largestError);
        break;
      }
    }
  }
}

// The parameter set named for the ICP loop search runs it: on top of ICP with the requests'
// clouds, the set closes the cloud loop by proximity, and the loop closure takes out most of the
// drift.
TEST(IcpSwitches, TheIcpLoopClosureSetSearchesForLoopsByProximity) {
  const CloudLoopScene cloudLoop;
  const auto parametersOf = [](const std::string& sets) {
    CommandLineParameters parameters(0, nullptr, true);
    std::istringstream yaml(sets +
                            "icpEnabled: true\nkeyFramePointCloudFromRequest: true\n"
                            "novelKeyFrameDistance: 0\n");
    parameters.applyYaml(yaml);
    return parameters.parameters;
  };
  const odometry::Parameters withSet = parametersOf("extendParameterSets: [icp-loop-closure]\n");
  const SceneRun searched = cloudLoop.run(withSet);
  const SceneRun plain = cloudLoop.run(parametersOf(""));
  std::printf("largest key-frame error %.3f m with the set's loop search, %.3f m without\n",
              searched.largestError, plain.largestError);

  EXPECT_GT(searched.calls.proximitySearch, 0);
  const std::int32_t skipped = withSet.slam.icpProximitySkipRecent;
  EXPECT_TRUE(
      std::any_of(searched.links.begin(), searched.links.end(),
                  [skipped](const Link& link) { return link.first - link.second > skipped; }));
  EXPECT_LT(searched.largestError, plain.largestError / 2);
  EXPECT_EQ(plain.calls.proximitySearch, 0);
  EXPECT_TRUE(plain.links.empty());
}

}  // namespace
}  // namespace slam
