"""Cost per output of a Python callback on a real replay, against a native callback.

    scripts/python bench/python/python_replay_bench.py [BUILD_DIR] [RECORDING]

BUILD_DIR defaults to build; it must hold the tests (the test module) and the tools
(euroc_run). RECORDING defaults to BUILD_DIR/bench-replay-recording, which is made first when
absent: the EuRoC excerpt recorded losslessly by euroc_run.

The recording is replayed at unlimited speed, once per run; each output goes, on the replay's
delivery thread, to two callbacks in turn, and the wall time of each call is summed:
  (a) a bound native function of the output callback's type, which the callback conversion
      unwraps, so that it runs without the interpreter lock;
  (b) a Python callable that reads `pose` and `positionCovariance`, through the callback bridge.
Printed: the median and the mean time per output of each over all runs, and their differences. Goal:
(b) - (a) <= 5 us.

Between two outputs the replay decodes and tracks a frame, so the interpreter's code and data are
out of the caches at every call. What the interpreter alone costs there is measured in runs of
their own, one kind of call per run:
  (c) a Python callable that does nothing, through the callback bridge;
  (d) taking and giving back the interpreter lock as the bridge does, and nothing else;
  (e) (d) with a call of a Python function without arguments under the lock;
  (f) (b) called a second time at once on the same output, with the caches warm from the first.
(f) is the whole cost of the bridge and the attribute reads when the caches are warm; (b) - (f)
is what the cold caches add.
"""

import os
import pathlib
import statistics
import subprocess
import sys

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
RECORDING = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else BUILD / "bench-replay-recording")
EXCERPT = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data" / \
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
    subprocess.run([str(BUILD / "tools" / "euroc_run"), str(excerpt),
                    str(excerpt / "calibration.json"), str(BUILD / "bench-replay-live"),
                    "-recordingPath=" + str(RECORDING)] + LOSSLESS,
                   check=True, stdout=subprocess.DEVNULL)


def reader(output):
    output.pose
    output.positionCovariance


def no_op(*arguments):
    pass


def per_run(times, count):
    """The times without the first call of each run, which makes the thread's Python state."""
    return [t for i, t in enumerate(times) if i % count != 0]


def main():
    record()
    native, python, no_op_python, lock, bare, warm = [], [], [], [], [], []
    for _ in range(RUNS):
        first, second = testing.timeReplayCallbacks(
            str(RECORDING), "vioThread: false\n", testing.countOutput, reader)
        native += first
        python += second
        no_op_python += testing.timeReplayCallbacks(
            str(RECORDING), "vioThread: false\n", testing.countOutput, no_op)[1]
        lock += testing.timeReplayInterpreter(str(RECORDING), "vioThread: false\n", None)
        bare += testing.timeReplayInterpreter(str(RECORDING), "vioThread: false\n", no_op)
        warm += testing.timeReplayCallbacks(str(RECORDING), "vioThread: false\n", reader, reader)[1]
    count = len(native) // RUNS
    first_calls = python[::count]
    print("replay of %s at unlimited speed, %d outputs per run, %d runs; us per output:" % (
        RECORDING, count, RUNS))
    medians = {}
    for key, name, times in [
            ("a", "native callback", native),
            ("b", "Python reading pose, positionCovariance", python),
            ("c", "Python doing nothing", no_op_python),
            ("d", "interpreter lock taken and given back", lock),
            ("e", "(d) with a call without arguments", bare),
            ("f", "(b) again at once, caches warm", warm)]:
        kept = per_run(times, count)
        medians[key] = statistics.median(kept) * 1e6
        print("  (%s) %-41s median %8.3f  mean %8.3f" % (
            key, name + ":", medians[key], statistics.mean(kept) * 1e6))
    print("  first call of (b) in each run (left out above): %s" % " ".join(
        "%.0f" % (t * 1e6) for t in first_calls))
    print("  (b) - (a): median %.3f (goal: at most 5); (c) - (a): %.3f; (e) - (a): %.3f" % (
        medians["b"] - medians["a"], medians["c"] - medians["a"], medians["e"] - medians["a"]))
    print("  (f), the whole call with warm caches: %.3f; (b) - (f), the cold caches: %.3f" % (
        medians["f"], medians["b"] - medians["f"]))


if __name__ == "__main__":
    main()
