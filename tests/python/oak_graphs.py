"""The device graphs of common configurations, for the graph tests on the fake package and on the
real one: the switches, the camera node kinds, whether there is a StereoDepth node, and the stream
names (without their "quorlis_" prefix)."""

GRAPHS = [
    ({"useFeatureTracker": False}, ["MonoCamera"] * 2, True, {"imu", "primary", "secondary"}),
    ({"useFeatureTracker": False, "forceUnrectified": True}, ["MonoCamera"] * 2, False,
     {"imu", "primary", "secondary"}),
    ({"useStereo": False}, ["MonoCamera"], False,
     {"imu", "primary", "trackedFeatures", "primaryScript"}),
    ({"useStereo": False, "forceRectified": True}, ["MonoCamera"] * 2, True,
     {"imu", "primary", "trackedFeatures", "primaryScript", "secondaryScript"}),
    ({"useGrayDepth": True, "useFeatureTracker": False}, ["MonoCamera"] * 2, True,
     {"imu", "primary", "depth"}),
    ({"useColor": True}, ["ColorCamera", "MonoCamera", "MonoCamera"], True,
     {"imu", "trackedFeatures", "primaryScript", "depth"}),
    ({"useEncodedVideo": True}, ["MonoCamera"] * 2, False, {"imu", "primary", "secondary"}),
    ({"disableCameras": True}, [], False, {"imu"}),
    ({"useVioAutoExposure": True}, ["MonoCamera"] * 2, True,
     {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth", "control"}),
]
