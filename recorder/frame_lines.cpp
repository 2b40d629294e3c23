/*
 * Turns recorded frames into lines of the event file. Each recording method copies the metadata it
 * needs, hands any pixels to videoWriter_ on the caller's thread, and posts a job that builds and
 * writes the JSON line later. The jobs share the line templates and counters and change them
 * without a lock, so they rely on running one after another. Methods that write video hold
 * callerMutex_ from the video write to the post, which keeps the lines in the same order as the
 * frames in the videos.
 */
#include "recorder/internal/frame_lines.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "recorder/internal/event_file.h"
#include "recorder/internal/recording_lines.h"
#include "recorder/video_writer.h"

namespace recorder {

using nlohmann::json;

// The copy lets the job outlive the caller's array. A null pointer or a count of 0 gives an empty
// list.
std::vector<api::MonoFeature> copyFeatures(const api::MonoFeature* features, std::size_t count) {
  if (!features || count == 0) return {};
  return std::vector<api::MonoFeature>(features, features + count);
}

// Each call advances the camera's counter, so it must be made exactly once per entry and from
// within a job, where the counters are used in line order.
int FrameLines::nextEntryNumber(int cameraIndex) { return counters_.nextCameraNumber(cameraIndex); }

// Posts a line of its own that carries only the time. Callers do this before posting the frames
// line, so the drop appears ahead of the frame it concerns, and the frames counter does not move.
void FrameLines::recordDroppedFrame(double time) {
  events_.post("droppedFrame", [this, time] {
    json& line = templates_.droppedFrame;
    line["time"] = time;
    writeLine(events_.stream(), line);
  });
}

void FrameLines::recordMonoFrame(int width, int height, const std::uint8_t* data,
                                 const api::CameraParameters& parameters,
                                 quorlis::ColorFormat format, double time, double fps) {
  recordMono(width, height, false, nullptr, 0, data, time, fps, &parameters, format);
}

// Features count as wanted even when the list is null or empty, unlike in recordMonoFrame, which
// passes false. The parameters may be null here.
void FrameLines::recordFeatureFrame(int width, int height, const api::MonoFeature* features,
                                    std::size_t count, const std::uint8_t* image, double time,
                                    double fps, const api::CameraParameters* parameters,
                                    quorlis::ColorFormat imageFormat) {
  recordMono(width, height, true, features, count, image, time, fps, parameters, imageFormat);
}

void FrameLines::recordMono(int width, int height, bool featuresWanted,
                            const api::MonoFeature* features, std::size_t count,
                            const std::uint8_t* image, double time, double fps,
                            const api::CameraParameters* parameters,
                            quorlis::ColorFormat imageFormat) {
  // Features and parameters are copied before the lock is taken, so other callers are not held up
  // by it. Pixels are not copied for the job; only the video writer gets them.
  std::vector<api::MonoFeature> copied = copyFeatures(features, count);
  // Shared ownership keeps the copy alive until the job has run and makes copying the job cheap.
  // Null parameters stay null.
  std::shared_ptr<const api::CameraParameters> sharedParameters =
      parameters ? std::make_shared<const api::CameraParameters>(*parameters) : nullptr;
  std::lock_guard<std::mutex> lock(callerMutex_);
  bool recorded = false;
  // Without an image there is nothing to drop: no video write, no droppedFrame line, just a frames
  // line whose entry has format NONE. A refused image gives both lines, the second also with NONE.
  if (image) {
    recorded = videoWriter_.writeMonoFrame(width, height, image, imageFormat, fps);
    if (!recorded) recordDroppedFrame(time);
  }
  const quorlis::ColorFormat entryFormat = recorded ? imageFormat : quorlis::ColorFormat::NONE;
  events_.post("frames", [this, width, height, time, entryFormat, featuresWanted,
                          copied = std::move(copied), sharedParameters] {
    // A reference to the shared template, not a copy; two jobs running at once would mix their
    // entries.
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    json entry;
    fillCameraEntry(templates_, entry, 0, width, height, sharedParameters.get(), entryFormat,
                    featuresWanted, copied, {});
    line["frames"].push_back(std::move(entry));
    // Advanced only after the header has taken the current value, so each frames line gets its own
    // number.
    ++counters_.framesLine;
    writeLine(events_.stream(), line);
  });
}

// Takes no callerMutex_, since there is no video write whose order the line would have to match.
void FrameLines::recordMonoFeatures(int width, int height, const api::MonoFeature* features,
                                    std::size_t count, double time) {
  std::vector<api::MonoFeature> copied = copyFeatures(features, count);
  events_.post("frames", [this, width, height, time, copied = std::move(copied)] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    json entry;
    fillCameraEntry(templates_, entry, 0, width, height, nullptr, quorlis::ColorFormat::NONE, true,
                    copied, {});
    line["frames"].push_back(std::move(entry));
    ++counters_.framesLine;
    writeLine(events_.stream(), line);
  });
}

void FrameLines::recordStereoFeatureFrame(int width, int height, const api::StereoFeature* features,
                                          std::size_t count, double time) {
  std::vector<api::StereoFeature> copied;
  if (features && count > 0) copied.assign(features, features + count);
  events_.post("frames", [this, width, height, time, copied = std::move(copied)] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    // Both entries are filled from the same feature list and differ in the camera index, 0 or 1.
    // They share one line, so the counter advances once.
    for (int camera = 0; camera < 2; ++camera) {
      json entry;
      fillCameraEntry(templates_, entry, camera, width, height, nullptr, quorlis::ColorFormat::NONE,
                      true, {}, copied);
      line["frames"].push_back(std::move(entry));
    }
    ++counters_.framesLine;
    writeLine(events_.stream(), line);
  });
}

void FrameLines::recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                                   const std::uint8_t* secondData,
                                   const api::CameraParameters& firstParameters,
                                   const api::CameraParameters& secondParameters,
                                   quorlis::ColorFormat format, double time, double fps) {
  // Both parameter sets are copied because the caller's references may be gone when the job runs.
  auto parameters = std::make_shared<const std::array<api::CameraParameters, 2>>(
      std::array<api::CameraParameters, 2>{firstParameters, secondParameters});
  std::lock_guard<std::mutex> lock(callerMutex_);
  std::array<bool, 2> recorded{false, false};
  if (firstData || secondData) {
    recorded = videoWriter_.writeStereoFrames(width, height, firstData, secondData, format, fps);
    // One droppedFrame line covers the pair, whether one image or both were refused.
    if (!recorded[0] || !recorded[1]) recordDroppedFrame(time);
  }
  events_.post("frames", [this, width, height, time, format, recorded, parameters] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    for (int camera = 0; camera < 2; ++camera) {
      // The number is drawn whether or not this camera's image was recorded, so the counters of
      // both cameras advance together in this method.
      const int number = nextEntryNumber(camera);
      json entry;
      fillCameraEntry(templates_, entry, camera, width, height, &(*parameters)[camera],
                      recorded[camera] ? format : quorlis::ColorFormat::NONE, false, {}, {});
      entry["number"] = number;
      line["frames"].push_back(std::move(entry));
    }
    ++counters_.framesLine;
    writeLine(events_.stream(), line);
  });
}

// Runs inside a job and writes one complete line: the depth entry first, then the entries of the
// images that belong to it. Advances the line counter itself, so callers must not.
void FrameLines::writeDepthFrameLine(double time, const DepthFrameLine& frame) {
  json& line = templates_.framesLine;
  const int lineNumber = counters_.framesLine;
  setFramesLineHeader(line, lineNumber, time);
  // Works on a copy of the template, so the optional depthWidth and depthHeight of one frame do
  // not carry over to the next.
  json depth = templates_.depthEntry;
  depth["cameraInd"] = frame.firstCamera;
  depth["type"] = "depth";
  // A depth size is present only for frames from recordFeatureDepthFrameSized. Without one, the
  // depth map has the size of the images and is marked as aligned.
  const bool sized = frame.depthWidth > 0 || frame.depthHeight > 0;
  if (sized) {
    depth["depthWidth"] = frame.depthWidth;
    depth["depthHeight"] = frame.depthHeight;
  }
  depth["width"] = frame.width;
  depth["height"] = frame.height;
  depth["hasDepth"] = frame.hasDepth;
  // A depth map that was given but not recorded keeps its format name and is marked through the
  // missing bitmap instead; "none" means that no depth was given.
  depth["colorFormat"] = frame.hasDepth ? entryColorFormatName(frame.depthFormat) : "none";
  setMissingBitmap(depth, !frame.depthRecorded);
  depth["depthScale"] = frame.depthScale;
  depth["aligned"] = !sized;
  json features = json::array();
  for (const api::MonoFeature& f : frame.features) features.push_back(featureJson(f.id, f.x, f.y));
  depth["features"] = std::move(features);
  // The depth entry is numbered with the line, while the image entries below draw from their
  // cameras' own counters.
  depth["number"] = lineNumber;
  line["frames"].push_back(std::move(depth));
  // With imageFormat NONE the line holds the depth entry alone. Otherwise each flag in
  // imagesRecorded yields an entry, and a false one still gets its number but format NONE.
  if (frame.imageFormat != quorlis::ColorFormat::NONE) {
    for (std::size_t i = 0; i < frame.imagesRecorded.size(); ++i) {
      // Images follow their depth camera: with firstCamera 3, the flags at 0 and 1 belong to
      // cameras 4 and 5.
      const int camera = frame.firstCamera + 1 + static_cast<int>(i);
      const int number = nextEntryNumber(camera);
      json entry;
      fillCameraEntry(templates_, entry, camera, frame.width, frame.height, nullptr,
                      frame.imagesRecorded[i] ? frame.imageFormat : quorlis::ColorFormat::NONE,
                      false, {}, {});
      entry["number"] = number;
      line["frames"].push_back(std::move(entry));
    }
  }
  ++counters_.framesLine;
  writeLine(events_.stream(), line);
}

// Gathers what is known before the video write. The caller must still set depthRecorded and
// imagesRecorded from the writer's flags, and the depth size where it differs. Of the depth map
// only its presence is kept, so the job never touches the caller's pixels.
FrameLines::DepthFrameLine FrameLines::depthFrameLine(int firstCamera, int width, int height,
                                                      const api::MonoFeature* features,
                                                      std::size_t count, const std::uint8_t* depth,
                                                      quorlis::ColorFormat depthFormat,
                                                      double depthScale,
                                                      quorlis::ColorFormat imageFormat) {
  DepthFrameLine frame;
  frame.firstCamera = firstCamera;
  frame.width = width;
  frame.height = height;
  frame.hasDepth = depth != nullptr;
  frame.depthFormat = depthFormat;
  frame.depthScale = depthScale;
  frame.features = copyFeatures(features, count);
  frame.imageFormat = imageFormat;
  return frame;
}

void FrameLines::recordFeatureDepthFrame(int width, int height, const api::MonoFeature* features,
                                         std::size_t count, const std::uint8_t* depth, double time,
                                         double depthScale, double fps,
                                         quorlis::ColorFormat depthFormat,
                                         const std::uint8_t* firstImage,
                                         const std::uint8_t* secondImage,
                                         quorlis::ColorFormat imageFormat) {
  DepthFrameLine frame = depthFrameLine(0, width, height, features, count, depth, depthFormat,
                                        depthScale, imageFormat);
  std::lock_guard<std::mutex> lock(callerMutex_);
  // The image size is passed a second time as the depth size. The flags come back as depth, first
  // image, second image.
  const std::array<bool, 3> recorded = videoWriter_.writeDepthStereoFrames(
      width, height, width, height, depth, fps, depthFormat, firstImage, secondImage, imageFormat);
  if (!recorded[0] || !recorded[1] || !recorded[2]) recordDroppedFrame(time);
  frame.depthRecorded = recorded[0];
  // Two flags make the job write entries for cameras 1 and 2.
  frame.imagesRecorded = {recorded[1], recorded[2]};
  events_.post("frames",
               [this, time, frame = std::move(frame)] { writeDepthFrameLine(time, frame); });
}

void FrameLines::recordFeatureDepthFrameSized(
    int width, int height, const api::MonoFeature* features, std::size_t count, int depthWidth,
    double time, double depthScale, double fps, int depthHeight, const std::uint8_t* depth,
    quorlis::ColorFormat depthFormat, const std::uint8_t* image, quorlis::ColorFormat imageFormat) {
  DepthFrameLine frame = depthFrameLine(0, width, height, features, count, depth, depthFormat,
                                        depthScale, imageFormat);
  frame.depthWidth = depthWidth;
  frame.depthHeight = depthHeight;
  std::lock_guard<std::mutex> lock(callerMutex_);
  const std::array<bool, 3> recorded = videoWriter_.writeDepthStereoFrames(
      width, height, depthWidth, depthHeight, depth, fps, depthFormat, image, nullptr, imageFormat);
  if (!recorded[0] || !recorded[1] || !recorded[2]) recordDroppedFrame(time);
  frame.depthRecorded = recorded[0];
  // A single flag, as there is no second image here: the job writes an image entry for camera 1
  // only.
  frame.imagesRecorded = {recorded[1]};
  events_.post("frames",
               [this, time, frame = std::move(frame)] { writeDepthFrameLine(time, frame); });
}

// Records two depth cameras with a stereo pair each as two groups of three cameras: 0 to 2 and 3
// to 5. The video write is one call, but each group becomes a line of its own.
void FrameLines::recordDualDepthStereoFrames(
    int width, int height, const api::MonoFeature* features0, std::size_t count0,
    const api::MonoFeature* features1, std::size_t count1, const std::uint8_t* depth0,
    const std::uint8_t* depth1, double time, double depthScale, double fps,
    quorlis::ColorFormat depthFormat, const std::uint8_t* left0, const std::uint8_t* right0,
    const std::uint8_t* left1, const std::uint8_t* right1, quorlis::ColorFormat imageFormat) {
  std::array<DepthFrameLine, 2> groups;
  const std::uint8_t* depths[2] = {depth0, depth1};
  const api::MonoFeature* features[2] = {features0, features1};
  const std::size_t counts[2] = {count0, count1};
  for (int g = 0; g < 2; ++g) {
    // The group's first camera is its depth camera: 0 for group 0 and 3 for group 1.
    groups[g] = depthFrameLine(3 * g, width, height, features[g], counts[g], depths[g], depthFormat,
                               depthScale, imageFormat);
  }
  std::lock_guard<std::mutex> lock(callerMutex_);
  const std::array<bool, 6> recorded = videoWriter_.writeDualDepthStereoFrames(
      width, height, width, height, depth0, fps, depth1, depthFormat, left0, right0, left1, right1,
      imageFormat);
  for (bool flag : recorded) {
    if (!flag) {
      recordDroppedFrame(time);
      // One droppedFrame line is enough for the whole call, however many of the six images were
      // refused.
      break;
    }
  }
  for (int g = 0; g < 2; ++g) {
    // The flags are ordered depth, left, right within each group, so group 1 reads depth from
    // index 3 and its images from 4 and 5.
    groups[g].depthRecorded = recorded[3 * g];
    groups[g].imagesRecorded = {recorded[3 * g + 1], recorded[3 * g + 2]};
  }
  // Posting both lines as one job keeps other lines from coming between them. They have the same
  // time but successive line numbers.
  events_.post("frames", [this, time, groups = std::move(groups)] {
    writeDepthFrameLine(time, groups[0]);
    writeDepthFrameLine(time, groups[1]);
  });
}

// Writes one line with the colour image as camera 0 and the depth map as camera 1. The job
// captures only plain values, so nothing has to be copied before the lock.
void FrameLines::recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                 const std::uint8_t* color, double time, double depthScale,
                                 double fps, const std::uint8_t* depth,
                                 quorlis::ColorFormat colorFormat, quorlis::ColorFormat depthFormat,
                                 bool aligned) {
  std::lock_guard<std::mutex> lock(callerMutex_);
  // Flags: depth, colour.
  const std::array<bool, 2> recorded =
      videoWriter_.writeRgbdFrames(colorWidth, colorHeight, depthWidth, depthHeight, color, fps,
                                   depth, colorFormat, depthFormat);
  if (!recorded[0] || !recorded[1]) recordDroppedFrame(time);
  events_.post("frames", [this, colorWidth, colorHeight, depthWidth, depthHeight, time, depthScale,
                          colorFormat, depthFormat, aligned, recorded] {
    json& line = templates_.framesLine;
    const int lineNumber = counters_.framesLine;
    setFramesLineHeader(line, lineNumber, time);
    json colorEntry = templates_.cameraEntry;
    colorEntry["cameraInd"] = 0;
    colorEntry["type"] = "depth";
    colorEntry["width"] = colorWidth;
    colorEntry["height"] = colorHeight;
    colorEntry["colorFormat"] = entryColorFormatName(colorFormat);
    // The writer's flags are in the opposite order to the entries: index 1 is colour, index 0
    // depth. An image that was not recorded keeps its format name here and is marked only by the
    // missing bitmap.
    setMissingBitmap(colorEntry, !recorded[1]);
    json depthEntry = templates_.depthEntry;
    depthEntry["cameraInd"] = 1;
    depthEntry["type"] = "depth";
    depthEntry["width"] = depthWidth;
    depthEntry["height"] = depthHeight;
    depthEntry["hasDepth"] = true;
    depthEntry["colorFormat"] = entryColorFormatName(depthFormat);
    depthEntry["depthScale"] = depthScale;
    depthEntry["aligned"] = aligned;
    // As in the other depth lines, the depth entry is numbered with the line; the cameras' own
    // counters are not advanced here.
    depthEntry["number"] = lineNumber;
    setMissingBitmap(depthEntry, !recorded[0]);
    line["frames"].push_back(std::move(colorEntry));
    line["frames"].push_back(std::move(depthEntry));
    ++counters_.framesLine;
    writeLine(events_.stream(), line);
  });
}

}  // namespace recorder
