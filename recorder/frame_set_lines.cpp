/*
 * Records sets of camera frames taken at one time: the images go to video outputs and one JSON
 * line per set goes to the event file. The work is split between two threads. The calling thread,
 * under the caller lock, hands each image to an encoded output or the video writer, copies
 * features and keypoints, and queues a job. The event-file worker later runs that job, which
 * numbers the line, writes the descriptor files it refers to and then the line itself. Encoded
 * outputs open at a camera's first encoded frame and stay open until they are closed explicitly.
 */
#include "recorder/internal/frame_set_lines.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "recorder/internal/event_file.h"
#include "recorder/internal/folder_files.h"
#include "recorder/internal/frame_lines.h"
#include "recorder/internal/recording_lines.h"
#include "recorder/video_metadata_writer.h"
#include "util/errors.h"
#include "util/process.h"

namespace recorder {
namespace {

using nlohmann::json;

// A descriptor record of a frame set's FREAK file: 64 descriptor bytes, x, y and the keypoint's
// third value (32-bit floats, little-endian), the low bytes of its two integer fields.
constexpr std::size_t kFreakDescriptorBytes = 64;
// 64 descriptor bytes + 3 floats of 4 bytes + 2 single bytes = 78; it must match what freakRecords
// appends per keypoint.
constexpr std::size_t kFreakRecordBytes = 78;

void appendFloat(std::vector<std::uint8_t>& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::vector<std::uint8_t> freakRecords(const api::InputFrame& frame) {
  std::vector<std::uint8_t> records;
  // The type tag is what makes the cast below valid, so it is tested first. Frames with other
  // extra data, or none, give an empty vector and later no descriptor file.
  if (!frame.extraData || frame.extraDataType != api::kExtraDataFreakKeypoints) return records;
  const auto* extra = static_cast<const api::InputExtraData*>(frame.extraData);
  if (!extra->entries || extra->count == 0) return records;
  const auto* keypoints = static_cast<const api::InputFreakKeypoint*>(extra->entries);
  records.reserve(extra->count * kFreakRecordBytes);
  for (std::size_t i = 0; i < extra->count; ++i) {
    const api::InputFreakKeypoint& k = keypoints[i];
    records.insert(records.end(), k.descriptor, k.descriptor + kFreakDescriptorBytes);
    appendFloat(records, k.x);
    appendFloat(records, k.y);
    appendFloat(records, k.value);
    // Only the low byte survives: 300 (0x12C) is stored as 44 (0x2C).
    records.push_back(static_cast<std::uint8_t>(k.unused & 0xff));
    records.push_back(static_cast<std::uint8_t>(k.size & 0xff));
  }
  return records;
}

}  // namespace

FrameSetLines::FrameSetLines(EventFile& events, LineTemplates& templates, FrameCounters& counters,
                             VideoWriter& videoWriter, std::mutex& callerMutex,
                             FrameLines& frameLines, FolderFiles& files,
                             const VideoSettings& videoSettings)
    : events_(events),
      templates_(templates),
      counters_(counters),
      videoWriter_(videoWriter),
      callerMutex_(callerMutex),
      frameLines_(frameLines),
      files_(files),
      videoSettings_(videoSettings) {}

FrameSetLines::~FrameSetLines() = default;

// The map is ordered by camera index, so resetting entry by entry fixes the closing order. An
// encoded frame arriving afterwards would open its output anew under the same path, so call this
// after the last frame set.
void FrameSetLines::closeEncodedOutputs() {
  for (auto& entry : encodedOutputs_) entry.second.reset();
  encodedOutputs_.clear();
}

// The caller holds callerMutex_, which guards encodedOutputs_. The size check comes before the
// lookup, so an empty frame never creates an output.
bool FrameSetLines::writeEncodedFrame(std::size_t index, const api::InputFrame& frame, double fps) {
  if (frame.dataSize == 0) {
    std::fputs("Quorlis WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n",
               stderr);
    return false;
  }
  auto found = encodedOutputs_.find(index);
  if (found == encodedOutputs_.end()) {
    auto output = std::make_unique<EncodedVideoOutput>();
    const std::string stem = files_.folder() + "/data";
    const auto stream = static_cast<std::int32_t>(index);
    output->transportStreamPath = videoFileName(stem, stream, "ts");
    output->rawPath = videoFileName(stem, stream, "h264");
    // Decided once per camera, when its output is created; later frames follow the choice kept
    // there. The frame rate and size given to ffmpeg are likewise those of the camera's first
    // encoded frame.
    if (util::isCommandAvailable("ffmpeg")) {
      FfmpegRecordingPipe::Options options;
      options.fps = static_cast<float>(fps);
      options.width = frame.width;
      options.height = frame.height;
      // Encoded data has no pixel rows; it is sent as blocks of dataSize bytes through writeData.
      options.rowStride = 0;
      options.bytesPerPixel = 0;
      options.inputFormat = "h264";
      options.container = "mpegts";
      options.outputPath = output->transportStreamPath;
      options.previewEveryNthFrame = videoSettings_.previewInterval;
      options.previewScale = videoSettings_.previewScale;
      options.verbose = videoSettings_.verbose;
      options.useWriteBuffer = videoSettings_.useWriteBuffer;
      options.writeBufferBytes = videoSettings_.writeBufferBytes;
      options.dropOnOverflow = videoSettings_.dropOnOverflow;
      // A pipe that cannot start throws before the output is kept: the next frame tries again.
      output->pipe = FfmpegRecordingPipe::create(options);
    } else {
      // Truncated at first open, like every other file of the folder.
      output->rawFile.open(output->rawPath, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!output->rawFile.is_open()) {
        std::fprintf(stderr, "Quorlis WARN: Error opening file, cannot record video: %s\n",
                     output->rawPath.c_str());
      }
    }
    // An output whose raw file did not open is kept too, so opening is not retried and each later
    // frame of that camera ends in the warning below.
    found = encodedOutputs_.emplace(index, std::move(output)).first;
  }
  EncodedVideoOutput& output = *found->second;
  if (output.pipe) {
    output.pipe->writeData(frame.data, frame.dataSize);
    return true;
  }
  if (output.rawFile.is_open()) {
    output.rawFile.write(reinterpret_cast<const char*>(frame.data),
                         static_cast<std::streamsize>(frame.dataSize));
    return true;
  }
  std::fprintf(stderr, "Quorlis WARN: File is not open for writing: %s\n", output.rawPath.c_str());
  return false;
}

void FrameSetLines::recordEncodedFrames(const api::InputFrameSet* frameSet, double fps) {
  std::vector<FrameSetEntry> entries(frameSet->frameCount);
  // Held until the job is queued, so that frames lines follow the order in which images entered
  // the streams. The mutex is not recursive: nothing called from here may lock it again.
  std::lock_guard<std::mutex> lock(callerMutex_);
  for (std::size_t i = 0; i < frameSet->frameCount; ++i) {
    const api::InputFrame& frame = frameSet->frames[i];
    FrameSetEntry& entry = entries[i];
    entry.frame = frame;
    // A frame without data is marked as not recorded but gets no droppedFrame line; that line is
    // for images an output refused.
    if (!frame.data) {
      entry.recorded = false;
      continue;
    }
    bool written;
    if (frame.colorFormat == quorlis::ColorFormat::ENCODED) {
      written = writeEncodedFrame(i, frame, fps);
    } else {
      written = videoWriter_.writeFrame(frame.width, frame.height, frame.data, frame.colorFormat,
                                        frame.isDepth, fps, static_cast<int>(i), frame.stride);
    }
    if (!written) {
      entry.recorded = false;
      frameLines_.recordDroppedFrame(frameSet->time);
    }
  }
  // Runs for frames without a recorded image as well, so their features and descriptors still
  // reach the line. The copies must be made before the pointers are cleared.
  for (FrameSetEntry& entry : entries) {
    entry.features = copyFeatures(entry.frame.features, entry.frame.featureCount);
    entry.descriptors = freakRecords(entry.frame);
    // The job keeps copies only: the caller's pointers end with the call.
    entry.frame.data = nullptr;
    entry.frame.features = nullptr;
    entry.frame.extraData = nullptr;
  }
  const double time = frameSet->time;
  // The job runs later on the worker and captures this, so this object must outlive the queued
  // jobs.
  events_.post("frames",
               [this, time, entries = std::move(entries)] { writeFrameSetLine(time, entries); });
}

void FrameSetLines::writeFrameSetLine(double time, const std::vector<FrameSetEntry>& entries) {
  json& line = templates_.framesLine;
  // Read and advanced on the worker only, hence without a lock. The same number names the
  // descriptor files, which ties them to their line.
  const int lineNumber = counters_.framesLine;
  setFramesLineHeader(line, lineNumber, time);
  bool anyMissing = false;
  // One missing image puts the flag on every entry of the set: with the second of three missing,
  // the entries carry false, true, false. A complete set carries no flag.
  for (const FrameSetEntry& entry : entries) anyMissing = anyMissing || !entry.recorded;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FrameSetEntry& source = entries[i];
    const api::InputFrame& frame = source.frame;
    json entry = templates_.cameraEntry;
    entry["cameraInd"] = i;
    entry["width"] = frame.width;
    entry["height"] = frame.height;
    if (frame.isDepth) entry["hasDepth"] = true;
    // Optional values are left out at their neutral setting: a scale of exactly 1, and an exposure
    // time or gain that is not above zero.
    if (frame.depthScale != 1.0f) entry["depthScale"] = static_cast<double>(frame.depthScale);
    if (anyMissing) entry["missingBitmap"] = !source.recorded;
    if (frame.exposureTime > 0) {
      entry["exposureTimeSeconds"] = static_cast<double>(frame.exposureTime);
    }
    if (frame.gain > 0) entry["gain"] = static_cast<double>(frame.gain);
    if (!source.features.empty()) {
      json features = json::array();
      for (const api::MonoFeature& f : source.features) {
        features.push_back(featureJson(f.id, f.x, f.y));
      }
      entry["features"] = std::move(features);
    }
    if (!source.descriptors.empty()) {
      const std::string fileName =
          util::formatMessage("%08zu.bin", static_cast<std::size_t>(lineNumber));
      const std::string subfolder = util::formatMessage("freak%zu", i + 1);
      entry["descriptorPath"] = subfolder + "/" + fileName;
      files_.writeBinary(subfolder, fileName, source.descriptors);
    }
    line["frames"].push_back(std::move(entry));
  }
  // Advanced only after all entries are built; if an exception ends the job earlier, the next line
  // takes the same number.
  ++counters_.framesLine;
  writeLine(events_.stream(), line);
}

}  // namespace recorder
