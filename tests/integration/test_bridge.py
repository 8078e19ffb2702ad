"""The 64-bit BrevanixDLL.dll under Wine: a 64-bit host, the bridge DLL, its
32-bit helper and the 32-bit library with the simulated SDK in the layout a
release ships:

    app/brx_probe.exe              64-bit host
    app/BrevanixDLL.dll            64-bit bridge
    app/brevanix_bridge32.exe      32-bit helper
    app/x86/BrevanixDLL.dll        32-bit library
    app/x86/Corvanta_SDK.dll       simulated SDK

Run with BRX_TARGETS=win64 (scripts/test does, after building the win64 and
win32 trees)."""
import os
import re
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import TARGETS, Host, Result, Target, parse_log
from test_fault_matrix import CELLS, with_counter
from test_misuse import HAMMER_RESULTS

pytestmark = pytest.mark.skipif("win64" not in TARGETS, reason="the bridge runs with BRX_TARGETS=win64")

BRIDGE_LOG = "LogFile_Bridge.txt"
HELPER = "brevanix_bridge32.exe"


def run_to_files(target, program, args, cwd, env, timeout=120):
    """Runs a program with its output in files, not pipes: Wine processes that
    start with it (the helper, the prefix's own services) inherit its
    descriptors and would hold a pipe open long after it has ended."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        rc = subprocess.run(target.command(program, args), cwd=cwd, env=target.environment(env), stdout=out,
                            stderr=err, stdin=subprocess.DEVNULL, timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, rc, out.read(), err.read())


def run_host(host, commands, timeout=120, env=None):
    """Host.run with the output in files."""
    merged = dict(host.env)
    merged.update(env or {})
    return Result(run_to_files(host.target, host.probe, [host.library_path] + [str(c) for c in commands], host.cwd,
                               merged, timeout), host)


class BridgeHost(Host):
    def __init__(self, root, helper=True, library32=True, scenario=None, fake=None):
        # The probe and the library of the 64-bit tree, no SDK beside them.
        super().__init__(root, Target("win64"), sdk=None, scenario=scenario)
        self.win32 = Target("win32")
        x86 = self.app / "x86"
        x86.mkdir()
        if fake is not None:
            # The hostile stand-in in the helper's place (bridge/tests/fake_helper32.cpp).
            shutil.copy2(self.win32.bin("brx_fake_helper32.exe"), self.app / HELPER)
            self.env["BRX_FAKE_HELPER"] = fake
        elif helper:
            shutil.copy2(self.win32.bin(HELPER), self.app / HELPER)
        if library32:
            shutil.copy2(self.win32.bin("BrevanixDLL.dll"), x86 / "BrevanixDLL.dll")
            shutil.copy2(self.win32.sim(), x86 / "Corvanta_SDK.dll")

    def run(self, *commands, timeout=120, env=None):
        return run_host(self, commands, timeout, env)

    def bridge_log(self):
        path = self.cwd / BRIDGE_LOG
        text = path.read_bytes().decode("latin-1") if path.exists() else ""
        return parse_log(text, "\r\n")

    def bridge_messages(self, operation=None):
        return [m for _, op, m in self.bridge_log() if operation is None or op == operation]


@pytest.fixture
def bridge(tmp_path):
    for t in ("win64", "win32"):
        if not Target(t).bin("BrevanixDLL.dll").exists():
            pytest.fail(f"the {t} tree is not built")
    counter = [0]

    def make(**kwargs):
        counter[0] += 1
        return BridgeHost(tmp_path / f"bridge{counter[0]}", **kwargs)

    return make


def fields(r, command, which=0):
    return r.fields(r.all(command)[which])


SUMMARY = re.compile(r"Acquisition summary: (?P<delivered>\d+) frames delivered, (?P<dropped>\d+) dropped for a full "
                     r"ring, (?P<malformed>\d+) malformed, (?P<earlier>\d+) of an earlier acquisition, "
                     r"(?P<left>\d+) not delivered after Stop or a failed callback, \d+ wake-ups, "
                     r"bridge delay median [\d.]+ ms, 99th percentile [\d.]+ ms, largest [\d.]+ ms$")


def summaries(host):
    """The bridge's acquisition summaries, each as a dict of its counts."""
    found = []
    for m in host.bridge_messages("Bridge::Stop"):
        if m.startswith("Acquisition summary: "):
            match = SUMMARY.match(m)
            assert match, m
            found.append({k: int(v) for k, v in match.groupdict().items()})
    return found


# The serial filter crosses whole: another serial, and one that matches only
# when cut to 32 bits.
ACQUIRE = ("init", 2, 938000102, "init", 2, 938000101 + 2 ** 32, "init", 2, 0, "deviceinfo", "channel", 0, "channel", 15, "channel", 79, "channel", 80,
           "start", 1024, "sleep", 700, "start", 2048, "initnull", 2, 0, "init", 2, 0, "sleep", 700,
           "stop", "frames", "counter",
           "reset", "start", 512, "sleep", 700, "stop", "frames", "counter")


def test_a_64_bit_host_records_as_a_32_bit_one_does(bridge, tmp_path):
    host = bridge()
    r = host.run("version", "helpers", "deviceinfo", *ACQUIRE, "helpers", "unload", "helpers")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.first("version")[1] == "1000"
    # Nothing needed the amplifier yet: no helper, the record of defaults.
    helpers = [line[1] for line in r.all("helpers")]
    assert helpers == ["0", "1", "0"], "one helper while loaded, none after the unload"
    assert fields(r, "deviceinfo", 0)["name"] == "Unknown Name"

    # The same commands through the 32-bit library in a 32-bit host.
    reference = Host(tmp_path / "reference", Target("win32"))
    r32 = run_host(reference, ACQUIRE)
    assert r32.returncode == 0, r32.stderr
    # While acquiring, Init and Start are refused and the acquisition goes on.
    for command in ("init", "initnull", "start", "stop"):
        assert [line[1:2] for line in r.all(command)] == [line[1:2] for line in r32.all(command)], command
    assert r.all("deviceinfo")[1] == r32.all("deviceinfo")[0]
    assert r.all("channel") == r32.all("channel")
    assert [line[1:] for line in r.all("start")] == [["0", "rate=1024"], ["-1", "rate=2048"], ["0", "rate=512"]]
    assert [line[1] for line in r.all("init")] == ["-1", "-1", "0", "-1"]

    for which in (0, 1):
        f, c = fields(r, "frames", which), fields(r, "counter", which)
        assert int(f["count"]) > 0 and f["badArgs"] == "0" and f["onMainThread"] == "0", f
        assert f["channels"] == "16"
        assert (c["gaps"], c["lost"], c["foreign"]) == ("0", "0", "0"), c
        # No callback after Stop returned: the count Stop printed is the final one.
        assert fields(r, "stop", which)["frames"] == f["count"]
    # The first frame of each acquisition is frame 0 of the counter.
    assert float(fields(r, "frames", 1)["first"].split(",")[-1]) == 0.0

    # The library's log lands in the host's working directory; the bridge's beside it.
    assert r.messages("GenericDevice::Start") == r32.messages("GenericDevice::Start")
    found = summaries(host)
    assert len(found) == 2, host.bridge_messages()
    for which, counts in enumerate(found):
        assert counts["delivered"] == int(fields(r, "frames", which)["count"]), counts
        assert (counts["dropped"], counts["malformed"], counts["earlier"], counts["left"]) == (0, 0, 0, 0), counts


def test_stop_waits_for_at_most_512_more_callbacks(bridge):
    # A slow callback with thousands of frames in the ring when Stop comes.
    host = bridge(scenario='device usb "Telvar-10 MKII"\nsamples burst 9000 at-frame=100\n')
    r = host.run("init", 2, 0, "slowcallback", 1, "start", 256, "sleep", 1000, "frames", "stop", timeout=300)
    assert r.returncode == 0, r.stderr
    before, after = int(fields(r, "frames")["count"]), int(fields(r, "stop")["frames"])
    assert 0 < after - before <= 512 + 5, (before, after)  # a few more between the two probe lines
    summary = summaries(host)[0]
    assert summary["left"] > 1000, summary


def test_calls_from_the_callback_and_from_two_host_threads(bridge):
    host = bridge()
    r = host.run("init", 2, 0, "callbackcalls", "start", 1024, "sleep", 300, "frames", "sleep", 300, "frames",
                 "reentry", "stop", "hammer", 3000, "stop", "frames", "counter", timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    # Refused at once from inside the callback, the records answered; the stream goes on.
    assert r.fields(r.first("reentry")) == {"done": "1", "stop": "-1", "init": "-1", "start": "-1",
                                           "deviceinfo": "1", "channel": "1"}
    for operation in ("Bridge::Stop", "Bridge::Init", "Bridge::Start"):
        assert "Called from inside the data callback (the acquisition's worker thread): refused" in host.bridge_messages(
            operation), operation
    assert int(fields(r, "frames", 1)["count"]) > int(fields(r, "frames", 0)["count"])
    # Two host threads at once: taken one after the other, every result one a single call can give.
    # Through the helper an Init is dozens of round trips (it takes the records
    # along), so a busy machine gets through few in the three seconds: the
    # count only shows that both threads got calls through.
    h = r.fields(r.first("hammer"))
    assert int(h["calls"]) > 8 and set(h["results"].split(",")) <= HAMMER_RESULTS, h
    assert [line[1] for line in r.all("stop")] == ["0", "0"]
    assert fields(r, "frames", 2)["badArgs"] == "0" and fields(r, "counter")["foreign"] == "0"


def test_a_full_ring_is_counted_logged_once_and_seen_as_a_gap(bridge):
    # 9000 frames at once for a callback that takes a millisecond each: more
    # than the ring holds. Then the callback is quick again and reaches the
    # frames after the gap before Stop.
    host = bridge(scenario='device usb "Telvar-10 MKII"\nsamples burst 9000 at-frame=100\n')
    r = host.run("init", 2, 0, "slowcallback", 1, "start", 256, "sleep", 1000, "slowcallback", 0, "sleep", 1000,
                 "stop", "counter", timeout=300)
    assert r.returncode == 0, r.stderr
    summary = summaries(host)[0]
    dropped = summary["dropped"]
    assert dropped > 0, summary
    # Exactly the dropped frames are missing in the host's counter.
    c = fields(r, "counter")
    assert (int(c["lost"]), c["foreign"]) == (dropped, "0"), (c, summary)
    assert host.bridge_messages("Bridge::Delivery") == [
        "The ring was full: frames are dropped (the host's callback falls behind)"]


@pytest.mark.parametrize("case", [
    dict(id="helper-missing", helper=False, library32=True,
         line="The helper {app}\\brevanix_bridge32.exe is missing, windows errorcode = 2"),
    dict(id="library-missing", helper=True, library32=False,
         line="The helper can not load the 32-bit library {app}\\x86\\BrevanixDLL.dll, windows errorcode = 126"),
], ids=lambda c: c["id"])
def test_without_a_working_helper_init_fails_with_minus_7(bridge, case):
    host = bridge(helper=case["helper"], library32=case["library32"])
    r = host.run("init", 2, 0, "start", 512, "stop", "deviceinfo", "helpers")
    assert r.returncode == 0, r.stderr
    assert [r.first(c)[1] for c in ("init", "start", "stop")] == ["-7", "-7", "-7"]
    assert fields(r, "deviceinfo")["name"] == "Unknown Name"
    assert r.first("helpers")[1] == "0", "no helper left behind"
    app = host.target.path_arg(host.app)
    # The log writes each backslash of the path as two.
    expected = case["line"].format(app=app).replace("\\", "\\\\")
    assert host.bridge_messages("Bridge::Helper").count(expected) == 3, host.bridge_messages()


def test_a_killed_helper_stops_the_callbacks_and_init_starts_a_new_one(bridge):
    host = bridge()
    r = host.run("init", 2, 0, "start", 1024, "sleep", 600, "killhelper", "sleep", 300, "frames",
                 "sleep", 400, "frames", "stop", "start", 512, "deviceinfo", "channel", 0,
                 "init", 2, 0, "reset", "start", 1024, "sleep", 600, "stop", "frames", "counter",
                 "helpers", "unload", "helpers")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.first("killhelper")[1] == "1"
    before, after = fields(r, "frames", 0), fields(r, "frames", 1)
    assert int(before["count"]) > 0 and before["count"] == after["count"], "callbacks stopped with the helper"
    # Every call fails until an Init, each with its line.
    assert [line[1] for line in r.all("stop")] == ["-7", "0"]
    assert [line[1] for line in r.all("start")] == ["0", "-7", "0"]
    # The info calls keep their promise without a helper: 1 and the last records.
    device, channel = fields(r, "deviceinfo"), r.fields(r.first("channel"))
    assert (device["ok"], device["name"], device["channelCount"]) == ("1", "Telvar-10 MKII", "16"), device
    assert channel["ok"] == "1" and channel["name"] != "Unknown Name", channel
    lost = host.bridge_messages("Bridge::Stop")[0]
    assert lost.startswith("Call refused: the helper process has ended (exit code 9)"), host.bridge_messages()
    assert "The helper process has ended during the acquisition: no more frames" in host.bridge_messages(
        "Bridge::Delivery")
    assert "No helper process: the last one has ended; InitGenericDevice starts a new one" in host.bridge_messages(
        "Bridge::Start")
    # A new helper, a whole acquisition.
    assert [line[1] for line in r.all("init")] == ["0", "0"]
    assert host.bridge_messages("Bridge::Helper").__len__() == 2
    f, c = fields(r, "frames", 2), fields(r, "counter")
    assert int(f["count"]) > 0 and (c["gaps"], c["foreign"]) == ("0", "0"), (f, c)
    assert [line[1] for line in r.all("helpers")] == ["1", "0"]


def helper_pids(app):
    """Linux pids of Wine processes whose command line runs the helper of this layout."""
    marker = ("Z:" + str(app.resolve()).replace("/", "\\") + "\\" + HELPER).encode()
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker in (entry / "cmdline").read_bytes():
                pids.append(int(entry.name))
        except OSError:
            pass
    return pids


def test_the_helper_ends_with_the_host(bridge):
    host = bridge()
    command = host.target.command(host.probe, [host.library_path, "init", 2, 0, "start", 1024, "sleep", 60000])
    with tempfile.TemporaryFile("w+") as out:
        probe = subprocess.Popen([str(c) for c in command], cwd=host.cwd, env=host.target.environment(host.env),
                                 stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                out.seek(0)
                if "start\t0" in out.read():
                    break
                time.sleep(0.1)
            pids = helper_pids(host.app)
            assert len(pids) == 1, pids
            os.kill(probe.pid, signal.SIGKILL)
            probe.wait(timeout=30)
            killed = time.monotonic()
            while helper_pids(host.app) and time.monotonic() - killed < 10:
                time.sleep(0.05)
            took = time.monotonic() - killed
        finally:
            if probe.poll() is None:
                probe.kill()
    leftover = helper_pids(host.app)
    for pid in leftover:  # not left running when the check fails
        os.kill(pid, signal.SIGKILL)
    assert not leftover, "the helper outlived its host"
    print(f"helper ended {took:.2f} s after its host was killed")


# A few rows of the fault matrix through the bridge: the codes the host gets
# and the library's log line are those of the 32-bit library.
BRIDGED_CELLS = ["library-init-usb", "open", "frontend-info", "buffer-set", "buffer-huge", "start", "stop",
                 "samples-negative"]


@pytest.mark.parametrize("cell", [c for c in CELLS if c.id in BRIDGED_CELLS], ids=lambda c: c.id)
def test_failure_codes_come_through_the_bridge(bridge, cell):
    host = bridge(scenario=cell.scenario)
    r = host.run(*with_counter(cell.commands), timeout=300)
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    for command, results in cell.results.items():
        assert [line[1] for line in r.all(command)] == results, (command, r.stdout)
    operation, message = cell.log
    if message is not None:
        if "{frames}" in message:
            prefix, suffix = message.split("{frames}")
            found = [m for m in r.messages(operation) if m.startswith(prefix) and m.endswith(suffix)]
        else:
            found = [m for m in r.messages(operation) if m == message]
        assert found, (operation, message, r.messages(operation))
    if cell.check is not None:
        cell.check(r)


def test_the_example_host_builds_and_runs_for_x64(bridge):
    host = bridge()
    shutil.copy2(host.target.bin("example_host.exe"), host.app / "example_host.exe")
    r = run_to_files(host.target, host.app / "example_host.exe", [], host.cwd, {})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Telvar-10 MKII, serial 938000101, USB, 16 channels" in r.stdout
    recorded = re.search(r"^(\d+) frames at (\d+) Hz", r.stdout, re.M)
    assert recorded and int(recorded.group(1)) > 0, r.stdout


SIX = {"InitGenericDevice", "StartGenericDevice", "StopGenericDevice", "GetInterfaceVersion", "GetDeviceInfo",
       "GetChannelInfo"}
SYSTEM = {"KERNEL32.DLL", "USER32.DLL", "MSVCRT.DLL", "GDI32.DLL"}


@pytest.mark.parametrize("tree,name,machine,exports,imports", [
    ("win64", "BrevanixDLL.dll", "pei-x86-64", SIX, SYSTEM | {"BCRYPT.DLL"}),
    # Links nothing of the library: it loads it at run time.
    ("win32", HELPER, "pei-i386", set(), SYSTEM | {"SHELL32.DLL"}),
], ids=["x64-dll", "helper"])
def test_binaries_of_the_bridge(tree, name, machine, exports, imports):
    path = Target(tree).bin(name)
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(path)], capture_output=True, text=True,
                          check=True).stdout
    assert f"file format {machine}" in dump
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    found = set(re.findall(r"^\s*\[\s*\d+\]\s+(\w+)$", table[1].split("\n\n", 1)[0], re.M)) if len(table) > 1 else set()
    assert found == exports
    linked = {n.upper() for n in re.findall(r"DLL Name: (\S+)", dump)}
    assert linked <= imports, linked
    if exports:
        # The same version resource as the 32-bit library: file and product version 1.0.0.1.
        raw = path.read_bytes()
        sig = raw.find(b"\xbd\x04\xef\xfe")
        words = [int.from_bytes(raw[sig + 8 + 4 * i: sig + 12 + 4 * i], "little") for i in range(4)]
        assert sig > 0 and words == [0x00010000, 0x00000001, 0x00010000, 0x00000001]


def run_and_freeze_helper(host, commands, marker, timeout=240):
    """Runs the probe; once its output shows `marker`, suspends the helper
    (SIGSTOP on its Wine process) and waits for the probe to end. Returns the
    result and the seconds from the freeze to the probe's end."""
    command = host.target.command(host.probe, [host.library_path] + [str(c) for c in commands])
    frozen = []
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        probe = subprocess.Popen([str(c) for c in command], cwd=host.cwd, env=host.target.environment(host.env),
                                 stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and probe.poll() is None:
                out.seek(0)
                if marker in out.read():
                    break
                time.sleep(0.05)
            frozen = helper_pids(host.app)
            assert len(frozen) == 1, frozen
            os.kill(frozen[0], signal.SIGSTOP)
            since = time.monotonic()
            probe.wait(timeout=timeout)
            took = time.monotonic() - since
        finally:
            if probe.poll() is None:
                probe.kill()
            for pid in frozen:  # never left behind, stopped
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        out.seek(0)
        err.seek(0)
        completed = subprocess.CompletedProcess(commands, probe.returncode, out.read(), err.read())
    return Result(completed, host), took


# The helper frozen before one call: that call gives up at its deadline with
# -7 and a line naming it, the helper is ended, the next Init starts a new one
# and a whole acquisition follows. The deadlines are those bridge/README.md
# gives.
FROZEN = [
    dict(id="init", deadline=60, marker="init\t0",
         commands=["init", 2, 0, "sleep", 1500, "init", 2, 0, "deviceinfo", "init", 2, 0],
         results={"init": ["0", "-7", "0"]}, call="InitGenericDevice", operation="Bridge::Init"),
    dict(id="start", deadline=15, marker="init\t0",
         commands=["init", 2, 0, "sleep", 1500, "start", 512, "init", 2, 0],
         results={"init": ["0", "0"], "start": ["-7"]}, call="StartGenericDevice", operation="Bridge::Start"),
    dict(id="stop", deadline=15, marker="start\t0",
         commands=["init", 2, 0, "start", 512, "sleep", 1500, "stop", "frames", "sleep", 300, "frames", "deviceinfo",
                   "init", 2, 0],
         results={"init": ["0", "0"], "start": ["0"], "stop": ["-7"]}, call="StopGenericDevice",
         operation="Bridge::Stop"),
]


@pytest.mark.parametrize("case", FROZEN, ids=lambda c: c["id"])
def test_a_frozen_helper_blocks_a_call_only_until_its_deadline(bridge, case):
    host = bridge()
    after = ["reset", "start", 512, "sleep", 500, "stop", "frames", "counter", "helpers"]
    r, took = run_and_freeze_helper(host, case["commands"] + after, case["marker"])
    assert r.returncode == 0, r.stdout + r.stderr
    # Its deadline, the delivery's bounded end, the new helper and the acquisition after it.
    assert took < case["deadline"] + 30, took
    results = dict(case["results"])
    results["start"] = results.get("start", []) + ["0"]
    results["stop"] = results.get("stop", []) + ["0"]
    for command, expected in results.items():
        assert [line[1] for line in r.all(command)] == expected, (command, r.stdout)
    lost = (f"{case['call']}: no reply from the helper within {case['deadline'] * 1000} ms: "
            "the helper is ended; InitGenericDevice starts a new one")
    assert lost in host.bridge_messages(case["operation"]), host.bridge_messages()
    for line in r.all("deviceinfo"):
        assert r.fields(line)["ok"] == "1" and r.fields(line)["name"] == "Telvar-10 MKII", line
    if case["id"] == "stop":
        # No callback after the failed Stop returned.
        assert fields(r, "frames", 0)["count"] == fields(r, "frames", 1)["count"]
    f, c = fields(r, "frames", len(r.all("frames")) - 1), fields(r, "counter")
    assert int(f["count"]) > 0 and (c["gaps"], c["foreign"]) == ("0", "0"), (f, c)
    assert r.first("helpers")[1] == "1"
    assert len(host.bridge_messages("Bridge::Helper")) == 2, host.bridge_messages()


def test_after_a_throwing_callback_the_next_start_works(bridge):
    host = bridge()
    r = host.run("init", 2, 0, "start", 512, "sleep", 300, "throwcallback", "sleep", 300, "frames", "sleep", 300,
                 "frames", "init", 2, 0, "reset", "start", 512, "sleep", 500, "stop", "frames", "counter", "stop")
    assert r.returncode == 0, r.stdout + r.stderr
    # The callbacks stopped at the throw; Init is refused as while acquiring.
    assert fields(r, "frames", 0)["count"] == fields(r, "frames", 1)["count"]
    assert [line[1] for line in r.all("init")] == ["0", "-1"]
    assert [line[1] for line in r.all("start")] == ["0", "0"]
    assert [line[1] for line in r.all("stop")] == ["0", "0"]
    f, c = fields(r, "frames", 2), fields(r, "counter")
    assert int(f["count"]) > 0 and (c["gaps"], c["lost"], c["foreign"]) == ("0", "0", "0"), (f, c)
    assert float(f["first"].split(",")[-1]) == 0.0, "the new acquisition starts with its own first frame"
    assert "The host's callback threw an exception: no more callbacks in this acquisition" in host.bridge_messages(
        "Bridge::Delivery")
    assert "The callbacks of the last acquisition have ended: it is stopped first" in host.bridge_messages(
        "Bridge::Start")
    first, second = summaries(host)
    assert first["left"] > 0 and first["earlier"] == 0, first
    assert second["delivered"] == int(f["count"]) and second["earlier"] == 0, second


def check_hostile_frames(r, host):
    # Only the acquisition's own 16-channel frames reach the host, each once, in order.
    for which in (0, 1):
        f, c = fields(r, "frames", which), fields(r, "counter", which)
        assert int(f["count"]) > 100 and (f["channels"], f["badArgs"]) == ("16", "0"), f
        assert (c["gaps"], c["foreign"]) == ("0", "0"), c
    for s in summaries(host):
        assert s["malformed"] > 0 and s["earlier"] > 0 and s["dropped"] == 0, s
    largest = [float(m.rsplit(" ", 2)[1]) for m in host.bridge_messages("Bridge::Stop") if "largest" in m]
    assert largest and min(largest) >= 8000, largest  # stamps of eight seconds ago: not capped at 100 ms


def check_hostile_records(r, host):
    device, channel = fields(r, "deviceinfo"), r.fields(r.first("channel"))
    assert (device["ok"], device["name"], device["channelCount"]) == ("1", "Unknown Name", "0"), device
    assert (channel["ok"], channel["name"], channel["type"]) == ("1", "Unknown Name", "0"), channel
    assert "The helper's device record is out of range (2141816598 channels): the defaults are given" in \
        host.bridge_messages("Bridge::GetInfo")
    assert "The helper's record of channel 0 is out of range (type 77): the defaults are given" in \
        host.bridge_messages("Bridge::GetInfo")
    # No frame reaches the host with a count other than the records' own.
    assert fields(r, "frames")["count"] == "0" and summaries(host)[0]["malformed"] > 0


def check_corrupt_ring(r, host):
    first, later = fields(r, "frames", 0), fields(r, "frames", 1)
    assert 0 < int(first["count"]) <= 2000 and first["count"] == later["count"], (first, later)
    assert "The ring's positions are not valid: the acquisition ends and the helper is ended" in \
        host.bridge_messages("Bridge::Delivery")
    assert int(fields(r, "frames", 2)["count"]) > 0, "the acquisition after the new Init"
    assert len(host.bridge_messages("Bridge::Helper")) == 2


def check_flood(r, host):
    before, after = int(fields(r, "frames")["count"]), int(fields(r, "stop")["frames"])
    assert 0 < after - before <= 512 + 5, (before, after)
    assert summaries(host)[0]["left"] > 0, summaries(host)


def check_death_in_stop(r, host):
    assert fields(r, "deviceinfo")["name"] == "Fake Amplifier"
    assert any(m.startswith("No reply: the helper process has ended (exit code 9)")
               for m in host.bridge_messages("Bridge::Stop")), host.bridge_messages()


HOSTILE = [
    dict(id="hostile", commands=["init", 2, 0, "start", 512, "sleep", 1200, "stop", "frames", "counter",
                                 "reset", "start", 512, "sleep", 600, "stop", "frames", "counter"],
         results={"start": ["0", "0"], "stop": ["0", "0"]}, check=check_hostile_frames),
    dict(id="records", commands=["init", 2, 0, "deviceinfo", "channel", 0, "start", 512, "sleep", 500, "stop",
                                 "frames"],
         results={"init": ["0"], "start": ["0"], "stop": ["0"]}, check=check_hostile_records),
    dict(id="corrupt", commands=["init", 2, 0, "start", 512, "sleep", 2500, "frames", "sleep", 300, "frames",
                                 "stop", "init", 2, 0, "reset", "start", 512, "sleep", 300, "frames"],
         results={"init": ["0", "0"], "start": ["0", "0"], "stop": ["-7"]}, check=check_corrupt_ring),
    dict(id="flood", commands=["init", 2, 0, "slowcallback", 1, "start", 512, "sleep", 1000, "frames", "stop"],
         results={"stop": ["0"]}, check=check_flood),
    dict(id="diestop", commands=["init", 2, 0, "start", 512, "sleep", 300, "stop", "deviceinfo", "init", 2, 0],
         results={"init": ["0", "0"], "stop": ["-7"]}, check=check_death_in_stop),
]


@pytest.mark.parametrize("case", HOSTILE, ids=lambda c: c["id"])
def test_a_hostile_peer_reaches_the_host_only_within_the_contract(bridge, case):
    host = bridge(fake=case["id"])
    started = time.monotonic()
    r = host.run(*case["commands"], timeout=120)
    took = time.monotonic() - started
    assert r.returncode == 0, r.stdout + r.stderr
    assert took < 60, took  # no call waited for a deadline
    for command, expected in case["results"].items():
        assert [line[1] for line in r.all(command)] == expected, (command, r.stdout)
    case["check"](r, host)
