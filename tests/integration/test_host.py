"""The reference host end to end: brevanix_host, the real library and the
simulator laid out side by side, on both targets. The recording is read back
with EDFlib (brx_edf_dump, a native program) as an EEG tool would."""
import csv
import math
import pathlib
import re
import shutil
import struct

import pytest

DEFAULT_DEVICE = {"Device": "Telvar-10 MKII", "Connection": "USB", "Front end": "938", "Channels": "16"}
EXG = ["Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2"]
# The default amplifier's raw steps, in the units the library delivers.
EXG_STEP_UV = 0.02235
AUX_STEP_MV = 0.001
BDF_STEP = {"uV": 1 / 32, "mV": 1 / 2048, "": 1 / 256}


class Install:
    """The host program, the library and (by default) the simulator in app/;
    the working directory, where the files and the library's log land, is cwd/."""

    def __init__(self, root, target, sdk=True, scenario=None):
        self.target = target
        self.app = root / "app"
        self.cwd = root / "cwd"
        self.app.mkdir(parents=True)
        self.cwd.mkdir()
        self.program = self.app / ("brevanix_host" + target.exe)
        shutil.copy2(target.bin("brevanix_host" + target.exe), self.program)
        shutil.copy2(target.bin(target.library), self.app / target.library)
        if sdk:
            shutil.copy2(target.sim(), self.app / target.sdk)
        self.env = {"TELVAR_SIM_SCENARIO": ""}
        if scenario is not None:
            path = root / "scenario.txt"
            path.write_text(scenario)
            self.env["TELVAR_SIM_SCENARIO"] = target.path_arg(path)

    def run(self, *args, program=None, timeout=120):
        env = dict(self.env)
        if not env["TELVAR_SIM_SCENARIO"]:
            del env["TELVAR_SIM_SCENARIO"]
        return self.target.run(program or self.program, [str(a) for a in args], cwd=self.cwd,
                               env=env, timeout=timeout)


@pytest.fixture
def install(tmp_path, target, monkeypatch):
    monkeypatch.delenv("TELVAR_SIM_SCENARIO", raising=False)
    counter = [0]

    def make(**kwargs):
        counter[0] += 1
        return Install(tmp_path / f"i{counter[0]}", target, **kwargs)

    return make


def f32(text):
    """A CSV value as the float the library delivered."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def fields(stdout):
    """The 'Name   value' lines of the device block and the summary."""
    out = {}
    for line in stdout.splitlines():
        m = re.match(r"^\s*([A-Z][A-Za-z ]+?)\s{2,}(\S.*)$", line)
        if m:
            out.setdefault(m.group(1), m.group(2).strip())
    return out


def channel_table(stdout):
    return [(int(m.group(1)), m.group(2), int(m.group(3)))
            for m in re.finditer(r"^\s*(\d+)  (\S.*?)\s+(\d) \w+", stdout, re.M)]


def edf_dump(target, path):
    reader = target.build.parent / "native" / "bin" / "brx_edf_dump"
    if not reader.exists():
        pytest.skip(f"{reader} (the native EDFlib reader) is not built")
    import subprocess
    out = subprocess.run([str(reader), str(path)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    info = {"signals": [], "annotations": [], "samples": {}}
    for line in out.stdout.splitlines():
        kind, *rest = line.split("\t")
        if kind == "file":
            info["file"] = dict(item.split("=", 1) for item in rest)
        elif kind == "signal":
            info["signals"].append(dict(item.split("=", 1) for item in rest[1:]))
        elif kind == "annotation":
            info["annotations"].append((int(rest[0]), rest[1]))
        elif kind == "samples":
            info["samples"][int(rest[0])] = [float(v) for v in rest[1].split(",")] if rest[1] else []
    return info


def test_info_prints_the_default_amplifier_and_its_channels(install):
    r = install().run("info")
    assert r.returncode == 0, r.stdout + r.stderr
    f = fields(r.stdout)
    assert "(interface 1000)" in f["Library"]
    for key, value in DEFAULT_DEVICE.items():
        assert f[key] == value, key
    assert re.fullmatch(r"938\d{6}", f["Serial"])
    assert f["Description"] == "Telvar-10 MKII Device"
    table = channel_table(r.stdout)
    assert [i for i, _, _ in table] == list(range(16))
    assert [(n, t) for _, n, t in table] == ([(n, 1) for n in EXG] + [(f"AUX{m}", 3) for m in range(1, 5)]
                                             + [("Digital", 4), ("Counter", 0)])


def test_record_two_seconds_to_csv_bdf_and_svg(install, target):
    inst = install()
    r = inst.run("record", "--seconds", 2, "--rate", 512, "--out", "rec", "--svg", "rec.svg")
    assert r.returncode == 0, r.stdout + r.stderr
    f = fields(r.stdout)
    duration = float(f["Duration"].split()[0])
    frames = int(f["Frames"])
    rate = int(f["Sample rate"].split()[0])
    assert rate == 512
    assert f["Missing samples"] == "0"
    assert f["Counter gaps"].startswith("0 ")
    assert f["Dropped frames"] == "0" and f["Clipped values"] == "0"
    # Frames by the clock: the host's own duration, give or take one read's worth.
    assert abs(frames - rate * duration) <= rate * 0.25, (frames, duration)

    with open(inst.cwd / "rec.csv", newline="") as fh:
        rows = list(csv.reader(fh))
    head, data = rows[0], rows[1:]
    assert head == (["frame", "time_s"] + [f"{n} [uV]" for n in EXG] + [f"AUX{m} [mV]" for m in range(1, 5)]
                    + ["Digital", "Counter"])
    assert len(data) == frames
    values = [[f32(v) for v in row[2:]] for row in data]
    for k, row in enumerate(data):
        assert int(row[0]) == k
        assert values[k][15] == k % 16384, f"counter at frame {k}"
    # The simulator's signals in physical units: ExG channel n is n Hz with
    # 100 uV peak, AUX m is m/2 Hz with m * 100 mV peak; within one raw step.
    for k in range(frames):
        for n in range(10):
            want = 100 * math.sin(2 * math.pi * (n + 1) * k / rate)
            assert abs(values[k][n] - want) <= EXG_STEP_UV, (k, EXG[n], values[k][n], want)
        for m in range(1, 5):
            want = 100 * m * math.sin(2 * math.pi * 0.5 * m * k / rate)
            assert abs(values[k][9 + m] - want) <= AUX_STEP_MV, (k, m, values[k][9 + m], want)
    assert max(v[0] for v in values) == pytest.approx(100, abs=EXG_STEP_UV)

    bdf = edf_dump(target, inst.cwd / "rec.bdf")
    assert bdf["file"]["type"] == "3"  # BDF+
    assert int(bdf["file"]["signals"]) == 16
    assert int(bdf["file"]["record_duration"]) == 1_250_000  # 1/8 s: 64 frames at 512 Hz
    per_record = 64
    assert bdf["file"]["equipment"] == "Telvar-10 MKII"
    records = int(bdf["file"]["records"])
    assert records == math.ceil(frames / per_record)
    labels = [s["label"].strip() for s in bdf["signals"]]
    assert labels == [h.split(" [")[0] for h in head[2:]]
    assert [s["dim"].strip() for s in bdf["signals"]] == ["uV"] * 10 + ["mV"] * 4 + ["", ""]
    assert all(int(s["per_record"]) == per_record for s in bdf["signals"])
    for c in range(16):
        got = bdf["samples"][c]
        assert len(got) == records * per_record
        step = BDF_STEP[bdf["signals"][c]["dim"].strip()]
        for k in range(frames):
            assert abs(got[k] - values[k][c]) <= step / 2, (c, k, got[k], values[k][c])
        assert all(v == 0 for v in got[frames:])  # the padding of the last record
    if frames % per_record:
        [(onset, text)] = bdf["annotations"]
        assert text == "Recording ends" and abs(onset - frames / rate * 10_000_000) <= 0.5

    svg = (inst.cwd / "rec.svg").read_text()
    assert svg.startswith("<svg") and svg.count("<polyline") == 16
    assert "Fp1" in svg and "Counter" in svg


def test_counter_gaps_and_missing_samples_are_counted(install):
    # A buffer of half a second and a stall of two: the simulator overflows
    # and drops frames, which the counter shows; one counter sample marked
    # missing as well.
    scenario = ('device usb "Telvar-10 MKII"\nmax-buffer 128\nsamples stall at-second=0.5 for=2\n'
                'samples missing 15 every=100000 at-frame=50\n')
    inst = install(scenario=scenario)
    r = inst.run("record", "--seconds", 4, "--rate", 256, "--out", "gap", "--quiet")
    assert r.returncode == 0, r.stdout + r.stderr
    f = fields(r.stdout)
    assert f["Missing samples"] == "1"
    gaps, skipped = re.match(r"(\d+) \((\d+) frames skipped\)", f["Counter gaps"]).groups()
    assert int(gaps) >= 1 and int(skipped) > 0


def test_example_host_compiles_links_and_records(install, target):
    # The README shows this very program.
    root = pathlib.Path(__file__).resolve().parents[2]
    assert (root / "tools" / "example_host.c").read_text() in (root / "README.md").read_text()
    inst = install()
    example = inst.app / ("example_host" + target.exe)
    shutil.copy2(target.bin("example_host" + target.exe), example)
    r = inst.run(program=example)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("Telvar-10 MKII, serial 938")
    m = re.search(r"^(\d+) frames at (\d+) Hz; last frame:(.*)$", r.stdout, re.M)
    assert m and int(m.group(1)) > 0 and int(m.group(2)) == 256
    last = [float(v) for v in m.group(3).split()]
    assert len(last) == 16 and last[15] == (int(m.group(1)) - 1) % 16384


@pytest.mark.parametrize("case,args,sdk,scenario,code,sentence", [
    ("no sdk", ["info"], False, None, 1,
     "InitGenericDevice returned -7: The device SDK Corvanta_SDK.dll is not loaded"),
    ("no device", ["record", "--seconds", 1], True, "# no amplifier anywhere\n", 1,
     "InitGenericDevice returned -1: No amplifier was found"),
    ("serial filter", ["info", "--serial", 123456789], True, None, 1,
     "InitGenericDevice returned -1: No amplifier was found"),
    ("rate refused", ["record", "--seconds", 1, "--out", "r"], True,
     'device usb "Telvar-10 MKII"\nfail buffer-set 17 "refused"\n', 1,
     "StartGenericDevice returned -4: The amplifier refused the sample rate and buffer size."),
    ("usage", ["record", "--rate", "fast"], True, None, 2, "usage: brevanix_host"),
    ("no command", [], True, None, 2, "no command given"),
    ("unwritable", ["record", "--seconds", 1, "--out", "no/such/dir/x"], True, None, 4,
     "Cannot record: cannot create no"),
])
def test_failures_give_their_sentence_and_exit_code(install, case, args, sdk, scenario, code, sentence):
    inst = install(sdk=sdk, scenario=scenario)
    r = inst.run(*args)
    assert r.returncode == code, (case, r.stdout, r.stderr)
    assert sentence in r.stderr, (case, r.stderr)
    if case == "serial filter":
        assert "serial number 123456789" in r.stderr
    if case == "rate refused":  # no empty recording left behind
        assert sorted(p.name for p in inst.cwd.iterdir()) == ["LogFile_Dbg.txt"]


def test_library_that_is_not_there(install, target):
    inst = install()
    missing = target.path_arg(inst.app / "nothing" / target.library)
    r = inst.run("--library", missing, "info")
    assert r.returncode == 3
    assert "could not be loaded" in r.stderr or "was not found" in r.stderr


def test_data_that_stops_ends_the_recording_with_exit_code_4(install):
    # The amplifier goes quiet after half a second; the library's worker gives
    # up after 5 s, the host after 6 s without a frame, and says so.
    inst = install(scenario='device usb "Telvar-10 MKII"\nsamples stall at-second=0.5\n')
    r = inst.run("record", "--out", "quiet", "--quiet", timeout=180)
    assert r.returncode == 4, r.stdout + r.stderr
    assert "The amplifier delivered no data for 6 s" in r.stderr
    frames = int(fields(r.stdout)["Frames"])
    assert 0 < frames < 512
    with open(inst.cwd / "quiet.csv") as fh:
        assert sum(1 for _ in fh) == frames + 1  # what came is kept


def test_ctrl_c_stops_a_recording_cleanly(install, target):
    if target.windows:
        pytest.skip("console control events are not sent to a program under Wine from here")
    import signal
    import subprocess
    import time
    inst = install()
    p = subprocess.Popen(target.command(inst.program, ["record", "--out", "cc", "--quiet"]), cwd=inst.cwd,
                         env=target.environment({}), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        csv_path = inst.cwd / "cc.csv"
        # Wait until frames reach the file, then interrupt.
        while time.monotonic() < deadline and (not csv_path.exists() or csv_path.stat().st_size < 20000):
            time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 0, out + err
    f = fields(out)
    assert "(stopped by Ctrl-C)" in f["Duration"]
    with open(inst.cwd / "cc.csv") as fh:
        assert sum(1 for _ in fh) == int(f["Frames"]) + 1
