#ifndef QUORLIS_RECORDER_SESSION_RECORDER_H
#define QUORLIS_RECORDER_SESSION_RECORDER_H

#include <memory>
#include <string>

#include "api/session_recorder.h"

namespace recorder {

// The recorder of a session: makes the folder (with its parents), truncates the event file
// `fileName` in it and writes its first line. Images go to the video writer of the recorder*
// parameters, usage samples come every systemMetricsRecordIntervalSeconds of gyroscope time.
// Programs that link the `quorlis` library have it installed behind Recorder::create.
// Throws std::runtime_error "Quorlis error: Cannot record into `<folder>`: ..." when the folder
// is not one and cannot be made, or when the event file cannot be opened in it.
std::unique_ptr<Recorder> createSessionRecorder(const std::string& folder,
                                                const odometry::Parameters& parameters,
                                                const std::string& fileName);

}  // namespace recorder

#endif
