/*
 * Builds the JSON report of a run from the calibration and the per-image corner data. buildReport
 * writes the run's inputs and each camera's field of view, then walks frames and cameras to look
 * up their entries in the report data. For each phase it derives pixel coordinates and errors
 * through cornerCoordinates and reprojectionErrors, and at the end it writes the optional file.
 * Corner ids index the reprojections, whereas detected corners are indexed by their position in
 * the entry.
 */
#include "wrappers/calibration/runner/report.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>

namespace quorlis {
namespace calibration {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kSecondsPerNanosecond = 1e-9;
constexpr int kIndent = 4;

// localtime_r fills the caller's struct instead of a shared static one. The text takes 19
// characters plus the terminator, well within the buffer.
std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

double fieldOfViewDegrees(const rigcal::AnyCameraModel& model, double x1, double y1, double x2,
                          double y2) {
  Eigen::Vector3d r1, r2;
  // The second pixel is not unprojected when the first fails, which may leave r2 unset; the early
  // return below keeps it from being read.
  const bool valid = model.visit([&](const auto& camera) {
    return camera.unproject(Eigen::Vector2d(x1, y1), r1) &&
           camera.unproject(Eigen::Vector2d(x2, y2), r2);
  });
  if (!valid) return 0.0;
  // Rays need not have unit length, so both are normalised first. Rays (−1, 0, 1) and (1, 0, 1)
  // have a dot product of 0, hence 90 degrees; acos keeps results within 0 to 180.
  return std::acos(r1.normalized().dot(r2.normalized())) * kDegreesPerRadian;
}

std::vector<double> cornerCoordinates(const std::vector<int>& corner_ids,
                                      const rigcal::Vec2dList& reprojection,
                                      Coordinate coordinate) {
  std::vector<double> values;
  values.reserve(corner_ids.size());
  for (int id : corner_ids) {
    // A negative id becomes a huge index in the cast, so at() throws for it as it does for an id
    // past the end.
    const Eigen::Vector2d& p = reprojection.at(static_cast<std::size_t>(id));
    values.push_back(coordinate == Coordinate::kX ? p.x() : p.y());
  }
  return values;
}

std::vector<double> reprojectionErrors(const rigcal::Vec2dList& reprojection,
                                       const rigcal::Vec2dList& corners,
                                       const std::vector<int>& corner_ids) {
  std::vector<double> errors;
  errors.reserve(corner_ids.size());
  for (std::size_t n = 0; n < corner_ids.size(); ++n) {
    // With corner_ids {7, 9}, the second error compares reprojection[9] with corners[1]; a
    // difference of (3, 4) pixels gives 5.
    errors.push_back(
        (reprojection.at(static_cast<std::size_t>(corner_ids[n])) - corners.at(n)).norm());
  }
  return errors;
}

nlohmann::json buildReport(const Args& args, const rigcal::VioDataset& dataset,
                           const rigcal::Calibration<double>& calibration,
                           const ReportData& data) {
  nlohmann::json report;
  // Set up front, as is "cameras" below, so that a run with no usable image still reports an empty
  // array instead of a missing key.
  report["data"] = nlohmann::json::array();
  report["dataset_path"] = args.dataset_path;
  report["cam_model"] = args.cam_model;
  report["cameras"] = nlohmann::json::array();
  const std::size_t cameras = dataset.get_camera_count();
  for (std::size_t c = 0; c < cameras; ++c) {
    // Held as double so that halves survive: a height of 481 puts the horizontal scan at y =
    // 240.5.
    const double w = calibration.image_sizes.at(c).x();
    const double h = calibration.image_sizes.at(c).y();
    const rigcal::AnyCameraModel& model = calibration.camera_models.at(c);
    nlohmann::json camera;
    camera["hfov_degrees"] = fieldOfViewDegrees(model, 0, h / 2, w, h / 2);
    camera["vfov_degrees"] = fieldOfViewDegrees(model, w / 2, 0, w / 2, h);
    camera["dfov_degrees"] = fieldOfViewDegrees(model, 0, 0, w, h);
    report["cameras"].push_back(camera);
  }
  if (!args.base_calibration_path.empty()) {
    std::ifstream file(args.base_calibration_path);
    // A missing or malformed base calibration makes parse throw and ends the report, unlike an
    // unopenable report file, which gives a warning.
    report["base_calibration"] = nlohmann::json::parse(file);
  }
  report["date"] = localDate();

  const std::vector<std::int64_t>& frames = dataset.get_frame_timestamps();
  // Walks the dataset's frames, not the unordered map, so the images come out in a fixed order.
  // Skipped images leave gaps in frame_ind, which counts all frames of the dataset.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (std::size_t c = 0; c < cameras; ++c) {
      const auto found = data.find({frames[i], c});
      if (found == data.end()) continue;
      const ReportEntry& entry = found->second;
      if (entry.corner_ids.empty() || entry.reprojected_cam.empty()) continue;
      nlohmann::json image;
      image["time"] = static_cast<double>(frames[i]) * kSecondsPerNanosecond;
      image["frame_ind"] = i;
      image["camera_ind"] = c;
      image["corner_ids"] = entry.corner_ids;
      nlohmann::json px = nlohmann::json::array(), py = nlohmann::json::array();
      for (const Eigen::Vector2d& corner : entry.corners) {
        px.push_back(corner.x());
        py.push_back(corner.y());
      }
      image["detected_px"] = px;
      image["detected_py"] = py;
      // Writes into image by reference, so each call has to come before image is copied into
      // report["data"].
      const auto addPhase = [&](const rigcal::Vec2dList& reprojection, const char* px_key,
                                const char* py_key, const char* error_key) {
        image[px_key] = cornerCoordinates(entry.corner_ids, reprojection, Coordinate::kX);
        image[py_key] = cornerCoordinates(entry.corner_ids, reprojection, Coordinate::kY);
        image[error_key] = reprojectionErrors(reprojection, entry.corners, entry.corner_ids);
      };
      addPhase(entry.reprojected_cam, "reprojected_cam_px", "reprojected_cam_py", "error_cam");
      // Without this test the lookup by corner id would throw on the empty list; the camera-IMU
      // keys are left out instead.
      if (!entry.reprojected_cam_imu.empty()) {
        addPhase(entry.reprojected_cam_imu, "reprojected_cam_imu_px", "reprojected_cam_imu_py",
                 "error_cam_imu");
      }
      report["data"].push_back(image);
    }
  }

  if (!args.report_path.empty()) {
    std::ofstream file(args.report_path, std::ios::trunc);
    if (file.is_open()) {
      file << report.dump(kIndent, ' ', false) << std::endl;
    } else {
      std::cerr << "Quorlis WARN: cannot open the report file " << args.report_path
                << "; the report is not written.\n";
    }
  }
  return report;
}

}  // namespace calibration
}  // namespace quorlis
