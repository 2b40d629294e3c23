/*
 * Builds SLAM requests from the stereo excerpt on disk. The constructor fills camera models,
 * extrinsics and image names together; images() opens PNGs by those names, and request() ranges
 * the given tracks with the same cameras and attaches resting poses. When the frame list does not
 * exist all three lists stay empty, so callers must check names before asking for images or a
 * request.
 */
#include "tests/support/euroc_excerpt_frames.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "slam/building/map_point_creation.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"

namespace test_support {
namespace {

constexpr double kMinRange = 0.25;
constexpr double kMaxRange = 20.0;

}  // namespace

EurocExcerptFrames::EurocExcerptFrames() {
  const std::string list = sharedDataPath(std::string(kEurocFolder) + "/mav0/cam0/data.csv");
  if (!std::filesystem::exists(list)) return;
  for (const api::CameraCalibration& camera : readEurocCalibration()) {
    cameras.push_back(tracker::createCamera(camera, camera.imageWidth, camera.imageHeight));
    imuToCamera.push_back(camera.imuToCamera);
  }
  std::ifstream stream(list);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The name is what follows the first comma: "17,17.png" gives "17.png". Without a comma the
    // whole line is kept, since npos + 1 wraps to 0. The trimming below also drops the carriage
    // return that getline leaves from a CRLF file.
    std::string name = line.substr(line.find(',') + 1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    names.push_back(name);
  }
}

std::vector<cv::Mat> EurocExcerptFrames::images(std::size_t frame) const {
  return {readGreyPng(eurocFramePath(0, names.at(frame))),
          readGreyPng(eurocFramePath(1, names.at(frame)))};
}

slam::Slam::Input EurocExcerptFrames::request(std::size_t frame,
                                              std::shared_ptr<const tracker::FrameSet> frameSet,
                                              std::vector<tracker::Feature> tracks,
                                              int back) const {
  // Right camera to IMU, then IMU to left camera.
  const util::Transform rightToLeft =
      util::Transform::fromMatrix(imuToCamera[0] * imuToCamera[1].inverse());
  for (tracker::Feature& track : tracks) {
    // Set first, so that a track failing any condition below keeps -1. The second slot counts only
    // when it is valid and comes from camera 1.
    track.depth = -1.0f;
    Eigen::Vector3d left, right, point;
    if (tracker::isValid(track.status[1]) && track.cameraIndex[1] == 1 &&
        cameras[0]->pixelToRay({track.pixel[0].x, track.pixel[0].y}, left) &&
        cameras[1]->pixelToRay({track.pixel[1].x, track.pixel[1].y}, right) &&
        slam::triangulateRays(left, right, rightToLeft, kMinRange, kMaxRange, point)) {
      // The length of the vector, not its z: (3, 0, 4) gives 5.
      track.depth = static_cast<float>(point.norm());
    }
  }
  slam::Slam::Input request;
  request.frameSet = std::move(frameSet);
  request.frameNumber = static_cast<std::int32_t>(frame);
  request.tracks = std::move(tracks);
  const auto restingPose = [this](std::size_t number) {
    slam::Slam::TrailPose pose;
    pose.cameraPose = imuToCamera[0];  // the rig at rest: the world is the IMU frame
    pose.frameNumber = static_cast<std::int32_t>(number);
    return pose;
  };
  request.trailPoses.push_back(restingPose(frame));
  // The second test keeps the unsigned frame - back from wrapping: with back 5, frame 3 gets only
  // its own entry, while frame 5 also gets frame 0.
  if (back > 0 && frame >= static_cast<std::size_t>(back)) {
    request.trailPoses.push_back(restingPose(frame - back));
  }
  return request;
}

}  // namespace test_support
