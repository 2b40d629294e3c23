#ifndef QUORLIS_REPLAY_INPUT_INPUT_FILTER_H
#define QUORLIS_REPLAY_INPUT_INPUT_FILTER_H

#include <string>

#include "replay/input/input_data.h"

namespace odometry {

// One element of the replay's input chain: pulls records from its upstream, may change, empty or
// drop them, and hands them on.
class InputFilter {
 public:
  // Fills `data` with the next record of the stream; false when the stream has ended.
  virtual bool read(InputData& data) = 0;
  // Restarts the stream from its beginning. Filters do nothing here; the recording reader reopens
  // its file.
  virtual void rewind() = 0;
  virtual ~InputFilter() = default;
};

// The source of the input chain, with what the replay's camera setup needs of the recording.
class InputI : public InputFilter {
 public:
  // The camera's video file, or the folder of its PNG image sequence with `isImageFolder` set, or
  // an empty text when the recording holds nothing for it.
  virtual std::string findVideoFile(int cameraIndex, bool& isImageFolder) const = 0;
  // The path of data.jsonl in the recording folder.
  virtual std::string dataFilePath() const = 0;
  // Cameras 0, 1, ... up to the first for which findVideoFile finds nothing, counted at creation.
  virtual int cameraCount() const = 0;
  // An estimate of the recording's frame rate from the frames lines of data.jsonl; false (with
  // `fps` -1) when there are too few of them.
  virtual bool estimateFrameRate(double& fps) const = 0;
};

}  // namespace odometry

#endif
