"""The documentation check fails on a link that leads nowhere and on a marked example that does
not run, and passes pages whose links resolve and whose examples run."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_docs.py")
FENCE = "```"


def write(root, path, text=""):
    full = root / path
    full.parent.mkdir(parents=True, exist_ok=True)
    full.write_text(text)


def run_check(root, *arguments):
    return subprocess.run([sys.executable, SCRIPT, *arguments, str(root)], capture_output=True,
                          text=True)


@pytest.fixture
def project(tmp_path):
    """A project with a README and two pages that link each other, and a build folder with a
    program the examples run."""
    root = tmp_path / "main"
    write(root, "README.md",
          "# Tool\n\n![picture](docs/images/view.png)\n\nSee [running](docs/running.md#a-run) and "
          "[the code](src/).\n\n[config]: docs/configuration.md\n")
    write(root, "docs/images/view.png")
    write(root, "src/main.cpp")
    write(root, "docs/running.md",
          "# Running\n\n## A run\n\n<!-- docs-test -->\n"
          f"{FENCE}sh\nbuild/tool --answer > out.txt\ngrep -q 42 out.txt\n{FENCE}\n\n"
          "Back to the [README](../README.md) and [the other page](configuration.md#top).\n")
    write(root, "docs/configuration.md",
          "# Top\n\n<!-- docs-test -->\n"
          f"{FENCE}python\nimport helper\nassert helper.ANSWER == 42\n{FENCE}\n\n"
          # Not marked: shown, not run.
          f"{FENCE}sh\nexit 3\n{FENCE}\n\nA `[name](nowhere.md)` in code is no link.\n")
    write(tmp_path, "build/tool", "#!/bin/sh\necho 42\n")
    os.chmod(tmp_path / "build/tool", 0o755)
    write(tmp_path, "build/python/helper.py", "ANSWER = 42\n")
    return root


def test_pages_whose_links_resolve_and_whose_examples_run_pass(project):
    result = run_check(project, "--build", str(project.parent / "build"))
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("page, text, fault", [
    ("README.md", "[gone](docs/missing.md)\n", "README.md:1: the link docs/missing.md leads nowhere"),
    ("docs/running.md", "![p](images/none.png)\n", "the link images/none.png leads nowhere"),
    ("docs/running.md", "[x](configuration.md#no-such-heading)\n",
     "names no heading of docs/configuration.md"),
    ("docs/running.md", "[x](#missing-here)\n", "the link #missing-here names no heading"),
    ("README.md", "[ref]: docs/none.md\n", "the link docs/none.md leads nowhere"),
])
def test_a_link_that_leads_nowhere_fails(project, page, text, fault):
    write(project, page, text + (project / page).read_text())
    result = run_check(project, "--links-only")
    assert result.returncode == 1
    assert fault in result.stdout


@pytest.mark.parametrize("page, old, new", [
    # The program's output changed.
    ("docs/running.md", "grep -q 42", "grep -q 43"),
    # A program that is gone.
    ("docs/running.md", "build/tool", "build/renamed_tool"),
    # Python that no longer runs.
    ("docs/configuration.md", "helper.ANSWER == 42", "helper.ANSWER == 41"),
])
def test_an_example_that_no_longer_runs_fails(project, page, old, new):
    path = project / page
    path.write_text(path.read_text().replace(old, new))
    result = run_check(project, "--build", str(project.parent / "build"))
    assert result.returncode == 1
    assert f"{page}:" in result.stdout and "does not run as written" in result.stdout


def test_examples_write_into_a_scratch_copy(project):
    assert run_check(project, "--build", str(project.parent / "build")).returncode == 0
    assert not (project / "out.txt").exists()
