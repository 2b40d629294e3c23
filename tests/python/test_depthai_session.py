"""DepthAI sessions on a fake device: the USB check, what the reader feeds the engine (read back
from the session's recording), hooks, reader errors, closing, and lifetimes."""

import gc
import json
import pathlib
import subprocess
import sys
import threading
import time

import numpy
import pytest

FAKE_PACKAGE = pathlib.Path(__file__).parent / "fake_depthai"
sys.path.insert(0, str(FAKE_PACKAGE))

import depthai as dai  # noqa: E402  (the fake)
import quorlis_native as qn  # noqa: E402
import quorlis_native_testing as testing  # noqa: E402
import conftest  # noqa: E402
from oak_calibration_devices import UNSET  # noqa: E402
from oak_fake_device import (  # noqa: E402
    Device, FeaturesMessage, Frame, ImuMessage, Packet, PreloadedDevice)

TIMEOUT = 20.0


def wait_until(condition):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.002)


def start(tmp_path=None, usb_speed=dai.UsbSpeed.SUPER, hooks=None, **switches):
    switches.setdefault("useSlam", False)
    if tmp_path is not None:
        switches.update(recordingFolder=str(tmp_path / "recording"), recordingOnly=True)
    pipeline = qn.depthai.Pipeline(dai.Pipeline(), qn.depthai.Configuration(**switches))
    for name, hook in (hooks or {}).items():
        setattr(pipeline.hooks, name, hook)
    device = Device(usb_speed)
    return pipeline, device, pipeline.startSession(device)


def recorded_lines(tmp_path):
    with open(tmp_path / "recording" / "data.jsonl") as file:
        return [json.loads(line) for line in file][1:]


MONO = {"useStereo": False, "useFeatureTracker": False}


def test_usb_speed(capfd):
    capfd.readouterr()
    start(usb_speed=dai.UsbSpeed.SUPER_PLUS)[2].close()
    assert capfd.readouterr().err == ""

    with pytest.raises(RuntimeError) as raised:
        start(usb_speed=dai.UsbSpeed.HIGH, silenceUsbWarnings=True)
    text = str(raised.value)
    assert text.startswith("Quorlis ERROR: LOW USB SPEED!\n\n" + "#" * 76 + "\n")
    assert "Your USB connection speed 'HIGH' is lower than required.\n" in text
    assert text.endswith("Disable this check by setting config.ensureSufficientUsbSpeed to "
                         "false.\n" + "#" * 76 + "\n")
    assert capfd.readouterr().err == ""

    start(usb_speed=dai.UsbSpeed.HIGH, ensureSufficientUsbSpeed=False)[2].close()
    err = capfd.readouterr().err
    assert err.count("Quorlis WARN: LOW USB SPEED!") == 2  # before and after the engine build

    # UNKNOWN is recognised by identity and never fails.
    start(usb_speed=dai.UsbSpeed.UNKNOWN)[2].close()
    err = capfd.readouterr().err
    assert err.startswith("Quorlis WARN: UNKNOWN USB SPEED!\n")
    assert err.count("UNKNOWN USB SPEED") == 2

    class LookAlike:
        value = 0
        name = "UNKNOWN"

    with pytest.raises(RuntimeError, match="Your USB connection speed 'UNKNOWN'"):
        start(usb_speed=LookAlike())


@pytest.mark.parametrize("field", ["monoQueueSize", "depthQueueSize", "imuQueueSize"])
def test_negative_queue_sizes_are_refused_at_the_start(field):
    with pytest.raises(RuntimeError, match=r"^Quorlis ERROR: %s -1 must not be negative$" % field):
        start(**{field: -1})
    pipeline, device, session = start(**{field: 2 ** 31 - 1})
    session.close()


def test_imu_packets_become_alternating_samples(tmp_path):
    pipeline, device, session = start(tmp_path, **MONO)
    device.queues["imu"].push(ImuMessage([
        Packet(1.0, (0.1, 0.2, 9.8), (0.01, 0.02, 0.03)),
        Packet(1.002, (0.3, 0.4, 9.7), (0.04, 0.05, 0.06))]))
    wait_until(device.queues["imu"].drained)
    session.close()
    lines = recorded_lines(tmp_path)
    assert [(line["sensor"]["type"], line["time"]) for line in lines] == [
        ("accelerometer", 1.0), ("gyroscope", 1.0005), ("accelerometer", 1.002),
        ("gyroscope", 1.0025)]
    # Values pass through 32-bit floats.
    f32 = lambda values: [float(numpy.float32(v)) for v in values]  # noqa: E731
    assert lines[0]["sensor"]["values"] == f32([0.1, 0.2, 9.8])
    assert lines[3]["sensor"]["values"] == f32([0.04, 0.05, 0.06])


def test_mono_frames_are_fed_at_the_middle_of_the_exposure(tmp_path):
    pipeline, device, session = start(tmp_path, **MONO)
    nv12 = numpy.zeros(640 * 400 * 3 // 2, numpy.uint8)
    device.queues["primary"].push(Frame(5.0, type_name="NV12", pixels=nv12))
    wait_until(device.queues["primary"].drained)
    session.close()
    (frame_line,) = [line for line in recorded_lines(tmp_path) if "frames" in line]
    assert frame_line["time"] == pytest.approx(4.995, abs=1e-12)
    assert frame_line["frames"] == [
        {"cameraInd": 0, "colorFormat": "gray", "height": 400, "width": 640}]


def test_tracked_features_with_depth(tmp_path):
    seen = []
    hooks = {"trackedFeatures": seen.append, "depth": seen.append}
    pipeline, device, session = start(tmp_path, hooks=hooks)
    depth = Frame(7.0, type_name="RAW16", pixels=numpy.zeros(640 * 400 * 2, numpy.uint8))
    features = FeaturesMessage(7.004, [(3, 10.5, 20.25), (4, 30.0, 40.0)])
    device.queues["depth"].push(depth)
    device.queues["trackedFeatures"].push(features)
    wait_until(lambda: len(seen) == 2)
    session.close()
    assert seen[0] is depth and seen[1] is features  # depth first, both before the engine
    lines = [line for line in recorded_lines(tmp_path) if "frames" in line]
    assert len(lines) == 1
    # The depth frame's time, the middle of its exposure.
    assert lines[0]["time"] == pytest.approx(6.995, abs=1e-12)


def test_auto_exposure_sends_camera_controls():
    # The engine reports its initial exposure while it is built; the values of aeInitialExposureTime
    # and aeInitialGain reach the device as one CameraControl.
    internal = dict(aeInitialExposureTime="4000", aeInitialGain="300")
    switches = dict(MONO, internalParameters=internal, useVioAutoExposure=True)
    pipeline, device, session = start(**switches)
    assert device.input_queues["control"].sent == [(4000, 300)]
    session.close()


@pytest.mark.parametrize("frame,error,warning", [
    (Frame(1.0, width=320), "Quorlis ERROR: unexpected dimensions in primary mono image", ""),
    (Frame(1.0, type_name="YUV420p"), "Quorlis ERROR: Cannot convert image to Quorlis format",
     "Quorlis WARN: Unsupported image format YUV420p\n"),
])
def test_a_bad_frame_stops_the_reader(capfd, frame, error, warning):
    pipeline, device, session = start(**MONO)
    capfd.readouterr()
    device.queues["primary"].push(frame)
    wait_until(device.queues["primary"].drained)
    with pytest.raises(RuntimeError) as raised:
        wait_until(lambda: session.hasOutput() and False)
    assert str(raised.value) == error
    for call in (session.getOutput, session.waitForOutput):
        with pytest.raises(RuntimeError, match="^" + error + "$"):
            call()
    session.close()
    err = capfd.readouterr().err
    assert err == warning + "Quorlis ERROR: the DepthAI reader stopped: " + error[
        len("Quorlis ERROR: "):] + "\n"


def test_hooks_assigned_from_another_pipeline_reach_its_session():
    seen = []
    source = qn.depthai.Pipeline(dai.Pipeline())
    source.hooks.imu = seen.append
    pipeline = qn.depthai.Pipeline(dai.Pipeline(), qn.depthai.Configuration(useSlam=False, **MONO))
    pipeline.hooks = source.hooks
    source.hooks.imu = None  # the pipeline keeps its copy
    device = Device(dai.UsbSpeed.SUPER)
    session = pipeline.startSession(device)
    imu = ImuMessage([Packet(1.0, (0, 0, 9.8), (0, 0, 0))])
    device.queues["imu"].push(imu)
    wait_until(lambda: len(seen) == 1)
    session.close()
    assert seen[0] is imu


def test_hooks_see_the_very_messages_before_the_engine(capfd):
    seen = []
    hooks = {"imu": lambda message: seen.append(("imu", message)),
             "monoPrimary": lambda message: seen.append(("monoPrimary", message))}
    pipeline, device, session = start(hooks=hooks, **MONO)
    late = []
    pipeline.hooks.imu = late.append  # after the start: not this session's
    imu = ImuMessage([Packet(1.0, (0, 0, 9.8), (0, 0, 0))])
    frame = Frame(1.01)
    device.queues["imu"].push(imu)
    device.queues["primary"].push(frame)
    wait_until(lambda: len(seen) == 2)
    assert seen[0][1] is imu and seen[1][1] is frame
    assert late == []

    def broken(message):
        raise ValueError("hook trouble")

    pipeline.hooks.imu = broken
    session.close()
    capfd.readouterr()
    session2 = pipeline.startSession(device)
    device.queues["imu"].push(ImuMessage([Packet(2.0, (0, 0, 9.8), (0, 0, 0))]),
                              ImuMessage([Packet(2.01, (0, 0, 9.8), (0, 0, 0))]))
    wait_until(device.queues["imu"].drained)
    assert not session2.hasOutput()  # the reader goes on
    session2.close()
    assert capfd.readouterr().err.count("Quorlis WARN: the imu hook raised ValueError: hook trouble") == 2


def captured_calls(streams, without=(), hooks=None, **switches):
    """The test module's own session on a preloaded device, its engine recording into a capturing
    recorder; the calls that reached the recorder while the reader ran, as (operation, clock at
    the call)."""
    device = PreloadedDevice(dai.UsbSpeed.SUPER, streams)
    configuration = qn.depthai.Configuration(useSlam=False, recordingOnly=True,
                                             recordingFolder="captured", **switches)
    return testing.runDeviceSession(dai.Pipeline(), configuration, UNSET, device, device.finished,
                                    hooks=hooks or {}, withoutStreams=list(without))


def captured_session(streams, without=(), **switches):
    """The operations of captured_calls."""
    return [operation for operation, _ in captured_calls(streams, without, **switches)]


def test_hooks_run_before_the_engine_call_of_their_message():
    seen = []

    def hook(name):
        return lambda message: seen.append((name, time.perf_counter_ns(), message))

    imu = ImuMessage([Packet(1.0, (0, 0, 9.8), (0, 0, 0))])
    depth = Frame(1.0, type_name="RAW16", pixels=numpy.zeros(640 * 400 * 2, numpy.uint8))
    features = FeaturesMessage(1.004, [(3, 10.5, 20.25)])
    calls = captured_calls({"imu": [imu], "depth": [depth], "trackedFeatures": [features]},
                           hooks={name: hook(name) for name in ("imu", "depth", "trackedFeatures")})
    engine = {operation: time for operation, time in calls}
    assert [(name, message) for name, _, message in seen] == [
        ("imu", imu), ("depth", depth), ("trackedFeatures", features)]
    assert seen[0][2] is imu and seen[1][2] is depth and seen[2][2] is features
    assert seen[0][1] < engine["recordAcc"] < seen[1][1] < seen[2][1] < engine[
        "recordFeatureDepthFrame"]


def test_frame_sets_without_what_their_path_needs_are_skipped_with_one_warning(capfd):
    # A graph without its depth stream: the tracked features come alone.
    features = [FeaturesMessage(1.0 + 0.05 * i, [(3, 10.5, 20.25)]) for i in range(3)]
    capfd.readouterr()
    operations = captured_session({"imu": [ImuMessage([Packet(1.0, (0, 0, 9.8), (0, 0, 0))])],
                                   "trackedFeatures": features}, without=["depth"])
    assert "recordFeatureDepthFrame" not in operations
    assert operations.count("recordAcc") == 1  # the reader went on
    assert capfd.readouterr().err.count(
        "Quorlis WARN: skipping tracked features with depth frame sets without a depth frame\n") == 1


def test_auto_exposure_without_a_control_stream_warns_once(capfd):
    # The engine reports its initial exposure while it is built, and a new one for each of these
    # black frames.
    frames = [Frame(1.0 + 0.05 * i) for i in range(3)]
    capfd.readouterr()
    operations = captured_session({"primary": frames}, without=["control"], useStereo=False,
                                  useFeatureTracker=False, useVioAutoExposure=True)
    assert operations.count("recordMonoFrame") == 3
    assert capfd.readouterr().err.count(
        "Quorlis WARN: auto exposure has no camera control stream; exposure is left as it is\n"
    ) == 1


def test_closing(capfd):
    pipeline, device, session = start(**MONO)
    with session as entered:
        assert entered is session
        assert not session.hasOutput() and session.getOutput() is None
        session.close()
    session.close()
    for call, arguments in [(session.hasOutput, ()), (session.getOutput, ()),
                            (session.waitForOutput, ()), (session.addTrigger, (1.0, 2))]:
        with pytest.raises(RuntimeError, match=r"^Quorlis ERROR: session is closed \(%s\)$"
                           % call.__name__):
            call(*arguments)
    for s in (session, start(**MONO)[2]):
        with pytest.raises(RuntimeError, match="^Quorlis ERROR: Session::work\\(\\) is DEPRECATED$"):
            s.work()
    with pytest.raises(TypeError):
        qn.depthai.Session()

    with pytest.raises(KeyError):
        with start(**MONO)[2]:
            raise KeyError("propagates after the close")


def test_rgb_camera_pose_is_the_primary_pose_times_rgb_to_primary():
    pipeline, device, session = start(**MONO)
    pose = conftest.pose(3.0, (1.0, 2.0, 3.0))
    zeros = [[0.0] * 3] * 3
    output = testing.makeOutput(pose=pose, velocity=qn.Vector3d(0, 0, 0),
                                angularVelocity=qn.Vector3d(0, 0, 0), positionCovariance=zeros,
                                velocityCovariance=zeros, poseTrail=[],
                                cameraOffsets=[qn.Vector3d(0.5, 0.0, 0.0)])
    session.close()
    rgb = session.getRgbCameraPose(output)
    # Mono: the primary is the right camera; colour to right is 3.75 cm to the left, so the
    # colour camera sits at x = 1.5 - 0.0375 in the world.
    assert rgb.pose.time == 3.0
    assert (rgb.pose.position.x, rgb.pose.position.y, rgb.pose.position.z) == pytest.approx(
        (1.5 - 0.0375, 2.0, 3.0), abs=1e-9)
    assert numpy.array_equal(rgb.camera.getIntrinsicMatrix(),
                             [[1000, 0, 960], [0, 1000, 540], [0, 0, 1]])


def test_wait_for_output_racing_close():
    outcomes = []
    for _ in range(1000):
        pipeline, device, session = start(**MONO)
        errors = []

        def wait():
            try:
                session.waitForOutput()
            except RuntimeError as error:
                errors.append(str(error))

        waiter = threading.Thread(target=wait)
        waiter.start()
        session.close()
        waiter.join(TIMEOUT)
        assert not waiter.is_alive()
        assert errors in ([], ["Quorlis ERROR: terminated during waitForOutput (not safe)"],
                          ["Quorlis ERROR: session is closed (waitForOutput)"])
        outcomes += errors
    # The waiter was inside waitForOutput when the engine went.
    assert "Quorlis ERROR: terminated during waitForOutput (not safe)" in outcomes


def test_lifetimes():
    pipeline, device, session = start(**MONO)
    del pipeline
    gc.collect()
    device.queues["imu"].push(ImuMessage([Packet(1.0, (0, 0, 9.8), (0, 0, 0))]))
    wait_until(device.queues["imu"].drained)
    started = time.monotonic()
    del session
    gc.collect()
    assert time.monotonic() - started < 10.0

    script = (
        "import sys\n"
        f"sys.path[:0] = [{str(FAKE_PACKAGE)!r}, {str(pathlib.Path(__file__).parent)!r}]\n"
        "import depthai as dai, quorlis_native as qn\n"
        "from oak_fake_device import Device\n"
        "p = qn.depthai.Pipeline(dai.Pipeline(), qn.depthai.Configuration(useSlam=False))\n"
        "s = p.startSession(Device(dai.UsbSpeed.SUPER))\n"
        "print('started')\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "started\n"
