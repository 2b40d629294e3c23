"""The module's entry: what it registers, under which names, in which order; the version check."""

import ast
import importlib
import os
import pathlib
import subprocess
import sys

import pytest

import quorlis
import quorlis_native as qn
from conftest import pyenv_interpreter

# Registration order of the top-level module, with each class docstring.
CLASS_DOCS = [
    ("TrackingStatus", None),
    ("GnssVioOutputStatus", None),
    ("ColorFormat", None),
    ("Vector3d", "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. "
                 "Each property is a ``float``."),
    ("Vector3f", "Vector in R^3. Single precision."),
    ("PixelCoordinates", "Coordinates of an image pixel (x, y), subpixel accuracy (``float``)."),
    ("Quaternion", "Quaternion representation of a rotation. Hamilton convention. Each property "
                   "is a ``float``."),
    ("Pose", "Represents the pose (position & orientation) of a device at a given time. This "
             "typically corresponds the pose of the IMU (configurable). See :class:`.CameraPose` "
             "for exact poses of the cameras. "),
    ("WgsCoordinates", None),
    ("GnssVioOutput", "GNSS-VIO output"),
    ("FeaturePointVector", None),
    ("FeaturePoint", "Sparse 3D feature point observed from a certain camera frame."),
    ("Camera", "Represents the intrinsic parameters of a particular camera. If the input image is "
               "distorted, the camera and projection matrices correspond to the undistorted / "
               "rectified image. "),
    ("CameraPose", "Represents the pose (position & orientation) and other parameters of a "
                   "particular camera."),
    ("VioOutput", "Main output structure"),
    ("Bitmap", "Represents a grayscale or RGB bitmap"),
    ("Frame", "A camera frame with a pose"),
    ("Replay", "Replay previously recorded data"),
]
SUBMODULES = ["mapping", "calibration", "depthai"]
# Registered in the top-level module while the device plug-in's Configuration registers: its two
# containers and the map views of StringStringMap.
CONTAINERS = ["StringVector", "StringStringMap", "KeysView", "ValuesView", "ItemsView"]
# The classes of each submodule, in registration order; the members of `calibration` are checked
# by test_calibration.py.
SUBMODULE_CLASSES = {
    "mapping": ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame", "PointCloud",
                "VisualMarker"],
    "depthai": ["Configuration", "Hooks", "Session", "Pipeline"],
}


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_the_module_holds_the_classes_then_the_submodules_in_registration_order():
    assert public_names(qn) == [name for name, _ in CLASS_DOCS] + SUBMODULES + CONTAINERS
    assert qn.__name__ == "quorlis_native"
    assert qn.__doc__ is None


def test_classes_report_the_module_quorlis_with_their_docstrings():
    for name, doc in CLASS_DOCS:
        cls = getattr(qn, name)
        assert cls.__module__ == "quorlis", name
        assert cls.__qualname__ == name
        if doc is not None:
            assert cls.__doc__ == doc, name
    # A class registered without a docstring has none, apart from the member list of an
    # enumeration.
    assert qn.WgsCoordinates.__doc__ is None
    assert qn.FeaturePointVector.__doc__ is None


def test_submodules_are_named_under_quorlis_and_entered_in_the_module_table():
    for name in SUBMODULES:
        submodule = getattr(qn, name)
        assert submodule.__name__ == "quorlis." + name
        assert sys.modules["quorlis." + name] is submodule
        assert submodule.__doc__ is None
        if name != "calibration":
            assert public_names(submodule) == SUBMODULE_CLASSES[name]


def test_the_module_offers_no_function_or_constant_of_its_own():
    for name in public_names(qn):
        value = getattr(qn, name)
        assert isinstance(value, type) or value in [getattr(qn, s) for s in SUBMODULES], name
    for member in ["INIT", "TRACKING", "VIO", "GNSS", "GRAY", "RGB", "NONE"]:
        assert not hasattr(qn, member)


def test_the_mapping_frame_is_another_class():
    assert qn.mapping.Frame is not qn.Frame
    assert qn.mapping.Frame.__doc__ != qn.Frame.__doc__


def test_the_quorlis_package_is_the_module_under_the_name_its_classes_report():
    for name in public_names(qn):
        assert getattr(quorlis, name) is getattr(qn, name)
    for name in SUBMODULES:
        assert importlib.import_module("quorlis." + name) is getattr(qn, name)


def test_a_fresh_interpreter_imports_the_module_from_the_build_folder():
    module_folder = os.path.dirname(qn.__file__)
    result = subprocess.run(
        [sys.executable, "-c", "import quorlis_native, quorlis; print(quorlis_native.Pose)"],
        env={**os.environ, "PYTHONPATH": module_folder}, capture_output=True, text=True,
        timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "<class 'quorlis.Pose'>\n"


LOAD_BY_PATH = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("quorlis_native", sys.argv[1])
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(repr(str(error)))
    print(repr(sys.version))
"""


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_other_interpreter_versions_are_refused(version):
    python = pyenv_interpreter(version)
    if python is None:
        pytest.skip(f"no Python {version} interpreter here")
    result = subprocess.run([str(python), "-c", LOAD_BY_PATH, qn.__file__],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    message, interpreter_version = map(ast.literal_eval, result.stdout.splitlines())
    assert message == ("Python version mismatch: module was compiled for Python 3.12, but the "
                       f"interpreter version is incompatible: {interpreter_version}.")


# The package's import, caught: what it raises, and the interpreter's version text.
IMPORT_PACKAGE = """
import sys
try:
    import quorlis
except ImportError as error:
    print(repr(str(error)))
    print(repr(sys.version))
"""


def package_refusal(message_version, interpreter_version, module_files):
    return ("Quorlis error: Python version mismatch: module was compiled for Python "
            f"{message_version}, but the interpreter version is incompatible: "
            f"{interpreter_version}. The module quorlis_native found is {module_files}: run it "
            f"with Python {message_version}, or build it for this interpreter (pip install .).")


# The extension's file name carries the version it was built for: an interpreter of another
# version never finds the file, and the package names both versions instead of "No module named
# 'quorlis_native'". A folder of builds for versions other than the running one fakes that
# interpreter; a folder without any build keeps the interpreter's own error.
@pytest.mark.parametrize("builds, versions", [
    (["quorlis_native.cpython-399-x86_64-linux-gnu.so"], "3.99"),
    (["quorlis_native.cpython-310-x86_64-linux-gnu.so",
      "quorlis_native.cpython-399-x86_64-linux-gnu.so"], "3.10 or 3.99"),
    ([], None),
])
def test_the_package_names_the_version_of_a_build_for_another_interpreter(tmp_path, builds,
                                                                          versions):
    (tmp_path / "quorlis").mkdir()
    (tmp_path / "quorlis" / "__init__.py").write_text(
        pathlib.Path(quorlis.__file__).read_text())
    for name in builds:
        (tmp_path / name).write_bytes(b"")
    # -S: nothing of site-packages, so only the folder's builds are on the path.
    result = subprocess.run([sys.executable, "-S", "-c", IMPORT_PACKAGE],
                            env={**os.environ, "PYTHONPATH": str(tmp_path)}, cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    message, interpreter_version = map(ast.literal_eval, result.stdout.splitlines())
    if versions is None:
        assert message == "No module named 'quorlis_native'"
    else:
        files = ", ".join(str(tmp_path / name) for name in builds)
        assert message == package_refusal(versions, interpreter_version, files)


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_other_interpreters_importing_the_package_learn_both_versions(version):
    python = pyenv_interpreter(version)
    if python is None:
        pytest.skip(f"no Python {version} interpreter here")
    module_folder = os.path.dirname(qn.__file__)
    result = subprocess.run([str(python), "-S", "-c", IMPORT_PACKAGE],
                            env={**os.environ, "PYTHONPATH": module_folder}, cwd=module_folder,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    message, interpreter_version = map(ast.literal_eval, result.stdout.splitlines())
    assert message == package_refusal("3.12", interpreter_version,
                                      os.path.join(module_folder, os.path.basename(qn.__file__)))
