#ifndef QUORLIS_RECORDER_INTERNAL_FRAME_SET_LINES_H
#define QUORLIS_RECORDER_INTERNAL_FRAME_SET_LINES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorlis/frame_inputs.h"
#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_writer.h"

namespace recorder {

class EventFile;
class FolderFiles;
class FrameLines;
struct FrameCounters;
struct LineTemplates;

// One camera's stream of encoded H.264 frames: copied into an MPEG transport stream by ffmpeg,
// or, without ffmpeg, appended as it is to a raw .h264 file.
struct EncodedVideoOutput {
  std::ofstream rawFile;
  std::string rawPath;
  std::string transportStreamPath;
  std::unique_ptr<FfmpegRecordingPipe> pipe;
};

// The frame sets of a recording and their frames lines (numbered with the other frames lines):
// encoded frames go to their camera's EncodedVideoOutput, the others to the video writer, under
// the caller lock; a frame's FREAK keypoints go to a descriptor file of the frames line.
class FrameSetLines {
 public:
  // Everything given must outlive this; `frameLines` records the dropped frames.
  FrameSetLines(EventFile& events, LineTemplates& templates, FrameCounters& counters,
                VideoWriter& videoWriter, std::mutex& callerMutex, FrameLines& frameLines,
                FolderFiles& files, const VideoSettings& videoSettings);
  ~FrameSetLines();

  void recordEncodedFrames(const api::InputFrameSet* frameSet, double fps);
  // In camera order: pipes finish their files, raw files close. Under the caller lock.
  void closeEncodedOutputs();

 private:
  // One frame of a frame set, as its frames-line entry needs it.
  struct FrameSetEntry {
    api::InputFrame frame;
    bool recorded = true;
    std::vector<api::MonoFeature> features;
    std::vector<std::uint8_t> descriptors;  // packed 78-byte records
  };

  void writeFrameSetLine(double time, const std::vector<FrameSetEntry>& entries);
  // Writes one encoded frame of camera `index` to its output; false when it was not recorded.
  bool writeEncodedFrame(std::size_t index, const api::InputFrame& frame, double fps);

  EventFile& events_;
  LineTemplates& templates_;
  FrameCounters& counters_;
  VideoWriter& videoWriter_;
  std::mutex& callerMutex_;
  FrameLines& frameLines_;
  FolderFiles& files_;
  const VideoSettings& videoSettings_;
  std::map<std::size_t, std::unique_ptr<EncodedVideoOutput>> encodedOutputs_;
};

}  // namespace recorder

#endif
