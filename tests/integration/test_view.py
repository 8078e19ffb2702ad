"""brevanix_host view in a real window: under Wine with an X server of the
test's own (Xvfb), driven from outside by brx_view_driver (keys, the close
box, the selection dialog) and checked on the picture the view saves of
itself (its own pixels, as drawn to the screen) and on the files it records.
On win32 the 32-bit view; on win64 (the bridge's CTest run) the 64-bit view
through the bridge.
"""
import fcntl
import math
import os
import pathlib
import queue
import re
import shutil
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import ROOT
from test_host import edf_dump, install  # noqa: F401 (install: the fixture)

EXG_STEP_UV = 0.02235


@pytest.fixture
def gui(target):
    """An X server of the test's own and a Wine server whose desktop shows on
    it: the view's prefix (made once, beside the build's), its server started
    afresh for this test and ended after it. The view tests take turns: one
    Wine server, one desktop."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    prefix = target.build.parent / "win32" / "view-wineprefix"
    prefix.parent.mkdir(parents=True, exist_ok=True)
    with open(prefix.parent / "view-wineprefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                  pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        env = dict(target.environment(), WINEPREFIX=str(prefix), DISPLAY=":" + number, BRX_WINE_READY="")
        wine_env = [str(ROOT / "scripts" / "wine-env.sh")]
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A server that an earlier test left (killed there) is gone first.
        subprocess.run(["bash", *wine_env, "stop", str(prefix)], env=env, timeout=120, **quiet)
        subprocess.run(["bash", *wine_env, "start", str(prefix), "--persistent"], env=env, timeout=600, check=True,
                       **quiet)
        try:
            yield {"DISPLAY": env["DISPLAY"], "WINEPREFIX": str(prefix)}
        finally:
            subprocess.run(["bash", *wine_env, "stop", str(prefix)], env=env, timeout=120, **quiet)
            server.terminate()
            server.wait(timeout=10)


class View:
    """The view running, its output read line by line."""

    def __init__(self, inst, gui, *args):
        self.inst = inst
        self.env = dict(inst.environment(), BRX_WINE_READY="", **gui)
        self.driver = inst.app / "brx_view_driver.exe"
        shutil.copy2(inst.target.bin("brx_view_driver.exe"), self.driver)  # HWNDs are the same to 32 and 64 bits
        self.process = subprocess.Popen(inst.command("view", *args), cwd=inst.cwd, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        encoding="utf-8")
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        # Its own window: other views may run beside it under the same Wine server.
        self.window = self.wait(r"view: window ([0-9a-f]+)").group(1)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def wait(self, pattern, timeout=30):
        """The first line from now on that matches."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"no line like {pattern!r} within {timeout} s; seen:\n" + "\n".join(self.seen))
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m

    def drive(self, *steps):
        args = ["window", self.window] + [str(s) for s in steps]
        r = subprocess.run(self.inst.target.command(self.driver, args), cwd=self.inst.cwd,
                           env=self.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    def picture(self):
        self.drive("chars", "P")
        m = self.wait(r"picture (\S+): (\d+)x(\d+), traces from x=(\d+), (\d+) columns of (\d+) frames, "
                      r"newest column (-?\d+), (\d+) lanes:")
        lanes = {}
        for _ in range(int(m.group(8))):
            l = self.wait(r"lane (\d+) (\S+) type (\d+) (.*?) ?top (\d+) height (\d+) center (\S+) half (\S+)")
            lanes[int(l.group(1))] = dict(name=l.group(2), type=int(l.group(3)), word=l.group(4).strip(),
                                          top=int(l.group(5)), height=int(l.group(6)), center=float(l.group(7)),
                                          half=float(l.group(8)))
        return Picture(self.inst.cwd / m.group(1).replace("\\", "/").split("/")[-1], int(m.group(4)),
                       int(m.group(5)), int(m.group(6)), int(m.group(7)), lanes)

    def interrupt(self):
        """Ctrl-C, as Wine makes it of SIGINT, to the program itself (Wine
        starts a 64-bit program in a process of its own, behind start.exe)."""
        names = (self.inst.target.path_arg(self.inst.program).encode(), str(self.inst.program).encode())
        for proc in pathlib.Path("/proc").iterdir():
            try:
                if proc.name.isdigit() and any(n in (proc / "cmdline").read_bytes() for n in names):
                    os.kill(int(proc.name), signal.SIGINT)
            except OSError:
                pass

    def finish(self, timeout=30):
        """The exit code, after the close line."""
        try:
            rc = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the view did not end; seen:\n" + "\n".join(self.seen))
        # The rest of its output (through the bridge the helper, which
        # inherits the pipe, may hold it open a little longer).
        while True:
            try:
                line = self.lines.get(timeout=2)
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)
                break
            self.seen.append(line)
        return rc


class Picture:
    def __init__(self, path, left, columns, window_frames, newest, lanes):
        data = path.read_bytes()
        assert data[:2] == b"BM"
        offset, = struct.unpack_from("<I", data, 10)
        self.width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
        assert bits == 24
        self.height = abs(height)
        self.stride = (self.width * 3 + 3) & ~3
        self.data, self.offset, self.bottom_up = data, offset, height > 0
        self.left, self.columns, self.window_frames, self.newest, self.lanes = left, columns, window_frames, newest, lanes

    def rgb(self, x, y):
        row = self.height - 1 - y if self.bottom_up else y
        b, g, r = self.data[self.offset + row * self.stride + 3 * x:][:3]
        return r, g, b

    def ink(self, x, y):
        return sum(self.rgb(x, y)) < 200

    def first_frame(self, c):
        return c * self.window_frames // self.columns

    def lane_y(self, lane, value):
        half = (lane["height"] - 1) / 2
        y = lane["top"] + half - (value - lane["center"]) / lane["half"] * half
        return int(min(max(y, lane["top"]), lane["top"] + lane["height"] - 1) + 0.5)

    def check_trace(self, channel, signal, rate):
        """Every few columns of a lane against the signal's min and max over
        the column's frames: the column's own span is inked, nothing beyond
        it and its join to the column before."""
        lane = self.lanes[channel]
        checked = 0
        previous = None
        for i in range(self.columns):
            c = self.newest - (self.columns - 1 - i)
            if c < 0:
                continue
            start, end = self.first_frame(c), max(self.first_frame(c + 1), self.first_frame(c) + 1)
            values = [signal(k / rate) for k in range(start, end)]
            high, low = self.lane_y(lane, max(values)), self.lane_y(lane, min(values))
            if i % 5 == 0 and previous is not None:
                x = self.left + i
                inked = [y for y in range(lane["top"], lane["top"] + lane["height"]) if self.ink(x, y)]
                assert inked, (channel, i)
                top, bottom = min(high, previous[1]), max(low, previous[0])
                assert min(inked) >= top - 1 and max(inked) <= bottom + 2, (channel, i, inked, high, low, previous)
                assert all(self.ink(x, y) for y in range(high + 1, low)), (channel, i, high, low, inked)
                checked += 1
            previous = (high, low)
        return checked

    def label_has(self, channel, colour):
        """Some pixel of the lane's label in that colour family."""
        lane = self.lanes[channel]
        return any(colour(*self.rgb(x, y)) for x in range(0, self.left - 1)
                   for y in range(lane["top"], lane["top"] + lane["height"]))


def sine(hz, peak):
    return lambda t: peak * math.sin(2 * math.pi * hz * t)


RED = lambda r, g, b: r > 150 and g < 80 and b < 80
BLUE = lambda r, g, b: b > 150 and r < 80 and g < 150
ORANGE = lambda r, g, b: r > 170 and 60 < g < 170 and b < 60
GREEN = lambda r, g, b: g > 90 and r < 60 and b < 60

CHECKS_SCENARIO = """device usb custom
  max-rate 512000
  channel 1 22.35 -9 "Fp1" sine 10 100
  channel 1 22.35 -9 "Loose" raw 1000
  channel 1 1 -6 "Railed" raw 300000
  channel 1 22.35 -9 "Mains" sine 50 100
  channel 13 1 0 "Counter" counter
"""

TWO_AMPLIFIERS = """device usb "Telvar-10 MKII"
device usb "Telvar-4"
"""


def traces(view, inst):
    view.wait("acquiring at 512 Hz")
    time.sleep(3)
    p = view.picture()
    assert sorted(p.lanes) == list(range(16))  # one lane per channel, all on one page
    for n in range(10):  # the ExG sines: channel n at n + 1 Hz
        assert p.check_trace(n, sine(n + 1, 100), 512) > 50
    for m in range(1, 5):  # AUX m: m x 0.5 Hz, m x 100 mV
        assert p.check_trace(9 + m, sine(0.5 * m, 100 * m), 512) > 50
    assert p.check_trace(15, lambda t: round(t * 512) % 16384, 512) > 50
    assert [p.lanes[n]["word"] for n in range(14)] == ["ok"] * 14
    assert p.label_has(0, GREEN)
    view.drive("close")


def checks(view, inst):
    view.wait("acquiring at 512 Hz")
    time.sleep(3.5)
    p = view.picture()
    assert [p.lanes[n]["word"] for n in range(4)] == ["ok", "flat", "clipped", "line noise"]
    assert p.lanes[4]["word"] == ""  # a counter is not checked
    assert p.label_has(0, GREEN) and p.label_has(1, BLUE) and p.label_has(2, RED) and p.label_has(3, ORANGE)
    assert not p.label_has(0, RED)
    assert p.check_trace(0, sine(10, 100), 512) > 50
    view.drive("close")


def bdf_matches_the_signals(inst, prefix, frames, markers):
    bdf = edf_dump(inst.target, inst.cwd / f"{prefix}.bdf")
    counter = bdf["samples"][15]
    assert len(counter) == frames == int(bdf["file"]["records"]) * 64  # whole records of 1/8 s
    for k, count in enumerate(counter):
        assert count == (counter[0] + k) % 16384  # no frame lost or doubled
    for i in range(0, frames, 37):
        t = counter[i] / 512  # the counter is the frame since the start (before its wrap)
        assert abs(bdf["samples"][0][i] - 100 * math.sin(2 * math.pi * t)) <= EXG_STEP_UV + 1 / 64
    assert [text for _, text in bdf["annotations"]] == markers
    events = (inst.cwd / f"{prefix}.events.tsv").read_text().splitlines()
    assert [line.split("\t")[2] for line in events[1:]] == markers
    rows = (inst.cwd / f"{prefix}.csv").read_text().splitlines()
    assert sum(1 for r in rows if r and r[0].isdigit()) == frames


def record(view, inst):
    view.wait("acquiring at 512 Hz")
    view.drive("chars", "R")
    view.wait(r"recording into rec\.csv, rec\.bdf, rec\.events\.tsv")
    assert "RECORDING rec.bdf" in view.drive("title")
    time.sleep(1.5)
    view.drive("chars", "M")
    view.wait("marker M")
    view.drive("chars", "\rstim on\r")  # Enter, a line, Enter
    view.wait("marker stim on")
    time.sleep(0.5)
    view.drive("chars", "R")
    frames = int(view.wait(r"recorded (\d+) frames into rec\.bdf \(2 markers").group(1))
    assert "RECORDING" not in view.drive("title")
    # The second recording of the session goes beside the first.
    view.drive("chars", "R")
    view.wait(r"recording into rec-2\.csv")
    time.sleep(1)
    view.drive("chars", "R")
    frames2 = int(view.wait(r"recorded (\d+) frames into rec-2\.bdf").group(1))
    view.drive("close")
    assert view.finish() == 0
    bdf_matches_the_signals(inst, "rec", frames, ["M", "stim on"])
    bdf_matches_the_signals(inst, "rec-2", frames2, [])


def refuses_to_overwrite(view, inst):
    view.wait("acquiring at 512 Hz")
    view.drive("chars", "R")
    view.wait(r"record refused: .*rec\.bdf")
    assert (inst.cwd / "rec.bdf").read_bytes() == b"earlier"
    view.drive("close")


def close_while_recording(view, inst):
    view.wait("acquiring at 512 Hz")
    view.drive("chars", "R")
    view.wait("recording into rec.csv")
    time.sleep(1.5)
    start = time.monotonic()
    view.drive("close", "gone", 20)
    frames = int(view.wait(r"recorded (\d+) frames into rec\.bdf").group(1))
    view.wait(r"closed: frames \d+, lost 0, counter gaps 0")
    assert view.finish() == 0
    assert time.monotonic() - start < 20
    bdf_matches_the_signals(inst, "rec", frames, [])


def ctrl_c_while_recording(view, inst):
    # Ctrl-C in the program's console (Wine makes SIGINT of it): as the close box.
    view.wait("acquiring at 512 Hz")
    view.drive("chars", "R")
    view.wait("recording into rec.csv")
    time.sleep(1.5)
    view.interrupt()
    frames = int(view.wait(r"recorded (\d+) frames into rec\.bdf").group(1))
    view.wait(r"closed: frames \d+, lost 0, counter gaps 0")
    assert view.finish() == 0
    bdf_matches_the_signals(inst, "rec", frames, [])


def dialog(view, inst):
    view.drive("dialog", 30)  # the library's dialog, owned by the view's window
    time.sleep(2.5)  # the view's timer asks for the device's state while the dialog waits
    view.drive("choose")
    view.wait("acquiring")
    view.drive("close")
    assert view.finish() == 0
    during = [line for line in view.seen if line.startswith("view: info during init")]
    assert len(during) >= 2 and all("answered" in line for line in during), view.seen


SCENARIOS = [
    # name, scenario, files there before, what is done and seen
    ("traces", None, {}, traces),
    ("checks", CHECKS_SCENARIO, {}, checks),
    ("record", None, {}, record),
    ("refuses_to_overwrite", None, {"rec.bdf": b"earlier"}, refuses_to_overwrite),
    ("close_while_recording", None, {}, close_while_recording),
    ("ctrl_c_while_recording", None, {}, ctrl_c_while_recording),
    ("dialog", TWO_AMPLIFIERS, {}, dialog),
]


@pytest.mark.parametrize("name,scenario,before,scene", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_view(install, target, request, name, scenario, before, scene):
    if not target.windows:
        pytest.skip("the view is a Windows window")
    gui = request.getfixturevalue("gui")
    if target.name == "win64":
        # The 64-bit view through the bridge: its helper beside it, the
        # 32-bit library and the simulator in x86/.
        inst = install(scenario=scenario, sdk=False)
        win32 = type(target)("win32")
        shutil.copy2(win32.bin("brevanix_bridge32.exe"), inst.app)
        (inst.app / "x86").mkdir()
        shutil.copy2(win32.bin("BrevanixDLL.dll"), inst.app / "x86")
        shutil.copy2(win32.sim(), inst.app / "x86")
    else:
        inst = install(scenario=scenario)
    for file, content in before.items():
        (inst.cwd / file).write_bytes(content)
    view = View(inst, gui, "--rate", 512, "--out", "rec")
    try:
        scene(view, inst)
        rc = view.finish()
        assert rc == 0, "\n".join(view.seen) + view.process.stderr.read()
        assert any(re.match(r"view: closed: frames \d+, lost 0,", line) for line in view.seen), view.seen
    finally:
        if view.process.poll() is None:
            view.process.kill()


def test_view_needs_windows_natively(install, target):
    if target.windows:
        pytest.skip("natively only")
    r = install().run("view")
    assert r.returncode == 2 and "needs Windows" in r.stderr
