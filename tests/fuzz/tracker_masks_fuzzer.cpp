// Tracker-mask text over two cameras of different sizes, then the masks applied to a few tracks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/tracker/epipolar_test_rig.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/tracker_masks.h"

namespace {

std::vector<tracker::Feature> someTracks() {
  std::vector<tracker::Feature> tracks(4);
  const float pixels[4][4] = {
      {0, 0, 1, 1}, {320, 240, 600, 400}, {639.9f, 479.9f, -1, -1}, {-5, 10, 1279, 719}};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].cameraIndex = {0, i % 2 == 0 ? 1 : -1};
    tracks[i].pixel[0] = {pixels[i][0], pixels[i][1]};
    tracks[i].pixel[1] = {pixels[i][2], pixels[i][3]};
  }
  return tracks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tracker::FrameSet frameSet;
  static const std::vector<tracker::CameraFrame*> frames = [] {
    std::vector<epipolar_test::FrameSpec> specs(2);
    specs[0].width = 640;
    specs[0].height = 480;
    specs[1].width = 1280;
    specs[1].height = 720;
    return epipolar_test::linkFrames(frameSet, specs);
  }();
  odometry::Parameters parameters;
  parameters.tracker.trackerMasks = fuzzing::textOf(data, size);
  tracker::TrackerMaskState state;
  std::vector<tracker::Feature> tracks = someTracks();
  try {
    tracker::applyTrackerMasks(frames, tracks, state, parameters);
  } catch (const std::invalid_argument&) {  // a piece that is not a finite number; a fraction
    return 0;                               // out of range
  }
  for (const tracker::TrackerMask& mask : state.masks) {
    if (mask.camera < 0 || mask.camera >= static_cast<int>(frames.size())) std::abort();
  }
  return 0;
}
