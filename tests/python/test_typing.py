"""The type stubs the build writes beside the module: a type checker reads the package `quorlis`
and the module `quorlis_native` as an installed, typed package, and finds wrong calls."""

import os
import pathlib
import subprocess
import sys

import pytest

import quorlis
from conftest import PROJECT_ROOT

EXAMPLE = PROJECT_ROOT / "examples" / "python" / "replay_map.py"
PACKAGE_FOLDER = pathlib.Path(quorlis.__file__).parent


def mypy(*arguments):
    """mypy's exit status and report; the module's folder is on the interpreter's path, where mypy
    looks for installed packages, as it finds them in site-packages after `pip install .`."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", os.devnull, "--no-error-summary",
         *map(str, arguments)],
        capture_output=True, text=True, cwd=PROJECT_ROOT)
    return result.returncode, result.stdout + result.stderr


def test_the_package_is_marked_typed_and_has_stubs_of_every_module():
    assert (PACKAGE_FOLDER / "py.typed").is_file()
    stubs = {path.name for path in PACKAGE_FOLDER.glob("*.pyi")}
    assert stubs == {"__init__.pyi", "mapping.pyi", "calibration.pyi", "depthai.pyi"}
    module_stubs = {path.name for path in (PACKAGE_FOLDER.parent / "quorlis_native-stubs").glob("*.pyi")}
    assert module_stubs == stubs


def test_the_stubs_are_valid_for_the_checker():
    status, report = mypy(*sorted(PACKAGE_FOLDER.glob("*.pyi")))
    assert status == 0, report


def test_the_example_checks_clean():
    status, report = mypy(EXAMPLE)
    assert status == 0, report


WRONG_CALLS = {
    # A string where a float is taken.
    "speed_as_text": ('import quorlis\nquorlis.Replay("folder").setPlaybackSpeed("fast")\n',
                      'Argument 1 to "setPlaybackSpeed" of "Replay" has incompatible type "str"'),
    "speed_as_text_native": (
        'import quorlis_native\nquorlis_native.Replay("folder").setPlaybackSpeed("fast")\n',
        'Argument 1 to "setPlaybackSpeed" of "Replay" has incompatible type "str"'),
    # A callback that takes the wrong output.
    "callback_of_another_output": (
        'import quorlis\n'
        'def keep(output: quorlis.GnssVioOutput) -> None: ...\n'
        'quorlis.Replay("folder").setOutputCallback(keep)\n',
        'Argument 1 to "setOutputCallback" of "Replay" has incompatible type'),
    # A name the mapping outputs do not have.
    "misspelt_map_member": (
        'from quorlis_native import mapping\n'
        'def count(update: mapping.MapperOutput) -> int:\n'
        '    return len(update.map.keyframes)\n',
        '"Map" has no attribute "keyframes"'),
}


@pytest.fixture(scope="module")
def wrong_call_report(tmp_path_factory):
    """mypy's report over one file per wrong call, checked in one run."""
    folder = tmp_path_factory.mktemp("wrong_calls")
    for name, (program, _) in WRONG_CALLS.items():
        (folder / f"{name}.py").write_text(program)
    _, report = mypy(*sorted(folder.glob("*.py")))
    return report


@pytest.mark.parametrize("name", WRONG_CALLS)
def test_wrong_calls_are_found(wrong_call_report, name):
    error = WRONG_CALLS[name][1]
    lines = [line for line in wrong_call_report.splitlines() if f"{name}.py:" in line]
    assert any(error in line and ": error:" in line for line in lines), wrong_call_report
