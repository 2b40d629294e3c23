// Camera inputs of the Vio object, seen from a capturing engine adapter and a capturing recorder:
// what frame sets reach the adapter (copies, cameras, layout, depth, callback, visualisation),
// what is recorded, and what is refused.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.h"
#include "camera/camera.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/vio_fakes.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"

namespace {

using vio_fixture::errorOf;
using Format = quorlis::ColorFormat;

// Two pinhole cameras 0.1 m apart, without image sizes, so that frames of any size pass.
std::string pinholeCalibration(double fx = 400, double fy = 410, double cx = 330,
                               double cy = 250) {
  nlohmann::json camera = {{"model", "pinhole"},
                           {"focalLengthX", fx},
                           {"focalLengthY", fy},
                           {"principalPointX", cx},
                           {"principalPointY", cy}};
  // Both cameras share their intrinsics and differ only in the extrinsics. The -0.1 maps a point
  // at x = 0.1 in IMU coordinates to x = 0 in the second camera, so that camera sits 0.1 m along
  // the positive x axis.
  nlohmann::json first = camera;
  first["imuToCamera"] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  nlohmann::json second = camera;
  second["imuToCamera"] = {{1, 0, 0, -0.1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // The JSON library turns a braced list into an object only if each element is a pair that starts
  // with a string. The two cameras are objects themselves, so their list stays an array, as do the
  // matrix rows above.
  return nlohmann::json({{"cameras", {first, second}}}).dump();
}

// Turning `vioThread` off lets a test look at the captured frame sets as soon as the adding call
// returns. `extra` is appended as raw YAML, so each setting in it needs its own line end.
std::string settings(const std::string& extra = "") {
  return "vioThread: false\n" + extra;
}

// An engine whose adapter captures what it is handed.
struct Engine {
  // Member order matters: both capturing scopes are constructed before `vio` is built and, as
  // members are destroyed in reverse, outlive it. Declared after `vio`, they would come too late
  // for the build and be gone before the engine is.
  test_support::CapturingVioCoreScope adapter;
  test_support::CapturingRecorderScope recording;
  std::unique_ptr<api::InternalAPIImplementation> vio;

  explicit Engine(const std::string& yaml, const std::string& calibration = pinholeCalibration(),
                  bool record = false, bool recordingOnly = false) {
    std::unique_ptr<quorlis::Vio> built = quorlis::Vio::builder()
                                              .setCalibrationJSON(calibration)
                                              .setConfigurationYAML(yaml)
                                              .setRecordingFolder(record ? "capture" : "")
                                              .setRecordingOnly(recordingOnly)
                                              .build();
    // The tests call methods that `quorlis::Vio` does not offer, so ownership moves from the
    // builder's pointer to one of the implementation type.
    vio.reset(dynamic_cast<api::InternalAPIImplementation*>(built.release()));
  }

  // Copies the list under the log's mutex. The copied shared pointers keep the sets alive, and a
  // test's copy does not grow when later frames arrive.
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets() {
    std::lock_guard<std::mutex> lock(adapter.log->mutex);
    return adapter.log->frameSets;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(adapter.log->mutex);
    return adapter.log->calls;
  }
};

// Consecutive byte values that wrap at 256: the 3072 bytes of a 64x48 grey image run through the
// range 12 times. Images with starts 0 and 7 differ in every byte, so swapped left and right
// images are noticed.
std::vector<std::uint8_t> ramp(int width, int height, int channels, int start = 0) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * channels));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(start + i);
  return pixels;
}

std::vector<std::uint8_t> bytesOf(const util::Bitmap& bitmap) {
  const cv::Mat& mat = bitmap.getMatConst();
  // Rows of a matrix may be padded, and reading it as one block would then pick up the padding.
  // `clone` gives a matrix without gaps; a continuous one is read in place and only copied into
  // the returned vector.
  cv::Mat packed = mat.isContinuous() ? mat : mat.clone();
  return std::vector<std::uint8_t>(packed.data, packed.data + packed.total() * packed.elemSize());
}

TEST(CameraInputs, BitmapRoadHandsOnCopiesWithCamerasAndLayout) {
  Engine engine(settings());
  std::vector<std::uint8_t> left = ramp(64, 48, 1, 0);
  std::vector<std::uint8_t> right = ramp(64, 48, 1, 7);
  const std::vector<std::uint8_t> leftBefore = left;
  const std::vector<std::uint8_t> rightBefore = right;
  engine.vio->addFrameStereo(0.5, 64, 48, left.data(), right.data(), Format::GRAY, 3);
  // The caller reuses its buffers at once.
  std::fill(left.begin(), left.end(), 0);
  // From here on both buffers are zero. The first set must still equal the ramps saved above,
  // whereas the second set is compared with the zeroed `left`.
  std::fill(right.begin(), right.end(), 0);
  engine.vio->addFrameStereo(0.55, 64, 48, left.data(), right.data(), Format::GRAY, 3);

  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 2u);
  // Each frame leads to one `addFrames` followed by one `processOutputs`, before the next frame is
  // taken in.
  EXPECT_EQ(engine.calls(),
            (std::vector<std::string>{"addFrames", "processOutputs", "addFrames", "processOutputs"}));
  const tracker::FrameSet& first = *frameSets[0];
  EXPECT_EQ(first.time, 0.5);
  EXPECT_EQ(first.number, 3);
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(bytesOf(*first.frames[0]->bitmap), leftBefore);
  EXPECT_EQ(bytesOf(*first.frames[1]->bitmap), rightBefore);
  EXPECT_EQ(bytesOf(*frameSets[1]->frames[0]->bitmap), left);
  for (std::size_t i = 0; i < 2; ++i) {
    const tracker::CameraFrame& frame = *first.frames[i];
    ASSERT_TRUE(frame.camera);
    EXPECT_EQ(frame.position(), i);
    EXPECT_EQ(frame.width(), 64);
    EXPECT_EQ(frame.height(), 48);
    // Frames of one index share one camera from set to set.
    EXPECT_EQ(frameSets[1]->frames[i]->camera, frame.camera);
  }
  ASSERT_TRUE(first.config);
  EXPECT_EQ(first.config->cameras.size(), 2u);
  EXPECT_TRUE(first.config->equals(*frameSets[1]->config));
  EXPECT_TRUE(first.hasUsableInput());
}

// The rotation codes turn the calibration's intrinsics (fx 400, fy 410, cx 330, cy 250) for a
// 480 x 640 frame.
struct RotationCase {
  // A YAML list that goes into the settings as it stands; the other fields are the intrinsics
  // expected after the turn.
  const char* rotations;
  double fx, fy, cx, cy;
};

TEST(CameraInputs, CameraRotationsTurnTheIntrinsics) {
  // Quarter turns exchange the focal lengths. The principal point (330, 250) moves within the
  // 480x640 frame: code 1 gives (480 - 250, 330) = (230, 330), code 2 gives (480 - 330, 640 - 250)
  // = (150, 390) and code 3 gives (250, 640 - 330) = (250, 310). A leading -1 disables the list,
  // so the 2 after it changes nothing.
  const RotationCase cases[] = {
      {"[-1]", 400, 410, 330, 250}, {"[1]", 410, 400, 230, 330}, {"[2]", 400, 410, 150, 390},
      {"[3]", 410, 400, 250, 310},  {"[-1, 2]", 400, 410, 330, 250},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.rotations);
    Engine engine(settings(std::string("cameraRotations: ") + c.rotations + "\n"));
    const std::vector<std::uint8_t> pixels = ramp(480, 640, 1);
    // The frame is upright, 480 wide and 640 high. These sizes enter the expected principal
    // points, so changing them means working out the table again.
    engine.vio->addFrameMono(1.0, 480, 640, pixels.data(), Format::GRAY, 0);
    const auto frameSets = engine.frameSets();
    ASSERT_EQ(frameSets.size(), 1u);
    const tracker::CameraDescription d = frameSets[0]->frames[0]->camera->getDescription();
    EXPECT_DOUBLE_EQ(d.focalLengthX, c.fx);
    EXPECT_DOUBLE_EQ(d.focalLengthY, c.fy);
    EXPECT_DOUBLE_EQ(d.principalPointX, c.cx);
    EXPECT_DOUBLE_EQ(d.principalPointY, c.cy);
  }
}

TEST(CameraInputs, PerFrameIntrinsicsRebuildTheMonoCamera) {
  Engine engine(settings("directFrameTracking: true\n"));
  const std::vector<std::uint8_t> pixels = ramp(64, 48, 1);
  // Only the focal lengths are set; the principal point keeps its default, which has to count as
  // not given.
  api::CameraParameters given;
  given.focalLengthX = 500;
  given.focalLengthY = 500;
  engine.vio->addFrameMonoWithParameters(1.0, &given, 64, 48, pixels.data(), Format::GRAY, 0);
  engine.vio->addFrameMono(1.1, 64, 48, pixels.data(), Format::GRAY, 0);
  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 2u);
  // The tracker-image road: the frame takes its image's camera.
  ASSERT_TRUE(frameSets[0]->images[0]);
  EXPECT_FALSE(frameSets[0]->images[1]);
  EXPECT_EQ(frameSets[0]->frames.size(), 1u);
  const auto d0 = frameSets[0]->frames[0]->camera->getDescription();
  const auto d1 = frameSets[1]->frames[0]->camera->getDescription();
  EXPECT_DOUBLE_EQ(d0.focalLengthX, 500);
  EXPECT_DOUBLE_EQ(d0.principalPointX, 330);  // the calibration's, as none was given
  // Intrinsics passed with a frame hold for that frame alone: the next one, added without any, is
  // back at the calibration's 400 and not at 500.
  EXPECT_DOUBLE_EQ(d1.focalLengthX, 400);
}

TEST(CameraInputs, FrameSetInputGetsGreyAndColourCopies) {
  struct Case {
    Format format;
    int channels;
    // Whether the tracked bitmap is the very object the caller passed in, as opposed to a new grey
    // one.
    bool keepsBitmap;
  };
  // A bitmap tells its channels, not their order: a frame set's colour input is copied as RGB(A).
  const Case cases[] = {{Format::GRAY, 1, true}, {Format::RGB, 3, false}, {Format::RGBA, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    Engine engine(settings("useStereo: false\n"));
    // Holding the shared pointers keeps the sets alive, so that they can be examined after
    // `addFrameSet` has returned.
    std::vector<std::shared_ptr<const tracker::FrameSet>> seen;
    engine.vio->setFrameSetCallback(
        [&](std::shared_ptr<const tracker::FrameSet> frameSet) { seen.push_back(frameSet); });
    std::vector<std::uint8_t> pixels = ramp(4, 2, c.channels, 10);
    tracker::FrameSet input;
    input.reset(0, nullptr, 2.0);
    input.resize(1);
    input.frames[0]->setReady(true);
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createReference(4, 2, c.format, pixels.data());
    input.frames[0]->bitmap = bitmap;
    engine.vio->addFrameSet(input);

    ASSERT_EQ(seen.size(), 1u);
    const tracker::CameraFrame& frame = *seen[0]->frames[0];
    // Compares the pointers, so an equal copy would not count as kept. In all cases the tracked
    // bitmap ends up with a single channel.
    EXPECT_EQ(frame.bitmap == bitmap, c.keepsBitmap);
    EXPECT_EQ(frame.bitmap->channels(), 1);
    // A grey frame set input is tracked as given, without copies.
    if (c.keepsBitmap) {
      EXPECT_FALSE(frame.colorBitmap);
      continue;
    }
    ASSERT_TRUE(frame.colorBitmap);
    const cv::Mat& colour = frame.colorBitmap->getMatConst();
    EXPECT_EQ(colour.channels(), c.channels);
    EXPECT_EQ(bytesOf(*frame.colorBitmap), pixels);
    // Grey with channel 0 taken as red.
    const std::uint8_t* p = pixels.data();
    // The first RGB pixel is (10, 11, 12), which gives 2.99 + 6.457 + 1.368 = 10.815. The
    // tolerance of one grey level leaves room for rounding to a whole byte.
    const double grey = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    EXPECT_NEAR(frame.bitmap->getMatConst().at<std::uint8_t>(0, 0), grey, 1.0);
  }
}

TEST(CameraInputs, TrackerImageRoadKeepsColourCopiesInRgbOrder) {
  Engine engine(settings("directFrameTracking: true\n"));
  engine.vio->setFrameSetCallback([](std::shared_ptr<const tracker::FrameSet>) {});
  const std::vector<std::uint8_t> pixels = ramp(8, 4, 4, 10);
  engine.vio->addFrameMono(1.0, 8, 4, pixels.data(), Format::BGRA, 0);
  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 1u);
  ASSERT_TRUE(frameSets[0]->images[0]);
  const std::shared_ptr<util::Bitmap> colour = frameSets[0]->images[0]->getSharedData();
  ASSERT_TRUE(colour);
  EXPECT_EQ(colour->channels(), 3);
  // The ramp starts at 10 with four bytes per pixel, so the pixel in row 0, column 1 is 14, 15,
  // 16, 17 in the order blue, green, red, alpha. In RGB order without alpha that is (16, 15, 14).
  EXPECT_EQ(colour->getMatConst().at<cv::Vec3b>(0, 1), cv::Vec3b(16, 15, 14));
}

TEST(CameraInputs, YuyvColourCopyIsRefused) {
  Engine engine(settings("useStereo: false\n"));
  engine.vio->setFrameSetCallback([](std::shared_ptr<const tracker::FrameSet>) {});
  // YUYV takes two bytes per pixel, so the bitmap has two channels, a number for which no colour
  // copy exists.
  std::vector<std::uint8_t> pixels = ramp(4, 2, 2);
  tracker::FrameSet input;
  input.reset(0, nullptr, 2.0);
  input.resize(1);
  input.frames[0]->setReady(true);
  input.frames[0]->bitmap = util::Bitmap::createReference(4, 2, Format::YUYV, pixels.data());
  // The text is compared letter for letter, so its spelling has to match the library's. The
  // exception must also come before the hand-off, as the adapter is expected to have received
  // nothing.
  EXPECT_EQ(errorOf([&] { engine.vio->addFrameSet(input); }),
            "Quorlis error: unsuppored number of channels 2");
  EXPECT_TRUE(engine.frameSets().empty());
}

TEST(CameraInputs, FrameSetCallbackRunsBeforeTheHandOffAndVisualisationIsAttached) {
  Engine engine(settings());
  std::vector<std::size_t> handedBefore;
  engine.vio->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> frameSet) {
    // Notes how many sets the adapter holds when the callback runs. The expected {0, 1} means that
    // each set is shown before it is handed on; the other order would give {1, 2}. The count takes
    // the log's mutex, so the callback must not be called while that is locked.
    handedBefore.push_back(engine.frameSets().size());
    EXPECT_TRUE(frameSet->frames[0]->bitmap);
  });
  engine.vio->setVisualizationEnabled(true);
  const std::vector<std::uint8_t> pixels = ramp(64, 48, 1);
  engine.vio->addFrameStereo(1.0, 64, 48, pixels.data(), pixels.data(), Format::GRAY, 0);
  engine.vio->addFrameStereo(1.1, 64, 48, pixels.data(), pixels.data(), Format::GRAY, 0);
  EXPECT_EQ(handedBefore, (std::vector<std::size_t>{0, 1}));
  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 2u);
  EXPECT_TRUE(frameSets[1]->debugRecord);
}

TEST(CameraInputs, RgbdFrameGetsItsDepthFrameWired) {
  Engine engine(settings());
  const std::vector<std::uint8_t> colour = ramp(32, 24, 3);
  // 2000 units at a scale of 0.001 are 2 m. Each value takes two bytes, which is why the buffer is
  // passed as bytes together with the GRAY16 format.
  std::vector<std::uint16_t> depth(32 * 24, 2000);
  engine.vio->addFrameRGBD(1.0, 32, 24, colour.data(),
                           reinterpret_cast<const std::uint8_t*>(depth.data()), Format::RGB,
                           Format::GRAY16, 0, 0.001);
  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 1u);
  const tracker::FrameSet& set = *frameSets[0];
  ASSERT_EQ(set.frames.size(), 2u);
  const tracker::CameraFrame& image = *set.frames[0];
  const tracker::CameraFrame& depthFrame = *set.frames[1];
  EXPECT_FALSE(image.isDepth());
  EXPECT_TRUE(depthFrame.isDepth());
  EXPECT_DOUBLE_EQ(depthFrame.depthScale(), 0.001);
  EXPECT_EQ(image.bitmap->channels(), 1);  // tracked as grey
  ASSERT_TRUE(depthFrame.depthFrame);
  // The depth frame has to refer to the same bitmap and camera objects as the set it belongs to:
  // its own for the depth, and the colour image's camera as the target.
  EXPECT_EQ(depthFrame.depthFrame->getImage(), depthFrame.bitmap);
  EXPECT_EQ(depthFrame.depthFrame->getTargetCamera(), image.camera);
  EXPECT_EQ(depthFrame.depthFrame->getDepthCamera(), depthFrame.camera);
  Eigen::Vector3d point;
  // A result above zero means that the pixel has a depth, and only then is `point` worth reading.
  // Its z is the depth itself, so the 2 m do not depend on where in the image the pixel lies.
  ASSERT_GT(depthFrame.depthFrame->pointAtPixel(Eigen::Vector2f(16, 12), point), 0.0f);
  EXPECT_NEAR(point.z(), 2.0, 1e-6);
}

TEST(CameraInputs, FramesAreCountedRecordedAndDropped) {
  {
    SCOPED_TRACE("firstProcessedFrame 3");
    // Frames are counted from 1 here: of those at 0, 0.1 and 0.2 s only the third reaches the
    // adapter. Recording does not wait for that, so all three are in the recording.
    Engine engine(settings("firstProcessedFrame: 3\n"), pinholeCalibration(), true);
    const std::vector<std::uint8_t> pixels = ramp(16, 8, 1);
    for (int i = 0; i < 3; ++i) {
      engine.vio->addFrameMono(i * 0.1, 16, 8, pixels.data(), Format::GRAY, 0);
    }
    EXPECT_EQ(engine.frameSets().size(), 1u);
    EXPECT_EQ(engine.frameSets()[0]->time, 0.2);
    std::size_t recorded = 0;
    for (const std::string& operation : engine.recording.log->operations()) {
      // Adds 1 for each match, since a true comparison converts to 1.
      recorded += operation == "recordMonoFrame";
    }
    EXPECT_EQ(recorded, 3u);
  }
  {
    SCOPED_TRACE("recording only");
    // In this mode the mono and stereo frames are still recorded although none is handed on. The
    // frame set leaves no record, so the stereo operation remains the last one.
    Engine engine(settings(), pinholeCalibration(), true, true);
    const std::vector<std::uint8_t> pixels = ramp(16, 8, 1);
    engine.vio->addFrameMono(0.0, 16, 8, pixels.data(), Format::GRAY, 0);
    engine.vio->addFrameStereo(0.1, 16, 8, pixels.data(), pixels.data(), Format::GRAY, 0);
    tracker::FrameSet input;
    input.reset(0, nullptr, 0.2);
    input.resize(1);
    // No engine in this mode: the frame set is only counted.
    EXPECT_EQ(errorOf([&] { engine.vio->addFrameSet(input); }), "");
    EXPECT_TRUE(engine.frameSets().empty());
    EXPECT_EQ(engine.recording.log->operations().back(), "recordStereoFrame");
  }
  {
    SCOPED_TRACE("auto-exposure not converged");
    Engine engine(settings("aeEnabled: true\n"));
    // Entirely black images never let the auto-exposure settle, so all three frames are held back.
    const std::vector<std::uint8_t> black(16 * 8, 0);
    for (int i = 0; i < 3; ++i) {
      engine.vio->addFrameMono(i * 0.1, 16, 8, black.data(), Format::GRAY, 0);
    }
    EXPECT_TRUE(engine.frameSets().empty());
  }
}

TEST(CameraInputs, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::string yaml;
    // Takes the engine as an argument because each case runs on one that is built later, with the
    // settings of that case.
    std::function<void(api::InternalAPIImplementation&)> call;
    std::string error;
    bool recorded;
  };
  // Static, so that the lambdas in the table can use it without capturing it; the local `nan` has
  // to be captured. Three bytes per pixel are enough for the RGB cases, and the grey ones need
  // only the first third.
  static const std::vector<std::uint8_t> pixels = ramp(16, 8, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"negative camera index", "",
       [](auto& vio) { vio.addFrameMono(0, 16, 8, pixels.data(), Format::GRAY, -1); },
       "Quorlis error: Got camera index -1; camera indices start at 0 (addFrameMono).", false},
      {"stereo without useStereo", "useStereo: false\n",
       [](auto& vio) {
         vio.addFrameStereo(0, 16, 8, pixels.data(), pixels.data(), Format::GRAY, 0);
       },
       "Quorlis error: Must set parameter `useStereo: True` if using stereo input.", false},
      {"RGB depth", "",
       [](auto& vio) {
         vio.addFrameRGBD(0, 16, 8, pixels.data(), pixels.data(), Format::RGB, Format::RGB, 0, 1);
       },
       "Quorlis error: Unsupported depth format 2", false},
      {"NaN depth scale", "",
       [nan](auto& vio) {
         vio.addFrameRGBD(0, 16, 8, pixels.data(), pixels.data(), Format::RGB, Format::GRAY, 0,
                          nan);
       },
       "Quorlis error: Got non-finite floating point input `nan` (addFrame* depthScale).", false},
      {"NaN time", "",
       [nan](auto& vio) { vio.addFrameMono(nan, 16, 8, pixels.data(), Format::GRAY, 0); },
       "Quorlis error: Got non-finite floating point input `nan` (addFrame* timestamp).", false},
      {"huge time", "",
       [](auto& vio) { vio.addFrameMono(-1.5e20, 16, 8, pixels.data(), Format::GRAY, 0); },
       "Quorlis error: Got unexpectedly large floating point input "
       "`-150000000000000000000.000000` (addFrame* timestamp).",
       false},
      {"no colour format", "",
       [](auto& vio) { vio.addFrameMono(0, 16, 8, pixels.data(), Format::ENCODED, 0); },
       "Quorlis error: unsupported colorFormat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case gives an empty capture to start from. Recording is on, so that
    // the test can tell whether a refused frame was written before the refusal.
    Engine engine(settings(c.yaml), pinholeCalibration(), true);
    EXPECT_EQ(errorOf([&] { c.call(*engine.vio); }), c.error);
    EXPECT_TRUE(engine.frameSets().empty());
    const auto operations = engine.recording.log->operations();
    // The build logs operations of its own, so the log being non-empty proves nothing. Only a last
    // operation that starts with "record" and contains "Frame" counts as a recorded frame, and
    // none of the cases expects one.
    const bool recorded =
        !operations.empty() && operations.back().rfind("record", 0) == 0 &&
        operations.back().find("Frame") != std::string::npos;
    EXPECT_EQ(recorded, c.recorded);
  }
  // The accepted side of the time limit: 1e20 still passes, while the table above has -1.5e20
  // refused.
  Engine engine(settings());
  EXPECT_EQ(errorOf([&] {
              engine.vio->addFrameMono(1e20, 16, 8, pixels.data(), Format::GRAY, 0);
            }),
            "");
}

TEST(CameraInputs, StereoRecordingRefusesImagesOfDifferentSizes) {
  Engine engine(settings(), pinholeCalibration(), true);
  std::vector<std::uint8_t> a = ramp(16, 8, 1);
  std::vector<std::uint8_t> b = ramp(8, 8, 1);
  auto first = util::Bitmap::createReference(16, 8, Format::GRAY, a.data());
  auto second = util::Bitmap::createReference(8, 8, Format::GRAY, b.data());
  api::CameraParameters parameters;
  // Heights agree and only the widths differ, 16 against 8, which is enough for a refusal.
  EXPECT_EQ(errorOf([&] {
              engine.vio->recordFrames(&parameters, &parameters, first.get(), second.get(),
                                       Format::GRAY, 0.0);
            }),
            "Quorlis error: Stereo images differ in size: 16x8 and 8x8.");
  // Two images need two sets of parameters: leaving out the second while passing a second image is
  // refused.
  EXPECT_EQ(errorOf([&] {
              engine.vio->recordFrameBitmapsWithParameters(&parameters, nullptr, Format::GRAY, 0,
                                                           first.get(), first.get(), 0.0);
            }),
            "Quorlis error: x:1849");
  // The recorded values carry the bitmap's size of 16x8, the focal lengths 300 and 310 and the
  // time 0.5 passed here. The same bitmap serves as both images, so the sizes match.
  engine.vio->recordFrameBitmaps(Format::GRAY, 0, first.get(), first.get(), 0.5, 0, 300, 310);
  EXPECT_EQ(engine.recording.log->snapshot().back().values,
            nlohmann::json::parse("[16, 8, true, true, 300.0, 310.0, 1, 0.5, 30.0]"));
  // Built without a recording folder, this engine has nothing to record to and refuses a call that
  // is otherwise complete.
  Engine unrecorded(settings());
  EXPECT_EQ(errorOf([&] {
              unrecorded.vio->recordFrames(&parameters, nullptr, first.get(), nullptr,
                                           Format::GRAY, 0.0);
            }),
            "Quorlis error: x:1826");
}

TEST(CameraInputs, CopyPoolsAreNamedByTheOperationThatMadeThem) {
  struct Case {
    bool stereo;
    // The number of frames that fit before the pool is full. Its capacity is 100 copies, and a
    // stereo frame takes two of them, so 50 stereo frames use up what lasts for 100 mono frames.
    int framesBeforeFull;
    const char* message;
  };
  const Case cases[] = {
      {false, 100, "Quorlis error: Allocator `API copy addFrame()` reached max capacity: 100."},
      {true, 50,
       "Quorlis error: Allocator `API copy addStereoFrames()` reached max capacity: 100."},
  };
  for (const Case& c : cases) {
    Engine engine(settings());
    const std::vector<std::uint8_t> pixels = ramp(8, 4, 1);
    // Uses the frame number as the time in seconds, so times rise from call to call. It refers to
    // this round's engine, whose pools start out empty.
    auto add = [&](int i) {
      if (c.stereo) {
        engine.vio->addFrameStereo(i, 8, 4, pixels.data(), pixels.data(), Format::GRAY, 0);
      } else {
        engine.vio->addFrameMono(i, 8, 4, pixels.data(), Format::GRAY, 0);
      }
    };
    // The capturing adapter holds every frame set, so no copy comes back to its pool.
    for (int i = 0; i < c.framesBeforeFull; ++i) add(i);
    // This call asks for copy number 101, which is the one refused. The message names the pool,
    // and so tells the mono operation from the stereo one.
    EXPECT_EQ(errorOf([&] { add(c.framesBeforeFull); }), c.message);
  }
}

TEST(CameraInputs, ResolutionIsCheckedAgainstTheCalibration) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  Engine engine(settings(), vio_fixture::eurocCalibration());
  // The calibration states a width of 752 and no scaling is configured, so frames 640 wide are
  // refused, and refused before the adapter sees them.
  const std::vector<std::uint8_t> pixels = ramp(640, 480, 1);
  EXPECT_EQ(errorOf([&] {
              engine.vio->addFrameStereo(0, 640, 480, pixels.data(), pixels.data(), Format::GRAY,
                                         0);
            }),
            "Quorlis error: Camera #0 frame resolution 640x480 does not match scaled "
            "calibration.json inputWidth: 752.");
  EXPECT_TRUE(engine.frameSets().empty());
}

// The feature and encoded frame inputs: what each records, what it hands on, what it refuses.
TEST(CameraInputs, FeatureAndEncodedInputs) {
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(api::InternalAPIImplementation&)> call;
    std::string error;
    const char* recorded;  // the last recorder operation, or null for none
    // Checks the frame sets handed on (empty: none).
    std::function<void(const std::vector<std::shared_ptr<tracker::FrameSet>>&)> handed;
  };
  // Static for the same reason as the data below: the lambdas in the table capture nothing and can
  // still reach it.
  static const api::MonoFeature mono[] = {{1, 10.f, 12.f}, {2, 30.f, 20.f}, {3, 50.f, 40.f}};
  static const api::StereoFeature stereo[] = {{1, 10.f, 12.f, 8.f, 12.f},
                                              {2, 30.f, 20.f, 27.f, 20.f}};
  static const std::vector<std::uint8_t> image = ramp(64, 48, 1);
  static const std::vector<std::uint16_t> depth(64 * 48, 1500);
  static const auto* depthBytes = reinterpret_cast<const std::uint8_t*>(depth.data());
  // One array serves two cases: a set of one frame takes only the plain grey entry, while a set of
  // two includes the encoded one as well.
  static const api::InputFrame encodedFrames[] = {
      {image.data(), 64, 48, 0, Format::GRAY, false, 1.0f, 0.0f, 0.0f, nullptr, 0, nullptr, 0, 0},
      {image.data(), 64, 48, 0, Format::ENCODED, false, 1.0f, 0.0f, 0.0f, nullptr, 0, nullptr, 0,
       100}};
  auto none = [](const auto& sets) { EXPECT_TRUE(sets.empty()); };
  // Builds a check for exactly one frame set with `count` images. The returned lambda holds
  // `count` by value, because the parameter is gone once this function has returned.
  auto images = [](std::size_t count) {
    return [count](const std::vector<std::shared_ptr<tracker::FrameSet>>& sets) {
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_TRUE(sets[0]->images[0]);
      EXPECT_EQ(static_cast<bool>(sets[0]->images[1]), count == 2);
      EXPECT_EQ(sets[0]->frames.size(), count);
    };
  };
  // The `recorded` column shows how far a refused call gets. Null features with a count of 3 are
  // refused before anything is written, while a negative camera index or an RGB depth image is
  // refused after the recording. Null with a count of 0 is valid and gives a frame without
  // features.
  const std::vector<Case> cases = {
      {"mono features", "",
       [](auto& vio) { vio.addFrameFeatures(0.1, 64, 48, mono, 3, 0); }, "",
       "recordFeatureDepthFrame", images(1)},
      {"no features", "", [](auto& vio) { vio.addFrameFeatures(0.1, 64, 48, nullptr, 0, 0); }, "",
       "recordFeatureDepthFrame", images(1)},
      {"null features", "", [](auto& vio) { vio.addFrameFeatures(0.1, 64, 48, nullptr, 3, 0); },
       "Quorlis error: x:473", nullptr, none},
      {"negative camera index", "",
       [](auto& vio) { vio.addFrameFeatures(0.1, 64, 48, mono, 3, -1); }, "Quorlis error: x:706",
       "recordFeatureDepthFrame", none},
      {"mono features with an image", "",
       [](auto& vio) {
         vio.addFrameMonoWithFeatures(0.1, 64, 48, mono, 3, image.data(), Format::GRAY, 0);
       },
       "", "recordFeatureFrame", images(1)},
      {"features with depth", "",
       [](auto& vio) {
         // The depth image is handed on as a second image, hence `images(2)`; the second colour
         // pointer may be null.
         vio.addFrameFeaturesWithDepth(0.1, 64, 48, mono, 3, depthBytes, Format::GRAY16,
                                       image.data(), nullptr, Format::GRAY, 0, 0.001);
       },
       "", "recordFeatureDepthFrame", images(2)},
      {"features without the depth they name", "",
       [](auto& vio) {
         // A depth size of 32x24 without depth pixels is no error: the frame is recorded through
         // the sized operation and handed on with its single image.
         vio.addFrameMonoFeaturesWithDepth(0.1, 64, 48, mono, 3, 32, 24, nullptr, Format::GRAY16,
                                           nullptr, Format::GRAY, 0, 0.001);
       },
       "", "recordFeatureDepthFrameSized", images(1)},
      {"RGB depth", "",
       [](auto& vio) {
         // Here the frame is already recorded when the format is refused, unlike `addFrameRGBD`,
         // which refuses the same format without leaving a record.
         vio.addFrameFeaturesWithDepth(0.1, 64, 48, mono, 3, image.data(), Format::RGB, nullptr,
                                       nullptr, Format::GRAY, 0, 1.0);
       },
       "Quorlis error: Unsupported depth format 2", "recordFeatureDepthFrame", none},
      {"stereo features", "",
       [](auto& vio) { vio.addFrameStereoFeatures(0.1, 64, 48, stereo, 2, 0); }, "",
       "recordStereoFeatureFrame", images(2)},
      {"null stereo features", "",
       [](auto& vio) { vio.addFrameStereoFeatures(0.1, 64, 48, nullptr, 2, 0); },
       "Quorlis error: x:526", nullptr, none},
      {"stereo features without useStereo", "useStereo: false\n",
       [](auto& vio) { vio.addFrameStereoFeatures(0.1, 64, 48, stereo, 2, 0); },
       "Quorlis error: Must set parameter `useStereo: True` if using stereo input.", nullptr,
       none},
      {"encoded frame set", "",
       [](auto& vio) {
         // With an encoded frame in it the set is only recorded: no error is raised and nothing
         // reaches the adapter.
         const api::InputFrameSet set{encodedFrames, 2, 0.1, 0};
         vio.addFrameSetEncoded(&set);
       },
       "", "recordEncodedFrames", none},
      {"plain frame set", "",
       [](auto& vio) {
         const api::InputFrameSet set{encodedFrames, 1, 0.1, 0};
         vio.addFrameSetEncoded(&set);
       },
       "", "recordEncodedFrames",
       [](const std::vector<std::shared_ptr<tracker::FrameSet>>& sets) {
         ASSERT_EQ(sets.size(), 1u);
         // Replaced by a pooled grey copy of the caller's pixels.
         const util::Bitmap& bitmap = *sets[0]->frames[0]->bitmap;
         // A different address but equal bytes: the adapter must not be left with a pointer into
         // the caller's memory.
         EXPECT_NE(bitmap.getDataRO(), image.data());
         EXPECT_EQ(bytesOf(bitmap), image);
       }},
      {"null frame set", "", [](auto& vio) { vio.addFrameSetEncoded(nullptr); },
       "Quorlis error: x:1099", nullptr, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine(settings(c.yaml), pinholeCalibration(), true);
    EXPECT_EQ(errorOf([&] { c.call(*engine.vio); }), c.error);
    // The build writes the configuration files first.
    const auto operations = engine.recording.log->operations();
    // `back` needs a log that is not empty, which the configuration files ensure. Their operations
    // do not start with "record", so a case that records nothing comes out as an empty string.
    const std::string last = operations.back().rfind("record", 0) == 0 ? operations.back() : "";
    // A null `recorded` is turned into an empty string first, since a `std::string` must not be
    // compared with a null pointer.
    EXPECT_EQ(last, c.recorded ? c.recorded : "");
    // A failing `ASSERT` inside the check leaves only that lambda, so the remaining cases still
    // run.
    c.handed(engine.frameSets());
  }
}

TEST(CameraInputs, RenderedRgbdFrameReachesTheAdapterWithItsDepth) {
  test_support::Scene scene(3);
  // The plane is parallel to the image at 2.5 m, so with the camera at the origin each pixel that
  // sees it has the same depth.
  scene.addPlane(Eigen::Vector3d(0, 0, 2.5), Eigen::Vector3d(0, 0, 1));
  std::unique_ptr<tracker::Camera> camera = tracker::createCamera(
      [] {
        tracker::CameraDescription d;
        // These must stay equal to the defaults of `pinholeCalibration`: the engine unprojects
        // with its calibration, and the result is projected back with this camera.
        d.focalLengthX = 400;
        d.focalLengthY = 410;
        d.principalPointX = 330;
        d.principalPointY = 250;
        return d;
      }(),
      640, 480);
  const test_support::View view{*camera, Eigen::Isometry3d::Identity()};
  const cv::Mat grey = test_support::renderImage(scene, view);
  const cv::Mat metres = test_support::renderDepth(scene, view);
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2RGB);
  cv::Mat millimetres;
  // 2.5 m becomes 2500, which the scale of 0.001 passed below turns back into metres. Rounding to
  // whole millimetres loses at most 0.0005 m, within the tolerance of 0.001 m.
  metres.convertTo(millimetres, CV_16UC1, 1000.0);

  Engine engine(settings());
  // The call takes no row stride, so both images have to be stored without gaps. OpenCV allocates
  // its conversion results that way.
  engine.vio->addFrameRGBD(1.0, 640, 480, colour.data, millimetres.data, Format::RGB,
                           Format::GRAY16, 0, 0.001);
  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 1u);
  const tracker::CameraFrame& depthFrame = *frameSets[0]->frames.at(1);
  ASSERT_TRUE(depthFrame.depthFrame);
  // The two pixels lie on opposite sides of the principal point (330, 250). A wrong focal length
  // or centre would shift them when projected back, by more than the half pixel allowed.
  for (const Eigen::Vector2f& pixel : {Eigen::Vector2f(100, 80), Eigen::Vector2f(500, 400)}) {
    Eigen::Vector3d point;
    ASSERT_GT(depthFrame.depthFrame->pointAtPixel(pixel, point), 0.0f);
    EXPECT_NEAR(point.z(), 2.5, 1e-3);
    Eigen::Vector2d seen;
    ASSERT_TRUE(camera->rayToPixel(point, seen));
    EXPECT_NEAR((seen - pixel.cast<double>()).norm(), 0.0, 0.5);
  }
}

TEST(CameraInputs, RectifiedStereoFillsTheOutputCamerasOnce) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  Engine engine(settings("rectifyFrames: true\nundistortEnabled: true\n"),
                vio_fixture::eurocCalibration());
  const std::vector<std::uint8_t> pixels = ramp(752, 480, 1);
  engine.vio->addFrameStereo(0.0, 752, 480, pixels.data(), pixels.data(), Format::GRAY, 0);
  engine.vio->addFrameStereo(0.05, 752, 480, pixels.data(), pixels.data(), Format::GRAY, 0);
  const auto frameSets = engine.frameSets();
  ASSERT_EQ(frameSets.size(), 2u);
  // The undistorter appends one rectified frame per camera, naming its source.
  ASSERT_EQ(frameSets[0]->frames.size(), 4u);
  // Frames 0 and 1 are the originals. Frame 2 has to name frame 0 as its source, and frame 3 frame
  // 1.
  for (int i = 2; i < 4; ++i) {
    EXPECT_TRUE(frameSets[0]->frames[i]->isUndistorted());
    EXPECT_EQ(frameSets[0]->frames[i]->sourceIndex(), i - 2);
  }
  // The configuration must come out the same for the second set: the output cameras are set up
  // with the first set and neither added again nor changed.
  EXPECT_TRUE(frameSets[0]->config->equals(*frameSets[1]->config));
}

}  // namespace
