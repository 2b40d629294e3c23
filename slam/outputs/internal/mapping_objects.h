#ifndef QUORLIS_SLAM_OUTPUTS_INTERNAL_MAPPING_OBJECTS_H
#define QUORLIS_SLAM_OUTPUTS_INTERNAL_MAPPING_OBJECTS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quorlis/mapping.h"
#include "slam/map/key_frame.h"
#include "slam/outputs/internal/camera_undistorter.h"
#include "slam/outputs/internal/depth_aligner.h"

namespace mapping {

struct MeshData;

// The frame set of a mapping key frame: its frames, whether its depth image belongs to the
// primary camera, the caches shared by every frame set of one output builder, and the key
// frame's motion (angular velocity and velocity in key-frame coordinates) as the map gave it.
class FrameSetImpl : public quorlis::mapping::FrameSet {
 public:
  FrameSetImpl(bool depthRegistered, std::shared_ptr<DepthAlignerCache> depthAlignerCache,
               std::shared_ptr<UndistorterCache> undistorterCache,
               const slam::KeyFrameMotion& motion);

  std::shared_ptr<const quorlis::mapping::Frame> getAlignedDepthFrame(
      const std::shared_ptr<const quorlis::mapping::Frame>& target) const override;
  std::shared_ptr<const quorlis::mapping::Frame> getUndistortedFrame(
      const std::shared_ptr<const quorlis::mapping::Frame>& frame) const override;

  // A frame set with the same flag, caches and motion whose frames are copies of these frames
  // (sharing their cameras and images).
  std::shared_ptr<FrameSetImpl> clone() const;

  const bool depthRegistered;
  const std::shared_ptr<DepthAlignerCache> depthAlignerCache;
  const std::shared_ptr<UndistorterCache> undistorterCache;
  const slam::KeyFrameMotion motion;
};

// The frames of the builder's own frame sets are made by the builder and changed by it before
// they are copied into outputs; applications only ever see the copies.
inline quorlis::mapping::Frame& builderFrame(const std::shared_ptr<const quorlis::mapping::Frame>& f) {
  return const_cast<quorlis::mapping::Frame&>(*f);
}

// A key frame's point cloud, shared with the SLAM key frame without copying.
class PointCloudImpl : public quorlis::mapping::PointCloud {
 public:
  // `cloud` must not be null.
  explicit PointCloudImpl(std::shared_ptr<const slam::KeyFramePointCloud> cloud);

  std::size_t size() const override;
  bool empty() const override;
  bool hasNormals() const override;
  bool hasColors() const override;
  quorlis::Vector3f getPosition(std::size_t index) const override;
  quorlis::Vector3f getNormal(std::size_t index) const override;
  std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
  const float* getPositionData() const override;
  const float* getNormalData() const override;
  // Filled once, by the first caller, then the same bytes for everyone.
  const std::uint8_t* getRGB24Data() const override;

 private:
  const std::shared_ptr<const slam::KeyFramePointCloud> cloud_;
  mutable std::once_flag rgb24Filled_;
  mutable std::vector<std::uint8_t> rgb24_;
};

// A mesh of the dense reconstruction, shared with it without copying.
class MeshImpl : public quorlis::mapping::Mesh {
 public:
  // `mesh` must not be null.
  explicit MeshImpl(std::shared_ptr<const MeshData> mesh);

  bool empty() const override;
  bool hasNormals() const override;
  std::size_t vertexCount() const override;
  std::size_t normalCount() const override;
  std::size_t faceCount() const override;
  std::array<quorlis::Vector3f, 6> getTriangle(std::size_t index) const override;
  const float* getPositionData() const override;
  const float* getNormalData() const override;
  const std::uint32_t* getFaceVertices() const override;
  const std::uint32_t* getFaceNormals() const override;
  void saveObj(const std::string& path) const override;

  const std::shared_ptr<const MeshData> mesh;
};

}  // namespace mapping

#endif
