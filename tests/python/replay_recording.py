"""The recording the replay tests share: the EuRoC excerpt recorded losslessly by euroc_run, with
the trajectories of euroc_run and of replay_run over it.

ctest runs the tests of test_replay.py one by one; its test python_test_replay_recording runs
this file as a program first, `replay_recording.py FOLDER`, and the tests read FOLDER (the
environment's QUORLIS_REPLAY_RECORDING) instead of recording the excerpt each. When the programs
are not built it writes nothing, and the tests skip as they do without it."""

import os
import pathlib
import shutil
import subprocess
import sys

LOSSLESS = ["-recorderColorCodec=ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 "
            "-threads 2", "-recorderPixelFormat=gray"]
# Written last: a folder without it holds no finished recording.
COMPLETE = "complete"


def record(dataset, folder, euroc_run, replay_run):
    """Records `dataset` into folder/R with euroc_run and replays it with replay_run."""
    subprocess.run([str(euroc_run), str(dataset), str(dataset / "calibration.json"),
                    str(folder / "live"), "-recordingPath=" + str(folder / "R")] + LOSSLESS,
                   check=True, capture_output=True, timeout=250)
    subprocess.run([str(replay_run), str(folder / "R"), str(folder / "replayed")], check=True,
                   capture_output=True, timeout=250)
    (folder / COMPLETE).touch()


def trajectories(folder):
    """The trajectory.txt lines of euroc_run and of replay_run of a finished recording."""
    live = (folder / "live" / "trajectory.txt").read_text().splitlines()
    replayed = (folder / "replayed" / "trajectory.txt").read_text().splitlines()
    return live, replayed


def finished(folder):
    return (folder / COMPLETE).is_file()


def main(folder):
    folder = pathlib.Path(folder)
    # Never a recording of an earlier build.
    shutil.rmtree(folder, ignore_errors=True)
    dataset = pathlib.Path(os.environ["QUORLIS_SHARED_DATA_DIR"]) / "euroc-v101-excerpt"
    programs = [pathlib.Path(os.environ.get(name, ""))
                for name in ("QUORLIS_EUROC_RUN", "QUORLIS_REPLAY_RUN")]
    if not dataset.is_dir() or not all(program.is_file() for program in programs):
        print("the excerpt or the programs are absent: the replay tests record nothing and skip")
        return
    folder.mkdir(parents=True)
    record(dataset, folder, *programs)


if __name__ == "__main__":
    main(sys.argv[1])
