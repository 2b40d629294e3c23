// A rendered stereo sequence (a textured room toured for 10 s, exact IMU at 200 Hz) through the
// public engine's addFrameStereo, against the same images handed to the odometry directly as
// frame sets built by hand: the engine must add nothing but its plumbing.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/calibration_view.h"
#include "camera/calibration_reader.h"
#include "camera/camera.h"
#include "odometry/core/ekf_odometry.h"
#include "parameters/command_line_parameters.h"
#include "quorlis/vio.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/room_tour.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/tracker_session.h"
#include "tools/runner/rigid_alignment.h"

namespace {

// Image size shared by the rendered pictures, the calibration JSON and the calls to
// addFrameStereo, so all three change together.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// In pixels: across 320 columns this gives a horizontal view of 2·atan(160/230), about 70 degrees.
constexpr double kFocalLength = 230;
constexpr double kDuration = 10.0;
// Ties images to samples in the rendering loop and both feeding loops: image j belongs to IMU
// sample 10·j, so sample 20 goes with image 2.
constexpr int kImuPerFrame = 10;  // 20 Hz frames at 200 Hz IMU
// Both runs parse this same text; a setting given to only one of them would make the comparison
// meaningless.
constexpr char kSettings[] = "vioThread: false\n";

// The input shared by both runs. The engine learns the cameras from the calibration text alone,
// while the renderer and the direct run use the rig, so the two must describe the same geometry.
struct Sequence {
  std::string calibration;
  test_support::StereoRig rig;  // pinhole cameras as the engine builds them
  std::vector<test_support::ImuSample> imu;
  std::vector<double> frameTimes;
  std::vector<std::array<cv::Mat, 2>> images;
};

tracker::CameraDescription pinhole(float fieldOfView) {
  tracker::CameraDescription description;
  description.focalLengthX = kFocalLength;
  description.focalLengthY = kFocalLength;
  description.principalPointX = kWidth / 2.0;
  description.principalPointY = kHeight / 2.0;
  description.kind = tracker::CameraModelKind::PINHOLE;
  description.fieldOfViewDegrees = fieldOfView;
  return description;
}

// Built on the first call and kept for the life of the program, so the image data handed out as
// raw pointers stays valid through both runs.
const Sequence& sequence() {
  static const Sequence made = [] {
    Sequence s;
    const odometry::Parameters defaults;
    // The EuRoC rig's placement with small pinhole cameras, built as the engine builds them.
    s.rig.imuToCamera = test_support::eurocStereoRig().imuToCamera;
    nlohmann::json cameras = nlohmann::json::array();
    for (int i = 0; i < 2; ++i) {
      s.rig.cameras[i] = tracker::createCamera(pinhole(defaults.tracker.cameraFieldOfView), kWidth,
                                               kHeight);
      nlohmann::json rows = nlohmann::json::array();
      for (int r = 0; r < 4; ++r) {
        // Written element by element as four rows of four, since Eigen's default storage is by
        // column and copying it straight would transpose the matrix.
        rows.push_back({s.rig.imuToCamera[i](r, 0), s.rig.imuToCamera[i](r, 1),
                        s.rig.imuToCamera[i](r, 2), s.rig.imuToCamera[i](r, 3)});
      }
      // These intrinsics repeat those in pinhole(). If one side changes alone, the engine
      // interprets the images with a different camera from the one that rendered them.
      cameras.push_back({{"model", "pinhole"},
                         {"focalLengthX", kFocalLength},
                         {"focalLengthY", kFocalLength},
                         {"principalPointX", kWidth / 2.0},
                         {"principalPointY", kHeight / 2.0},
                         {"imageWidth", kWidth},
                         {"imageHeight", kHeight},
                         {"imuToCamera", rows}});
    }
    s.calibration = nlohmann::json({{"cameras", cameras}}).dump();

    const test_support::RoomTourTrajectory trajectory;
    s.imu = test_support::simulateImu(trajectory, test_support::ImuModel(), 0.0, kDuration);
    test_support::Scene scene(7);
    Eigen::Isometry3d room = Eigen::Isometry3d::Identity();
    room.translation() = Eigen::Vector3d(0, 0, 2);
    scene.addBox(room, Eigen::Vector3d(10, 10, 4));
    test_support::RenderOptions options;
    options.samplesPerAxis = 1;
    // Frames take their time from an IMU sample instead of computing it, so image and sample times
    // are equal to the last bit.
    for (std::size_t k = 0; k < s.imu.size(); k += kImuPerFrame) {
      const double t = s.imu[k].time;
      const test_support::TrajectoryPoint point = trajectory.at(t);
      Eigen::Isometry3d imuToWorld = Eigen::Isometry3d::Identity();
      imuToWorld.linear() = point.imuToWorld;
      imuToWorld.translation() = point.position;
      std::array<cv::Mat, 2> pair;
      for (int i = 0; i < 2; ++i) {
        // The rig maps IMU to camera coordinates; its inverse takes camera points to the IMU, and
        // the pose then takes them to the world.
        const Eigen::Isometry3d cameraToWorld =
            imuToWorld * Eigen::Isometry3d(s.rig.imuToCamera[i].inverse());
        pair[i] = test_support::renderImage(scene, {*s.rig.cameras[i], cameraToWorld}, options);
      }
      s.frameTimes.push_back(t);
      // Copying a cv::Mat shares its pixels. This is sound because the pair is declared anew for
      // each frame, so later renders don't overwrite stored images.
      s.images.push_back(pair);
    }
    return s;
  }();
  return made;
}

// The status is kept as a plain integer so that both runs fit one type; 1 is what the test counts
// as TRACKING.
struct Position {
  double time;
  int status;
  Eigen::Vector3d position;
};

std::vector<Position> runThroughTheApi(const Sequence& s) {
  std::unique_ptr<quorlis::Vio> vio = quorlis::Vio::builder()
                                          .setCalibrationJSON(s.calibration)
                                          .setConfigurationYAML(kSettings)
                                          .build();
  std::mutex mutex;
  std::vector<Position> outputs;
  // Set before the first sample, because the engine refuses a callback once processing has begun.
  vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.push_back({output->pose.time, static_cast<int>(output->status),
                       Eigen::Vector3d(output->pose.position.x, output->pose.position.y,
                                       output->pose.position.z)});
  });
  for (std::size_t k = 0; k < s.imu.size(); ++k) {
    const test_support::ImuSample& sample = s.imu[k];
    // Both samples of an instant go in before the frame of that instant. The direct run keeps the
    // same order, which the comparison depends on.
    vio->addGyro(sample.time, {sample.gyroscope.x(), sample.gyroscope.y(), sample.gyroscope.z()});
    vio->addAcc(sample.time,
                {sample.accelerometer.x(), sample.accelerometer.y(), sample.accelerometer.z()});
    if (k % kImuPerFrame == 0) {
      const std::array<cv::Mat, 2>& pair = s.images[k / kImuPerFrame];
      vio->addFrameStereo(sample.time, kWidth, kHeight, pair[0].data, pair[1].data,
                          quorlis::ColorFormat::GRAY, 0);
    }
  }
  // The engine is declared before the mutex and the list its callback refers to, so it would
  // otherwise outlive them on return. Ending it here also completes the list before it is read.
  vio.reset();
  return outputs;
}

std::vector<Position> runDirectly(const Sequence& s) {
  // The parameters as the engine derives them from the same configuration and calibration.
  CommandLineParameters record(0, nullptr, true);
  std::istringstream yaml(kSettings);
  record.applyYaml(yaml);
  std::istringstream calibration(s.calibration);
  api::readCalibrationJson(record, calibration);
  const std::unique_ptr<api::Calibration> view =
      api::createCalibration(record.cameras, {1.0, 1.0}, record.parameters);
  // A reference into the record, also captured by the factory below, so the record has to outlive
  // the harness.
  const odometry::Parameters& parameters = record.parameters;

  test_support::TrackerSession frames(parameters, {s.rig.cameras[0], s.rig.cameras[1]},
                                      s.rig.imuToCamera);
  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
  for (std::size_t k = 0; k < s.imu.size(); ++k) {
    const test_support::ImuSample& sample = s.imu[k];
    harness.addGyroscope(sample.time, sample.gyroscope);
    harness.addAccelerometer(sample.time, sample.accelerometer);
    if (k % kImuPerFrame == 0) {
      const std::array<cv::Mat, 2>& pair = s.images[k / kImuPerFrame];
      harness.addFrameSet(frames.frameSet({pair[0], pair[1]}, sample.time));
    }
  }
  // Raises a failure from the run here, before it can pass for a merely short list of outputs.
  harness.rethrowFailure();
  std::vector<Position> outputs;
  for (const auto& delivered : harness.outputs()) {
    outputs.push_back({delivered.output.time, delivered.output.status,
                       delivered.output.getPosition()});
  }
  return outputs;
}

TEST(RenderedStereoRun, ApiGivesTheTrajectoryOfTheOdometryFedDirectly) {
  const Sequence& s = sequence();
  const std::vector<Position> api = runThroughTheApi(s);
  const std::vector<Position> direct = runDirectly(s);
  ASSERT_FALSE(api.empty());
  std::size_t tracking = 0;
  for (const Position& p : api) tracking += p.status == 1;
  const auto first = std::find_if(api.begin(), api.end(), [](const Position& p) {
    return p.status == 1;
  });
  // Fatal, because the iterator is dereferenced in the printed summary.
  ASSERT_NE(first, api.end()) << "never TRACKING";
  // The engine delivers no outputs while the odometry initialises; every output it delivers is
  // the direct run's output at that time.
  double largest = 0;
  // Walks both lists once, relying on time order. With direct times 0, 0.05 and 0.10 and a first
  // API time of 0.10, k stops at 2; a time absent from the direct run stops k at a later entry and
  // fails the equality check.
  std::size_t k = 0;
  for (const Position& p : api) {
    while (k < direct.size() && direct[k].time < p.time) ++k;
    ASSERT_LT(k, direct.size()) << "no direct output at " << p.time;
    ASSERT_EQ(direct[k].time, p.time);
    largest = std::max(largest, (p.position - direct[k].position).norm());
  }
  // The engine shifts frames by the estimated camera time shift, so the last frame may wait for
  // IMU samples beyond the end of the sequence.
  EXPECT_GE(api.back().time, direct.back().time - 1.5 / 20.0);
  const test_support::RoomTourTrajectory trajectory;
  Eigen::Matrix3Xd estimated(3, static_cast<Eigen::Index>(api.size()));
  Eigen::Matrix3Xd truth(3, static_cast<Eigen::Index>(api.size()));
  for (std::size_t i = 0; i < api.size(); ++i) {
    estimated.col(static_cast<Eigen::Index>(i)) = api[i].position;
    truth.col(static_cast<Eigen::Index>(i)) = trajectory.at(api[i].time).position;
  }
  // Alignment removes the offset and rotation between the odometry's world frame and the simulated
  // one. The result is only printed; no accuracy limit is checked here.
  const Eigen::Matrix3Xd residuals = tools::rigidAlignmentResiduals(estimated, truth);
  // The RMSE averages squared 3D distances, not single axes: a residual of 3 cm and 4 cm on two
  // axes counts as 5 cm.
  std::printf("rendered stereo: TRACKING from %.2f s, %zu of %zu outputs tracking, largest API vs "
              "direct difference %.2e m, position RMSE after rigid alignment %.3f m over %.1f m\n",
              first->time, tracking, api.size(), largest,
              std::sqrt(residuals.colwise().squaredNorm().mean()),
              trajectory.pathLength(api.back().time));
  // Positions are compared without alignment, as both runs should share one world frame; the limit
  // is 1 mm at the worst output.
  EXPECT_LE(largest, 1e-3);
}

}  // namespace
