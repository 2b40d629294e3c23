#ifndef QUORLIS_TESTS_TRACKER_CULLING_TRACK_CULLING_FIXTURE_H
#define QUORLIS_TESTS_TRACKER_CULLING_TRACK_CULLING_FIXTURE_H

// Frames carrying keypoints with binary descriptors, and a track culling driven over them the way
// the odometry drives it. Shared by the track culling and descriptor matching tests.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.h"
#include "tests/tracker/epipolar_test_rig.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace culling_test {

using OrbKeypoint = tracker::CameraFrameBase::OrbKeypoint;
using FreakKeypoint = tracker::CameraFrameBase::FreakKeypoint;
template <std::size_t N>
using Descriptor = std::array<std::uint8_t, N>;

template <std::size_t N>
Descriptor<N> randomDescriptor(std::mt19937& rng) {
  Descriptor<N> descriptor;
  for (std::uint8_t& byte : descriptor) byte = static_cast<std::uint8_t>(rng() & 0xff);
  return descriptor;
}

// `descriptor` with its bits first .. first + count - 1 inverted.
template <std::size_t N>
Descriptor<N> flipBits(Descriptor<N> descriptor, std::size_t count, std::size_t first = 0) {
  for (std::size_t bit = first; bit < first + count; ++bit) {
    descriptor[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  return descriptor;
}

// `descriptor` with `count` distinct random bits inverted.
template <std::size_t N>
Descriptor<N> noisy(Descriptor<N> descriptor, std::size_t count, std::mt19937& rng) {
  std::vector<std::size_t> bits(N * 8);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = i;
  std::shuffle(bits.begin(), bits.end(), rng);
  for (std::size_t i = 0; i < count; ++i) descriptor = flipBits(descriptor, 1, bits[i]);
  return descriptor;
}

inline OrbKeypoint orb(float x, float y, const Descriptor<32>& descriptor) {
  OrbKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.descriptor = descriptor;
  return keypoint;
}

inline FreakKeypoint freak(float x, float y, const Descriptor<64>& descriptor, float size) {
  FreakKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.descriptor = descriptor;
  keypoint.size = size;
  return keypoint;
}

// The keypoints of `frame` for the keypoint type.
inline std::vector<OrbKeypoint>& keypointsOf(tracker::CameraFrame& frame, const OrbKeypoint*) {
  return frame.orbKeypoints;
}
inline std::vector<FreakKeypoint>& keypointsOf(tracker::CameraFrame& frame, const FreakKeypoint*) {
  return frame.freakKeypoints;
}

// Predicts every point where it was: in the same camera over time and across cameras alike.
inline void predictInPlace(const std::vector<cv::Point2f>& points, const std::vector<int>&,
                           const tracker::CameraFrame*, const tracker::CameraFrame*, int, int,
                           std::vector<cv::Point2f>& predicted) {
  predicted = points;
}

// A pinhole camera of the given size, focal length 0.8 x width.
inline std::shared_ptr<const tracker::Camera> pinhole(int width = 640, int height = 480) {
  return epipolar_test::makeCamera(tracker::CameraModelKind::PINHOLE, 0.8 * width, width, height);
}

// Frames, parameters and a track culling over them. By default the geometric checks and the
// epipolar test are off, so that hand-made keypoints are judged by their descriptors alone.
struct Session {
  odometry::Parameters parameters;
  tracker::FrameSet frameSet;
  std::vector<tracker::CameraFrame*> frames;
  std::vector<tracker::CameraPair> cameraPairs;
  std::unique_ptr<tracker::TrackCulling> culling;
  tracker::TrackPredictor predictor = predictInPlace;
  tracker::TrackCullingOutput output;
  std::int32_t frameNumber = 0;

  Session() {
    parameters.tracker.twoViewOutlierRejection = false;
    parameters.tracker.stereoAbsolutePoseCheck = false;
    parameters.tracker.epipolarThresholdPixels = 0.0f;
  }

  // `count` identical pinhole cameras, each pair of them overlapping both ways.
  void linkCameras(std::size_t count, int width = 640, int height = 480) {
    std::vector<epipolar_test::FrameSpec> specs(count);
    for (epipolar_test::FrameSpec& spec : specs) {
      spec.width = width;
      spec.height = height;
      spec.camera = pinhole(width, height);
    }
    link(specs);
  }

  void link(const std::vector<epipolar_test::FrameSpec>& specs) {
    frames = epipolar_test::linkFrames(frameSet, specs);
    cameraPairs.clear();
    for (std::size_t a = 0; a < specs.size(); ++a) {
      for (std::size_t b = 0; b < specs.size(); ++b) {
        if (a != b) cameraPairs.push_back({a, b, 0.0f, 0.0f, 0.0f, 0.0f});
      }
    }
  }

  void create(tracker::FrameDescriptorKind kind, bool forOdometry = true) {
    culling = tracker::TrackCulling::create(kind, forOdometry, cameraPairs, parameters);
  }

  // Runs one frame set with the keypoints now in the frames.
  const tracker::TrackCullingOutput& step(tracker::FrameSetDebugRecord* debug = nullptr) {
    culling->processFrame(frames, predictor, frameNumber++, output, debug);
    return output;
  }

  // The delivered track with this id, or null.
  const tracker::Feature* delivered(int id) const {
    for (const tracker::Feature& feature : output.features) {
      if (feature.id == id) return &feature;
    }
    return nullptr;
  }

  std::vector<int> deliveredIds() const {
    std::vector<int> ids;
    for (const tracker::Feature& feature : output.features) ids.push_back(feature.id);
    return ids;
  }
};

}  // namespace culling_test

#endif
