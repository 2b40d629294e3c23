"""The device calibration as calibration JSON, from a hand-set calibration served by a fake device,
with the fake package "depthai" in place of the real one."""

import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent / "fake_depthai"))

import depthai  # noqa: E402  (the fake)
import quorlis_native as qn  # noqa: E402
import quorlis_native_testing as testing  # noqa: E402
from oak_calibration_devices import (  # noqa: E402
    BOARD_IMU_TO_LEFT, BOARD_IMU_TO_RIGHT, COLOR_INTRINSICS, COUNT_WARNING, IDENTITY_WARNING,
    LEFT_DISTORTION, LEFT_INTRINSICS, RECTIFIED_IMU_TO_LEFT, RIGHT_DISTORTION, RIGHT_INTRINSICS,
    UNSET, ZEROS, Device, Handler, auxiliary, camera)

def convert(capfd, configuration=None, imu_to_left=UNSET, **device):
    handler = Handler(**{k: v for k, v in device.items() if k in ("board", "distortion")})
    connected = device.get("connected", (0, 1, 2))
    capfd.readouterr()
    result = testing.calibrationToJson(configuration or qn.depthai.Configuration(), imu_to_left,
                                       Device(handler, connected))
    return result, handler, capfd.readouterr().err


def test_stereo_rectified(capfd):
    result, handler, err = convert(capfd)
    assert result["calibrationJson"] == (
        '{"cameras":[' + camera(RIGHT_INTRINSICS, (640, 400), RECTIFIED_IMU_TO_LEFT) + "," +
        camera(RIGHT_INTRINSICS, (640, 400), BOARD_IMU_TO_RIGHT) + "]" +
        auxiliary(COLOR_INTRINSICS, (1920, 1080),
                  "[[0,-1,0,0],[1,0,0,0.0375],[0,0,1,0],[0,0,0,1]]") + "}")
    assert err == ""
    # Both mono cameras' intrinsics come from the right camera, at the primary size.
    assert handler.intrinsics_requests == [(0, 1920, 1080), (2, 640, 400), (2, 640, 400)]
    assert result["primarySize"] == (640, 400)
    assert result["colorSensorSize"] == (1920, 1080)
    assert result["colorSensorResolution"] is depthai.ColorCameraProperties.SensorResolution.THE_1080_P
    assert result["colorIntrinsics"] == [[1000, 0, 960], [0, 1000, 540], [0, 0, 1]]
    assert result["colorDistortion"] == [0.0] * 14
    assert result["depthScale"] == 0.001


def test_force_unrectified_reads_each_camera_with_its_distortion(capfd):
    result, _, err = convert(capfd, qn.depthai.Configuration(forceUnrectified=True))
    assert result["calibrationJson"] == (
        '{"cameras":[' +
        camera(LEFT_INTRINSICS, (640, 400), BOARD_IMU_TO_LEFT, LEFT_DISTORTION) + "," +
        camera(RIGHT_INTRINSICS, (640, 400), BOARD_IMU_TO_RIGHT, RIGHT_DISTORTION) + "]" +
        auxiliary(COLOR_INTRINSICS, (1920, 1080),
                  "[[1,0,0,0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "}")
    assert err == COUNT_WARNING.format(12)


def test_mono_puts_the_right_camera_first(capfd):
    result, _, _ = convert(capfd, qn.depthai.Configuration(useStereo=False))
    assert result["calibrationJson"] == (
        '{"cameras":[' +
        camera(RIGHT_INTRINSICS, (640, 400), BOARD_IMU_TO_RIGHT, RIGHT_DISTORTION) + "," +
        camera(LEFT_INTRINSICS, (640, 400), BOARD_IMU_TO_LEFT, LEFT_DISTORTION) + "]" +
        auxiliary(COLOR_INTRINSICS, (1920, 1080),
                  "[[1,0,0,-0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "}")


def test_color_camera_first_when_it_is_tracked(capfd):
    result, handler, _ = convert(capfd, qn.depthai.Configuration(useColor=True))
    assert result["calibrationJson"] == (
        '{"cameras":[' +
        camera(COLOR_INTRINSICS, (640, 360),
               "[[0,-1,0,0.0145],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]", ZEROS) + "," +
        camera(RIGHT_INTRINSICS, (640, 400), RECTIFIED_IMU_TO_LEFT) + "]}")
    assert result["rgbToPrimary"] == [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert result["colorSize"] == (640, 360)
    assert handler.intrinsics_requests[0] == (0, 640, 360)


def test_gnss_antenna_and_significant_digits(capfd):
    configuration = qn.depthai.Configuration()
    configuration.imuToGnss = qn.Vector3d(0.1, 0.0, -0.05)
    text = convert(capfd, configuration)[0]["calibrationJson"]
    assert text.endswith('}]' + ',"imuToGnss":[0.1,0,-0.05]}')
    configuration.imuToGnss = qn.Vector3d(452.8453, 1e-5, 1234567.0)
    text = convert(capfd, configuration)[0]["calibrationJson"]
    assert text.endswith(',"imuToGnss":[452.845,1e-05,1.23457e+06]}')


def test_without_a_color_camera(capfd):
    result, _, err = convert(capfd, connected=(1, 2))
    assert err == IDENTITY_WARNING + COUNT_WARNING.format(0)
    # Rectified: the identity times the left rectification.
    assert result["calibrationJson"].endswith(auxiliary(
        '"focalLengthX":1,"focalLengthY":1,"principalPointX":0,"principalPointY":0',
        (1920, 1080), "[[0,-1,0,0],[1,0,0,0],[0,0,1,0],[0,0,0,1]]") + "}")
    assert result["colorDistortion"] == []


@pytest.mark.parametrize("corner,expected", [
    (1.0, "[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"),
    (0.0, BOARD_IMU_TO_LEFT),  # [4][4] zero: unset, whatever the rest holds
])
def test_imu_to_left_camera_override(capfd, corner, expected):
    imu_to_left = [[1.0, 0.0, 0.0, 0.1], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0],
                   [0.0, 0.0, 0.0, corner]]
    result, _, err = convert(capfd, qn.depthai.Configuration(forceUnrectified=True), imu_to_left,
                             board="NOT-A-BOARD")
    assert '"imuToCamera":' + expected in result["calibrationJson"]
    assert ("unrecoginzed OAK board name 'NOT-A-BOARD'" in err) == (corner == 0.0)


def test_color_stereo_cameras_start_at_every_color_resolution(capfd):
    # The colour image size follows the mono height only for colour tracking, so a 720-line
    # primary size does not end the conversion.
    for resolution, size in [("720p", (1280, 720)), ("1080p", (1280, 800)), ("4K", (1280, 800))]:
        configuration = qn.depthai.Configuration(useColorStereoCameras=True,
                                                 inputResolution=resolution)
        result, _, _ = convert(capfd, configuration)
        assert result["primarySize"] == size
        assert result["colorSize"] == (1920, 1080)
    with pytest.raises(RuntimeError, match="^Quorlis ERROR: cannot find suitable color resolution$"):
        convert(capfd, qn.depthai.Configuration(useColorStereoCameras=True, inputResolution="720p",
                                                useColor=True))


def test_python_errors_end_the_conversion(capfd):
    class NoRectification(Handler):
        getStereoLeftRectificationRotation = None

    with pytest.raises(TypeError):
        testing.calibrationToJson(qn.depthai.Configuration(), UNSET,
                                  Device(NoRectification()))
    with pytest.raises(RuntimeError):  # a board name that is not text
        convert(capfd, board=5)

    class ShortRow(Handler):
        def getCameraIntrinsics(self, socket, width, height):
            return [[1.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]

    with pytest.raises(IndexError):
        testing.calibrationToJson(qn.depthai.Configuration(), UNSET, Device(ShortRow()))


# Monocular ones too: their YAML turns off the stereo points that the engine's filter
# initialisation would otherwise demand of a single camera.
@pytest.mark.parametrize("switches", [
    {}, {"forceUnrectified": True}, {"useColor": True},
    {"useColorStereoCameras": True, "inputResolution": "720p"},
    {"useStereo": False}, {"useStereo": False, "useFeatureTracker": False},
    {"useStereo": False, "forceRectified": True},
])
def test_engine_builds_from_the_conversion_and_the_yaml(capfd, switches):
    configuration = qn.depthai.Configuration(useSlam=False, **switches)
    result = convert(capfd, configuration)[0]
    assert len(json.loads(result["calibrationJson"])["cameras"]) == 2
    width, height = result["colorSize"] if configuration.useColor else result["primarySize"]
    assert testing.buildVio(result["calibrationJson"], width, height,
                            testing.configurationYaml(configuration))
