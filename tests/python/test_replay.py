"""Replay from Python: arguments, the configuration text, callbacks, threads and signals, over
the EuRoC excerpt recorded losslessly by euroc_run."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
import replay_recording
from conftest import PROJECT_ROOT, member_doc, shared_data

CONFIGURATION = {"vioThread": False}
CAST_ERROR = "Unable to cast Python instance"


def program(variable):
    path = pathlib.Path(os.environ.get(variable, ""))
    if not path.is_file():
        pytest.skip(f"{variable} names no built program")
    return path


def pose_line(pose):
    """A trajectory.txt line of replay_run."""
    p, q = pose.position, pose.orientation
    return "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f" % (
        pose.time, p.x, p.y, p.z, q.x, q.y, q.z, q.w)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """R, the excerpt recorded by euroc_run; with euroc_run's and replay_run's trajectories."""
    dataset = shared_data("euroc-v101-excerpt")
    # Made once for all the tests when ctest runs them one by one (replay_recording.py says how).
    shared = os.environ.get("QUORLIS_REPLAY_RECORDING")
    folder = pathlib.Path(shared) if shared else None
    if folder is None or not replay_recording.finished(folder):
        folder = tmp_path_factory.mktemp("replay")
        replay_recording.record(dataset, folder, program("QUORLIS_EUROC_RUN"),
                                program("QUORLIS_REPLAY_RUN"))
    live, replayed = replay_recording.trajectories(folder)
    assert len(live) == len(replayed) > 50
    return dataset, str(folder / "R"), live, replayed


def collect(replay):
    outputs = []
    replay.setOutputCallback(outputs.append)
    replay.setPlaybackSpeed(-1)
    return outputs


def assert_trajectories(outputs, live, replayed):
    lines = [pose_line(output.pose) for output in outputs]
    assert lines == replayed
    # euroc_run writes the same poses with the dataset's own time stamps.
    assert [line.split(" ", 1)[1] for line in lines] == [line.split(" ", 1)[1] for line in live]


def test_configuration_dicts_become_yaml_lines():
    class Unprintable:
        def __str__(self):
            raise ZeroDivisionError("no text")

    cases = [
        ({"a": True, "b": [1, 2]}, "a: True\nb: [1, 2]\n"),
        ({}, ""),
        ({b"x": None, "y": "bare text", "z": 0.5}, "x: None\ny: bare text\nz: 0.5\n"),
        ({"ünï": "cödé"}, "ünï: cödé\n"),
        # A list shows its strings escaped: no line break reaches the text.
        ({"k": ["x\n"]}, "k: ['x\\n']\n"),
    ]
    for configuration, text in cases:
        assert testing.configurationYaml(configuration) == text
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        testing.configurationYaml({"a": 1, 2: 3})
    with pytest.raises(ZeroDivisionError):
        testing.configurationYaml({"a": Unprintable()})
    # Line breaks and other control characters would inject lines: refused, naming the key.
    for configuration, key in [({"a": "1\nb: 2"}, "'a'"), ({"a\rb": 1}, "'a\\rb'"),
                               ({"k": "x\ty"}, "'k'"), ({"k": "x\x85y"}, "'k'"),
                               ({"k": "x\u2028y"}, "'k'"),
                               ({b"k\n": 1}, "b'k\\n'")]:
        with pytest.raises(ValueError) as raised:
            testing.configurationYaml(configuration)
        assert key in str(raised.value) and str(raised.value).startswith("Quorlis error: ")


def test_constructor_arguments_are_checked_before_the_folder():
    cases = [
        (lambda: qn.Replay(""), RuntimeError, "Quorlis error: no dataFolder"),
        (lambda: qn.Replay(b"", startTime=5, stopTime=6.5), RuntimeError,
         "Quorlis error: no dataFolder"),
        (lambda: qn.Replay("", None, configuration={}), RuntimeError,
         "Quorlis error: no dataFolder"),
        (lambda: qn.Replay("", startTime="5"), RuntimeError, CAST_ERROR),
        (lambda: qn.Replay("", stopTime=[1]), RuntimeError, CAST_ERROR),
        (lambda: qn.Replay("", configuration={1: True}), RuntimeError, CAST_ERROR),
        (lambda: qn.Replay("", configuration={"vioThread": "false\nx: 1"}), ValueError,
         "'vioThread'"),
        (lambda: qn.Replay("", None, {}), TypeError, "incompatible constructor arguments"),
        (lambda: qn.Replay("", 5), TypeError, "incompatible constructor arguments"),
        (lambda: qn.Replay("", mapperCallback=5), TypeError, ""),
        (lambda: qn.Replay(pathlib.Path(".")), TypeError, ""),
        (lambda: qn.Replay("", speed=1), TypeError, ""),
        (lambda: qn.Replay("", configuration=[]), TypeError, ""),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as raised:
            call()
        assert text in str(raised.value)


def test_members_and_docstrings():
    docs = {
        "setPlaybackSpeed": "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 "
                            "== at half speed, -1.0 == unlimited. Defaults to 1.0.",
        "startReplay": "Starts replaying the data in the background until close() is called or "
                       "entire session has been played.",
        "runReplay": "Starts replaying the data and blocks until close() is called or the entire "
                     "session has played out",
        "close": "Closes replay.",
        "setOutputCallback": "Set a callback that's called for new output",
        "setExtendedOutputCallback": "Set a callback that's called for new output",
    }
    assert [name for name in vars(qn.Replay) if not name.startswith("_")] == list(docs)
    for name, doc in docs.items():
        assert member_doc(getattr(qn.Replay, name)) == doc
    constructors = qn.Replay.__init__.__doc__
    assert "mapperCallback: collections.abc.Callable[[quorlis.mapping.MapperOutput], None]" in (
        constructors)
    assert "Build a replay from a given folder containing the dataset\n" in constructors
    assert ("Build a replay from a given folder containing the dataset with a mapping callback"
            in constructors)
    assert "list[quorlis.Frame]" in qn.Replay.setExtendedOutputCallback.__doc__
    assert not hasattr(qn.Replay, "__enter__")


def test_both_runs_give_the_trajectories_of_the_native_programs(recording):
    _, folder, live, replayed = recording
    blocking = qn.Replay(folder, configuration=CONFIGURATION)
    outputs = collect(blocking)
    blocking.runReplay()
    blocking.close()
    blocking.close()
    assert_trajectories(outputs, live, replayed)

    background = qn.Replay(folder, None, configuration=CONFIGURATION)
    outputs = collect(background)
    background.startReplay()
    deadline = time.monotonic() + 120
    while len(outputs) < len(replayed) and time.monotonic() < deadline:
        time.sleep(0.02)
    background.close()
    assert_trajectories(outputs, live, replayed)


def test_extended_outputs_carry_the_recorded_images(recording):
    dataset, folder, live, _ = recording
    replay = qn.Replay(folder, configuration=CONFIGURATION, ignoreFolderConfiguration=True)
    checked = [0, len(live) // 2, len(live) - 1]
    received = []
    images = {}

    # The replay's image copies are pooled: only the pixels of the checked outputs are kept.
    def callback(output, frames):
        if len(received) in checked:
            assert type(frames) is list and [type(f) for f in frames] == [qn.Frame, qn.Frame]
            images[len(received)] = [frame.image.toArray() for frame in frames]
        received.append(output.pose.time)

    replay.setExtendedOutputCallback(callback)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    assert len(received) == len(live)
    for index in checked:
        nanoseconds = live[index].split(" ")[0].replace(".", "")
        for pixels, camera in zip(images[index], ["cam0", "cam1"]):
            png = dataset / "mav0" / camera / "data" / (nanoseconds + ".png")
            assert (pixels == testing.readImage(str(png))).all()


# An output at every IMU sample as well as at every frame: over a thousand outputs, where the
# engine has a store of 100. Those outputs come without frames.
IMU_OUTPUTS = {"vioThread": False, "useTriggerOutputGenerator": True, "outputOnImu": True}


def assert_nothing_ran_dry(capfd):
    err = capfd.readouterr().err
    assert "Out of output objects" not in err and "reached max capacity" not in err, err


def test_what_callbacks_keep_of_every_output_lets_every_output_arrive(recording, capfd):
    """An output returns to the engine's store once Python lets go of it: what an application
    keeps of each output must not hold the output."""
    _, folder, _, _ = recording
    times = []
    replay = qn.Replay(folder, configuration=IMU_OUTPUTS)
    replay.setOutputCallback(lambda output: times.append(output.pose.time))
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    assert len(times) > 1000
    kept = []

    def callback(output):
        kept.append({"status": output.status, "poseTrail": output.poseTrail,
                     "pose": output.pose, "velocity": output.velocity,
                     "angularVelocity": output.angularVelocity,
                     "covariances": (output.positionCovariance, output.velocityCovariance),
                     "tag": output.tag, "globalPose": output.globalPose,
                     "cameraPose": output.getCameraPose(0), "json": output.asJson()})

    replay = qn.Replay(folder, configuration=IMU_OUTPUTS)
    replay.setOutputCallback(callback)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    assert_nothing_ran_dry(capfd)
    assert [values["pose"].time for values in kept] == times
    assert kept[-1]["status"] == qn.TrackingStatus.TRACKING and len(kept[-1]["poseTrail"]) > 1
    for values in kept:
        assert isinstance(values["status"], qn.TrackingStatus)
        # The trail runs on the filter's clock, which the estimated camera-IMU time shift moves
        # away from the output's: its newest entry is this output's own pose, then older ones.
        trail = values["poseTrail"]
        assert all(newer.time >= older.time for newer, older in zip(trail, trail[1:]))
        if trail:
            head, pose = trail[0].position, values["pose"].position
            assert (head.x, head.y, head.z) == pytest.approx((pose.x, pose.y, pose.z), abs=1e-6)


def test_camera_poses_kept_of_every_frame_let_every_frame_arrive(recording, capfd):
    """The images of the frames are the replay's buffers, of which it has 100: a frame's camera
    pose, which applications keep, must not hold the frame."""
    _, folder, _, replayed = recording
    kept = []

    def callback(output, frames):
        kept.append((output.pose, [(frame.index, frame.cameraPose) for frame in frames]))

    replay = qn.Replay(folder, configuration=CONFIGURATION)
    replay.setExtendedOutputCallback(callback)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    assert_nothing_ran_dry(capfd)
    assert [pose_line(pose) for pose, _ in kept] == replayed
    for pose, frames in kept:
        assert [(index, camera.pose.time) for index, camera in frames] == [(0, pose.time),
                                                                            (1, pose.time)]


def test_callback_exceptions_are_reported_and_every_output_arrives(recording, monkeypatch):
    _, folder, _, replayed = recording
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    calls = []

    def callback(output):
        calls.append(output.pose.time)
        if len(calls) % 10 == 0:
            raise ValueError("output %d" % len(calls))

    replay = qn.Replay(folder, configuration=CONFIGURATION)
    replay.setOutputCallback(callback)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    assert [pose_line_time for pose_line_time in calls] == [
        float(line.split(" ")[0]) for line in replayed]
    assert [str(report.exc_value) for report in reports] == [
        "output %d" % n for n in range(10, len(calls) + 1, 10)]
    assert all(report.exc_traceback is not None for report in reports)


def test_callbacks_none_late_callbacks_and_a_second_thread(recording, capfd):
    _, folder, _, replayed = recording
    replay = qn.Replay(folder, configuration=CONFIGURATION)
    late = []
    outputs = []

    def callback(output):
        outputs.append(output)
        if len(outputs) == 3:
            try:
                replay.setExtendedOutputCallback(None)
            except RuntimeError as error:
                late.append(str(error))

    replay.setExtendedOutputCallback(None)
    replay.setOutputCallback(callback)
    replay.setPlaybackSpeed(-1)
    replay.startReplay()
    replay.startReplay()
    with pytest.raises(RuntimeError, match="^Quorlis error: runReplay: .*startReplay"):
        replay.runReplay()
    deadline = time.monotonic() + 60
    while len(outputs) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    replay.close()
    replay.close()
    assert late == ["Quorlis error: Output callback must be set before any processing."]
    assert capfd.readouterr().err.count("Quorlis WARN: Replay thread already exists!\n") == 1
    # After close, runReplay finds the replay ended.
    replay.runReplay()

    live = qn.Replay(folder, configuration={"vioThread": False, "liveReplay": True})
    live.setPlaybackSpeed(-1)
    live.setPlaybackSpeed(2)
    assert capfd.readouterr().err.count(
        "Quorlis WARN: Should use positive playback speed with liveReplay.\n") == 1

    silent = qn.Replay(folder, configuration=CONFIGURATION)
    silent.setOutputCallback(None)
    silent.setPlaybackSpeed(-1)
    silent.runReplay()
    never_started = qn.Replay(folder, configuration=CONFIGURATION)
    started = time.monotonic()
    never_started.close()
    never_started.close()
    assert time.monotonic() - started < 5


def test_start_and_stop_times_convert_to_floats(recording):
    _, folder, _, replayed = recording
    first_times = []
    for start, stop in [(2, 3), (2.0, 3.0)]:
        replay = qn.Replay(folder, configuration=CONFIGURATION, startTime=start, stopTime=stop)
        outputs = collect(replay)
        replay.runReplay()
        first_times.append([output.pose.time for output in outputs])
    assert first_times[0] == first_times[1]
    assert 0 < len(first_times[0]) < len(replayed)


def run_python(script, folder, **kwargs):
    environment = dict(os.environ)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), folder],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=environment, **kwargs)


SIGINT_DURING_RUN = """
    import sys, time
    import quorlis_native as qn
    replay = qn.Replay(sys.argv[1], configuration={"vioThread": False})
    replay.setOutputCallback(lambda output: None)
    replay.setPlaybackSpeed(1.0)
    print("running", flush=True)
    try:
        replay.runReplay()
        print("ended without interruption", flush=True)
    except KeyboardInterrupt:
        print("interrupted %.6f" % time.monotonic(), flush=True)
    replay.close()
    print("closed", flush=True)
"""


def test_ctrl_c_interrupts_run_replay_at_once(recording):
    _, folder, _, _ = recording
    process = run_python(SIGINT_DURING_RUN, folder)
    assert process.stdout.readline() == "running\n"
    time.sleep(1.0)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=30)
    assert process.returncode == 0, stderr
    lines = stdout.splitlines()
    assert lines[0].startswith("interrupted ") and lines[1] == "closed"
    assert float(lines[0].split()[1]) - sent < 0.2


DROP_WHILE_RUNNING = """
    import gc, sys, time
    import quorlis_native as qn
    outputs = []
    replay = qn.Replay(sys.argv[1], configuration={"vioThread": False})
    replay.setOutputCallback(lambda output: outputs.append(output.pose.time))
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    deadline = time.monotonic() + 5
    while len(outputs) < 5 and time.monotonic() < deadline:
        sum(range(1000))  # Python code running on the main thread
    print("dropping after", len(outputs), flush=True)
    del replay
    gc.collect()
"""

EXIT_WHILE_RUNNING = """
    import sys, time
    import quorlis_native as qn
    outputs = []
    replay = qn.Replay(sys.argv[1], configuration={"vioThread": False})
    replay.setOutputCallback(lambda output: outputs.append(output))
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    while len(outputs) < 5:
        time.sleep(0.01)
    print("exiting", flush=True)
"""


@pytest.mark.parametrize("script", [DROP_WHILE_RUNNING, EXIT_WHILE_RUNNING],
                         ids=["drop", "exit"])
def test_a_running_replay_ends_with_the_interpreter(recording, script):
    _, folder, _, _ = recording
    process = run_python(script, folder)
    # Timed from the moment the replay is dropped or the interpreter begins to exit.
    assert process.stdout.readline().startswith(("dropping after", "exiting"))
    started = time.monotonic()
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    assert time.monotonic() - started < 10


# Rectified stereo pairs with stereo depth for the frames sent to SLAM: its key frames then carry
# the depth clouds of their images, with colours and normals.
KEY_FRAME_CLOUDS = {"vioThread": False, "rectifyFrames": True, "undistortEnabled": True,
                    "computeStereoDepth": True, "slamStereoDepth": True, "colorPointClouds": True,
                    "pointCloudNormalsEnabled": True}


def test_the_mapper_callback_receives_the_growing_map(recording):
    _, folder, _, _ = recording
    outputs = []
    replay = qn.Replay(folder, outputs.append, configuration=KEY_FRAME_CLOUDS)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    assert len(outputs) > 2 and all(type(o) is qn.mapping.MapperOutput for o in outputs)
    # The map grows until the final map, which comes last, trimmed of its newest key frames.
    counts = [len(output.map.keyFrames) for output in outputs]
    assert counts[:-1] == sorted(counts[:-1]) and counts[-2] > 0
    assert counts[-1] <= counts[-2]
    assert [output.finalMap for output in outputs] == [False] * (len(outputs) - 1) + [True]
    clouds = [key_frame.pointCloud for key_frame in outputs[-2].map.keyFrames.values()]
    assert clouds and all(cloud is not None and cloud.size() > 1000 and cloud.hasColors() and
                          cloud.hasNormals() for cloud in clouds)
    for cloud in clouds:
        positions = cloud.getPositionData()
        assert positions.shape == (cloud.size(), 3)
        native = [[point.x, point.y, point.z]
                  for point in (cloud.getPosition(i) for i in range(cloud.size()))]
        assert positions.tolist() == native
        assert cloud.getRGB24Data().tolist() == [list(cloud.getRGB24(i))
                                                 for i in range(cloud.size())]
        assert cloud.getNormalData().tolist() == [
            [normal.x, normal.y, normal.z]
            for normal in (cloud.getNormal(i) for i in range(cloud.size()))]


def test_the_replay_example_fills_every_key_frame_cloud(recording):
    """examples/python/replay_map.py, which the Python page starts with: SLAM's key frames carry
    the point clouds of their stereo depth."""
    _, folder, _, _ = recording
    example = PROJECT_ROOT / "examples" / "python" / "replay_map.py"
    result = subprocess.run([sys.executable, str(example), folder], capture_output=True,
                            text=True, timeout=250)
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()[-1]
    counts = re.fullmatch(
        r"(\d+) key frames, (\d+) with a point cloud, (\d+) points in their clouds", summary)
    assert counts, summary
    key_frames, with_cloud, points = map(int, counts.groups())
    assert key_frames > 0 and with_cloud == key_frames, summary
    # Each cloud holds thousands of points of the pair's stereo depth.
    assert points > 1000 * key_frames, summary
