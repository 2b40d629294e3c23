#ifndef QUORLIS_REPLAY_FILTERS_IMAGE_FILTERS_H
#define QUORLIS_REPLAY_FILTERS_IMAGE_FILTERS_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/filters/chained_filter.h"
#include "replay/video/video_input.h"

namespace odometry {

// How one camera's frames are scaled: the size the replay delivers, the video's own size and the
// factor between them (1.0 when the frames are not scaled).
struct ReplayCameraScale {
  int scaledWidth = 0;
  int scaledHeight = 0;
  int sourceWidth = 0;
  int sourceHeight = 0;
  double scaleFactor = 1.0;
};

// The replay's cameras: their video inputs and scaling, made by the camera layout and owned by the
// image-reading filter.
struct VideoSetup {
  int frameSubsampling = -1;  // -1 when no factor was chosen; above 1 every n-th frame passes
  std::map<int, ReplayCameraScale> scales;                 // one per read camera
  std::map<int, std::unique_ptr<VideoInput>> videoInputs;  // one per read camera
};

// Attaches to every frames record the decoded image of each listed camera, from that camera's
// video input, and fixes up the frame entries: colour format, size, intrinsics scaled with the
// images, quarter-turn rotations. Frames that cannot be used are dropped from the record (the
// record still passes). A record with frame number 0 after higher numbers (the recording starts
// over) reopens every video. Bookkeeping lookups of a camera without a video input or a scale
// entry fail with std::out_of_range.
class FilterReadImages : public ChainedFilter {
 public:
  struct Settings {
    bool readImages = true;  // off: frames get their sizes, and no image is decoded
    // Records keep frames whose image is missing (null bitmap) instead of losing them.
    bool preparedFrameSets = false;
    std::vector<int> cameraRotations;  // per camera index: quarter turns clockwise
  };

  // `cameraIndices` is the replay's list of cameras to read; when it is empty the filter fills it
  // with every camera of the first frames record. It must outlive the filter.
  FilterReadImages(std::shared_ptr<InputFilter> upstream, std::vector<int>* cameraIndices,
                   VideoSetup videoSetup, const Settings& settings);

  bool read(InputData& data) override;

 private:
  bool readImages(InputData& data);
  bool setSizes(InputData& data);

  std::vector<int>* cameraIndices_;
  std::vector<std::pair<int, int>> cameraSizes_;
  VideoSetup videoSetup_;
  bool autoListedCameras_ = false;
  Settings settings_;
  std::int32_t lastFrameNumber_ = 0;
  std::set<int> warnedCameras_;
};

// Evens out image brightness with tracker::matchImageIntensities: over time on camera 0 (each
// image is pulled towards the previous adjusted one by `alpha`) or between the two images of a
// stereo pair (camera 1 takes camera 0's mean and deviation). Colour images are turned grey first,
// in their own channel order; the frame entries then say GRAY. Works in place on the record's
// images.
class FilterMatchIntensities : public ChainedFilter {
 public:
  enum class Mode : std::uint8_t { kTemporal = 0, kStereo = 1 };

  FilterMatchIntensities(std::shared_ptr<InputFilter> upstream, Mode mode, double alpha);

  bool read(InputData& data) override;

 private:
  Mode mode_;
  cv::Mat reference_;  // the filter's own copy of the previous adjusted image (temporal mode)
  double alpha_;
};

}  // namespace odometry

#endif
