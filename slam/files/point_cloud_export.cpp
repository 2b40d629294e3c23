#include "slam/files/point_cloud_export.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <stdexcept>
#include <vector>

#include "util/errors.h"
#include "util/transform.h"

namespace slam {
namespace {

// Digits after the decimal point of dense positions and normals in PLY and PCD.
constexpr int kFixedDigits = 4;
// Digits after the decimal point of the packed PCD colour.
constexpr int kColourFloatDigits = 18;

struct DenseCloud {
  const KeyFrame* keyFrame;
  const KeyFramePointCloud* cloud;
};

std::vector<DenseCloud> denseClouds(SlamMap& map) {
  std::vector<DenseCloud> clouds;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    if (keyFrame.pointCloud && !keyFrame.pointCloud->points.empty()) {
      clouds.push_back({&keyFrame, keyFrame.pointCloud.get()});
    }
  }
  return clouds;
}

// A point's colour packed red | green << 8 | blue << 16; 0 for a buffer without channels and for
// points beyond a short buffer.
std::uint32_t colourOf(const KeyFramePointCloud& cloud, std::size_t index) {
  const util::PointAttributeBuffer& colours = cloud.colors;
  if (colours.channels() == 0 || index >= colours.pointCount()) return 0;
  return colours.rgbAt(index);
}

// A point's normal turned into the world; zero for a cloud without normals.
Eigen::Vector3f worldNormal(const DenseCloud& dense, std::size_t index) {
  if (index >= dense.cloud->normals.size()) return Eigen::Vector3f::Zero();
  return util::rotateByQuaternion(dense.keyFrame->pose.rotation.cast<float>(),
                                  dense.cloud->normals[index]);
}

Eigen::Vector3d worldPoint(const DenseCloud& dense, std::size_t index) {
  const util::Transform& pose = dense.keyFrame->pose;
  return pose.translation +
         util::rotateByQuaternion(pose.rotation, dense.cloud->points[index].cast<double>());
}

void writeColourComponents(std::ostream& out, std::uint32_t rgb, const char* separator,
                           bool separatorAfter) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (!separatorAfter) out << separator;
    out << ((rgb >> shift) & 0xff);
    if (separatorAfter) out << separator;
  }
}

// The packed PCD colour: the bits (red << 16) | (green << 8) | blue read as a float.
double pcdColour(std::uint32_t rgb) {
  const std::uint32_t bits = ((rgb & 0xff) << 16) | (rgb & 0xff00) | ((rgb >> 16) & 0xff);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class PointCloudWriter {
 public:
  PointCloudWriter(SlamMap& map, const std::string& fileName, bool sparse)
      : map_(map), dense_(sparse ? std::vector<DenseCloud>() : denseClouds(map)) {
    out_.open(fileName);
    if (!out_.is_open()) util::fail("failed to open %s for writing", fileName.c_str());
    for (const DenseCloud& dense : dense_) {
      pointCount_ += dense.cloud->points.size();
      anyColours_ = anyColours_ || !dense.cloud->colors.isEmpty();
      anyNormals_ = anyNormals_ || !dense.cloud->normals.empty();
    }
  }

  void writeCsv() {
    if (dense_.empty()) {
      out_ << "x,y,z\n";
      for (const auto& [id, mapPoint] : map_.mapPoints()) {
        const Eigen::Vector3d& p = mapPoint.position;
        out_ << p.x() << ',' << p.y() << ',' << p.z() << '\n';
      }
      checkStream();
      return;
    }
    // The first cloud decides the columns of the whole file.
    const bool colours = !dense_.front().cloud->colors.isEmpty();
    const bool normals = !dense_.front().cloud->normals.empty();
    out_ << "x,y,z" << (colours ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';
    for (const DenseCloud& dense : dense_) {
      for (std::size_t i = 0; i < dense.cloud->points.size(); ++i) {
        const Eigen::Vector3d p = worldPoint(dense, i);
        out_ << p.x() << ',' << p.y() << ',' << p.z();
        if (colours) writeColourComponents(out_, colourOf(*dense.cloud, i), ",", false);
        if (normals) {
          const Eigen::Vector3f n = worldNormal(dense, i);
          out_ << ',' << n.x() << ',' << n.y() << ',' << n.z();
        }
        out_ << '\n';
      }
      checkStream();
    }
  }

  void writePly() {
    out_ << "ply\nformat ascii 1.0\nelement vertex " << rowCount() << "\n"
         << "property float x\nproperty float y\nproperty float z\n";
    if (anyColours_) out_ << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (anyNormals_) out_ << "property float nx\nproperty float ny\nproperty float nz\n";
    out_ << "end_header\n";
    if (dense_.empty()) return writeSparseRows();
    for (const DenseCloud& dense : dense_) {
      for (std::size_t i = 0; i < dense.cloud->points.size(); ++i) {
        out_ << std::fixed << std::setprecision(kFixedDigits);
        const Eigen::Vector3d p = worldPoint(dense, i);
        out_ << p.x() << ' ' << p.y() << ' ' << p.z() << ' ';
        if (anyColours_) writeColourComponents(out_, colourOf(*dense.cloud, i), " ", true);
        if (anyNormals_) {
          const Eigen::Vector3f n = worldNormal(dense, i);
          out_ << n.x() << ' ' << n.y() << ' ' << n.z() << ' ';
        }
        out_ << '\n';
      }
      checkStream();
    }
  }

  void writePcd() {
    out_ << "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n";
    if (anyColours_) {
      out_ << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    } else {
      out_ << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    }
    out_ << "WIDTH " << rowCount() << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << rowCount()
         << "\nDATA ascii\n";
    if (dense_.empty()) return writeSparseRows();
    for (const DenseCloud& dense : dense_) {
      for (std::size_t i = 0; i < dense.cloud->points.size(); ++i) {
        out_ << std::fixed << std::setprecision(kFixedDigits);
        const Eigen::Vector3d p = worldPoint(dense, i);
        out_ << p.x() << ' ' << p.y() << ' ' << p.z();
        if (anyColours_) {
          out_ << ' ' << std::scientific << std::setprecision(kColourFloatDigits)
               << pcdColour(colourOf(*dense.cloud, i));
        }
        out_ << '\n';
      }
      checkStream();
    }
  }

  // Writes out what the stream still buffers, so that a full disk is reported rather than lost
  // when the file closes.
  void finish() {
    out_.flush();
    checkStream();
  }

 private:
  std::uint64_t rowCount() const { return dense_.empty() ? map_.mapPointCount() : pointCount_; }

  void writeSparseRows() {
    for (const auto& [id, mapPoint] : map_.mapPoints()) {
      const Eigen::Vector3d& p = mapPoint.position;
      out_ << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
    }
    checkStream();
  }

  void checkStream() {
    if (!out_) util::fail("failed to write map");
  }

  SlamMap& map_;
  const std::vector<DenseCloud> dense_;
  std::ofstream out_;
  std::uint64_t pointCount_ = 0;
  bool anyColours_ = false;
  bool anyNormals_ = false;
};

}  // namespace

void writePointCloud(SlamMap& map, const std::string& fileName, PointCloudFormat format,
                     bool sparse) {
  PointCloudWriter writer(map, fileName, sparse);
  switch (format) {
    case PointCloudFormat::CSV:
      writer.writeCsv();
      break;
    case PointCloudFormat::PLY:
      writer.writePly();
      break;
    case PointCloudFormat::PCD:
      writer.writePcd();
      break;
    default:
      throw std::invalid_argument(util::formatMessage(
          "Quorlis error: unknown point-cloud format %d", static_cast<int>(format)));
  }
  writer.finish();
}

}  // namespace slam
