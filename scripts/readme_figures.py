#!/usr/bin/env python3
"""Measures the figures of README.md and writes their table into it.

usage: readme_figures.py [--build DIR] [--jobs N] [--write | --sweep] [project root]

Runs build/tools/euroc_draws once over the moving EuRoC segment, random seeds 0-7 from the start of
the segment, for each mode of the table, with the defaults and with the configuration meant for
the mode (-withDefaults=true, the file given as the variant's entry configuration=FILE), and
prints the table: per mode the mean and the worst ATE of the eight runs with each, the latest
first TRACKING time, the outputs the ATE covers and how many runs were TRACKING at their end,
below the command that gives them. Then it runs build/tools/stereo_step_ratio
five times and gives the median and the range of the ratios it prints, with the machine's load.
With --write it replaces the table in README.md, the lines between FIRST_LINE and LAST_LINE below.
With --sweep it runs the same draws at the start cuts 0, 1, 2 and 3 s instead and prints
euroc_draws' report as it is, ending with its table of every mode at every cut (make config-draws),
and writes nothing.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys

FIRST_LINE = "<!-- figures: scripts/readme_figures.py --write -->"
LAST_LINE = "<!-- end of figures -->"
SEGMENT = "../shared/data/euroc-mh01-segment"
CONFIGURATION = "config/euroc.yaml"
# (mode, variant name, the variant's entries, the configuration meant for the mode)
MODES = (
    ("stereo filter (EKF)", "stereo", "", CONFIGURATION),
    ("mono filter", "mono", "useStereo=false", CONFIGURATION),
    ("stereo filter with SLAM", "slam", "useSlam=true", CONFIGURATION),
    ("SLAM-based odometry, stereo", "slamOdometry", "useSlamOdometry=true",
     "config/euroc_slam_odometry.yaml"),
    ("SLAM-based odometry, mono", "slamOdometryMono", "useSlamOdometry=true,useStereo=false",
     CONFIGURATION),
)
# euroc_draws names a variant's draws with the defaults NAME/defaults, those with its file NAME.
DEFAULTS, CONFIGURED = 0, 1
SEEDS = "0-7"
CUTS, SWEEP_CUTS = "0", "0,1,2,3"
RATIO_RUNS = 5

RUN_LINE = re.compile(r"^(\w+)(/defaults)? seed \d+ start 0 s: ATE [\d.]+ mm over (\d+) outputs;.*"
                      r"; first TRACKING ([\d.]+) s; (\w+) at the end$")
RATIO_LINE = re.compile(r"^ratio VIO step / bare front end \(medians\): ([\d.]+)$", re.MULTILINE)
SUMMARY_LINE = re.compile(r"^(\w+)(/defaults)? start 0 s, (\d+) runs: ATE mean ([\d.]+) mm, "
                          r"best [\d.]+, worst ([\d.]+);.*; TRACKING at the end (\d+) of \d+;")


def draws_command(build, jobs, cuts=CUTS):
    """The euroc_draws command line, relative to the project root: each mode with the defaults and
    with the configuration meant for it (its variant's entry configuration=FILE)."""
    variants = [f"-variant={name}:" + ",".join(entry for entry in
                                               (entries, f"configuration={configuration}") if entry)
                for _, name, entries, configuration in MODES]
    return ([f"{build}/tools/euroc_draws", SEGMENT, f"{SEGMENT}/calibration.json",
             "-withDefaults=true", f"-seeds={SEEDS}", f"-cuts={cuts}", f"-jobs={jobs}", *variants])


def parse(report):
    """Per variant and configuration (DEFAULTS, CONFIGURED): the figures of euroc_draws' summary
    and the ranges of its runs."""
    figures = {}
    for line in report.splitlines():
        run = RUN_LINE.match(line)
        if run:
            key = (run.group(1), DEFAULTS if run.group(2) else CONFIGURED)
            entry = figures.setdefault(key, {"outputs": [], "first": []})
            entry["outputs"].append(int(run.group(3)))
            entry["first"].append(float(run.group(4)))
        summary = SUMMARY_LINE.match(line)
        if summary:
            key = (summary.group(1), DEFAULTS if summary.group(2) else CONFIGURED)
            entry = figures.setdefault(key, {"outputs": [], "first": []})
            entry.update(runs=int(summary.group(3)), mean=float(summary.group(4)),
                         worst=float(summary.group(5)), tracking=int(summary.group(6)))
    missing = [name + ("/defaults" if configuration == DEFAULTS else "")
               for _, name, _, _ in MODES for configuration in (DEFAULTS, CONFIGURED)
               if "mean" not in figures.get((name, configuration), {})]
    if missing:
        raise ValueError("euroc_draws gave no summary of " + ", ".join(missing))
    return figures


def value_range(values, text):
    low, high = min(values), max(values)
    return text(low) if low == high else f"{text(low)}-{text(high)}"


def wrapped_command(command, width=96):
    """The lines of `command` in a shell block, its arguments wrapped onto continued lines."""
    lines, line = [], ""
    for argument in command:
        if line and len(line) + 1 + len(argument) + 2 > width:
            lines.append(line + " \\")
            line = "  " + argument
        else:
            line = f"{line} {argument}" if line else argument
    return lines + [line]


def shown_command(command):
    """`command` as a shell block."""
    return ["```sh", "# each mode with the defaults (column Defaults) and with the configuration "
            "meant for it", *wrapped_command(command), "```"]


def table(report, command):
    """The command and the lines of the table, from the parsed report."""
    header = ["Mode", "Variant", "First TRACKING", "Outputs compared", "Defaults",
              "Its configuration", "With it"]
    lines = shown_command(command) + [""]
    lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    runs, tracking = 0, 0
    for mode, name, _, configuration in MODES:
        entries = [report[(name, DEFAULTS)], report[(name, CONFIGURED)]]
        first = [time for entry in entries for time in entry["first"]]
        outputs = [count for entry in entries for count in entry["outputs"]]
        figures = [f"{entry['mean']:.1f} mm, worst {entry['worst']:.1f}" for entry in entries]
        cells = [mode, f"`{name}`", value_range(first, lambda t: f"{t:.2f}") + " s",
                 value_range(outputs, str), figures[0], f"`{configuration}`", figures[1]]
        lines.append("| " + " | ".join(cells) + " |")
        runs += sum(entry["runs"] for entry in entries)
        tracking += sum(entry["tracking"] for entry in entries)
    lines.append("")
    lines.append(f"{tracking} of the {runs} runs were TRACKING at their end.")
    return lines


def ratio_lines(ratios, load, cores):
    """The command and the sentence of the stereo step's ratios, one per run."""
    ratios = sorted(ratios)
    median = ratios[len(ratios) // 2]
    return ["```sh", "build/tools/stereo_step_ratio", "```", "",
            f"The ratio of the medians: {median:.2f}, the median of {len(ratios)} runs "
            f"({ratios[0]:.2f} to {ratios[-1]:.2f}),",
            f"under a load of {load:.0f} on the machine's {cores} cores."]


def run(command, root):
    print(" ".join(command), file=sys.stderr)
    result = subprocess.run(command, cwd=root, capture_output=True, text=True)
    if result.returncode != 0:
        raise ValueError(result.stdout + result.stderr)
    return result.stdout


def replace_between(text, lines, first_line, last_line, name):
    """`text` (of the page `name`) with the lines between its two marker lines replaced by
    `lines`."""
    page = text.split("\n")
    if first_line not in page or last_line not in page:
        raise ValueError(f"{name} lacks the lines {first_line} and {last_line}")
    first, last = page.index(first_line), page.index(last_line)
    return "\n".join(page[:first + 1] + lines + page[last:])


def replace_table(text, lines):
    """`text` with the lines between the README's two marker lines replaced by `lines`."""
    return replace_between(text, lines, FIRST_LINE, LAST_LINE, "README.md")


def measure_and_write(arguments):
    root = pathlib.Path(arguments.root)
    if arguments.sweep:
        print(run(draws_command(arguments.build, arguments.jobs, SWEEP_CUTS), root), end="")
        return
    report = parse(run(draws_command(arguments.build, arguments.jobs), root))
    lines = table(report, draws_command("build", arguments.jobs))
    ratios = []
    for _ in range(RATIO_RUNS):
        found = RATIO_LINE.search(run([f"{arguments.build}/tools/stereo_step_ratio"], root))
        if not found:
            raise ValueError("stereo_step_ratio printed no ratio")
        ratios.append(float(found.group(1)))
    lines += [""] + ratio_lines(ratios, os.getloadavg()[0], os.cpu_count())
    print("\n".join(lines))
    if arguments.write:
        readme = root / "README.md"
        readme.write_text(replace_table(readme.read_text(), lines))


def main(doc, measure, program, jobs, switches=()):
    """The command line of a figures script: --build, --jobs (`jobs` by default), --write, the
    script's own `switches` (flags) and the project root, given to `measure`; a ValueError ends
    the script with its message."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=jobs)
    parser.add_argument("--write", action="store_true")
    for switch in switches:
        parser.add_argument(switch, action="store_true")
    parser.add_argument("root", nargs="?", default=".")
    arguments = parser.parse_args()
    try:
        measure(arguments)
    except ValueError as error:
        sys.exit(f"{program}: {error}")


if __name__ == "__main__":
    main(__doc__, measure_and_write, "readme_figures.py", 3, ("--sweep",))
