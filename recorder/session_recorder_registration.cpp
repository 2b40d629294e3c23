// Installs the session recorder behind recorder::Recorder::create when the program starts. The
// `quorlis` library asks the linker for the symbol below, so that every program linking it keeps
// this object although nothing calls into it.

#include "recorder/session_recorder.h"

extern "C" {
extern const int quorlisSessionRecorderRegistration;
const int quorlisSessionRecorderRegistration = [] {
  recorder::Recorder::setFactory(&recorder::createSessionRecorder);
  return 1;
}();
}
