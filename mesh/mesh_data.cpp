/*
 * Resets a mesh record and reads single triangles back, either with resolved attributes or as an
 * OBJ line. Whether an attribute exists is decided by its index vector being non-empty, not by the
 * attribute vector itself. Lookups into the record's vectors go through `at`, so a bad index
 * throws.
 */
#include "mesh/mesh_data.h"

#include <cmath>

namespace mapping {
namespace {

using Vector3 = std::array<float, 3>;

// Normalized cross product of the edges leaving p0, so swapping two corners flips it. (0,0,0),
// (2,0,0), (0,2,0) give (0,0,4), then (0,0,1).
Vector3 faceNormal(const Vector3& p0, const Vector3& p1, const Vector3& p2) {
  const Vector3 a = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const Vector3 b = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  Vector3 n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const float squaredLength = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  // Keeps a zero-area triangle from dividing by zero; its normal stays zero.
  if (squaredLength > 0.0f) {
    const float length = std::sqrt(squaredLength);
    for (float& component : n) component /= length;
  }
  return n;
}

}  // namespace

void MeshData::clear() {
  positions.clear();
  normals.clear();
  texCoords.clear();
  colors.clear();
  triangles.clear();
  normalIndices.clear();
  colorIndices.clear();
  texCoordIndices.clear();
  faceQuality.clear();
  faceTextured.clear();
  // Releases this record's hold on the pixels; another `cv::Mat` sharing them keeps its image.
  texture = cv::Mat();
}

void MeshData::getTriangle(MeshTriangle& out, std::size_t n, bool useFaceNormal) const {
  out.textured = -1;
  const std::array<std::uint32_t, 3>& corners = triangles.at(n);
  for (int i = 0; i < 3; ++i) {
    out.positions[i] = positions.at(corners[i]);
    out.normals[i] = normalIndices.empty() ? Vector3{0, 0, 0} : normals.at(normalIndices.at(n)[i]);
    out.colors[i] = colorIndices.empty() ? Vector3{0, 0, 0} : colors.colorAt(colorIndices.at(n)[i]);
    out.texCoords[i] = texCoordIndices.empty() ? std::array<float, 2>{0, 0}
                                               : texCoords.at(texCoordIndices.at(n)[i]);
  }
  // Replaces normals already looked up above, so a bad normal index throws even when the face
  // normal is wanted.
  if (!normalIndices.empty() && useFaceNormal) {
    const Vector3 normal = faceNormal(out.positions[0], out.positions[1], out.positions[2]);
    out.normals = {normal, normal, normal};
  }
  out.quality = faceQuality.empty() ? 1.0f : faceQuality.at(n);
  if (!faceTextured.empty()) out.textured = faceTextured.at(n) ? 1 : 0;
}

void MeshData::writeFace(std::ostream& stream, std::size_t n) const {
  const std::array<std::uint32_t, 3>& corners = triangles.at(n);
  // The coordinates of an untextured face point at no texture: a reader would paint it with
  // whatever texel they name.
  const bool hasTexCoords =
      !texCoordIndices.empty() && (faceTextured.empty() || faceTextured.at(n));
  const bool hasNormals = !normalIndices.empty();
  stream << "f";
  for (int i = 0; i < 3; ++i) {
    stream << " " << corners[i] + 1u;
    if (!hasTexCoords && !hasNormals) continue;
    stream << "/";
    if (hasTexCoords) stream << texCoordIndices.at(n)[i] + 1u;
    // The slash is written even after an empty texture field: corner 4 with normal 2 and no
    // texture coordinates gives "5//3".
    if (hasNormals) stream << "/" << normalIndices.at(n)[i] + 1u;
  }
  stream << "\n";
}

}  // namespace mapping
