#ifndef QUORLIS_MAPPING_H
#define QUORLIS_MAPPING_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/bitmap.h"
#include "quorlis/camera.h"
#include "quorlis/types.h"

// The map that SLAM hands to the mapper callback. Every object arrives as a shared pointer to
// const and does not change afterwards; all operations may be called from any thread.
namespace quorlis {
namespace mapping {

// A visual marker observation in a frame.
struct VisualMarker {
  std::int32_t id;
  // Metres; 0 when unknown.
  float size;
  // Image pixels.
  PixelCoordinates center;
  // Image pixels: bottom-left, bottom-right, top-right, top-left in the marker's own frame.
  std::array<PixelCoordinates, 4> corners;
  // Markers of unknown size have no pose.
  bool hasPose;
  // Camera to marker (identity when the size is unknown); the marker frame is centred on the
  // marker, x right, y down, z into the tag.
  Pose pose;
};

// A single camera frame with a pose and bitmap image.
struct Frame {
  // Camera-to-world pose at the key-frame time, camera velocity in world coordinates (m/s) and
  // the camera model.
  CameraPose cameraPose;
  // Null when not available, also once SLAM has released the image of an older output.
  std::shared_ptr<Bitmap> image;
  // Metres per unit of a depth image; -1 for other images.
  double depthScale;
  // Map points seen in this image: id, pixel and world position. Empty for depth frames.
  std::vector<FeaturePoint> sparseFeatures;
  // AprilTag observations in this image; empty when AprilTag detection is off.
  std::vector<VisualMarker> visualMarkers;
};

// A set of camera frames from multiple cameras at a moment of time; each frame may be null.
class FrameSet {
 public:
  std::shared_ptr<const Frame> primaryFrame;
  std::shared_ptr<const Frame> secondaryFrame;
  std::shared_ptr<const Frame> rgbFrame;
  std::shared_ptr<const Frame> depthFrame;

  // Compute the depth map at the camera pose of the input frame (for example rgbFrame). If
  // depthFrame is already aligned to the input camera, returns depthFrame. The result is a GRAY16
  // image of the target's size with depthFrame's scale, 0 where no depth lands. Throws
  // std::runtime_error for a null target and when there is no depth image.
  virtual std::shared_ptr<const Frame> getAlignedDepthFrame(
      const std::shared_ptr<const Frame>& target) const = 0;
  // Returns an undistorted version of the input frame (i.e., with camera model = undistorted
  // pinhole). If the input frame is not distorted, returns the input frame. Features and markers
  // that do not map into the undistorted camera are dropped. Throws std::runtime_error for a
  // null frame or a frame without image.
  virtual std::shared_ptr<const Frame> getUndistortedFrame(
      const std::shared_ptr<const Frame>& frame) const = 0;
  virtual ~FrameSet() {}
};

// Point cloud with position, and optional point normal and color data.
class PointCloud {
 public:
  virtual std::size_t size() const = 0;
  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual bool hasColors() const = 0;
  // Each throws std::out_of_range for an index beyond its data.
  virtual Vector3f getPosition(std::size_t index) const = 0;
  virtual Vector3f getNormal(std::size_t index) const = 0;
  // Red, green, blue; a grey cloud gives its value three times.
  virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
  // size() x 3 values each; null when there are none.
  virtual const float* getPositionData() const = 0;
  virtual const float* getNormalData() const = 0;
  virtual const std::uint8_t* getRGB24Data() const = 0;
  virtual ~PointCloud() {}
};

// A generic 3D mesh with a few optional properties (e.g., normals).
class Mesh {
 public:
  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual std::size_t vertexCount() const = 0;
  virtual std::size_t normalCount() const = 0;
  virtual std::size_t faceCount() const = 0;
  // Corner positions 0-2, then the unit face normal three times (zeros without normals).
  virtual std::array<Vector3f, 6> getTriangle(std::size_t index) const = 0;
  // vertexCount() x 3 floats; null when the mesh is empty.
  virtual const float* getPositionData() const = 0;
  // normalCount() x 3 floats; null without normals.
  virtual const float* getNormalData() const = 0;
  // faceCount() x 3 vertex indices; null when the mesh is empty.
  virtual const std::uint32_t* getFaceVertices() const = 0;
  // faceCount() x 3 normal indices; null without normals.
  virtual const std::uint32_t* getFaceNormals() const = 0;
  // Writes an OBJ file at `path`, with MTL and PNG files beside it for a textured mesh; nothing
  // for an empty mesh. Throws std::runtime_error when a file cannot be written.
  virtual void saveObj(const std::string& path) const = 0;
  virtual ~Mesh() {}
};

// A SLAM KeyFrame.
struct KeyFrame {
  std::int64_t id;
  std::shared_ptr<const FrameSet> frameSet;
  // In primary-camera coordinates; null when the key frame has none.
  std::shared_ptr<const PointCloud> pointCloud;
  // World coordinates, rad/s.
  Vector3d angularVelocity;
};

// A map generated by SLAM.
struct Map {
  std::map<std::int64_t, std::shared_ptr<const KeyFrame>> keyFrames;
  // World positions (metres) of the map points seen in the key frames' primary or secondary
  // frames.
  std::map<std::int64_t, Vector3d> mapPoints;
};

// Main mapping output structure (declared as a class in vio.h).
class MapperOutput {
 public:
  std::shared_ptr<const Map> map;
  // Key frames created, modified or deleted since the previous output, ascending.
  std::vector<std::int64_t> updatedKeyFrames;
  // Map points created, modified or deleted since the previous output, descending.
  std::vector<std::int64_t> updatedMapPoints;
  // Dense reconstruction of the map; null when none.
  std::shared_ptr<const Mesh> mesh;
  // The last output: the map will not change any more.
  bool finalMap;
};

}  // namespace mapping
}  // namespace quorlis

#endif
