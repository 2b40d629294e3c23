#ifndef QUORLIS_SLAM_LOOPS_LOOP_CANDIDATE_H
#define QUORLIS_SLAM_LOOPS_LOOP_CANDIDATE_H

#include <array>
#include <cstdint>
#include <vector>

#include "slam/loops/hypothesis_estimator.h"
#include "slam/map/descriptor_match.h"
#include "util/transform.h"

namespace slam {

struct KeyFrame;

// Status codes that place recognition reports to the debug sink.
enum LoopStatus : std::int32_t {
  NO_CANDIDATE_POINTS = 1,
  TOO_FEW_FIRST_ESTIMATE_MATCHES = 2,
  TOO_FEW_MATCHES_BEFORE_FINAL_ESTIMATE = 3,
  FINAL_ESTIMATE_FAILED = 4,
  TOO_FEW_VOTES = 5,
};

// What one detection and the loop closing after it report to the debug sink. The counters of the
// detection are written only when a sink is present; a detection zeroes the whole record first.
struct LoopDiagnostics {
  // Map points of the key frame that have descriptors.
  std::uint64_t currentPointCount = 0;
  std::uint64_t candidateCount = 0;
  std::uint64_t descriptorMatchCount = 0;
  std::uint64_t firstEstimateMatchCount = 0;
  std::uint64_t associatedMatchCount = 0;
  std::uint64_t bestVoteCount = 0;
  std::uint64_t finalMatchCount = 0;
  // Metres between the key frame and the winning key frame.
  double bestKeyFrameDistance = 0.0;
  std::array<std::uint8_t, 2> firstEstimateFlags{};
  // Written by the loop closer.
  bool attempted = false;
  std::uint64_t pathLength = 0;
  bool solverFailed = false;
  bool constraintsRejected = false;
  // Degrees; written by the loop closer with or without a sink.
  double maxTiltChange = 0.0;
  std::int32_t reserved = 0;
};

// The result of one place-recognition attempt, reused from call to call by its owner.
struct LoopCandidate {
  // The earlier key frame that won the vote; null when nothing was found.
  KeyFrame* keyFrame = nullptr;
  // The accepted pairs: query the key frame's map point, mapPointId the earlier one.
  std::vector<DescriptorMatch> matches;
  // The last accepted pose estimate.
  PoseHypothesis estimate;
  // Scratch of the final estimate before it is accepted.
  PoseHypothesis secondEstimate;
  // The detection succeeded with the pose the caller gave.
  bool poseGiven = false;
  // The key frame's pose (body to world) the detection ended with.
  util::Transform pose = util::Transform::identity();
  LoopDiagnostics diagnostics;
};

}  // namespace slam

#endif
