#include "recorder/internal/session_recorder.h"

#include "recorder/session_recorder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "parameters/parameters.h"
#include "quorlis/vio_output.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/process.h"
#include "util/threads.h"
#include "recorder/video_metadata_writer.h"

namespace recorder {
namespace {

using nlohmann::json;

constexpr const char* kWorkerName = "RecJSONL";
// The camera index written for VPS data given without one (a negative index).
constexpr int kDefaultVpsCameraIndex = 0;
// A descriptor record of a frame set's FREAK file: 64 descriptor bytes, x, y and the keypoint's
// third value (32-bit floats, little-endian), the low bytes of its two integer fields.
constexpr std::size_t kFreakDescriptorBytes = 64;
constexpr std::size_t kFreakRecordBytes = 78;

void appendFloat(std::vector<std::uint8_t>& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::vector<std::uint8_t> freakRecords(const api::InputFrame& frame) {
  std::vector<std::uint8_t> records;
  if (!frame.extraData || frame.extraDataType != api::kExtraDataFreakKeypoints) return records;
  const auto* extra = static_cast<const api::InputExtraData*>(frame.extraData);
  if (!extra->entries || extra->count == 0) return records;
  const auto* keypoints = static_cast<const api::InputFreakKeypoint*>(extra->entries);
  records.reserve(extra->count * kFreakRecordBytes);
  for (std::size_t i = 0; i < extra->count; ++i) {
    const api::InputFreakKeypoint& k = keypoints[i];
    records.insert(records.end(), k.descriptor, k.descriptor + kFreakDescriptorBytes);
    appendFloat(records, k.x);
    appendFloat(records, k.y);
    appendFloat(records, k.value);
    records.push_back(static_cast<std::uint8_t>(k.unused & 0xff));
    records.push_back(static_cast<std::uint8_t>(k.size & 0xff));
  }
  return records;
}

std::vector<api::MonoFeature> copyFeatures(const api::MonoFeature* features, std::size_t count) {
  if (!features || count == 0) return {};
  return std::vector<api::MonoFeature>(features, features + count);
}

// The output's JSON text as a JSON object of the recorder's interface.
class OutputJson : public JsonObject {
 public:
  explicit OutputJson(std::shared_ptr<const quorlis::VioOutput> output)
      : output_(std::move(output)) {}
  std::string asJson() const override { return output_->asJson(); }

 private:
  std::shared_ptr<const quorlis::VioOutput> output_;
};

}  // namespace

std::unique_ptr<Recorder> createSessionRecorder(const std::string& folder,
                                                const odometry::Parameters& parameters,
                                                const std::string& fileName) {
  // A folder that cannot be made shows itself when the event file does not open.
  util::makeDirectories(folder);
  return std::make_unique<SessionRecorder>(folder, parameters, fileName);
}

SessionRecorder::SessionRecorder(const std::string& folder,
                                 const odometry::Parameters& parameters,
                                 const std::string& fileName, Services services)
    : videoSettings_(recorder::videoSettings(parameters)),
      folder_(folder),
      data_(folder + "/" + fileName, std::ios::out | std::ios::trunc | std::ios::binary),
      usageInterval_(parameters.odometry.systemMetricsRecordIntervalSeconds),
      defaultVpsCameraIndex_(kDefaultVpsCameraIndex) {
  if (usageInterval_ > 0) {
    monitor_ = services.monitor ? std::move(services.monitor) : SystemUsageMonitor::create();
  }
  videoWriter_ = services.videoWriter
                     ? std::move(services.videoWriter)
                     : createVideoWriter(folder_, videoSettings_,
                                         parameters.odometry.recordRawFiles,
                                         parameters.odometry.recordDepthOnly);
  pool_ = util::WorkerPool::create(1);
  pool_->submit([] { util::setThreadName(kWorkerName); });
  if (!data_.is_open()) {
    std::fprintf(stderr, "Quorlis ERROR: Couldn't open file in %s\n", folder_.c_str());
  }
  // Written before any line job can run, so it is always the first line.
  writeLine(data_, versionLine());
}

SessionRecorder::~SessionRecorder() {
  {
    std::lock_guard<std::mutex> lock(callerMutex_);
    // In camera order: pipes finish their files, raw files close.
    for (auto& entry : encodedOutputs_) entry.second.reset();
    encodedOutputs_.clear();
    videoWriter_.reset();
  }
  // Every queued line is written before the worker goes.
  util::waitForFuture(pool_->submit([] {}));
  pool_.reset();
  monitor_.reset();
  data_.close();
}

template <typename Job>
void SessionRecorder::post(const char* kind, Job&& job) {
  pool_->submit([kind, job = std::forward<Job>(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Quorlis ERROR: %s line not recorded: %s\n", kind, e.what());
    }
  });
}

void SessionRecorder::reportUnwritable(const std::string& path) {
  std::lock_guard<std::mutex> lock(reportedMutex_);
  for (const std::string& reported : reportedFiles_) {
    if (reported == path) return;
  }
  reportedFiles_.push_back(path);
  std::fprintf(stderr, "Quorlis ERROR: Couldn't write %s\n", path.c_str());
}

void SessionRecorder::writeTextFile(const std::string& name, const std::string& text) {
  const std::string path = folder_ + "/" + name;
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  file << text << '\n';
  file.close();
  if (!file) reportUnwritable(path);
}

void SessionRecorder::writeCalibration(const std::string& text) {
  writeTextFile("calibration.json", text);
}

void SessionRecorder::writeCalibrationJson(const std::string& text) {
  writeTextFile("calibration.json", text);
}

void SessionRecorder::writeConfiguration(const std::string& text) {
  writeTextFile("configuration.json", text);
}

void SessionRecorder::writeVioConfig(const std::string& text) {
  writeTextFile("vio_config.yaml", text);
}

void SessionRecorder::recordJsonString(const std::string& line) {
  post("free JSON", [this, line] {
    const json value = json::parse(line);
    const std::size_t newline = line.find('\n');
    if (newline == std::string::npos) {
      data_ << line << '\n';
      data_.flush();
    } else if (newline + 1 < line.size()) {
      writeLine(data_, value);
    } else {
      // Already one line with its newline.
      data_ << line;
    }
  });
}

void SessionRecorder::recordJson(const json& value) {
  post("free JSON", [this, value] { writeLine(data_, value); });
}

void SessionRecorder::recordObjectJson(const std::shared_ptr<const JsonObject>& object) {
  std::string text = object->asJson();
  post("object JSON", [this, text = std::move(text)] {
    data_ << text << '\n';
    data_.flush();
  });
}

void SessionRecorder::recordOutput(const std::shared_ptr<const quorlis::VioOutput>& output) {
  recordObjectJson(std::make_shared<OutputJson>(output));
}

void SessionRecorder::writeVectorLine(json& line, double time, const quorlis::Vector3d& value) {
  line["time"] = time;
  json& values = line["sensor"]["values"];
  values[0] = value.x;
  values[1] = value.y;
  values[2] = value.z;
  writeLine(data_, line);
}

void SessionRecorder::recordAcc(double time, const quorlis::Vector3d& value) {
  post("accelerometer",
       [this, time, value] { writeVectorLine(templates_.accelerometer, time, value); });
}

void SessionRecorder::recordGyro(double time, const quorlis::Vector3d& value) {
  std::lock_guard<std::mutex> lock(callerMutex_);
  post("gyroscope", [this, time, value] { writeVectorLine(templates_.gyroscope, time, value); });
  if (!monitor_) return;
  // Paced in gyroscope time from the sample that triggered the previous usage sample.
  if (usageSampling_ && !(time > lastUsageTime_ + usageInterval_)) return;
  usageSampling_ = true;
  lastUsageTime_ = time;
  post("systemMetrics", [this, time] { monitor_->sample(data_, time); });
}

void SessionRecorder::recordMagnetometer(double time, const quorlis::Vector3d& value) {
  post("magnetometer",
       [this, time, value] { writeVectorLine(templates_.magnetometer, time, value); });
}

void SessionRecorder::recordWorldMagneticField(double time, const quorlis::Vector3d& value) {
  post("worldMagneticField", [this, time, value] {
    json& line = templates_.worldMagneticField;
    line["time"] = time;
    line["worldMagneticField"]["vector"] = vectorJson(value);
    writeLine(data_, line);
  });
}

void SessionRecorder::recordBarometer(double time, double pressure, bool hasTemperature,
                                      double temperature) {
  post("barometer", [this, time, pressure, hasTemperature, temperature] {
    json& line = hasTemperature ? templates_.barometerWithTemperature : templates_.barometer;
    line["time"] = time;
    line["barometer"]["pressureHectopascals"] = pressure;
    if (hasTemperature) line["barometer"]["temperatureKelvins"] = temperature;
    writeLine(data_, line);
  });
}

void SessionRecorder::recordSingleValue(const char* kind, json* line, double time,
                                        double value) {
  post(kind, [this, line, time, value] {
    (*line)["time"] = time;
    (*line)["sensor"]["values"][0] = value;
    writeLine(data_, *line);
  });
}

void SessionRecorder::recordAltitude(double time, float altitude) {
  recordSingleValue("altitude", &templates_.altitude, time, altitude);
}

void SessionRecorder::recordHeading(double time, float heading) {
  recordSingleValue("heading", &templates_.heading, time, heading);
}

void SessionRecorder::recordSpeed(double time, double speed, double variance) {
  post("speed", [this, time, speed, variance] {
    json& line = templates_.speed;
    line["time"] = time;
    line["sensor"]["values"][0] = speed;
    line["sensor"]["variance"] = variance;
    writeLine(data_, line);
  });
}

void SessionRecorder::recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                                             const quorlis::Matrix3d& covariance) {
  post("externalVelocity", [this, time, velocity, covariance] {
    json& line = templates_.externalVelocity;
    line["time"] = time;
    line["externalVelocity"]["velocity"] = xyzJson(velocity);
    line["externalVelocity"]["velocityCovariance"] = matrixJson(covariance);
    writeLine(data_, line);
  });
}

void SessionRecorder::recordExternalPose(const quorlis::Pose& pose,
                                         const quorlis::Matrix3d& positionCovariance,
                                         double orientationVariance) {
  post("externalPose", [this, pose, positionCovariance, orientationVariance] {
    json& body = templates_.externalPoseBody;
    body["position"] = xyzJson(pose.position);
    body["orientation"] = quaternionJson(pose.orientation);
    body["positionCovariance"] = matrixJson(positionCovariance);
    body["orientationVariance"] = orientationVariance;
    writeLine(data_, json{{"time", pose.time}, {"externalPose", body}});
  });
}

void SessionRecorder::recordGlobalPose(const quorlis::GlobalPoseInput& input) {
  post("pose", [this, input] {
    writeLine(data_, globalPoseLine(input.time, static_cast<int>(input.kind), input.coordinates,
                                    input.positionCovariance, input.orientation,
                                    input.orientationVariance));
  });
}

namespace {

json pointJson(const quorlis::Vector3d& point) { return vectorJson(point); }

json pointJson(const quorlis::WgsCoordinates& point) {
  return json::array({point.latitude, point.longitude, point.altitude});
}

}  // namespace

template <typename Ray>
void SessionRecorder::recordVps(const std::vector<Ray>& rays, int cameraIndex, double time,
                                json* line, const char* pointsKey) {
  json rayList = json::array();
  json points = json::array();
  json variances = json::array();
  bool hasVariances = false;
  for (const Ray& entry : rays) {
    rayList.push_back(vectorJson(entry.ray));
    points.push_back(pointJson(entry.point));
    variances.push_back(entry.variance);
    if (entry.variance != -1.0) hasVariances = true;  // NaN too
  }
  const int camera = cameraIndex < 0 ? defaultVpsCameraIndex_ : cameraIndex;
  post("vps", [this, line, pointsKey, rayList = std::move(rayList), points = std::move(points),
               variances = std::move(variances), hasVariances, camera, time] {
    (*line)["time"] = time;
    json& vps = (*line)["vps"];
    vps["cameraInd"] = camera;
    vps["rays"] = rayList;
    vps[pointsKey] = points;
    if (hasVariances) {
      vps["variances"] = variances;
    } else {
      vps.erase("variances");
    }
    writeLine(data_, *line);
  });
}

void SessionRecorder::recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays,
                                                int cameraIndex, double time) {
  recordVps(rays, cameraIndex, time, &templates_.vpsPoints, "points");
}

void SessionRecorder::recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays,
                                                 int cameraIndex, double time) {
  recordVps(rays, cameraIndex, time, &templates_.vpsLatLonAlt, "latLonAlt");
}

void SessionRecorder::recordPose(const std::string& name, const quorlis::Pose& pose) {
  post("pose", [this, name, pose] {
    json& line = templates_.namedPose;
    line["time"] = pose.time;
    json& body = line["pose"];
    body["name"] = name;
    body["position"] = xyzJson(pose.position);
    body["orientation"] = quaternionJson(pose.orientation);
    writeLine(data_, line);
  });
}

void SessionRecorder::recordGpsPose(const std::string& name, double time,
                                    const quorlis::WgsCoordinates& coordinates,
                                    const quorlis::Quaternion& orientation) {
  post("pose", [this, name, time, coordinates, orientation] {
    json& line = templates_.gpsPose;
    line["time"] = time;
    json& body = line["pose"];
    body["name"] = name;
    body["latitude"] = coordinates.latitude;
    body["longitude"] = coordinates.longitude;
    body["altitude"] = coordinates.altitude;
    body["enuOrientation"] = quaternionJson(orientation);
    writeLine(data_, line);
  });
}

void SessionRecorder::recordDroppedFrame(double time) {
  post("droppedFrame", [this, time] {
    json& line = templates_.droppedFrame;
    line["time"] = time;
    writeLine(data_, line);
  });
}

// Frames lines. Each frame operation lets the video writer take its images under the caller
// lock, so that stream frames and frames lines keep one order across threads, then queues the
// droppedFrame line (when an image was refused) and the frames line.

void SessionRecorder::recordMonoFrame(int width, int height, const std::uint8_t* data,
                                      const api::CameraParameters& parameters,
                                      quorlis::ColorFormat format, double time, double fps) {
  recordMono(width, height, false, nullptr, 0, data, time, fps, &parameters, format);
}

void SessionRecorder::recordFeatureFrame(int width, int height, const api::MonoFeature* features,
                                         std::size_t count, const std::uint8_t* image,
                                         double time, double fps,
                                         const api::CameraParameters* parameters,
                                         quorlis::ColorFormat imageFormat) {
  recordMono(width, height, true, features, count, image, time, fps, parameters, imageFormat);
}

void SessionRecorder::recordMono(int width, int height, bool featuresWanted,
                                 const api::MonoFeature* features, std::size_t count,
                                 const std::uint8_t* image, double time, double fps,
                                 const api::CameraParameters* parameters,
                                 quorlis::ColorFormat imageFormat) {
  std::vector<api::MonoFeature> copied = copyFeatures(features, count);
  std::shared_ptr<const api::CameraParameters> sharedParameters =
      parameters ? std::make_shared<const api::CameraParameters>(*parameters) : nullptr;
  std::lock_guard<std::mutex> lock(callerMutex_);
  bool recorded = false;
  if (image) {
    recorded = videoWriter_->writeMonoFrame(width, height, image, imageFormat, fps);
    if (!recorded) recordDroppedFrame(time);
  }
  const quorlis::ColorFormat entryFormat = recorded ? imageFormat : quorlis::ColorFormat::NONE;
  post("frames", [this, width, height, time, entryFormat, featuresWanted,
                  copied = std::move(copied), sharedParameters] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    json entry;
    fillCameraEntry(templates_, entry, 0, width, height, sharedParameters.get(), entryFormat,
                    featuresWanted, copied, {});
    line["frames"].push_back(std::move(entry));
    ++counters_.framesLine;
    writeLine(data_, line);
  });
}

void SessionRecorder::recordMonoFeatures(int width, int height, const api::MonoFeature* features,
                                         std::size_t count, double time) {
  std::vector<api::MonoFeature> copied = copyFeatures(features, count);
  post("frames", [this, width, height, time, copied = std::move(copied)] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    json entry;
    fillCameraEntry(templates_, entry, 0, width, height, nullptr, quorlis::ColorFormat::NONE,
                    true, copied, {});
    line["frames"].push_back(std::move(entry));
    ++counters_.framesLine;
    writeLine(data_, line);
  });
}

void SessionRecorder::recordStereoFeatureFrame(int width, int height,
                                               const api::StereoFeature* features,
                                               std::size_t count, double time) {
  std::vector<api::StereoFeature> copied;
  if (features && count > 0) copied.assign(features, features + count);
  post("frames", [this, width, height, time, copied = std::move(copied)] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    for (int camera = 0; camera < 2; ++camera) {
      json entry;
      fillCameraEntry(templates_, entry, camera, width, height, nullptr,
                      quorlis::ColorFormat::NONE, true, {}, copied);
      line["frames"].push_back(std::move(entry));
    }
    ++counters_.framesLine;
    writeLine(data_, line);
  });
}

void SessionRecorder::recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                                        const std::uint8_t* secondData,
                                        const api::CameraParameters& firstParameters,
                                        const api::CameraParameters& secondParameters,
                                        quorlis::ColorFormat format, double time, double fps) {
  auto parameters = std::make_shared<const std::array<api::CameraParameters, 2>>(
      std::array<api::CameraParameters, 2>{firstParameters, secondParameters});
  std::lock_guard<std::mutex> lock(callerMutex_);
  std::array<bool, 2> recorded{false, false};
  if (firstData || secondData) {
    recorded = videoWriter_->writeStereoFrames(width, height, firstData, secondData, format, fps);
    if (!recorded[0] || !recorded[1]) recordDroppedFrame(time);
  }
  post("frames", [this, width, height, time, format, recorded, parameters] {
    json& line = templates_.framesLine;
    setFramesLineHeader(line, counters_.framesLine, time);
    for (int camera = 0; camera < 2; ++camera) {
      const int number = nextEntryNumber(camera);
      json entry;
      fillCameraEntry(templates_, entry, camera, width, height, &(*parameters)[camera],
                      recorded[camera] ? format : quorlis::ColorFormat::NONE, false, {}, {});
      entry["number"] = number;
      line["frames"].push_back(std::move(entry));
    }
    ++counters_.framesLine;
    writeLine(data_, line);
  });
}

void SessionRecorder::writeDepthFrameLine(double time, const DepthFrameLine& frame) {
  json& line = templates_.framesLine;
  const int lineNumber = counters_.framesLine;
  setFramesLineHeader(line, lineNumber, time);
  json depth = templates_.depthEntry;
  depth["cameraInd"] = frame.firstCamera;
  depth["type"] = "depth";
  const bool sized = frame.depthWidth > 0 || frame.depthHeight > 0;
  if (sized) {
    depth["depthWidth"] = frame.depthWidth;
    depth["depthHeight"] = frame.depthHeight;
  }
  depth["width"] = frame.width;
  depth["height"] = frame.height;
  depth["hasDepth"] = frame.hasDepth;
  depth["colorFormat"] = frame.hasDepth ? entryColorFormatName(frame.depthFormat) : "none";
  setMissingBitmap(depth, !frame.depthRecorded);
  depth["depthScale"] = frame.depthScale;
  depth["aligned"] = !sized;
  json features = json::array();
  for (const api::MonoFeature& f : frame.features) features.push_back(featureJson(f.id, f.x, f.y));
  depth["features"] = std::move(features);
  depth["number"] = lineNumber;
  line["frames"].push_back(std::move(depth));
  if (frame.imageFormat != quorlis::ColorFormat::NONE) {
    for (std::size_t i = 0; i < frame.imagesRecorded.size(); ++i) {
      const int camera = frame.firstCamera + 1 + static_cast<int>(i);
      const int number = nextEntryNumber(camera);
      json entry;
      fillCameraEntry(templates_, entry, camera, frame.width, frame.height, nullptr,
                      frame.imagesRecorded[i] ? frame.imageFormat : quorlis::ColorFormat::NONE,
                      false, {}, {});
      entry["number"] = number;
      line["frames"].push_back(std::move(entry));
    }
  }
  ++counters_.framesLine;
  writeLine(data_, line);
}

SessionRecorder::DepthFrameLine SessionRecorder::depthFrameLine(
    int firstCamera, int width, int height, const api::MonoFeature* features, std::size_t count,
    const std::uint8_t* depth, quorlis::ColorFormat depthFormat, double depthScale,
    quorlis::ColorFormat imageFormat) {
  DepthFrameLine frame;
  frame.firstCamera = firstCamera;
  frame.width = width;
  frame.height = height;
  frame.hasDepth = depth != nullptr;
  frame.depthFormat = depthFormat;
  frame.depthScale = depthScale;
  frame.features = copyFeatures(features, count);
  frame.imageFormat = imageFormat;
  return frame;
}

void SessionRecorder::recordFeatureDepthFrame(int width, int height,
                                              const api::MonoFeature* features, std::size_t count,
                                              const std::uint8_t* depth, double time,
                                              double depthScale, double fps,
                                              quorlis::ColorFormat depthFormat,
                                              const std::uint8_t* firstImage,
                                              const std::uint8_t* secondImage,
                                              quorlis::ColorFormat imageFormat) {
  DepthFrameLine frame =
      depthFrameLine(0, width, height, features, count, depth, depthFormat, depthScale, imageFormat);
  std::lock_guard<std::mutex> lock(callerMutex_);
  const std::array<bool, 3> recorded =
      videoWriter_->writeDepthStereoFrames(width, height, width, height, depth, fps, depthFormat,
                                           firstImage, secondImage, imageFormat);
  if (!recorded[0] || !recorded[1] || !recorded[2]) recordDroppedFrame(time);
  frame.depthRecorded = recorded[0];
  frame.imagesRecorded = {recorded[1], recorded[2]};
  post("frames", [this, time, frame = std::move(frame)] { writeDepthFrameLine(time, frame); });
}

void SessionRecorder::recordFeatureDepthFrameSized(
    int width, int height, const api::MonoFeature* features, std::size_t count, int depthWidth,
    double time, double depthScale, double fps, int depthHeight, const std::uint8_t* depth,
    quorlis::ColorFormat depthFormat, const std::uint8_t* image,
    quorlis::ColorFormat imageFormat) {
  DepthFrameLine frame =
      depthFrameLine(0, width, height, features, count, depth, depthFormat, depthScale, imageFormat);
  frame.depthWidth = depthWidth;
  frame.depthHeight = depthHeight;
  std::lock_guard<std::mutex> lock(callerMutex_);
  const std::array<bool, 3> recorded =
      videoWriter_->writeDepthStereoFrames(width, height, depthWidth, depthHeight, depth, fps,
                                           depthFormat, image, nullptr, imageFormat);
  if (!recorded[0] || !recorded[1] || !recorded[2]) recordDroppedFrame(time);
  frame.depthRecorded = recorded[0];
  frame.imagesRecorded = {recorded[1]};
  post("frames", [this, time, frame = std::move(frame)] { writeDepthFrameLine(time, frame); });
}

void SessionRecorder::recordDualDepthStereoFrames(
    int width, int height, const api::MonoFeature* features0, std::size_t count0,
    const api::MonoFeature* features1, std::size_t count1, const std::uint8_t* depth0,
    const std::uint8_t* depth1, double time, double depthScale, double fps,
    quorlis::ColorFormat depthFormat, const std::uint8_t* left0, const std::uint8_t* right0,
    const std::uint8_t* left1, const std::uint8_t* right1, quorlis::ColorFormat imageFormat) {
  std::array<DepthFrameLine, 2> groups;
  const std::uint8_t* depths[2] = {depth0, depth1};
  const api::MonoFeature* features[2] = {features0, features1};
  const std::size_t counts[2] = {count0, count1};
  for (int g = 0; g < 2; ++g) {
    groups[g] = depthFrameLine(3 * g, width, height, features[g], counts[g], depths[g],
                               depthFormat, depthScale, imageFormat);
  }
  std::lock_guard<std::mutex> lock(callerMutex_);
  const std::array<bool, 6> recorded = videoWriter_->writeDualDepthStereoFrames(
      width, height, width, height, depth0, fps, depth1, depthFormat, left0, right0, left1,
      right1, imageFormat);
  for (bool flag : recorded) {
    if (!flag) {
      recordDroppedFrame(time);
      break;
    }
  }
  for (int g = 0; g < 2; ++g) {
    groups[g].depthRecorded = recorded[3 * g];
    groups[g].imagesRecorded = {recorded[3 * g + 1], recorded[3 * g + 2]};
  }
  post("frames", [this, time, groups = std::move(groups)] {
    writeDepthFrameLine(time, groups[0]);
    writeDepthFrameLine(time, groups[1]);
  });
}

void SessionRecorder::recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth,
                                      int depthHeight, const std::uint8_t* color, double time,
                                      double depthScale, double fps, const std::uint8_t* depth,
                                      quorlis::ColorFormat colorFormat,
                                      quorlis::ColorFormat depthFormat, bool aligned) {
  std::lock_guard<std::mutex> lock(callerMutex_);
  // Flags: depth, colour.
  const std::array<bool, 2> recorded =
      videoWriter_->writeRgbdFrames(colorWidth, colorHeight, depthWidth, depthHeight, color, fps,
                                    depth, colorFormat, depthFormat);
  if (!recorded[0] || !recorded[1]) recordDroppedFrame(time);
  post("frames", [this, colorWidth, colorHeight, depthWidth, depthHeight, time, depthScale,
                  colorFormat, depthFormat, aligned, recorded] {
    json& line = templates_.framesLine;
    const int lineNumber = counters_.framesLine;
    setFramesLineHeader(line, lineNumber, time);
    json colorEntry = templates_.cameraEntry;
    colorEntry["cameraInd"] = 0;
    colorEntry["type"] = "depth";
    colorEntry["width"] = colorWidth;
    colorEntry["height"] = colorHeight;
    colorEntry["colorFormat"] = entryColorFormatName(colorFormat);
    setMissingBitmap(colorEntry, !recorded[1]);
    json depthEntry = templates_.depthEntry;
    depthEntry["cameraInd"] = 1;
    depthEntry["type"] = "depth";
    depthEntry["width"] = depthWidth;
    depthEntry["height"] = depthHeight;
    depthEntry["hasDepth"] = true;
    depthEntry["colorFormat"] = entryColorFormatName(depthFormat);
    depthEntry["depthScale"] = depthScale;
    depthEntry["aligned"] = aligned;
    depthEntry["number"] = lineNumber;
    setMissingBitmap(depthEntry, !recorded[0]);
    line["frames"].push_back(std::move(colorEntry));
    line["frames"].push_back(std::move(depthEntry));
    ++counters_.framesLine;
    writeLine(data_, line);
  });
}

// Frame sets.

bool SessionRecorder::writeEncodedFrame(std::size_t index, const api::InputFrame& frame,
                                        double fps) {
  if (frame.dataSize == 0) {
    std::fputs("Quorlis WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n",
               stderr);
    return false;
  }
  auto found = encodedOutputs_.find(index);
  if (found == encodedOutputs_.end()) {
    auto output = std::make_unique<EncodedVideoOutput>();
    const std::string stem = folder_ + "/data";
    const auto stream = static_cast<std::int32_t>(index);
    output->transportStreamPath = videoFileName(stem, stream, "ts");
    output->rawPath = videoFileName(stem, stream, "h264");
    if (util::isCommandAvailable("ffmpeg")) {
      FfmpegRecordingPipe::Options options;
      options.fps = static_cast<float>(fps);
      options.width = frame.width;
      options.height = frame.height;
      options.rowStride = 0;
      options.bytesPerPixel = 0;
      options.inputFormat = "h264";
      options.container = "mpegts";
      options.outputPath = output->transportStreamPath;
      options.previewEveryNthFrame = videoSettings_.previewInterval;
      options.previewScale = videoSettings_.previewScale;
      options.verbose = videoSettings_.verbose;
      options.useWriteBuffer = videoSettings_.useWriteBuffer;
      options.writeBufferBytes = videoSettings_.writeBufferBytes;
      options.dropOnOverflow = videoSettings_.dropOnOverflow;
      // A pipe that cannot start throws before the output is kept: the next frame tries again.
      output->pipe = FfmpegRecordingPipe::create(options);
    } else {
      // Truncated at first open, like every other file of the folder.
      output->rawFile.open(output->rawPath, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!output->rawFile.is_open()) {
        std::fprintf(stderr, "Quorlis WARN: Error opening file, cannot record video: %s\n",
                     output->rawPath.c_str());
      }
    }
    found = encodedOutputs_.emplace(index, std::move(output)).first;
  }
  EncodedVideoOutput& output = *found->second;
  if (output.pipe) {
    output.pipe->writeData(frame.data, frame.dataSize);
    return true;
  }
  if (output.rawFile.is_open()) {
    output.rawFile.write(reinterpret_cast<const char*>(frame.data),
                         static_cast<std::streamsize>(frame.dataSize));
    return true;
  }
  std::fprintf(stderr, "Quorlis WARN: File is not open for writing: %s\n",
               output.rawPath.c_str());
  return false;
}

void SessionRecorder::recordEncodedFrames(const api::InputFrameSet* frameSet, double fps) {
  std::vector<FrameSetEntry> entries(frameSet->frameCount);
  std::lock_guard<std::mutex> lock(callerMutex_);
  for (std::size_t i = 0; i < frameSet->frameCount; ++i) {
    const api::InputFrame& frame = frameSet->frames[i];
    FrameSetEntry& entry = entries[i];
    entry.frame = frame;
    if (!frame.data) {
      entry.recorded = false;
      continue;
    }
    bool written;
    if (frame.colorFormat == quorlis::ColorFormat::ENCODED) {
      written = writeEncodedFrame(i, frame, fps);
    } else {
      written = videoWriter_->writeFrame(frame.width, frame.height, frame.data, frame.colorFormat,
                                         frame.isDepth, fps, static_cast<int>(i), frame.stride);
    }
    if (!written) {
      entry.recorded = false;
      recordDroppedFrame(frameSet->time);
    }
  }
  for (FrameSetEntry& entry : entries) {
    entry.features = copyFeatures(entry.frame.features, entry.frame.featureCount);
    entry.descriptors = freakRecords(entry.frame);
    // The job keeps copies only: the caller's pointers end with the call.
    entry.frame.data = nullptr;
    entry.frame.features = nullptr;
    entry.frame.extraData = nullptr;
  }
  const double time = frameSet->time;
  post("frames", [this, time, entries = std::move(entries)] { writeFrameSetLine(time, entries); });
}

void SessionRecorder::writeFrameSetLine(double time, const std::vector<FrameSetEntry>& entries) {
  json& line = templates_.framesLine;
  const int lineNumber = counters_.framesLine;
  setFramesLineHeader(line, lineNumber, time);
  bool anyMissing = false;
  for (const FrameSetEntry& entry : entries) anyMissing = anyMissing || !entry.recorded;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FrameSetEntry& source = entries[i];
    const api::InputFrame& frame = source.frame;
    json entry = templates_.cameraEntry;
    entry["cameraInd"] = i;
    entry["width"] = frame.width;
    entry["height"] = frame.height;
    if (frame.isDepth) entry["hasDepth"] = true;
    if (frame.depthScale != 1.0f) entry["depthScale"] = static_cast<double>(frame.depthScale);
    if (anyMissing) entry["missingBitmap"] = !source.recorded;
    if (frame.exposureTime > 0) {
      entry["exposureTimeSeconds"] = static_cast<double>(frame.exposureTime);
    }
    if (frame.gain > 0) entry["gain"] = static_cast<double>(frame.gain);
    if (!source.features.empty()) {
      json features = json::array();
      for (const api::MonoFeature& f : source.features) {
        features.push_back(featureJson(f.id, f.x, f.y));
      }
      entry["features"] = std::move(features);
    }
    if (!source.descriptors.empty()) {
      const std::string fileName =
          util::formatMessage("%08zu.bin", static_cast<std::size_t>(lineNumber));
      const std::string subfolder = util::formatMessage("freak%zu", i + 1);
      // Joined here rather than formatted: a long folder name must not be cut.
      const std::string descriptorFolder = folder_ + "/" + subfolder;
      entry["descriptorPath"] = subfolder + "/" + fileName;
      if (!util::isDirectory(descriptorFolder)) util::makeDirectories(descriptorFolder);
      const std::string path = descriptorFolder + "/" + fileName;
      std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
      file.write(reinterpret_cast<const char*>(source.descriptors.data()),
                 static_cast<std::streamsize>(source.descriptors.size()));
      file.close();
      if (!file) reportUnwritable(path);
    }
    line["frames"].push_back(std::move(entry));
  }
  ++counters_.framesLine;
  writeLine(data_, line);
}

}  // namespace recorder
