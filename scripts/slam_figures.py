#!/usr/bin/env python3
"""Measures the figures of the SLAM limits of docs/slam-and-maps.md and README.md and writes them in.

usage: slam_figures.py [--build DIR] [--jobs N] [--write] [project root]

Runs build/tools/euroc_run on the 30 s EuRoC feature flight (../shared/data/euroc-v101-features-30s),
a single run per variant: the EKF odometry, the same with SLAM behind it and the SLAM-based odometry,
with the defaults and with config/euroc.yaml; the SLAM-based odometry with config/euroc.yaml and the
Huber threshold at half and at twice the configuration's; and the EKF and the SLAM-based odometry
with config/euroc.yaml on the flight cut to start 2 or 4 s later or to end at 20 or 25 s. It prints
the limits made from them, below the commands that give them. With --write it replaces the lines
between FIRST_LINE and LAST_LINE in docs/slam-and-maps.md and between README_FIRST_LINE and
README_LAST_LINE in README.md. It writes nothing when a run gives no ATE, or when SLAM became ready
on the feature tracks, which the limits say it never does.
"""
import concurrent.futures
import pathlib
import re
import sys
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import readme_figures  # noqa: E402  (a sibling script: the command runner and the page writer)

FIRST_LINE = "<!-- figures: scripts/slam_figures.py --write -->"
LAST_LINE = "<!-- end of figures -->"
README_FIRST_LINE = "<!-- limits: scripts/slam_figures.py --write -->"
README_LAST_LINE = "<!-- end of limits -->"
PAGE = "docs/slam-and-maps.md"
FLIGHT = "../shared/data/euroc-v101-features-30s"
CONFIGURATION = "config/euroc.yaml"
PARAMETER_TABLE = "codegen/parameter_definitions.def"
MODES = (("ekf", ""), ("slam", "useSlam=true"), ("slamOdometry", "useSlamOdometry=true"))
# The Huber threshold's variants, as factors of the configuration's.
HUBER_FACTORS = (("huberHalf", 0.5), ("huberTwice", 2.0))
# (name, entry): the flight cut to start later or to end earlier, as CUTS_TEXT says.
CUTS = (("Start2", "startCut=2"), ("Start4", "startCut=4"), ("End20", "frameRange=0-399"),
        ("End25", "frameRange=0-499"))
CUTS_TEXT = "cut to start 2 or 4 s later or to end at 20 or 25 s"
CUT_MODES = (("ekf", ""), ("slamOdometry", "useSlamOdometry=true"))
WIDTH = 98

VARIANT_LINE = re.compile(r"^(\w+): status \(s after the first frame\) ([^;]*)(?:; SLAM ([^;]*))?;"
                          r".*?; ATE RMSE ([\d.]+) m over \d+ frames;", re.MULTILINE)
STATUS = re.compile(r"(\w+) ([\d.]+)")
CONFIGURED_HUBER = re.compile(r"^huberThreshold:\s*([-+.\deE]+)", re.MULTILINE)
DEFAULT_HUBER = re.compile(r"QUORLIS_PARAMETER\(\d+, huberThreshold, Float, ([-+.\deE]+)f?\)")


def huber_threshold(root):
    """The Huber threshold config/euroc.yaml runs with: its own entry, or the default."""
    configured = CONFIGURED_HUBER.search((root / CONFIGURATION).read_text())
    if configured:
        return float(configured.group(1))
    default = DEFAULT_HUBER.search((root / PARAMETER_TABLE).read_text())
    if not default:
        raise ValueError(f"{PARAMETER_TABLE} gives no default of huberThreshold")
    return float(default.group(1))


def variant(name, entries):
    return f"-variant={name}" + (f":{entries}" if entries else "")


def joined(*entries):
    return ",".join(entry for entry in entries if entry)


def commands(build, threshold):
    """The euroc_run command lines, by group, relative to the project root."""
    def run(group, configuration, variants):
        return [f"{build}/tools/euroc_run", FLIGHT, f"{FLIGHT}/calibration.json",
                f"{build}/slam-figures/{group}", *configuration, *variants]

    modes = [variant(name, entries) for name, entries in MODES]
    huber = [variant(name, joined("useSlamOdometry=true", f"huberThreshold={factor * threshold:g}"))
             for name, factor in HUBER_FACTORS]
    cuts = [variant(name + suffix, joined(entries, cut))
            for suffix, cut in CUTS for name, entries in CUT_MODES]
    return {"defaults": run("defaults", [], modes),
            "configuration": run("configuration", [CONFIGURATION], modes),
            "huber": run("huber", [CONFIGURATION], huber),
            "cuts": run("cuts", [CONFIGURATION], cuts)}


def parse(report):
    """Per variant of euroc_run's lines: its ATE (m), status timeline and SLAM text."""
    runs = {}
    for line in VARIANT_LINE.finditer(report):
        name, statuses, slam, ate = line.groups()
        runs[name] = {"ate": float(ate), "slam": slam,
                      "statuses": [(status, float(time)) for status, time in
                                   STATUS.findall(statuses)]}
    return runs


def figure(runs, name):
    if name not in runs:
        raise ValueError(f"euroc_run gave no ATE of {name}")
    return runs[name]["ate"]


# Keeps a figure and its unit on one line of the page.
UNBROKEN_SPACE = "\u00a0"


def mm(metres):
    return f"{1e3 * metres:.1f}{UNBROKEN_SPACE}mm"


def tracking_text(run):
    """How the run tracked: from when to the end, or its status timeline when it lost track."""
    statuses = run["statuses"]
    tracking = [time for status, time in statuses if status == "TRACKING"]
    if statuses and statuses[-1][0] == "TRACKING" and len(tracking) == 1:
        return f"tracks from {tracking[0]:.2f} s after the first frame to the end"
    return "does not track throughout (status " + ", ".join(
        f"{status} {time:.2f} s" for status, time in statuses) + ")"


def check_never_ready(runs, names):
    for name in names:
        slam = runs.get(name, {}).get("slam")
        if slam is None:
            raise ValueError(f"euroc_run printed no SLAM of {name}")
        if not slam.endswith("never ready"):
            raise ValueError(f"SLAM was ready on the feature flight ({name}: {slam}), which the "
                             "limits say it never is: say what it does now")


def wrapped(text, indent=""):
    """The lines of a paragraph of the page, or with `indent` of a list item."""
    lines = textwrap.wrap(text, WIDTH, initial_indent=indent, subsequent_indent=" " * len(indent),
                          break_on_hyphens=False, break_long_words=False)
    return [line.replace(UNBROKEN_SPACE, " ") for line in lines]


def item(text):
    return wrapped(text, "- ")


def limits(defaults, configuration, huber, cuts, threshold):
    """The lines of the limits' items of the page and of the README."""
    check_never_ready(defaults, ["slam"])
    check_never_ready(configuration, ["slam"])
    ekf, slam, odometry = (figure(configuration, name) for name, _ in MODES)
    ekf_defaults, slam_defaults, odometry_defaults = (figure(defaults, name) for name, _ in MODES)
    half, twice = (figure(huber, name) for name, _ in HUBER_FACTORS)
    odometry_cuts, ekf_cuts = ([figure(cuts, name + suffix) for suffix, _ in CUTS]
                               for name in ("slamOdometry", "ekf"))
    low, high = (factor * threshold for _, factor in HUBER_FACTORS)
    page = item(
        "`useSlamOdometry` runs the VIO mapper as the odometry; its outputs carry no position "
        "covariance ([running a recording](running.md#ground-truth-and-the-leica-protocol)). On "
        f"the feature flight it {tracking_text(configuration['slamOdometry'])}, with "
        f"{mm(odometry)} ATE with `config/euroc.yaml` (the EKF odometry {mm(ekf)}) and "
        f"{mm(odometry_defaults)} with the defaults (the EKF odometry {mm(ekf_defaults)}). Its "
        "figure moves with its own settings: with the Huber threshold (`huberThreshold`) at "
        f"{low:g} or {high:g} instead of the configuration's {threshold:g} it is {mm(half)} or "
        f"{mm(twice)}. On the flight {CUTS_TEXT} it is between {mm(min(odometry_cuts))} and "
        f"{mm(max(odometry_cuts))} (the EKF odometry between {mm(min(ekf_cuts))} and "
        f"{mm(max(ekf_cuts))}).")
    page += item(
        "On feature tracks without images SLAM never becomes `ready`, so its results neither "
        "re-tie the map frame nor correct the odometry. With the default switches the odometry "
        "with SLAM differs from the one without only by the frames kept for SLAM in its trail: on "
        f"the feature flight {mm(slam_defaults)} ATE with SLAM against {mm(ekf_defaults)} without, "
        f"with the defaults, and {mm(slam)} against {mm(ekf)} with `config/euroc.yaml`.")
    spread, ekf_spread = [odometry, half, twice, *odometry_cuts], [ekf, *ekf_cuts]
    readme = item("On feature tracks without images SLAM never becomes ready, so it neither "
                  "re-ties the map frame nor corrects the odometry there.")
    readme += item(
        "The SLAM-based odometry (`useSlamOdometry`) gives its outputs no position covariance, "
        "and its figure moves with its own settings and with where a flight starts and ends: on "
        f"the 30 s feature flight with `config/euroc.yaml` from {mm(min(spread))} to "
        f"{mm(max(spread))} ATE (the EKF odometry from {mm(min(ekf_spread))} to "
        f"{mm(max(ekf_spread))}; [SLAM and maps](docs/slam-and-maps.md#limits)).")
    return page, readme


def shown_commands(groups):
    lines = ["```sh"]
    for command in groups.values():
        lines += readme_figures.wrapped_command(command)
    return lines + ["```"]


def measure_and_write(arguments):
    root = pathlib.Path(arguments.root)
    threshold = huber_threshold(root)
    groups = commands(arguments.build, threshold)
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        reports = dict(zip(groups, pool.map(lambda command: readme_figures.run(command, root),
                                            groups.values())))
    runs = {group: parse(report) for group, report in reports.items()}
    page, readme = limits(runs["defaults"], runs["configuration"], runs["huber"], runs["cuts"],
                          threshold)
    page += [""] + wrapped(
        "The figures of these two items are single runs of `euroc_run` on the 30 s feature flight "
        "(`../shared/data/euroc-v101-features-30s`). `make slam-figures` "
        "(`scripts/slam_figures.py`) measures them again with these commands and writes them here "
        "and into the README's limits:") + [""]
    page += shown_commands(commands("build", threshold))
    print("\n".join(page + [""] + readme))
    if arguments.write:
        page_file, readme_file = root / PAGE, root / "README.md"
        page_text = readme_figures.replace_between(page_file.read_text(), page, FIRST_LINE,
                                                   LAST_LINE, PAGE)
        readme_text = readme_figures.replace_between(readme_file.read_text(), readme,
                                                     README_FIRST_LINE, README_LAST_LINE,
                                                     "README.md")
        page_file.write_text(page_text)
        readme_file.write_text(readme_text)


if __name__ == "__main__":
    # --jobs: euroc_run programs at a time, one per command.
    readme_figures.main(__doc__, measure_and_write, "slam_figures.py", 4)
