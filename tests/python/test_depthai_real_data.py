"""Real recordings through a fake OAK device and the plug-in's reader, against the same inputs fed
to the engine directly, both with the plug-in's calibration JSON and configuration YAML."""

import pathlib
import sys
import time

import numpy
import pytest

FAKE_PACKAGE = pathlib.Path(__file__).parent / "fake_depthai"
sys.path.insert(0, str(FAKE_PACKAGE))

import depthai as dai  # noqa: E402  (the fake)
import quorlis_native as qn  # noqa: E402
import quorlis_native_testing as testing  # noqa: E402
import oak_real_data  # noqa: E402
from oak_fake_device import ScriptedDevice  # noqa: E402

TIMEOUT = 120.0
TRACKING = int(qn.TrackingStatus.TRACKING)


def output_row(output):
    p = output.pose.position
    return (output.pose.time, int(output.status), p.x, p.y, p.z)


def run_session(recording):
    """The recording through a session on a device that delivers it in time order; returns the
    pipeline, its configuration, the device and every output (time, status, x, y, z)."""
    configuration = qn.depthai.Configuration(**recording.configuration)
    pipeline = qn.depthai.Pipeline(dai.Pipeline(), configuration)
    pipeline.imuToCameraLeft = recording.imu_to_camera_left
    device = ScriptedDevice(dai.UsbSpeed.SUPER, recording.script, recording.handler,
                            connected=(1, 2))
    outputs = []

    def drain():
        while (output := session.getOutput()) is not None:
            outputs.append(output_row(output))

    deadline = time.monotonic() + TIMEOUT
    with pipeline.startSession(device) as session:
        while not device.finished.is_set():
            assert time.monotonic() < deadline, "timed out"
            drain()
            time.sleep(0.001)
        drain()
    return pipeline, configuration, device, outputs


def plugin_calibration(recording, configuration, device):
    return testing.calibrationToJson(configuration, recording.imu_to_camera_left, device)


def largest_distance(first, second):
    a = numpy.array([row[2:] for row in first])
    b = numpy.array([row[2:] for row in second])
    return float(numpy.max(numpy.linalg.norm(a - b, axis=1)))


def require(folder):
    if not folder.is_dir():
        pytest.skip(f"the shared recording {folder} is missing")


def test_mono_feature_tracker_device_matches_a_direct_feature_feed(capsys):
    require(oak_real_data.FEATURES_FOLDER)
    recording = oak_real_data.mono_feature_tracker_device()
    pipeline, configuration, device, outputs = run_session(recording)
    calibration = plugin_calibration(recording, configuration, device)
    assert calibration["primarySize"] == (1920, 1200)
    direct = testing.feedEngine(calibration["calibrationJson"], *calibration["primarySize"],
                                pipeline.quorlisConfigurationYAML, recording.inputs)["outputs"]

    assert len(outputs) == len(direct) > 500
    assert [row[:2] for row in outputs] == [row[:2] for row in direct]
    difference = largest_distance(outputs, direct)
    assert difference < 0.01
    device_rmse, device_count = oak_real_data.aligned_rmse(outputs, recording.truth, TRACKING)
    direct_rmse, direct_count = oak_real_data.aligned_rmse(direct, recording.truth, TRACKING)
    with capsys.disabled():
        print(f"\nmono feature-tracker device, 30 s: {device_count} tracked outputs at frame "
              f"times, position RMSE after rigid alignment {device_rmse:.4f} m; direct "
              f"addFrameFeatures feed: {direct_count}, {direct_rmse:.4f} m; largest position "
              f"difference {difference * 1000:.3f} mm")
    assert device_count > 500
    assert device_rmse < 0.5


def test_stereo_excerpt_device_matches_the_euroc_runner_on_the_crop(tmp_path, capsys):
    require(oak_real_data.EXCERPT_FOLDER)
    excerpt = oak_real_data.CroppedExcerpt(testing)
    recording = oak_real_data.stereo_excerpt_device(excerpt)
    pipeline, configuration, device, outputs = run_session(recording)
    calibration = plugin_calibration(recording, configuration, device)
    assert calibration["primarySize"] == oak_real_data.CROP_SIZE
    crop = tmp_path / "crop"
    excerpt.write(testing, crop)
    expected = []
    # The runner takes its outputs through a callback instead of polling them.
    testing.runEuroc(str(crop), calibration["calibrationJson"],
                     pipeline.quorlisConfigurationYAML + "pollVioOutputs: false\n",
                     lambda output: expected.append(output_row(output)))

    assert len(outputs) == len(expected) > 50
    # Device times are whole microseconds.
    assert numpy.allclose([row[0] for row in outputs], [row[0] for row in expected],
                          rtol=0, atol=1e-6)
    assert [row[1] for row in outputs] == [row[1] for row in expected]
    assert TRACKING in [row[1] for row in outputs]
    difference = largest_distance(outputs, expected)
    with capsys.disabled():
        print(f"\nstereo excerpt device, 640x400 unrectified: {len(outputs)} outputs, largest "
              f"position difference to the EuRoC runner {difference * 1000:.4f} mm")
    assert difference < 0.001
