"""The device graphs of common configurations, for the graph tests on the fake package and on the
real one: the switches, the camera node kinds, whether there is a StereoDepth node, the stream
names (without their "quorlis_" prefix) and every link.

A link is written "source.output -> target.input", with ports named by the node attributes that
the plug-in uses ("inputs[in]" for a Script's input "in"). Nodes are named by their kind, with the
stream name (without the prefix) of an XLink node or the socket of a camera in brackets, and with
"#k" for the k-th made node of a kind that is made more than once otherwise."""

IMU = {"IMU.out -> XLinkOut[imu].input"}
STEREO_INPUTS = {"MonoCamera[CAM_B].out -> StereoDepth.left",
                 "MonoCamera[CAM_C].out -> StereoDepth.right"}
FEATURES = {"FeatureTracker.outputFeatures -> XLinkOut[trackedFeatures].input"}
DEPTH = {"StereoDepth.depth -> XLinkOut[depth].input"}
TWO_SCRIPTS = {"Script#0.outputs[out] -> XLinkOut[primaryScript].input",
               "Script#1.outputs[out] -> XLinkOut[secondaryScript].input"}
DEFAULT_LINKS = IMU | STEREO_INPUTS | FEATURES | DEPTH | TWO_SCRIPTS | {
    "StereoDepth.rectifiedLeft -> FeatureTracker.inputImage",
    "StereoDepth.rectifiedLeft -> Script#0.inputs[in]",
    "StereoDepth.rectifiedRight -> Script#1.inputs[in]"}

GRAPHS = [
    ({}, ["MonoCamera"] * 2, True,
     {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth"}, DEFAULT_LINKS),
    ({"useFeatureTracker": False}, ["MonoCamera"] * 2, True, {"imu", "primary", "secondary"},
     IMU | STEREO_INPUTS | {"StereoDepth.rectifiedLeft -> XLinkOut[primary].input",
                            "StereoDepth.rectifiedRight -> XLinkOut[secondary].input"}),
    ({"useFeatureTracker": False, "forceUnrectified": True}, ["MonoCamera"] * 2, False,
     {"imu", "primary", "secondary"},
     IMU | {"MonoCamera[CAM_B].out -> XLinkOut[primary].input",
            "MonoCamera[CAM_C].out -> XLinkOut[secondary].input"}),
    ({"useStereo": False}, ["MonoCamera"], False,
     {"imu", "primary", "trackedFeatures", "primaryScript"},
     IMU | FEATURES | {"MonoCamera[CAM_C].out -> FeatureTracker.inputImage",
                       "MonoCamera[CAM_C].out -> Script.inputs[in]",
                       "FeatureTracker.passthroughInputImage -> XLinkOut[primary].input",
                       "Script.outputs[out] -> XLinkOut[primaryScript].input"}),
    ({"useStereo": False, "forceRectified": True}, ["MonoCamera"] * 2, True,
     {"imu", "primary", "trackedFeatures", "primaryScript", "secondaryScript"},
     IMU | STEREO_INPUTS | FEATURES | TWO_SCRIPTS | {
         "StereoDepth.rectifiedRight -> FeatureTracker.inputImage",
         "StereoDepth.rectifiedRight -> Script#0.inputs[in]",
         "StereoDepth.rectifiedLeft -> Script#1.inputs[in]",
         "FeatureTracker.passthroughInputImage -> XLinkOut[primary].input"}),
    ({"useGrayDepth": True, "useFeatureTracker": False}, ["MonoCamera"] * 2, True,
     {"imu", "primary", "depth"},
     IMU | STEREO_INPUTS | DEPTH | {"StereoDepth.rectifiedLeft -> XLinkOut[primary].input"}),
    ({"useColor": True}, ["ColorCamera", "MonoCamera", "MonoCamera"], True,
     {"imu", "trackedFeatures", "primaryScript", "depth"},
     IMU | STEREO_INPUTS | FEATURES | DEPTH | {
         "ColorCamera[CAM_A].preview -> ImageManip.inputImage",
         "ImageManip.out -> FeatureTracker.inputImage",
         "ColorCamera[CAM_A].preview -> Script.inputs[in]",
         "Script.outputs[out] -> XLinkOut[primaryScript].input"}),
    ({"useEncodedVideo": True}, ["MonoCamera"] * 2, False, {"imu", "primary", "secondary"},
     IMU | {"MonoCamera[CAM_B].out -> VideoEncoder#0.input",
            "VideoEncoder#0.bitstream -> XLinkOut[primary].input",
            "MonoCamera[CAM_C].out -> VideoEncoder#1.input",
            "VideoEncoder#1.bitstream -> XLinkOut[secondary].input"}),
    ({"useColorStereoCameras": True, "inputResolution": "720p", "useFeatureTracker": False,
      "forceUnrectified": True}, ["ColorCamera"] * 2, False, {"imu", "primary", "secondary"},
     IMU | {"ColorCamera[CAM_B].video -> XLinkOut[primary].input",
            "ColorCamera[CAM_C].video -> XLinkOut[secondary].input"}),
    ({"disableCameras": True}, [], False, {"imu"}, IMU),
    ({"useVioAutoExposure": True}, ["MonoCamera"] * 2, True,
     {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth", "control"},
     DEFAULT_LINKS | {"XLinkIn[control].out -> MonoCamera[CAM_B].inputControl",
                      "XLinkIn[control].out -> MonoCamera[CAM_C].inputControl"}),
]
