#!/usr/bin/env python3
"""Keeps the documentation true: fails on a relative link that leads nowhere and on a shown
command or program that no longer runs.

usage: check_docs.py [--build DIR] [--links-only] [project root]

The pages are README.md and every docs/**/*.md under the project root.
  - Links: every inline link or image "[text](target)" and every reference definition
    "[name]: target" whose target is no URL must name a file or folder that exists, relative to
    the page; a "#fragment" must be a heading of the page it points to (its GitHub anchor).
  - Examples: a fenced block of `sh` or `python` directly below the line "<!-- docs-test -->"
    runs as written: shell text with bash (-e, -u, -o pipefail), Python with this interpreter and
    the build's Python module on its path. Both run in a scratch copy of the project root whose
    entries link to the real ones, with `build` linking to the build folder and `../shared` to the
    project's shared data, so that paths written relative to the project root work and what the
    example writes stays in the scratch copy. An example that needs ../shared is skipped, with a
    line that says so, when the shared data is absent.
Prints every fault with its page and line and exits 1 when there is any.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

MARKER = "<!-- docs-test -->"
EXAMPLE_SECONDS = 240
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_LINK = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
URL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+-]*)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def pages(root):
    docs = sorted((root / "docs").rglob("*.md")) if (root / "docs").is_dir() else []
    readme = root / "README.md"
    return ([readme] if readme.is_file() else []) + docs


def anchor(heading):
    """GitHub's anchor of a heading: lower case, markup and punctuation dropped, blanks to '-'."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(page):
    found, counts = set(), {}
    for line in prose_lines(page):
        match = HEADING.match(line[1])
        if match:
            name = anchor(match.group(1))
            count = counts.get(name, 0)
            counts[name] = count + 1
            found.add(name if count == 0 else f"{name}-{count}")
    return found


def prose_lines(page):
    """(line number, text) of the lines outside fenced blocks."""
    fence = None
    for number, line in enumerate(page.read_text().splitlines(), start=1):
        match = FENCE.match(line.strip())
        if fence is None and match:
            fence = match.group(1)
        elif fence is not None and line.strip().startswith(fence):
            fence = None
        elif fence is None:
            yield number, line


def link_faults(page, root):
    faults = []
    for number, line in prose_lines(page):
        prose = re.sub(r"`[^`]*`", "", line)
        targets = INLINE_LINK.findall(prose)
        reference = REFERENCE_LINK.match(prose)
        if reference:
            targets.append(reference.group(1))
        for target in targets:
            if URL.match(target):
                continue
            path_text, _, fragment = target.partition("#")
            target_path = (page.parent / path_text).resolve() if path_text else page
            where = f"{page.relative_to(root)}:{number}"
            if not target_path.exists():
                faults.append(f"{where}: the link {target} leads nowhere")
            elif fragment and target_path.suffix == ".md" and fragment not in anchors(target_path):
                faults.append(f"{where}: the link {target} names no heading of "
                              f"{os.path.relpath(target_path, root)}")
    return faults


def examples(page):
    """(line number, language, text) of the marked blocks of a page."""
    lines = page.read_text().splitlines()
    for index, line in enumerate(lines):
        if line.strip() != MARKER or index + 1 >= len(lines):
            continue
        match = FENCE.match(lines[index + 1].strip())
        if not match:
            continue
        fence, language = match.groups()
        body = []
        for following in lines[index + 2:]:
            if following.strip().startswith(fence):
                break
            body.append(following)
        yield index + 2, language, "\n".join(body) + "\n"


def scratch_project(root, build, folder):
    """A copy of the project root made of links, with `build` the build folder and ../shared the
    shared data."""
    project = folder / root.name
    project.mkdir()
    for entry in root.iterdir():
        if entry.name not in ("build", ".git"):
            (project / entry.name).symlink_to(entry)
    (project / "build").symlink_to(build)
    shared = root.parent / "shared"
    if shared.exists():
        (folder / "shared").symlink_to(shared)
    return project


def run_example(language, text, project, build):
    if language in ("sh", "bash", "shell"):
        command = ["bash", "-euo", "pipefail", "-c", text]
    elif language == "python":
        command = [sys.executable, "-c", text]
    else:
        return f"an example in `{language}`, which this check cannot run"
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(build / "python")] + ([environment["PYTHONPATH"]] if "PYTHONPATH" in environment
                                   else []))
    try:
        result = subprocess.run(command, cwd=project, env=environment, capture_output=True,
                                text=True, timeout=EXAMPLE_SECONDS)
    except subprocess.TimeoutExpired:
        return f"it did not end within {EXAMPLE_SECONDS} s"
    if result.returncode != 0:
        tail = "\n".join((result.stdout + result.stderr).strip().splitlines()[-15:])
        return f"it ended with status {result.returncode}:\n{tail}"
    return None


def example_faults(root, build):
    faults = []
    shared_absent = not (root.parent / "shared").exists()
    with tempfile.TemporaryDirectory() as folder:
        project = scratch_project(root, build, pathlib.Path(folder))
        for page in pages(root):
            for number, language, text in examples(page):
                where = f"{page.relative_to(root)}:{number}"
                if shared_absent and "../shared" in text:
                    print(f"{where}: skipped, the shared data ../shared is absent")
                    continue
                fault = run_example(language, text, project, build)
                if fault:
                    faults.append(f"{where}: the example does not run as written: {fault}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default=".")
    parser.add_argument("--build", default=None, help="the build folder (default: ROOT/build)")
    parser.add_argument("--links-only", action="store_true", help="check the links alone")
    arguments = parser.parse_args()
    root = pathlib.Path(arguments.root).resolve()
    build = pathlib.Path(arguments.build).resolve() if arguments.build else root / "build"
    faults = [fault for page in pages(root) for fault in link_faults(page, root)]
    if not arguments.links_only:
        faults += example_faults(root, build)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
