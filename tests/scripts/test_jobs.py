"""How many jobs make's builds and test runs take: one per core, fewer when the memory available
would not hold them. The cores come from nproc (which OMP_NUM_THREADS sets), the memory from a
meminfo file of the test's."""
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GIB = 1024 * 1024  # in kB, as meminfo counts


def environment(tmp_path, cores, available_kib):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text("MemTotal:       24000000 kB\nMemFree:          500000 kB\n"
                       "MemAvailable:   %8d kB\n" % available_kib)
    variables = dict(os.environ, OMP_NUM_THREADS=str(cores), QUORLIS_MEMINFO=str(meminfo))
    # A make that runs these tests (make test JOBS=4) hands its command-line variables down to
    # every make below it through MAKEFLAGS; the make these tests start must see none of them.
    for name in ("JOBS", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKELEVEL"):
        variables.pop(name, None)
    return variables


@pytest.mark.parametrize("kind,cores,available_kib,jobs", [
    # 23 GiB available on 15 cores: a core each for plain builds; the sanitizer builds ran out of
    # memory with 15 jobs and not with 10.
    ("plain", 15, 23 * GIB, 15), ("instrumented", 15, 23 * GIB, 9),
    # A machine shared with other builds.
    ("plain", 15, 6 * GIB + GIB // 2, 6), ("instrumented", 15, 6 * GIB, 2),
    ("plain", 2, 23 * GIB, 2), ("instrumented", 2, 23 * GIB, 2),
    # Never none.
    ("plain", 4, GIB // 2, 1), ("instrumented", 4, GIB, 1),
])
def test_jobs_are_bounded_by_cores_and_memory(tmp_path, kind, cores, available_kib, jobs):
    run = subprocess.run([str(ROOT / "scripts" / "jobs"), kind], capture_output=True, text=True,
                         env=environment(tmp_path, cores, available_kib), check=True)
    assert run.stdout == "%d\n" % jobs


def test_make_runs_the_sanitizer_build_and_its_tests_with_the_bound(tmp_path):
    def job_counts(target, **variables):
        run = subprocess.run(["make", "-n", "-C", str(ROOT), target] +
                             ["%s=%s" % item for item in variables.items()],
                             capture_output=True, text=True, check=True,
                             env=environment(tmp_path, 15, 23 * GIB))
        return [int(n) for n in re.findall(r"(?:cmake --build|ctest) .*?-j (\d+)", run.stdout)]

    assert job_counts("sanitize") == [9, 9]
    assert job_counts("test") == [15, 15]
    assert job_counts("clang") == [15, 15]
    assert job_counts("sanitize", JOBS=3) == [3, 3]
