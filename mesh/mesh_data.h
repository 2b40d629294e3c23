#ifndef QUORLIS_MESH_MESH_DATA_H
#define QUORLIS_MESH_MESH_DATA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "util/point_attribute_buffer.h"

namespace mapping {

// One triangle of a mesh with every attribute of its three corners resolved.
struct MeshTriangle {
  std::array<std::array<float, 3>, 3> positions;
  std::array<std::array<float, 3>, 3> normals;
  // Red, green, blue in [0, 1].
  std::array<std::array<float, 3>, 3> colors;
  std::array<std::array<float, 2>, 3> texCoords;
  float quality;
  // -1 when the mesh has no per-triangle flags, else 0 or 1.
  std::int32_t textured;
};

// A triangle mesh: indexed vertex attributes and triangles that index each attribute on its own,
// with one quality value and one textured flag per triangle and the texture image.
//
// Each non-empty index vector has one entry per triangle, every index lies below the size of the
// vector it indexes, and a mesh with a texture has one `faceTextured` flag per triangle. Records
// are pooled and refilled: a filler calls `clear` first.
struct MeshData {
  // World coordinates, metres.
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;
  // (u, v) into the texture: u from the left edge, v from the bottom edge, both in [0, 1].
  std::vector<std::array<float, 2>> texCoords;
  // Three channels (red, green, blue) per entry as the mesh builder fills it.
  util::PointAttributeBuffer colors;
  // Per triangle, indices into `positions` in winding order.
  std::vector<std::array<std::uint32_t, 3>> triangles;
  // Per triangle, indices into the attribute vectors; each empty when the mesh lacks it.
  std::vector<std::array<std::uint32_t, 3>> normalIndices;
  std::vector<std::array<std::uint32_t, 3>> colorIndices;
  std::vector<std::array<std::uint32_t, 3>> texCoordIndices;
  // One per triangle, or empty.
  std::vector<float> faceQuality;
  // One per triangle (true: its texture coordinates point into `texture`), or empty.
  std::vector<bool> faceTextured;
  // OpenCV channel order (blue first); empty without a texture.
  cv::Mat texture;

  // No vertex positions.
  bool empty() const { return positions.empty(); }
  // Back to the fresh state: every vector empty, no colour channels, no texture.
  void clear();
  // Triangle n with its attributes; absent attributes read as zeros (quality 1). With
  // `useFaceNormal` and normal indices present, the three normals are replaced by the unit face
  // normal (zero for a degenerate triangle). Indices beyond their vectors throw std::out_of_range.
  void getTriangle(MeshTriangle& out, std::size_t n, bool useFaceNormal) const;
  // The OBJ face line of triangle n: "f a a a", "f a/b a/b a/b", "f a//c a//c a//c" or
  // "f a/b/c a/b/c a/b/c", indices 1-based. A triangle flagged untextured has no texture
  // coordinates in its line.
  void writeFace(std::ostream& stream, std::size_t n) const;
};

// Writes the mesh as an OBJ file at `path` (as given, any extension). A textured mesh also gets an
// MTL file and a PNG texture next to it, named after the file name without its extension. Its
// untextured faces come first, in an opaque material of their own without a texture map, without
// texture coordinates and with the vertex colours on the vertex lines; then the faces of the
// opaque textured material. A directory part that does not exist is
// created; a path without one writes into the working directory. Throws std::runtime_error
// ("Quorlis error: ...") when the directory cannot be made, a file cannot be written or the
// texture type has no PNG form.
void saveObj(const MeshData& mesh, const std::string& path);

}  // namespace mapping

#endif
