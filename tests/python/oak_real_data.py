"""The shared EuRoC recordings as the messages of a fake OAK device, and the same inputs as the
plug-in gives them to the engine, for direct feeds to compare with.

A device reports every sample at its EuRoC time stamp (seconds since the recording's first
stamp), and every frame 5 ms later with a 10 ms exposure, so that the middle of the exposure falls
on the stamp. Device times are whole microseconds; IMU values and feature coordinates pass through
32-bit floats, as the plug-in reads them.

Both set-ups let the engine run on the reader's thread and keep every output (internal parameters
vioThread and discardOldOutputs off), so that a run does not depend on the machine's speed.
"""

import csv
import itertools
import json
import os
import pathlib
from dataclasses import dataclass, field

import numpy

from oak_fake_device import (FeaturesMessage, Frame, ImuMessage, Packet, device_seconds)

DATA = pathlib.Path(os.environ.get(
    "QUORLIS_SHARED_DATA_DIR", pathlib.Path(__file__).resolve().parents[3] / "shared" / "data"))
FEATURES_FOLDER = DATA / "euroc-v101-features-30s"
EXCERPT_FOLDER = DATA / "euroc-v101-excerpt"

DEVICE_DELAY = 0.005
EXPOSURE = 0.01
DETERMINISTIC = {"vioThread": "false", "discardOldOutputs": "false"}
# The virtual pinhole of the feature recording, centred in the 1920 x 1200 image of "1200p".
PINHOLE_SIZE = (1168, 768)
SENSOR_1200P = (1920, 1200)
PINHOLE_SHIFT = ((SENSOR_1200P[0] - PINHOLE_SIZE[0]) / 2, (SENSOR_1200P[1] - PINHOLE_SIZE[1]) / 2)
# The excerpt's 752 x 480 images cropped to the 640 x 400 of "400p", centred.
CROP_SIZE = (640, 400)
CROP_OFFSET = ((752 - CROP_SIZE[0]) // 2, (480 - CROP_SIZE[1]) // 2)


def f32(value):
    return float(numpy.float32(value))


def seconds_since(stamp, origin):
    """The engine time of a nanosecond stamp, as the EuRoC runner computes it."""
    return (stamp - origin) / 1e9


def frame_time(stamp_seconds):
    """The time the plug-in gives a frame reported at stamp + 5 ms with a 10 ms exposure."""
    return device_seconds(stamp_seconds + DEVICE_DELAY) - 0.5 * device_seconds(EXPOSURE)


class DeviceHandler:
    """A calibration handler holding given intrinsics and distortion per socket, the given
    left-to-right transform (metres; the device answers in centimetres) and identity rectification
    rotations, on a board whose IMU transform the pipeline overrides."""

    def __init__(self, intrinsics, distortion, left_to_right):
        self.intrinsics, self.distortion, self.left_to_right = intrinsics, distortion, left_to_right

    def getCameraIntrinsics(self, socket, width, height):
        fx, fy, cx, cy = self.intrinsics[int(socket)]
        return [[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        return list(self.distortion[int(socket)])

    def getCameraExtrinsics(self, source, destination):
        assert (int(source), int(destination)) == (1, 2)
        m = [list(row) for row in self.left_to_right]
        for r in range(3):
            m[r][3] *= 100.0
        return m

    def getStereoLeftRectificationRotation(self):
        return numpy.eye(3).tolist()

    def getStereoRightRectificationRotation(self):
        return numpy.eye(3).tolist()

    def eepromToJson(self):
        return {"boardName": "BW1098OBC"}


@dataclass
class DeviceRecording:
    configuration: dict  # switches of the plug-in's Configuration
    handler: DeviceHandler
    imu_to_camera_left: list
    script: list = field(default_factory=list)  # (stream, message) in time order
    inputs: list = field(default_factory=list)  # the engine calls, for feedEngine
    origin: int = 0  # nanoseconds of time 0
    truth: list = field(default_factory=list)  # (time, x, y, z)

    def streams(self):
        """The messages of each stream in their order, for a preloaded device."""
        streams = {}
        for stream, message in self.script:
            streams.setdefault(stream, []).append(message)
        return streams


def read_rows(path):
    with open(path) as file:
        return [row for row in csv.reader(file) if row and not row[0].startswith("#")]


def add_imu_row(recording, time, gyro, acc):
    recording.script.append(("imu", ImuMessage([Packet(time, acc, gyro, gyro_time=time)])))
    t = device_seconds(time)
    recording.inputs.append(("acc", t, *map(f32, acc)))
    recording.inputs.append(("gyro", t, *map(f32, gyro)))


def interleave(recording, imu_rows, frame_stamps, add_frame):
    """IMU rows in order, each frame after the IMU rows up to its stamp (as the EuRoC runner)."""
    frames = iter(frame_stamps)
    frame = next(frames, None)
    for row in imu_rows:
        stamp = int(row[0])
        add_imu_row(recording, seconds_since(stamp, recording.origin),
                    [float(v) for v in row[1:4]], [float(v) for v in row[4:7]])
        while frame is not None and frame <= stamp:
            add_frame(frame)
            frame = next(frames, None)
    while frame is not None:
        add_frame(frame)
        frame = next(frames, None)


def mono_feature_tracker_device(folder=FEATURES_FOLDER):
    """The 30 s feature recording as a monocular feature-tracker device without SLAM at "1200p":
    the recording's pinhole on CAM_C, the primary camera of a monocular session, centred in the
    sensor image, and the recording's IMU-to-camera transform for both mono cameras."""
    calibration = load_json(folder / "calibration.json")["cameras"][0]
    dx, dy = PINHOLE_SHIFT
    pinhole = (calibration["focalLengthX"], calibration["focalLengthY"],
               calibration["principalPointX"] + dx, calibration["principalPointY"] + dy)
    handler = DeviceHandler({1: pinhole, 2: pinhole}, {1: [0.0] * 14, 2: [0.0] * 14},
                            numpy.eye(4).tolist())
    recording = DeviceRecording(
        configuration={"useStereo": False, "useSlam": False, "inputResolution": "1200p",
                       "internalParameters": dict(DETERMINISTIC)},
        handler=handler, imu_to_camera_left=calibration["imuToCamera"])
    imu = read_rows(folder / "imu.csv")
    features = {}
    for stamp, track, x, y in read_rows(folder / "features.csv"):
        features.setdefault(int(stamp), []).append((int(track), float(x) + dx, float(y) + dy))
    recording.origin = min(int(imu[0][0]), min(features))
    no_pixels = numpy.zeros(0, numpy.uint8)
    width, height = SENSOR_1200P
    sequences = itertools.count()

    def add_frame(stamp):
        t = seconds_since(stamp, recording.origin)
        sequence = next(sequences)
        recording.script.append(("primary", Frame(t + DEVICE_DELAY, width, height,
                                                  exposure=EXPOSURE, sequence=sequence,
                                                  pixels=no_pixels)))
        recording.script.append(("trackedFeatures", FeaturesMessage(
            t + DEVICE_DELAY, features[stamp], sequence=sequence)))
        recording.inputs.append(("features", frame_time(t),
                                 [(i, f32(x), f32(y)) for i, x, y in features[stamp]]))

    interleave(recording, imu, sorted(features), add_frame)
    origin_seconds = recording.origin / 1e9
    with open(folder / "ground_truth_tum.txt") as file:
        for line in file:
            if not line.startswith("#"):
                t, x, y, z = (float(v) for v in line.split()[:4])
                recording.truth.append((t - origin_seconds, x, y, z))
    return recording


def invert(transform):
    m = numpy.array(transform)
    inverse = numpy.eye(4)
    inverse[:3, :3] = m[:3, :3].T
    inverse[:3, 3] = -m[:3, :3].T @ m[:3, 3]
    return inverse


def device_stamp(stamp):
    """A nanosecond stamp on a device clock of whole microseconds."""
    return (stamp + 500) // 1000 * 1000


class CroppedExcerpt:
    """The EuRoC excerpt as a stereo device of "400p" records it: images cropped to 640 x 400
    around the centre, stamps in whole microseconds and IMU samples in 32-bit floats. `write`
    makes a EuRoC folder of it for the EuRoC runner."""

    def __init__(self, testing, folder=EXCERPT_FOLDER):
        mav = folder / "mav0"
        ox, oy = CROP_OFFSET
        self.imu = [(device_stamp(int(row[0])), [f32(v) for v in row[1:7]])
                    for row in read_rows(mav / "imu0" / "data.csv")]
        self.images = {}  # camera: [(stamp, file name, pixels)]
        for camera in ("cam0", "cam1"):
            self.images[camera] = []
            for stamp, name in read_rows(mav / camera / "data.csv"):
                path = mav / camera / "data" / name
                if not path.is_file():  # a row without its image, which the runner skips too
                    continue
                pixels = testing.readImage(str(path))[oy:oy + CROP_SIZE[1], ox:ox + CROP_SIZE[0]]
                self.images[camera].append((device_stamp(int(stamp)), name,
                                            numpy.ascontiguousarray(pixels)))
        self.cameras = load_json(folder / "calibration.json")["cameras"]

    def write(self, testing, target):
        for camera, frames in self.images.items():
            data = target / "mav0" / camera / "data"
            data.mkdir(parents=True)
            rows = ["#timestamp [ns],filename"]
            for stamp, name, pixels in frames:
                testing.writeImage(str(data / name), pixels)
                rows.append(f"{stamp},{name}")
            (target / "mav0" / camera / "data.csv").write_text("\n".join(rows) + "\n")
        (target / "mav0" / "imu0").mkdir(parents=True)
        rows = ["#timestamp [ns],w_x,w_y,w_z,a_x,a_y,a_z"]
        rows += [f"{stamp}," + ",".join(repr(v) for v in values) for stamp, values in self.imu]
        (target / "mav0" / "imu0" / "data.csv").write_text("\n".join(rows) + "\n")


def stereo_excerpt_device(excerpt):
    """The cropped excerpt as a stereo device whose images are fed unrectified (forceUnrectified,
    no feature tracker, no SLAM): cam0 on CAM_B, cam1 on CAM_C, with the crop's principal
    points."""
    ox, oy = CROP_OFFSET
    intrinsics, distortion = {}, {}
    for socket, camera in zip((1, 2), excerpt.cameras):
        intrinsics[socket] = (camera["focalLengthX"], camera["focalLengthY"],
                              camera["principalPointX"] - ox, camera["principalPointY"] - oy)
        coefficients = list(camera["distortionCoefficients"])
        distortion[socket] = coefficients + [0.0] * (14 - len(coefficients))
    left_to_right = (numpy.array(excerpt.cameras[1]["imuToCamera"]) @
                     invert(excerpt.cameras[0]["imuToCamera"]))
    recording = DeviceRecording(
        configuration={"useSlam": False, "useFeatureTracker": False, "forceUnrectified": True,
                       "internalParameters": dict(DETERMINISTIC)},
        handler=DeviceHandler(intrinsics, distortion, left_to_right.tolist()),
        imu_to_camera_left=excerpt.cameras[0]["imuToCamera"])
    pairs = {}
    for camera, frames in excerpt.images.items():
        for stamp, _, pixels in frames:
            pairs.setdefault(stamp, {})[camera] = pixels
    stamps = sorted(stamp for stamp, pair in pairs.items() if len(pair) == 2)
    recording.origin = min(excerpt.imu[0][0], stamps[0])
    width, height = CROP_SIZE
    sequences = itertools.count()

    def add_frame(stamp):
        t = seconds_since(stamp, recording.origin)
        sequence = next(sequences)
        left, right = pairs[stamp]["cam0"], pairs[stamp]["cam1"]
        for stream, pixels in (("primary", left), ("secondary", right)):
            recording.script.append((stream, Frame(t + DEVICE_DELAY, width, height,
                                                   exposure=EXPOSURE, sequence=sequence,
                                                   pixels=pixels)))
        recording.inputs.append(("stereo", frame_time(t), left, right))

    interleave(recording, [(stamp, *values) for stamp, values in excerpt.imu], stamps, add_frame)
    return recording


def load_json(path):
    with open(path) as file:
        return json.load(file)


def aligned_rmse(outputs, truth, tracking_status):
    """Position RMSE of the tracked outputs at the ground-truth times (within 1 ms) after the
    rigid motion (rotation and translation, no scale) that fits them best; and their count."""
    truth_times = numpy.array([row[0] for row in truth])
    estimated, expected = [], []
    for time, status, x, y, z in outputs:
        if status != tracking_status:
            continue
        k = int(numpy.argmin(numpy.abs(truth_times - time)))
        if abs(truth_times[k] - time) <= 1e-3:
            estimated.append((x, y, z))
            expected.append(truth[k][1:])
    a, b = numpy.array(estimated), numpy.array(expected)
    ca, cb = a.mean(axis=0), b.mean(axis=0)
    u, _, vt = numpy.linalg.svd((b - cb).T @ (a - ca))
    d = numpy.diag([1.0, 1.0, numpy.sign(numpy.linalg.det(u @ vt))])
    rotation = u @ d @ vt
    aligned = (a - ca) @ rotation.T + cb
    return float(numpy.sqrt(numpy.mean(numpy.sum((aligned - b) ** 2, axis=1)))), len(a)
