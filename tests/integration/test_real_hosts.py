"""Hosts as real programs are, built as modules of their own (real_host.cpp,
real_host_seh.c): a process that ends while acquiring, and a callback that
throws or raises. What happens is what the header says."""
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD, TARGETS, Target

# Bounds against a hang, not measures of speed (the machine is shared).
EXIT_BOUND_S = 10
RUN_BOUND_S = 60

# The worker logs once a second into the acquisition (the discarded read).
SCENARIO = 'device usb "Telvar-4"\n  samples oversize at-second=1\n'


def lay_out(tmp_path, target, programs):
    """The library, the simulator and the host programs in one folder; the
    scenario beside it. Returns (folder, environment)."""
    app = tmp_path / "app"
    app.mkdir()
    for program in programs:
        shutil.copy2(target.bin(program + target.exe), app)
    shutil.copy2(target.bin(target.library), app)
    shutil.copy2(target.sim(), app / target.sdk)
    scenario = tmp_path / "scenario.txt"
    scenario.write_text(SCENARIO)
    env = {"TELVAR_SIM_SCENARIO": target.path_arg(scenario)}
    if not target.windows:
        # LeakSanitizer's tracer trips over the dynamic TLS of a worker that
        # is still running at exit; the leak check itself stays on.
        env["LSAN_OPTIONS"] = "use_tls=0"
    return app, env


def run_until_exit(target, program, args, cwd, env):
    """Runs the host; returns (stdout lines, stderr, exit code, seconds from
    its 'reached' line to its end)."""
    command = target.command(program, args)
    process = subprocess.Popen(command, cwd=cwd, env=target.environment(env), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    lines, reached_at = [], None
    deadline = time.monotonic() + RUN_BOUND_S
    try:
        for line in process.stdout:
            lines.append(line.rstrip("\n").split("\t"))
            if lines[-1][0] == "reached":
                reached_at = time.monotonic()
                break
        remaining = (reached_at + EXIT_BOUND_S if reached_at else deadline) - time.monotonic()
        rest, err = process.communicate(timeout=max(remaining, 1))
    except subprocess.TimeoutExpired:
        process.kill()
        rest, err = process.communicate()
        pytest.fail(f"the host did not end (lines: {lines}) {err[-2000:]}")
    ended = time.monotonic() - reached_at if reached_at else None
    lines += [line.split("\t") for line in rest.splitlines() if line]
    return lines, err, process.returncode, ended


@pytest.mark.parametrize("point", ["log", "callback", "read"])
def test_exit_without_stop_ends_the_process(tmp_path, target, point):
    app, env = lay_out(tmp_path, target, ["brx_real_host"])
    lines, err, code, ended = run_until_exit(
        target, app / ("brx_real_host" + target.exe), [target.path_arg(app / target.library), "exit", point], app, env)
    assert ["init", "0"] in lines and ["start", "0"] in lines, (lines, err)
    assert ["reached", point, "1"] in lines, (lines, err)
    assert ended is not None and ended < EXIT_BOUND_S
    assert code == 0, err[-2000:]


# What escapes the callback of a separately built host, per target: the
# process ends (Windows), or the library's barrier catches it (Linux).
THROW_CASES = {
    "win32": [
        ("brx_real_host", ["throw"], "terminate called after throwing an instance of 'std::runtime_error'"),
        ("brx_real_host_seh", [], "Unhandled exception 0xe0425258"),
    ],
    "native": [("brx_real_host", ["throw"], None)],
}


@pytest.mark.parametrize("case", [0, 1])
def test_exception_escaping_the_callback(tmp_path, target, case):
    cases = THROW_CASES.get(target.name, [])
    if case >= len(cases):
        pytest.skip(f"no such host on {target.name}")
    program, args, message = cases[case]
    app, env = lay_out(tmp_path, target, [program])
    completed = target.run(app / (program + target.exe), [target.path_arg(app / target.library)] + args, cwd=app,
                           env=env, timeout=RUN_BOUND_S)
    lines = [line.split("\t") for line in completed.stdout.splitlines() if line]
    assert ["start", "0"] in lines, (completed.stdout, completed.stderr)
    log = (app / "LogFile_Dbg.txt").read_bytes().decode("latin-1")
    if target.windows:
        # The process ends at the first callback, with nothing logged about it.
        assert completed.returncode != 0
        assert not any(line[0] == "survived" for line in lines), completed.stdout
        assert message in completed.stderr, completed.stderr[-2000:]
        assert "Unexpected failure" not in log
    else:
        assert completed.returncode == 0, completed.stderr[-2000:]
        assert ["survived", "callbacks=1"] in lines, completed.stdout
        assert "Unexpected failure inside the library: thrown by the host's callback" in log


TSAN = Target("native-tsan")


@pytest.mark.skipif("native" not in TARGETS, reason="native target not selected")
@pytest.mark.parametrize("point", ["log", "callback"])
def test_exit_while_acquiring_has_no_race_under_thread_sanitizer(tmp_path, point):
    if not TSAN.bin(TSAN.library).exists():
        pytest.fail(f"{TSAN.bin(TSAN.library)} is not built")
    app, env = lay_out(tmp_path, TSAN, ["brx_real_host"])
    env["TSAN_OPTIONS"] = "halt_on_error=0:exitcode=66"
    lines, err, code, ended = run_until_exit(
        TSAN, app / "brx_real_host", [str(app / TSAN.library), "exit", point], app, env)
    assert ["reached", point, "1"] in lines, (lines, err)
    assert "ThreadSanitizer" not in err, err[-4000:]
    assert code == 0
