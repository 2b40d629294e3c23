#ifndef QUORLIS_RECORDER_INTERNAL_FRAME_LINES_H
#define QUORLIS_RECORDER_INTERNAL_FRAME_LINES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "api/camera_parameters.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/types.h"

namespace recorder {

class EventFile;
class VideoWriter;
struct FrameCounters;
struct LineTemplates;

// The camera images of a recording and their frames lines: mono, stereo, feature, depth and
// RGB-D frames, and the droppedFrame lines of images the video writer refused. Each frame
// operation lets the video writer take its images under the caller lock, so that stream frames
// and frames lines keep one order across threads, then queues the droppedFrame line (when an image
// was refused) and the frames line.
class FrameLines {
 public:
  // Everything given must outlive this. The caller lock guards the video writer, which the API
  // calls from several threads at once; the shapes and counters are used on the event-file
  // worker only.
  FrameLines(EventFile& events, LineTemplates& templates, FrameCounters& counters,
             VideoWriter& videoWriter, std::mutex& callerMutex)
      : events_(events),
        templates_(templates),
        counters_(counters),
        videoWriter_(videoWriter),
        callerMutex_(callerMutex) {}

  void recordMonoFrame(int width, int height, const std::uint8_t* data,
                       const api::CameraParameters& parameters, quorlis::ColorFormat format,
                       double time, double fps);
  void recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                         const std::uint8_t* secondData,
                         const api::CameraParameters& firstParameters,
                         const api::CameraParameters& secondParameters, quorlis::ColorFormat format,
                         double time, double fps);
  void recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                       const std::uint8_t* color, double time, double depthScale, double fps,
                       const std::uint8_t* depth, quorlis::ColorFormat colorFormat,
                       quorlis::ColorFormat depthFormat, bool aligned);
  void recordFeatureFrame(int width, int height, const api::MonoFeature* features,
                          std::size_t count, const std::uint8_t* image, double time, double fps,
                          const api::CameraParameters* parameters,
                          quorlis::ColorFormat imageFormat);
  void recordMonoFeatures(int width, int height, const api::MonoFeature* features,
                          std::size_t count, double time);
  void recordStereoFeatureFrame(int width, int height, const api::StereoFeature* features,
                                std::size_t count, double time);
  void recordFeatureDepthFrame(int width, int height, const api::MonoFeature* features,
                               std::size_t count, const std::uint8_t* depth, double time,
                               double depthScale, double fps, quorlis::ColorFormat depthFormat,
                               const std::uint8_t* firstImage, const std::uint8_t* secondImage,
                               quorlis::ColorFormat imageFormat);
  void recordFeatureDepthFrameSized(int width, int height, const api::MonoFeature* features,
                                    std::size_t count, int depthWidth, double time,
                                    double depthScale, double fps, int depthHeight,
                                    const std::uint8_t* depth, quorlis::ColorFormat depthFormat,
                                    const std::uint8_t* image, quorlis::ColorFormat imageFormat);
  void recordDualDepthStereoFrames(int width, int height, const api::MonoFeature* features0,
                                   std::size_t count0, const api::MonoFeature* features1,
                                   std::size_t count1, const std::uint8_t* depth0,
                                   const std::uint8_t* depth1, double time, double depthScale,
                                   double fps, quorlis::ColorFormat depthFormat,
                                   const std::uint8_t* left0, const std::uint8_t* right0,
                                   const std::uint8_t* left1, const std::uint8_t* right1,
                                   quorlis::ColorFormat imageFormat);

  // Queues the line that marks a frame whose image was not recorded.
  void recordDroppedFrame(double time);

 private:
  // The depth entry and camera entries of one depth frame (depth variants).
  struct DepthFrameLine {
    int firstCamera = 0;  // the depth image's index; the camera images follow it
    int width = 0;
    int height = 0;
    int depthWidth = 0;  // above 0 in the sized variant only
    int depthHeight = 0;
    bool hasDepth = false;
    quorlis::ColorFormat depthFormat = quorlis::ColorFormat::NONE;
    double depthScale = 0;
    std::vector<api::MonoFeature> features;
    // NONE: no camera entries. Otherwise one entry per flag below.
    quorlis::ColorFormat imageFormat = quorlis::ColorFormat::NONE;
    bool depthRecorded = false;
    std::vector<bool> imagesRecorded;
  };

  // A mono frame with or without a feature list.
  void recordMono(int width, int height, bool featuresWanted, const api::MonoFeature* features,
                  std::size_t count, const std::uint8_t* image, double time, double fps,
                  const api::CameraParameters* parameters, quorlis::ColorFormat imageFormat);
  void writeDepthFrameLine(double time, const DepthFrameLine& frame);
  // The line's values known before the video writer has taken the images.
  static DepthFrameLine depthFrameLine(int firstCamera, int width, int height,
                                       const api::MonoFeature* features, std::size_t count,
                                       const std::uint8_t* depth, quorlis::ColorFormat depthFormat,
                                       double depthScale, quorlis::ColorFormat imageFormat);
  int nextEntryNumber(int cameraIndex);

  EventFile& events_;
  LineTemplates& templates_;
  FrameCounters& counters_;
  VideoWriter& videoWriter_;
  std::mutex& callerMutex_;
};

// A copy of the caller's features (none for a null list).
std::vector<api::MonoFeature> copyFeatures(const api::MonoFeature* features, std::size_t count);

}  // namespace recorder

#endif
