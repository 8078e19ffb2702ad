"""The reference host end to end: brevanix_host, the real library and the
simulator laid out side by side, on both targets. The recording is read back
with EDFlib (brx_edf_dump, a native program) as an EEG tool would."""
import csv
import math
import pathlib
import re
import shutil
import struct
import subprocess
import time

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

    def environment(self):
        env = dict(self.env)
        if not env["TELVAR_SIM_SCENARIO"]:
            del env["TELVAR_SIM_SCENARIO"]
        return self.target.environment(env)

    def command(self, *args, program=None):
        return self.target.command(program or self.program, [str(a) for a in args])

    def run(self, *args, program=None, timeout=120):
        # Standard input is no terminal here, whatever pytest was started from.
        return subprocess.run(self.command(*args, program=program), cwd=self.cwd, env=self.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def start(self, *args):
        """The host running, its standard input a pipe for markers."""
        return subprocess.Popen(self.command(*args), cwd=self.cwd, env=self.environment(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8")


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
    out = subprocess.run([str(reader), str(path)], capture_output=True, encoding="utf-8", timeout=60)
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
    # The unit once: the kind "mV" says it already, "ExG" does not.
    assert re.search(r"^ *10  AUX1 +3 mV$", r.stdout, re.M) and re.search(r"^ *0  Fp1 +1 ExG \(uV\)$", r.stdout, re.M)


@pytest.mark.parametrize("scenario,offered", [
    (None, "up to 4096 Hz; a higher --rate is capped there.\n"
           "              The amplifier's clock divides 4096 Hz by 1, 2, 4 ... 128: "
           "4096, 2048, 1024, 512, 256, 128, 64, 32 Hz.\n"),
    ('device usb "Telvar-10 MKII"\nrates any\n',
     "up to 4096 Hz; a higher --rate is capped there; any whole rate up to it is set as asked.\n"),
])
def test_the_rates_on_offer_are_listed_and_an_unoffered_rate_is_explained(install, scenario, offered):
    inst = install(scenario=scenario)
    r = inst.run("info")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\nSample rates  " + offered in r.stdout.replace("\r\n", "\n")
    r = inst.run("record", "--rate", 1000, "--seconds", 0.25, "--out", "rate", "--quiet")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.replace("\r\n", "\n")
    if scenario is None:
        note = out.index("The amplifier offers no 1000 Hz: it set 512 Hz, the highest rate it offers at or below that")
        assert note < out.index("Recording at 512 Hz (asked for 1000 Hz)")
    else:
        assert "offers no" not in out and "Recording at 1000 Hz (asked for 1000 Hz)" in out


# The default amplifier's channels as the BDF file labels them: analysis
# programs read the kind from the label's prefix, and take "Trigger" as the
# trigger channel.
LABELS = [f"EEG {n}" for n in EXG] + [f"MISC AUX{m}" for m in range(1, 5)] + ["Trigger", "MISC Counter"]
MNE_TYPES = ["eeg"] * 10 + ["misc"] * 4 + ["stim", "misc"]


def test_record_two_seconds_to_csv_bdf_and_svg(install, target):
    inst = install()
    r = inst.run("record", "--seconds", 2, "--rate", 512, "--out", "rec", "--svg", "rec.svg",
                 "--subject", "S 07", "--subject-sex", "F", "--note", "resting, eyes open")
    assert r.returncode == 0, r.stdout + r.stderr
    f = fields(r.stdout)
    rate = int(f["Sample rate"].split()[0])
    assert rate == 512
    # Exactly the frames asked for: 2 s, a whole number of 1/8 s records.
    assert f["Frames"].startswith("1024 of 1024 expected")
    assert f["Duration"].startswith("2.000 s")
    frames = 1024
    effective = float(re.search(r"([\d.]+) Hz effective", f["Sample rate"]).group(1))
    assert abs(effective - rate) < rate * 0.02, f["Sample rate"]
    assert f["Missing samples"] == "0"
    assert f["Counter gaps"].startswith("0 ")
    assert f["Dropped frames"] == "0" and f["Clipped values"] == "0"

    with open(inst.cwd / "rec.csv", newline="") as fh:
        rows = list(csv.reader(fh))
    head, data = rows[0], rows[1:]
    assert head == (["frame", "time_s", "host_time_s"] + [f"{n} [uV]" for n in EXG]
                    + [f"AUX{m} [mV]" for m in range(1, 5)] + ["Digital", "Counter"])
    assert len(data) == frames
    # The host clock's time of each frame: from the start, rising, close to
    # frame / rate (the clocks differ by parts per million, not percent).
    host = [float(row[2]) for row in data]
    assert abs(host[0]) < 0.05 and all(b >= a for a, b in zip(host, host[1:]))
    assert abs(host[-1] - float(data[-1][1])) < 0.05, (host[-1], data[-1][1])
    values = [[f32(v) for v in row[3:]] for row in data]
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
        assert values[k][14] == (4 * k // rate) % 256  # the digital input's bits
    assert max(v[0] for v in values) == pytest.approx(100, abs=EXG_STEP_UV)

    bdf = edf_dump(target, inst.cwd / "rec.bdf")
    assert bdf["file"]["type"] == "3"  # BDF+
    assert int(bdf["file"]["signals"]) == 16
    assert int(bdf["file"]["record_duration"]) == 1_250_000  # 1/8 s: 64 frames at 512 Hz
    serial = fields(r.stdout)["Serial"]
    assert bdf["file"]["equipment"] == f"Telvar-10 MKII SN{serial}"
    # Duration = frames / rate exactly: whole records, nothing padded.
    assert int(bdf["file"]["records"]) * 64 == frames
    assert [s["label"].strip() for s in bdf["signals"]] == LABELS
    assert [s["dim"].strip() for s in bdf["signals"]] == ["uV"] * 10 + ["mV"] * 4 + ["", ""]
    assert all(int(s["per_record"]) == 64 for s in bdf["signals"])
    assert bdf["annotations"] == []
    for c in range(16):
        got = bdf["samples"][c]
        assert len(got) == frames  # the CSV's frames, no more
        step = 1 if c == 14 else BDF_STEP[bdf["signals"][c]["dim"].strip()]
        for k in range(frames):
            assert abs(got[k] - values[k][c]) <= step / 2, (c, k, got[k], values[k][c])
    assert bdf["samples"][15][-1] == frames - 1  # the counter runs on to the last sample

    header = (inst.cwd / "rec.bdf").read_bytes()[1:256].decode("ascii")
    assert header[7:87].rstrip() == "S_07 F X X"
    assert header[87:167].rstrip().startswith("Startdate ")
    assert header[87:167].rstrip().endswith(f" X X Telvar-10_MKII_SN{serial} resting,_eyes_open")
    assert (inst.cwd / "rec.events.tsv").read_text() == "onset\tduration\ttext\n"

    svg = (inst.cwd / "rec.svg").read_text(encoding="utf-8")
    assert svg.startswith("<svg") and svg.count("<polyline") == 16
    assert f"Telvar-10 MKII, serial {serial}" in svg and "Started " in svg
    assert "\u00b5V</text>" in svg and "Counter" in svg


def test_markers_from_standard_input_reach_the_annotations_and_the_events_file(install, target):
    import mne  # the analysis package researchers open recordings with

    inst = install()
    p = inst.start("record", "--seconds", 3, "--rate", 512, "--out", "mk", "--marker-stdin", "--quiet")
    sent = []
    try:
        csv_path = inst.cwd / "mk.csv"
        deadline = time.monotonic() + 60
        for text, rows in (("eyes closed", 400), ("eyes open \u00e4", 900)):
            # The CSV lags the callback: at least `rows` frames had come when the marker is sent.
            while time.monotonic() < deadline and (not csv_path.exists() or
                                                   csv_path.read_bytes().count(b"\n") < rows + 1):
                time.sleep(0.02)
            p.stdin.write(text + "\n")
            p.stdin.flush()
            sent.append((text, rows))
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 0, out + err
    f = fields(out)
    assert f["Markers"] == "2"
    frames = int(f["Frames"].split()[0])
    assert frames == 3 * 512

    events = list(csv.reader((inst.cwd / "mk.events.tsv").open(encoding="utf-8", newline=""), delimiter="\t"))
    assert events[0] == ["onset", "duration", "text"]
    assert [e[2] for e in events[1:]] == [t for t, _ in sent]
    onsets = [float(e[0]) for e in events[1:]]
    for (text, rows), onset in zip(sent, onsets):
        assert rows / 512 <= onset < frames / 512, (text, onset)
    assert all(e[1] == "0" for e in events[1:])

    bdf = edf_dump(target, inst.cwd / "mk.bdf")
    assert [(onset / 1e7, text) for onset, text in bdf["annotations"]] == \
        [(pytest.approx(o, abs=1e-7), t) for o, (t, _) in zip(onsets, sent)]

    raw = mne.io.read_raw_bdf(str(inst.cwd / "mk.bdf"), infer_types=True, preload=True, verbose="error")
    assert raw.ch_names == [label.split(" ", 1)[-1] for label in LABELS]
    assert raw.get_channel_types() == MNE_TYPES
    assert raw.info["sfreq"] == 512
    assert raw.n_times == frames  # duration = frames / rate, nothing padded
    counter = raw.get_data(picks="Counter")[0]
    assert list(counter) == list(range(frames))
    trigger = raw.get_data(picks="Trigger")[0]
    assert list(trigger) == [(4 * k // 512) % 256 for k in range(frames)]
    fp1 = raw.get_data(picks="Fp1")[0]
    assert 99e-6 < fp1.max() <= 100.1e-6  # in volts, as MNE keeps EEG
    assert list(raw.annotations.description) == [t for t, _ in sent]
    assert list(raw.annotations.onset) == [pytest.approx(o, abs=1e-6) for o in onsets]
    # Without infer_types the labels are the names and only the trigger is typed.
    plain = mne.io.read_raw_bdf(str(inst.cwd / "mk.bdf"), verbose="error")
    assert plain.ch_names == LABELS
    assert plain.get_channel_types() == ["eeg"] * 14 + ["stim", "eeg"]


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
])
def test_failures_give_their_sentence_and_exit_code(install, case, args, sdk, scenario, code, sentence):
    inst = install(sdk=sdk, scenario=scenario)
    r = inst.run(*args)
    assert r.returncode == code, (case, r.stdout, r.stderr)
    assert sentence in r.stderr, (case, r.stderr)
    if case == "serial filter":
        assert "serial number 123456789" in r.stderr
    if case in ("rate refused", "no device"):  # no empty recording left behind
        assert sorted(p.name for p in inst.cwd.iterdir()) == ["LogFile_Dbg.txt"]
    if code == 2:  # one usage line, the full text only with --help
        assert r.stderr.splitlines()[-1] == "usage: brevanix_host [--library PATH] {info|record} [OPTION...]; see --help"
        assert len(r.stderr.splitlines()) == 2


def unwritable_folder(tmp_path):
    """A folder this user cannot create files in (root may write anywhere
    chmod forbids, but not into sysfs)."""
    import os
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    candidates = [folder] + ([pathlib.Path("/sys")] if os.geteuid() == 0 else [])
    for c in candidates:
        try:
            os.close(os.open(c / "probe.csv", os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            os.unlink(c / "probe.csv")
        except OSError:
            return c
    pytest.skip("no folder here refuses new files")


@pytest.mark.parametrize("case", ["exists", "unwritable folder", "missing folder", "svg path bad", "svg exists"])
def test_output_paths_are_checked_before_the_amplifier_opens(install, target, tmp_path, case):
    inst = install()
    (inst.cwd / "old").mkdir()
    for name in ("rec.csv", "pic.svg"):
        (inst.cwd / "old" / name).write_text("an earlier recording")
    out, svg, code, message = {
        "exists": ("old/rec", "new.svg", 2, "old{0}rec.csv exists (pass --overwrite to replace it)"),
        "unwritable folder": (None, "new.svg", 4, "rec.csv: Permission denied"),
        "missing folder": ("no/such/rec", "new.svg", 4, "cannot create no{0}such{0}rec.csv: No such file or directory"),
        "svg path bad": ("new", "no/such/pic.svg", 4, "cannot create no{0}such{0}pic.svg: No such file or directory"),
        "svg exists": ("new", "old/pic.svg", 2, "old{0}pic.svg exists (pass --overwrite to replace it)"),
    }[case]
    sep = "\\" if target.windows else "/"
    if out is None:
        out = target.path_arg(unwritable_folder(tmp_path)) + sep + "rec"
    r = inst.run("record", "--seconds", 1, "--out", out.replace("/", sep), "--svg", svg.replace("/", sep))
    assert r.returncode == code, (case, r.stdout, r.stderr)
    assert r.stderr.startswith("brevanix_host: "), r.stderr
    assert message.format(sep) in r.stderr, (case, r.stderr)
    # The amplifier was never opened, and nothing was left behind or changed.
    assert "Device " not in r.stdout
    assert "GenericDevice::Init" not in (inst.cwd / "LogFile_Dbg.txt").read_text(errors="replace")
    assert sorted(p.name for p in inst.cwd.iterdir()) == ["LogFile_Dbg.txt", "old"]
    assert sorted(p.name for p in (inst.cwd / "old").iterdir()) == ["pic.svg", "rec.csv"]
    assert (inst.cwd / "old" / "rec.csv").read_text() == "an earlier recording"


def test_a_second_recording_refuses_the_same_files_unless_overwriting(install):
    inst = install()
    first = inst.run("record", "--seconds", 0.5, "--out", "same", "--quiet")
    assert first.returncode == 0, first.stdout + first.stderr
    before = {p.name: p.read_bytes() for p in inst.cwd.glob("same.*")}
    assert sorted(before) == ["same.bdf", "same.csv", "same.events.tsv"]
    again = inst.run("record", "--seconds", 0.5, "--out", "same", "--quiet")
    assert again.returncode == 2
    assert "brevanix_host: same.csv exists (pass --overwrite to replace it)" in again.stderr
    assert {p.name: p.read_bytes() for p in inst.cwd.glob("same.*")} == before
    replaced = inst.run("record", "--seconds", 1, "--out", "same", "--quiet", "--overwrite")
    assert replaced.returncode == 0, replaced.stdout + replaced.stderr
    assert (inst.cwd / "same.csv").read_text().count("\n") == 512 + 1


def test_help_and_version(install, target):
    inst = install()
    r = inst.run("--help")
    assert r.returncode == 0 and "--overwrite" in r.stdout and "--marker-stdin" in r.stdout
    r = inst.run("--version")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"brevanix_host \d+\.\d+\.\d+\.\d+", lines[0]), lines
    # The DLL's version resource on Windows; the interface on both.
    version = r"BrevanixDLL \d+\.\d+\.\d+\.\d+, interface 1000, " if target.windows else r"BrevanixDLL interface 1000, "
    assert re.match(version, lines[1]), lines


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
    f = fields(r.stdout)
    frames = int(f["Frames"])
    assert 0 < frames < 512
    with open(inst.cwd / "quiet.csv") as fh:
        assert sum(1 for _ in fh) == frames + 1  # what came is kept
    # The BDF holds the whole records of it; the rest is named.
    records = int(re.match(r"\S+ \((\d+) records of 0.125 s", f["BDF"]).group(1))
    assert records == frames // 64
    if frames % 64:
        assert f"the last {frames % 64} frames are only in the CSV" in f["BDF"]


def test_ctrl_c_stops_a_recording_cleanly(install, target):
    if target.windows:
        pytest.skip("console control events are not sent to a program under Wine from here")
    import signal
    inst = install()
    p = subprocess.Popen(target.command(inst.program, ["record", "--out", "cc", "--quiet"]), cwd=inst.cwd,
                         env=target.environment({}), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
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
    assert "(stopped by Ctrl-C, then on to the end of the data record)" in f["Duration"]
    frames = int(f["Frames"].split()[0])
    assert frames > 0 and frames % 64 == 0  # ends on a whole record of the BDF
    with open(inst.cwd / "cc.csv") as fh:
        assert sum(1 for _ in fh) == frames + 1
    bdf = edf_dump(target, inst.cwd / "cc.bdf")
    assert int(bdf["file"]["records"]) * 64 == frames
