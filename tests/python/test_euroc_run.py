"""The real EuRoC excerpt through the API, with outputs collected by a Python callback."""

import os
import pathlib
import subprocess

import pytest

import quorlis_native_testing as testing
from conftest import shared_data

# What euroc_run runs with when given no configuration.
CONFIGURATION = "vioThread: false\n"


def trajectory_line(origin, pose):
    """The trajectory.txt line of euroc_run for a pose."""
    seconds, nanoseconds = divmod(origin + round(pose.time * 1e9), 10**9)
    p, q = pose.position, pose.orientation
    return "%d.%09d %.9f %.9f %.9f %.9f %.9f %.9f %.9f" % (
        seconds, nanoseconds, p.x, p.y, p.z, q.x, q.y, q.z, q.w)


@pytest.fixture(scope="module")
def excerpt_run():
    dataset = shared_data("euroc-v101-excerpt")
    collected = []
    origin, kept = testing.runEuroc(str(dataset), (dataset / "calibration.json").read_text(),
                                    CONFIGURATION, lambda output: collected.append(output.pose))
    return dataset, origin, kept, collected


def test_the_callback_receives_every_output_of_the_run_in_order(excerpt_run):
    _, origin, kept, collected = excerpt_run
    assert len(collected) > 50
    assert [trajectory_line(origin, pose) for pose in collected] == [
        trajectory_line(origin, pose) for pose in kept]


def test_the_collected_outputs_are_the_trajectory_of_euroc_run(excerpt_run, tmp_path):
    dataset, origin, _, collected = excerpt_run
    euroc_run = pathlib.Path(os.environ.get("QUORLIS_EUROC_RUN", ""))
    if not euroc_run.is_file():
        pytest.skip("QUORLIS_EUROC_RUN names no built program")
    subprocess.run([str(euroc_run), str(dataset), str(dataset / "calibration.json"),
                    str(tmp_path)], check=True, capture_output=True, timeout=250)
    expected = (tmp_path / "trajectory.txt").read_text().splitlines()
    assert [trajectory_line(origin, pose) for pose in collected] == expected
