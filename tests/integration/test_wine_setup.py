"""The scripts' Wine set-up: a win32 program's output can be piped whatever
state the prefix's server is in.

The fault it guards against: a persistent server whose services are not yet
running hands the first program's streams to the services it starts, so a
reader of that program's pipe waits as long as the server lives."""
import os
import shutil
import subprocess

import pytest

from conftest import ROOT, TARGETS, Host, Target

WINE_ENV = ROOT / "scripts" / "wine-env.sh"
QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

pytestmark = [pytest.mark.skipif("win32" not in TARGETS, reason="win32 target not selected"), pytest.mark.needs_ia32]


@pytest.fixture(scope="module")
def own_prefix(tmp_path_factory):
    """A prefix of this test's own (the build's is busy with the other tests)."""
    target = Target("win32")
    if not target.bin(target.library).exists():
        pytest.fail(f"{target.bin(target.library)} is not built")
    prefix = tmp_path_factory.mktemp("wine") / "prefix"
    env = target.environment({"WINEPREFIX": str(prefix)})
    env.pop("BRX_WINE_READY", None)
    try:
        subprocess.run(["bash", str(WINE_ENV), "start", str(prefix)], env=env, check=True, timeout=300, **QUIET)
        yield target, env
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60, **QUIET)
        shutil.rmtree(prefix, ignore_errors=True)  # over a gigabyte


# How a program gets run: by scripts/wine-run alone (ctest, pytest), or by
# plain wine after the test script's persistent start-up.
RUNNERS = {
    "wine-run": [str(ROOT / "scripts" / "wine-run")],
    "persistent start-up, then wine": [
        "bash", "-c", '. "$1" && shift && brx_wine_start "$WINEPREFIX" --persistent && exec wine "$@"', "bash",
        str(WINE_ENV)],
}


@pytest.mark.parametrize("runner", RUNNERS)
def test_piped_program_returns_after_a_persistent_server_without_services(own_prefix, tmp_path, runner):
    target, env = own_prefix
    # No server at all, then a persistent one that has not started any services.
    subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
    subprocess.run(["wineserver", "-w"], env=env, timeout=60, **QUIET)
    subprocess.run(["wineserver", "-p"], env=env, check=True, timeout=60, **QUIET)

    host = Host(tmp_path, target)
    command = RUNNERS[runner] + [str(host.probe), host.library_path, "version"]
    # Both streams piped, as ctest and pytest capture them. With the fault
    # the program ends but the pipes stay open and this times out.
    completed = subprocess.run(command, cwd=host.cwd, env=env, capture_output=True, text=True, timeout=90,
                               stdin=subprocess.DEVNULL)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["version", "1000"]
