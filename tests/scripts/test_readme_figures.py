"""The figures table of README.md is made from what euroc_draws prints: the means and worst cases
of its summaries, the ranges of its runs, with the defaults and with the configuration meant for
each mode; it replaces only the lines between its markers, with the median and range of the stereo
step's ratios; a report that lacks a figure leaves the README as it was."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "readme_figures.py")
VARIANTS = ("stereo", "mono", "slam", "slamOdometry", "slamOdometryMono")
FIRST_LINE = "<!-- figures: scripts/readme_figures.py --write -->"
LAST_LINE = "<!-- end of figures -->"
README = ("# Tool\n\nText above.\n\n<!-- figures: scripts/readme_figures.py --write -->\n"
          "| old table |\n<!-- end of figures -->\n\nText below.\n")


def covariance(variant):
    """Whether the variant's outputs carry a position covariance: the SLAM-based odometry's do
    not, and euroc_draws prints "none" for the figures that need it."""
    return not variant.startswith("slamOdometry")


def run_line(variant, seed, ate, outputs, first, status="TRACKING"):
    spread = ("final 1-sigma 0.10 mm, 0.012 of the ATE; NEES 17.7" if covariance(variant)
              else "final 1-sigma none; NEES none")
    return (f"{variant} seed {seed} start 0 s: ATE {ate:.2f} mm over {outputs} outputs; error per "
            f"window (mm) 0.0-0.5 s 22.4, 3.0-5.0 s 6.8; {spread}; largest TRACKING error 51.6 "
            "mm; largest distance from the first TRACKING position 474.7 mm; first TRACKING "
            f"{first:.2f} s; {status} at the end")


def summary_line(variant, runs, mean, best, worst, tracking):
    spread = ("final 1-sigma/ATE mean 0.011, smallest 0.010; NEES mean 17.1, largest 17.6"
              if covariance(variant) else "final 1-sigma/ATE none; NEES none")
    return (f"{variant} start 0 s, {runs} runs: ATE mean {mean:.2f} mm, best {best:.2f}, worst "
            f"{worst:.2f}; error per window mean/worst (mm) 0.0-0.5 s 22.4/22.5; {spread}; "
            "largest TRACKING error 51.6 mm; largest distance from the first TRACKING position "
            f"mean 472.5 mm, largest 474.7; TRACKING at the end {tracking} of {runs}; first "
            "TRACKING at the latest 0.95 s")


def report(drop=None):
    """As euroc_draws -withDefaults=true prints it: two runs and the summary of every variant with
    the defaults (named NAME/defaults), then with its configuration, 10 mm further off; `drop`
    leaves out one of them."""
    lines = []
    for index, variant in enumerate(VARIANTS):
        for name, offset in ((variant + "/defaults", 0.0), (variant, 10.0)):
            if name == drop:
                continue
            first = 0.05 + 0.4 * index
            lines.append(run_line(name, 0, 8.0, 194 - index, first))
            lines.append(run_line(name, 1, 9.0, 190 - index, first + 0.1,
                                  "TRACKING" if index else "LOST"))
            lines.append(summary_line(name, 2, 8.5 + index + offset, 8.0, 9.04 + index + offset,
                                      2 if index else 1))
    return "\n".join(lines) + "\n"


RATIOS = (0.93, 0.85, 1.33, 0.90, 0.92)


def ratio_report(ratio):
    return ("whole stereo VIO step, ms per frame set: median 8.510, p90 12.617 (282 steps)\n"
            f"ratio VIO step / bare front end (medians): {ratio:.2f}\n"
            "thread CPU time, ms: VIO step median 8.365, bare front end median 9.088, ratio 0.5\n")


def fake_build(tmp_path, draws_report, ratio_reports=tuple(map(ratio_report, RATIOS))):
    """A build whose euroc_draws prints `draws_report` and writes its arguments into
    arguments.txt, and whose stereo_step_ratio prints the next of `ratio_reports` at each run."""
    tools = tmp_path / "build" / "tools"
    tools.mkdir(parents=True)
    (tmp_path / "draws.txt").write_text(draws_report)
    program = tools / "euroc_draws"
    program.write_text(f"#!/bin/sh\necho \"$@\" > {tmp_path / 'arguments.txt'}\n"
                       f"cat {tmp_path / 'draws.txt'}\n")
    os.chmod(program, 0o755)
    for index, text in enumerate(ratio_reports):
        (tmp_path / f"ratio{index}.txt").write_text(text)
    ratio_program = tools / "stereo_step_ratio"
    ratio_program.write_text(
        f"#!/bin/sh\ncd {tmp_path}\nrun=$(ls ratio_run* 2>/dev/null | wc -l)\n"
        "touch ratio_run$run\ncat ratio$run.txt\n")
    os.chmod(ratio_program, 0o755)
    root = tmp_path / "main"
    root.mkdir()
    (root / "README.md").write_text(README)
    return root


def run_script(root):
    return subprocess.run([sys.executable, SCRIPT, "--build", str(root.parent / "build"),
                           "--write", str(root)], capture_output=True, text=True)


def test_the_table_comes_from_the_summaries_and_runs_of_each_configuration(tmp_path):
    root = fake_build(tmp_path, report())
    result = run_script(root)
    assert result.returncode == 0, result.stdout + result.stderr
    above, rest = (root / "README.md").read_text().split(FIRST_LINE + "\n")
    region, below = rest.split("\n" + LAST_LINE)
    assert above + FIRST_LINE + "\n" + "| old table |" + "\n" + LAST_LINE + below == README
    # One run of euroc_draws gives both columns: each mode with the defaults and with the
    # configuration meant for it, which its variant names: the stereo SLAM-based odometry has a file
    # of its own.
    arguments = (tmp_path / "arguments.txt").read_text().split()
    assert arguments[:3] == ["../shared/data/euroc-mh01-segment",
                             "../shared/data/euroc-mh01-segment/calibration.json",
                             "-withDefaults=true"]
    assert [argument for argument in arguments if argument.startswith("-variant=")] == [
        "-variant=stereo:configuration=config/euroc.yaml",
        "-variant=mono:useStereo=false,configuration=config/euroc.yaml",
        "-variant=slam:useSlam=true,configuration=config/euroc.yaml",
        "-variant=slamOdometry:useSlamOdometry=true,configuration=config/euroc_slam_odometry.yaml",
        "-variant=slamOdometryMono:useSlamOdometry=true,useStereo=false,"
        "configuration=config/euroc.yaml"]
    # The command that gives the figures, then the table.
    command, middle, ratio = region.split("\n```\n")
    table, ratio_command = middle.split("\n```sh\n")
    assert command.startswith("```sh\n")
    assert " \\\n  ".join(["build/tools/euroc_draws ../shared/data/euroc-mh01-segment",
                             "../shared/data/euroc-mh01-segment/calibration.json -withDefaults=true "
                             "-seeds=0-7 -cuts=0", "-jobs=3 -variant=stereo:configuration="
                             "config/euroc.yaml"]) in command
    expected = "\n".join([
        "",
        "| Mode | Variant | First TRACKING | Outputs compared | Defaults | Its configuration "
        "| With it |",
        "|---|---|---|---|---|---|---|",
        "| stereo filter (EKF) | `stereo` | 0.05-0.15 s | 190-194 | 8.5 mm, worst 9.0 "
        "| `config/euroc.yaml` | 18.5 mm, worst 19.0 |",
        "| mono filter | `mono` | 0.45-0.55 s | 189-193 | 9.5 mm, worst 10.0 "
        "| `config/euroc.yaml` | 19.5 mm, worst 20.0 |",
        "| stereo filter with SLAM | `slam` | 0.85-0.95 s | 188-192 | 10.5 mm, worst 11.0 "
        "| `config/euroc.yaml` | 20.5 mm, worst 21.0 |",
        "| SLAM-based odometry, stereo | `slamOdometry` | 1.25-1.35 s | 187-191 | 11.5 mm, worst "
        "12.0 | `config/euroc_slam_odometry.yaml` | 21.5 mm, worst 22.0 |",
        "| SLAM-based odometry, mono | `slamOdometryMono` | 1.65-1.75 s | 186-190 | 12.5 mm, worst "
        "13.0 | `config/euroc.yaml` | 22.5 mm, worst 23.0 |",
        "",
        "18 of the 20 runs were TRACKING at their end.",
    ])
    assert table == expected + "\n"
    assert expected in result.stdout
    # The median and the range of the five ratios.
    assert ratio_command == "build/tools/stereo_step_ratio"
    assert ratio.startswith("\nThe ratio of the medians: 0.92, the median of 5 runs (0.85 to "
                            "1.33),\nunder a load of ")


@pytest.mark.parametrize("draws_report, ratio_reports, fault", [
    (report(drop="slamOdometry/defaults"), None, "gave no summary of slamOdometry/defaults"),
    (report(drop="mono"), None, "gave no summary of mono"),
    ("euroc_draws: the recording is absent\n", None, "gave no summary of stereo/defaults"),
    (report(), [ratio_report(0.9)] * 4 + ["usage: stereo_step_ratio\n"],
     "stereo_step_ratio printed no ratio"),
])
def test_a_report_without_a_figure_leaves_the_readme_as_it_was(tmp_path, draws_report,
                                                               ratio_reports, fault):
    root = fake_build(tmp_path, draws_report, *([ratio_reports] if ratio_reports else []))
    result = run_script(root)
    assert result.returncode != 0
    assert fault in result.stderr
    assert (root / "README.md").read_text() == README


def test_the_sweep_prints_the_draws_at_every_cut_and_writes_nothing(tmp_path):
    root = fake_build(tmp_path, report())
    result = subprocess.run([sys.executable, SCRIPT, "--build", str(root.parent / "build"),
                             "--jobs", "6", "--sweep", str(root)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == report()
    arguments = (tmp_path / "arguments.txt").read_text().split()
    assert "-cuts=0,1,2,3" in arguments and "-jobs=6" in arguments
    assert "-withDefaults=true" in arguments
    assert (root / "README.md").read_text() == README
    assert not list(tmp_path.glob("ratio_run*"))
