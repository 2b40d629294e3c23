/*
 * Distributes the images of mono, stereo, RGB-D and depth-stereo calls over numbered video
 * streams. The public write methods build a StreamImage for each image and pass it to writeImage,
 * directly or through writeDepth, writePair or writeFrame. writeImage opens a stream at its first
 * image, keeps that image's layout in firstImages_ and refuses later images that differ from it.
 * The returned flags report refusals as false, while an image skipped by the depth-only rule
 * counts as true.
 */
#include <cstdio>

#include "recorder/internal/video_writers.h"

namespace recorder {
namespace {

using quorlis::ColorFormat;

// Compares only what sets the size and arrangement of the bytes. A changed frame rate or depth
// flag does not make an image refused.
bool sameLayout(const StreamImage& a, const StreamImage& b) {
  return a.width == b.width && a.height == b.height && a.format == b.format &&
         a.rowStride == b.rowStride;
}

}  // namespace

std::string StreamVideoWriter::streamPath(const std::string& folder, int stream,
                                          const std::string& extension) {
  return videoFileName(folder + "/data", stream, extension);
}

// The order of the checks matters: the depth-only rule comes before opening, so a skipped image
// never creates a stream, and the layout is compared before any data is passed on.
StreamVideoWriter::Outcome StreamVideoWriter::writeImage(int stream, StreamImage image,
                                                         const std::uint8_t* data) {
  // `image` is a copy, so this changes only the local value. With the stride cleared, two images
  // that differ only in stride count as the same layout.
  if (!rules_.keepsRowStride) image.rowStride = 0;
  auto first = firstImages_.find(stream);
  const bool open = first != firstImages_.end();
  // On a stream that is not open yet, depth-only mode skips every image that is not depth. On an
  // open one the skip also needs depthOnlySkipsOpenStreams; without it the image goes on to the
  // layout check.
  if (rules_.depthOnly && !image.isDepth && (!open || rules_.depthOnlySkipsOpenStreams)) {
    return Outcome::Skipped;
  }
  if (!open) {
    openStream(stream, image);
    // Registered only after openStream returns, so if that throws, the stream does not count as
    // open and the next image tries again.
    first = firstImages_.emplace(stream, image).first;
  } else if (!sameLayout(first->second, image)) {
    // The stream would read its first image's byte count from this one: past its end when it is
    // smaller.
    const StreamImage& expected = first->second;
    std::fprintf(stderr,
                 "Quorlis WARN: recorder stream %d takes %dx%d images of format %d with row "
                 "stride %d; an image of %dx%d, format %d, row stride %d is not recorded\n",
                 stream, expected.width, expected.height, static_cast<int>(expected.format),
                 expected.rowStride, image.width, image.height, static_cast<int>(image.format),
                 image.rowStride);
    // The stream stays open with its first layout, so later images that match it are still
    // accepted.
    return Outcome::Refused;
  }
  // Asked even for the image that has just opened the stream. A refusal here leaves the stream
  // registered in firstImages_.
  if (refusesImages()) return Outcome::Refused;
  writeToStream(stream, data);
  return Outcome::Written;
}

// A missing depth image is no failure: it returns true and opens no stream.
bool StreamVideoWriter::writeDepth(int stream, const StreamImage& image,
                                   const std::uint8_t* data) {
  return !data || writeImage(stream, image, data) != Outcome::Refused;
}

// The left image goes to `leftStream` and the right one to the number after it. The flags are in
// left, right order.
std::array<bool, 2> StreamVideoWriter::writePair(int leftStream, int width, int height,
                                                 const std::uint8_t* left,
                                                 const std::uint8_t* right, ColorFormat format,
                                                 double fps) {
  // Without a color format nothing is written and both images count as accepted.
  if (format == ColorFormat::NONE) return {true, true};
  // Without its left image the right one is not written either, so the two streams keep the
  // same frames.
  if (!left) return {false, true};
  const StreamImage image{width, height, format, false, fps, 0};
  const Outcome leftOutcome = writeImage(leftStream, image, left);
  // The right image has the same format and is not depth either, so it is left out along with the
  // left one.
  if (leftOutcome == Outcome::Skipped) return {true, true};
  // A refused left image does not stop the right one from being tried. A missing right image
  // counts as accepted.
  const bool rightFlag = !right || writeImage(leftStream + 1, image, right) != Outcome::Refused;
  return {leftOutcome != Outcome::Refused, rightFlag};
}

bool StreamVideoWriter::writeFrame(int width, int height, const std::uint8_t* data,
                                   ColorFormat format, bool isDepth, double fps, int streamIndex,
                                   int rowStride) {
  // A null image is reported as false here, unlike in writeDepth, where it counts as accepted.
  // This is also the one entry point that takes a row stride from its caller; the others pass 0.
  if (!data) return false;
  return writeImage(streamIndex, {width, height, format, isDepth, fps, rowStride}, data) !=
         Outcome::Refused;
}

bool StreamVideoWriter::writeMonoFrame(int width, int height, const std::uint8_t* data,
                                       ColorFormat format, double fps) {
  return writeFrame(width, height, data, format, false, fps, 0, 0);
}

std::array<bool, 2> StreamVideoWriter::writeStereoFrames(int width, int height,
                                                         const std::uint8_t* data0,
                                                         const std::uint8_t* data1,
                                                         ColorFormat format, double fps) {
  // Each image is handled on its own, unlike in writePair: with data0 null and data1 accepted the
  // result is {false, true}, and stream 1 gains a frame that stream 0 lacks.
  const bool first = writeFrame(width, height, data0, format, false, fps, 0, 0);
  const bool second = writeFrame(width, height, data1, format, false, fps, 1, 0);
  return {first, second};
}

// Marks the image as depth, so the depth-only rule does not skip it.
bool StreamVideoWriter::writeDepthFrame(int width, int height, const std::uint8_t* data,
                                        ColorFormat depthFormat, int streamIndex, double fps) {
  return writeFrame(width, height, data, depthFormat, true, fps, streamIndex, 0);
}

std::array<bool, 3> StreamVideoWriter::writeDepthStereoFrames(
    int width, int height, int depthWidth, int depthHeight, const std::uint8_t* depthData,
    double fps, ColorFormat depthFormat, const std::uint8_t* leftData,
    const std::uint8_t* rightData, ColorFormat format) {
  // Depth takes stream 0 and the pair streams 1 and 2, so each flag's place in the result is its
  // stream number.
  const bool depth =
      writeDepth(0, {depthWidth, depthHeight, depthFormat, true, fps, 0}, depthData);
  const std::array<bool, 2> pair = writePair(1, width, height, leftData, rightData, format, fps);
  return {depth, pair[0], pair[1]};
}

std::array<bool, 2> StreamVideoWriter::writeRgbdFrames(int colorWidth, int colorHeight,
                                                       int depthWidth, int depthHeight,
                                                       const std::uint8_t* colorData, double fps,
                                                       const std::uint8_t* depthData,
                                                       ColorFormat colorFormat,
                                                       ColorFormat depthFormat) {
  // Color and depth are written only together, so a missing half drops the other one too, and both
  // flags stay true.
  if (!colorData || !depthData) return {true, true};
  // Depth is written first but has stream 1; color has stream 0, and the flags come back as depth,
  // then color.
  const Outcome depth =
      writeImage(1, {depthWidth, depthHeight, depthFormat, true, fps, 0}, depthData);
  const Outcome color =
      writeImage(0, {colorWidth, colorHeight, colorFormat, false, fps, 0}, colorData);
  return {depth != Outcome::Refused, color != Outcome::Refused};
}

std::array<bool, 6> StreamVideoWriter::writeDualDepthStereoFrames(
    int width, int height, int depthWidth, int depthHeight, const std::uint8_t* depthData0,
    double fps, const std::uint8_t* depthData1, ColorFormat depthFormat,
    const std::uint8_t* left0, const std::uint8_t* right0, const std::uint8_t* left1,
    const std::uint8_t* right1, ColorFormat format) {
  // Both depth images share one description, so they must have the same size and format. The first
  // set uses streams 0 to 2 and the second 3 to 5, matching the order of the flags. A missing
  // left0 leaves streams 1 and 2 without a frame, while the second set is still written.
  const StreamImage depthImage{depthWidth, depthHeight, depthFormat, true, fps, 0};
  const bool depth0 = writeDepth(0, depthImage, depthData0);
  const std::array<bool, 2> pair0 = writePair(1, width, height, left0, right0, format, fps);
  const bool depth1 = writeDepth(3, depthImage, depthData1);
  const std::array<bool, 2> pair1 = writePair(4, width, height, left1, right1, format, fps);
  return {depth0, pair0[0], pair0[1], depth1, pair1[0], pair1[1]};
}

}  // namespace recorder
