/*
 * Drives a replay from the filter chain into the tracking engine. One thread reads records under
 * chainMutex_ and posts each to the task queue, whose tasks run the callbacks, pace frames and
 * feed the engine: sensor values first, then the frames through the one call that fits their
 * content. The end of data, a stop request and an error all lead to finish(), which drains the
 * queue before it releases vio_ and sets finished_. The control methods cooperate through atomic
 * flags and that same mutex, so filters can be switched while records are being read.
 */
#include <chrono>
#include <cstring>
#include <map>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "parameters/command_line_parameters.h"
#include "replay/run/internal/internal_replay_impl.h"
#include "util/errors.h"
#include "util/lidar_sample.h"

namespace replay {
namespace {

using odometry::InputData;

constexpr int kDepthChannelsCheck = 5220;

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

// Lets forms with optional images pass null for an image that is absent.
const std::uint8_t* pixelsOf(const std::shared_ptr<util::Bitmap>& bitmap) {
  return bitmap ? bitmap->getDataRW() : nullptr;
}

// A plain cast without a range check: a number outside the enumeration is carried on unchanged.
quorlis::ColorFormat formatOf(std::int32_t colorFormat) {
  return static_cast<quorlis::ColorFormat>(colorFormat);
}

// A frames line of stereo feature points as the recorder writes it: two entries without images
// or depth, each with the coordinates of the points in its own camera.
bool isStereoFeatureFrame(const std::vector<InputData::Frame>& frames) {
  if (frames.size() != 2) return false;
  for (const InputData::Frame& frame : frames) {
    // An entry counts as having an image only if its bitmap was not missing and its format is not
    // NONE.
    const bool image =
        !frame.missingBitmap && formatOf(frame.colorFormat) != quorlis::ColorFormat::NONE;
    if (frame.hasDepth || image) return false;
  }
  // One point in either camera is enough. Two entries without any points are not taken as stereo
  // features and go through the ordinary cases of feedFrames.
  return !frames[0].features.empty() || !frames[1].features.empty();
}

// The second camera's observation of the first camera's point `id`, or none; the recorder
// writes both entries in the same order, so it is usually at `index`.
const InputData::Feature* partnerOf(const std::vector<InputData::Feature>& second,
                                    std::size_t index, std::int32_t id) {
  // Equal order makes this constant time per point; once the lists diverge, each lookup falls back
  // to a scan. If id 7 is at index 2 in the first list and index 3 in the second, the scan still
  // finds it.
  if (index < second.size() && second[index].id == id) return &second[index];
  for (const InputData::Feature& feature : second) {
    if (feature.id == id) return &feature;
  }
  return nullptr;
}

util::LidarSample lidarSampleOf(const InputData::Lidar& scan) {
  util::LidarSample sample;
  sample.model = scan.model;
  sample.time = scan.time;
  sample.endTime = scan.endTime;
  sample.points.reserve(scan.points.size());
  for (const InputData::LidarPoint& point : scan.points) {
    util::LidarPoint out;
    out.x = point.x;
    out.y = point.y;
    out.z = point.z;
    out.time = point.time;
    out.intensity = point.intensity;
    // The flag becomes a number here; the other point members are copied as they are.
    out.valid = point.valid ? 1 : 0;
    sample.points.push_back(out);
  }
  return sample;
}

}  // namespace

void InternalReplayImpl::runReplay() {
  while (replayOneLine()) {
  }
}

// Performs one step and tells whether to go on. True means a record was posted, not that it has
// been processed yet. Once the data ends or a stop is requested, it finishes the replay and
// returns false.
bool InternalReplayImpl::replayOneLine() {
  running_.exchange(true);
  // Each step allocates its own record, and the posted task holds a share of it, so the data
  // outlives this call until the task has run.
  auto record = std::make_shared<InputData>();
  if (!stopRequested_.load()) {
    bool read;
    {
      // The lock covers the read alone. Posting happens after it is released, so a busy queue does
      // not hold up installRuntimeFilter.
      std::lock_guard<std::mutex> lock(chainMutex_);
      read = chainEnd_->read(*record);
    }
    if (read) {
      // Without feedVio_ the records go to the callbacks only and the engine is not touched.
      if (feedVio_) {
        taskQueue_->post([this, record] { feedRecord(*record); }, false);
      } else {
        taskQueue_->post([this, record] { passRecord(*record); }, false);
      }
      return true;
    }
  }
  finish();
  return false;
}

void InternalReplayImpl::finish() {
  // Tasks run in posting order: once this one has run, every record read has been fed.
  taskQueue_->post([] {}, true);
  // Must follow the drain above, since queued feedRecord tasks still use the engine. The flag
  // comes last, so whoever sees finished_ set also finds the engine released.
  vio_.reset();
  finished_.exchange(true);
}

// Runs on the replay thread after runReplay has thrown. Records already queued are still
// processed, because finish() drains them.
void InternalReplayImpl::endAfterError(const std::exception& error) {
  std::fprintf(stderr, "Quorlis ERROR: Replay ended by an error: %s\n", error.what());
  try {
    finish();
  } catch (const std::exception& again) {
    std::fprintf(stderr, "Quorlis ERROR: Replay could not finish: %s\n", again.what());
    // Set even when finishing fails, or close() would keep polling for a flag that does not come.
    finished_.exchange(true);
  }
}

void InternalReplayImpl::startReplay() {
  // The pointer stays set after a replay has ended and is cleared by close(), so a second start is
  // refused until then.
  if (replayThread_) {
    std::fprintf(stderr, "Quorlis WARN: Replay thread already exists!\n");
    return;
  }
  replayThread_ = std::make_unique<std::thread>([this] {
    // An error here would end the process: the replay ends as at the end of its data instead.
    try {
      runReplay();
    } catch (const std::exception& error) {
      endAfterError(error);
    }
  });
}

// Drains the tasks queued so far, asks the reader to stop, then waits for the thread and joins it.
// Without a replay thread it returns right after the stop request.
void InternalReplayImpl::close() {
  taskQueue_->post([] {}, true);
  // Seen at the start of the next replayOneLine; a record being read at this moment is still
  // posted and then drained by finish().
  stopRequested_.exchange(true);
  while (replayThread_) {
    // Joining while running_ is still false also ends, because the stop request is already set and
    // the thread finishes at its first step.
    if (!running_.load() || finished_.load()) {
      replayThread_->join();
      replayThread_.reset();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void InternalReplayImpl::setPlaybackSpeed(double speed) {
  if (commandLineParameters_->parameters.slam.liveReplay && speed < 0) {
    std::fprintf(stderr, "Quorlis WARN: Should use positive playback speed with liveReplay.\n");
  }
  // Stored even after the warning. The value is read again for each record with frames, so a
  // change takes effect from the next one.
  playbackSpeed_.exchange(speed);
}

// The first request for a kind creates its filter around the current end; later requests just
// toggle the existing one. The filters stay in the chain from then on, nested in the order they
// were first requested. A kind that matches neither value changes nothing.
void InternalReplayImpl::installRuntimeFilter(int kind) {
  // The chain's end is replaced under the lock that reading a record holds.
  std::lock_guard<std::mutex> lock(chainMutex_);
  if (kind == static_cast<int>(RuntimeFilter::GNSS_PAUSE)) {
    if (!gnssPauseFilter_) {
      gnssPauseFilter_ = odometry::createGnssPauseFilter(chainEnd_);
      chainEnd_ = gnssPauseFilter_;
    }
    gnssPauseFilter_->toggle();
  } else if (kind == static_cast<int>(RuntimeFilter::SIMULATED_OCCLUSION)) {
    if (!occlusionFilter_) {
      occlusionFilter_ = odometry::createSimulatedOcclusionFilter(
          chainEnd_, commandLineParameters_->parameters.tracker.occlusionBrightnessFactor);
      chainEnd_ = occlusionFilter_;
    }
    occlusionFilter_->toggle();
  }
}

double InternalReplayImpl::paceRecord(const InputData& record) {
  // Only frames set the pace; pure sensor records return a delay of 0.0 and pass without
  // consulting the pacer.
  return record.frames.present ? pacer_.pace(record.time, playbackSpeed_) : 0.0;
}

void InternalReplayImpl::passRecord(const InputData& record) {
  if (inputCallback_) inputCallback_(record);
  const double delay = paceRecord(record);
  if (inputDoneCallback_) inputDoneCallback_(record, delay);
}

// The order is fixed: input callback, pacing, engine, done callback. The done callback also runs
// when the engine is already gone, so listeners see a matching pair for each record unless
// something throws.
void InternalReplayImpl::feedRecord(const InputData& record) {
  if (inputCallback_) inputCallback_(record);
  const double delay = paceRecord(record);
  // A chain that yields records after its end finds the engine gone.
  if (vio_) {
    // Sensor values go first so that the engine has them before the frames of the same record.
    feedSensors(record);
    if (record.frames.present) feedFrames(record);
  }
  if (inputDoneCallback_) inputDoneCallback_(record, delay);
}

// Forwards each value that is present, so one record may cause several calls. Most use the
// record's time, but the global poses, the absolute pose and the lidar scan carry their own.
void InternalReplayImpl::feedSensors(const InputData& record) {
  api::InternalAPI& vio = *vio_;
  const odometry::Parameters& p = commandLineParameters_->parameters;
  const double t = record.time;
  if (record.gyroscope.present) {
    if (latencyTracker_ && p.slam.measureGyroLatency) {
      // The stamp is taken before the engine call, so the measured latency includes the engine's
      // work; the lock is released before that call.
      std::lock_guard<std::mutex> lock(latencyTracker_->gyroMutex);
      latencyTracker_->gyroStamps.emplace_back(t, steadyNow());
    }
    vio.addGyro(t, record.gyroscope.value);
  }
  if (record.accelerometer.present) vio.addAcc(t, record.accelerometer.value);
  if (record.barometer.present) {
    const InputData::Barometer& barometer = record.barometer.value;
    vio.addBarometer(t, barometer.pressureHectopascals,
                     barometer.temperatureKelvins.present ? barometer.temperatureKelvins.value
                                                          : -1.0);
  }
  if (record.magnetometer.present) vio.addMagnetometer(t, record.magnetometer.value);
  if (record.worldMagneticField.present) {
    vio.addWorldMagneticField(t, record.worldMagneticField.value);
  }
  if (record.altitude.present) vio.addAltitude(t, record.altitude.value);
  if (record.heading.present) vio.addHeading(t, record.heading.value);
  if (record.speed.present) {
    vio.addSpeed(t, record.speed.value.speed, record.speed.value.variance);
  }
  if (record.vpsPoints.present) {
    std::vector<quorlis::CameraRayTo3D> rays;
    for (const InputData::VpsEntry& entry : record.vpsPoints.value) {
      rays.push_back({entry.ray, entry.point, entry.variance});
    }
    vio.addFrameCameraRaysTo3D(rays, record.vpsCameraInd, t);
  }
  if (record.vpsLatLonAlt.present) {
    std::vector<quorlis::CameraRayToWgs> rays;
    for (const InputData::VpsEntry& entry : record.vpsLatLonAlt.value) {
      // Both ray lists share one entry type, so the point is unpacked here and its x, y and z fill
      // the coordinates by position.
      rays.push_back({entry.ray, {entry.point.x, entry.point.y, entry.point.z}, entry.variance});
    }
    vio.addFrameCameraRaysToWgs(rays, record.vpsCameraInd, t);
  }
  if (record.geoPose.present) {
    const InputData::GeoPose& pose = record.geoPose.value;
    quorlis::GlobalPoseInput input;
    input.time = pose.time;
    input.coordinates = {pose.latitude, pose.longitude, pose.altitude};
    input.positionCovariance = pose.enuPositionCovariance;
    input.orientation = pose.enuOrientation;
    input.orientationVariance = pose.enuOrientationVariance;
    input.kind = static_cast<quorlis::GlobalPoseKind>(pose.kind);
    vio.addGlobalPose(input);
  }
  if (record.globalPose.present) {
    const InputData::GlobalPose& pose = record.globalPose.value;
    const quorlis::WgsCoordinates coordinates{pose.latitude, pose.longitude, pose.altitude};
    // A velocity goes in ahead of the position and independently of it. The position then takes
    // one of two routes: a global pose when an orientation came with it, otherwise a GNSS fix.
    if (pose.velocity.present) {
      vio.addVelocity(pose.time, pose.velocity.value, pose.velocityCovariance);
    }
    if (pose.orientation.present) {
      vio.addGlobalPose(pose.time, coordinates, pose.orientation.value, pose.enuPositionCovariance,
                        -1.0);
    } else {
      vio.addGnss(pose.time, coordinates, pose.enuPositionCovariance);
    }
  }
  if (record.lidar.present) vio.addLidar(lidarSampleOf(record.lidar.value));
  if (record.pose.present) {
    const InputData::Pose& pose = record.pose.value;
    vio.addAbsolutePose({pose.time, pose.position, pose.orientation}, pose.positionCovariance,
                        pose.orientationVariance);
  }
  if (record.externalVelocity.present) {
    vio.addVelocity(t, record.externalVelocity.value.velocity,
                    record.externalVelocity.value.velocityCovariance);
  }
  // Zero and negative tags mean that the record holds no trigger.
  if (record.triggerTag > 0) {
    std::int32_t tag = record.triggerTag;
    if (latencyTracker_) {
      std::lock_guard<std::mutex> lock(latencyTracker_->triggerMutex);
      // While latency is tracked, a running counter replaces the recorded tag, so that outputs can
      // be paired with stamps: with the counter at 12, a recorded tag 5 goes out as 12 and the
      // next trigger gets 13.
      tag = latencyTracker_->triggerCounter++;
      latencyTracker_->triggerStamps.emplace_back(tag, steadyNow());
    }
    vio.addTrigger(t, tag);
  }
}

// Chooses the number that travels with a frame, in order of priority: the count of frames fed, the
// latency counter, then the recorded frame number. The count advances in all three cases.
std::int32_t InternalReplayImpl::nextFrameTag(const InputData& record) {
  ++framesFed_;
  // The RGB video's frames are matched to outputs by the count of frames fed.
  if (rgbVideoInput_) return framesFed_;
  std::int32_t tag = record.frameNumber;
  if (latencyTracker_ && commandLineParameters_->parameters.slam.measureFrameLatency) {
    std::lock_guard<std::mutex> lock(latencyTracker_->frameMutex);
    tag = latencyTracker_->frameCounter++;
    latencyTracker_->frameStamps.emplace_back(tag, steadyNow());
  }
  return tag;
}

// Sends the frames of one record through exactly one engine call, or throws. The cases are tested
// from special to general and later ones rely on earlier ones having returned, so their order must
// be kept.
void InternalReplayImpl::feedFrames(const InputData& record) {
  api::InternalAPI& vio = *vio_;
  const odometry::Parameters& p = commandLineParameters_->parameters;
  const std::int32_t tag = nextFrameTag(record);
  if (replayProfiler_) replayProfiler_->nextFrame();

  const std::vector<InputData::Frame>& frames = record.frames.value;
  // A frames list without entries throws here, before anything is sent to the engine.
  const InputData::Frame& f0 = frames.at(0);
  // Tracker frame sets take precedence when both replay modes are set.
  if (p.slam.replayTrackerFrameSets) return feedTrackerFrameSet(record, tag);
  if (p.slam.replayPreparedFrameSets) return feedPreparedFrameSet(record, tag);
  const bool stereoFeatures = isStereoFeatureFrame(frames);
  if (stereoFeatures && p.tracker.useStereo) return feedStereoFeatures(record, tag);

  // The scratch buffer is shared with feedPreparedFrameSet, which sizes it per frame; a single
  // list is enough here. Clearing instead of reallocating reuses its memory from frame to frame.
  featureScratch_.resize(1);
  std::vector<api::MonoFeature>& features = featureScratch_[0];
  features.clear();
  for (const InputData::Feature& feature : f0.features) {
    features.push_back({feature.id, feature.x, feature.y});
  }
  // A lasting empty map lets the reference below bind without copying the record's bitmaps.
  static const std::map<int, std::shared_ptr<util::Bitmap>> kNoBitmaps;
  const auto& bitmaps = record.bitmaps.present ? record.bitmaps.value : kNoBitmaps;
  // A bitmap that a form takes as optional: none when the record lacks it.
  auto optional = [&bitmaps](int camera) -> std::shared_ptr<util::Bitmap> {
    auto found = bitmaps.find(camera);
    return found == bitmaps.end() ? nullptr : found->second;
  };
  // A bitmap that a form needs.
  auto required = [&bitmaps](int camera) -> util::Bitmap& {
    const std::shared_ptr<util::Bitmap>& bitmap = bitmaps.at(camera);
    // A null entry is reported in the same way as a missing one, so callers can use the reference
    // without checking.
    if (!bitmap) throw std::out_of_range("map::at");
    return *bitmap;
  };
  // The number of cameras the replay reads, which can differ from the number of entries in the
  // record.
  const std::size_t n = cameraIndices_.size();

  // Without stereo, the first camera's points of a stereo feature line go on alone.
  if ((f0.hasDepth && !p.tracker.useStereo) || stereoFeatures ||
      formatOf(f0.colorFormat) == quorlis::ColorFormat::NONE) {
    vio.addFrameFeatures(f0.time, f0.width, f0.height, features.data(), features.size(), tag);
    return;
  }
  if (n == 0) util::fail("Unknown data/video combination");
  // Features recorded with their image go back with it.
  if (n == 1 && (f0.hasFrontendFeatures || !f0.features.empty())) {
    util::Bitmap& b0 = required(0);
    vio.addFrameMonoWithFeatures(f0.time, f0.width, f0.height, features.data(), features.size(),
                                 b0.getDataRW(), formatOf(f0.colorFormat), tag);
    return;
  }
  // Colour plus depth: entry 0 is the colour image and entry 1 the depth image, and both bitmaps
  // are required. Sizes come from the bitmaps, so any scaling applied while reading is respected.
  if (n == 2 && frames.size() >= 2 && frames[1].hasDepth) {
    const InputData::Frame& f1 = frames[1];
    util::Bitmap& b0 = required(0);
    util::Bitmap& b1 = required(1);
    util::checkConsistency(b1.channels() == 1, kDepthChannelsCheck);
    if (f1.depthNotAligned) {
      vio.addFrameRGBDUnaligned(f0.time, b0.getWidth(), b0.getHeight(), b1.getWidth(),
                                b1.getHeight(), b0.getDataRW(), b1.getDataRW(),
                                formatOf(f0.colorFormat), formatOf(f1.colorFormat), tag,
                                f1.depthScale);
    } else {
      alignedDepthSeen_.store(true);
      vio.addFrameRGBDSized(f0.time, b0.getWidth(), b0.getHeight(), b1.getWidth(), b1.getHeight(),
                            b0.getDataRW(), b1.getDataRW(), formatOf(f0.colorFormat),
                            formatOf(f1.colorFormat), tag, f1.depthScale);
    }
    return;
  }
  // Reached only with useStereo on, since a leading depth entry without stereo has already
  // returned as features.
  if (f0.hasDepth) {
    // The first entry is the depth image; the camera images, when recorded, follow it.
    depthFramesSeen_.store(true);
    // With one entry there is depth but no camera image, so the image pointer is null and its
    // format NONE. Bitmap 0 is the depth image and bitmaps 1 and 2 are the camera images.
    const bool single = frames.size() < 2;
    const quorlis::ColorFormat imageFormat =
        single ? quorlis::ColorFormat::NONE : formatOf(frames[1].colorFormat);
    // Unaligned depth needs its own width and height in the call; this form takes one camera
    // image, whereas the aligned one can take two.
    if (f0.depthNotAligned) {
      vio.addFrameMonoFeaturesWithDepth(f0.time, f0.width, f0.height, features.data(),
                                        features.size(), f0.depthWidth, f0.depthHeight,
                                        pixelsOf(optional(0)), formatOf(f0.colorFormat),
                                        single ? nullptr : pixelsOf(optional(1)), imageFormat, tag,
                                        f0.depthScale);
    } else {
      alignedDepthSeen_.store(true);
      const bool third = frames.size() >= 3;
      vio.addFrameFeaturesWithDepth(f0.time, f0.width, f0.height, features.data(),
                                    features.size(), pixelsOf(optional(0)),
                                    formatOf(f0.colorFormat),
                                    single ? nullptr : pixelsOf(optional(1)),
                                    third ? pixelsOf(optional(2)) : nullptr, imageFormat, tag,
                                    f0.depthScale);
    }
    return;
  }
  util::Bitmap& b0 = required(0);
  // What remains are plain images, with the size taken from the first bitmap. With more than one
  // camera the first two are sent as a stereo pair, and the first entry's format is given for
  // both.
  if (n == 1) {
    vio.addFrameMono(f0.time, b0.getWidth(), b0.getHeight(), b0.getDataRW(),
                     formatOf(f0.colorFormat), tag);
  } else {
    util::Bitmap& b1 = required(1);
    vio.addFrameStereo(f0.time, b0.getWidth(), b0.getHeight(), b0.getDataRW(), b1.getDataRW(),
                       formatOf(f0.colorFormat), tag);
  }
}

// Joins the points of both cameras by id. It requires two entries, which isStereoFeatureFrame has
// checked. The first camera's list decides what is sent, so points seen only by the second are
// left out.
void InternalReplayImpl::feedStereoFeatures(const InputData& record, std::int32_t tag) {
  const InputData::Frame& first = record.frames.value[0];
  const std::vector<InputData::Feature>& second = record.frames.value[1].features;
  // A point that the second camera did not see keeps the tracker's mark for no observation.
  constexpr float kNotSeen = -1.0f;
  std::vector<api::StereoFeature>& features = stereoFeatureScratch_;
  features.clear();
  for (std::size_t i = 0; i < first.features.size(); ++i) {
    const InputData::Feature& feature = first.features[i];
    // Take first ids 4 and 7 and a second list holding just 7: id 4 finds no partner and gets -1
    // for both coordinates, while id 7 misses at index 1 and is found by the scan at index 0.
    const InputData::Feature* partner = partnerOf(second, i, feature.id);
    features.push_back({feature.id, feature.x, feature.y, partner ? partner->x : kNotSeen,
                        partner ? partner->y : kNotSeen});
  }
  vio_->addFrameStereoFeatures(first.time, first.width, first.height, features.data(),
                               features.size(), tag);
}

// Rebuilds the tracker's own frame structure from recorded keypoints and images. One frame set is
// reused across records, which is why each list is emptied before it is filled.
void InternalReplayImpl::feedTrackerFrameSet(const InputData& record, std::int32_t tag) {
  const std::vector<InputData::Frame>& frames = record.frames.value;
  tracker::FrameSet& frameSet = replayFrameSet_;
  frameSet.resize(frames.size());
  frameSet.reset(tag, nullptr, frames.at(0).time);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet.frames[i];
    frame.monoFeatures.clear();
    for (const InputData::Feature& feature : frames[i].features) {
      frame.monoFeatures.push_back({feature.id, feature.x, feature.y});
    }
    frame.orbKeypoints.clear();
    for (const InputData::OrbKeypoint& keypoint : frames[i].orbKeypoints) {
      tracker::CameraFrame::OrbKeypoint out;
      out.x = keypoint.x;
      out.y = keypoint.y;
      out.descriptor = keypoint.descriptor;
      // Copies the raw bytes of both values, the first into bytes 0 to 3 and the second into bytes
      // 4 to 7, so their bit patterns are kept without conversion.
      std::memcpy(out.extra.data(), &keypoint.value1, 4);
      std::memcpy(out.extra.data() + 4, &keypoint.value2, 4);
      frame.orbKeypoints.push_back(out);
    }
    frame.freakKeypoints.clear();
    for (const InputData::FreakKeypoint& keypoint : frames[i].freakKeypoints) {
      tracker::CameraFrame::FreakKeypoint out;
      out.descriptor = keypoint.descriptor;
      out.x = keypoint.x;
      out.y = keypoint.y;
      out.value = keypoint.value1;
      out.size = keypoint.value2;
      out.reserved = keypoint.value3;
      frame.freakKeypoints.push_back(out);
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet.frames[i];
    const InputData::Frame& entry = frames[i];
    // The recorded size is only a starting point and is replaced when there is a bitmap: an entry
    // of 1280x720 with a 640x360 bitmap ends up as 640x360.
    frame.setWidth(entry.width);
    frame.setHeight(entry.height);
    frame.setDepth(entry.hasDepth);
    frame.setDepthScale(entry.depthScale);
    if (record.bitmaps.present) {
      auto found = record.bitmaps.value.find(static_cast<int>(i));
      if (found != record.bitmaps.value.end() && found->second) {
        frame.bitmap = found->second;
        frame.setWidth(found->second->getWidth());
        frame.setHeight(found->second->getHeight());
      }
    }
    // An absent exposure time or gain leaves the frame's value alone.
    if (entry.exposureTimeSeconds.present) frame.setExposureTime(entry.exposureTimeSeconds.value);
    if (entry.gain.present) frame.setGain(entry.gain.value);
  }
  vio_->addFrameSet(frameSet);
}

// Describes the frames to the engine as plain structures with pointers into member buffers. Those
// buffers must not be resized between filling and the final call, or the pointers would dangle.
void InternalReplayImpl::feedPreparedFrameSet(const InputData& record, std::int32_t tag) {
  const std::vector<InputData::Frame>& frames = record.frames.value;
  // Assigning fresh frames wipes the previous record's pointers; the outer vectors all get their
  // full size before the loop, so addresses of their elements stay valid.
  preparedFrames_.assign(frames.size(), api::InputFrame());
  preparedKeypoints_.resize(frames.size());
  preparedExtraData_.resize(frames.size());
  featureScratch_.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const InputData::Frame& entry = frames[i];
    api::InputFrame& frame = preparedFrames_[i];
    frame.width = entry.width;
    frame.height = entry.height;
    frame.isDepth = entry.hasDepth;
    frame.depthScale = static_cast<float>(entry.depthScale);
    std::vector<api::MonoFeature>& features = featureScratch_[i];
    features.clear();
    for (const InputData::Feature& feature : entry.features) {
      features.push_back({feature.id, feature.x, feature.y});
    }
    // Taken only after the list is complete, since adding points can move its storage.
    frame.features = features.data();
    frame.featureCount = features.size();
    std::vector<api::InputFreakKeypoint>& keypoints = preparedKeypoints_[i];
    keypoints.clear();
    for (const InputData::FreakKeypoint& keypoint : entry.freakKeypoints) {
      api::InputFreakKeypoint out;
      // The destination's size sets the number of bytes, so the recorded descriptor must hold at
      // least that many.
      std::memcpy(out.descriptor, keypoint.descriptor.data(), sizeof out.descriptor);
      out.x = keypoint.x;
      out.y = keypoint.y;
      out.value = keypoint.value1;
      out.unused = -1;
      out.size = static_cast<std::int32_t>(keypoint.value2);
      keypoints.push_back(out);
    }
    // The keypoint pointer and count are stored in a member, because the frame refers to this pair
    // by address.
    preparedExtraData_[i] = {keypoints.data(), keypoints.size()};
    frame.extraData = &preparedExtraData_[i];
    frame.extraDataType = api::kExtraDataFreakKeypoints;
    // A frame without a bitmap keeps its recorded size and default image data, and is sent with
    // its features and keypoints alone.
    if (record.bitmaps.present) {
      auto found = record.bitmaps.value.find(static_cast<int>(i));
      if (found != record.bitmaps.value.end() && found->second) {
        util::Bitmap& bitmap = *found->second;
        frame.data = bitmap.getDataRW();
        frame.width = bitmap.getWidth();
        frame.height = bitmap.getHeight();
        frame.colorFormat = bitmap.getColorFormat();
      }
    }
  }
  api::InputFrameSet input;
  input.frames = preparedFrames_.data();
  input.frameCount = preparedFrames_.size();
  // The first entry's time stands for the whole set, and at() throws if there are no entries.
  input.time = frames.at(0).time;
  input.index = tag;
  vio_->addFrameSetEncoded(&input);
}

}  // namespace replay
