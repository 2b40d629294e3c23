"""The submodule `calibration`: the record `Args`, the argparse bridge and the tool's `run`."""

import argparse
import json
import subprocess
import types

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
from conftest import shared_data

calibration = qn.calibration

CAM_MODEL_HELP = (
    "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, "
    "pinhole-radtan8 (default), eucm, ds.Can be a comma-separated list for multi-cam calibration "
    "with different models.")

# The ten fields Python reaches, in registration order: name, default, help text, and whether
# argparse declares it as a flag.
FIELDS = [
    ("dataset_path", "", "Path to dataset", False),
    ("cam_model", "pinhole-radtan8", CAM_MODEL_HELP, False),
    ("pattern_type", "aprilgrid-6x6",
     "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM "
     "(default aprilgrid-6x6)", False),
    ("tag_size", -1.0, "Calibration pattern 'tag' size (meters)", False),
    ("output", "", "Path to output calibration.json (parent folder must exist)", False),
    ("opt_cam_time_offset", False, "Optimize time camera-IMU offset", True),
    ("visual_only", False, "Do not calibrate IMU-to-camera extrinsics", True),
    ("use_base_calibration", False,
     "If set and calibration.json file exists in the dataset path, then that calibration will be "
     "used as base", True),
    ("shift_frame_timestamps_seconds", 0.0,
     "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
     "match camera and IMU clocks)", False),
    ("report_path", "", "Save report data to this JSON file (parent folder must exist)", False),
]
NAMES = [name for name, _, _, _ in FIELDS]


def parser():
    result = argparse.ArgumentParser(exit_on_error=False)
    calibration.define_args(result)
    return result


def parse(*command_line):
    return calibration.convert_args(parser().parse_args(list(command_line)))


def namespace(**changes):
    """A parsed command line of only a folder path, with some attributes changed."""
    return types.SimpleNamespace(**{**vars(parser().parse_args(["folder"])), **changes})


def values(args):
    return [getattr(args, name) for name in NAMES]


class RecordingParser:
    """Takes the calls of add_argument."""

    def __init__(self):
        self.calls = []

    def add_argument(self, *names, **keywords):
        self.calls.append((names, keywords))


def test_the_submodule_registers_run_args_and_the_bridge_in_order_with_their_signatures():
    assert [name for name in vars(calibration) if not name.startswith("__")] == [
        "run", "Args", "define_args", "convert_args"]
    # run precedes Args, so its signature names the native type; convert_args follows it.
    assert calibration.run.__doc__ == (
        "run(arg0: quorlis::calibration::Args) -> str\n\nRun calibration\n")
    assert calibration.define_args.__doc__ == "define_args(arg0: object) -> None\n"
    assert calibration.convert_args.__doc__ == (
        "convert_args(arg0: object) -> quorlis.calibration.Args\n")
    assert calibration.Args.__doc__ == "Calibration arguments"
    assert calibration.Args.__module__ == "quorlis.calibration"
    attributes = [name for name, value in vars(calibration.Args).items()
                  if isinstance(value, property)]
    assert attributes == NAMES
    for name, _, text, _ in FIELDS:
        assert getattr(calibration.Args, name).__doc__ == text, name
    with pytest.raises(TypeError, match="No constructor defined"):
        calibration.Args()


def test_define_args_declares_the_positional_path_and_nine_options_with_their_help():
    recorder = RecordingParser()
    calibration.define_args(recorder)
    expected = []
    for name, default, text, flag in FIELDS:
        keywords = {"help": text, "default": default}
        keywords.update({"action": "store_true"} if flag else {"type": type(default)})
        expected.append(((name if name == "dataset_path" else "--" + name,), keywords))
    assert recorder.calls == expected
    # Equal is not enough for the defaults: -1.0 must not arrive as the int -1.
    for (_, keywords), (_, default, _, _) in zip(recorder.calls, FIELDS):
        assert type(keywords["default"]) is type(default)

    # On a real parser: the help texts reach it unchanged, "ds.Can" included.
    helps = {action.dest: action.help for action in parser()._actions}
    assert helps["cam_model"] == CAM_MODEL_HELP
    assert [helps[name] for name in NAMES] == [text for _, _, text, _ in FIELDS]


def test_a_command_line_of_only_a_path_gives_every_default():
    args = parse("/data/rec 1")
    assert values(args) == ["/data/rec 1"] + [default for _, default, _, _ in FIELDS[1:]]
    assert args.tag_size == -1.0


def test_the_dataset_path_is_required(capsys):
    with pytest.raises(SystemExit):
        parser().parse_args([])
    assert "the following arguments are required: dataset_path" in capsys.readouterr().err


def test_options_reach_their_fields():
    args = parse("rec", "--cam_model", "kb4,pinhole", "--pattern_type", "checkerboard-9x6",
                 "--tag_size", "0.1", "--output", "out/calibration.json", "--opt_cam_time_offset",
                 "--use_base_calibration", "--shift_frame_timestamps_seconds", "0.1",
                 "--report_path", "report.json")
    assert values(args) == ["rec", "kb4,pinhole", "checkerboard-9x6", 0.10000000149011612,
                            "out/calibration.json", True, False, True, 0.1, "report.json"]
    # A flag sets only its own field.
    only = parse("rec", "--visual_only")
    assert (only.visual_only, only.opt_cam_time_offset, only.use_base_calibration) == (
        True, False, False)


def test_define_args_on_an_argument_group_and_twice_on_one_parser():
    top = argparse.ArgumentParser()
    calibration.define_args(top.add_argument_group("calibration"))
    assert parse("x").cam_model == calibration.convert_args(top.parse_args(["x"])).cam_model

    twice = parser()
    # The positional path is declared again without complaint; the first option is refused by
    # the parser itself.
    with pytest.raises(argparse.ArgumentError,
                       match="argument --cam_model: conflicting option string: --cam_model"):
        calibration.define_args(twice)
    assert [action.dest for action in twice._actions].count("dataset_path") == 2
    with pytest.raises(AttributeError):
        calibration.define_args(object())


@pytest.mark.parametrize("native_type, name, default, positional, call", [
    ("std::string", "path", "", True, (("path",), {"type": str})),
    ("std::vector<std::string>", "models", "a,b", False,
     (("--models",), {"type": str, "suffix": " (comma-separated list)"})),
    ("double", "shift", 0.5, False, (("--shift",), {"type": float})),
    ("float", "size", 0.5, False, (("--size",), {"type": float})),
    ("size_t", "iterations", 70, False, (("--iterations",), {"type": int})),
    ("unsigned", "count", 3, False, (("--count",), {"type": int})),
    ("int", "level", -1, False, (("--level",), {"type": int})),
    ("str", "name", "n", False, (("--name",), {"type": str})),
    ("bool", "verbose", False, False, (("--verbose",), {"action": "store_true"})),
])
def test_the_argparse_bridge_maps_every_native_type_name(native_type, name, default, positional,
                                                         call):
    recorder = RecordingParser()
    testing.addArgparseArgument(recorder, native_type, name, "Help", default, positional)
    names, expected = call
    expected = dict(expected)
    suffix = expected.pop("suffix", "")
    assert recorder.calls == [(names, {"help": "Help" + suffix, "default": default, **expected})]


def test_the_argparse_bridge_refuses_an_unknown_native_type_name():
    recorder = RecordingParser()
    with pytest.raises(RuntimeError) as error:
        testing.addArgparseArgument(recorder, "std::int32_t", "x", "Help", 0, False)
    assert str(error.value) == "Unsupported Python type std::int32_t"
    assert recorder.calls == []


@pytest.mark.parametrize("changes, field, expected", [
    ({"tag_size": 2}, "tag_size", 2.0),
    ({"tag_size": numpy.float64(0.1)}, "tag_size", 0.10000000149011612),
    ({"shift_frame_timestamps_seconds": 0.1}, "shift_frame_timestamps_seconds", 0.1),
    ({"visual_only": None}, "visual_only", False),
    ({"visual_only": 2}, "visual_only", True),
    ({"opt_cam_time_offset": numpy.bool_(True)}, "opt_cam_time_offset", True),
    ({"dataset_path": b"bytes path"}, "dataset_path", "bytes path"),
    ({"output": bytearray(b"out.json")}, "output", "out.json"),
    ({"cam_model": "kb4 \u00e4"}, "cam_model", "kb4 \u00e4"),
])
def test_convert_args_converts_each_attribute(changes, field, expected):
    args = calibration.convert_args(namespace(**changes))
    assert getattr(args, field) == expected
    assert type(getattr(args, field)) is type(expected)


@pytest.mark.parametrize("changes", [{"dataset_path": None}, {"tag_size": "0.1"},
                                     {"output": 3}, {"visual_only": "yes"}])
def test_convert_args_refuses_a_value_it_cannot_cast(changes):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        calibration.convert_args(namespace(**changes))


def test_convert_args_reads_the_attributes_in_order_and_stops_at_a_missing_one():
    read = []

    class Incomplete:
        def __getattr__(self, name):
            read.append(name)
            if name == "report_path":
                raise AttributeError(name)
            return dict(zip(NAMES, [default for _, default, _, _ in FIELDS]))[name]

    with pytest.raises(AttributeError, match="report_path"):
        calibration.convert_args(Incomplete())
    assert read == NAMES


def test_attributes_convert_assignments_and_refuse_others():
    args = parse("rec")
    args.tag_size = 0.1
    assert args.tag_size == 0.10000000149011612
    args.tag_size = 3
    assert args.tag_size == 3.0
    args.shift_frame_timestamps_seconds = 0.1
    assert args.shift_frame_timestamps_seconds == 0.1
    args.visual_only = None
    assert args.visual_only is False
    args.visual_only = numpy.bool_(True)
    assert args.visual_only is True
    args.report_path = b"r.json"
    assert args.report_path == "r.json"
    for name, value in [("output", 3), ("tag_size", "0.1"), ("visual_only", "yes")]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(args, name, value)
    with pytest.raises(AttributeError):
        args.work_folder = "hidden"
    with pytest.raises(AttributeError):
        del args.output
    # Bytes are stored as they are; the read decodes them.
    args.output = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        args.output  # noqa: B018


def test_run_refuses_what_is_not_an_args():
    for value in [None, "rec", namespace()]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            calibration.run(value)


def test_run_on_a_missing_folder_returns_an_empty_text_with_the_reason_on_stderr(capfd, tmp_path):
    args = parse(str(tmp_path / "absent"))
    assert calibration.run(args) == ""
    assert f"No such folder: {tmp_path / 'absent'}\n" in capfd.readouterr().err


@pytest.fixture(scope="module")
def chessboard_video(tmp_path_factory):
    """The 13 left images of the real chessboard pairs as one lossless video file."""
    folder = shared_data("chessboard-stereo-640x480")
    numbers = [1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14]
    video = tmp_path_factory.mktemp("chessboard") / "left 'clip' $1.mkv"
    jpegs = b"".join((folder / f"left{n:02d}.jpg").read_bytes() for n in numbers)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                    "-f", "image2pipe", "-framerate", "20", "-c:v", "mjpeg", "-i", "pipe:0",
                    "-c:v", "ffv1", "-pix_fmt", "gray", "file:" + str(video)],
                   input=jpegs, check=True, timeout=120)
    return video


def test_the_tool_completes_the_callers_record_when_it_fails(chessboard_video):
    # A video file is calibrated visual-only, and without a tag size the default pattern size
    # is taken; both stay in the record when the unknown pattern kind then stops the run.
    args = parse(str(chessboard_video), "--pattern_type", "hexgrid-3x3")
    with pytest.raises(RuntimeError) as error:
        calibration.run(args)
    assert str(error.value) == "Quorlis ERROR: Invalid pattern definition: hexgrid-3x3, 0.050000"
    assert args.visual_only is True
    assert args.tag_size == 0.05000000074505806

    with pytest.raises(RuntimeError) as error:
        calibration.run(parse(str(chessboard_video), "--use_base_calibration"))
    assert str(error.value) == (
        "Quorlis ERROR: --use_base_calibration is not supported for video file input.")


def test_run_calibrates_the_chessboard_video_like_the_driver_called_from_cpp(chessboard_video,
                                                                             tmp_path, capfd):
    output = tmp_path / "calibration.json"
    args = parse(str(chessboard_video), "--pattern_type", "checkerboard-9x6", "--tag_size",
                 "0.025", "--cam_model", "pinhole-radtan8", "--output", str(output))
    text = calibration.run(args)
    assert isinstance(text, str) and text
    assert args.visual_only is True
    out = capfd.readouterr().out
    assert "Enabling visual-only calibration mode." in out
    assert f"Calibration written to: {output}" in out
    result = json.loads(text)
    assert json.loads(output.read_text()) == result["calibration"]

    native = json.loads(testing.runCalibration(str(chessboard_video), "pinhole-radtan8",
                                               "checkerboard-9x6", 0.025,
                                               str(tmp_path / "native.json")))
    # The tool's runs are not repeatable to the bit: its pose searches are seeded from the clock,
    # and the 8-coefficient lens of one camera seen in 13 views has a flat minimum. Of 80 runs of
    # the driver, most ended at 0.158 px with focal lengths and principal points within 0.3 px
    # of each other; a few ended elsewhere, the farthest at 0.60 px with fy 4 px and cx 5 px
    # away. So the two results agree exactly in what the record and the dataset fix (below), and
    # within those margins in the estimate.
    camera, native_camera = result["calibration"]["cameras"][0], native["calibration"]["cameras"][0]
    assert (camera["model"], camera["imageWidth"], camera["imageHeight"]) == (
        native_camera["model"], native_camera["imageWidth"], native_camera["imageHeight"])
    assert len(camera["distortionCoefficients"]) == 8
    for key in ["focalLengthX", "focalLengthY", "principalPointX", "principalPointY"]:
        assert camera[key] == pytest.approx(native_camera[key], abs=8.0), key
    assert camera["focalLengthX"] == pytest.approx(533.1, abs=6.0)

    report, native_report = result["report"], native["report"]
    assert report["dataset_path"] == native_report["dataset_path"] == str(chessboard_video)
    assert report["cam_model"] == native_report["cam_model"] == "pinhole-radtan8"
    fixed = ["camera_ind", "frame_ind", "time", "corner_ids", "detected_px", "detected_py"]
    assert len(report["data"]) == 13
    assert [[image[key] for key in fixed] for image in report["data"]] == [
        [image[key] for key in fixed] for image in native_report["data"]]

    def mean_error(data):
        return numpy.mean([e for image in data for e in image["error_cam"]])

    for data in [report["data"], native_report["data"]]:
        assert 0.1 < mean_error(data) < 1.0
