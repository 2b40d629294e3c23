#ifndef QUORLIS_WRAPPERS_CALIBRATION_RUNNER_REPORT_H
#define QUORLIS_WRAPPERS_CALIBRATION_RUNNER_REPORT_H

// The report of a calibration run: the input, each camera's field of view, the date and, per
// image with detected corners, the detected corners next to their reprojections by each phase.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/datasets/vio_dataset.h"
#include "wrappers/calibration/models/calibration.h"

namespace quorlis {
namespace calibration {

// One image of one camera.
struct ReportEntry {
  std::vector<int> corner_ids;
  // Detected positions, index-parallel to corner_ids.
  rigcal::Vec2dList corners;
  // Every pattern corner projected by the camera phase and by the camera-IMU phase (empty when
  // that phase did not run), indexed by corner id.
  rigcal::Vec2dList reprojected_cam;
  rigcal::Vec2dList reprojected_cam_imu;
};

struct ReportKeyHash {
  std::size_t operator()(const std::pair<std::int64_t, std::size_t>& key) const {
    return std::hash<std::int64_t>()(key.first) * 31 + std::hash<std::size_t>()(key.second);
  }
};
// By (frame time in nanoseconds, camera index).
using ReportData =
    std::unordered_map<std::pair<std::int64_t, std::size_t>, ReportEntry, ReportKeyHash>;

enum class Coordinate { kX, kY };

// The angle in degrees between the rays of two pixels, 0 when either does not unproject.
double fieldOfViewDegrees(const rigcal::AnyCameraModel& model, double x1, double y1, double x2,
                          double y2);
// The x or y of reprojection[id] for each id (std::out_of_range for an id past its end).
std::vector<double> cornerCoordinates(const std::vector<int>& corner_ids,
                                      const rigcal::Vec2dList& reprojection, Coordinate coordinate);
// |reprojection[corner_ids[n]] − corners[n]| for each n.
std::vector<double> reprojectionErrors(const rigcal::Vec2dList& reprojection,
                                       const rigcal::Vec2dList& corners,
                                       const std::vector<int>& corner_ids);

// The report; written (pretty, 4 spaces) to args.report_path when it is set. A report file that
// cannot be opened is reported with a "Quorlis WARN:" line and the report is still returned.
nlohmann::json buildReport(const Args& args, const rigcal::VioDataset& dataset,
                           const rigcal::Calibration<double>& calibration, const ReportData& data);

}  // namespace calibration
}  // namespace quorlis

#endif
