#!/usr/bin/env python3
"""Writes tests/costs/long_tests.cmake, the seconds each long test takes, from a build's timings.

ctest -j starts the tests of the highest COST first, so that no core is left waiting on one long
test at the end of the run. A fresh build has no timings of its own, so the long tests carry their
cost in the tree; every other test keeps cost 0. ctest keeps the seconds it measured in
Testing/Temporary/CTestCostData.txt (an average over the runs of that build folder); measure on an
idle machine, one test per core, and regenerate the table from them:

    rm -f build/Testing/Temporary/CTestCostData.txt
    (cd build && taskset -c 0,1 ctest -j2)
    scripts/test_costs.py build

Usage: test_costs.py [BUILD_DIR] [--min-seconds S] [--output FILE]. Tests the build no longer
defines are left out.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TABLE = os.path.join(ROOT, "tests", "costs", "long_tests.cmake")
HEADER = """\
# Seconds each long test takes on one core, so that ctest -j starts them first; every other test
# keeps cost 0. Written by scripts/test_costs.py from a build's timings (its help says how to
# measure them); regenerate it when long tests are added, renamed or made faster.
"""
FAILED_TESTS_MARK = "---"


# GoogleTest names a parameterised case whose parameter it cannot print by the parameter's bytes,
# which may hold an address that changes with every build.
PARAMETER_BYTES = re.compile(r"# GetParam\(\) = \d+-byte object <")


def read_cost_data(text):
    """The seconds per test of a CTestCostData.txt: lines "NAME RUNS SECONDS" up to the list of
    the last failed tests (a name may hold spaces). Names that hold a parameter's bytes and lines
    of any other form are skipped."""
    costs = {}
    for line in text.splitlines():
        if line == FAILED_TESTS_MARK:
            break
        fields = line.rsplit(" ", 2)
        if len(fields) != 3 or PARAMETER_BYTES.search(fields[0]):
            continue
        name, runs, seconds = fields
        try:
            int(runs)
            costs[name] = float(seconds)
        except ValueError:
            continue
    return costs


def defined_tests(build_dir):
    """The names of the tests a build folder defines, as ctest reads them. ctest runs in a
    temporary folder that lists the build as its only subfolder, so that its log lands there and
    not in the build (where a running ctest may be writing its own)."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as testfile:
            testfile.write("subdirs([=[%s]=])\n" % os.path.abspath(build_dir))
        listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=folder, check=True,
                                 capture_output=True, text=True).stdout
    return {test["name"]: test for test in json.loads(listing)["tests"]}


def format_table(costs, min_seconds):
    """The table of the tests of at least min_seconds, the longest first."""
    long_tests = sorted((item for item in costs.items() if item[1] >= min_seconds),
                        key=lambda item: (-item[1], item[0]))
    rows = ["quorlis_test_cost(%.1f [=[%s]=])\n" % (seconds, name) for name, seconds in long_tests]
    return HEADER + "".join(rows)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--min-seconds", type=float, default=5.0,
                        help="the shortest test the table lists (default 5)")
    parser.add_argument("--output", default=TABLE, help="the table to write (default %(default)s)")
    args = parser.parse_args(argv)
    cost_file = os.path.join(args.build_dir, "Testing", "Temporary", "CTestCostData.txt")
    if not os.path.isfile(cost_file):
        sys.exit("test_costs.py: %s is absent: run the tests in %s first"
                 % (cost_file, args.build_dir))
    with open(cost_file) as data:
        costs = read_cost_data(data.read())
    tests = defined_tests(args.build_dir)
    costs = {name: seconds for name, seconds in costs.items() if name in tests}
    with open(args.output, "w") as table:
        table.write(format_table(costs, args.min_seconds))
    listed = sum(seconds >= args.min_seconds for seconds in costs.values())
    print("test_costs.py: %d tests of at least %g s in %s" % (listed, args.min_seconds, args.output))


if __name__ == "__main__":
    main(sys.argv[1:])
