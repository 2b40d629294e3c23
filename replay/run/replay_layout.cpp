/*
 * Turns the parameters and a recording folder into everything a replay reads images through.
 * layOutCameras picks the cameras, opens their videos and settles frame subsampling and scaling;
 * the VideoSetup it yields is what assembleInputChain later hands to the image-reading filter. The
 * chain is built by wrapping: each filter takes the current end and becomes the new end, so the
 * order of the statements is the order of processing. readAuxiliaryCamera stands apart and only
 * reads calibration JSON. Setup happens once, and failures surface as exceptions rather than as
 * return codes.
 */
#include "replay/run/replay_layout.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "parameters/command_line_parameters.h"
#include "replay/filters/feature_filters.h"
#include "replay/filters/offset_filters.h"
#include "replay/filters/pause_filters.h"
#include "replay/filters/simple_filters.h"
#include "util/errors.h"
#include "util/files.h"

namespace replay {
namespace {

using odometry::InputFilter;

constexpr int kRgbToPrimaryShapeCheck = 5201;
constexpr int kRgbToPrimaryRowCheck = 5202;

// Entry c of a per-camera list, else its first entry, else -1.
int perCamera(const std::vector<int>& list, int camera) {
  // A one-entry list therefore applies to every camera: with {640}, cameras 0 and 1 both get 640,
  // while {640, 320} gives camera 1 its own 320.
  if (static_cast<std::size_t>(camera) < list.size()) return list[static_cast<std::size_t>(camera)];
  return list.empty() ? -1 : list.front();
}

// The colour format names of the cameras of the first frames line of data.jsonl; empty when the
// file has none (or cannot be read: the reader reports that).
std::map<int, std::string> firstFrameColorFormats(const std::string& dataPath) {
  std::map<int, std::string> formats;
  std::ifstream stream(dataPath);
  std::string line;
  while (std::getline(stream, line)) {
    // A cheap text search spares parsing the many sensor lines; the structure is still verified
    // after parsing, since the word may occur elsewhere in a line.
    if (line.find("\"frames\"") == std::string::npos) continue;
    // With exceptions switched off, malformed text yields a discarded value, which is not an
    // object, so the line is skipped like any other without frames.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("frames") || !parsed["frames"].is_array()) {
      continue;
    }
    int camera = 0;
    for (const nlohmann::json& entry : parsed["frames"]) {
      if (entry.is_object() && entry.contains("colorFormat") && entry["colorFormat"].is_string()) {
        formats[camera] = entry["colorFormat"].get<std::string>();
      }
      // Counted for entries without a format too, so the keys remain positions in the frames
      // array.
      ++camera;
    }
    break;
  }
  return formats;
}

// Settings shared by the camera videos and the RGB video; callers fill in the path and override
// what differs for their stream.
odometry::VideoInputOptions videoOptions(const odometry::Parameters& p, bool allowFfmpeg) {
  odometry::VideoInputOptions options;
  options.threadedDecoding = p.slam.videoThreadedDecoding;
  options.ffmpegFilter = p.slam.videoFfmpegFilter;
  options.ffmpegVerbose = p.slam.videoFfmpegVerbose;
  options.preload = p.slam.videoPreload;
  options.allowFfmpeg = allowFfmpeg;
  return options;
}

}  // namespace

CameraLayout layOutCameras(const std::string& dataFolder, bool allowFfmpeg,
                           const CommandLineParameters& parameters, const odometry::InputI& source,
                           std::vector<int>& cameraIndices, const nlohmann::json& calibration) {
  const odometry::Parameters& p = parameters.parameters;
  const CommandLineOptions::General& options = parameters.options.general;
  CameraLayout layout;
  odometry::VideoSetup& setup = layout.videoSetup;
  // Stays -1 when no subsampling is chosen below; assembleInputChain adds its subsampling filter
  // only for factors above 1.
  setup.frameSubsampling = -1;

  const int subsampling = p.tracker.frameSubsampling;
  // maxFrames counts frames left after subsampling, while a video counts its own: 100 frames at a
  // subsampling of 3 need source frames up to 300. A zero or negative maxFrames passes through
  // unchanged.
  const int frameLimit =
      options.maxFrames > 0 && subsampling > 0 ? options.maxFrames * subsampling : options.maxFrames;

  const int cameraCount = source.cameraCount();
  // Cleared first so that a reused vector does not keep old cameras. Both branches start with
  // camera 0, which the frame rate lookup below relies on.
  cameraIndices.clear();
  if (p.tracker.useStereo) {
    for (int c = 0; c < cameraCount; ++c) cameraIndices.push_back(c);
  } else if (cameraCount >= 1) {
    cameraIndices.push_back(0);
  }

  const std::map<int, std::string> colorFormats =
      cameraIndices.empty() ? std::map<int, std::string>()
                            : firstFrameColorFormats(source.dataFilePath());
  for (int camera : cameraIndices) {
    int fallbackWidth = -1;
    int fallbackHeight = -1;
    // The calibration must have a "cameras" member as soon as one camera is read, or at() throws;
    // a list that is too short merely leaves the fallback size at -1.
    const nlohmann::json& cameras = calibration.at("cameras");
    if (cameras.is_array() && cameras.size() > static_cast<std::size_t>(camera)) {
      const nlohmann::json& entry = cameras[static_cast<std::size_t>(camera)];
      if (entry.contains("imageWidth") && entry.contains("imageHeight")) {
        fallbackWidth = entry.at("imageWidth").get<int>();
        fallbackHeight = entry.at("imageHeight").get<int>();
      }
    }
    bool isImageFolder = false;
    // Hides the general options of the outer scope until the end of this loop body.
    odometry::VideoInputOptions options = videoOptions(p, allowFfmpeg);
    options.path = source.findVideoFile(camera, isImageFolder);
    options.imageFolder = isImageFolder;
    options.preloadLastFrame = frameLimit;
    options.fallbackWidth = fallbackWidth;
    options.fallbackHeight = fallbackHeight;
    // A colour recording replays in colour.
    auto format = colorFormats.find(camera);
    // A camera without a recorded format, or with one other than these two, is decoded without
    // colour.
    options.decodeColor =
        format != colorFormats.end() && (format->second == "rgb" || format->second == "rgba");
    setup.videoInputs[camera] = odometry::createVideoInput(options);
    // Indexing the map creates a default entry, and the scaling loop further down visits exactly
    // these entries.
    setup.scales[camera];
  }

  if (!cameraIndices.empty()) {
    double fps = -1.0;
    bool ok = source.estimateFrameRate(fps);
    // The source's own estimate comes first; the first camera's video is asked only when that
    // fails.
    if (!ok) ok = setup.videoInputs.at(0)->getFps(fps);
    // An explicit factor wins over a target rate and needs no known frame rate.
    if (subsampling > 1) {
      setup.frameSubsampling = subsampling;
    } else if (p.tracker.targetFrameRate > 0 && ok) {
      // Rounds to the nearest whole factor: 29.97 fps with a target of 10 gives 3. At 10 fps with
      // a target of 30 the quotient rounds to 0, which is raised to 1 so that no frame is dropped.
      const long k = std::lround(fps / p.tracker.targetFrameRate);
      setup.frameSubsampling = k >= 1 ? static_cast<int>(k) : 1;
    }
  }

  for (auto& [camera, scale] : setup.scales) {
    odometry::VideoInput& input = *setup.videoInputs.at(camera);
    input.getResolution(scale.sourceWidth, scale.sourceHeight);
    scale.scaledWidth = scale.sourceWidth;
    scale.scaledHeight = scale.sourceHeight;
    const int upsampleWidth = perCamera(options.targetFrameWidthUpsample, camera);
    const int targetWidth = perCamera(p.tracker.targetFrameWidth, camera);
    double s = 1.0;
    // The upsampling width takes precedence and may change the size in either direction. The
    // tracker's target width can only shrink: a 640 wide video with a target of 1280 keeps its
    // size.
    if (upsampleWidth > 0) {
      s = static_cast<double>(upsampleWidth) / scale.sourceWidth;
      if (s > 1.0) std::fprintf(stderr, "Quorlis WARN: Upsampling algorithm frame input.\n");
    } else if (targetWidth > 0 && static_cast<double>(targetWidth) / scale.sourceWidth <= 1.0) {
      s = static_cast<double>(targetWidth) / scale.sourceWidth;
    }
    if (s != 1.0) {
      // Both sides use the same factor, so the aspect ratio holds up to rounding: 1280x720 with a
      // target width of 640 has s = 0.5 and becomes 640x360.
      scale.scaledWidth = static_cast<int>(std::lround(scale.sourceWidth * s));
      scale.scaledHeight = static_cast<int>(std::lround(scale.sourceHeight * s));
      scale.scaleFactor = s;
      input.setOutputSize(scale.scaledWidth, scale.scaledHeight);
    }
    // Comes after the output size is set, so preloading starts with the final size already known
    // to the input.
    input.preload();
  }

  const std::string rgbPath = util::joinPath(dataFolder, "rgb_video.mp4");
  if (util::fileExists(rgbPath)) {
    odometry::VideoInputOptions options = videoOptions(p, allowFfmpeg);
    options.path = rgbPath;
    options.threadedDecoding = false;
    options.ffmpegFilter.clear();
    // Frames are read by number as outputs arrive, long after decoding would have preloaded
    // them: the video is decoded in order instead.
    options.preload = false;
    options.decodeColor = true;
    // The full path is spelled out because the local options here are those of the video.
    options.preloadLastFrame = parameters.options.general.maxFrames;
    layout.rgbVideoInput = odometry::createVideoInput(options);
  }
  return layout;
}

// The matrix is written before the camera members are read, so an error in a later member leaves
// rgbToPrimary changed and camera as it was.
void readAuxiliaryCamera(const nlohmann::json& calibration,
                         std::shared_ptr<const quorlis::Camera>& camera,
                         Eigen::Matrix4d& rgbToPrimary) {
  if (!calibration.contains("auxiliary")) return;
  const nlohmann::json& auxiliary = calibration.at("auxiliary");
  if (auxiliary.is_array() && auxiliary.empty()) return;
  const nlohmann::json& entry = auxiliary.at(0);

  const auto rows = entry.at("rgbToPrimary").get<std::vector<std::vector<double>>>();
  util::checkConsistency(rows.size() == 3 || rows.size() == 4, kRgbToPrimaryShapeCheck);
  for (const std::vector<double>& row : rows) {
    // Comparing with the row count enforces a square matrix, which lets the copy below use one
    // bound for both indices.
    util::checkConsistency(row.size() == rows.size(), kRgbToPrimaryRowCheck);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // A 3x3 input fills only the upper left block; the last row and column keep what the caller
      // put there, so the caller should pass in a meaningful matrix such as identity.
      rgbToPrimary(static_cast<int>(r), static_cast<int>(k)) = rows[r][k];
    }
  }

  tracker::CameraDescription description;
  description.focalLengthX = entry.at("focalLengthX").get<double>();
  description.focalLengthY = entry.at("focalLengthY").get<double>();
  description.principalPointX = entry.at("principalPointX").get<double>();
  description.principalPointY = entry.at("principalPointY").get<double>();
  description.kind = tracker::CameraModelKind::PINHOLE;
  if (entry.contains("distortionCoefficients")) {
    // The mere presence of coefficients selects the distortion model, even if the list is empty.
    description.kind = tracker::CameraModelKind::BROWN_CONRADY;
    description.distortionCoefficients =
        entry.at("distortionCoefficients").get<std::vector<double>>();
  }
  description.fieldOfViewDegrees = 180.0f;
  std::shared_ptr<const tracker::Camera> model = tracker::createCamera(
      description, entry.at("imageWidth").get<int>(), entry.at("imageHeight").get<int>());
  camera = std::make_shared<tracker::PublicCamera>(std::move(model));
}

std::shared_ptr<InputFilter> assembleInputChain(std::shared_ptr<InputFilter> source,
                                                const std::string& dataFolder,
                                                CommandLineParameters& parameters,
                                                std::vector<int>& cameraIndices,
                                                odometry::VideoSetup videoSetup) {
  const odometry::Parameters& p = parameters.parameters;
  const CommandLineOptions::General& options = parameters.options.general;
  std::shared_ptr<InputFilter> end = std::move(source);
  // The new filter is constructed from the old end before this assignment replaces it, so the
  // previous filters stay owned through the new one. The generic parameter accepts a pointer to
  // any filter type.
  auto add = [&end](auto filter) { end = std::move(filter); };

  const int repeatCount = p.odometry.inputRepeatCount;
  // Any count other than 1 adds the filter, zero included.
  if (repeatCount != 1) add(std::make_shared<odometry::FilterRepeatInput>(end, repeatCount));
  // Copied out now because videoSetup is moved into the image filter a few lines below.
  const int subsampling = videoSetup.frameSubsampling;
  odometry::FilterReadImages::Settings readSettings;
  readSettings.readImages = p.slam.replayReadImages;
  readSettings.preparedFrameSets = p.slam.replayPreparedFrameSets;
  readSettings.cameraRotations = p.tracker.cameraRotations;
  add(std::make_shared<odometry::FilterReadImages>(end, &cameraIndices, std::move(videoSetup),
                                                   readSettings));
  if (repeatCount == 1 && !p.slam.replayPreparedFrameSets) {
    // Sits ahead of subsampling, so it checks the frames before any are deliberately dropped.
    // Repeated input and prepared frame sets go without it.
    add(std::make_shared<odometry::FilterConsecutiveCheck>(end));
  }
  if (subsampling > 1) add(std::make_shared<odometry::FilterFrameSub>(end, subsampling));
  if (p.tracker.imuSubsampling > 1) {
    add(std::make_shared<odometry::FilterImuSub>(end, p.tracker.imuSubsampling));
  }
  if (!p.odometry.pauseData.empty()) {
    add(std::make_shared<odometry::FilterPauseData>(end, p.odometry.pauseData,
                                                    p.tracker.occlusionBrightnessFactor));
  }
  if (!p.odometry.shiftTime.empty()) {
    add(std::make_shared<odometry::FilterShiftTime>(end, p.odometry.shiftTime));
  }
  if (!options.poseOffset.empty()) {
    add(std::make_shared<odometry::FilterPoseOffset>(end, options.poseOffset));
  }
  if (options.headingOffset != 0.0f) {  // NaN counts as not 0
    add(std::make_shared<odometry::FilterHeadingOffset>(end, options.headingOffset));
  }
  if (!options.velocityOffset.empty()) {
    add(std::make_shared<odometry::FilterVelocityOffset>(end, options.velocityOffset));
  }
  if (options.runUntilSeconds > 0) {
    add(std::make_shared<odometry::FilterRunUntil>(end, options.runUntilSeconds));
  }
  if (p.odometry.skipUntilSeconds > 0) {
    add(std::make_shared<odometry::FilterSkipUntil>(end, p.odometry.skipUntilSeconds));
  }
  // Zero is a real limit here and adds the filter, unlike the two time limits above; negative
  // means unlimited, which also keeps the unsigned cast from wrapping.
  if (options.maxFrames >= 0) {
    add(std::make_shared<odometry::FilterMaxFrames>(
        end, static_cast<std::uint64_t>(options.maxFrames)));
  }
  if (p.tracker.intensityMatchingAlpha > 0) {
    add(std::make_shared<odometry::FilterMatchIntensities>(
        end, odometry::FilterMatchIntensities::Mode::kTemporal, p.tracker.intensityMatchingAlpha));
  }
  // Stereo matching needs two cameras actually selected, not just the setting. It receives the
  // same alpha as the temporal mode but does not require it to be positive.
  if (p.tracker.useStereo && cameraIndices.size() >= 2 && p.slam.stereoIntensityMatching) {
    add(std::make_shared<odometry::FilterMatchIntensities>(
        end, odometry::FilterMatchIntensities::Mode::kStereo, p.tracker.intensityMatchingAlpha));
  }
  if (p.slam.replayOrbDetection) add(std::make_shared<odometry::FilterOrbDetector>(end, p));
  if (p.slam.replayFreakParser) {
    add(std::make_shared<odometry::FilterFreakParser>(end, dataFolder));
  }
  if (p.slam.replayFreakDetection) {
    add(std::make_shared<odometry::FilterFreakDetector>(end, dataFolder));
  }
  // These checks throw, so a chain built up to this point is released and nothing is returned.
  if (options.openvx) util::fail("Compiled without OpenVX support.");
  if (options.openCvFrontend) util::fail("Compiled without OpenCV frontend support.");
  if (options.keyframeBitmapFilter > 1) {
    add(std::make_shared<odometry::FilterKeyframeBitmaps>(end, options.keyframeBitmapFilter));
  }
  // Zero seconds enables this filter; only a negative value leaves it out.
  if (options.recordingInitSeconds >= 0) {
    add(std::make_shared<odometry::FilterRecordingInitTiming>(
        end, options.recordingInitSeconds, options.recordingInitUseVelocity,
        options.recordingInitUseOrientation));
  }
  return end;
}

}  // namespace replay
