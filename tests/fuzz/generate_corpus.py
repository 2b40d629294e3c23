#!/usr/bin/env python3
"""Writes the large corpus inputs, too big to keep in the repository, into <output folder>/<reader>/:
nesting far beyond any reader's limit (about 130 KB of brackets, open and balanced), 20,000 keys
or entries, and very long texts; and for the binary map reader, cuts of the golden map, copies
of it with a count inflated to 2^31 - 1, and a map whose one long descriptor every observation
names."""
import pathlib
import struct
import sys

GOLDEN_MAP = pathlib.Path(__file__).resolve().parents[1] / "slam/files/data/golden_map.bin"
# Byte offsets of the count fields of the golden map (and of its descriptor size).
GOLDEN_MAP_COUNTS = {"version_length": 0, "descriptor_size": 28, "descriptors": 32,
                     "map_points": 68, "map_point_observations": 100, "cameras": 248,
                     "camera_parameters": 388, "key_frames": 588, "key_frame_observations": 868,
                     "measurements": 881, "loop_closures": 934, "points": 938, "normals": 978,
                     "colours": 1018}

DEPTH = 130_000  # brackets
KEYS = 20_000


def shared_descriptor_map(descriptor_bytes, observations):
    """A binary map whose one stored descriptor is named by every observation of its map point."""
    version = b"1.53.1"
    header = struct.pack("<i", len(version)) + b"".join(struct.pack("<i", c) for c in version)
    table = struct.pack("<Iii", descriptor_bytes, 1, 1) + b"\x5a" * descriptor_bytes
    point = struct.pack("<ii3di", 1, 1, 0.0, 0.0, 0.0, observations)
    point += struct.pack("<i4f", 1, 0.5, 0.5, 0.5, 0.5) * observations
    return header + table + point + struct.pack("<ii", 0, 0)


def inputs():
    open_arrays = "[" * DEPTH
    balanced_arrays = "[" * (DEPTH // 2) + "]" * (DEPTH // 2)
    nested_objects = '{"a":' * (DEPTH // 5) + "1" + "}" * (DEPTH // 5)
    json_keys = "{" + ", ".join(f'"key{i}": "{i}"' for i in range(KEYS)) + "}"
    yield "json_configuration", {
        "deep_open_arrays.json": open_arrays,
        "deep_balanced_arrays.json": balanced_arrays,
        "deep_objects.json": nested_objects,
        "deep_member.json": '{"useStereo": ' + balanced_arrays + "}",
        "many_keys.json": json_keys,
        "long_value.json": '{"cameraTrailLength": "' + "9" * DEPTH + '"}',
    }
    yield "yaml_configuration", {
        "deep_flow_sequences.yaml": open_arrays,
        "deep_balanced_flow_sequences.yaml": balanced_arrays,
        "deep_block_sequences.yaml": "- " * 5_000 + "x\n",
        "deep_flow_mappings.yaml": "{a: " * (DEPTH // 4) + "1" + "}" * (DEPTH // 4),
        "deep_member.yaml": "frameToCameraInd: " + balanced_arrays + "\n",
        "many_keys.yaml": "".join(f"key{i}: {i}\n" for i in range(KEYS)),
        "many_repeated_keys.yaml": "".join(f"key{i % 100}: {i}\n" for i in range(KEYS)),
        "long_value.yaml": "frameToCameraInd: " + "[" * 100 + "1" * DEPTH + "\n",
    }
    yield "calibration", {
        "deep_open_arrays.json": '{"cameras": ' + open_arrays,
        "deep_balanced_arrays.json": '{"cameras": ' + balanced_arrays + "}",
        "deep_objects.json": nested_objects,
        "many_members.json": "{" + ", ".join(f'"member{i}": [{i}]' for i in range(KEYS)) + "}",
    }
    yield "base_calibration", {
        "deep_open_arrays.json": '{"cameras": ' + open_arrays,
        "deep_balanced_arrays.json": '{"cameras": ' + balanced_arrays + "}",
        "many_cameras.json": '{"cameras": ['
        + ", ".join('{"model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, '
                    '"principalPointX": 1, "principalPointY": 1, "imuToCamera": '
                    '[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}'
                    for _ in range(KEYS // 10))
        + "]}",
        "long_model_name.json": '{"cameras": [{"model": "' + "m" * DEPTH + '"}]}',
        "long_vignette.json": '{"cameras": [{"model": "pinhole", "vignette": ['
        + ", ".join(["0.5"] * KEYS) + "]}]}",
    }
    yield "jsonl_reader", {
        "deep_open_arrays.jsonl": open_arrays + "\n",
        "deep_balanced_arrays.jsonl": balanced_arrays + "\n",
        "deep_objects.jsonl": nested_objects + "\n",
        "deep_member.jsonl": '{"time": 1, "frames": ' + balanced_arrays + "}\n",
        "many_lines.jsonl": "".join(
            f'{{"sensor":{{"type":"gyroscope","values":[{i},1,2]}},"time":{i / 200}}}\n'
            for i in range(KEYS)),
        "many_cameras.jsonl": '{"time": 1, "frames": ['
        + ", ".join(f'{{"cameraInd": {i}}}' for i in range(KEYS)) + "]}\n",
        "long_line.jsonl": '{"time": 1, "name": "' + "x" * DEPTH + '"}\n',
    }
    yield "replay_jsonl", {
        "deep_open_arrays.jsonl": open_arrays + "\n",
        "deep_member.jsonl": '{"time": 1, "frames": ' + balanced_arrays + ', "number": 1}\n',
        "many_lines.jsonl": "".join(
            f'{{"frames":[{{"cameraInd":0,"width":4,"height":3}}],"number":{i},"time":{i / 20}}}\n'
            for i in range(KEYS)),
        "many_features.jsonl": '{"time": 1, "number": 1, "frames": [{"cameraInd": 0, "features": ['
        + ", ".join(f'{{"id": {i}, "point": [1, 2]}}' for i in range(KEYS)) + "]}]}\n",
        "long_line.jsonl": '{"time": 1, "groundTruth": "' + "x" * DEPTH + '"}\n',
    }
    yield "raw_video_metadata", {
        "deep_member.json": '{"width": 64, "height": 48, "fps": 30, "pixelFormat": '
        + balanced_arrays + "}",
        "many_members.json": "{" + ", ".join(f'"member{i}": {i}' for i in range(KEYS))
        + ', "width": 64, "height": 48, "fps": 30, "pixelFormat": "gray"}',
    }
    yield "replay_options", {
        "many_pause_items.txt": "\x00" + ":".join(f"gnss,{i},{i + 1}" for i in range(KEYS)),
        "many_pause_pairs.txt": "\x00frames" + "".join(f",{i},{i + 0.5}" for i in range(KEYS)),
        "many_shifts.txt": "\x01" + ":".join(f"imu,{i}" for i in range(KEYS)),
        "many_pose_items.txt": "\x02" + ":".join(f"gnss-heading,{i}" for i in range(KEYS)),
        "long_velocity.txt": "\x03" + "9" * DEPTH,
    }
    yield "options", {
        "many_entries.txt": "\n".join(f"-unknown{i}={i}" for i in range(KEYS)),
        "long_value.txt": "-inputPath=" + open_arrays + "\n-overlapMode=" + "x" * DEPTH,
    }
    yield "argument_list", {
        "many_entries.txt": "\n".join(f"-name{i}={i}" for i in range(KEYS)),
        "long_entries.txt": "-" + "n" * DEPTH + "=" + "1," * DEPTH + "\n" + "x" * DEPTH,
    }
    golden = GOLDEN_MAP.read_bytes()
    binary_map = {f"cut_{length:04d}.bin": golden[:length] for length in range(0, len(golden), 23)}
    for name, offset in GOLDEN_MAP_COUNTS.items():
        binary_map[f"inflated_{name}.bin"] = (
            golden[:offset] + struct.pack("<i", 2**31 - 1) + golden[offset + 4:])
        binary_map[f"negative_{name}.bin"] = (
            golden[:offset] + struct.pack("<i", -1) + golden[offset + 4:])
    binary_map["shared_long_descriptor.bin"] = shared_descriptor_map(100_000, 20_000)
    yield "binary_map", binary_map
    identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"
    yield "april_tag", {
        "deep_open_arrays.json": open_arrays,
        "deep_matrix.json": '[{"id": 1, "tagToWorld": ' + balanced_arrays + "}]",
        "many_tags.json": "[" + ", ".join(
            f'{{"id": {i}, "size": 0.1, "family": "tag36h11", "tagToWorld": {identity}}}'
            for i in range(KEYS)) + "]",
        "long_family.json": '[{"id": 1, "size": 0.1, "family": "' + "f" * DEPTH
        + '", "tagToWorld": ' + identity + "}]",
    }
    yield "tracker_masks", {
        "many_groups.txt": ",".join(["0.1,0.1,0.2,0.2"] * KEYS),
        "many_parts.txt": "_".join(["0,0,1,1"] * KEYS),
    }


def main():
    root = pathlib.Path(sys.argv[1])
    for reader, files in inputs():
        folder = root / reader
        folder.mkdir(parents=True, exist_ok=True)
        for name, content in files.items():
            if isinstance(content, bytes):
                (folder / name).write_bytes(content)
            else:
                (folder / name).write_text(content)


if __name__ == "__main__":
    main()
