"""The type stubs the build writes beside the module: a type checker reads the package `quorlis`
and the module `quorlis_native` as an installed, typed package, and finds wrong calls."""

import os
import pathlib
import re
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


# The stub generator falls back to this signature where a docstring gives it none: to a type
# checker every such attribute or method is untyped.
UNTYPED_SIGNATURE = re.compile(r"^\s*def (\w+)\((?:self, )?\*args, \*\*kwargs\)", re.MULTILINE)


def test_no_attribute_or_method_falls_back_to_an_untyped_signature():
    untyped = [f"{stub.name}: {name}" for stub in sorted(PACKAGE_FOLDER.glob("*.pyi"))
               for name in UNTYPED_SIGNATURE.findall(stub.read_text())]
    assert untyped == []


def test_the_example_checks_clean():
    status, report = mypy(EXAMPLE)
    assert status == 0, report


# What the module takes, which the stubs must take too: the keyword forms with every kind of
# field (the containers also from a list and a dict, as the bindings convert them), numbers as
# start and stop times.
RIGHT_CALLS = """
import quorlis
from quorlis import calibration, depthai
configuration = depthai.Configuration(useSlam=False, accFrequencyHz=200, inputResolution="800p",
                                      imuToGnss=quorlis.Vector3d(), parameterSets=["oak-d"],
                                      internalParameters={"isRae": True})
configuration.update(fastVio=True, monoQueueSize=4)
configuration.parameterSets = ["wrapper-base", "live"]
configuration.internalParameters = {"useRaeBackCameras": "true"}
pipeline = depthai.Pipeline(object(), useStereo=False, keyframeCandidateEveryNthFrame=3)
plain = depthai.Pipeline(object())
replay = quorlis.Replay("folder", startTime=1, stopTime=2.5)
unbounded = quorlis.Replay("folder", startTime=None, stopTime=None)
def reconverted(args: calibration.Args) -> calibration.Args:
    return calibration.convert_args(args)
"""


def test_what_the_module_takes_checks_clean(tmp_path):
    program = tmp_path / "right_calls.py"
    program.write_text(RIGHT_CALLS)
    status, report = mypy(program)
    assert status == 0, report


# What the checker sees of values the module hands out, each with the type it must reveal: an
# attribute or result typed Any (a getter without a signature, an object result) hides every
# misuse of the value.
REVEAL_PARAMETERS = (
    "output: quorlis.VioOutput, gnss: quorlis.GnssVioOutput, point: quorlis.FeaturePoint, "
    "points: quorlis.FeaturePointVector, frame: quorlis.Frame, update: mapping.MapperOutput, "
    "key_frame: mapping.KeyFrame, frames: mapping.FrameSet, map_frame: mapping.Frame, "
    "marker: mapping.VisualMarker, configuration: depthai.Configuration, "
    "pipeline: depthai.Pipeline, session: depthai.Session")
REVEALED_TYPES = {
    "output.pose": "quorlis.Pose",
    "output.velocity": "quorlis.Vector3d",
    "output.angularVelocity": "quorlis.Vector3d",
    "output.status": "quorlis.TrackingStatus",
    "output.tag": "int",
    "output.positionCovariance": "numpy.ndarray[SHAPE, numpy.dtype[numpy.float64]]",
    "output.velocityCovariance": "numpy.ndarray[SHAPE, numpy.dtype[numpy.float64]]",
    "output.poseTrail": "list[quorlis.Pose]",
    "output.globalPose": "quorlis.GnssVioOutput | None",
    "gnss.coordinates": "quorlis.WgsCoordinates",
    "gnss.orientation": "quorlis.Quaternion",
    "gnss.status": "quorlis.GnssVioOutputStatus",
    "gnss.enuPositionCovariance": "list[list[float]]",
    "point.pixelCoordinates": "quorlis.PixelCoordinates",
    "point.position": "quorlis.Vector3d",
    "points.pop()": "quorlis.FeaturePoint",
    "frame.cameraPose": "quorlis.CameraPose",
    "frame.image": "quorlis.Bitmap | None",
    "update.mesh": "quorlis.mapping.Mesh | None",
    "update.map.keyFrames": "dict[int, quorlis.mapping.KeyFrame]",
    "update.map.mapPoints": "dict[int, quorlis.Vector3d]",
    "key_frame.pointCloud": "quorlis.mapping.PointCloud | None",
    "key_frame.angularVelocity": "quorlis.Vector3d",
    "frames.depthFrame": "quorlis.mapping.Frame | None",
    "map_frame.cameraPose": "quorlis.CameraPose",
    "map_frame.visualMarkers": "list[quorlis.mapping.VisualMarker]",
    "marker.center": "quorlis.PixelCoordinates",
    "marker.corners": "list[quorlis.PixelCoordinates]",
    "marker.pose": "quorlis.Pose",
    "configuration.imuToGnss": "quorlis.Vector3d | None",
    "configuration.asDict()": "dict[str, Any]",
    "pipeline.imuToCameraLeft": "list[list[float]]",
    "pipeline.hooks.imu": "def (Any) -> Any",
    "session.getOutput()": "quorlis.VioOutput | None",
}


@pytest.fixture(scope="module")
def revealed_types(tmp_path_factory):
    """The type mypy reveals of each expression, from one run over one function."""
    program = tmp_path_factory.mktemp("reveal") / "reveal.py"
    expressions = list(REVEALED_TYPES)
    program.write_text(
        "import quorlis\nfrom quorlis import depthai, mapping\n"
        f"def reveal({REVEAL_PARAMETERS}) -> None:\n"
        + "".join(f"    reveal_type({expression})\n" for expression in expressions))
    _, report = mypy(program)
    # The expressions' lines follow the three lines of the header.
    revealed = {}
    for match in re.finditer(r"reveal\.py:(\d+): note: Revealed type is \"(.*)\"", report):
        revealed[expressions[int(match.group(1)) - 4]] = match.group(2)
    assert len(revealed) == len(expressions), report
    return revealed


# numpy's versions spell an array of any shape differently.
ANY_SHAPE = re.compile(r"^numpy\.ndarray\[(?:tuple\[Any, \.\.\.\]|Any), ")


@pytest.mark.parametrize("expression", REVEALED_TYPES)
def test_values_of_the_module_are_typed(revealed_types, expression):
    revealed = ANY_SHAPE.sub("numpy.ndarray[SHAPE, ", revealed_types[expression])
    assert revealed == REVEALED_TYPES[expression]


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
    # A value used as what it is not, read through typed attributes.
    "position_as_text": (
        'import quorlis\n'
        'def label(output: quorlis.VioOutput) -> str:\n'
        '    return output.pose.position.x\n',
        'Incompatible return value type (got "float", expected "str")'),
    "key_frame_cloud_without_none_check": (
        'from quorlis import mapping\n'
        'def size(key_frame: mapping.KeyFrame) -> int:\n'
        '    return key_frame.pointCloud.size()\n',
        'Item "None" of "PointCloud | None" has no attribute "size"'),
    # Values that the bindings check themselves, typed as what they take.
    "queue_size_as_float": (
        'from quorlis import depthai\ndepthai.Configuration().imuQueueSize = 1.5\n',
        'Incompatible types in assignment (expression has type "float"'),
    "feature_point_vector_of_text": (
        'import quorlis\nquorlis.FeaturePointVector().append("point")\n',
        'Argument 1 to "append" of "FeaturePointVector" has incompatible type "str"'),
    # A name the mapping outputs do not have.
    "misspelt_map_member": (
        'from quorlis_native import mapping\n'
        'def count(update: mapping.MapperOutput) -> int:\n'
        '    return len(update.map.keyframes)\n',
        '"Map" has no attribute "keyframes"'),
    # The keyword forms that set the DepthAI configuration's fields take each field with its type,
    # and no other name.
    "configuration_keyword_as_text": (
        'from quorlis import depthai\ndepthai.Configuration(accFrequencyHz="200")\n',
        'Argument "accFrequencyHz" to "Configuration" has incompatible type "str"'),
    "misspelt_configuration_keyword": (
        'from quorlis import depthai\ndepthai.Configuration(useSlm=False)\n',
        'Unexpected keyword argument "useSlm" for "Configuration"'),
    "update_keyword_as_float": (
        'from quorlis import depthai\ndepthai.Configuration().update(monoQueueSize=1.5)\n',
        'Argument "monoQueueSize" to "update" of "Configuration" has incompatible type "float"'),
    "misspelt_pipeline_keyword": (
        'from quorlis import depthai\ndepthai.Pipeline(object(), useSlm=False)\n',
        'Unexpected keyword argument "useSlm" for overloaded function "Pipeline"'),
    # Classes whose objects only the module makes: calling them raises TypeError.
    "calibration_args_constructed": (
        'from quorlis import calibration\ncalibration.Args()\n',
        'Cannot instantiate abstract class "Args"'),
    "output_constructed": (
        'import quorlis_native\nquorlis_native.VioOutput()\n',
        'Cannot instantiate abstract class "VioOutput"'),
    "replay_start_as_text": (
        'import quorlis\nquorlis.Replay("folder", startTime="5")\n',
        'No overload variant of "Replay" matches argument types "str", "str"'),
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
