"""Python callables called from native threads: order, errors, shutdown."""

import gc
import os
import subprocess
import sys
import textwrap
import time

import pytest

import quorlis_native as qn
import quorlis_native_testing as testing


def test_outputs_of_a_native_thread_arrive_once_in_order_while_python_runs():
    received = []

    def collect(output):
        received.append((output.tag, output.pose.time, output.pose.position.x,
                         output.positionCovariance[0, 0], output.getCameraPose(0).pose.time))

    count = 10000
    driver = testing.OutputDriver(collect, count)
    # The main thread keeps running Python code meanwhile.
    busy = 0
    while not driver.finished:
        busy = sum(range(1000)) + busy % 7
    assert driver.join() == count
    assert busy >= 0
    assert len(received) == count
    for i, (tag, stamp, x, variance, camera_time) in enumerate(received):
        assert (tag, stamp, x, variance, camera_time) == (i, 0.01 * i, float(i), float(i), 0.01 * i)


def test_exceptions_of_the_callable_are_reported_and_delivery_goes_on(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    received = []

    def fail_every_100th(output):
        if output.tag % 100 == 99:
            raise ValueError(f"output {output.tag}")
        received.append(output.tag)

    assert testing.OutputDriver(fail_every_100th, 10000).join() == 10000
    assert len(reports) == 100
    assert len(received) == 9900 and received == sorted(received)
    for n, report in enumerate(reports):
        assert report.exc_type is ValueError
        assert str(report.exc_value) == f"output {100 * n + 99}"
        assert report.exc_traceback is not None
        assert report.exc_traceback.tb_frame.f_code.co_name == "fail_every_100th"
        assert report.object == "Quorlis output callback"


def test_return_values_are_dropped_and_wrong_signatures_reported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    assert testing.OutputDriver(lambda output: [output] * 3, 200).join() == 200
    assert testing.OutputDriver(lambda: None, 3).join() == 3
    assert [report.exc_type for report in reports] == [TypeError] * 3


def test_arguments_take_the_registered_class_of_their_dynamic_type():
    received = []
    testing.deliverMixedOutputs(lambda output: received.append((type(output), output.tag)), 6)
    assert received == [(qn.VioOutput if i % 2 == 0 else testing.MarkedOutput, i)
                        for i in range(6)]


def test_none_gives_no_callback_and_other_objects_are_refused():
    assert testing.OutputDriver(None, 50).join() == 50
    with pytest.raises(TypeError, match="Quorlis output callback: expected a callable or None"):
        testing.OutputDriver(5, 1)


def test_a_native_function_of_the_callback_type_runs_without_the_lock():
    before = testing.countedOutputs()
    interval = sys.getswitchinterval()
    # The main thread would give up the lock only every 100 s; a callback that needed it could
    # not run before the deadline.
    sys.setswitchinterval(100.0)
    try:
        driver = testing.OutputDriver(testing.countOutput, 1000)
        deadline = time.monotonic() + 20.0
        while not driver.finished and time.monotonic() < deadline:
            pass
        finished = driver.finished
    finally:
        sys.setswitchinterval(interval)
    assert finished
    assert driver.join() == 1000
    assert testing.countedOutputs() - before == 1000


def test_destroying_a_running_driver_stops_it():
    received = []
    driver = testing.OutputDriver(lambda output: received.append(output.tag), -1)
    while len(received) < 100:
        time.sleep(0.001)
    start = time.monotonic()
    del driver
    gc.collect()
    assert time.monotonic() - start < 10.0
    count = len(received)
    time.sleep(0.05)
    assert len(received) == count


EXIT_WITH_A_RUNNING_DRIVER = textwrap.dedent("""
    import time
    import quorlis_native_testing as testing
    seen = []
    driver = testing.OutputDriver(lambda output: seen.append(output.tag), -1)
    while len(seen) < 100:
        time.sleep(0.001)
    print("running")
""")


def test_an_interpreter_exits_while_a_driver_runs():
    result = subprocess.run([sys.executable, "-c", EXIT_WITH_A_RUNNING_DRIVER],
                            env=dict(os.environ), capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "running\n"
    assert result.stderr == ""
