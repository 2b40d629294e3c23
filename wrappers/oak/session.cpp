/*
 * Feeds a VIO engine from the output queues of an OAK device and hands its results to the
 * application. The session constructor reads the calibration, opens the queues, builds the engine
 * and, last, starts a reader thread. A reader turn takes at most one IMU message and one frame
 * set, reads them under the interpreter lock, then releases that lock for the engine call.
 * Application calls reach the same engine under mutex_. Shutdown depends on its order: set
 * closed_, join the reader, wait until waitForOutput callers have left, destroy the engine.
 */
#include "wrappers/oak/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/internal_api.h"
#include "python/callback_bridge.h"
#include "python/native_drivers.h"
#include "quorlis/auto_exposure.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/vio.h"
#include "wrappers/oak/depthai_access.h"
#include "wrappers/oak/device_calibration.h"
#include "wrappers/oak/errors.h"
#include "wrappers/oak/internal/queue_sync.h"

namespace quorlis {
namespace daiPlugin {

namespace py = pybind11;

namespace {

using internal::FeatureMessage;
using internal::FrameMessage;
using internal::QueueSync;

// Frames of one set are grouped when their device times lie this close.
constexpr double kFrameSyncTolerance = 0.01;
// Pause after a reader turn that found nothing. It is slept without the interpreter lock, so
// Python code can run meanwhile.
constexpr auto kIdleSleep = std::chrono::milliseconds(1);

const char* const kSharpLine =
    "############################################################################\n";

// Bytes of a device image message, held (with the message) until the engine call returns.
struct Image {
  py::object message;
  py::buffer_info bytes;
  std::int32_t width = 0;
  std::int32_t height = 0;
  ColorFormat format = ColorFormat::NONE;

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(bytes.ptr); }
  // Bytes, not items: 1000 items of 2 bytes give 2000. Only the encoded path passes this on; the
  // raw paths give the engine a width and height instead.
  std::size_t size() const { return static_cast<std::size_t>(bytes.size * bytes.itemsize); }
};

struct Size {
  std::int32_t width;
  std::int32_t height;
};

// Device times and exposure times both arrive as Python durations; the engine wants seconds as a
// double.
double secondsOf(const py::object& duration) {
  return duration.attr("total_seconds")().cast<double>();
}

// The middle of the exposure, in device time.
double frameTime(const py::object& message) {
  // A frame stamped 10.000 s with a 20 ms exposure gets the time 9.990 s.
  return secondsOf(message.attr("getTimestampDevice")()) -
         0.5 * secondsOf(message.attr("getExposureTime")());
}

// NV12 counts as gray because its buffer starts with the full-size luminance plane, so the first
// width x height bytes are a gray image. A name outside the list throws, which on the reader
// thread ends the reader.
ColorFormat convertImageType(const std::string& name) {
  if (name == "RAW8" || name == "GRAY8" || name == "NV12") return ColorFormat::GRAY;
  if (name == "RAW16") return ColorFormat::GRAY16;
  if (name == "RGB888p") return ColorFormat::RGB;
  if (name == "BGR888p") return ColorFormat::BGR;
  if (name == "NONE") return ColorFormat::NONE;
  warnPlugin("Unsupported image format %s\n", name.c_str());
  throwPluginError("Cannot convert image to Quorlis format");
}

// Needs the interpreter lock. The pixels are not copied: the buffer view keeps the array from
// getData alive, so the pointer from data() is valid only as long as the Image is.
Image readImage(const py::object& message) {
  Image image;
  image.message = message;
  image.width = message.attr("getWidth")().cast<std::int32_t>();
  image.height = message.attr("getHeight")().cast<std::int32_t>();
  image.bytes = py::buffer(message.attr("getData")()).request();
  image.format = convertImageType(message.attr("getType")().attr("name").cast<std::string>());
  return image;
}

// The engine gets bare pointers with a width and height, and its calibration was scaled to one
// fixed size, so a frame of another size must not get through. The throw leaves processFrames and
// stops the reader.
void checkDimensions(const Image& image, const char* name, Size expected) {
  if (image.width != expected.width || image.height != expected.height) {
    throwPluginError("unexpected dimensions in %s image", name);
  }
}

// Stored reader errors are raised again through throwPluginError, which adds the prefix itself.
// "Quorlis ERROR: unexpected dimensions in depth image" is therefore kept as "unexpected
// dimensions in depth image".
std::string withoutErrorPrefix(const std::string& text) {
  for (const char* prefix : {"Quorlis ERROR: ", "Quorlis error: "}) {
    const std::string start(prefix);
    if (text.compare(0, start.size(), start) == 0) return text.substr(start.size());
  }
  return text;
}

// A stream that is not in the set gives a default FrameMessage, so callers test its present flag
// instead of searching the map again.
FrameMessage findFrame(const QueueSync::FrameSet& set, const char* name) {
  const auto found = set.frames.find(name);
  return found == set.frames.end() ? FrameMessage() : found->second;
}

// Plain copy of one IMU packet, so the engine can be fed without the interpreter lock. The
// accelerometer and gyroscope readings carry their own timestamps.
struct ImuSample {
  double accTime;
  Vector3d acc;
  double gyroTime;
  Vector3d gyro;
};

Vector3d readVector(const py::object& report) {
  // The device gives 32-bit floats.
  return {static_cast<double>(report.attr("x").cast<float>()),
          static_cast<double>(report.attr("y").cast<float>()),
          static_cast<double>(report.attr("z").cast<float>())};
}

// Two locks meet here: the interpreter lock and mutex_. Threads may ask for mutex_ while holding
// the interpreter lock, so code that holds mutex_ must not wait for the interpreter lock, or the
// two can block each other.
class SessionImpl : public Session, public bindings::NativeDriver {
 public:
  SessionImpl(Pipeline& pipeline, const py::object& device)
      : hooks_(pipeline.hooks), configuration_(pipeline.configuration) {
    cameraControl_ = depthaiAttribute({"CameraControl"})();
    calibration_ = calibrationToJson(configuration_, pipeline.imuToCameraLeft, device);
    Matrix3d intrinsics;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) intrinsics[r][c] = calibration_.colorIntrinsics[r][c];
    }
    rgbCamera_ = Camera::buildPinhole(intrinsics, calibration_.colorWidth, calibration_.colorHeight);
    depthFrameSize_ = {calibration_.primaryWidth, calibration_.primaryHeight};
    // The size the engine works in: the calibration is scaled to it and incoming primary frames
    // are checked against it. Depth frames keep the primary calibration size even when colour is
    // used, so the two sizes can differ.
    primaryFrameSize_ = configuration_.useColor
                            ? Size{calibration_.colorWidth, calibration_.colorHeight}
                            : depthFrameSize_;

    queueSync_ = QueueSync::create(device, kFrameSyncTolerance);
    const std::int32_t monoSize = requireNonNegative(configuration_.monoQueueSize, "monoQueueSize");
    const std::int32_t depthSize =
        requireNonNegative(configuration_.depthQueueSize, "depthQueueSize");
    const std::int32_t imuSize = requireNonNegative(configuration_.imuQueueSize, "imuQueueSize");
    // Only streams that the pipeline created get a queue. The names are the keys processFrames
    // looks up in a frame set, so both places have to change together.
    if (pipeline.xoutPrimary.present()) queueSync_->addQueue("primary", monoSize, false);
    if (pipeline.xoutSecondary.present()) queueSync_->addQueue("secondary", monoSize, false);
    if (pipeline.xoutPrimaryScript.present()) queueSync_->addQueue("primaryScript", monoSize, true);
    if (pipeline.xoutSecondaryScript.present()) {
      queueSync_->addQueue("secondaryScript", monoSize, true);
    }
    if (pipeline.xoutDepth.present()) queueSync_->addQueue("depth", depthSize, false);
    if (pipeline.xoutFeatures.present()) queueSync_->addFeatureQueue("trackedFeatures", depthSize);
    imuQueue_ = device.attr("getOutputQueue")(std::string(kStreamNamePrefix) + "imu", imuSize,
                                              false);
    if (pipeline.xinControl.present()) {
      // Stays null without a control stream; sendExposure tests for that.
      controlQueue_ = device.attr("getInputQueue")(std::string(kStreamNamePrefix) + "control");
    }

    // Checked before the engine exists, so a throw here has no engine to tear down.
    checkUsbSpeed(device, configuration_);
    // Recording-only mode is switched on by any one of three settings: recordingOnly itself,
    // disableCameras or useEncodedVideo.
    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(pipeline.quorlisConfigurationYAML)
                               .setCalibrationJSONScaled(calibration_.calibrationJson,
                                                         primaryFrameSize_.width,
                                                         primaryFrameSize_.height)
                               .setRecordingFolder(configuration_.recordingFolder)
                               .setRecordingOnly(configuration_.recordingOnly ||
                                                 configuration_.disableCameras ||
                                                 configuration_.useEncodedVideo);
    if (pipeline.mapperCallback) builder.setMapperCallback(pipeline.mapperCallback);
    if (configuration_.useVioAutoExposure) {
      // The callback keeps a bare this, so the engine must be gone before the session's members
      // are; close() in the destructor sees to that. cameraControl_ and controlQueue_ are set
      // above, before the engine can call.
      builder.setAutoExposureCallback(
          [this](const AutoExposureOutput& output) { sendExposure(output); });
    }
    std::unique_ptr<Vio> vio;
    // Engine callbacks take the interpreter lock from other threads, so it is not held during the
    // build.
    bindings::runWithoutInterpreterLock([&] { vio = builder.build(); });
    // Ownership moves from the Vio pointer to engine_. The static_cast is unchecked and relies on
    // the builder producing an api::InternalAPI.
    engine_.reset(static_cast<api::InternalAPI*>(vio.release()));
    try {
      checkUsbSpeed(device, configuration_);
    } catch (...) {
      destroyEngine();
      throw;
    }
    // Started last, because the loop uses the queues, sizes, calibration and engine set up above
    // without further checks.
    reader_ = std::thread([this] { readerLoop(); });
  }

  // The reader works on this object's members, and destroying a std::thread that is still joinable
  // terminates the process, so close() has to join it here if nobody closed the session earlier.
  ~SessionImpl() override {
    retire();
    close();
  }

  // mutex_ is held for the whole engine call, so destroyEngine cannot take the engine away in the
  // middle of it. getOutput and the add methods work the same way.
  bool hasOutput() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return openEngine("hasOutput").hasOutput();
  }

  std::shared_ptr<const VioOutput> getOutput() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return openEngine("getOutput").getOutput();
  }

  // Cannot hold mutex_ while it blocks, as other calls would stall. It registers in waiters_
  // instead: destroyEngine waits for that count to reach zero, which keeps the bare engine pointer
  // valid after mutex_ is released.
  std::shared_ptr<const VioOutput> waitForOutput() override {
    api::InternalAPI* engine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      engine = &openEngine("waitForOutput");
      ++waiters_;
    }
    std::shared_ptr<const VioOutput> output;
    bindings::runWithoutInterpreterLock([&] {
      output = engine->waitForOutput();
      std::lock_guard<std::mutex> lock(mutex_);
      --waiters_;
      // Notified under mutex_ and after the last use of engine, since destroyEngine may go ahead
      // as soon as the count is zero.
      waitersLeft_.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    // The wait may have been ended by stopReader or destroyEngine rather than by an output. A
    // reader error is reported ahead of the closed state, and in both cases the output is dropped.
    if (!readerError_.empty()) throwPluginError("%s", readerError_.c_str());
    if (closed_) throwPluginError("terminated during waitForOutput (not safe)");
    return output;
  }

  bool work() override { throwPluginError("Session::work() is DEPRECATED"); }

  // openEngine raises a stored reader error here too, and the trigger is then not passed on. The
  // same holds for poses and GNSS fixes.
  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    openEngine("addTrigger").addTrigger(time, tag);
  }

  void addAbsolutePose(const Pose& pose, const Matrix3d& positionCovariance,
                       double orientationVariance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    openEngine("addAbsolutePose").addAbsolutePose(pose, positionCovariance, orientationVariance);
  }

  void addGnss(double time, const WgsCoordinates& coordinates,
               const Matrix3d& positionCovariance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    openEngine("addGnss").addGnss(time, coordinates, positionCovariance);
  }

  // The right-hand matrix acts first: a point in colour camera coordinates goes to the primary
  // camera, then through the primary pose. Time and velocity are the primary camera's. Neither
  // mutex_ nor engine_ is used.
  CameraPose getRgbCameraPose(const VioOutput& output) const override {
    const CameraPose primary = output.getCameraPose(0);
    CameraPose rgb;
    rgb.pose = Pose::fromMatrix(primary.pose.time,
                                multiplyMatrix4(primary.pose.asMatrix(), calibration_.rgbToPrimary));
    rgb.velocity = primary.velocity;
    rgb.camera = rgbCamera_;
    return rgb;
  }

  // closed_ is set first so that the loop ends after its current turn. A turn needs the
  // interpreter lock, so joining while holding it could wait for ever. On a second call the thread
  // is no longer joinable and engine_ is null, so nothing is left to do.
  void close() override {
    closed_ = true;
    bindings::runWithoutInterpreterLock([this] {
      if (reader_.joinable()) reader_.join();
      destroyEngine();
    });
  }

  // Interpreter exit: the reader must not call into Python any more.
  void stopThreads() override {
    // Ends the reader but keeps the engine. A later close() skips the join and goes on to destroy
    // it.
    closed_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  // The engine of an open session; the caller holds mutex_.
  api::InternalAPI& openEngine(const char* call) {
    // Tested before the null engine, so after a reader failure its error is still what callers see
    // once the session is closed. The "%s" keeps percent signs in the text from being read as
    // format codes.
    if (!readerError_.empty()) throwPluginError("%s", readerError_.c_str());
    if (!engine_) throwPluginError("session is closed (%s)", call);
    return *engine_;
  }

  // Ends the waits of waitForOutput callers and destroys the engine once none is inside. Without
  // the interpreter lock: the engine's callbacks take it.
  void destroyEngine() {
    std::unique_ptr<api::InternalAPI> engine;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (engine_ && waiters_ > 0) engine_->endOutputWaits();
      // Releases mutex_ while it waits, which the leaving waitForOutput callers need to lower the
      // count.
      waitersLeft_.wait(lock, [this] { return waiters_ == 0; });
      engine = std::move(engine_);
    }
    // Destroyed outside mutex_: calls that come in meanwhile find engine_ null and raise "session
    // is closed" instead of blocking.
    engine.reset();
  }

  // Takes the interpreter lock afresh for each turn and drops it before sleeping. An exception
  // from a turn ends the loop for good; the session then only reports the error until it is
  // closed.
  void readerLoop() {
    while (!closed_ && bindings::interpreterRunning()) {
      bool busy = false;
      {
        bindings::InterpreterLock lock;
        try {
          busy = readerTurn();
        } catch (const std::exception& error) {
          // Handled inside the lock's scope because the exception may be a Python one, whose text
          // and clean-up need the interpreter.
          stopReader(error.what());
          return;
        }
      }
      if (!busy) std::this_thread::sleep_for(kIdleSleep);
    }
  }

  // Called with the interpreter lock held; releases it while ending the engine's waits.
  void stopReader(const std::string& error) {
    const std::string reason = withoutErrorPrefix(error);
    std::fprintf(stderr, "Quorlis ERROR: the DepthAI reader stopped: %s\n", reason.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the waits are ended, so a woken waitForOutput caller finds the reason.
      // mutex_ is released first, since that caller locks it.
      readerError_ = reason;
    }
    py::gil_scoped_release release;
    // Read without mutex_: close() joins this thread before it destroys the engine, so engine_ is
    // still set.
    engine_->endOutputWaits();
  }

  // One turn: the IMU queue, then frames. True when data was fed.
  bool readerTurn() {
    // With no IMU message waiting, the result is that of the frame queues alone. If cameras are
    // disabled it is false, and the loop sleeps.
    if (!imuQueue_.attr("has")().cast<bool>()) {
      return !configuration_.disableCameras && processFrames();
    }
    const py::object message = imuQueue_.attr("get")();
    const py::object packets = message.attr("packets");
    // Hooks run on the reader thread before the data goes to the engine, so a slow hook delays the
    // feed.
    callHook(hooks_.imu, "imu", message);
    imuSamples_.clear();
    for (const py::handle packet : packets) {
      const py::object acc = packet.attr("acceleroMeter");
      const py::object gyro = packet.attr("gyroscope");
      imuSamples_.push_back({secondsOf(acc.attr("getTimestampDevice")()), readVector(acc),
                             secondsOf(gyro.attr("getTimestampDevice")()), readVector(gyro)});
    }
    {
      // From here on only plain copies in imuSamples_ are used, so Python threads can run while
      // the engine takes them.
      py::gil_scoped_release release;
      for (const ImuSample& sample : imuSamples_) {
        engine_->addAcc(sample.accTime, sample.acc);
        engine_->addGyro(sample.gyroTime, sample.gyro);
      }
    }
    // The result is ignored because the IMU message already makes this a busy turn. Its samples go
    // in ahead of the frame set.
    if (!configuration_.disableCameras) processFrames();
    return true;
  }

  // A null hook is skipped. A Python exception from a hook becomes a warning, so faulty user code
  // does not stop the reader.
  void callHook(const py::object& hook, const char* name, const py::object& message) {
    if (!hook) return;
    try {
      hook(message);
    } catch (py::error_already_set& error) {
      warnPlugin("the %s hook raised %s\n", name, error.what());
    }
  }

  // A frame set that lacks what its path needs is skipped; one warning per path and stream.
  bool skipMissing(const FrameMessage& frame, const char* path, const char* stream) {
    if (frame.present) return false;
    // insert reports true only for a new key, such as "stereo/secondary", so later sets that lack
    // the same frame are dropped without a message.
    if (warnedMissing_.insert(std::string(path) + "/" + stream).second) {
      warnPlugin("skipping %s frame sets without a %s frame\n", path, stream);
    }
    return true;
  }

  // Returns false only when no complete set is waiting. A set that was taken but skipped for a
  // missing frame returns true as well, so the loop looks for the next one without sleeping.
  bool processFrames() {
    if (!queueSync_->poll() || !queueSync_->isReady()) return false;
    const QueueSync::FrameSet set = queueSync_->takeFrameSet();
    const FrameMessage primary = findFrame(set, "primary");
    const FrameMessage secondary = findFrame(set, "secondary");
    const FrameMessage depth = findFrame(set, "depth");
    const FrameMessage primaryScript = findFrame(set, "primaryScript");
    const FrameMessage secondaryScript = findFrame(set, "secondaryScript");
    const auto foundFeatures = set.features.find("trackedFeatures");
    const FeatureMessage tracked =
        foundFeatures == set.features.end() ? FeatureMessage() : foundFeatures->second;
    const double t = primary.present ? frameTime(primary.message) : -1.0;
    const Configuration& c = configuration_;

    // Encoded frames go in as byte blocks with their own size; hooks and dimension checks are not
    // applied on this path.
    if (c.useEncodedVideo) {
      if (skipMissing(primary, "encoded video", "primary")) return true;
      const Image first = readImage(primary.message);
      std::vector<api::InputFrame> frames(1);
      frames[0].data = first.data();
      frames[0].dataSize = first.size();
      frames[0].width = first.width;
      frames[0].height = first.height;
      frames[0].colorFormat = ColorFormat::ENCODED;
      // Declared outside the if so that its buffer lives until the engine call returns.
      Image second;
      if (secondary.present) {
        // The secondary stream has the primary's size.
        second = readImage(secondary.message);
        api::InputFrame secondFrame = frames[0];
        secondFrame.data = second.data();
        secondFrame.dataSize = second.size();
        frames.push_back(secondFrame);
      }
      api::InputFrameSet input;
      // Taken after push_back, which may move the array.
      input.frames = frames.data();
      input.frameCount = frames.size();
      input.time = t;
      py::gil_scoped_release release;
      engine_->addFrameSetEncoded(&input);
      return true;
    }

    double time = -1.0;
    // The depth frame's time is preferred over the primary's. With depth at 5.00 s and primary at
    // 5.004 s the set is fed at 5.00 s. The -1.0 does not reach the engine, because each path
    // below that feeds it first requires one of the two frames.
    if (depth.present) {
      time = frameTime(depth.message);
      callHook(hooks_.depth, "depth", depth.message);
    }
    if (primaryScript.present) {
      callHook(c.useColor ? hooks_.color : hooks_.monoPrimary, c.useColor ? "color" : "monoPrimary",
               primaryScript.message);
    }
    if (secondaryScript.present) callHook(hooks_.monoSecondary, "monoSecondary",
                                          secondaryScript.message);
    if (!depth.present) time = t;

    // Without the feature tracker, stereo feeds either the image pair or, with useGrayDepth, the
    // primary image plus depth. Other configurations go on to the feature and mono paths.
    if (c.useStereo && !c.useFeatureTracker) {
      if (!c.useGrayDepth) {
        if (skipMissing(primary, "stereo", "primary") ||
            skipMissing(secondary, "stereo", "secondary")) {
          return true;
        }
        const Image left = readImage(primary.message);
        const Image right = readImage(secondary.message);
        checkDimensions(left, "primary stereo", primaryFrameSize_);
        checkDimensions(right, "secondary stereo", primaryFrameSize_);
        // Hooks come after the size checks, so they do not see a frame that stops the reader, and
        // before the release below, since they are Python calls.
        callHook(hooks_.monoPrimary, "monoPrimary", primary.message);
        callHook(hooks_.monoSecondary, "monoSecondary", secondary.message);
        // Declared after the images, so it is destroyed first: the interpreter lock is back before
        // their buffers and messages drop Python references. The other paths rely on the same
        // order.
        py::gil_scoped_release release;
        engine_->addFrameStereo(time, left.width, left.height, left.data(), right.data(),
                                left.format, 0);
        return true;
      }
      if (skipMissing(depth, "gray depth", "depth") ||
          skipMissing(primary, "gray depth", "primary")) {
        return true;
      }
      const Image depthImage = readImage(depth.message);
      const Image gray = readImage(primary.message);
      checkDimensions(depthImage, "depth", depthFrameSize_);
      checkDimensions(gray, "primary stereo", primaryFrameSize_);
      callHook(hooks_.monoPrimary, "monoPrimary", primary.message);
      py::gil_scoped_release release;
      engine_->addFrameRGBD(time, gray.width, gray.height, gray.data(), depthImage.data(),
                            gray.format, ColorFormat::GRAY16, 0, calibration_.depthScale);
      return true;
    }

    // Decided by the set, not by the setting: a set without tracked features goes on to the mono
    // path and needs a primary image there.
    if (tracked.present) return feedFeatures(tracked, primary, depth, primaryScript,
                                             secondaryScript, time);

    if (skipMissing(primary, "mono", "primary")) return true;
    const Image image = readImage(primary.message);
    checkDimensions(image, "primary mono", primaryFrameSize_);
    callHook(c.useColor ? hooks_.color : hooks_.monoPrimary, c.useColor ? "color" : "monoPrimary",
             primary.message);
    py::gil_scoped_release release;
    engine_->addFrameMono(time, primaryFrameSize_.width, primaryFrameSize_.height, image.data(),
                          image.format, 0);
    return true;
  }

  // Picks one of four engine calls: with stereo, depth plus features for mono or for colour
  // cameras; without it, features with or without a key-frame image.
  bool feedFeatures(const FeatureMessage& tracked, const FrameMessage& primary,
                    const FrameMessage& depth, const FrameMessage& primaryScript,
                    const FrameMessage& secondaryScript, double time) {
    const Configuration& c = configuration_;
    callHook(hooks_.trackedFeatures, "trackedFeatures", tracked.message);
    features_.clear();
    for (const py::handle feature : tracked.trackedFeatures) {
      const py::object position = feature.attr("position");
      // Copied into plain values, so the engine call can run without the interpreter lock.
      features_.push_back({feature.attr("id").cast<std::int32_t>(),
                           position.attr("x").cast<float>(), position.attr("y").cast<float>()});
    }
    // A key-frame image comes with every N-th frame set.
    Image keyframe;
    const std::uint8_t* keyframeData = nullptr;
    ColorFormat keyframeFormat = ColorFormat::NONE;
    if (primaryScript.present) {
      keyframe = readImage(primaryScript.message);
      // An image of zero width or without data counts as no key frame: the pointer stays null and
      // the format NONE.
      if (keyframe.width > 0 && keyframe.data() != nullptr) {
        keyframeData = keyframe.data();
        keyframeFormat = keyframe.format;
      }
    }

    if (c.useStereo) {
      if (skipMissing(depth, "tracked features with depth", "depth")) return true;
      const Image depthImage = readImage(depth.message);
      checkDimensions(depthImage, "depth", depthFrameSize_);
      if (!c.useColor) {
        Image secondKeyframe;
        // If only one of the two key-frame images is usable, the engine gets null for both, while
        // the features and depth are still fed.
        const std::uint8_t* secondData = nullptr;
        if (secondaryScript.present) {
          secondKeyframe = readImage(secondaryScript.message);
          if (secondKeyframe.width > 0) secondData = secondKeyframe.data();
        }
        // Both key-frame images or none.
        const bool both = keyframeData != nullptr && secondData != nullptr;
        py::gil_scoped_release release;
        engine_->addFrameFeaturesWithDepth(
            time, depthFrameSize_.width, depthFrameSize_.height, features_.data(),
            features_.size(), depthImage.data(), ColorFormat::GRAY16, both ? keyframeData : nullptr,
            both ? secondData : nullptr, keyframeFormat, 0, calibration_.depthScale);
        return true;
      }
      py::gil_scoped_release release;
      // Two sizes are passed because the features lie in the colour image while depth has its own
      // size.
      engine_->addFrameMonoFeaturesWithDepth(
          time, primaryFrameSize_.width, primaryFrameSize_.height, features_.data(),
          features_.size(), depthFrameSize_.width, depthFrameSize_.height, depthImage.data(),
          ColorFormat::GRAY16, keyframeData, keyframeFormat, 0, calibration_.depthScale);
      return true;
    }

    if (skipMissing(primary, "mono tracked features", "primary")) return true;
    // Read for its size only; its pixels are not given to the engine. The primary frame also
    // supplies the time when the set has no depth.
    const Image meta = readImage(primary.message);
    checkDimensions(meta, "primary mono (meta)", primaryFrameSize_);
    py::gil_scoped_release release;
    if (keyframeData != nullptr) {
      engine_->addFrameMonoWithFeatures(time, primaryFrameSize_.width, primaryFrameSize_.height,
                                        features_.data(), features_.size(), keyframeData,
                                        keyframeFormat, 0);
    } else {
      engine_->addFrameFeatures(time, primaryFrameSize_.width, primaryFrameSize_.height,
                                features_.data(), features_.size(), 0);
    }
    return true;
  }

  // Called by the engine on its own thread.
  void sendExposure(const AutoExposureOutput& output) {
    // Checked before asking for the interpreter lock, as there is nothing to lock once the
    // interpreter has ended.
    if (!bindings::interpreterRunning()) return;
    bindings::InterpreterLock lock;
    if (!controlQueue_) {
      // exchange returns the old value, so the warning is printed once however often the engine
      // calls.
      if (!warnedNoControl_.exchange(true)) {
        warnPlugin("auto exposure has no camera control stream; exposure is left as it is\n");
      }
      return;
    }
    try {
      // One control object is reused for all exposures; the interpreter lock held here keeps calls
      // from mixing their values. Only the first exposure time and gain are sent.
      cameraControl_.attr("setManualExposure")(output.exposureTimes[0], output.gains[0]);
      controlQueue_.attr("send")(cameraControl_);
    } catch (py::error_already_set& error) {
      // Caught here so that a Python error does not travel into the engine's thread. That exposure
      // is lost and the session goes on.
      warnPlugin("sending the exposure to the device failed: %s\n", error.what());
    }
  }

  Hooks hooks_;
  Configuration configuration_;
  DeviceCalibration calibration_;
  Size primaryFrameSize_{};
  Size depthFrameSize_{};
  // Null once destroyEngine has run. Application calls reach it under mutex_; the reader uses it
  // without, because it is joined before the engine goes.
  std::unique_ptr<api::InternalAPI> engine_;
  py::object cameraControl_;
  py::object controlQueue_;
  std::unique_ptr<QueueSync> queueSync_;
  py::object imuQueue_;
  // Kept between frame sets so the storage is reused; touched only by the reader. The same goes
  // for imuSamples_.
  std::vector<api::MonoFeature> features_;
  std::vector<ImuSample> imuSamples_;
  std::shared_ptr<const Camera> rgbCamera_;
  std::set<std::string> warnedMissing_;
  std::atomic<bool> warnedNoControl_{false};
  std::thread reader_;
  // Atomic because the reader polls it without taking mutex_.
  std::atomic<bool> closed_{false};
  // Guards engine_ against close, the waiters count and the reader's error.
  std::mutex mutex_;
  std::condition_variable waitersLeft_;
  // Callers currently inside the engine's waitForOutput; the engine must not be destroyed while
  // this is above zero.
  int waiters_ = 0;
  // Empty means the reader has not failed. Once set it is not cleared, so a failed session cannot
  // be resumed.
  std::string readerError_;
};

std::string usbText(const std::vector<const char*>& lines) {
  std::string text;
  for (const char* line : lines) text += line;
  return text;
}

}  // namespace

void checkUsbSpeed(const py::object& device, const Configuration& configuration) {
  const py::object speed = device.attr("getUsbSpeed")();
  const py::object unknown = depthaiAttribute({"UsbSpeed", "UNKNOWN"});
  const py::object super = depthaiAttribute({"UsbSpeed", "SUPER"});
  if (speed.is(unknown)) {
    if (!configuration.silenceUsbWarnings) {
      const std::string text = usbText(
          {"UNKNOWN USB SPEED!\n", "\n", kSharpLine,
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n",
           "unnecessary. However, if you are seeing this while using USB cable, make\n",
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n",
           "Disable this warning by setting config.silenceUsbWarnings to true.\n", kSharpLine});
      std::fprintf(stderr, "Quorlis WARN: %s\n", text.c_str());
    }
    return;
  }
  // The enumeration values rise with speed, so SUPER and SUPER_PLUS return here, while HIGH goes
  // on to the message below.
  if (speed.attr("value").cast<long>() >= super.attr("value").cast<long>()) return;
  const std::string name = speed.attr("name").cast<std::string>();
  const std::string text =
      usbText({"LOW USB SPEED!\n", "\n", kSharpLine}) + "Your USB connection speed '" + name +
      "' is lower than required.\n" +
      usbText({"Please check that you have connected the device to an USB 3 port with an\n",
               "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n",
               "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n",
               kSharpLine});
  // Tested before silenceUsbWarnings, so silencing warnings does not turn this error off. Thrown
  // from the session constructor, it means that no session is returned.
  if (configuration.ensureSufficientUsbSpeed) {
    throw std::runtime_error("Quorlis ERROR: " + text);
  }
  if (!configuration.silenceUsbWarnings) std::fprintf(stderr, "Quorlis WARN: %s\n", text.c_str());
}

// All the work is in the constructor, whose exceptions reach the caller. The session holds its own
// hooks and configuration members and keeps no reference to pipeline.
std::unique_ptr<Session> startSession(Pipeline& pipeline, const py::object& device) {
  return std::make_unique<SessionImpl>(pipeline, device);
}

}  // namespace daiPlugin
}  // namespace quorlis
