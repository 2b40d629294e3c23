// The SLAM object on the real EuRoC excerpt: the landed feature tracker follows the stereo
// frames, and every fourth frame (5 Hz) goes to SLAM as the optical-flow odometry would send it:
// the frame set, the tracks with their stereo ranges (no descriptors) and a still pose trail (the
// vehicle stands on the ground). The first request is frame 4: on its first frame the odometry
// knows no track's range.
//
// The first two requests cannot pass the tracking check: the first key frame has no other to
// track against, and the second shares only tracks with it, which carry no descriptors; its
// stereo points find older ones to fuse with from the third on.

#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/slam/entry/slam_session.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_excerpt_frames.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"

namespace slam {
namespace {

constexpr std::size_t kRequestStep = 4;

TEST(EurocExcerptSlam, AStillRigTracksAndStaysPut) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const test_support::EurocExcerptFrames excerpt;
  ASSERT_GT(excerpt.names.size(), 60u);
  odometry::Parameters parameters;
  test_support::TrackerSession tracker(parameters, excerpt.cameras, excerpt.imuToCamera);
  SlamSession session(parameters);

  std::vector<Slam::Result> results;
  for (std::size_t frame = 0; frame < excerpt.names.size(); ++frame) {
    const std::shared_ptr<tracker::FrameSet> frameSet =
        tracker.frameSet(excerpt.images(frame), frame * 0.05);
    const std::vector<tracker::Feature> tracks = tracker.track(frameSet).tracks;
    if (frame == 0 || frame % kRequestStep != 0) continue;
    results.push_back(session.step(excerpt.request(frame, frameSet, tracks, kRequestStep)));
  }
  const std::uint64_t keyFrames = session.core().map().keyFrameCount();
  const std::uint64_t mapPoints = session.core().map().mapPointCount();
  session.end();

  std::size_t firstReady = results.size();
  std::size_t tracked = 0;
  double farthest = 0.0;
  const Eigen::Vector3d first = resultPose(results.at(0)).translation;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].ready && firstReady == results.size()) firstReady = i;
    // The tracks make every tracked step list its key frame's map points.
    if (!results[i].mapPoints.empty()) ++tracked;
    const double distance = (resultPose(results[i]).translation - first).norm();
    farthest = std::max(farthest, distance);
    EXPECT_LT(distance, 0.02) << "request " << i;
  }
  std::printf(
      "EuRoC excerpt: %zu requests, ready from request %zu, %zu tracked; result poses within "
      "%.4f m of the first; map of %llu key frames and %llu map points at the end\n",
      results.size(), firstReady, tracked, farthest, static_cast<unsigned long long>(keyFrames),
      static_cast<unsigned long long>(mapPoints));
  EXPECT_LT(firstReady, 3u);
  EXPECT_GE(results.size(), 20u);
  EXPECT_GE(tracked, 0.9 * results.size());
}

}  // namespace
}  // namespace slam
