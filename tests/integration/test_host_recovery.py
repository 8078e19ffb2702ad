"""Recordings that survive: a BDF cut anywhere is repaired to its whole
records, a host killed mid-recording leaves files that EDFlib and MNE open,
a full disk stops the recording at once with files that are still valid,
and markers sit at the moment their line was sent."""
import csv
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from test_host import edf_dump, fields, install  # noqa: F401  (install is a fixture)

RATE = 512
PER_RECORD = 64  # frames in a BDF record of 0.125 s at 512 Hz
CHANNELS = 16


def bdf_layout(path):
    """(header bytes, record bytes, count in the header, whole records in the file)."""
    data = path.read_bytes()
    header = int(data[184:192])
    ns = int(data[252:256])
    per_record = [int(data[256 + ns * 216 + 8 * s:256 + ns * 216 + 8 * s + 8]) for s in range(ns)]
    record = 3 * sum(per_record)
    return header, record, int(data[236:244]), (len(data) - header) // record


def assert_readable(target, path, at_least_frames=0):
    """The header counts exactly the records on disk, and both readers agree."""
    import mne
    header, record, count, whole = bdf_layout(path)
    assert path.stat().st_size == header + count * record, (count, whole)
    assert count * PER_RECORD >= at_least_frames, (count, at_least_frames)
    info = edf_dump(target, path)
    assert int(info["file"]["records"]) == count
    raw = mne.io.read_raw_bdf(str(path), preload=True, verbose="error")
    assert raw.n_times == count * PER_RECORD
    counter = raw.get_data(picks="MISC Counter")[0]
    assert list(counter) == list(range(count * PER_RECORD))  # the samples are the ones recorded
    return count


def whole_csv_rows(path):
    """The CSV's frames; every row complete (a kill or a full disk cuts no row)."""
    text = path.read_text()
    assert text.endswith("\n")
    rows = list(csv.reader(text.splitlines()))
    width = len(rows[0])
    assert all(len(r) == width for r in rows[1:])
    assert [int(r[0]) for r in rows[1:]] == list(range(len(rows) - 1))
    return len(rows) - 1


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A two-second native recording to cut."""
    from conftest import Target
    target = Target("native")
    root = tmp_path_factory.mktemp("cut")
    from test_host import Install
    inst = Install(root, target)
    r = inst.run("record", "--seconds", 2, "--out", "whole", "--quiet")
    assert r.returncode == 0, r.stdout + r.stderr
    return target, inst, inst.cwd / "whole.bdf"


@pytest.mark.parametrize("case,cut,records", [
    ("inside the header", 3000, None),
    ("on the header's end", 0, 0),
    ("inside the first record", 100, 0),
    ("inside a record", 5 * 3216 + 1000, 5),
    ("on a record's end", 9 * 3216, 9),
    ("not cut", None, 16),
])
def test_a_cut_bdf_is_repaired_to_its_whole_records(recording, case, cut, records):
    target, inst, whole = recording
    header, record, count, _ = bdf_layout(whole)
    assert (count, record) == (16, 3216)
    data = whole.read_bytes()
    path = inst.cwd / f"cut{abs(hash(case))}.bdf"
    path.write_bytes(data if cut is None else data[:cut] if case == "inside the header" else data[:header + cut])
    r = inst.run("repair", target.path_arg(path))
    if records is None:
        assert r.returncode == 4 and "is no EDF or BDF file (its header is cut" in r.stderr, r.stderr
        assert path.read_bytes() == data[:cut]  # left as it was
        return
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"{records} whole records" in r.stdout
    assert bdf_layout(path)[2:] == (records, records)
    assert path.read_bytes()[header:] == data[header:header + records * record]
    if records:
        assert_readable(target, path)


def test_a_killed_host_leaves_files_that_readers_open(install, target):
    # At three moments of one recording each (a fresh host per moment): the
    # kill follows a progress line, whose frame count had arrived by then;
    # everything up to one second before must be on disk.
    if target.windows:
        pytest.skip("killed natively: the files are written by the same code on both targets")
    for n, (line, delay) in enumerate(((1, 0.0), (2, 0.15), (4, 0.4))):
        inst = install()
        p = subprocess.Popen(inst.command("record", "--seconds", 10, "--out", "k"), cwd=inst.cwd,
                             env=inst.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        try:
            progress = []
            deadline = time.monotonic() + 60
            while len(progress) < line and time.monotonic() < deadline:
                text = p.stderr.readline()
                if not text:
                    break
                m = re.search(r"\| frames (\d+) of", text)
                if m:
                    progress.append(int(m.group(1)))
            assert len(progress) == line, progress
            time.sleep(delay)
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
        arrived = progress[-1]
        count = assert_readable(target, inst.cwd / "k.bdf", at_least_frames=arrived - RATE)
        assert whole_csv_rows(inst.cwd / "k.csv") >= max(count * PER_RECORD, arrived - RATE), n


@pytest.fixture
def small_disk(tmp_path):
    mount = tmp_path / "small"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)], capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (needs root): " + r.stderr.decode(errors="replace"))
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)])


def test_a_full_disk_stops_the_recording_with_valid_files(install, target, small_disk):
    inst = install()
    prefix = target.path_arg(small_disk / "rec")
    begun = time.monotonic()
    r = inst.run("record", "--seconds", 20, "--out", prefix, "--quiet", timeout=120)
    took = time.monotonic() - begun
    assert r.returncode == 5, r.stdout + r.stderr
    # Named at once, with the system's reason, and again after the summary.
    name = re.escape(prefix + ".") + r"(csv|bdf)"
    reason = "(Disk full|There is not enough space on the disk)" if target.windows else "No space left on device"
    assert re.search(r"brevanix_host: cannot write " + name + ": " + reason + r"; recording stopped\.", r.stderr), \
        r.stderr
    assert "the files hold what reached the disk" in r.stderr
    assert took < 15, took  # stopped, not on to the planned 20 s
    f = fields(r.stdout)
    on_disk = re.search(r"on disk: (\d+) in the CSV, (\d+) in the BDF", f["Frames"])
    assert on_disk, f["Frames"]
    csv_frames, bdf_frames = int(on_disk.group(1)), int(on_disk.group(2))
    assert whole_csv_rows(small_disk / "rec.csv") == csv_frames
    count = assert_readable(target, small_disk / "rec.bdf")
    assert count * PER_RECORD == bdf_frames > 0
    assert re.match(rf"\S+ \({count} records of 0.125 s; what reached the disk\)", f["BDF"]), f["BDF"]


def test_markers_sit_at_the_moment_their_line_was_sent(install, target):
    # The host stamps a line when it reads it and places it from the fit of
    # the callbacks' stamps; the steady clock is the one Python's monotonic
    # clock reads natively, so the send times can be compared directly.
    if target.windows:
        pytest.skip("the Windows steady clock (performance counter) has another origin than this process's clock")
    inst = install()
    p = inst.start("record", "--seconds", 5, "--out", "mk", "--marker-stdin", "--quiet", "--svg", "mk.svg")
    sent = []
    try:
        time.sleep(1.0)
        for k in range(12):
            time.sleep(0.1 + 0.0137 * k)  # at no fixed phase to the reads
            sent.append((f"m{k}", time.monotonic()))
            p.stdin.write(f"m{k}\n")
            p.stdin.flush()
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 0, out + err
    f = fields(out)
    clock = re.match(r"frame 0 at ([\d.]+) s on the steady clock; fit over (\d+) reads: jitter ([\d.]+) ms median, "
                     r"([\d.]+) ms largest", f["Host clock"])
    assert clock, f["Host clock"]
    origin, reads, median, largest = float(clock.group(1)), int(clock.group(2)), float(clock.group(3)), \
        float(clock.group(4))
    assert reads > 100 and 0 <= median <= largest
    assert re.match(r"[\d.]+ Hz on the host clock for 512 Hz set \([+-][\d.]+ ppm\)", f["Clock drift"])
    rows = list(csv.reader((inst.cwd / "mk.events.tsv").open(newline=""), delimiter="\t"))[1:]
    assert [r[2] for r in rows] == [t for t, _ in sent]
    errors = [float(row[0]) - (at - origin) for (_, at), row in zip(sent, rows)]
    for (text, _), error in zip(sent, errors):
        assert abs(error) <= 1 / RATE + largest / 1000, (text, error, largest)
    # Not a read's worth early on average, as "the frames delivered by then" would be.
    assert abs(sum(errors) / len(errors)) <= 1 / RATE, errors
    svg = (inst.cwd / "mk.svg").read_text(encoding="utf-8")
    assert svg.count('class="marker"') == len(sent) and all(f">{t}</text>" in svg for t, _ in sent)
