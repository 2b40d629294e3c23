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
    auxiliary, camera, real_handler)
from test_depthai_queue_sync import Device as QueueDevice  # noqa: E402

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


def test_intrinsics_are_scaled_by_the_device_for_color_tracking():
    result = testing.calibrationToJson(qn.depthai.Configuration(useColor=True), UNSET,
                                       Device(real_handler(dai), connected=[
                                           dai.CameraBoardSocket.CAM_A,
                                           dai.CameraBoardSocket.CAM_B,
                                           dai.CameraBoardSocket.CAM_C]))
    # 1920 x 1080 at a third of the width: 640 x 360.
    assert result["colorSize"] == (640, 360)
    assert result["colorIntrinsics"][0][0] == pytest.approx(1000.0 / 3, rel=1e-6)


def frame(seconds, sequence):
    message = dai.ImgFrame()
    message.setTimestampDevice(datetime.timedelta(seconds=seconds))
    message.setSequenceNum(sequence)
    return message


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
