"""Cost per output delivered from a native thread to a callback, through the Python module.

    scripts/python bench/python/python_callback_bench.py [BUILD_DIR]     (default: build)

Uses the test module's output driver (tests/python/), so the build must include the tests. A
native thread takes each output from a pool like the engine's, fills it and hands it to:
  (a) a native callback (a bound native function of the callback's type, called directly);
  (b) a Python callable that does nothing, through the callback bridge;
  (c) a Python callable that reads `pose`, `positionCovariance` and `getCameraPose(0)`;
  (d) case (b) while another Python thread runs pure Python code, so that every call waits for
      the interpreter lock, which that thread gives up only every switch interval.
Each case is the median of several runs of the driver's own wall time per output. Goal:
(b) - (a) <= 2 us.
"""

import pathlib
import statistics
import sys
import threading

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
sys.path[:0] = [str(BUILD / "python"), str(BUILD / "tests" / "python")]

import quorlis_native_testing as testing  # noqa: E402

RUNS = 5


def microseconds_per_output(callback, count):
    samples = []
    for _ in range(RUNS):
        driver = testing.OutputDriver(callback, count)
        driver.join()
        samples.append(driver.secondsPerOutput * 1e6)
    return statistics.median(samples)


def no_op(output):
    pass


def reader(output):
    output.pose
    output.positionCovariance
    output.getCameraPose(0)


def with_busy_thread(measure):
    stop = threading.Event()

    def spin():
        n = 0
        while not stop.is_set():
            n += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        return measure()
    finally:
        stop.set()
        thread.join()


def main():
    native = microseconds_per_output(testing.countOutput, 200000)
    python = microseconds_per_output(no_op, 200000)
    reading = microseconds_per_output(reader, 50000)
    contended = with_busy_thread(lambda: microseconds_per_output(no_op, 1000))
    print("us per output delivered from a native thread (median of %d runs):" % RUNS)
    print("  (a) native callback:                              %10.3f" % native)
    print("  (b) no-op Python callable:                        %10.3f" % python)
    print("  (c) callable reading pose, covariance, camera pose:%10.3f" % reading)
    print("  (d) (b) with another Python thread busy:          %10.3f  (switch interval %.0f us)"
          % (contended, sys.getswitchinterval() * 1e6))
    print("  (b) - (a): %.3f us (goal: at most 2 us)" % (python - native))


if __name__ == "__main__":
    main()
