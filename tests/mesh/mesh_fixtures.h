#ifndef QUORLIS_TESTS_MESH_MESH_FIXTURES_H
#define QUORLIS_TESTS_MESH_MESH_FIXTURES_H

// Mapping key frames for the mesh builder without the SLAM core: plain point clouds and frame
// sets, and the known-answer scene of the dense reconstruction, a box with a colour tint per face
// seen by 24 colour cameras on two rings around it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "camera/camera.h"
#include "mesh/mesh_data.h"
#include "quorlis/mapping.h"
#include "tests/support/scene_renderer.h"

namespace test_support {

// A point cloud held in vectors; normals and colours may be empty.
class VectorPointCloud : public quorlis::mapping::PointCloud {
 public:
  std::vector<quorlis::Vector3f> positions;
  std::vector<quorlis::Vector3f> normals;
  std::vector<std::array<std::uint8_t, 3>> colors;

  std::size_t size() const override { return positions.size(); }
  bool empty() const override { return positions.empty(); }
  bool hasNormals() const override { return !normals.empty(); }
  bool hasColors() const override { return !colors.empty(); }
  quorlis::Vector3f getPosition(std::size_t index) const override { return positions.at(index); }
  quorlis::Vector3f getNormal(std::size_t index) const override { return normals.at(index); }
  std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override {
    return colors.at(index);
  }
  const float* getPositionData() const override;
  const float* getNormalData() const override;
  const std::uint8_t* getRGB24Data() const override;
};

// A frame set whose frame operations are not offered (they throw).
class PlainFrameSet : public quorlis::mapping::FrameSet {
 public:
  std::shared_ptr<const quorlis::mapping::Frame> getAlignedDepthFrame(
      const std::shared_ptr<const quorlis::mapping::Frame>& target) const override;
  std::shared_ptr<const quorlis::mapping::Frame> getUndistortedFrame(
      const std::shared_ptr<const quorlis::mapping::Frame>& frame) const override;
};

// A 640 x 480 pinhole camera (focal length 500 pixels) unless sizes are given.
std::shared_ptr<const tracker::Camera> pinholeCamera(int width = 640, int height = 480,
                                                     double focal = 500);

// A key frame whose primary and colour frames sit at `cameraToWorld` with `camera`; the colour
// frame carries `image` (may be null).
quorlis::mapping::KeyFrame mappingKeyFrame(std::int64_t id, const Eigen::Isometry3d& cameraToWorld,
                                           const std::shared_ptr<const tracker::Camera>& camera,
                                           std::shared_ptr<quorlis::Bitmap> image,
                                           std::shared_ptr<const quorlis::mapping::PointCloud> cloud);

struct BoxCloudOptions {
  bool normals = true;
  // Off: clouds without colours, as the stereo depth of grey cameras gives them.
  bool colors = true;
  // Standard deviation of the noise along each pixel's ray (m).
  double depthNoise = 0.0;
  int pixelStep = 4;
};

// A 1.0 x 0.6 x 0.4 m box centred at the origin, axis-aligned, each face with its own tint, seen
// by colour key frames (24 unless given) at 1.5 to 2.3 m, half on a ring above, half on a ring
// below it.
class TintedBox {
 public:
  explicit TintedBox(int views = 24);

  // Key frames 1..count with colour images and clouds of every `pixelStep`-th depth pixel with the
  // surface colours (normals away from the camera when asked).
  std::vector<quorlis::mapping::KeyFrame> keyFrames(const BoxCloudOptions& options,
                                                    int count = 24) const;
  // Distance of a point to the box surface and the face nearest to it.
  double surfaceDistance(const Eigen::Vector3d& p, int* face = nullptr) const;
  // The rendered colour (red, green, blue) of the surface point nearest to p.
  Eigen::Vector3d surfaceColor(const Eigen::Vector3d& p) const;
  // Points on the box surface on a grid of the given spacing.
  std::vector<Eigen::Vector3d> surfaceSamples(double spacing) const;
  // The face tint that `rgb` (any brightness) is closest to, as a face index.
  int nearestTint(const Eigen::Vector3d& rgb) const;

  Scene scene;
  Eigen::Vector3d halfSize;
  std::vector<Eigen::Vector3d> tints;  // per face (surface index)
  std::shared_ptr<const tracker::Camera> camera;
  std::vector<Eigen::Isometry3d> poses;
};

// Figures of a mesh against the box; the vertex figures count the vertices of the faces.
struct BoxMeshFigures {
  std::size_t vertices = 0;
  std::size_t faces = 0;
  double withinOne = 0;       // fraction of vertices within one resolution of the surface
  double withinTwo = 0;       // within two
  double medianDistance = 0;  // in resolutions
  double coverage = 0;        // fraction of the surface within one resolution of the mesh
};
BoxMeshFigures measureBoxMesh(const TintedBox& box, const mapping::MeshData& mesh,
                              double resolution);

// Median absolute difference per channel between vertex colours and the surface colours.
Eigen::Vector3d vertexColorError(const TintedBox& box, const mapping::MeshData& mesh);

// An OBJ file read back: positions, texture coordinates and the faces, those whose corners carry
// texture coordinates (with their indices, 0-based; -1 for a corner without) and those whose
// corners carry none, each with the material it is drawn in.
struct ObjFile {
  std::vector<Eigen::Vector3d> positions;
  // Red, green and blue in [0, 1] per vertex, when the vertex lines carry them.
  std::vector<Eigen::Vector3d> colors;
  std::vector<Eigen::Vector2d> texCoords;
  std::vector<std::array<int, 3>> texturedFaces;
  std::vector<std::array<int, 3>> texturedFaceTexCoords;
  std::size_t untexturedFaces = 0;
  std::vector<std::array<int, 3>> untexturedFaceVertices;
  // The rest of the last "usemtl" line before each face, "" before the first one.
  std::vector<std::string> texturedFaceMaterials;
  std::vector<std::string> untexturedFaceMaterials;
  std::string mtllib;
};
ObjFile readObj(const std::string& path);

// A material of an MTL file: its name (the rest of its "newmtl" line) and its statements, each a
// keyword and the rest of its line, in file order.
struct MtlMaterial {
  std::string name;
  std::vector<std::pair<std::string, std::string>> statements;

  // The rest of the keyword's first line; null without one.
  const std::string* find(const std::string& keyword) const;
};
std::vector<MtlMaterial> readMtl(const std::string& path);

}  // namespace test_support

#endif
