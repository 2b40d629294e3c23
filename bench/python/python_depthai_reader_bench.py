"""What the DepthAI plug-in's reader costs per frame set and per IMU packet, and how long it holds
the interpreter lock per turn.

    scripts/python bench/python/python_depthai_reader_bench.py [BUILD_DIR]     (default: build)

Uses the test module (tests/python), with the plug-in's own copy in it, and the fake depthai
package of tests/python; the engine runs with `recordingOnly` into the capturing recorder of
tests/support/vio_fakes.h, so that it records its inputs and does nothing else. Each set-up gives
the same inputs, in one run of this program:
  (a) to a session of the plug-in on a fake device whose queues hold every message before the
      session starts (their `has` and `get` are the deque's own methods; the IMU queue's `has`,
      which opens every turn, also notes the clock);
  (b) directly to an engine built from the same calibration JSON and YAML, call by call.
The set-ups come from the real recordings of ../shared/data, as in
tests/python/test_depthai_real_data.py:
  - IMU alone: the feature recording's 6001 samples, in messages of 8 packets (the device's
    batching) and of 1 packet (`fastImu`);
  - frame sets alone, monocular feature tracker: a 1920x1200 metadata frame and the tracked
    features of the feature recording (12 to 38 a frame, 22 on average);
  - frame sets alone, stereo: the EuRoC excerpt's image pairs cropped to 640x400.
Printed per set-up (medians over the runs): the reader's wall time per turn, the direct calls'
time per turn, the plug-in's cost per frame set or packet (their difference), and the time per
turn outside engine calls, an upper bound of the time the reader holds the interpreter lock
(median, 99th percentile and largest over all turns; the largest also holds the waits for the
lock and the preemptions of a loaded machine). Goals: at most 100 us per frame set and 20 us per packet.
"""

import os
import pathlib
import statistics
import sys

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"
sys.path[:0] = [str(TESTS / "fake_depthai"), str(TESTS), str(BUILD / "python"),
                str(BUILD / "tests" / "python")]
os.environ.setdefault("QUORLIS_SHARED_DATA_DIR",
                      str(pathlib.Path(__file__).resolve().parents[3] / "shared" / "data"))

import depthai as dai  # noqa: E402  (the fake)
import quorlis_native as qn  # noqa: E402
import quorlis_native_testing as testing  # noqa: E402
import oak_real_data  # noqa: E402
from oak_fake_device import ImuMessage, PreloadedDevice  # noqa: E402

RUNS = 5
ENGINE_INPUTS = {"recordAcc", "recordGyro", "recordFeatureDepthFrame", "recordFeatureFrame",
                 "recordMonoFeatures", "recordStereoFrame"}


def imu_alone(recording, batch):
    packets = [message.packets[0] for stream, message in recording.script if stream == "imu"]
    messages = [ImuMessage(packets[i:i + batch]) for i in range(0, len(packets), batch)]
    inputs = [item for item in recording.inputs if item[0] in ("acc", "gyro")]
    return {"imu": messages}, inputs, len(packets)


def frames_alone(recording):
    streams = recording.streams()
    del streams["imu"]
    inputs = [item for item in recording.inputs if item[0] not in ("acc", "gyro")]
    return streams, inputs, len(inputs)


def run_reader(recording, streams, configuration):
    device = PreloadedDevice(dai.UsbSpeed.SUPER, streams, recording.handler, connected=(1, 2))
    calls = testing.runDeviceSession(dai.Pipeline(), configuration,
                                     recording.imu_to_camera_left, device, device.finished)
    marks = device.imu.marks
    last = next(i for i, (_, empty) in enumerate(marks) if empty)
    turns = [time for time, _ in marks[:last + 1]]
    entries = [time for operation, time in calls if operation in ENGINE_INPUTS]
    return turns, entries, device


def measure(recording, streams, inputs, units):
    configuration = qn.depthai.Configuration(
        **recording.configuration, recordingOnly=True, recordingFolder="captured")
    probe = PreloadedDevice(dai.UsbSpeed.SUPER, {}, recording.handler, connected=(1, 2))
    calibration = testing.calibrationToJson(configuration, recording.imu_to_camera_left, probe)
    yaml = testing.configurationYaml(configuration)
    reader_times, direct_times, costs, holds = [], [], [], []
    for _ in range(RUNS):
        direct = testing.feedEngine(calibration["calibrationJson"], *calibration["primarySize"],
                                    yaml, inputs, recordingOnly=True)["seconds"]
        turns, entries, _ = run_reader(recording, streams, configuration)
        assert len(entries) == len(direct), (len(entries), len(direct))
        wall = (turns[-1] - turns[0]) * 1e-9
        count = len(turns) - 1
        reader_times.append(wall / count)
        direct_times.append(sum(direct) / count)
        costs.append((wall - sum(direct)) / units)
        # Each engine call to its turn; a turn's time outside its calls.
        call = 0
        for k in range(count):
            inside = 0.0
            while call < len(entries) and entries[call] < turns[k + 1]:
                inside += direct[call]
                call += 1
            holds.append((turns[k + 1] - turns[k]) * 1e-9 - inside)
    return {"turns": count, "reader": statistics.median(reader_times) * 1e6,
            "direct": statistics.median(direct_times) * 1e6,
            "cost": statistics.median(costs) * 1e6,
            "hold": statistics.median(holds) * 1e6,
            "hold_p99": statistics.quantiles(holds, n=100)[98] * 1e6, "hold_max": max(holds) * 1e6}


def report(name, unit, result, goal):
    print("%s: %d turns a run\n  reader %.2f us a turn, direct calls %.2f us a turn; plug-in "
          "cost %.2f us per %s (goal: at most %d)\n  time a turn outside engine calls (lock "
          "hold or less): median %.2f, 99th percentile %.1f, largest %.1f us" % (
              name, result["turns"], result["reader"], result["direct"], result["cost"], unit,
              goal, result["hold"], result["hold_p99"], result["hold_max"]))


def main():
    features = oak_real_data.mono_feature_tracker_device()
    excerpt = oak_real_data.stereo_excerpt_device(oak_real_data.CroppedExcerpt(testing))
    print("%d runs each; the engine records into the capturing recorder only" % RUNS)
    for batch in (8, 1):
        streams, inputs, packets = imu_alone(features, batch)
        report("IMU alone, %d packet%s a message" % (batch, "s" if batch > 1 else ""),
               "packet", measure(features, streams, inputs, packets), 20)
    for name, recording in [("mono feature-tracker frame sets alone", features),
                            ("stereo 640x400 frame sets alone", excerpt)]:
        streams, inputs, sets = frames_alone(recording)
        report(name, "frame set", measure(recording, streams, inputs, sets), 100)


if __name__ == "__main__":
    main()
