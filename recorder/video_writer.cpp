#include "recorder/video_writer.h"

#include "parameters/parameters.h"
#include "recorder/internal/video_writers.h"

namespace recorder {

VideoSettings videoSettings(const odometry::Parameters& parameters) {
  const odometry::OdometryParameters& p = parameters.odometry;
  VideoSettings settings;
  settings.colorCodec = p.recorderColorCodec;
  settings.depthCodec = p.recorderLosslessCodec;
  settings.container = p.recorderContainer;
  settings.outputPixelFormat = p.recorderPixelFormat;
  settings.previewInterval = p.recorderPreviewInterval;
  settings.previewScale = p.recorderPreviewScale;
  settings.verbose = p.recorderFfmpegVerbose;
  settings.useWriteBuffer = p.recorderWriteBuffer;
  settings.writeBufferBytes = static_cast<std::uint64_t>(p.recorderWriteBufferMiB) * 1048576;
  settings.dropOnOverflow = p.recorderDropOnOverflow;
  settings.maxBufferFill = p.recorderBufferFullThreshold;
  return settings;
}

std::unique_ptr<VideoWriter> createVideoWriter(const std::string& folder,
                                               const VideoSettings& settings, bool rawFiles,
                                               bool depthOnly) {
  if (rawFiles) return std::make_unique<RawVideoWriter>(folder, depthOnly);
  return std::make_unique<BufferedVideoWriter>(folder, settings, depthOnly);
}

}  // namespace recorder
