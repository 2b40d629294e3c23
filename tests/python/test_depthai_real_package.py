"""The DepthAI plug-in against the installed package "depthai" 2.x, offline: its enumerations,
a CalibrationHandler filled through its setters, and ImgFrame messages built by hand in the
queue synchroniser. Skips when the package is absent."""

import datetime

import pytest

dai = pytest.importorskip("depthai", reason="the Python package depthai is not installed")

import quorlis_native as qn  # noqa: E402
import quorlis_native_testing as testing  # noqa: E402
from oak_calibration_devices import (  # noqa: E402
    BOARD_IMU_TO_RIGHT, COLOR_INTRINSICS, RECTIFIED_IMU_TO_LEFT, RIGHT_INTRINSICS, UNSET, Device,
    Handler, auxiliary, camera, real_handler)
from oak_graphs import GRAPHS  # noqa: E402
from test_depthai_queue_sync import Device as QueueDevice  # noqa: E402
from test_depthai_queue_sync import make_sync  # noqa: E402
# The queue synchroniser's tests that take a `message` maker, here on real frames. A message whose
# getter raises exists only as a fake: the error test mixes one into real frames.
from test_depthai_queue_sync import (  # noqa: E402,F401
    test_a_message_beyond_the_tolerance_starts_a_new_set, test_a_pending_stream_is_not_read_again,
    test_equal_to_the_tolerance_joins_and_an_older_message_is_dropped,
    test_free_running_streams_are_taken_along_but_never_waited_for,
    test_messages_within_the_tolerance_form_one_set,
    test_python_errors_propagate_and_leave_the_state,
    test_queues_are_opened_non_blocking_under_the_prefix_and_kept_once,
    test_sequence_mode_groups_by_number, test_sequence_mode_warns_once_when_numbers_disagree,
    test_taking_twice_gives_an_empty_set_numbered_one_higher,
    test_waiting_messages_are_read_in_name_order)

pytestmark = pytest.mark.skipif(not dai.__version__.startswith("2."),
                                reason=f"depthai {dai.__version__} is not a 2.x package")


def test_calibration_from_a_real_handler():
    result = testing.calibrationToJson(qn.depthai.Configuration(), UNSET,
                                       Device(real_handler(dai)))
    assert result["calibrationJson"] == (
        '{"cameras":[' + camera(RIGHT_INTRINSICS, (640, 400), RECTIFIED_IMU_TO_LEFT) + "," +
        camera(RIGHT_INTRINSICS, (640, 400), BOARD_IMU_TO_RIGHT) + "]" +
        auxiliary(COLOR_INTRINSICS, (1920, 1080),
                  "[[0,-1,0,0],[1,0,0,0.0375],[0,0,1,0],[0,0,0,1]]") + "}")
    assert result["colorSensorResolution"] == dai.ColorCameraProperties.SensorResolution.THE_1080_P


def with_gnss_antenna():
    configuration = qn.depthai.Configuration()
    configuration.imuToGnss = qn.Vector3d(452.8453, 1e-5, -0.05)
    return configuration


# The plain handler's results are checked text by text in test_depthai_calibration.py.
@pytest.mark.parametrize("configuration,board,connected", [
    (qn.depthai.Configuration(), "BW1098OBC", (0, 1, 2)),
    (qn.depthai.Configuration(forceUnrectified=True), "BW1098OBC", (0, 1, 2)),
    (qn.depthai.Configuration(useStereo=False), "BW1098OBC", (0, 1, 2)),
    (with_gnss_antenna(), "BW1098OBC", (0, 1, 2)),
    (qn.depthai.Configuration(forceUnrectified=True), "NOT-A-BOARD", (0, 1, 2)),
    (qn.depthai.Configuration(), "BW1098OBC", (1, 2)),
], ids=["rectified", "unrectified", "mono", "gnss", "unknown board", "no color camera"])
def test_a_real_handler_gives_what_the_plain_one_gives(capfd, configuration, board, connected):
    capfd.readouterr()
    real = testing.calibrationToJson(configuration, UNSET, Device(
        real_handler(dai, board), connected=[dai.CameraBoardSocket(i) for i in connected]))
    real_warnings = capfd.readouterr().err
    plain = testing.calibrationToJson(configuration, UNSET,
                                      Device(Handler(board=board), connected=connected))
    assert real == plain
    assert real_warnings == capfd.readouterr().err


def test_intrinsics_are_scaled_by_the_device_for_color_tracking():
    result = testing.calibrationToJson(qn.depthai.Configuration(useColor=True), UNSET,
                                       Device(real_handler(dai), connected=[
                                           dai.CameraBoardSocket.CAM_A,
                                           dai.CameraBoardSocket.CAM_B,
                                           dai.CameraBoardSocket.CAM_C]))
    # 1920 x 1080 at a third of the width: 640 x 360.
    assert result["colorSize"] == (640, 360)
    assert result["colorIntrinsics"][0][0] == pytest.approx(1000.0 / 3, rel=1e-6)


def frame(seconds, sequence=0):
    message = dai.ImgFrame()
    message.setTimestampDevice(datetime.timedelta(seconds=seconds))
    message.setSequenceNum(sequence)
    return message


@pytest.fixture
def message():
    return frame


def test_queue_synchroniser_on_real_frames():
    device = QueueDevice()
    sync = testing.QueueSync(device, 0.01)
    sync.addQueue("primary", 8, False)
    sync.addQueue("depth", 8, False)
    primary, depth = frame(10.0, 4), frame(10.009, 4)
    device.push("primary", primary)
    sync.poll()
    device.push("depth", frame(9.98, 3), depth)
    assert not sync.poll()  # too old
    assert sync.poll() and sync.isReady()
    frame_set = sync.takeFrameSet()
    assert frame_set["frames"] == {"primary": primary, "depth": depth}
    assert frame_set["time"] == pytest.approx(10.0)


def tracked_features(seconds, sequence, features):
    message = dai.TrackedFeatures()
    message.setTimestampDevice(datetime.timedelta(seconds=seconds))
    message.setSequenceNum(sequence)
    points = []
    for identifier, x, y in features:
        point = dai.TrackedFeature()
        point.id = identifier
        point.position = dai.Point2f(x, y)
        points.append(point)
    message.trackedFeatures = points
    return message


def feature_list(points):
    return [(point.id, point.position.x, point.position.y) for point in points]


def test_queue_synchroniser_on_real_tracked_features(capfd):
    device, sync = make_sync(required=("primary",), features=("trackedFeatures",))
    features = tracked_features(2.0, 11, [(3, 10.5, 20.25), (4, 30.0, 40.0)])
    device.push("trackedFeatures", features)
    assert sync.poll() and not sync.isReady()
    # The feature list is read when the message is taken from its queue.
    features.trackedFeatures = []
    primary = frame(2.003, 11)
    device.push("primary", primary)
    assert sync.poll() and sync.isReady()
    frame_set = sync.takeFrameSet()
    assert frame_set["frames"] == {"primary": primary}
    taken_message, taken_features = frame_set["features"]["trackedFeatures"]
    assert taken_message is features
    assert feature_list(taken_features) == [(3, 10.5, 20.25), (4, 30.0, 40.0)]

    # In sequence mode a feature message whose number changed after it joined is reported.
    device, sync = make_sync(tolerance=-1.0, required=("primary",), features=("trackedFeatures",))
    features = tracked_features(1.0, 0, [(5, 1.0, 2.0)])
    device.push("primary", frame(1.0, 0))
    device.push("trackedFeatures", features)
    assert sync.poll() and sync.isReady()
    features.setSequenceNum(1)
    capfd.readouterr()
    assert sync.takeFrameSet()["number"] == 0
    assert capfd.readouterr().err == "Quorlis WARN: Frames are not synchronized!\n"


def node_properties(graph, name):
    return [node[1]["properties"] for node in graph.serializeToJson()["pipeline"]["nodes"]
            if node[1]["name"] == name]


def test_default_graph_on_a_real_pipeline():
    graph = dai.Pipeline()
    pipeline = qn.depthai.Pipeline(graph, qn.depthai.Configuration())
    names = sorted(node.getName() for node in graph.getAllNodes())
    assert names == sorted(["IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera",
                            "FeatureTracker", "XLinkOut", "Script", "XLinkOut", "Script",
                            "XLinkOut", "XLinkOut"])
    assert {p["streamName"] for p in node_properties(graph, "XLinkOut")} == {
        "quorlis_imu", "quorlis_trackedFeatures", "quorlis_primaryScript",
        "quorlis_secondaryScript", "quorlis_depth"}
    ids = {"imu": pipeline.imu.id, "left": pipeline.monoLeft.id, "right": pipeline.monoRight.id,
           "stereo": pipeline.stereo.id, "tracker": pipeline.featureTracker.id}
    connections = {(c.outputId, c.outputName, c.inputId, c.inputName)
                   for c in graph.getConnections()}
    assert len(connections) == 10
    assert connections >= {
        (ids["imu"], "out", pipeline.xoutImu.id, "in"),
        (ids["left"], "out", ids["stereo"], "left"),
        (ids["right"], "out", ids["stereo"], "right"),
        (ids["stereo"], "rectifiedLeft", ids["tracker"], "inputImage"),
        (ids["stereo"], "depth", pipeline.xoutDepth.id, "in"),
        (ids["tracker"], "outputFeatures", pipeline.xoutFeatures.id, "in")}

    (imu,) = node_properties(graph, "IMU")
    assert [(s["sensorId"], s["reportRate"]) for s in imu["imuSensors"]] == [
        (int(dai.IMUSensor.ACCELEROMETER_RAW), 500), (int(dai.IMUSensor.GYROSCOPE_RAW), 400)]
    assert (imu["batchReportThreshold"], imu["maxBatchReports"]) == (8, 15)
    cameras = node_properties(graph, "MonoCamera")
    assert [(c["boardSocket"], c["resolution"]) for c in cameras] == [
        (int(dai.CameraBoardSocket.CAM_B), int(dai.MonoCameraProperties.SensorResolution.THE_400_P)),
        (int(dai.CameraBoardSocket.CAM_C), int(dai.MonoCameraProperties.SensorResolution.THE_400_P))]
    (stereo,) = node_properties(graph, "StereoDepth")
    control = stereo["initialConfig"]["algorithmControl"]
    assert control["depthAlign"] == int(
        dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT)
    assert control["enableLeftRightCheck"] and control["enableSubpixel"]


def port_attributes(node):
    """The node attribute through which the plug-in reaches each port, by (group, name) of the
    port: "input" for the port named "in", "inputs[in]" for a Script's input "in"."""
    attributes = {}
    for attribute in dir(node):
        if attribute.startswith("_"):
            continue
        value = getattr(node, attribute)
        if isinstance(value, (dai.Node.Input, dai.Node.Output)):
            attributes[(value.group, value.name)] = attribute
        elif isinstance(value, (dai.Node.InputMap, dai.Node.OutputMap)):
            for key, port in value.items():
                attributes[(port.group, port.name)] = f"{attribute}[{key}]"
    return attributes


def labelled_links(graph):
    """The links of getConnections() named as in the shared graph table."""
    nodes = sorted(graph.getAllNodes(), key=lambda node: node.id)

    def label(node):
        kind = node.getName()
        if kind.startswith("XLink"):
            return f"{kind}[{node.getStreamName()[len('quorlis_'):]}]"
        if kind.endswith("Camera"):
            return f"{kind}[{node.getBoardSocket().name}]"
        same_kind = [other.id for other in nodes if other.getName() == kind]
        return kind if len(same_kind) == 1 else f"{kind}#{same_kind.index(node.id)}"

    by_id = {node.id: (label(node), port_attributes(node)) for node in nodes}
    links = []
    for c in graph.getConnections():
        (source, outputs), (target, inputs) = by_id[c.outputId], by_id[c.inputId]
        links.append(f"{source}.{outputs[(c.outputGroup, c.outputName)]} -> "
                     f"{target}.{inputs[(c.inputGroup, c.inputName)]}")
    return sorted(links)


@pytest.mark.parametrize("switches,cameras,stereo_node,expected_streams,expected_links", GRAPHS)
def test_graphs_of_common_configurations_on_a_real_pipeline(switches, cameras, stereo_node,
                                                            expected_streams, expected_links):
    graph = dai.Pipeline()
    qn.depthai.Pipeline(graph, qn.depthai.Configuration(**switches))
    kinds = sorted(node.getName() for node in graph.getAllNodes())
    assert [k for k in kinds if k.endswith("Camera")] == sorted(cameras)
    assert ("StereoDepth" in kinds) == stereo_node
    names = [p["streamName"] for kind in ("XLinkOut", "XLinkIn")
             for p in node_properties(graph, kind)]
    assert len(names) == len(set(names)) and all(n.startswith("quorlis_") for n in names)
    assert {name[len("quorlis_"):] for name in names} == expected_streams
    assert labelled_links(graph) == sorted(expected_links)


@pytest.mark.parametrize("switches", [
    {"useFeatureTracker": False}, {"useStereo": False}, {"useColor": True},
    {"useEncodedVideo": True}, {"useVioAutoExposure": True},
    {"useColorStereoCameras": True, "inputResolution": "720p", "useFeatureTracker": False,
     "forceUnrectified": True},
])
def test_other_graphs_build_on_a_real_pipeline(switches):
    graph = dai.Pipeline()
    qn.depthai.Pipeline(graph, qn.depthai.Configuration(**switches))
    assert graph.getConnections()
