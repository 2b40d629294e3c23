// The submap loop closer inside the SLAM step. Two sessions, the closer on and off, take the same
// requests side by side; they must agree bit for bit until a step that closes a loop, and in the
// first step in which they differ the closer has linked submaps at least two apart and moved the
// key frames. Visual loop closure on the rendered loop (tests/support/rendered_loop.h) with a
// lidar scan of the room as every request's point cloud, and ICP loop closure on the cloud loop
// of the room clouds (blank images, rendered depth).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/slam/entry/slam_session.h"
#include "tests/support/rendered_loop.h"
#include "tests/support/room_clouds.h"

namespace slam {
namespace {

std::map<std::int32_t, util::Transform> keyFramePoses(const SlamMap& map) {
  std::map<std::int32_t, util::Transform> poses;
  for (const auto& [id, keyFrame] : map.keyFrames()) poses.emplace(id, keyFrame.pose);
  return poses;
}

// The first step in which the two sessions' maps differ.
struct DivergingStep {
  int request = -1;
  // The step's key frame.
  std::int32_t keyFrame = 0;
  // The first key frames of the submaps the closer cuts the chain into, with their positions.
  std::map<std::int32_t, std::size_t> submapStarts;
  std::vector<Link> offLinks;
  // The links only the session with the closer has.
  std::vector<Link> submapLinks;
  // The largest distance between a key frame's positions in the two maps.
  double largestShift = 0.0;
  // The largest key-frame position errors.
  double onError = 0.0;
  double offError = 0.0;
  // The key-frame positions in the map of the session with the closer.
  std::map<std::int32_t, Eigen::Vector3d> onPositions;
};

struct SideBySide {
  std::function<Slam::Input(int)> request;
  int count = 0;
  // Where a key frame of the maps truly stands.
  std::function<Eigen::Vector3d(const KeyFrame&)> truth;
};

// Runs requests 0 .. count - 1 through two sessions of `parameters`, without and with the submap
// loop closer, up to the first step after which their maps differ.
void runToDivergence(const SideBySide& run, const odometry::Parameters& parameters,
                     DivergingStep& step) {
  odometry::Parameters on = parameters;
  on.slam.submapLoopClosureEnabled = true;
  SlamSession offSession(parameters);
  SlamSession onSession(on);
  const std::size_t submapSize = on.slam.submapKeyFrames;
  std::vector<std::int32_t> chain;
  for (int k = 0; k < run.count; ++k) {
    const Slam::Input request = run.request(k);
    offSession.step(request);
    onSession.step(request);
    const SlamMap& offMap = offSession.core().map();
    const SlamMap& onMap = onSession.core().map();
    step.offLinks = loopLinks(offMap);
    const std::vector<Link> onLinks = loopLinks(onMap);
    if (keyFramePoses(onMap) == keyFramePoses(offMap) && onLinks == step.offLinks) {
      chain.clear();
      for (const auto& [id, keyFrame] : onMap.keyFrames()) chain.push_back(id);
      continue;
    }

    step.request = k;
    step.keyFrame = onMap.keyFramesReversed().begin()->first;
    // The closer cuts the chain as it stands after the commit of the step's key frame: the one
    // before it may be culled later in the step.
    chain.push_back(step.keyFrame);
    for (std::size_t position = 0; position + submapSize <= chain.size();
         position += submapSize) {
      step.submapStarts.emplace(chain[position], position / submapSize);
    }
    for (const Link& link : onLinks) {
      if (std::find(step.offLinks.begin(), step.offLinks.end(), link) == step.offLinks.end()) {
        step.submapLinks.push_back(link);
      }
    }
    for (const auto& [id, keyFrame] : onMap.keyFrames()) {
      const KeyFrame* offKeyFrame = offMap.findKeyFrame(id, false);
      if (offKeyFrame == nullptr) continue;
      step.largestShift = std::max(
          step.largestShift, (keyFrame.pose.translation - offKeyFrame->pose.translation).norm());
      step.onPositions.emplace(id, keyFrame.pose.translation);
      const Eigen::Vector3d truth = run.truth(keyFrame);
      step.onError = std::max(step.onError, (keyFrame.pose.translation - truth).norm());
      step.offError = std::max(step.offError, (offKeyFrame->pose.translation - truth).norm());
    }
    return;
  }
}

// The sessions parted in a step that closed a loop (it left a loop link from the step's key
// frame in both maps), and only the closer's links tell them apart: every one joins the first key
// frames of two submaps at least two apart, and one joins the last submap to the first.
void expectSubmapLinks(const DivergingStep& step) {
  ASSERT_GE(step.request, 0) << "the closer changed nothing";
  const auto fromStep = [&step](const Link& link) { return link.first == step.keyFrame; };
  EXPECT_TRUE(std::any_of(step.offLinks.begin(), step.offLinks.end(), fromStep))
      << "request " << step.request << " closed no loop";
  ASSERT_GE(step.submapStarts.size(), 3u);
  ASSERT_FALSE(step.submapLinks.empty());
  for (const Link& link : step.submapLinks) {
    ASSERT_EQ(step.submapStarts.count(link.first), 1u) << link.first;
    ASSERT_EQ(step.submapStarts.count(link.second), 1u) << link.second;
    EXPECT_GE(step.submapStarts.at(link.first), step.submapStarts.at(link.second) + 2);
  }
  const Link lastToFirst(step.submapStarts.rbegin()->first, step.submapStarts.begin()->first);
  EXPECT_TRUE(std::find(step.submapLinks.begin(), step.submapLinks.end(), lastToFirst) !=
              step.submapLinks.end())
      << "no link from key frame " << lastToFirst.first << " to " << lastToFirst.second;
}

TEST(SubmapLoopClosureInTheStep, RunsAfterAVisualLoopClosureAndBeforeTheAdjustment) {
  test_support::RenderedLoopOptions options;
  options.scale = 0.5;
  const test_support::RenderedLoop loop(options);
  const test_support::Scene room = test_support::texturedRoom();
  SideBySide run;
  run.count = loop.requestsPerLap() + 8;
  run.request = [&](int k) {
    Slam::Input request = loop.request(k, [&loop](double time) { return loop.driftedPose(time); });
    std::mt19937_64 random(k);
    request.lidarCloud =
        test_support::surroundScan(room, loop.truePose(loop.requestTime(k)), random);
    return request;
  };
  run.truth = [&loop](const KeyFrame& keyFrame) {
    return loop.truePose(keyFrame.time).translation;
  };

  // Without a global adjustment in the step, what the closer solved is what the step leaves.
  odometry::Parameters parameters;
  parameters.slam.keyFramePointCloudFromRequest = true;
  DivergingStep plain;
  runToDivergence(run, parameters, plain);
  expectSubmapLinks(plain);
  EXPECT_GT(loop.requestTime(plain.request), 0.75 * options.lapTime);

  // With the global adjustment a visual loop closure asks for, the adjustment starts from the
  // closer's key frames, link and odometry poses, and refines what the closer gained rather than
  // pulling the key frames back to the drift. Had the closer run after it, the key frames would
  // stand where the closer alone puts them: its pose-graph solution does not depend on where the
  // key frames start.
  parameters.slam.globalBaOnLoopClosure = true;
  DivergingStep adjusted;
  runToDivergence(run, parameters, adjusted);
  expectSubmapLinks(adjusted);
  EXPECT_EQ(adjusted.request, plain.request);

  // How far the global adjustment moved the key frames from where the closer and the local
  // adjustment alone leave them.
  double refinement = 0.0;
  for (const auto& [id, position] : adjusted.onPositions) {
    const auto alone = plain.onPositions.find(id);
    if (alone != plain.onPositions.end()) {
      refinement = std::max(refinement, (position - alone->second).norm());
    }
  }
  std::printf(
      "visual loop closure at request %d, %zu submaps: the closer moved the key frames by up to "
      "%.3f m (largest key-frame error %.3f m, %.3f m without it); after the global adjustment "
      "%.3f m (largest error %.3f m, %.3f m without it), %.3f m from where the closer alone "
      "leaves them\n",
      plain.request, plain.submapStarts.size(), plain.largestShift, plain.onError,
      plain.offError, adjusted.largestShift, adjusted.onError, adjusted.offError, refinement);
  EXPECT_GT(plain.largestShift, 0.05);
  EXPECT_LT(plain.onError, plain.offError / 2);
  EXPECT_LT(adjusted.onError, adjusted.offError / 2);
  EXPECT_LE(adjusted.onError, plain.onError + 0.01);
  EXPECT_GT(refinement, 0.01);
}

TEST(SubmapLoopClosureInTheStep, RunsAfterAnIcpLoopClosure) {
  const test_support::Scene scene = test_support::roomScene();
  const test_support::CloudLoop loop = test_support::buildCloudLoop(scene);
  // No key frame of the loop is culled, so the submaps are those of the loop.
  const odometry::Parameters parameters = test_support::cloudLoopIcpParameters();
  SideBySide run;
  run.count = static_cast<int>(loop.map->keyFrameCount());
  run.request = [&](int k) { return test_support::cloudLoopRequest(loop, k + 1, parameters); };
  run.truth = [&loop](const KeyFrame& keyFrame) {
    return loop.truePoses.at(keyFrame.id).translation;
  };

  // The earliest ICP closures come before the last submap overlaps the first enough to register
  // with it, and leave the two maps the same.
  DivergingStep step;
  runToDivergence(run, parameters, step);
  expectSubmapLinks(step);
  std::printf(
      "ICP loop closure at key frame %d, %zu submaps: the closer moved the key frames by up to "
      "%.3f m (largest key-frame error %.3f m, %.3f m without it)\n",
      step.keyFrame, step.submapStarts.size(), step.largestShift, step.onError, step.offError);
  EXPECT_GT(step.largestShift, 0.0);
}

}  // namespace
}  // namespace slam
