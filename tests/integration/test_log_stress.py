"""The log under stress: two threads writing at once, a read-only log file, and
(under Wine) a log file that another process holds open without sharing.

An entry that cannot be written is dropped; nothing else about the run may
change: the control exports return what they return with a writable log, and
the samples arrive all the same."""
import contextlib
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import ROOT

LOG = "LogFile_Dbg.txt"
SENTINEL = b"kept by another program\r\n"

# The first read of every acquisition brings more than 512 frames, so the
# worker logs while the host's thread logs the starts and stops.
BURSTS = """device usb "Telvar-10 MKII"
samples burst 3000 at-frame=0
samples burst 3000 at-second=0.05
samples burst 3000 at-second=0.1
"""

RUN = ("init", 2, 0, "start", 1024, "sleep", 400, "stop", "frames", "deviceinfo", "channel", 0)


def outcome(r):
    """What the host sees of a run, apart from timing-dependent counts."""
    frames = r.fields(r.first("frames"))
    return {
        "init": r.first("init")[1],
        "start": r.first("start")[1:],
        "stop": r.first("stop")[1],
        "deviceinfo": r.first("deviceinfo"),
        "channel": r.first("channel"),
        "frames>0": int(frames["count"]) > 0,
        "badArgs": frames["badArgs"],
        "counterGaps": frames["counterGaps"],
    }


def test_worker_and_host_entries_stay_whole(make_host):
    host = make_host(scenario=BURSTS)
    r = host.run("init", 2, 0, *(("start", 1024, "sleep", 30, "stop") * 30))
    assert r.returncode == 0, r.stderr
    assert [line[1] for line in r.all("start")] == ["0"] * 30
    assert [line[1] for line in r.all("stop")] == ["0"] * 30
    log = r.log  # parse_log checks the shape of every line
    worker = [m for _, op, m in log if op == "GenericDevice::LiveDataThread"]
    host_lines = [m for _, op, m in log if op in ("GenericDevice::Start", "GenericDevice::Stop")]
    assert worker, "the worker logged nothing"
    # One line per acquisition about its large first read.
    large = [m for m in worker if m.startswith("Read of ") and m.endswith(
        " frames delivered in full: the host's callback or the polling fell behind")]
    assert len(large) == 30, worker
    for m in worker:
        assert m in large or m.startswith("DIFF "), m
    assert host_lines.count("Telvar start session") == 30
    known = {"Starting the GenericDevice", "Find the maximal samplerate", "Telvar start session",
             "Stopping the GenericDevice"}
    for m in host_lines:
        assert m in known or m.startswith(("Maximum ", "Current ", "Acquisition summary: ")), m


@contextlib.contextmanager
def immutable(path):
    """A file that nobody may write, root included (the tests may run as root,
    for whom permission bits are no obstacle)."""
    os.chmod(path, 0o444)  # under Wine also the read-only attribute
    made = subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0
    if not made and os.geteuid() == 0:
        os.chmod(path, 0o644)
        pytest.skip("cannot make a file read-only for root here (no chattr +i)")
    try:
        yield
    finally:
        if made:
            subprocess.run(["chattr", "-i", str(path)], check=True)
        os.chmod(path, 0o644)


def test_read_only_log_drops_entries_and_changes_nothing_else(make_host):
    reference = make_host()
    expected = outcome(reference.run(*RUN))
    assert expected["init"] == "0" and expected["stop"] == "0"

    host = make_host()
    path = host.cwd / LOG
    path.write_bytes(SENTINEL)
    with immutable(path):
        r = host.run(*RUN)
        assert r.returncode == 0, r.stderr
        assert outcome(r) == expected
        assert path.read_bytes() == SENTINEL


def file_holder(target, tmp_path):
    """The win32 helper that holds a file with share mode 0: from the build
    when it is there, else compiled here."""
    built = target.bin("brx_file_holder.exe")
    if built.exists():
        return built
    compiler = shutil.which("i686-w64-mingw32-gcc")
    if compiler is None:
        pytest.skip("no mingw compiler for the file holder")
    exe = tmp_path / "brx_file_holder.exe"
    subprocess.run([compiler, "-Wall", "-Werror", "-O1", "-static", "-o", str(exe),
                    str(ROOT / "tests" / "reliability" / "file_holder.c")], check=True)
    return exe


def test_log_held_without_sharing_drops_entries_and_changes_nothing_else(make_host, target, tmp_path):
    if not target.windows:
        pytest.skip("share modes are a Windows matter")
    reference = make_host()
    expected = outcome(reference.run(*RUN))

    host = make_host()
    path = host.cwd / LOG
    path.write_bytes(SENTINEL)
    holder = subprocess.Popen(target.command(file_holder(target, tmp_path), [target.path_arg(path)]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=target.environment(), cwd=host.cwd)
    try:
        assert holder.stdout.readline().strip() == "held"
        r = host.run(*RUN)
        assert r.returncode == 0, r.stderr
        assert outcome(r) == expected
        assert path.read_bytes() == SENTINEL, "nothing was written while the file was held"
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert holder.stdout.read().strip() == "released"
    # Released: the next load of the library logs again, from a fresh file.
    again = host.run("version")
    assert again.messages()[0] == "GenericDevice constructor - Start"
