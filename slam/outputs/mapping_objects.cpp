/*
 * Presents frames, point clouds and meshes to the application as views over data held through
 * shared pointers. A frame set passes depth alignment and undistortion on to caches it shares with
 * its clones, while the point cloud and mesh views convert single elements on access. Their raw
 * data pointers lead into the underlying storage, so they hold only while something still owns it.
 * The packed colour bytes are the exception: the point cloud builds them on first request and
 * keeps them.
 */
#include "slam/outputs/internal/mapping_objects.h"

#include <stdexcept>
#include <utility>

#include "mesh/mesh_data.h"

namespace mapping {
namespace {

quorlis::Vector3f toPublic(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }
quorlis::Vector3f toPublic(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }

// A null frame stays null. Otherwise the new object comes from Frame's copy constructor, so
// whatever a frame holds through shared pointers is still shared between the two.
std::shared_ptr<const quorlis::mapping::Frame> copyOf(
    const std::shared_ptr<const quorlis::mapping::Frame>& frame) {
  return frame ? std::make_shared<quorlis::mapping::Frame>(*frame) : nullptr;
}

}  // namespace

FrameSetImpl::FrameSetImpl(bool depthRegistered,
                           std::shared_ptr<DepthAlignerCache> depthAlignerCache,
                           std::shared_ptr<UndistorterCache> undistorterCache,
                           const slam::KeyFrameMotion& motion)
    : depthRegistered(depthRegistered),
      depthAlignerCache(std::move(depthAlignerCache)),
      undistorterCache(std::move(undistorterCache)),
      motion(motion) {}

std::shared_ptr<const quorlis::mapping::Frame> FrameSetImpl::getAlignedDepthFrame(
    const std::shared_ptr<const quorlis::mapping::Frame>& target) const {
  return alignDepthFrame(*depthAlignerCache, depthRegistered, target, depthFrame);
}

std::shared_ptr<const quorlis::mapping::Frame> FrameSetImpl::getUndistortedFrame(
    const std::shared_ptr<const quorlis::mapping::Frame>& frame) const {
  return undistortFrame(*undistorterCache, frame);
}

// The copy gets frame objects of its own but the same two caches. Each member is copied
// separately, so two members that point to one frame here point to two equal frames in the copy. A
// frame member added to the class has to be added here as well.
std::shared_ptr<FrameSetImpl> FrameSetImpl::clone() const {
  auto copy =
      std::make_shared<FrameSetImpl>(depthRegistered, depthAlignerCache, undistorterCache, motion);
  copy->primaryFrame = copyOf(primaryFrame);
  copy->secondaryFrame = copyOf(secondaryFrame);
  copy->rgbFrame = copyOf(rgbFrame);
  copy->depthFrame = copyOf(depthFrame);
  return copy;
}

// The cloud must not be null, since the accessors dereference it unchecked.
PointCloudImpl::PointCloudImpl(std::shared_ptr<const slam::KeyFramePointCloud> cloud)
    : cloud_(std::move(cloud)) {}

std::size_t PointCloudImpl::size() const { return cloud_->points.size(); }

bool PointCloudImpl::empty() const { return cloud_->points.empty(); }

bool PointCloudImpl::hasNormals() const { return !cloud_->normals.empty(); }

bool PointCloudImpl::hasColors() const { return !cloud_->colors.isEmpty(); }

quorlis::Vector3f PointCloudImpl::getPosition(std::size_t index) const {
  return toPublic(cloud_->points.at(index));
}

quorlis::Vector3f PointCloudImpl::getNormal(std::size_t index) const {
  return toPublic(cloud_->normals.at(index));
}

std::array<std::uint8_t, 3> PointCloudImpl::getRGB24(std::size_t index) const {
  // The lowest byte comes out first and the top byte is dropped: 0x00332211 gives {0x11, 0x22,
  // 0x33}.
  const std::uint32_t packed = cloud_->colors.rgbAt(index);
  return {static_cast<std::uint8_t>(packed & 0xff), static_cast<std::uint8_t>((packed >> 8) & 0xff),
          static_cast<std::uint8_t>((packed >> 16) & 0xff)};
}

const float* PointCloudImpl::getPositionData() const {
  // Calling front() on an empty container is undefined, hence the null for an empty cloud.
  return empty() ? nullptr : cloud_->points.front().data();
}

const float* PointCloudImpl::getNormalData() const {
  return hasNormals() ? cloud_->normals.front().data() : nullptr;
}

const std::uint8_t* PointCloudImpl::getRGB24Data() const {
  if (!hasColors()) return nullptr;
  // Filling happens once even when several threads ask together, the others waiting for it. The
  // bytes never change afterwards, so returned pointers stay valid as long as this object. Point i
  // starts at byte 3 * i.
  std::call_once(rgb24Filled_, [this] {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(3 * size());
    for (std::size_t i = 0; i < size(); ++i) {
      const std::array<std::uint8_t, 3> rgb = getRGB24(i);
      bytes.insert(bytes.end(), rgb.begin(), rgb.end());
    }
    // Stored only when complete: if the loop throws, rgb24_ is untouched and the next call fills
    // again.
    rgb24_ = std::move(bytes);
  });
  return rgb24_.data();
}

// The inner name in the initializer is the parameter, the outer one the member. The mesh must not
// be null.
MeshImpl::MeshImpl(std::shared_ptr<const MeshData> mesh) : mesh(std::move(mesh)) {}

bool MeshImpl::empty() const { return mesh->empty(); }

bool MeshImpl::hasNormals() const { return !mesh->normals.empty(); }

std::size_t MeshImpl::vertexCount() const { return mesh->positions.size(); }

std::size_t MeshImpl::normalCount() const { return mesh->normals.size(); }

std::size_t MeshImpl::faceCount() const { return mesh->triangles.size(); }

std::array<quorlis::Vector3f, 6> MeshImpl::getTriangle(std::size_t index) const {
  MeshTriangle triangle;
  mesh->getTriangle(triangle, index, true);
  // The three corner positions come first, then the three normals in the same corner order.
  return {toPublic(triangle.positions[0]), toPublic(triangle.positions[1]),
          toPublic(triangle.positions[2]), toPublic(triangle.normals[0]),
          toPublic(triangle.normals[1]),   toPublic(triangle.normals[2])};
}

const float* MeshImpl::getPositionData() const {
  return empty() ? nullptr : mesh->positions.front().data();
}

const float* MeshImpl::getNormalData() const {
  return hasNormals() ? mesh->normals.front().data() : nullptr;
}

const std::uint32_t* MeshImpl::getFaceVertices() const {
  return empty() || mesh->triangles.empty() ? nullptr : mesh->triangles.front().data();
}

const std::uint32_t* MeshImpl::getFaceNormals() const {
  return mesh->normalIndices.empty() ? nullptr : mesh->normalIndices.front().data();
}

void MeshImpl::saveObj(const std::string& path) const {
  // An empty mesh writes no file and reports nothing. The qualifier is needed because the member
  // saveObj hides the free function of that name.
  if (!empty()) mapping::saveObj(*mesh, path);
}

}  // namespace mapping
