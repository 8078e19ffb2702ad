"""A host that does what the interface asks it not to: the library answers
with a clear status or its documented behaviour, never a crash or a hang, and
a correct sequence afterwards works as usual.

Every run ends with the probe unloading the library; under the sanitizers
(native) any memory fault or leak fails the run through its exit code."""
import pytest

STREAM = ("init", 2, 0, "start", 1024, "sleep", 300)


def clean(r):
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert "ERROR: AddressSanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr


def stops(r):
    return [line[1] for line in r.all("stop")]


def frames(r, which=-1):
    return r.fields(r.all("frames")[which])


def recovers(host):
    """A whole, correct session in a fresh load of the library."""
    r = host.run("init", 2, 0, "start", 1024, "sleep", 300, "stop", "frames")
    clean(r)
    assert r.first("init")[1] == "0" and r.first("start")[1] == "0" and stops(r) == ["0"]
    f = frames(r)
    assert int(f["count"]) > 0 and f["counterGaps"] == "0" and f["badArgs"] == "0", f


def test_start_twice_refuses_the_second_and_keeps_streaming(make_host):
    host = make_host()
    r = host.run(*STREAM, "frames", "start", 1024, "sleep", 300, "frames", "stop", "frames")
    clean(r)
    starts = [line[1] for line in r.all("start")]
    assert starts == ["0", "-1"]
    assert "An acquisition is already running; stop it before starting another" in r.messages("GenericDevice::Start")
    before, after = frames(r, 0), frames(r, 1)
    assert int(after["count"]) > int(before["count"]), "the first acquisition goes on"
    assert frames(r)["counterGaps"] == "0", "not a frame lost or repeated across the refused start"
    assert stops(r) == ["0"]
    # Only one worker ever ran.
    assert r.messages("GenericDevice::Start").count("Telvar start session") == 1


def test_init_during_acquisition_leaves_no_damage(make_host):
    host = make_host()
    r = host.run(*STREAM, "init", 2, 0, "sleep", 200, "stop", "init", 2, 0, "start", 1024, "sleep", 300,
                 "stop", "frames")
    clean(r)
    inits = [line[1] for line in r.all("init")]
    assert inits[0] == "0" and inits[2] == "0", inits
    assert stops(r) == ["0", "0"]
    assert [line[1] for line in r.all("start")] == ["0", "0"]
    assert int(frames(r)["count"]) > 0
    assert frames(r)["badArgs"] == "0"
    recovers(host)


def test_init_during_acquisition_is_refused_or_the_stream_goes_on(make_host):
    host = make_host()
    r = host.run(*STREAM, "init", 2, 0, "sleep", 100, "frames", "sleep", 300, "frames", "stop")
    clean(r)
    during = r.all("init")[1][1]
    before, after = frames(r, 0), frames(r, 1)
    # Refused, and the acquisition goes on with its counter intact.
    assert during == "-1", r.stdout
    assert "An acquisition is running; stop it before initialising" in r.messages("GenericDevice::Init")
    assert int(after["count"]) > int(before["count"]), (before, after)
    assert after["counterGaps"] == "0", after


@pytest.mark.parametrize("commands,expected", [
    # No SDK session yet: nothing to stop.
    (("stop",), {"stop": ["-1"]}),
    # Open, never started: the SDK's refusal is only logged.
    (("init", 2, 0, "stop", "stop"), {"init": ["0"], "stop": ["0", "0"]}),
    # Stopped twice after streaming: the second finds nothing to release.
    (STREAM + ("stop", "stop"), {"init": ["0"], "start": ["0"], "stop": ["0", "0"]}),
    # Started before any Init: the SDK refuses the buffer of no device.
    (("start", 1024, "stop"), {"start": ["-4"], "stop": ["-1"]}),
])
def test_stop_and_start_out_of_order(make_host, commands, expected):
    host = make_host()
    r = host.run(*commands)
    clean(r)
    for command, results in expected.items():
        assert [line[1] for line in r.all(command)] == results, (command, r.stdout)
    if commands == ("stop",):
        assert r.messages("GenericDevice::Stop") == ["Stopping the GenericDevice"]
    recovers(host)


@pytest.mark.parametrize("index", [-1, 80, 81, 2147483647, -2147483648])
def test_channel_index_outside_the_table_is_refused_and_writes_nothing(make_host, index):
    host = make_host()
    r = host.run("init", 2, 0, "channelcheck", index, "channelcheck", 0)
    clean(r)
    refused, inside = r.all("channelcheck")
    assert r.fields(refused) == {"ok": "0", "untouched": "1"}
    assert r.fields(inside) == {"ok": "1", "untouched": "0"}


def test_null_pointers_to_every_export_that_takes_one(make_host):
    host = make_host()
    # Before any Init, after Init, and during an acquisition.
    r = host.run("startnull", "deviceinfonull", "channelnull", 0,
                 "init", 2, 0, "deviceinfonull", "channelnull", 0, "channelnull", 79, "startnull",
                 "start", 1024, "sleep", 200, "startnull", "deviceinfonull", "channelnull", 5, "stop", "frames")
    clean(r)
    assert [line[1] for line in r.all("startnull")] == ["-4", "-4", "-4"]
    assert [line[1] for line in r.all("deviceinfonull")] == ["0", "0", "0"]
    assert [line[2] for line in r.all("channelnull")] == ["0", "0", "0", "0"]
    assert "No sample rate given (null address)" in r.messages("GenericDevice::Start")
    assert stops(r) == ["0"] and int(frames(r)["count"]) > 0


def test_null_callback_keeps_the_registered_one_or_delivers_nothing(make_host):
    host = make_host()
    # First Init without a callback: the acquisition runs, nothing is delivered.
    r = host.run("initnull", 2, 0, "start", 1024, "sleep", 300, "stop", "frames",
                 # A callback, then a null one: the first stays registered.
                 "init", 2, 0, "initnull", 2, 0, "start", 1024, "sleep", 300, "stop", "frames")
    clean(r)
    assert [line[1] for line in r.all("initnull")] == ["0", "0"]
    assert [line[1] for line in r.all("start")] == ["0", "0"]
    assert frames(r, 0)["count"] == "0"
    assert int(frames(r, 1)["count"]) > 0 and frames(r, 1)["counterGaps"] == "0"
    assert "No data callback registered: samples are read but not delivered" in r.messages("GenericDevice::Start")


@pytest.mark.parametrize("mode", [-1, 4, 99])
def test_search_mode_outside_0_to_3_fails_cleanly(make_host, mode):
    host = make_host()
    r = host.run("init", mode, 0, "start", 1024, "stop")
    clean(r)
    assert r.first("init")[1] == "-1"
    assert r.first("start")[1] == "-4"
    recovers(host)


def test_callback_slower_than_a_poll_loses_nothing_and_stop_returns(make_host):
    # 25 ms per frame, far beyond the worker's 10 ms pause, at a rate the host
    # still keeps up with (32 Hz): every frame arrives, in order.
    host = make_host()
    r = host.run("slowcallback", 25, "init", 2, 0, "start", 32, "sleep", 1500, "stop", "frames")
    clean(r)
    start = r.first("start")
    assert start[1] == "0"
    f = frames(r)
    assert int(f["count"]) > 10 and f["counterGaps"] == "0", (start, f)
    assert stops(r) == ["0"]
    assert not [m for m in r.messages("GenericDevice::LiveDataThread") if m.startswith("No data")]


def test_callback_slower_than_the_rate_stop_still_returns(make_host):
    # 20 ms per frame at 1024 Hz: the host falls behind; Stop waits for the
    # read in hand and returns, the library stays usable.
    host = make_host()
    r = host.run("slowcallback", 20, "init", 2, 0, "start", 1024, "sleep", 1000, "stop", "frames",
                 "slowcallback", 0, "reset", "start", 1024, "sleep", 300, "stop", "frames", timeout=300)
    clean(r)
    assert stops(r) == ["0", "0"]
    assert int(frames(r, 0)["count"]) > 0
    assert int(frames(r, 1)["count"]) > 0 and frames(r, 1)["counterGaps"] == "0"


def test_unload_after_stop_and_load_again(make_host):
    host = make_host()
    r = host.run(*STREAM, "stop", "threads", "unload", "load", "threads", "version",
                 "init", 2, 0, "reset", "start", 1024, "sleep", 300, "stop", "frames", "unload", "load", "version")
    clean(r)
    assert [line[1] for line in r.all("init")] == ["0", "0"]
    assert [line[1] for line in r.all("start")] == ["0", "0"]
    assert stops(r) == ["0", "0"]
    f = frames(r)
    assert int(f["count"]) > 0 and f["counterGaps"] == "0"
    before, after = (int(line[1]) for line in r.all("threads"))
    assert after <= before, "no thread of the first load is left behind"
    # The last load started a fresh log.
    assert r.messages()[0] == "GenericDevice constructor - Start"


def test_rate_request_beyond_32_bits_of_millihertz_is_capped(make_host):
    host = make_host()
    r = host.run("init", 2, 0, "start", 4294967295, "sleep", 200, "stop", "start", 4294968, "stop")
    clean(r)
    first, second = r.all("start")
    assert first[1] == "0" and second[1] == "0"
    maximum = int(r.messages("GenericDevice::Start")[2].split("= ")[1].split()[0])
    assert r.fields(first)["rate"] == str(maximum) and r.fields(second)["rate"] == str(maximum)


REFUSED = "Called from inside the data callback (the acquisition's worker thread): refused"


def test_control_calls_from_inside_the_callback_are_refused_and_the_stream_goes_on(make_host):
    # Stop from the callback used to wait for its own thread (a hang under
    # Wine, a use-after-free natively); Init raced with the worker.
    host = make_host()
    r = host.run("init", 2, 0, "callbackcalls", "start", 1024, "sleep", 300, "frames", "sleep", 300, "frames",
                 "reentry", "stop", "frames")
    clean(r)
    assert r.fields(r.first("reentry")) == {"done": "1", "stop": "-1", "init": "-1", "start": "-1",
                                           "deviceinfo": "1", "channel": "1"}
    for operation in ("GenericDevice::Stop", "GenericDevice::Init", "GenericDevice::Start"):
        assert REFUSED in r.messages(operation), operation
    assert int(frames(r, 1)["count"]) > int(frames(r, 0)["count"]), "the acquisition goes on"
    assert frames(r)["counterGaps"] == "0" and frames(r)["badArgs"] == "0"
    assert stops(r) == ["0"]
    recovers(host)


# What a sequence of single calls can give: Init opens the amplifier or is
# refused while the other thread acquires; Start starts or is refused while
# acquiring; Stop always stops.
HAMMER_RESULTS = {"init:0", "init:-1", "start:0", "start:-1", "stop:0"}


def hammered(r):
    clean(r)
    h = r.fields(r.first("hammer"))
    assert int(h["calls"]) > 20, h
    assert set(h["results"].split(",")) <= HAMMER_RESULTS, h
    assert frames(r)["badArgs"] == "0"


def test_two_host_threads_calling_at_once_are_taken_one_after_the_other(make_host):
    host = make_host()
    r = host.run("init", 2, 0, "hammer", 3000, "stop", "frames", timeout=300)
    hammered(r)
    assert stops(r) == ["0"]
    recovers(host)


def test_two_host_threads_and_the_callback_under_thread_sanitizer(tmp_path):
    from conftest import Host, Target
    tsan = Target("native-tsan")
    if not tsan.bin(tsan.library).exists():
        pytest.fail(f"{tsan.bin(tsan.library)} is not built")
    host = Host(tmp_path, tsan)
    r = host.run("init", 2, 0, "callbackcalls", "start", 1024, "sleep", 300, "reentry", "stop",
                 "hammer", 3000, "stop", "frames", timeout=300, env={"TSAN_OPTIONS": "halt_on_error=1 exitcode=66"})
    assert "ThreadSanitizer" not in r.stderr, r.stderr
    hammered(r)
    re = r.fields(r.first("reentry"))
    assert (re["done"], re["stop"], re["init"], re["start"]) == ("1", "-1", "-1", "-1"), re
