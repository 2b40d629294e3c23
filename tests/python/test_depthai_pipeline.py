"""The DepthAI plug-in's device graph on the fake package "depthai", which records every node,
setter call and link: the graphs of the common configurations, the refused combinations, the
script text, the IMU settings and the Python face of Pipeline."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent / "fake_depthai"))

import depthai as dai  # noqa: E402  (the fake)
import quorlis_native as qn  # noqa: E402
from oak_graphs import GRAPHS  # noqa: E402

Configuration = qn.depthai.Configuration
COMBINATION_ERROR = ("Quorlis ERROR: this combination of useStereo, useFeatureTracker, useColor "
                     "and force(Un)Rectified is not supported")


def build(**switches):
    graph = dai.Pipeline()
    pipeline = qn.depthai.Pipeline(graph, Configuration(**switches))
    return graph, pipeline


def streams(graph):
    names = []
    for node in graph.nodes:
        names += [call[1] for call in node.calls if call[0] == "setStreamName"]
    assert all(name.startswith("quorlis_") for name in names)
    return {name[len("quorlis_"):] for name in names}


def stream_node(graph, suffix):
    for node in graph.nodes:
        if ("setStreamName", "quorlis_" + suffix) in node.calls:
            return node
    return None


def kinds(graph):
    return sorted(node.kind for node in graph.nodes)


def links(graph):
    return {(repr(source), repr(target)) for source, target in graph.links}


def label(node):
    """A node as the shared graph table names it: XLink streams by their name without the prefix,
    cameras by their socket, nodes of a kind made more than once by their order of creation."""
    for call in node.calls:
        if call[0] == "setStreamName":
            return f"{node.kind}[{call[1][len('quorlis_'):]}]"
        if call[0] == "setBoardSocket":
            return f"{node.kind}[{call[1].name}]"
    same_kind = [other for other in node.pipeline.nodes if other.kind == node.kind]
    return node.kind if len(same_kind) == 1 else f"{node.kind}#{same_kind.index(node)}"


def labelled_links(graph):
    return sorted(f"{label(source.node)}.{source.name} -> {label(target.node)}.{target.name}"
                  for source, target in graph.links)


def calls(graph, kind):
    return [node.calls for node in graph.nodes if node.kind == kind]


def port(node, name):
    return f"{node!r}.{name}"


def test_default_graph():
    graph, pipeline = build()
    assert kinds(graph) == sorted(["IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera",
                                   "FeatureTracker", "XLinkOut", "Script", "XLinkOut", "Script",
                                   "XLinkOut", "XLinkOut"])
    assert streams(graph) == {"imu", "trackedFeatures", "primaryScript", "secondaryScript",
                              "depth"}
    stereo, tracker = pipeline.stereo, pipeline.featureTracker
    scripts = [node for node in graph.nodes if node.kind == "Script"]
    assert links(graph) >= {
        (port(pipeline.imu, "out"), port(pipeline.xoutImu, "input")),
        (port(pipeline.monoLeft, "out"), port(stereo, "left")),
        (port(pipeline.monoRight, "out"), port(stereo, "right")),
        (port(stereo, "rectifiedLeft"), port(tracker, "inputImage")),
        (port(stereo, "rectifiedLeft"), port(scripts[0], "inputs[in]")),
        (port(stereo, "rectifiedRight"), port(scripts[1], "inputs[in]")),
        (port(stereo, "depth"), port(pipeline.xoutDepth, "input")),
        (port(tracker, "outputFeatures"), port(pipeline.xoutFeatures, "input")),
        (port(scripts[0], "outputs[out]"), port(stream_node(graph, "primaryScript"), "input")),
    }
    assert len(graph.links) == 10
    assert pipeline.monoPrimary is pipeline.monoLeft
    assert pipeline.monoSecondary is pipeline.monoRight
    for name in ["color", "colorLeft", "colorRight", "colorPrimary", "colorSecondary", "xoutLeft",
                 "xoutRight"]:
        assert getattr(pipeline, name) is None, name
    assert [c for c in calls(graph, "MonoCamera")] == [
        [("setBoardSocket", dai.CameraBoardSocket.CAM_B),
         ("setResolution", dai.MonoCameraProperties.SensorResolution.THE_400_P)],
        [("setBoardSocket", dai.CameraBoardSocket.CAM_C),
         ("setResolution", dai.MonoCameraProperties.SensorResolution.THE_400_P)]]
    assert stereo.calls == [
        ("setLeftRightCheck", True), ("setSubpixel", True), ("setRectifyEdgeFillColor", 0),
        ("setDepthAlign", dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT),
        ("setExtendedDisparity", False), ("setRectification", True)]
    assert tracker.calls == [("setHardwareResources", 2, 2)]
    # Construction from the depthai pipeline alone builds the same graph.
    alone = dai.Pipeline()
    qn.depthai.Pipeline(alone)
    assert kinds(alone) == kinds(graph) and streams(alone) == streams(graph)
    assert len(alone.links) == len(graph.links)


@pytest.mark.parametrize("switches,cameras,stereo_node,expected_streams,expected_links", GRAPHS)
def test_graphs_of_common_configurations(switches, cameras, stereo_node, expected_streams,
                                         expected_links):
    graph, pipeline = build(**switches)
    assert [k for k in kinds(graph) if k.endswith("Camera")] == sorted(cameras)
    assert ("StereoDepth" in kinds(graph)) == stereo_node
    assert streams(graph) == expected_streams
    assert labelled_links(graph) == sorted(expected_links)


def test_rectification_only_and_unrectified_links():
    graph, pipeline = build(useFeatureTracker=False)
    stereo = pipeline.stereo
    assert stereo.initialConfig.calls == [
        ("setConfidenceThreshold", 200),
        ("setMedianFilter", dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF)]
    assert stereo.calls[:3] == [("setRectifyEdgeFillColor", 0), ("setLeftRightCheck", False),
                                ("setSubpixel", False)]
    assert links(graph) >= {(port(stereo, "rectifiedLeft"), port(pipeline.xoutLeft, "input")),
                            (port(stereo, "rectifiedRight"), port(pipeline.xoutRight, "input"))}

    graph, pipeline = build(useFeatureTracker=False, forceUnrectified=True)
    assert links(graph) >= {
        (port(pipeline.monoLeft, "out"), port(stream_node(graph, "primary"), "input")),
        (port(pipeline.monoRight, "out"), port(stream_node(graph, "secondary"), "input"))}


def test_mono_feature_tracker_uses_the_right_camera_and_metadata():
    graph, pipeline = build(useStereo=False)
    assert pipeline.monoLeft is None and pipeline.monoPrimary is pipeline.monoRight
    primary = stream_node(graph, "primary")
    assert ("setMetadataOnly", True) in primary.calls
    assert pipeline.xoutRight is primary and pipeline.xoutLeft is None
    tracker = pipeline.featureTracker
    assert links(graph) >= {
        (port(pipeline.monoRight, "out"), port(tracker, "inputImage")),
        (port(tracker, "passthroughInputImage"), port(primary, "input"))}


def test_color_tracking_goes_through_a_grey_preview():
    graph, pipeline = build(useColor=True)
    manip = next(node for node in graph.nodes if node.kind == "ImageManip")
    color = pipeline.color
    assert color.calls == [
        ("setBoardSocket", dai.CameraBoardSocket.CAM_A),
        ("setResolution", dai.ColorCameraProperties.SensorResolution.THE_1080_P),
        ("setColorOrder", dai.ColorCameraProperties.ColorOrder.RGB),
        ("setPreviewSize", 640, 360)]
    assert manip.initialConfig.calls == [("setFrameType", dai.ImgFrame.Type.GRAY8)]
    script = next(node for node in graph.nodes if node.kind == "Script")
    assert links(graph) >= {
        (port(color, "preview"), port(manip, "inputImage")),
        (port(manip, "out"), port(pipeline.featureTracker, "inputImage")),
        (port(color, "preview"), port(script, "inputs[in]"))}
    assert not any(source.name.startswith("rectified") for source, _ in graph.links)


def test_mono_color_camera_alone():
    graph, pipeline = build(useStereo=False, useColor=True, useFeatureTracker=False)
    assert [k for k in kinds(graph) if k.endswith("Camera")] == ["ColorCamera"]
    assert (port(pipeline.color, "preview"),
            port(stream_node(graph, "primary"), "input")) in links(graph)
    graph, pipeline = build(useStereo=False, useColor=True, useEncodedVideo=True)
    assert "VideoEncoder" not in kinds(graph)
    assert not any(target.node is stream_node(graph, "primary") for _, target in graph.links)


def test_encoded_video_links_encoders_to_the_camera_streams():
    graph, pipeline = build(useEncodedVideo=True)
    encoders = [node for node in graph.nodes if node.kind == "VideoEncoder"]
    assert [e.calls for e in encoders] == [
        [("setDefaultProfilePreset", 30.0, dai.VideoEncoderProperties.Profile.H264_MAIN)]] * 2
    assert links(graph) >= {
        (port(encoders[0], "bitstream"), port(pipeline.xoutLeft, "input")),
        (port(pipeline.monoLeft, "out"), port(encoders[0], "input")),
        (port(encoders[1], "bitstream"), port(pipeline.xoutRight, "input")),
        (port(pipeline.monoRight, "out"), port(encoders[1], "input"))}
    # The unrectified stereo pair with the tracker is refused, except for encoding.
    graph, _ = build(forceUnrectified=True, useEncodedVideo=True)
    assert kinds(graph).count("VideoEncoder") == 2


@pytest.mark.parametrize("switches,error,nodes_before", [
    ({"forceUnrectified": True}, COMBINATION_ERROR, []),
    ({"forceUnrectified": True, "useColor": True, "useFeatureTracker": False}, COMBINATION_ERROR,
     []),
    ({"useColor": True, "useEncodedVideo": True},
     "Quorlis ERROR: useColor requires useDepth or !useStereo", ["IMU", "XLinkOut"]),
    ({"useColor": True, "useFeatureTracker": False},
     "Quorlis ERROR: RGBD is currently not supported without feature tracker",
     ["IMU", "StereoDepth", "XLinkOut"]),
    ({"useColorStereoCameras": True},
     "Quorlis ERROR: invalid or unsupported color input resolution 400p",
     ["IMU", "StereoDepth", "XLinkOut"]),
    ({"inputResolution": "720p"},
     "Quorlis ERROR: invalid or unsupported mono input resolution 720p",
     ["IMU", "StereoDepth", "XLinkOut"]),
    ({"keyframeCandidateEveryNthFrame": 0},
     "Quorlis ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", []),
])
def test_refused_configurations(switches, error, nodes_before):
    graph = dai.Pipeline()
    with pytest.raises(RuntimeError) as raised:
        qn.depthai.Pipeline(graph, Configuration(**switches))
    assert str(raised.value) == error
    assert kinds(graph) == nodes_before


def test_disable_cameras_still_checks_the_combination():
    graph, _ = build(disableCameras=True, inputResolution="nonsense")
    assert kinds(graph) == ["IMU", "XLinkOut"]
    with pytest.raises(RuntimeError, match="combination"):
        build(disableCameras=True, forceUnrectified=True)


@pytest.mark.parametrize("switches,threshold,reports", [
    ({}, 8, 15), ({"fastImu": True}, 0, 0), ({"lowLatency": True}, 0, 0),
])
def test_imu_rates_and_batching(switches, threshold, reports):
    graph, pipeline = build(accFrequencyHz=250, gyroFrequencyHz=200, **switches)
    assert pipeline.imu.calls == [
        ("enableIMUSensor", dai.IMUSensor.ACCELEROMETER_RAW, 250),
        ("enableIMUSensor", dai.IMUSensor.GYROSCOPE_RAW, 200),
        ("setBatchReportThreshold", threshold), ("setMaxBatchReports", reports)]


@pytest.mark.parametrize("field", ["accFrequencyHz", "gyroFrequencyHz"])
def test_negative_imu_rates_are_refused(field):
    with pytest.raises(RuntimeError, match=r"^Quorlis ERROR: %s -1 must not be negative$" % field):
        build(**{field: -1})


def test_warnings(capfd):
    capfd.readouterr()
    build(imuFrequencyHz=100)
    assert capfd.readouterr().err == (
        "Quorlis WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
        "gyroFrequencyHz instead\n")
    graph, pipeline = build(useVioAutoExposure=True, useSlam=False)
    assert capfd.readouterr().err == (
        "Quorlis WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n")
    control = stream_node(graph, "control")
    assert control.kind == "XLinkIn"
    assert [repr(t) for s, t in graph.links if s.node is control] == [
        port(pipeline.monoRight, "inputControl"), port(pipeline.monoLeft, "inputControl")]


def test_script_text_and_slam_forced_by_a_mapper_or_april_tags():
    graph, _ = build(keyframeCandidateEveryNthFrame=3)
    script = next(node for node in graph.nodes if node.kind == "Script")
    assert script.calls == [("setScript",
                             "counter = 0\n"
                             "while True:\n"
                             "    frame = node.io['in'].get()\n"
                             "    if counter % 3 == 0: node.io['out'].send(frame)\n"
                             "    counter = counter + 1\n")]

    configuration = Configuration(useSlam=False)
    graph = dai.Pipeline()
    pipeline = qn.depthai.Pipeline(graph, configuration, lambda output: None)
    assert configuration.useSlam is False
    assert kinds(graph).count("Script") == 2
    assert "useSlam: True" in pipeline.quorlisConfigurationYAML
    pipeline = qn.depthai.Pipeline(dai.Pipeline(), Configuration(useSlam=False), None)
    assert "useSlam" not in pipeline.quorlisConfigurationYAML
    graph, pipeline = build(useSlam=False, aprilTagPath="tags.json")
    assert "aprilTagPath: tags.json" in pipeline.quorlisConfigurationYAML
    with pytest.raises(RuntimeError, match="keyframeCandidateEveryNthFrame"):
        qn.depthai.Pipeline(dai.Pipeline(), Configuration(useSlam=False,
                                                          keyframeCandidateEveryNthFrame=0),
                            lambda output: None)
    with pytest.raises(TypeError):
        qn.depthai.Pipeline(dai.Pipeline(), Configuration(), 5)


def test_python_properties():
    configuration = Configuration()
    graph = dai.Pipeline()
    pipeline = qn.depthai.Pipeline(graph, configuration)
    configuration.useStereo = False  # a later change does not reach the pipeline
    assert "useStereo" not in pipeline.quorlisConfigurationYAML
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    pipeline.imuToCameraLeft = [[1, 0, 0, 0.1], [0, 1, 0, 0], [0, 0, 1, 0], (0, 0, 0, 1)]
    assert pipeline.imuToCameraLeft[0] == [1.0, 0.0, 0.0, 0.1]
    for bad in [[[1] * 4] * 3, [[1] * 3] * 4, [["x"] * 4] * 4, 5]:
        with pytest.raises(TypeError):
            pipeline.imuToCameraLeft = bad
    assert pipeline.imuToCameraLeft[0] == [1.0, 0.0, 0.0, 0.1]
    pipeline.quorlisConfigurationYAML = b"useSlam: False\n"
    assert pipeline.quorlisConfigurationYAML == "useSlam: False\n"
    assert pipeline.color is None
    pipeline.color = None
    assert pipeline.color is None
    marker = object()
    pipeline.xoutDepth = marker
    assert pipeline.xoutDepth is marker
    for bad in [None, object(), pipeline]:
        with pytest.raises(TypeError, match="^Pipeline.hooks takes the hooks of a Pipeline, not "):
            pipeline.hooks = bad
    with pytest.raises(AttributeError):
        pipeline.noSuchAttribute = 1


def test_hooks_view_keeps_the_pipeline():
    hooks = qn.depthai.Pipeline(dai.Pipeline()).hooks
    with pytest.raises(TypeError):
        hooks.imu
    marker = object()
    hooks.imu = marker
    hooks.depth = 5  # not checked for being callable
    assert hooks.imu is marker and hooks.depth == 5


def test_hooks_are_assigned_as_a_copy_of_another_pipelines():
    source = qn.depthai.Pipeline(dai.Pipeline())
    first, later = object(), object()
    source.hooks.imu = first
    pipeline = qn.depthai.Pipeline(dai.Pipeline())
    pipeline.hooks = source.hooks
    assert pipeline.hooks.imu is first
    with pytest.raises(TypeError):
        pipeline.hooks.depth  # unset in the source too
    source.hooks.imu = later
    assert pipeline.hooks.imu is first


def test_keyword_construction():
    graph = dai.Pipeline()
    pipeline = qn.depthai.Pipeline(graph, useStereo=False, useFeatureTracker=False)
    assert "useStereo: False" in pipeline.quorlisConfigurationYAML
    assert streams(graph) == {"imu", "primary"}
    with pytest.raises(AttributeError):
        qn.depthai.Pipeline(dai.Pipeline(), noSuchField=True)
    assert qn.depthai.Pipeline.__init__.__doc__.count("Initialize with a ``depthai.Pipeline``") == 3
