"""A start the amplifier refuses, then each remedy the header names: nothing
that Start allocated outlives the failure. Natively the probe runs under
AddressSanitizer with leak detection, so a buffer still held when the library
is unloaded fails the run through its exit code."""
import pytest

# The Kelsyn has 78 channels: its sample buffer is megabytes.
REFUSES_START = 'device usb Kelsyn\n  fail start 12 "Device busy" from=1\n'


@pytest.mark.parametrize("remedy", [
    ("init", 2, 0),
    ("init", 2, 0, "start", 1024),
    ("start", 1024),
    ("stop",),
    (),  # unload at once
], ids=["init", "init-start", "start", "stop", "unload"])
def test_refused_start_then_remedy_leaks_nothing(make_host, remedy):
    host = make_host(scenario=REFUSES_START)
    r = host.run("init", 2, 0, "start", 1024, *remedy, "unload")
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert "LeakSanitizer" not in r.stderr and "AddressSanitizer" not in r.stderr, r.stderr
    assert r.first("init")[1] == "0"
    assert [line[1] for line in r.all("start")] == ["-1"] * len(r.all("start"))
    assert "Telvar start session" not in r.messages("GenericDevice::Start")
