// Targets whose corners another program found: a custom target with arbitrary 3-D points and an
// externally detected checkerboard. Both read their corners per image from the pattern file.

#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/targets/internal/target_kinds.h"

namespace rigcal {
namespace {

constexpr double kDefaultCornerRadius = 2.0;

struct CustomTargetPoint {
  // x and y in pixels first; further numbers are ignored.
  std::vector<double> pixel;
  int id = 0;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(cereal::make_nvp("pixel", pixel), cereal::make_nvp("id", id));
  }
};

struct CustomTargetFrame {
  // The file's frame id; kept, not used for detection.
  int id = 0;
  int cameraId = 0;
  // Seconds, the image's time as the recording holds it.
  double time = 0.0;
  std::vector<CustomTargetPoint> points2d;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(cereal::make_nvp("id", id), cereal::make_nvp("time", time),
            cereal::make_nvp("cameraId", cameraId), cereal::make_nvp("points2d", points2d));
  }
};

using FrameKey = std::pair<std::int64_t, int>;

// The "kind" member must name the kind the text search chose.
void readKind(cereal::JSONInputArchive& archive, const char* expected) {
  std::string kind;
  archive(cereal::make_nvp("kind", kind));
  if (kind != expected) {
    throwCalibrationError("Calibration pattern \"kind\" is \"%s\"; expected \"%s\".",
                          kind.c_str(), expected);
  }
}

// Truncated toward zero, as the recording's nanosecond times were made from seconds.
std::int64_t frameTimeNs(double seconds, std::size_t frame) {
  const double ns = seconds * 1e9;
  // Beyond about 292 years the nanoseconds leave int64.
  if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) {
    throwCalibrationError("Calibration pattern frame %zu: \"time\" %g s is out of range.", frame,
                          seconds);
  }
  return static_cast<std::int64_t>(ns);
}

// The detected points of every image of a pattern file, and where to find an image's frame.
class FrameList {
 public:
  // Reads "images"; every point needs x and y and a corner id below `cornerCount`.
  void read(cereal::JSONInputArchive& archive, int cornerCount) {
    archive(cereal::make_nvp("images", frames));
    for (std::size_t p = 0; p < frames.size(); ++p) {
      const CustomTargetFrame& frame = frames[p];
      for (std::size_t k = 0; k < frame.points2d.size(); ++k) {
        const CustomTargetPoint& point = frame.points2d[k];
        if (point.pixel.size() < 2) {
          throwCalibrationError(
              "Calibration pattern frame %zu, point %zu: \"pixel\" holds %zu numbers; x and y "
              "are needed.",
              p, k, point.pixel.size());
        }
        if (point.id < 0 || point.id >= cornerCount) {
          throwCalibrationError(
              "Calibration pattern frame %zu, point %zu: corner id %d is not on the board (0 to "
              "%d).",
              p, k, point.id, cornerCount - 1);
        }
      }
      const FrameKey key(frameTimeNs(frame.time, p), frame.cameraId);
      if (frameIndex.count(key) != 0) {
        std::cerr << "Duplicate timestamp " << key.first << " (cam " << key.second
                  << ") in custom calibration target!" << std::endl;
      }
      frameIndex[key] = static_cast<int>(p);
    }
  }

  void detectCorners(CalibCornerData& good, CalibCornerData& bad, std::int64_t time_ns,
                     int camera) const {
    good.clear();
    bad.clear();
    const auto found = frameIndex.find(FrameKey(time_ns, camera));
    if (found == frameIndex.end() || found->second == -1) return;
    for (const CustomTargetPoint& point : frames[static_cast<std::size_t>(found->second)].points2d) {
      good.append(Eigen::Vector2d(point.pixel[0], point.pixel[1]), point.id,
                  kDefaultCornerRadius);
    }
  }

  std::size_t size() const { return frames.size(); }

 private:
  std::vector<CustomTargetFrame> frames;
  // (time in ns, camera) to the position in `frames`; a later frame replaces an earlier one.
  std::map<FrameKey, int> frameIndex;
};

class CustomCalibrationTarget : public AbstractCalibrationPattern {
 public:
  CustomCalibrationTarget(std::istream& stream, CalibrationPattern& pattern) {
    cereal::JSONInputArchive archive(stream);
    readKind(archive, "custom");
    std::vector<std::vector<double>> features3d;
    archive(cereal::make_nvp("features3d", features3d));
    Vec4dList& corners = pattern.corner_pos_3d;
    corners.resize(features3d.size());
    for (std::size_t i = 0; i < features3d.size(); ++i) {
      const std::vector<double>& feature = features3d[i];
      if (feature.size() < 3) {
        throwCalibrationError(
            "Calibration pattern \"features3d\" entry %zu holds %zu numbers; x, y and z are "
            "needed.",
            i, feature.size());
      }
      corners[i] = Eigen::Vector4d(feature[0], feature[1], feature[2], 1.0);
    }
    frames.read(archive, static_cast<int>(features3d.size()));
  }

  void detectCorners(const ImageData&, CalibCornerData& good, CalibCornerData& bad,
                     std::int64_t time_ns, int camera) const override {
    frames.detectCorners(good, bad, time_ns, camera);
  }

  std::vector<std::vector<int>> getCornerIdRows() const override {
    throwCalibrationError("Custom calibration pattern requires base calibration");
  }

 private:
  FrameList frames;
};

class ExternalCheckerboard : public AbstractCalibrationPattern {
 public:
  ExternalCheckerboard(std::istream& stream, CalibrationPattern& pattern) {
    cereal::JSONInputArchive archive(stream);
    readKind(archive, "ext_checker");
    archive(cereal::make_nvp("targetCols", targetCols), cereal::make_nvp("targetRows", targetRows),
            cereal::make_nvp("rowSpacingMeters", rowSpacingMeters),
            cereal::make_nvp("colSpacingMeters", colSpacingMeters));
    internal::checkedCount("targetCols", targetCols);
    internal::checkedCount("targetRows", targetRows);
    internal::layOutCheckerboard(targetCols, targetRows, rowSpacingMeters, colSpacingMeters,
                                 pattern.corner_pos_3d);
    frames.read(archive, targetCols * targetRows);
    std::cout << "Found " << frames.size() << " frames" << std::endl;
  }

  void detectCorners(const ImageData&, CalibCornerData& good, CalibCornerData& bad,
                     std::int64_t time_ns, int camera) const override {
    frames.detectCorners(good, bad, time_ns, camera);
  }

  std::vector<std::vector<int>> getCornerIdRows() const override {
    return internal::checkerboardRows(targetCols, targetRows);
  }

 private:
  FrameList frames;
  int targetCols = 0;
  int targetRows = 0;
  double rowSpacingMeters = 0.0;
  double colSpacingMeters = 0.0;
};

}  // namespace

namespace internal {

std::unique_ptr<AbstractCalibrationPattern> makeCustomTarget(std::istream& stream,
                                                             CalibrationPattern& pattern) {
  return std::make_unique<CustomCalibrationTarget>(stream, pattern);
}

std::unique_ptr<AbstractCalibrationPattern> makeExternalCheckerboard(std::istream& stream,
                                                                     CalibrationPattern& pattern) {
  return std::make_unique<ExternalCheckerboard>(stream, pattern);
}

}  // namespace internal
}  // namespace rigcal
