"""Acquisition over the simulated SDK: start, live data on the worker, stop."""
import pytest

START = "GenericDevice::Start"
STOP = "GenericDevice::Stop"
THREAD = "GenericDevice::LiveDataThread"
ERRORS = "GenericDevice::GetAndLogError"


def frames_of(r, index=0):
    return r.fields(r.all("frames")[index])


def test_acquisition_delivers_continuous_frames_on_the_worker(make_host):
    host = make_host()
    r = host.run("init", 2, 0, "deviceinfo", "start", 512, "sleep", 2000, "frames", "stop")
    assert r.returncode == 0, r.stderr
    assert r.first("init")[1] == "0"
    channels = int(r.fields(r.first("deviceinfo"))["channelCount"])
    assert r.first("start")[1:] == ["0", "rate=512"]
    f = frames_of(r)
    assert int(f["channels"]) == channels
    assert f["badArgs"] == "0"
    assert f["onMainThread"] == "0"
    assert f["counterGaps"] == "0"
    # The counter (last channel) starts at 0 with the acquisition.
    assert float(f["first"].split(",")[-1]) == 0.0
    # About rate x time: a loose bound for a shared machine and Wine.
    assert 0.4 * 1024 < int(f["count"]) < 1.5 * 1024 + 100
    assert r.first("stop")[1] == "0"
    assert r.messages(START) == [
        "Starting the GenericDevice",
        "Find the maximal samplerate",
        "Maximum sample rate = 4096 Hz",
        "Maximum Buffer size = 16384 Samples",
        "Current sample rate = 512 Hz",
        "Current Buffer size = 16384 Samples",
        "Telvar start session",
    ]
    # Nothing went wrong, so Stop reports nothing beyond its first line.
    assert r.messages(STOP) == ["Stopping the GenericDevice"]
    assert r.messages(THREAD) == []


def test_rate_above_the_maximum_is_capped(make_host):
    r = make_host().run("init", 2, 0, "start", 100000, "sleep", 200, "stop", "frames")
    assert r.first("start")[1:] == ["0", "rate=4096"]
    assert "Current sample rate = 4096 Hz" in r.messages(START)
    assert int(frames_of(r)["count"]) > 0


def test_repeated_start_stop_on_one_initialisation(make_host):
    cycle = ["reset", "start", 256, "sleep", 300, "frames", "stop"]
    r = make_host().run("init", 2, 0, *(cycle * 5), "cycles", 20, 1024)
    assert r.returncode == 0, r.stderr
    assert [line[1] for line in r.all("start")] == ["0"] * 5
    assert [line[1] for line in r.all("stop")] == ["0"] * 5
    for i in range(5):
        f = frames_of(r, i)
        assert int(f["count"]) > 0, f
        assert f["counterGaps"] == "0", f
    c = r.fields(r.first("cycles"))
    assert (c["started"], c["stopped"]) == ("20", "20")
    assert r.messages(START).count("Telvar start session") == 25


def test_stall_ends_the_worker_through_the_watchdog(make_host):
    host = make_host(scenario='device usb "Telvar-10 MKII"\nsamples stall at-second=1\n')
    r = host.run("init", 2, 0, "start", 256, "sleep", 9000, "frames", "sleep", 500, "frames", "stop")
    assert r.returncode == 0, r.stderr
    assert r.first("start")[1] == "0"
    # 10 ms after the last read with data, then 167 empty passes of 30 ms.
    assert r.messages(THREAD) == ["No data 5020"]
    before, after = frames_of(r, 0), frames_of(r, 1)
    assert int(before["count"]) > 0
    assert before["count"] == after["count"], "callbacks stop once the watchdog fired"
    # Stop still finishes the acquisition the watchdog left behind.
    assert r.first("stop")[1] == "0"


def test_failed_reads_are_summarised_at_stop(make_host):
    host = make_host(scenario='device usb "Telvar-10 MKII"\nsamples negative -3 at-second=0.3 count=4\n')
    r = host.run("init", 2, 0, "start", 512, "sleep", 1500, "frames", "stop")
    assert r.first("stop")[1] == "0"
    summary = [m for m in r.messages(STOP) if m.startswith("Acquisition summary: ")]
    assert len(summary) == 1, r.messages(STOP)
    assert summary[0].endswith(" frames delivered, 0 counter gaps, 4 failed reads")
    # A failed read loses nothing: the next read has the frames.
    assert frames_of(r)["counterGaps"] == "0"


@pytest.mark.parametrize("fault,code,rate,messages", [
    ("fail buffer-query 5 \"Query refused\"", "-4", "512",
     ["SetSignalBuffer 1st attempt failed, errorcode = 5 (Query refused)"]),
    ("fail buffer-set 6 \"Setting refused\"", "-4", "512000",
     ["SetSignalBuffer 2nd attempt failed, errorcode = 6 (Setting refused)"]),
    ("fail start 12 \"Start refused\"", "-1", "512", []),
])
def test_refusals_of_the_sdk(make_host, fault, code, rate, messages):
    host = make_host(scenario='device usb "Telvar-10 MKII"\n' + fault + "\n")
    r = host.run("init", 2, 0, "start", 512, "sleep", 100, "frames", "stop")
    assert r.first("start")[1:] == [code, "rate=" + rate]
    assert r.messages(ERRORS) == messages
    assert frames_of(r)["count"] == "0"
    assert r.first("stop")[1] == "0"


def test_second_start_is_refused_and_the_first_goes_on(make_host):
    r = make_host().run("init", 2, 0, "start", 512, "sleep", 200, "start", 1000, "sleep", 300, "frames", "stop")
    starts = r.all("start")
    assert starts[0][1:] == ["0", "rate=512"]
    assert starts[1][1:] == ["-1", "rate=1000"]
    f = frames_of(r)
    assert f["counterGaps"] == "0" and int(f["count"]) > 0
    assert "An acquisition is already running; stop it before starting another" in r.messages(START)


def test_start_and_stop_before_initialisation(make_host):
    r = make_host().run("start", 512, "startnull", "stop")
    # No device handle: the SDK refuses the query.
    assert r.first("start")[1:] == ["-4", "rate=512"]
    assert r.first("startnull")[1] == "-4"
    assert r.first("stop")[1] == "-1"
