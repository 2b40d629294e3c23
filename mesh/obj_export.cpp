#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <vector>

#include <lodepng.h>

#include "mesh/mesh_data.h"
#include "util/errors.h"
#include "util/files.h"

namespace mapping {
namespace {

// Significant digits of the numbers of a textured mesh; others keep the stream's default of 6.
constexpr int kTexturedMeshPrecision = 8;
// Names without spaces: readers split the material lines at blanks.
constexpr const char* kTextureMaterial = "texture_1";
constexpr const char* kVertexColorMaterial = "vertex_colors";

// The texture's pixels packed row by row in PNG sample order: colour channels turned from OpenCV's
// blue-first order to red-first, 16-bit samples most significant byte first.
void writeTexturePng(const cv::Mat& texture, const std::string& path) {
  LodePNGColorType colorType = LCT_GREY;
  unsigned bitDepth = 8;
  int bytesPerPixel = 1;
  switch (texture.type()) {
    case CV_8UC1:
      break;
    case CV_16UC1:
      bitDepth = 16;
      bytesPerPixel = 2;
      break;
    case CV_8UC3:
      colorType = LCT_RGB;
      bytesPerPixel = 3;
      break;
    case CV_8UC4:
      colorType = LCT_RGBA;
      bytesPerPixel = 4;
      break;
    default:
      util::fail("unsupported image type");
  }
  const int width = texture.cols;
  std::vector<unsigned char> packed(static_cast<std::size_t>(width) * texture.rows * bytesPerPixel);
  unsigned char* out = packed.data();
  for (int row = 0; row < texture.rows; ++row) {
    const std::uint8_t* in = texture.ptr<std::uint8_t>(row);
    for (int column = 0; column < width; ++column, in += bytesPerPixel, out += bytesPerPixel) {
      switch (texture.type()) {
        case CV_16UC1: {
          const std::uint16_t sample = reinterpret_cast<const std::uint16_t*>(in)[0];
          out[0] = static_cast<unsigned char>(sample >> 8);
          out[1] = static_cast<unsigned char>(sample & 0xff);
          break;
        }
        case CV_8UC3:
        case CV_8UC4:
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
          if (bytesPerPixel == 4) out[3] = in[3];
          break;
        default:
          out[0] = in[0];
      }
    }
  }
  if (lodepng::encode(path, packed, static_cast<unsigned>(width),
                      static_cast<unsigned>(texture.rows), colorType, bitDepth) != 0) {
    util::fail("Failed to save image %s.", path.c_str());
  }
}

void checkWritten(const std::ofstream& file, const std::string& path) {
  if (!file) util::fail("Failed to save mesh %s.", path.c_str());
}

// A white, opaque, matte material. Opacity is given as "d 1" alone: readers take "Tr" either as
// the opacity or as its complement, so any "Tr" value hides the mesh in some of them.
void writeMaterial(std::ostream& mtl, const char* name) {
  mtl << "newmtl " << name << "\n"
      << "Ka 1.000 1.000 1.000\n"
      << "Kd 1.000000 1.000000 1.000000\n"
      << "d 1.000000\n"
      << "illum 1\n"
      << "Ns 0.000000\n";
}

// The texture's material, and with `vertexColorFaces` the one of the faces that no image
// textures, which has no map: under it readers show the vertex colours (or plain white), never a
// texel of the atlas.
void writeMaterialFile(const std::string& path, const std::string& baseName,
                       bool vertexColorFaces) {
  std::ofstream mtl(path, std::ios::trunc);
  checkWritten(mtl, path);
  writeMaterial(mtl, kTextureMaterial);
  mtl << "map_Kd " << baseName << ".png\n";
  if (vertexColorFaces) {
    mtl << "\n";
    writeMaterial(mtl, kVertexColorMaterial);
  }
  mtl.close();
  checkWritten(mtl, path);
}

}  // namespace

void saveObj(const MeshData& mesh, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = fileName.rfind('.');
  const std::string baseName = dot == std::string::npos ? fileName : fileName.substr(0, dot);

  // An empty directory part is the working directory, which exists.
  if (!directory.empty() && !util::isDirectory(directory) && !util::makeDirectories(directory)) {
    util::fail("Could not create directory: %s", directory.c_str());
  }

  std::ofstream obj(path, std::ios::trunc);
  checkWritten(obj, path);
  const bool textured = !mesh.texture.empty();
  const bool untexturedFaces =
      textured && std::find(mesh.faceTextured.begin(), mesh.faceTextured.end(), false) !=
                      mesh.faceTextured.end();
  if (textured) {
    writeMaterialFile(directory + baseName + ".mtl", baseName, untexturedFaces);
    obj << "mtllib " << baseName << ".mtl\n";
    obj.precision(kTexturedMeshPrecision);
    writeTexturePng(mesh.texture, directory + baseName + ".png");
  }

  // Untextured triangles of a textured mesh show their vertex colours: red, green and blue in
  // [0, 1] after each position, as mesh viewers read them.
  const bool vertexColors = untexturedFaces && mesh.colors.pointCount() == mesh.positions.size();
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    const auto& p = mesh.positions[i];
    obj << "v " << p[0] << " " << p[1] << " " << p[2];
    if (vertexColors) {
      const std::array<float, 3> color = mesh.colors.colorAt(i);
      obj << " " << color[0] << " " << color[1] << " " << color[2];
    }
    obj << "\n";
  }
  for (const auto& t : mesh.texCoords) obj << "vt " << t[0] << " " << t[1] << "\n";
  for (const auto& n : mesh.normals) obj << "vn " << n[0] << " " << n[1] << " " << n[2] << "\n";

  if (textured) {
    if (untexturedFaces) obj << "usemtl " << kVertexColorMaterial << "\n";
    for (std::size_t n = 0; n < mesh.faceTextured.size(); ++n) {
      if (!mesh.faceTextured[n]) mesh.writeFace(obj, n);
    }
    obj << "usemtl " << kTextureMaterial << "\n";
    for (std::size_t n = 0; n < mesh.triangles.size(); ++n) {
      if (mesh.faceTextured.at(n)) mesh.writeFace(obj, n);
    }
  } else {
    for (std::size_t n = 0; n < mesh.triangles.size(); ++n) mesh.writeFace(obj, n);
  }
  obj.close();
  checkWritten(obj, path);
}

}  // namespace mapping
