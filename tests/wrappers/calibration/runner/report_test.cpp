/*
 * Builds calibration reports from small hand-made inputs and checks the JSON member by member,
 * with no calibration run behind it. Fixture supplies the arguments, the dataset and two pinhole
 * cameras, and entryWithIds the corners whose positions follow from their ids, so expected numbers
 * can be worked out by hand. buildReport joins the three with the per-image entries, returns the
 * document and, given a report path, also writes it there. The tests move from the camera members
 * to the image list and end with the file and its failure case.
 */
#include "wrappers/calibration/runner/report.h"

#include <cmath>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"
#include "tests/wrappers/calibration/memory_dataset.h"

namespace quorlis {
namespace calibration {
namespace {

// Two frames at 1 s and 2 s for two cameras. Both principal points sit at the centre of the 640 x
// 480 image, so the expected angles are simply twice the half angle.
struct Fixture {
  Fixture()
      : dataset(2, {1'000'000'000, 2'000'000'000},
                std::vector<std::vector<rigcal::ImageData>>(2), 640, 480) {
    calibration.camera_models = {
        rigcal::AnyCameraModel(rigcal::PinholeCamera<double>(Eigen::Vector4d(500, 500, 320, 240))),
        rigcal::AnyCameraModel(rigcal::PinholeCamera<double>(Eigen::Vector4d(400, 400, 320, 240)))};
    calibration.image_sizes = {Eigen::Vector2i(640, 480), Eigen::Vector2i(640, 480)};
    args.dataset_path = "/data/set";
    args.cam_model = "pinhole";
  }
  Args args;
  test_support::MemoryDataset dataset;
  rigcal::Calibration<double> calibration;
};

// The detections run parallel to the ids, while the reprojections are indexed by id and cover 0 to
// 9 whatever ids are passed. Id 3 is detected at (3.5, 6) and reprojected at (3, 9), so each error
// is the length of (0.5, -3), about 3.04 px.
ReportEntry entryWithIds(std::vector<int> ids) {
  ReportEntry entry;
  entry.corner_ids = ids;
  for (int id : ids) entry.corners.emplace_back(id + 0.5, 2.0 * id);
  for (int id = 0; id < 10; ++id) entry.reprojected_cam.emplace_back(id, 2.0 * id + 3);
  return entry;
}

TEST(ReportTest, FieldOfViewOfAPinholeCamera) {
  Fixture f;
  const nlohmann::json report = buildReport(f.args, f.dataset, f.calibration, {});
  const double degrees = 180 / M_PI;
  const nlohmann::json& camera = report["cameras"][0];
  EXPECT_NEAR(camera["hfov_degrees"].get<double>(), 2 * std::atan(320.0 / 500) * degrees, 1e-9);
  EXPECT_NEAR(camera["vfov_degrees"].get<double>(), 2 * std::atan(240.0 / 500) * degrees, 1e-9);
  // The diagonal follows from the half diagonal, hypot(320, 240) = 400 px: 2 atan(400 / 500) =
  // 77.320°.
  EXPECT_NEAR(camera["hfov_degrees"].get<double>(), 65.238, 1e-3);
  EXPECT_NEAR(camera["vfov_degrees"].get<double>(), 51.282, 1e-3);
  EXPECT_NEAR(camera["dfov_degrees"].get<double>(), 77.320, 1e-3);
  EXPECT_EQ(report["cameras"].size(), 2u);
  EXPECT_EQ(report["data"], nlohmann::json::array());
  EXPECT_EQ(report["dataset_path"], "/data/set");
  EXPECT_EQ(report["cam_model"], "pinhole");
  EXPECT_FALSE(report.contains("base_calibration"));
  // Only the format is checked, as the date differs between runs.
  EXPECT_TRUE(std::regex_match(report["date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST(ReportTest, OutsideTheValidRegionTheFieldOfViewIsZero) {
  // The image corners lie 3.2 focal lengths across and 2.4 down from the principal point, too far
  // out for this model to give a ray.
  rigcal::UnifiedCamera<double>::VecN p;
  p << 100, 100, 320, 240, 0.9;
  EXPECT_EQ(fieldOfViewDegrees(rigcal::AnyCameraModel(rigcal::UnifiedCamera<double>(p)), 0, 0,
                               640, 480),
            0.0);
}

// Images in frame order, then camera order; reprojections looked up by corner id; an image
// without corners or without reprojections is left out; visual-only: no camera-IMU members.
TEST(ReportTest, ImagesListDetectionsNextToReprojectionsById) {
  Fixture f;
  ReportData data;
  // The later frame goes in first, so the expected order cannot come from insertion.
  data[{2'000'000'000, 0}] = entryWithIds({3, 7});
  data[{1'000'000'000, 1}] = entryWithIds({1});
  data[{1'000'000'000, 0}] = entryWithIds({});
  ReportEntry noReprojection = entryWithIds({2});
  noReprojection.reprojected_cam.clear();
  data[{2'000'000'000, 1}] = noReprojection;
  const nlohmann::json report = buildReport(f.args, f.dataset, f.calibration, data);
  ASSERT_EQ(report["data"].size(), 2u);
  const nlohmann::json& first = report["data"][0];
  // Camera 0 of this frame has no corners, so the first listed image belongs to camera 1. The time
  // is in seconds, the key in nanoseconds.
  EXPECT_EQ(first["frame_ind"], 0);
  EXPECT_EQ(first["camera_ind"], 1);
  EXPECT_EQ(first["time"], 1.0);
  const nlohmann::json& second = report["data"][1];
  EXPECT_EQ(second["corner_ids"], nlohmann::json({3, 7}));
  EXPECT_EQ(second["detected_px"], nlohmann::json({3.5, 7.5}));
  EXPECT_EQ(second["detected_py"], nlohmann::json({6.0, 14.0}));
  // A lookup by position instead of id would give 0 and 1 here.
  EXPECT_EQ(second["reprojected_cam_px"], nlohmann::json({3.0, 7.0}));
  EXPECT_EQ(second["reprojected_cam_py"], nlohmann::json({9.0, 17.0}));
  EXPECT_NEAR(second["error_cam"][0].get<double>(), std::hypot(0.5, 3.0), 1e-12);
  for (const nlohmann::json& image : report["data"]) {
    EXPECT_FALSE(image.contains("error_cam_imu"));
    EXPECT_FALSE(image.contains("reprojected_cam_imu_px"));
    EXPECT_FALSE(image.contains("reprojected_cam_imu_py"));
  }

  data[{2'000'000'000, 0}].reprojected_cam_imu = data[{2'000'000'000, 0}].reprojected_cam;
  const nlohmann::json withImu = buildReport(f.args, f.dataset, f.calibration, data);
  EXPECT_EQ(withImu["data"][1]["reprojected_cam_imu_px"], nlohmann::json({3.0, 7.0}));
  EXPECT_EQ(withImu["data"][1]["error_cam_imu"], withImu["data"][1]["error_cam"]);

  ReportData bad;
  // Id 12 lies past the ten reprojections and must throw instead of reading beyond the end.
  bad[{1'000'000'000, 0}] = entryWithIds({12});
  EXPECT_THROW(buildReport(f.args, f.dataset, f.calibration, bad), std::out_of_range);
}

TEST(ReportTest, ReportFileAndBaseCalibration) {
  test_support::TemporaryDirectory dir;
  Fixture f;
  f.args.base_calibration_path = dir.write("calibration.json", R"({"cameras": []})");
  f.args.report_path = dir / "report.json";
  const nlohmann::json report = buildReport(f.args, f.dataset, f.calibration, {});
  EXPECT_EQ(report["base_calibration"], nlohmann::json::parse(R"({"cameras": []})"));
  std::ifstream written(f.args.report_path);
  EXPECT_EQ(nlohmann::json::parse(written), report);

  // The folder does not exist: the failure costs only a warning, and the report is still returned.
  f.args.report_path = dir / "missing/report.json";
  testing::internal::CaptureStderr();
  const nlohmann::json unwritten = buildReport(f.args, f.dataset, f.calibration, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: cannot open the report file " + f.args.report_path +
                "; the report is not written.\n");
  // Whole reports are not compared, since the date may have moved on by a second between the two
  // builds.
  EXPECT_EQ(unwritten["cameras"], report["cameras"]);
}

}  // namespace
}  // namespace calibration
}  // namespace quorlis
