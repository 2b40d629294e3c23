"""scripts/setup when something else holds the package manager: another package manager holding
dpkg's lock, and a second setup started while the first installs. The setup runs against stand-ins
of apt-get, dpkg-query and the interpreter that keep their state in a folder of the test; apt-get's
stand-in holds a lock as dpkg does: another holder makes it fail at once, as the real one does,
unless it is told to wait (-o DPkg::Lock::Timeout=SECONDS)."""
import fcntl
import os
import pathlib
import re
import subprocess
import time

import pytest

SETUP = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup"

APT_GET = r"""#!/usr/bin/env bash
set -u
wait_seconds=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) case "$2" in DPkg::Lock::Timeout=*) wait_seconds=${2#*=} ;; esac; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
echo "${args[*]}" >> "$FAKE_STATE/calls"
[ "${args[0]}" = install ] || exit 0
exec 9>"$FAKE_STATE/lock-frontend"
if ! flock -n 9; then
  if [ -z "$wait_seconds" ]; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend"
    exit 100
  fi
  touch "$FAKE_STATE/waiting"
  flock -w "$wait_seconds" 9 || exit 100
fi
touch "$FAKE_STATE/holding"
# Installing takes until the test opens the gate.
for _ in $(seq 600); do [ -e "$FAKE_STATE/gate" ] && break; sleep 0.05; done
for name in "${args[@]:1}"; do
  case "$name" in -*) ;; *) echo "$name" >> "$FAKE_STATE/installed" ;; esac
done
"""

DPKG_QUERY = r"""#!/usr/bin/env bash
name="${!#}"
grep -qx -- "$name" "$FAKE_STATE/installed" 2>/dev/null && printf 'install ok installed'
"""

STAND_INS = {
    "apt-get": APT_GET,
    "dpkg-query": DPKG_QUERY,
    # The interpreter has every Python package; pyenv has no interpreter of its own.
    "python3": "#!/bin/sh\nexit 0\n",
    "pyenv": "#!/bin/sh\n[ \"$1\" = root ] && echo \"$FAKE_STATE\"\nexit 0\n",
    "sudo": "#!/bin/sh\nexec \"$@\"\n",
}


def debian_packages():
    """The packages setup installs without arguments, read from the script."""
    text = SETUP.read_text()
    block = re.search(r"^debian_packages=\((.*?)\)", text, re.S | re.M).group(1)
    return sorted(block.split())


@pytest.fixture
def fresh_machine(tmp_path):
    """The environment of a setup on a machine that has none of the packages."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in STAND_INS.items():
        path = bin_dir / name
        path.write_text(text)
        path.chmod(0o755)
    environment = dict(os.environ, FAKE_STATE=str(tmp_path),
                       PATH=str(bin_dir) + os.pathsep + os.environ["PATH"],
                       QUORLIS_SETUP_LOCK=str(tmp_path / "setup.lock"))
    return tmp_path, environment


def start_setup(environment):
    return subprocess.Popen([str(SETUP)], env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def wait_for(condition, process):
    """Waits until `condition` holds or `process` has ended; whether it holds."""
    deadline = time.monotonic() + 60
    while not condition() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def finish(process):
    output, _ = process.communicate(timeout=120)
    return process.returncode, output


def test_setup_waits_while_another_package_manager_holds_the_lock(fresh_machine):
    state, environment = fresh_machine
    (state / "gate").touch()
    with open(state / "lock-frontend", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        setup = start_setup(environment)
        waiting = wait_for((state / "waiting").exists, setup)
        fcntl.flock(lock, fcntl.LOCK_UN)
    returncode, output = finish(setup)
    assert waiting and returncode == 0, output
    assert sorted((state / "installed").read_text().split()) == debian_packages()


def test_two_setups_at_once_install_once_and_both_succeed(fresh_machine):
    state, environment = fresh_machine
    first = start_setup(environment)
    assert wait_for((state / "holding").exists, first), finish(first)
    second = start_setup(environment)
    line = second.stdout.readline()
    (state / "gate").touch()
    results = [finish(first), finish(second)]
    assert line == "setup: waiting for another setup to finish\n", (line, results)
    assert [returncode for returncode, _ in results] == [0, 0], results
    installs = [call for call in (state / "calls").read_text().splitlines()
                if call.startswith("install")]
    assert len(installs) == 1, installs
    assert sorted((state / "installed").read_text().split()) == debian_packages()
