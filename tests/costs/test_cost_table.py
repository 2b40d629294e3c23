"""The table of long tests: what its script reads of ctest's timings, that ctest starts the tests of
the table it writes first, and that this build's tests carry the costs of the committed table."""
import importlib.util
import os
import re
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "test_costs.py")
_spec = importlib.util.spec_from_file_location("test_costs_script", SCRIPT)
test_costs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(test_costs)

TABLE_ROW = re.compile(r"^quorlis_test_cost\(([0-9.]+) \[=\[(.*)\]=\]\)$", re.M)


@pytest.mark.parametrize("cost_data, expected", [
    ("python_test_replay 3 75.25\nSuite.Case/2 1 0.5\n",
     {"python_test_replay": 75.25, "Suite.Case/2": 0.5}),
    # After the mark come the names of the tests that failed last time, not timings.
    ("Suite.Slow 2 40\n---\nSuite.Failed\nSuite.Other 1 9\n", {"Suite.Slow": 40.0}),
    ("Flights/Real.Flight/Euroc  # GetParam() = \"euroc\" 2 12.5\n",
     {"Flights/Real.Flight/Euroc  # GetParam() = \"euroc\"": 12.5}),
    # A parameter's bytes may be an address, which gives the case another name in the next build.
    ("Clouds/Box.Covers/normals  # GetParam() = 32-byte object <76-AA B3-90> 3 10.8\n", {}),
    ("Suite.Runs x 12\nSuite.Seconds 1 y\nSuite.Short 4\n", {}),
])
def test_reads_the_timings_ctest_reads(cost_data, expected):
    assert test_costs.read_cost_data(cost_data) == expected


def write_test_tree(folder, names, table):
    """A ctest folder that defines a test per name and then applies the table, as the build's last
    folder does."""
    shutil.copy(os.path.join(HERE, "apply_costs.cmake"), folder)
    (folder / "long_tests.cmake").write_text(table)
    lines = ["add_test([=[%s]=] cmake -E true)\n" % name for name in names]
    lines.append("include([=[%s]=])\n" % (folder / "apply_costs.cmake"))
    (folder / "CTestTestfile.cmake").write_text("".join(lines))


def test_the_long_tests_of_the_table_start_first(tmp_path):
    spaced = 'Flights/Real.Flight/Euroc  # GetParam() = "euroc"'
    costs = {"Quick.One": 0.1, "Rendered/Targets.Corners/3": 40.04, "Quick.Two": 4.99,
             spaced: 12.0, "python_test_replay": 75.26, "Quick.Three": 0.2}
    write_test_tree(tmp_path, costs, test_costs.format_table(costs, min_seconds=5))

    tests = test_costs.defined_tests(tmp_path)
    given = {name: [p["value"] for p in test.get("properties", []) if p["name"] == "COST"]
             for name, test in tests.items()}
    # ctest holds a cost as a float.
    assert given == {"Quick.One": [], "Rendered/Targets.Corners/3": [pytest.approx(40.0)],
                     "Quick.Two": [], spaced: [pytest.approx(12.0)],
                     "python_test_replay": [pytest.approx(75.3)], "Quick.Three": []}

    run = subprocess.run(["ctest", "-j2", "-V"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    started = re.findall(r"^ *Start +\d+: (.*)$", run.stdout, re.M)
    assert started[:3] == ["python_test_replay", "Rendered/Targets.Corners/3", spaced], run.stdout


def test_this_builds_tests_carry_the_costs_of_the_table():
    build_dir = os.environ.get("QUORLIS_BUILD_DIR")
    if not build_dir:
        pytest.skip("QUORLIS_BUILD_DIR (set by ctest) names no build folder")
    with open(os.path.join(HERE, "long_tests.cmake")) as table:
        rows = [(name, float(seconds)) for seconds, name in TABLE_ROW.findall(table.read())]
    assert rows, "the table lists no test"
    tests = test_costs.defined_tests(build_dir)
    defined = [(name, seconds) for name, seconds in rows if name in tests]
    # Some tests of the table belong to optional folders (the benchmarks); most are always built.
    assert len(defined) > len(rows) // 2, "the table names tests this build does not define"
    for name, seconds in defined:
        cost = [p["value"] for p in tests[name].get("properties", []) if p["name"] == "COST"]
        assert cost == [pytest.approx(seconds)], name


def test_no_test_of_this_build_is_named_by_a_parameters_bytes():
    # Such a name may hold an address and change with the next build, and the table cannot list it.
    build_dir = os.environ.get("QUORLIS_BUILD_DIR")
    if not build_dir:
        pytest.skip("QUORLIS_BUILD_DIR (set by ctest) names no build folder")
    named_by_bytes = sorted(name for name in test_costs.defined_tests(build_dir)
                            if test_costs.PARAMETER_BYTES.search(name))
    assert named_by_bytes == []
