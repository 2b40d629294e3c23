"""The layer check fails on includes that cross the layers the wrong way, and passes a clean tree."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layers.py")


def write(root, path, text=""):
    full = root / path
    full.parent.mkdir(parents=True, exist_ok=True)
    full.write_text(text)


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    """A small project whose includes all point the right way."""
    write(tmp_path, "util/bitmap.h", '#include "quorlis/types.h"\n')
    write(tmp_path, "include/quorlis/types.h")
    write(tmp_path, "include/quorlis/bitmap.h", '#include "quorlis/types.h"\n')
    write(tmp_path, "include/quorlis/vio.h", '#include "quorlis/bitmap.h"\n')
    write(tmp_path, "odometry/core/output.h", '#include "quorlis/bitmap.h"\n')
    write(tmp_path, "camera/camera.h", '#include "util/bitmap.h"\n#include <vector>\n')
    write(tmp_path, "tracker/frames/frame_set.h", '#include "camera/camera.h"\n')
    write(tmp_path, "tracker/culling/internal/impl.h", '#include "tracker/frames/frame_set.h"\n')
    write(tmp_path, "tracker/culling/culling.cpp", '#include "tracker/culling/internal/impl.h"\n')
    write(tmp_path, "tests/tracker/culling/culling_test.cpp",
          '#include "tracker/culling/internal/impl.h"\n#include "quorlis/types.h"\n')
    write(tmp_path, "api/vio.cpp", '#include "tracker/frames/frame_set.h"\n#include "quorlis/vio.h"\n')
    return tmp_path


def test_clean_tree_passes(tree):
    result = run_check(tree)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("source, include, reason", [
    ("tracker/frames/input.cpp", "api/vio.cpp", "api (layer 3) is above tracker (layer 6)"),
    ("util/files.cpp", "camera/camera.h", "camera (layer 7) is above util (layer 8)"),
    ("camera/model.cpp", "tests/support/fixture.h", "tests (layer 0) is above camera (layer 7)"),
    ("include/quorlis/pose.h", "util/bitmap.h", "public value types include nothing else"),
    ("include/quorlis/pose.h", "quorlis/vio.h", "public value types include nothing else"),
    ("odometry/core/engine.cpp", "quorlis/vio.h",
     "include/quorlis/vio.h (layer 3) is above odometry (layer 4)"),
    ("tracker/frames/set.cpp", "tracker/culling/culling.cpp", "room tracker/culling comes after"),
    ("tracker/tracking/tracker.cpp", "tracker/culling/internal/impl.h",
     "private header of tracker/culling"),
    ("tests/tracker/frames/set_test.cpp", "tracker/culling/internal/impl.h",
     "private header of tracker/culling"),
])
def test_planted_bad_include_fails(tree, source, include, reason):
    write(tree, "tests/support/fixture.h")
    write(tree, source, '#include <cmath>\n\n#include "%s"\n' % include)
    result = run_check(tree)
    assert result.returncode == 1
    assert '%s:3: includes "%s"' % (source, include) in result.stdout
    assert reason in result.stdout


def test_includes_from_outside_the_project_are_ignored(tree):
    write(tree, "util/strings.cpp", '#include "yaml-cpp/yaml.h"\n#include "nlohmann/json.hpp"\n')
    assert run_check(tree).returncode == 0

