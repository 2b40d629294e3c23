"""The SLAM limits of docs/slam-and-maps.md and README.md are made from what euroc_run prints for
each variant of the four commands: the ATE of each, the tracking of the SLAM-based odometry, the
Huber thresholds around the configuration's (its own entry or the parameter's default); only the
lines between the markers change, and a run without a figure, a SLAM that became ready on the
feature tracks or a page without its markers leaves both files as they were."""
import json
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "slam_figures.py")
PAGE = ("# SLAM\n\n## Limits\n\n- A hand-written limit.\n"
        "<!-- figures: scripts/slam_figures.py --write -->\n- old figures\n"
        "<!-- end of figures -->\n\nText below.\n")
README = ("# Tool\n\n## What it does not do\n\n- Another limit.\n"
          "<!-- limits: scripts/slam_figures.py --write -->\n- old limits\n"
          "<!-- end of limits -->\n- The last limit.\n")
PARAMETERS = "QUORLIS_PARAMETER(616, other, Float, 2.0f)\n" \
             "QUORLIS_PARAMETER(617, huberThreshold, Float, 1.5f)\n"
# What euroc_run prints, by command (its output folder) and variant: the ATE in metres.
FIGURES = {
    "defaults": {"ekf": 0.2733, "slam": 0.2276, "slamOdometry": 0.1119},
    "configuration": {"ekf": 0.0395, "slam": 0.0399, "slamOdometry": 0.0263},
    "huber": {"huberHalf": 0.0227, "huberTwice": 0.0241},
    "cuts": {"ekfStart2": 0.0314, "slamOdometryStart2": 0.0342, "ekfStart4": 0.0909,
             "slamOdometryStart4": 0.0435, "ekfEnd20": 0.0370, "slamOdometryEnd20": 0.0226,
             "ekfEnd25": 0.0406, "slamOdometryEnd25": 0.0227},
}
# A stand-in of euroc_run: one line per -variant argument, from the planted figures; a variant
# without a figure gets "ATE none"; the planted SLAM text and status timelines where given.
FAKE_EUROC_RUN = """
import json, os, sys
planted = json.load(open(os.environ["PLANTED"]))
group = os.path.basename(sys.argv[3])
with open(os.environ["CALLS"], "a") as calls:
    calls.write(" ".join(sys.argv[1:]) + "\\n")
for argument in sys.argv[4:]:
    if not argument.startswith("-variant="):
        continue
    name = argument[len("-variant="):].split(":")[0]
    status = planted["statuses"].get(name, "TRACKING 0.45")
    line = name + ": status (s after the first frame) " + status
    if "useSlam=true" in argument:
        line += "; SLAM " + planted["slam"]
    line += "; outputs discarded 0; largest distance from the first tracked position 2.8 m"
    ate = planted["figures"].get(group, {}).get(name)
    if ate is None:
        line += "; ATE none (fewer than 3 tracked outputs at its poses)"
    else:
        line += "; ATE RMSE %.4f m over 598 frames; error per window 0.0-0.5 s 0.0432" % ate
    print(line + "; odometry ms per frame set median 4.5, p90 6.4")
"""
NEVER_READY = ("key frames most 34 final 31, image map points 0, results applied 71 of 74 "
               "submitted, never ready")


def project(tmp_path, figures=FIGURES, slam=NEVER_READY, statuses=None, configuration="",
            readme=README):
    """A project root with the two pages, config/euroc.yaml, the parameter table, and a build
    whose euroc_run prints the planted figures."""
    root = tmp_path / "main"
    (root / "docs").mkdir(parents=True)
    (root / "config").mkdir()
    (root / "codegen").mkdir()
    (root / "docs" / "slam-and-maps.md").write_text(PAGE)
    (root / "README.md").write_text(readme)
    (root / "config" / "euroc.yaml").write_text(configuration)
    (root / "codegen" / "parameter_definitions.def").write_text(PARAMETERS)
    tools = tmp_path / "build" / "tools"
    tools.mkdir(parents=True)
    program = tools / "euroc_run"
    program.write_text(f"#!{sys.executable}\n" + FAKE_EUROC_RUN)
    os.chmod(program, 0o755)
    (tmp_path / "planted.json").write_text(
        json.dumps({"figures": figures, "slam": slam, "statuses": statuses or {}}))
    return root


def run_script(root):
    environment = dict(os.environ, PLANTED=str(root.parent / "planted.json"),
                       CALLS=str(root.parent / "calls.txt"))
    return subprocess.run([sys.executable, SCRIPT, "--build", str(root.parent / "build"),
                           "--write", str(root)], capture_output=True, text=True, env=environment)


def between(text, first, last):
    above, rest = text.split(first + "\n")
    region, below = rest.split("\n" + last)
    return above, region, below


@pytest.mark.parametrize("configuration, low, threshold, high", [
    ("visualUpdateNoise: 1.25\n", "0.75", "1.5", "3"),          # the parameter's default
    ("huberThreshold: 0.2   # px\n", "0.1", "0.2", "0.4"),      # the configuration's own
])
def test_the_limits_come_from_each_variants_figure(tmp_path, configuration, low, threshold, high):
    root = project(tmp_path, configuration=configuration)
    result = run_script(root)
    assert result.returncode == 0, result.stdout + result.stderr
    page = (root / "docs" / "slam-and-maps.md").read_text()
    above, region, below = between(page, "<!-- figures: scripts/slam_figures.py --write -->",
                                   "<!-- end of figures -->")
    assert above == "# SLAM\n\n## Limits\n\n- A hand-written limit.\n"
    assert below == "\n\nText below.\n"
    text = " ".join(region.split())
    for part in [
            "On the feature flight it tracks from 0.45 s after the first frame to the end, with "
            "26.3 mm ATE with `config/euroc.yaml` (the EKF odometry 39.5 mm) and 111.9 mm with "
            "the defaults (the EKF odometry 273.3 mm).",
            f"with the Huber threshold (`huberThreshold`) at {low} or {high} instead of the "
            f"configuration's {threshold} it is 22.7 mm or 24.1 mm.",
            "cut to start 2 or 4 s later or to end at 20 or 25 s it is between 22.6 mm and "
            "43.5 mm (the EKF odometry between 31.4 mm and 90.9 mm).",
            "227.6 mm ATE with SLAM against 273.3 mm without, with the defaults, and 39.9 mm "
            "against 39.5 mm with `config/euroc.yaml`."]:
        assert part in text
    # No figure is split from its unit, and no line is too long.
    items = region.split("```sh")[0].split("\n")
    assert all(not line.endswith(tuple("0123456789")) and len(line) <= 100 for line in items)
    # The commands that give the figures, on the page as they ran (but for the build folder).
    calls = (root.parent / "calls.txt").read_text().split("\n")[:-1]
    assert len(calls) == 4
    command_lines = region.split("```sh\n")[1].split("\n```")[0]
    shown = command_lines.replace(" \\\n  ", " ").split("\n")
    build = str(root.parent / "build")
    assert sorted(shown) == sorted(f"build/tools/euroc_run {call}".replace(build, "build")
                                   for call in calls)
    assert any(f"huberThreshold={low}" in call and f"huberThreshold={high}" in call
               and "config/euroc.yaml" in call for call in calls)

    readme = (root / "README.md").read_text()
    above, region, below = between(readme, "<!-- limits: scripts/slam_figures.py --write -->",
                                   "<!-- end of limits -->")
    assert above + below == README.replace(
        "<!-- limits: scripts/slam_figures.py --write -->\n- old limits\n<!-- end of limits -->",
        "")
    text = " ".join(region.split())
    assert "On feature tracks without images SLAM never becomes ready" in text
    # The SLAM-based odometry's runs with config/euroc.yaml, and the EKF odometry's.
    assert "from 22.6 mm to 43.5 mm ATE (the EKF odometry from 31.4 mm to 90.9 mm;" in text


def test_a_run_that_loses_track_is_said_so(tmp_path):
    root = project(tmp_path, statuses={"slamOdometry": "TRACKING 0.45, LOST_TRACKING 12.00, "
                                                       "TRACKING 12.50"})
    result = run_script(root)
    assert result.returncode == 0, result.stdout + result.stderr
    text = " ".join((root / "docs" / "slam-and-maps.md").read_text().split())
    assert ("it does not track throughout (status TRACKING 0.45 s, LOST_TRACKING 12.00 s, "
            "TRACKING 12.50 s), with 26.3 mm ATE") in text


def without(group, name):
    figures = json.loads(json.dumps(FIGURES))
    del figures[group][name]
    return figures


@pytest.mark.parametrize("planted, fault", [
    ({"figures": without("cuts", "slamOdometryEnd25")}, "no ATE of slamOdometryEnd25"),
    ({"figures": without("defaults", "ekf")}, "no ATE of ekf"),
    ({"slam": "key frames most 6 final 3, image map points 233, results applied 24 of 24 "
              "submitted, ready 2.55 s after the first frame"}, "SLAM was ready on the feature"),
    ({"readme": "# Tool\n\n- no markers\n"}, "README.md lacks the lines"),
])
def test_a_fault_leaves_both_pages_as_they_were(tmp_path, planted, fault):
    root = project(tmp_path, **planted)
    readme = (root / "README.md").read_text()
    result = run_script(root)
    assert result.returncode != 0
    assert fault in result.stderr
    assert (root / "docs" / "slam-and-maps.md").read_text() == PAGE
    assert (root / "README.md").read_text() == readme
