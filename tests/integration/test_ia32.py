"""Machines whose kernel runs no 32-bit x86 code: the Wine set-up finds out
once and says why, the demo records through the native build instead, and
scripts/test counts what it could not run apart from passes and failures.
BRX_IA32=absent takes that path on any machine; a real Wine fault on a machine
that runs 32-bit code must still fail, never turn into a skip."""
import os
import pathlib
import subprocess

import pytest

from conftest import ROOT, Target, skip_without_ia32
from test_host import LABELS, MNE_TYPES

WINE_ENV = ROOT / "scripts" / "wine-env.sh"
WINE_RUN = ROOT / "scripts" / "wine-run"
# A real 32-bit program of the machine: Wine's own 32-bit loader.
WINE32_LOADER = pathlib.Path("/usr/lib/wine/wine")
NO_IA32 = "runs no 32-bit code"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("BRX_IA32", "BRX_IA32_WHY", "BRX_WINE_READY")}
    env.update(extra)
    return env


@pytest.mark.parametrize("forced", ["absent", "present", None])
def test_the_check_answers_as_a_32_bit_program_runs(tmp_path, forced):
    env = clean_env(BRX_BUILD_ROOT=str(tmp_path))
    if forced:
        env["BRX_IA32"] = forced
        expected = forced == "present"
    else:
        if not WINE32_LOADER.exists():
            pytest.skip(f"no {WINE32_LOADER} to compare the answer with")
        loader = subprocess.run([str(WINE32_LOADER), "--version"], capture_output=True, timeout=60)
        expected = loader.returncode == 0
    r = subprocess.run(["bash", str(WINE_ENV), "ia32"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == (0 if expected else 1), r.stdout + r.stderr
    assert r.stdout.split(":")[0].strip() == ("present" if expected else "absent")
    # Asked of the kernel only when not forced, with the probe in the build folder.
    assert (tmp_path / "ia32-probe").exists() == (forced is None)


def wine_env_start(prefix, env):
    return ["bash", str(WINE_ENV), "start", str(prefix)]


def wine_run(prefix, env):
    env["WINEPREFIX"] = str(prefix)
    return [str(WINE_RUN), str(Target("win32").bin("brx_probe.exe")), "version"]


@pytest.mark.parametrize("runner", [wine_env_start, wine_run], ids=["wine-env start", "wine-run"])
@pytest.mark.parametrize("ia32", ["absent", "probed"])
def test_wine_steps_say_why_without_32_bit_code_and_still_fail_on_a_broken_prefix(tmp_path, runner, ia32):
    env = clean_env(BRX_BUILD_ROOT=str(tmp_path))
    if ia32 == "absent":
        env["BRX_IA32"] = "absent"
        prefix = tmp_path / "prefix"
    else:
        # This machine's own answer: the fault must show as a fault.
        skip_without_ia32()
        (tmp_path / "file").write_text("")
        prefix = tmp_path / "file" / "prefix"  # a folder under a file: cannot be made
    r = subprocess.run(runner(prefix, env), env=env, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode != 0 and r.stdout == "", r.stdout + r.stderr
    if ia32 == "absent":
        assert r.returncode == 3
        assert NO_IA32 in r.stderr and "BRX_IA32=absent" in r.stderr
        assert not prefix.exists(), "no Wine step was tried"
    else:
        assert NO_IA32 not in r.stderr
        assert "prefix" in r.stderr or "Not a directory" in r.stderr, r.stderr


PYTEST_OUT = {
    "ours": "SKIPPED [3] conftest.py:44: needs 32-bit x86 execution: this machine's kernel runs no 32-bit code (x)",
    "other": "SKIPPED [2] test_bridge.py:28: the bridge runs with BRX_TARGETS=win64",
}


@pytest.mark.parametrize("out,ctest_not_run,closing,rc", [
    # Skips for want of 32-bit code add to the tests ctest did not run; others are not counted.
    ("{ours}\n{other}\n5 passed, 5 skipped in 1.0s", 4,
     ["not run on this machine: win32 execution (7 tests) — the kernel runs no 32-bit code", "5 passed, 0 failed"], 0),
    ("{other}\n12 passed, 2 skipped in 1.0s", 0, ["12 passed, 0 failed"], 0),
    ("{ours}\n3 skipped in 0.5s", 0,
     ["not run on this machine: win32 execution (3 tests) — the kernel runs no 32-bit code", "0 passed, 0 failed"], 0),
    # Failures stay failures beside the skips.
    ("{ours}\n1 failed, 3 passed, 3 skipped, 2 errors in 2.0s", 0,
     ["FAILED: pytest: 3 failed", "not run on this machine: win32 execution (3 tests) — the kernel runs no 32-bit code",
      "3 passed, 3 failed"], 1),
    # No summary line at all: pytest itself broke.
    ("Traceback (most recent call last):", 2,
     ["FAILED: pytest: 1 failed", "not run on this machine: win32 execution (2 tests) — the kernel runs no 32-bit code",
      "0 passed, 1 failed"], 1),
], ids=["skips counted", "no skips of ours", "all skipped", "failures kept", "no summary"])
def test_the_closing_lines_of_the_test_command(out, ctest_not_run, closing, rc):
    script = ('. "$1"; pytest_tally pytest "$2"; count_not_run "$3"; summary')
    r = subprocess.run(["bash", "-c", script, "bash", str(ROOT / "scripts" / "test-count.sh"),
                        out.format(**PYTEST_OUT), str(ctest_not_run)], capture_output=True, text=True, timeout=60)
    assert r.returncode == rc, r.stderr
    assert r.stdout.splitlines()[-len(closing):] == closing, r.stdout


def test_the_demo_records_natively_without_32_bit_code(tmp_path):
    mne = pytest.importorskip("mne")
    demo = tmp_path / "demo"
    env = clean_env(BRX_IA32="absent", BRX_DEMO_DIR=str(demo))
    env.pop("TELVAR_SIM_SCENARIO", None)
    # The release build (scripts/release) runs first; the first time it takes minutes.
    r = subprocess.run(["bash", str(ROOT / "scripts" / "demo"), "2"], env=env, capture_output=True, text=True,
                       timeout=1500, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "This machine's kernel runs no 32-bit code" in r.stdout
    assert "the 32-bit Windows DLL cannot run here under Wine" in " ".join(r.stdout.split())
    tail = " ".join(r.stdout.splitlines()[-6:])
    assert "Recorded by the native Linux build" in tail and "a machine whose kernel runs 32-bit code" in tail
    assert "Windows" in tail
    for name in ("recording.csv", "recording.bdf", "recording.events.tsv", "recording.svg", "LogFile_Dbg.txt"):
        assert (demo / name).stat().st_size > 0, name

    raw = mne.io.read_raw_bdf(str(demo / "recording.bdf"), infer_types=True, preload=True, verbose="error")
    assert raw.ch_names == [label.split(" ", 1)[-1] for label in LABELS]
    assert raw.get_channel_types() == MNE_TYPES
    assert raw.info["sfreq"] == 512 and raw.n_times == 2 * 512
    assert list(raw.get_data(picks="Counter")[0]) == list(range(2 * 512))
    assert len((demo / "recording.csv").read_text().splitlines()) == 2 * 512 + 1
