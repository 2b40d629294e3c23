/*
 * Turns the configuration into a linked device graph in one pass. The Pipeline constructor settles
 * useSlam, then a short-lived GraphBuilder stores the nodes in the Pipeline and notes camera
 * outputs, sinks and script inputs in its own fields. Those fields join the steps: inserting the
 * feature tracker swaps a sink, and linkCameras later connects whatever is noted. A null handle
 * means no link, so absent branches mostly need no case of their own. The steps use each other's
 * results and must run in the order that build gives them.
 */
#include "wrappers/oak/pipeline.h"

#include <string>
#include <utility>

#include "wrappers/oak/configuration_yaml.h"
#include "wrappers/oak/depthai_access.h"
#include "wrappers/oak/errors.h"
#include "wrappers/oak/resolutions.h"

namespace quorlis {
namespace daiPlugin {

namespace py = pybind11;

namespace {

// IMU batching: the low-delay setting reports every sample at once.
constexpr int kBatchReportThreshold = 8;
constexpr int kMaxBatchReports = 15;
// Feature tracker: shaves and memory slices.
constexpr int kFeatureTrackerResources = 2;
constexpr int kRectificationConfidenceThreshold = 200;
constexpr double kEncoderFrameRate = 30.0;

// What the switches ask of stereo processing.
struct Mode {
  bool useStereoNode;  // a stereo-depth node, for depth or rectification alone
  bool useDepth;       // stream depth
};

// forceUnrectified wins over forceRectified, and encoded video turns both flags off. For example,
// useStereo with useColor gives {true, true}; adding useEncodedVideo gives {false, false}; adding
// forceUnrectified instead throws. Without useStereo the node serves rectification alone and depth
// is never streamed.
Mode deriveMode(const Configuration& c) {
  const bool needsDepth = c.useFeatureTracker || c.useColor || c.useGrayDepth;
  if (!c.useStereo) {
    return {c.forceRectified && !c.forceUnrectified && !c.useEncodedVideo, false};
  }
  if (!c.forceUnrectified) return {!c.useEncodedVideo, needsDepth && !c.useEncodedVideo};
  if (needsDepth && !c.useEncodedVideo) {
    throwPluginError("this combination of useStereo, useFeatureTracker, useColor and "
                     "force(Un)Rectified is not supported");
  }
  return {false, false};
}

void link(const py::object& output, const py::object& input) {
  if (output && input) output.attr("link")(input);
}

py::object socket(const char* name) { return depthaiAttribute({"CameraBoardSocket", name}); }

DeviceNode makeXLinkOut(const py::object& depthaiPipeline, const char* suffix) {
  DeviceNode node(depthaiPipeline, NodeKind::XLinkOut);
  node.node().attr("setStreamName")(std::string(kStreamNamePrefix) + suffix);
  return node;
}

py::object inputOf(const DeviceNode& node) {
  return node.present() ? node.handle("input") : py::object();
}

// The graph builder: the constructor's steps, with the links' endpoints noted as it goes.
class GraphBuilder {
 public:
  GraphBuilder(Pipeline& pipeline, const py::object& depthaiPipeline)
      : p_(pipeline), d_(depthaiPipeline), c_(pipeline.configuration) {}

  void build() {
    // Both calls come before the first node is made, so an unsupported combination or a YAML error
    // leaves the caller's pipeline without new nodes.
    mode_ = deriveMode(c_);
    p_.quorlisConfigurationYAML = buildConfigurationYaml(c_);
    buildImu();
    if (c_.disableCameras) return;
    if (mode_.useStereoNode) buildStereoNode();
    const CameraResolution sensor = c_.useColorStereoCameras
                                        ? colorResolution(c_.inputResolution)
                                        : monoResolution(c_.inputResolution);
    sensorResolution_ = sensorResolutionMember(sensor);
    imageSize_ = primaryCameraResolution(c_);
    if (c_.useColor) buildColorCamera();
    buildTrackingCameras();
    buildCameraStreams();
    if (c_.useEncodedVideo) {
      buildEncoders();
      return;
    }
    // Has to follow buildCameraStreams, whose sinks it replaces, and precede noteScriptInputs,
    // which reads the Script nodes made in it.
    if (c_.useFeatureTracker) buildFeatureTracker();
    noteScriptInputs();
    linkCameras();
    if (c_.useVioAutoExposure) buildCameraControl();
  }

 private:
  void buildImu() {
    p_.imu = DeviceNode(d_, NodeKind::Imu);
    p_.xoutImu = makeXLinkOut(d_, "imu");
    if (c_.imuFrequencyHz != 0) {
      warnPlugin("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
                 "gyroFrequencyHz instead\n");
    }
    const py::object node = p_.imu.node();
    node.attr("enableIMUSensor")(depthaiAttribute({"IMUSensor", "ACCELEROMETER_RAW"}),
                                 requireNonNegative(c_.accFrequencyHz, "accFrequencyHz"));
    node.attr("enableIMUSensor")(depthaiAttribute({"IMUSensor", "GYROSCOPE_RAW"}),
                                 requireNonNegative(c_.gyroFrequencyHz, "gyroFrequencyHz"));
    const bool immediate = c_.fastImu || c_.lowLatency;
    node.attr("setBatchReportThreshold")(immediate ? 0 : kBatchReportThreshold);
    node.attr("setMaxBatchReports")(immediate ? 0 : kMaxBatchReports);
    link(p_.imu.handle("out"), p_.xoutImu.handle("input"));
  }

  void buildStereoNode() {
    p_.stereo = DeviceNode(d_, NodeKind::StereoDepth);
    const py::object node = p_.stereo.node();
    // Without depth only the rectified images are linked onwards, so the filter and checks that
    // refine disparity are switched off.
    if (!mode_.useDepth) {
      const py::object config = p_.stereo.handle("initialConfig");
      config.attr("setConfidenceThreshold")(kRectificationConfidenceThreshold);
      config.attr("setMedianFilter")(
          depthaiAttribute({"StereoDepthProperties", "MedianFilter", "MEDIAN_OFF"}));
      node.attr("setRectifyEdgeFillColor")(0);
      node.attr("setLeftRightCheck")(false);
      node.attr("setSubpixel")(false);
    } else {
      node.attr("setLeftRightCheck")(true);
      // Extended disparity and subpixel are kept mutually exclusive: turning one on turns the
      // other off.
      node.attr("setSubpixel")(!c_.extendedDisparity);
      node.attr("setRectifyEdgeFillColor")(0);
      // Depth implies useStereo, where the left camera is the primary one, so this alignment makes
      // depth match the primary view.
      node.attr("setDepthAlign")(depthaiAttribute(
          {"RawStereoDepthConfig", "AlgorithmControl", "DepthAlign", "RECTIFIED_LEFT"}));
    }
    node.attr("setExtendedDisparity")(c_.extendedDisparity);
    node.attr("setRectification")(true);
  }

  // Two set-ups pass the checks: monocular, and stereo with depth and the feature tracker both on.
  // Stereo with encoded video fails the first check, since deriveMode turns depth off for it.
  void buildColorCamera() {
    if (!mode_.useDepth && c_.useStereo) throwPluginError("useColor requires useDepth or !useStereo");
    if (mode_.useDepth && !c_.useFeatureTracker) {
      throwPluginError("RGBD is currently not supported without feature tracker");
    }
    // The preview follows the height of the tracking image: 400 rows give 640x360 and 800 give
    // 1280x720. A height without an entry throws before the colour node is made.
    const ColorResolutionForMonoHeight colorSize =
        colorResolutionForMonoHeight(imageSize_.height, "1080p");
    p_.color = DeviceNode(d_, NodeKind::ColorCamera);
    const py::object node = p_.color.node();
    node.attr("setBoardSocket")(socket("CAM_A"));
    node.attr("setResolution")(sensorResolutionMember(colorSize.sensor));
    node.attr("setColorOrder")(depthaiAttribute({"ColorCameraProperties", "ColorOrder", "RGB"}));
    node.attr("setPreviewSize")(colorSize.image.width, colorSize.image.height);
  }

  DeviceNode makeTrackingCamera(const char* socketName) {
    if (c_.useColorStereoCameras) {
      DeviceNode camera(d_, NodeKind::ColorCamera);
      camera.node().attr("setBoardSocket")(socket(socketName));
      camera.node().attr("setResolution")(sensorResolution_);
      // The sensor mode can be larger than the image VIO works with, for example 1200p with
      // 1280x800, so the video output is sized separately.
      camera.node().attr("setVideoSize")(imageSize_.width, imageSize_.height);
      return camera;
    }
    DeviceNode camera(d_, NodeKind::MonoCamera);
    camera.node().attr("setBoardSocket")(socket(socketName));
    camera.node().attr("setResolution")(sensorResolution_);
    return camera;
  }

  // Without stereo the right camera is the primary one; the left is added only when the stereo
  // node needs it for rectification, and with useColor and no stereo node neither is made. The
  // role members are copies that share the Python node, so they are assigned after left and right
  // are filled.
  void buildTrackingCameras() {
    DeviceNode& left = c_.useColorStereoCameras ? p_.colorLeft : p_.monoLeft;
    DeviceNode& right = c_.useColorStereoCameras ? p_.colorRight : p_.monoRight;
    if (c_.useStereo || mode_.useStereoNode) left = makeTrackingCamera("CAM_B");
    if (c_.useStereo || mode_.useStereoNode || !c_.useColor) right = makeTrackingCamera("CAM_C");
    DeviceNode& primary = c_.useColorStereoCameras ? p_.colorPrimary : p_.monoPrimary;
    DeviceNode& secondary = c_.useColorStereoCameras ? p_.colorSecondary : p_.monoSecondary;
    primary = c_.useStereo ? left : right;
    secondary = c_.useStereo ? right : left;
    const char* output = c_.useColorStereoCameras ? "video" : "out";
    if (left.present()) leftOutput_ = left.handle(output);
    if (right.present()) rightOutput_ = right.handle(output);
    if (primary.present()) primaryOutput_ = primary.handle(output);
  }

  void buildCameraStreams() {
    if (!(c_.useFeatureTracker && mode_.useDepth && !c_.useEncodedVideo)) {
      p_.xoutPrimary = makeXLinkOut(d_, "primary");
      if (c_.useStereo && !c_.useGrayDepth) p_.xoutSecondary = makeXLinkOut(d_, "secondary");
    }
    // With useColor the left and right streams stay absent and their sinks null, so the stereo
    // pair's images are not sent to the host. Otherwise the primary stream is the left one in
    // stereo and the right one in monocular mode.
    if (!c_.useColor) {
      p_.xoutLeft = c_.useStereo ? p_.xoutPrimary : p_.xoutSecondary;
      p_.xoutRight = c_.useStereo ? p_.xoutSecondary : p_.xoutPrimary;
    }
    leftSink_ = inputOf(p_.xoutLeft);
    rightSink_ = inputOf(p_.xoutRight);
    primarySink_ = inputOf(p_.xoutPrimary);
  }

  void buildEncoders() {
    const auto encode = [this](DeviceNode& encoder, const DeviceNode& stream,
                               const py::object& cameraOutput) {
      if (!stream.present()) return;
      encoder = DeviceNode(d_, NodeKind::VideoEncoder);
      encoder.node().attr("setDefaultProfilePreset")(
          kEncoderFrameRate, depthaiAttribute({"VideoEncoderProperties", "Profile", "H264_MAIN"}));
      link(encoder.handle("bitstream"), stream.handle("input"));
      link(cameraOutput, encoder.handle("input"));
    };
    encode(p_.leftEncoder, p_.xoutLeft, leftOutput_);
    encode(p_.rightEncoder, p_.xoutRight, rightOutput_);
  }

  void buildFeatureTracker() {
    p_.featureTracker = DeviceNode(d_, NodeKind::FeatureTracker);
    p_.featureTracker.node().attr("setHardwareResources")(kFeatureTrackerResources,
                                                          kFeatureTrackerResources);
    p_.xoutFeatures = makeXLinkOut(d_, "trackedFeatures");
    const py::object trackerInput = p_.featureTracker.handle("inputImage");
    if (!c_.useColor) {
      // Puts the tracker between camera and host: linkCameras now feeds the tracker through this
      // sink, and the primary stream, if there is one, gets the tracker's passthrough instead.
      primarySink_ = trackerInput;
      (c_.useStereo ? leftSink_ : rightSink_) = trackerInput;
      (c_.useStereo ? rightSink_ : leftSink_) = inputOf(p_.xoutSecondary);
    } else {
      p_.imageManip = DeviceNode(d_, NodeKind::ImageManip);
      link(p_.color.handle("preview"), p_.imageManip.handle("inputImage"));
      p_.imageManip.handle("initialConfig")
          .attr("setFrameType")(depthaiAttribute({"ImgFrame", "Type", "GRAY8"}));
      link(p_.imageManip.handle("out"), trackerInput);
      // The preview already reaches the tracker through the ImageManip node; a null sink keeps
      // linkCameras from also linking it straight to the primary stream.
      primarySink_ = py::object();
    }
    if (p_.xoutPrimary.present()) {
      link(p_.featureTracker.handle("passthroughInputImage"), p_.xoutPrimary.handle("input"));
      p_.xoutPrimary.node().attr("setMetadataOnly")(true);
    }
    link(p_.featureTracker.handle("outputFeatures"), p_.xoutFeatures.handle("input"));
    if (!c_.useSlam) return;
    const std::string script = frameDecimationScript(c_.keyframeCandidateEveryNthFrame);
    const auto makeScript = [&](DeviceNode& node, DeviceNode& stream, const char* suffix) {
      node = DeviceNode(d_, NodeKind::Script);
      node.node().attr("setScript")(script);
      stream = makeXLinkOut(d_, suffix);
      link(node.scriptOutput("out"), stream.handle("input"));
    };
    makeScript(p_.primaryScript, p_.xoutPrimaryScript, "primaryScript");
    if ((c_.useStereo || mode_.useStereoNode) && !c_.useColor) {
      makeScript(p_.secondaryScript, p_.xoutSecondaryScript, "secondaryScript");
    }
  }

  void noteScriptInputs() {
    if (p_.primaryScript.present()) primaryScriptInput_ = p_.primaryScript.scriptInput("in");
    if (p_.secondaryScript.present()) secondaryScriptInput_ = p_.secondaryScript.scriptInput("in");
    if (c_.useColor) return;
    leftScriptInput_ = c_.useStereo ? primaryScriptInput_ : secondaryScriptInput_;
    rightScriptInput_ = c_.useStereo ? secondaryScriptInput_ : primaryScriptInput_;
  }

  void linkCameras() {
    if (mode_.useStereoNode) {
      // The cameras feed only the stereo node here; sinks and scripts get its rectified outputs.
      // In monocular mode with the tracker and no colour, rightSink_ is the tracker input and
      // leftSink_ is null, so the left image goes no further unless a secondary script takes it.
      link(leftOutput_, p_.stereo.handle("left"));
      link(rightOutput_, p_.stereo.handle("right"));
      if (c_.useColor) link(p_.color.handle("preview"), primaryScriptInput_);
      link(p_.stereo.handle("rectifiedLeft"), leftSink_);
      link(p_.stereo.handle("rectifiedRight"), rightSink_);
      link(p_.stereo.handle("rectifiedLeft"), leftScriptInput_);
      link(p_.stereo.handle("rectifiedRight"), rightScriptInput_);
      if (mode_.useDepth) {
        p_.xoutDepth = makeXLinkOut(d_, "depth");
        link(p_.stereo.handle("depth"), p_.xoutDepth.handle("input"));
      }
      return;
    }
    // Reached only for unrectified stereo without tracker, colour or grey depth: other stereo
    // cases have a stereo node, threw in deriveMode or returned from build after the encoders. The
    // sinks are therefore still the XLink inputs.
    if (c_.useStereo) {
      link(leftOutput_, leftSink_);
      link(rightOutput_, rightSink_);
      link(leftOutput_, leftScriptInput_);
      link(rightOutput_, rightScriptInput_);
      return;
    }
    const py::object source = c_.useColor ? p_.color.handle("preview") : primaryOutput_;
    link(source, primarySink_);
    link(source, primaryScriptInput_);
  }

  void buildCameraControl() {
    if (c_.useFeatureTracker && !c_.useSlam) {
      warnPlugin("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n");
    }
    p_.xinControl = DeviceNode(d_, NodeKind::XLinkIn);
    p_.xinControl.node().attr("setStreamName")(std::string(kStreamNamePrefix) + "control");
    // The primary and secondary members are left out because they share nodes with the left and
    // right ones; listing them would link the same camera twice.
    for (const DeviceNode* camera :
         {&p_.monoRight, &p_.monoLeft, &p_.colorRight, &p_.colorLeft, &p_.color}) {
      if (camera->present()) {
        link(p_.xinControl.handle("out"), camera->handle("inputControl"));
      }
    }
  }

  Pipeline& p_;
  const py::object& d_;
  const Configuration& c_;
  Mode mode_{};
  py::object sensorResolution_;
  ImageSize imageSize_;
  py::object leftOutput_, rightOutput_, primaryOutput_;
  // Where each image goes next: an XLink input, the tracker input, or null for no link.
  // buildCameraStreams sets them, buildFeatureTracker may replace them and linkCameras reads them.
  py::object leftSink_, rightSink_, primarySink_;
  py::object primaryScriptInput_, secondaryScriptInput_, leftScriptInput_, rightScriptInput_;
};

}  // namespace

// With 6, frames 0, 6, 12 and so on pass and the rest are dropped. The leading spaces inside the
// literals are Python indentation, and the names 'in' and 'out' must match those given to
// scriptInput and scriptOutput.
std::string frameDecimationScript(int everyNthFrame) {
  return "counter = 0\n"
         "while True:\n"
         "    frame = node.io['in'].get()\n"
         "    if counter % " + std::to_string(everyNthFrame) +
         " == 0: node.io['out'].send(frame)\n"
         "    counter = counter + 1\n";
}

Pipeline::Pipeline(const py::object& depthaiPipeline, const Configuration& configuration,
                   MapperCallback callback)
    : configuration(configuration), mapperCallback(std::move(callback)) {
  // Has to happen before the builder runs, since useSlam decides whether Script nodes are made.
  // The change goes through this-> because the parameter hides the member of the same name.
  if (mapperCallback || !this->configuration.aprilTagPath.empty()) {
    this->configuration.useSlam = true;
  }
  GraphBuilder(*this, depthaiPipeline).build();
}

Pipeline::Pipeline(const py::object& depthaiPipeline, const Configuration& configuration)
    : Pipeline(depthaiPipeline, configuration, MapperCallback()) {}

Pipeline::Pipeline(const py::object& depthaiPipeline)
    : Pipeline(depthaiPipeline, Configuration()) {}

}  // namespace daiPlugin
}  // namespace quorlis
