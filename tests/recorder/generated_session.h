#ifndef QUORLIS_TESTS_RECORDER_GENERATED_SESSION_H
#define QUORLIS_TESTS_RECORDER_GENERATED_SESSION_H

// The generated input session that recordings are checked with: the sensor session's samples of
// every kind, the inputs outside the sensor session, and every frame road of the API, given as the
// API takes them. The committed recording feeds them all into one Vio; the replay feeds each
// frame road into a session of its own.

#include <cmath>
#include <cstdint>
#include <vector>

#include "api/internal_api_implementation.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/sensor_session.h"

namespace recorder_test {

inline const quorlis::Matrix3d& sessionCovariance() {
  static const quorlis::Matrix3d covariance = vio_fixture::diagonal(0.5, 0.5, 2.0);
  return covariance;
}

// The generated sensor session's first quarter second of IMU and first second of every auxiliary
// kind, given as the API takes it (lidar scans are not recorded and are left out). Returns the
// session's frame times.
inline std::vector<double> feedGeneratedSensors(api::InternalAPIImplementation& vio) {
  test_support::SessionLayout layout;
  layout.duration = 2.0;
  const test_support::SensorSession session = test_support::generateSensorSession(layout);
  constexpr double kUntil = 0.25;
  auto vector3 = [](const Eigen::Vector3d& v) { return quorlis::Vector3d{v.x(), v.y(), v.z()}; };
  for (const auto& sample : session.gyroscope) {
    if (sample.time < kUntil) vio.addGyro(sample.time, vector3(sample.value));
  }
  for (const auto& sample : session.accelerometer) {
    if (sample.time < kUntil) vio.addAcc(sample.time, vector3(sample.value));
  }
  using Kind = test_support::AuxiliaryInput::Kind;
  for (const test_support::AuxiliaryInput& input : session.auxiliary) {
    if (input.time >= 1.0) continue;
    const double t = input.time;
    const int id = input.id;
    switch (input.kind) {
      case Kind::BAROMETER:
        // Every other sample with a temperature: the two barometer shapes in turn.
        vio.addBarometer(t, 1000.0 + 0.25 * id, id % 2 ? 288.15 : -1.0);
        break;
      case Kind::MAGNETOMETER:
        vio.addMagnetometer(t, {20.0 + id, -5.0, 40.5});
        break;
      case Kind::ALTITUDE:
        vio.addAltitude(t, 10.0f + 0.1f * id);
        break;
      case Kind::HEADING:
        vio.addHeading(t, 0.1f * id);
        break;
      case Kind::SPEED:
        vio.addSpeed(t, 1.5 * id, id % 2 ? 0.01 : -1.0);
        break;
      case Kind::VELOCITY:
        vio.addVelocity(t, {1.0, 0.5 * id, 0.0}, sessionCovariance());
        break;
      case Kind::POSE: {
        // The three kinds in turn, every other one without orientation.
        quorlis::GlobalPoseInput pose{t, {60.17 + 1e-5 * id, 24.94, 12.0}, sessionCovariance(),
                                      {0.0, 0.0, 0.0, 0.0}, 0.0,
                                      static_cast<quorlis::GlobalPoseKind>(id % 3)};
        if (id % 2) {
          pose.orientation = {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)};
          pose.orientationVariance = 0.01;
        }
        vio.addGlobalPose(pose);
        break;
      }
      case Kind::TRIGGER:
        vio.addTrigger(t, id);
        break;
      case Kind::LIDAR:
        break;
    }
  }
  return session.frameTimes;
}

// The inputs of the API outside the sensor session: VPS rays with and without variances, an
// absolute pose, the world magnetic field, an external velocity and a trigger.
inline void feedOtherInputs(api::InternalAPIImplementation& vio) {
  vio.addFrameCameraRaysTo3D({{{0, 0, 1}, {1, 2, 3}, -1.0}, {{0, 0.6, 0.8}, {4, 5, 6}, -1.0}}, 0,
                             2.0);
  vio.addFrameCameraRaysTo3D({{{0, 0, 1}, {1, 2, 3}, 0.04}}, -1, 2.1);
  vio.addFrameCameraRaysToWgs({{{1, 0, 0}, {60.17, 24.94, 15.0}, -1.0}}, 1, 2.2);
  vio.addFrameCameraRaysToWgs({{{1, 0, 0}, {60.17, 24.94, 15.0}, 2.5}}, 1, 2.3);
  vio.addAbsolutePose({2.4, {1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}}, sessionCovariance(), 0.1);
  vio.addWorldMagneticField(2.45, {20.5, -1.25, 44.0});
  vio.addVelocity(5.0, {0.00001, 5.0, -1.0}, sessionCovariance());
  vio.addTrigger(1.5, 7);
}

constexpr int kSessionWidth = 752;
constexpr int kSessionHeight = 480;

// Every frame road of the API.
enum class FrameRoad {
  MONO,
  MONO_WITHOUT_PIXELS,
  STEREO,
  RGBD_ALIGNED,
  RGBD_UNALIGNED,
  FEATURES,
  MONO_WITH_FEATURES,
  STEREO_FEATURES,
  FEATURES_WITH_DEPTH,
  SIZED_DEPTH,
  FRAME_SET,
};

struct NamedFrameRoad {
  FrameRoad road;
  const char* name;
};

inline const std::vector<NamedFrameRoad>& frameRoads() {
  static const std::vector<NamedFrameRoad> roads = {
      {FrameRoad::MONO, "mono"},
      {FrameRoad::MONO_WITHOUT_PIXELS, "mono without pixels"},
      {FrameRoad::STEREO, "stereo"},
      {FrameRoad::RGBD_ALIGNED, "RGB-D aligned"},
      {FrameRoad::RGBD_UNALIGNED, "RGB-D unaligned"},
      {FrameRoad::FEATURES, "features"},
      {FrameRoad::MONO_WITH_FEATURES, "mono with features"},
      {FrameRoad::STEREO_FEATURES, "stereo features"},
      {FrameRoad::FEATURES_WITH_DEPTH, "features with depth"},
      {FrameRoad::SIZED_DEPTH, "sized depth"},
      {FrameRoad::FRAME_SET, "frame set"},
  };
  return roads;
}

// The pixels and features the frame roads give, images of the calibrated size.
struct SessionFrames {
  SessionFrames()
      : gray(kSessionWidth * kSessionHeight),
        gray2(kSessionWidth * kSessionHeight),
        rgb(kSessionWidth * kSessionHeight * 3, 60),
        depth(kSessionWidth * kSessionHeight, 1000) {
    for (std::size_t i = 0; i < gray.size(); ++i) {
      gray[i] = static_cast<std::uint8_t>(i * 7);
      gray2[i] = static_cast<std::uint8_t>(i * 3);
    }
  }
  const std::uint8_t* depthBytes() const {
    return reinterpret_cast<const std::uint8_t*>(depth.data());
  }

  std::vector<std::uint8_t> gray, gray2, rgb;
  std::vector<std::uint16_t> depth;
  std::vector<api::MonoFeature> features = {{1, 10.5f, 20.25f}, {2, 0.1f, 300.0f}};
  std::vector<api::StereoFeature> stereo = {{5, 100.0f, 50.0f, 90.0f, 50.0f}};
};

// Gives one frame at `time` on `road`; `swapped` exchanges the two grey images where a road takes
// both.
inline void feedFrameRoad(api::InternalAPIImplementation& vio, const SessionFrames& f,
                          FrameRoad road, double time, bool swapped = false) {
  constexpr int w = kSessionWidth;
  constexpr int h = kSessionHeight;
  const std::uint8_t* first = swapped ? f.gray2.data() : f.gray.data();
  const std::uint8_t* second = swapped ? f.gray.data() : f.gray2.data();
  using quorlis::ColorFormat;
  switch (road) {
    case FrameRoad::MONO:
      vio.addFrameMono(time, w, h, first, ColorFormat::GRAY, 0);
      break;
    case FrameRoad::MONO_WITHOUT_PIXELS: {
      const api::CameraParameters focal{458.0, 457.5, 367.0, 248.0};
      vio.recordFrames(&focal, nullptr, nullptr, nullptr, ColorFormat::GRAY, time);
      break;
    }
    case FrameRoad::STEREO:
      vio.addFrameStereo(time, w, h, first, second, ColorFormat::GRAY, 0);
      break;
    case FrameRoad::RGBD_ALIGNED:
      vio.addFrameRGBDSized(time, w, h, w / 2, h / 2, f.rgb.data(), f.depthBytes(),
                            ColorFormat::RGB, ColorFormat::GRAY16, 0, 0.001);
      break;
    case FrameRoad::RGBD_UNALIGNED:
      vio.addFrameRGBDUnaligned(time, w, h, w / 2, h / 2, f.rgb.data(), f.depthBytes(),
                                ColorFormat::RGB, ColorFormat::GRAY16, 0, 0.001);
      break;
    case FrameRoad::FEATURES:
      vio.addFrameFeatures(time, w, h, f.features.data(), f.features.size(), 0);
      break;
    case FrameRoad::MONO_WITH_FEATURES:
      vio.addFrameMonoWithFeatures(time, w, h, f.features.data(), f.features.size(), first,
                                   ColorFormat::GRAY, 0);
      break;
    case FrameRoad::STEREO_FEATURES:
      vio.addFrameStereoFeatures(time, w, h, f.stereo.data(), f.stereo.size(), 0);
      break;
    case FrameRoad::FEATURES_WITH_DEPTH:
      vio.addFrameFeaturesWithDepth(time, w, h, f.features.data(), f.features.size(),
                                    f.depthBytes(), ColorFormat::GRAY16, first, second,
                                    ColorFormat::GRAY, 0, 0.001);
      break;
    case FrameRoad::SIZED_DEPTH:
      vio.addFrameMonoFeaturesWithDepth(time, w, h, f.features.data(), 1, w / 2, h / 2,
                                        f.depthBytes(), ColorFormat::GRAY16, first,
                                        ColorFormat::GRAY, 0, 0.002);
      break;
    case FrameRoad::FRAME_SET: {
      // Gain, exposure and FREAK descriptors on the first frame.
      std::vector<api::InputFreakKeypoint> keypoints(2);
      for (std::size_t k = 0; k < keypoints.size(); ++k) {
        for (int b = 0; b < 64; ++b) {
          keypoints[k].descriptor[b] = static_cast<std::uint8_t>(b * 5 + k);
        }
        keypoints[k].x = 12.5f * (k + 1);
        keypoints[k].y = 7.25f;
        keypoints[k].value = 3.0f;
        keypoints[k].unused = 0;
        keypoints[k].size = 31;
      }
      const api::InputExtraData extra{keypoints.data(), keypoints.size()};
      api::InputFrame frames[2];
      for (api::InputFrame& frame : frames) {
        frame.width = w;
        frame.height = h;
        frame.colorFormat = ColorFormat::GRAY;
      }
      frames[0].data = first;
      frames[0].exposureTime = 0.01f;
      frames[0].gain = 2.5f;
      frames[0].features = f.features.data();
      frames[0].featureCount = f.features.size();
      frames[0].extraData = &extra;
      frames[0].extraDataType = api::kExtraDataFreakKeypoints;
      frames[1].data = second;
      frames[1].exposureTime = 0.02f;
      const api::InputFrameSet set{frames, 2, time, 0};
      vio.addFrameSetEncoded(&set);
      break;
    }
  }
}

}  // namespace recorder_test

#endif
