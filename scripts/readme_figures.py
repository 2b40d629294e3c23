#!/usr/bin/env python3
"""Measures the figures of README.md and writes their table into it.

usage: readme_figures.py [--build DIR] [--jobs N] [--write] [project root]

Runs build/tools/euroc_draws over the moving EuRoC segment, random seeds 0-7 from the start of the
segment, for each mode of the table, once with the defaults and once with config/euroc.yaml, and
prints the table: per mode the mean and the worst ATE of the eight runs, the latest first TRACKING
time, the outputs the ATE covers and how many runs were TRACKING at their end, below the command
that gives them. Then it runs build/tools/stereo_step_ratio five times and gives the median and
the range of the ratios it prints, with the machine's load. With --write it
replaces the table in README.md, the lines between FIRST_LINE and LAST_LINE below.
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
CONFIGURATIONS = (("Defaults", []), ("`config/euroc.yaml`", ["config/euroc.yaml"]))
# (mode, variant name, the variant's entries)
MODES = (
    ("stereo filter (EKF)", "stereo", ""),
    ("mono filter", "mono", "useStereo=false"),
    ("stereo filter with SLAM", "slam", "useSlam=true"),
    ("SLAM-based odometry, stereo", "slamOdometry", "useSlamOdometry=true"),
    ("SLAM-based odometry, mono", "slamOdometryMono", "useSlamOdometry=true,useStereo=false"),
)
SEEDS = "0-7"
RATIO_RUNS = 5

RUN_LINE = re.compile(r"^(\w+) seed \d+ start 0 s: ATE [\d.]+ mm over (\d+) outputs;.*"
                      r"; first TRACKING ([\d.]+) s; (\w+) at the end$")
RATIO_LINE = re.compile(r"^ratio VIO step / bare front end \(medians\): ([\d.]+)$", re.MULTILINE)
SUMMARY_LINE = re.compile(r"^(\w+) start 0 s, (\d+) runs: ATE mean ([\d.]+) mm, best [\d.]+, "
                          r"worst ([\d.]+);.*; TRACKING at the end (\d+) of \d+;")


def draws_command(build, configuration, jobs):
    """The euroc_draws command line of one configuration, relative to the project root."""
    variants = [f"-variant={name}" + (f":{entries}" if entries else "")
                for _, name, entries in MODES]
    return ([f"{build}/tools/euroc_draws", SEGMENT, f"{SEGMENT}/calibration.json", *configuration,
             f"-seeds={SEEDS}", "-cuts=0", f"-jobs={jobs}", *variants])


def parse(report):
    """Per variant: the figures of euroc_draws' summary and the ranges of its runs."""
    figures = {}
    for line in report.splitlines():
        run = RUN_LINE.match(line)
        if run:
            entry = figures.setdefault(run.group(1), {"outputs": [], "first": []})
            entry["outputs"].append(int(run.group(2)))
            entry["first"].append(float(run.group(3)))
        summary = SUMMARY_LINE.match(line)
        if summary:
            entry = figures.setdefault(summary.group(1), {"outputs": [], "first": []})
            entry.update(runs=int(summary.group(2)), mean=float(summary.group(3)),
                         worst=float(summary.group(4)), tracking=int(summary.group(5)))
    missing = [name for _, name, _ in MODES if "mean" not in figures.get(name, {})]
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
    return ["```sh", "# defaults; column config/euroc.yaml: the same with config/euroc.yaml after "
            "the calibration", *wrapped_command(command), "```"]


def table(reports, command):
    """The command and the lines of the table, from the parsed reports of each configuration in
    order."""
    header = ["Mode", "Variant", "First TRACKING", "Outputs compared"]
    header += [label for label, _ in CONFIGURATIONS]
    lines = shown_command(command) + [""]
    lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    runs, tracking = 0, 0
    for mode, name, _ in MODES:
        entries = [report[name] for report in reports]
        first = [time for entry in entries for time in entry["first"]]
        outputs = [count for entry in entries for count in entry["outputs"]]
        cells = [mode, f"`{name}`", value_range(first, lambda t: f"{t:.2f}") + " s",
                 value_range(outputs, str)]
        cells += [f"{entry['mean']:.1f} mm, worst {entry['worst']:.1f}" for entry in entries]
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
    reports = []
    for _, configuration in CONFIGURATIONS:
        reports.append(parse(run(draws_command(arguments.build, configuration, arguments.jobs),
                                 root)))
    lines = table(reports, draws_command("build", CONFIGURATIONS[0][1], arguments.jobs))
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


def main(doc, measure, program, jobs):
    """The command line of a figures script: --build, --jobs (`jobs` by default), --write and the
    project root, given to `measure`; a ValueError ends the script with its message."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=jobs)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("root", nargs="?", default=".")
    arguments = parser.parse_args()
    try:
        measure(arguments)
    except ValueError as error:
        sys.exit(f"{program}: {error}")


if __name__ == "__main__":
    main(__doc__, measure_and_write, "readme_figures.py", 3)
