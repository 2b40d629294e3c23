"""Cost per output of a Python callback on a real replay, against a native callback.

    scripts/python bench/python_replay_bench.py [BUILD_DIR] [RECORDING]

BUILD_DIR defaults to build; it must hold the tests (the test module) and the benchmarks
(euroc_run). RECORDING defaults to BUILD_DIR/bench-replay-recording, which is made first when
absent: the EuRoC excerpt recorded losslessly by euroc_run.

The recording is replayed at unlimited speed, once per run; each output goes, on the replay's
delivery thread, to two callbacks in turn, and the wall time of each call is summed:
  (a) a bound native function of the output callback's type, which the callback conversion
      unwraps, so that it runs without the interpreter lock;
  (b) a Python callable that reads `pose` and `positionCovariance`, through the callback bridge.
Printed: the median and the mean time per output of each over all runs, and their differences. Goal:
(b) - (a) <= 5 us.
"""

import os
import pathlib
import statistics
import subprocess
import sys

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
RECORDING = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else BUILD / "bench-replay-recording")
EXCERPT = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data" / \
    "euroc-v101-excerpt"
sys.path[:0] = [str(BUILD / "python"), str(BUILD / "tests" / "python")]

import quorlis_native_testing as testing  # noqa: E402

RUNS = 5
LOSSLESS = ["-recorderColorCodec=ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 "
            "-threads 2", "-recorderPixelFormat=gray"]


def record():
    if (RECORDING / "data.jsonl").is_file():
        return
    excerpt = pathlib.Path(os.environ.get("QUORLIS_EUROC_EXCERPT", EXCERPT))
    subprocess.run([str(BUILD / "bench" / "euroc_run"), str(excerpt),
                    str(excerpt / "calibration.json"), str(BUILD / "bench-replay-live"),
                    "-recordingPath=" + str(RECORDING)] + LOSSLESS,
                   check=True, stdout=subprocess.DEVNULL)


def reader(output):
    output.pose
    output.positionCovariance


def main():
    record()
    native, python = [], []
    for _ in range(RUNS):
        first, second = testing.timeReplayCallbacks(
            str(RECORDING), "vioThread: false\n", testing.countOutput, reader)
        native += first
        python += second
    # The first call of a run also makes the delivery thread's Python thread state.
    first_calls = python[::len(python) // RUNS]
    for name, times in [("native", native), ("python", python)]:
        globals()[name + "_median"] = statistics.median(times) * 1e6
        globals()[name + "_mean"] = statistics.mean(times) * 1e6
    print("replay of %s at unlimited speed, %d outputs per run, %d runs; us per output:" % (
        RECORDING, len(native) // RUNS, RUNS))
    print("  (a) native callback:                          median %8.3f  mean %8.3f" % (
        native_median, native_mean))
    print("  (b) Python reading pose, positionCovariance:  median %8.3f  mean %8.3f" % (
        python_median, python_mean))
    print("  first call of (b) in each run: %s" % " ".join("%.0f" % (t * 1e6) for t in first_calls))
    print("  (b) - (a): median %.3f, mean %.3f (goal: at most 5)" % (
        python_median - native_median, python_mean - native_mean))


if __name__ == "__main__":
    main()
