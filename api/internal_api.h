#ifndef QUORLIS_API_INTERNAL_API_H
#define QUORLIS_API_INTERNAL_API_H

namespace api {

// The engine behind the public API. Its nested types are the implementations of the public
// camera and output types; each is defined in its own header (camera_impl.h, output.h).
class InternalAPI {
 public:
  class CameraImpl;
  class ScaledCamera;
  class Output;
};

}  // namespace api

#endif
