"""What the tests of the Python module share: paths, a small calibration, fabricated outputs."""

import json
import os
import pathlib
import subprocess

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing

PROJECT_ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED_DATA = pathlib.Path(
    os.environ.get("QUORLIS_SHARED_DATA_DIR", PROJECT_ROOT.parent / "shared" / "data"))


def shared_data(name):
    """A folder of the real recordings; the test skips when it is absent."""
    path = SHARED_DATA / name
    if not path.is_dir():
        pytest.skip(f"the recording {path} is absent")
    return path


def pyenv_interpreter(version):
    """pyenv's newest interpreter of a minor version ("3.11"), or None."""
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    candidates = sorted(pathlib.Path(root, "versions").glob(version + ".*"),
                        key=lambda p: [int(part) for part in p.name.split(".")
                                       if part.isdigit()])
    for candidate in reversed(candidates):
        python = candidate / "bin" / "python3"
        if python.exists():
            return python
    return None


def member_doc(function):
    """The docstring a member was registered with: the text after the generated signature."""
    signature, _, text = function.__doc__.partition("\n")
    assert signature.startswith(function.__name__ + "(")
    return text.strip("\n")


def pinhole_calibration():
    """calibration.json text of one pinhole camera at the IMU, without an image size."""
    camera = {"model": "pinhole", "focalLengthX": 400.0, "focalLengthY": 400.0,
              "principalPointX": 320.0, "principalPointY": 240.0,
              "imuToCamera": numpy.eye(4).tolist()}
    return json.dumps({"cameras": [camera]})


def pose(time, position=(0.0, 0.0, 0.0), rotation=None):
    """A Pose at `position` whose orientation is the rotation matrix `rotation` (default none)."""
    matrix = numpy.eye(4)
    if rotation is not None:
        matrix[:3, :3] = rotation
    matrix[:3, 3] = position
    return qn.Pose.fromMatrix(time, matrix)


def rotation_about_z(angle):
    c, s = numpy.cos(angle), numpy.sin(angle)
    return numpy.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


# The fields of the standard fabricated output (see `make_output`).
OUTPUT_TIME = 12.5
OUTPUT_POSITION = (1.0, -2.25, 0.5)
OUTPUT_ROTATION = rotation_about_z(numpy.pi / 2)
POSITION_COVARIANCE = [[1e-4, 1e-5, 0.0], [1e-5, 2e-4, 0.0], [0.0, 0.0, 4e-4]]
VELOCITY_COVARIANCE = [[1e-5, 0.0, 0.0], [0.0, 2e-5, 0.0], [0.0, 0.0, 3e-5]]
CAMERA_OFFSETS = [(0.0, 0.0, 0.0), (0.1, 0.0, 0.0)]
TRAIL_TIMES = (12.4, 12.3, 12.2)
GLOBAL_COORDINATES = (60.17, 24.94, 12.0)


def wgs(latitude, longitude, altitude):
    coordinates = qn.WgsCoordinates()
    coordinates.latitude, coordinates.longitude, coordinates.altitude = (
        latitude, longitude, altitude)
    return coordinates


def make_output(tag=0, status=int(qn.TrackingStatus.TRACKING), with_global_pose=False):
    """An engine output record: the pose above, a velocity, three trail poses, two cameras."""
    return testing.makeOutput(
        pose=pose(OUTPUT_TIME, OUTPUT_POSITION, OUTPUT_ROTATION),
        velocity=qn.Vector3d(0.5, -0.25, 0.125),
        angularVelocity=qn.Vector3d(0.0, 0.0, 0.25),
        positionCovariance=POSITION_COVARIANCE,
        velocityCovariance=VELOCITY_COVARIANCE,
        poseTrail=[pose(t, (t, 0.0, 0.0)) for t in TRAIL_TIMES],
        cameraOffsets=[qn.Vector3d(*offset) for offset in CAMERA_OFFSETS],
        tag=tag, status=status,
        globalCoordinates=wgs(*GLOBAL_COORDINATES) if with_global_pose else None)


def vector(value):
    return numpy.array([value.x, value.y, value.z])
