"""Fault matrix: every SDK call the library makes, failing (and GetSamples
returning garbage), driven through Init, Start, streaming and Stop with the
simulator's scenarios. For each cell: the status codes the host receives, the
log line, what state survives, and that a following Init or Start works.

Each run also records what it observed; at the end of the module the table
goes to <build>/<target>/fault-matrix.md (tests/reliability/update_doc.py
copies it into docs/reliability.md)."""
import dataclasses
import typing

import pytest

from conftest import BUILD

MKII = 'device usb "Telvar-10 MKII"\n'
TELVAR4_BT = 'device bluetooth "Telvar-4"\n'
STREAM = ("start", 1024, "sleep", 300, "stop", "frames")
# Two amplifiers, each opened by its serial number in search mode 0.
KELSYN = 'device usb Kelsyn\n'
KELSYN_SERIAL = 393000101
AMPLIFIER_B = 'device bluetooth custom\n  serial 123456\n  channels 4\n'
B_SERIAL = 123456
WATCHDOG = 9000  # ms: well beyond the worker's 5 s without data, which count nominal pauses: a loaded machine stretches them


@dataclasses.dataclass
class Cell:
    id: str
    call: str
    fault: str
    scenario: str
    commands: tuple
    results: dict                  # command -> its results in order
    log: tuple                     # (operation, message) that the log must hold
    survives: str                  # what the checks below establish, for the table
    recovers: str
    check: typing.Callable = None  # extra assertions on the run
    absent: tuple = ()             # messages the log must not hold


def frames(r, which=-1):
    return r.fields(r.all("frames")[which])


def counter(r, which=-1):
    return r.fields(r.all("counter")[which])


def streamed(which=-1, gaps="0"):
    """Frames arrived; with gaps given, that many counter gaps and no frame
    that is not a real one."""
    def check(r):
        f = frames(r, which)
        assert int(f["count"]) > 0 and f["badArgs"] == "0", f
        if gaps is not None:
            c = counter(r, which)
            assert c["gaps"] == gaps and c["foreign"] == "0", c
    return check


def all_of(*checks):
    def check(r):
        for c in checks:
            c(r)
    return check


def device_name(expected):
    def check(r):
        assert r.fields(r.first("deviceinfo"))["name"] == expected
    return check


def no_callbacks_after_stop(r):
    # The frames count printed by stop and by the frames line after it agree.
    stop_line = r.fields(r.first("stop"))
    later = frames(r, 0)
    assert stop_line["frames"] == later["count"], (stop_line, later)


def first_start_rate(expected):
    def check(r):
        assert r.all("start")[0][2] == f"rate={expected}", r.all("start")
    return check


def summary_starts(prefix):
    def check(r):
        assert any(m.startswith(prefix) for m in r.messages("GenericDevice::Stop")), r.messages("GenericDevice::Stop")
    return check


def no_frames(r):
    assert frames(r)["count"] == "0", frames(r)


def session_lines(n):
    # A refused Start logs nothing of its own: one session line per started one.
    def check(r):
        assert r.messages("GenericDevice::Start").count("Telvar start session") == n
    return check


def logged(operation, message):
    def check(r):
        assert message in r.messages(operation), (message, r.messages(operation))
    return check


def real_frames_only(which=-1):
    """Frames arrived, and none of them is made of fill or stale samples."""
    def check(r):
        f = frames(r, which)
        assert int(f["count"]) > 0 and f["badArgs"] == "0", f
        assert counter(r, which)["foreign"] == "0", counter(r, which)
    return check


def channels(n):
    def check(r):
        assert frames(r)["channels"] == str(n), frames(r)
    return check


def watchdog_then_silence(r):
    first, second = r.all("frames")[:2]
    assert r.fields(first)["count"] == r.fields(second)["count"], "callbacks stopped with the watchdog"


CELLS = [
    # ---- discovery and initialisation
    Cell("library-init-usb", "LibraryInit (USB)", "error code 5",
         MKII + TELVAR4_BT + 'library-init usb 5 "USB stack down"\n',
         ("init", 2, 0, "stop", "init", 1, 0, "deviceinfo"),
         {"init": ["-7", "0"], "stop": ["-1"]},
         ("GenericDevice::StartDeviceSessionInit", "Can not initialize library, errorcode = 5 for Connectiontype = 3"),
         "device handle 0 (Stop -1); device list unchanged", "Init over Bluetooth: 0",
         device_name("Telvar-4")),
    Cell("library-init-bluetooth", "LibraryInit (Bluetooth)", "error code 12",
         MKII + TELVAR4_BT + 'library-init bluetooth 12 "radio off"\n',
         ("init", 1, 0, "stop", "init", 2, 0, "deviceinfo"),
         {"init": ["-7", "0"], "stop": ["-1"]},
         ("GenericDevice::StartDeviceSessionInit", "Can not initialize library, errorcode = 12 for Connectiontype = 2"),
         "device handle 0 (Stop -1)", "Init over USB: 0", device_name("Telvar-10 MKII")),
    Cell("library-init-usb-mode-0", "LibraryInit (USB), search mode 0", "error code 5",
         TELVAR4_BT + "library-init usb 5\n",
         ("init", 0, 0, "deviceinfo") + STREAM,
         {"init": ["0"], "start": ["0"], "stop": ["0"]},
         ("GenericDevice::StartDeviceSessionInit", "Can not initialize library, errorcode = 5 for Connectiontype = 3"),
         "the search goes on over Bluetooth", "the same Init opens the Bluetooth amplifier and streams",
         all_of(device_name("Telvar-4"), streamed())),
    Cell("library-init-both", "LibraryInit (both), search mode 0", "error codes 5 and 12",
         MKII + 'library-init usb 5\nlibrary-init bluetooth 12 "radio off"\n',
         ("init", 0, 0, "stop", "start", 1024, "init", 0, 0),
         {"init": ["-7", "-7"], "stop": ["-1"], "start": ["-4"]},
         ("GenericDevice::StartDeviceSessionInit", "Can not initialize library, errorcode = 12 for Connectiontype = 2"),
         "device handle 0: Stop -1, Start -4", "the same failure again, cleanly (the fault is permanent)"),
    Cell("device-list-empty", "GetDeviceList", "count 0, code 11 (a USB amplifier is there)",
         MKII + TELVAR4_BT + 'device-list-error usb 11 "hub timeout"\n',
         ("init", 2, 0, "stop", "init", 1, 0, "deviceinfo"),
         {"init": ["-1", "0"], "stop": ["0"]},
         ("GenericDevice::StartDeviceSessionInit", "Frontend list NOT available, errorcode = 11"),
         "device handle kept (Stop 0, the SDK's refusal logged)", "Init over Bluetooth: 0", device_name("Telvar-4")),
    Cell("open", "Open", "fails once, code 3",
         MKII + 'fail open 3 "no link" nth=1\n',
         ("init", 2, 0, "deviceinfo", "init", 2, 0) + STREAM,
         {"init": ["-1", "0"], "start": ["0"], "stop": ["0"]},
         ("GenericDevice::GetAndLogError", "Frontend NOT available, errorcode = 3 (no link)"),
         "no description yet (GetDeviceInfo gives the defaults)", "Init 0, then a whole acquisition",
         all_of(device_name("Unknown Name"), streamed())),
    Cell("frontend-info", "GetFrontEndInfo", "fails once, code 4",
         MKII + 'fail frontend-info 4 "no answer" nth=1\n',
         ("init", 2, 0, "deviceinfo", "init", 2, 0) + STREAM,
         {"init": ["-3", "0"], "start": ["0"], "stop": ["0"]},
         ("GenericDevice::GetAndLogError", "FrontendInfo NOT available, errorcode = 4 (no answer)"),
         "amplifier open, not described (defaults)", "Init 0, then a whole acquisition",
         all_of(device_name("Unknown Name"), streamed())),
    Cell("signal-format", "GetSignalFormat", "returns null once, code 6",
         MKII + 'fail signal-format 6 "no format" nth=1\n',
         ("init", 2, 0, "deviceinfo", "init", 2, 0) + STREAM,
         {"init": ["-3", "0"], "start": ["0"], "stop": ["0"]},
         ("GenericDevice::GetAndLogError", "SignalFormat NOT available, errorcode = 6 (no format)"),
         "amplifier open, not described (defaults); no scale factor computed", "Init 0, then a whole acquisition",
         all_of(device_name("Unknown Name"), streamed())),
    Cell("ref-calculation", "SetRefCalculation", "fails once, code 6",
         MKII + 'fail ref-calculation 6 "refused" nth=1\n',
         ("init", 2, 0, "deviceinfo", "init", 2, 0) + STREAM,
         {"init": ["-3", "0"], "start": ["0"], "stop": ["0"]},
         ("GenericDevice::GetAndLogError", "SetRefCalculation NOT set, errorcode = 6 (refused)"),
         "amplifier open and described (GetDeviceInfo gives it)", "Init 0, then a whole acquisition",
         all_of(device_name("Telvar-10 MKII"), streamed())),
    # ---- a second Init on another amplifier: the acquisition is the open one's
    Cell("second-init-fewer-channels", "second Init: B, six-digit serial, 4 channels", "none (the description stops "
         "at its front-end type 0)",
         KELSYN + AMPLIFIER_B,
         ("init", 0, KELSYN_SERIAL, "init", 0, B_SERIAL, "deviceinfo") + STREAM,
         {"init": ["0", "0"], "start": ["0"], "stop": ["0"]},
         ("GenericDevice::Init", "Initialization succesfull"),
         "GetDeviceInfo keeps the Kelsyn's name and 78 channels; the frames are B's: 4 channels, its factors",
         "B streams without a gap", all_of(device_name("Kelsyn"), channels(4), streamed())),
] + [
    Cell(f"second-init-{op}", f"second Init: B fails at {call}", "every call, code 6",
         KELSYN + AMPLIFIER_B + f'fail {op} 6 "refused"\n',
         ("init", 0, KELSYN_SERIAL, "init", 0, B_SERIAL, "start", 1024, "init", 0, KELSYN_SERIAL) + STREAM,
         {"init": ["0", code, "0"], "start": ["-4", "0"], "stop": ["0"]},
         ("GenericDevice::Start", "No amplifier described by a successful Init: nothing to start"),
         "nothing startable: Start -4 and no frame (not the Kelsyn's framing on B)",
         "Init of the Kelsyn: 0, its 78-channel frames", all_of(channels(78), streamed()))
    for op, call, code in (("open", "Open", "-1"), ("frontend-info", "GetFrontEndInfo", "-3"),
                           ("signal-format", "GetSignalFormat", "-3"), ("ref-calculation", "SetRefCalculation", "-3"))
] + [
    Cell("first-init-ref-calculation", "SetRefCalculation, first Init", "fails once, code 6",
         MKII + 'fail ref-calculation 6 "refused" nth=1\n',
         ("init", 2, 0, "start", 1024, "init", 2, 0) + STREAM,
         {"init": ["-3", "0"], "start": ["-4", "0"], "stop": ["0"]},
         ("GenericDevice::Start", "No amplifier described by a successful Init: nothing to start"),
         "nothing startable: Start -4 (no frames of zeros without scale factors)", "Init 0, then a whole acquisition",
         streamed()),
    # ---- start
    Cell("buffer-query", "SetSignalBuffer (query of the maxima)", "fails once, code 8",
         MKII + 'fail buffer-query 8 "busy" nth=1\n',
         ("init", 2, 0, "start", 1024, "stop") + STREAM,
         {"init": ["0"], "start": ["-4", "0"], "stop": ["0", "0"]},
         ("GenericDevice::GetAndLogError", "SetSignalBuffer 1st attempt failed, errorcode = 8 (busy)"),
         "host's rate unchanged (1024); no buffer, no thread", "Start 0, a whole acquisition",
         all_of(first_start_rate(1024), streamed())),
    Cell("buffer-set", "SetSignalBuffer (setting)", "fails once, code 8",
         MKII + 'fail buffer-set 8 "busy" nth=1\n',
         ("init", 2, 0, "start", 1024, "stop") + STREAM,
         {"init": ["0"], "start": ["-4", "0"], "stop": ["0", "0"]},
         ("GenericDevice::GetAndLogError", "SetSignalBuffer 2nd attempt failed, errorcode = 8 (busy)"),
         "host's rate holds the millihertz asked for (1024000); no buffer", "Start 0, a whole acquisition",
         all_of(first_start_rate(1024000), streamed())),
    Cell("buffer-huge", "SetSignalBuffer (query of the maxima)", "a buffer maximum of 4294967294 frames",
         'device usb "Telvar-10 MKII"\nmax-buffer 4294967294\n',
         ("init", 2, 0, "start", 1024, "stop", "frames"),
         {"init": ["0"], "start": ["-2"], "stop": ["0"]},
         ("GenericDevice::Start", "Can not allocate 274877906816 bytes of memory for SignalBuffer"),
         "no buffer, no thread, no callback; the size is never cut to 32 bits", "Stop 0; Init and Start again "
         "give the same refusal (the SDK insists on its size)",
         no_frames),
    Cell("start", "Start", "fails once, code 5",
         MKII + 'fail start 5 "no trigger" nth=1\n',
         ("init", 2, 0, "start", 1024, "stop") + STREAM,
         {"init": ["0"], "start": ["-1", "0"], "stop": ["0", "0"]},
         ("GenericDevice::Start", None),
         "no thread, no buffer (the failed start released it)", "Start 0, a whole acquisition",
         all_of(session_lines(1), streamed())),
    # ---- stop
    Cell("stop", "Stop", "fails once, code 5",
         MKII + 'fail stop 5 "stuck" nth=1\n',
         ("init", 2, 0, "start", 1024, "sleep", 300, "stop", "sleep", 100, "frames", "start", 1024, "reset")
         + STREAM,
         {"init": ["0"], "start": ["0", "-4", "0"], "stop": ["0", "0"]},
         ("GenericDevice::Stop", "Unable to stop the device, errorcode = 5 (stuck)"),
         "Stop 0: thread ended, buffer released, no callback after it; the SDK still runs, so the next Start "
         "is refused (-4, its own Stop then stops the SDK)",
         "the Start after that: 0, a whole acquisition",
         all_of(no_callbacks_after_stop, streamed())),
    # ---- streaming: GetSamples
    Cell("samples-negative", "GetSamples", "negative result (-5) for 3 reads",
         MKII + 'samples negative -5 9 "bus error" at-frame=100 count=3\n',
         ("init", 2, 0) + STREAM + ("reset",) + STREAM,
         {"init": ["0"], "start": ["0", "0"], "stop": ["0", "0"]},
         ("GenericDevice::Stop", "Acquisition summary: {frames} frames delivered, 0 counter gaps, 3 failed reads"),
         "the reads are skipped; the frames wait in the SDK: none lost", "the next acquisition: 0, no gap",
         all_of(streamed(0), streamed())),
    Cell("samples-partial", "GetSamples", "count not a multiple of the frame (+2 bytes), once",
         MKII + "samples partial at-frame=100 count=1\n",
         ("init", 2, 0) + STREAM + ("reset",) + STREAM,
         {"init": ["0"], "start": ["0", "0"], "stop": ["0", "0"]},
         ("GenericDevice::LiveDataThread", None),
         "whole frames delivered, the odd bytes ignored: no gap", "the next acquisition: 0, no gap",
         all_of(streamed(0), streamed()),
         absent=("GetSamples reported",)),
    Cell("samples-oversize", "GetSamples", "count one frame beyond the buffer, once",
         MKII + "samples oversize at-frame=100 count=1\n",
         ("init", 2, 0) + STREAM + ("reset",) + STREAM,
         {"init": ["0"], "start": ["0", "0"], "stop": ["0", "0"]},
         ("GenericDevice::LiveDataThread",
          "GetSamples reported 1048640 bytes for a buffer of 1048576 bytes; the read is discarded"),
         "the read is discarded and counted as failed: nothing read past the buffer, no fill or stale "
         "sample delivered; its frames are a counter gap", "the next acquisition: 0 (the same again)",
         all_of(real_frames_only(0), real_frames_only())),
    Cell("samples-stall-short", "GetSamples", "no data for 1 s, then the backlog",
         MKII + "samples stall at-frame=200 for=1\n",
         ("init", 2, 0, "start", 1024, "sleep", 1800, "stop", "frames", "reset") + STREAM,
         {"init": ["0"], "start": ["0", "0"], "stop": ["0", "0"]},
         ("GenericDevice::LiveDataThread",
          "Read of {frames} frames delivered in full: the host's callback or the polling fell behind"),
         "no watchdog; the whole backlog is delivered: no gap", "the next acquisition: 0, no gap",
         all_of(streamed(0), streamed()),
         absent=("No data ",)),
    Cell("samples-stall", "GetSamples", "no data until Stop",
         MKII + "samples stall at-frame=200\n",
         ("init", 2, 0, "start", 1024, "sleep", WATCHDOG, "frames", "sleep", 200, "frames", "stop", "reset")
         + STREAM,
         {"init": ["0"], "start": ["0", "0"], "stop": ["0", "0"]},
         ("GenericDevice::LiveDataThread", "No data 5020"),
         "the watchdog ends the thread; callbacks stop, the host is not told; Stop 0",
         "Start 0, a whole acquisition (until the next stall)",
         all_of(watchdog_then_silence, streamed())),
    Cell("samples-unplug", "GetSamples", "unplug mid-stream (result -1, code 7)",
         MKII + "unplug at-frame=200\n",
         ("init", 2, 0, "start", 1024, "sleep", WATCHDOG, "frames", "sleep", 200, "frames", "stop",
          "start", 1024, "init", 2, 0, "deviceinfo"),
         {"init": ["0", "-1"], "start": ["0", "-4"], "stop": ["0"]},
         ("GenericDevice::Stop", "Unable to stop the device, errorcode = 7 (Device disconnected)"),
         "failed reads until the watchdog (No data 5010); Stop 0 with the summary; the description of the "
         "amplifier stays",
         "Start -4, Init -1: clean refusals while the device is gone",
         all_of(watchdog_then_silence, device_name("Telvar-10 MKII"),
                logged("GenericDevice::LiveDataThread", "No data 5010"),
                summary_starts("Acquisition summary: 200 frames delivered, 0 counter gaps,"))),
    Cell("samples-burst", "GetSamples", "3000 frames in one read",
         MKII + "samples burst 3000 at-frame=100\n",
         ("init", 2, 0) + STREAM + ("reset",) + STREAM,
         {"init": ["0"], "start": ["0", "0"], "stop": ["0", "0"]},
         ("GenericDevice::LiveDataThread",
          "Read of {frames} frames delivered in full: the host's callback or the polling fell behind"),
         "every frame of the read delivered: no gap", "the next acquisition: 0",
         all_of(streamed(0), streamed())),
]

OBSERVED = {}


def observed_codes(r):
    shown = []
    for line in r.lines:
        if line[0] in ("init", "initnull", "start", "stop"):
            shown.append(f"{line[0]} {line[1]}")
    return ", ".join(shown)


@pytest.fixture(scope="module", autouse=True)
def write_table():
    yield
    targets = sorted({t for t, _ in OBSERVED})
    for target in targets:
        lines = ["| SDK call | fault | host receives (in order) | log line | what survives | afterwards | frames delivered per acquisition |",
                 "|---|---|---|---|---|---|---|"]
        for cell in CELLS:
            row = OBSERVED.get((target, cell.id))
            if row is None:
                continue
            lines.append("| " + " | ".join(row) + " |")
        out = BUILD / target / "fault-matrix.md"
        out.write_text("\n".join(lines) + "\n")


def with_counter(commands):
    """Each "frames" followed by the probe's strict counter check."""
    out = []
    for c in commands:
        out.append(c)
        if c == "frames":
            out.append("counter")
    return out


@pytest.mark.parametrize("cell", CELLS, ids=[c.id for c in CELLS])
def test_fault_cell(make_host, target, cell):
    host = make_host(scenario=cell.scenario)
    r = host.run(*with_counter(cell.commands), timeout=300)
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert "ERROR: AddressSanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr
    for command, results in cell.results.items():
        assert [line[1] for line in r.all(command)] == results, (command, r.stdout)

    operation, message = cell.log
    messages = r.messages(operation)
    if message is None:
        found = ["(none of its own)"]
    elif "{frames}" in message:
        prefix, suffix = message.split("{frames}")
        found = [m for m in messages if m.startswith(prefix) and m.endswith(suffix)]
    else:
        found = [m for m in messages if m == message]
    assert found, (operation, message, messages)
    for text in cell.absent:
        assert not [m for m in r.messages() if m.startswith(text)], text
    if cell.check is not None:
        cell.check(r)

    stats = "; ".join(f"{c['frames']} frames, {c['gaps']} gaps ({c['lost']} lost), {c['foreign']} not real"
                      for c in (r.fields(line) for line in r.all("counter")))
    OBSERVED[(target.name, cell.id)] = [cell.call, cell.fault, observed_codes(r), f'"{found[0]}"',
                                        cell.survives, cell.recovers, stats or "-"]


# ---- data the library has is not lost, and what it cannot trust is not delivered

@pytest.mark.parametrize("fault", ["samples burst 3000 at-frame=100", "samples stall at-frame=200 for=1"])
def test_no_frame_of_a_large_read_is_dropped(make_host, fault):
    host = make_host(scenario=MKII + fault + "\n")
    r = host.run("init", 2, 0, "start", 1024, "sleep", 1800, "stop", "counter")
    assert r.returncode == 0, r.stderr
    assert counter(r)["gaps"] == "0", counter(r)


def test_oversize_read_delivers_no_fill_as_samples(make_host):
    host = make_host(scenario=MKII + "samples oversize at-frame=100 count=1\n")
    r = host.run("init", 2, 0, "start", 1024, "sleep", 300, "stop", "counter")
    assert r.returncode == 0, r.stderr
    # Every delivered frame is a real one.
    assert counter(r)["foreign"] == "0", counter(r)
