#!/usr/bin/env python3
"""Fails when an include crosses the layers of the code the wrong way.

Every quoted include "<path>" of a source file under the project root is resolved to the folder
that holds it. The check fails on
  - an include from a folder into a folder of a higher layer (dependencies point downwards);
  - an include of another folder's or room's `internal/` headers (tests of that room may);
  - an include between the rooms of a folder against the folder's room order.
Usage: check_layers.py [project root]; prints every offending include and exits 1 when any.
"""
import os
import re
import sys

# Layers from the top (1) to the bottom; a folder may include its own layer and the ones below.
# The longest matching path prefix decides. Test, benchmark, tool, example and demonstration code
# sits above all.
LAYERS = {
    "tests/": 0, "bench/": 0, "tools/": 0, "demo/": 0, "examples/": 0,
    "python/": 1, "wrappers/oak/": 1, "wrappers/calibration/": 1,
    "replay/": 2, "recorder/": 2,
    "api/": 3,
    "odometry/": 4, "slam/": 4, "mesh/": 4, "meshOctree/": 4,
    "slam/optimization/": 5,
    "tracker/": 6,
    "camera/": 7,
    "parameters/": 8, "codegen/": 8, "util/": 8,
    # The public value types: the vocabulary of every layer, including nothing else.
    "include/quorlis/": 9,
}

# The public headers through which an application runs the engine belong to the API's layer: only
# the API and the layers above it include them. The other public headers are value types.
APPLICATION_HEADERS = {
    "include/quorlis/vio.h": 3, "include/quorlis/replay.h": 3, "include/quorlis/helpers.h": 3,
}

# Rooms of a folder from the bottom up: a room may include its own and earlier rooms.
ROOMS = {
    "tracker/": ["frames", "blocks", "geometry", "descriptors", "tracking", "frontends", "culling"],
    "slam/optimization/": ["core", "solver", "residuals", "inertial", "marginalization",
                           "adapter", "ceres"],
    "odometry/": ["ekf", "modules", "initialization", "visual_update", "core"],
    "slam/": ["map", "frames", "files", "registration", "backend", "marginalization",
              "building", "loops", "markers", "vio", "outputs", "entry"],
    "replay/": ["input", "video", "filters", "run"],
    "wrappers/calibration/": ["core", "models", "spline", "optimization", "datasets", "targets",
                              "camera_phase", "imu_phase", "runner"],
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIPPED_DIRS = {".git", "build"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s+"([^"]+)"', re.MULTILINE)


def resolve(include, root):
    """Project path of an included header, or None for a header from outside the project."""
    if include.startswith("quorlis/") and os.path.exists(os.path.join(root, "include", include)):
        return "include/" + include
    return include if os.path.exists(os.path.join(root, include)) else None


def layer_of(path):
    if path in APPLICATION_HEADERS:
        return path, APPLICATION_HEADERS[path]
    best = None
    for prefix in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return (best, LAYERS[best]) if best else (None, None)


def room_of(path):
    for folder, rooms in ROOMS.items():
        if path.startswith(folder):
            room = path[len(folder):].split("/", 1)[0]
            if room in rooms:
                return folder, rooms.index(room), room
    return None, None, None


def internal_owner(path):
    """The folder whose private headers `path` is, or None for a header that is not private."""
    parts = path.split("/")
    return "/".join(parts[:parts.index("internal")]) + "/" if "internal" in parts[:-1] else None


def check_include(source, target):
    """The reason why `source` may not include `target`, or None."""
    owner = internal_owner(target)
    if owner is not None and not (source.startswith(owner) or source.startswith("tests/" + owner)):
        return "private header of " + owner.rstrip("/")
    source_prefix, source_layer = layer_of(source)
    target_prefix, target_layer = layer_of(target)
    if source_prefix is None or target_prefix is None:
        return None
    if source_prefix == "include/quorlis/" and target_prefix != "include/quorlis/":
        return "public value types include nothing else of the project"
    if target_layer < source_layer:
        return "%s (layer %d) is above %s (layer %d)" % (
            target_prefix.rstrip("/"), target_layer, source_prefix.rstrip("/"), source_layer)
    folder, source_room, source_name = room_of(source)
    target_folder, target_room, target_name = room_of(target)
    if folder is not None and folder == target_folder and target_room > source_room:
        return "room %s%s comes after room %s%s" % (folder, target_name, folder, source_name)
    return None


def sources(root):
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories
                                   if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    for source in sources(root):
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            target = resolve(match.group(1), root)
            if target is None:
                continue
            reason = check_include(source, target)
            if reason:
                line = text.count("\n", 0, match.start()) + 1
                problems.append('%s:%d: includes "%s": %s' % (source, line, match.group(1), reason))
    for problem in problems:
        print(problem)
    if problems:
        print("layer check: %d include(s) cross the layers the wrong way" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
