#ifndef QUORLIS_SLAM_OUTPUTS_MAPPER_OUTPUT_BUILDER_H
#define QUORLIS_SLAM_OUTPUTS_MAPPER_OUTPUT_BUILDER_H

#include <functional>
#include <memory>

namespace odometry {
class MapperOutputSink;
}

namespace quorlis {
namespace mapping {
class MapperOutput;
}
}  // namespace quorlis

namespace slam {
class SlamMap;
struct KeyFrame;
}  // namespace slam

namespace tracker {
class FrameSet;
}

namespace mapping {

struct MeshData;

// The application's view of the SLAM map: one mapping key frame (frames with cameras, poses,
// velocities, images, sparse features and markers, and the point cloud) per SLAM key frame, the
// positions of the map points they observe and the latest mesh. Each publication hands a fresh
// mapper output, which shares images, cameras and point clouds but nothing mutable, to the direct
// callback and then to the output processor, reporting the key frames and map points changed
// since the previous one.
//
// All operations run on the SLAM thread. The builder drops its own references to the images of a
// publication's new key frames once the processor has delivered or discarded that output (the
// outputs keep theirs); the processor's completion only queues that release, and the builder's
// next operation applies it on the SLAM thread before it reads any frame.
class MapperOutputBuilder {
 public:
  using Callback = std::function<void(std::shared_ptr<const quorlis::mapping::MapperOutput>)>;

  // `sink` must outlive the builder; `callback` may be empty. The first frame set fixes the
  // transforms of the cameras into the primary (first selected) camera.
  static std::unique_ptr<MapperOutputBuilder> create(odometry::MapperOutputSink& sink,
                                                     Callback callback,
                                                     const tracker::FrameSet& firstFrameSet);

  // Builds the mapping key frame of a key frame just added to `map`, with the frame set it was
  // made from, replacing an earlier one of the same id. Throws std::runtime_error ("no depth
  // frame available", or a missing second camera) and then stores nothing.
  virtual void addKeyFrame(const slam::SlamMap& map, const slam::KeyFrame& keyFrame,
                           const tracker::FrameSet& frameSet) = 0;
  // Builds the mapping key frames of the key frames `map` holds from a map file (those below its
  // first session key frame): without images, their primary (and, with a second camera in the
  // file and in `frameSet`, secondary) frames show their poses and map points through the
  // cameras of this session's `frameSet`, whose rig they are taken to share.
  virtual void addLoadedKeyFrames(const slam::SlamMap& map, const tracker::FrameSet& frameSet) = 0;
  // Follows the map: key frames whose pose changed are refreshed and reported, key frames and
  // map points that left the map are dropped and reported. Map key frames that never reached
  // addKeyFrame or addLoadedKeyFrames are passed over.
  virtual void updateKeyFrames(const slam::SlamMap& map) = 0;
  // The mesh of later outputs; null keeps the current one.
  virtual void setMesh(std::shared_ptr<const MeshData> mesh) = 0;
  // Builds and hands out one mapper output; `finalMap` marks the last one.
  virtual void publishOutput(bool finalMap) = 0;
  // Waits until the processor is done with the final output. Not on the processor's delivery
  // thread.
  virtual void waitIdle() = 0;
  virtual ~MapperOutputBuilder() = default;
};

}  // namespace mapping

#endif
