"""Finding, choosing, opening and describing an amplifier: the real library
over the simulated SDK, on both targets."""
import re

import pytest

INIT = "GenericDevice::Init"
DISC = "GenericDevice::StartDeviceSessionInit"
DESC = "GenericDevice::GetDeviceAndChannelInfo"
DEVINFO = "GenericDevice::InitDeviceInfo"
ERR = "GenericDevice::GetAndLogError"

DEFAULT_STRING = "Telvar-10 MKII 0938000101"


def init_lines(r):
    """(operation, message) from Init's first line to the end of the log."""
    log = [(op, m) for _, op, m in r.log]
    first = next(i for i, (op, _) in enumerate(log) if op == INIT)
    return [entry for entry in log[first:] if not entry[0].startswith("GenericDevice::~")]


def test_mode_zero_usb_log_line_for_line(make_host, tmp_path, target):
    host = make_host()
    trace = tmp_path / "trace.txt"
    r = host.run("init", 0, 0, env={"TELVAR_SIM_TRACE": target.path_arg(trace)})
    assert r.first("init")[1] == "0", r.stderr
    lines = init_lines(r)
    assert lines[0][0] == INIT and re.fullmatch(r"Callback function address [0-9a-f]+ - stored ", lines[0][1])
    assert lines[1:] == [
        (INIT, "Clearing Global Device List"),
        (INIT, "Device Search mode = USB"),
        (DISC, "Found 1 Devices"),
        (DISC, f"0 = [{DEFAULT_STRING}] Added"),
        (DISC, "free devicelist"),
        (DISC, "IDevice initialized OK"),
        (INIT, "Execute Init Library for USB"),
        (INIT, f"Try to connect to the frontend using [{DEFAULT_STRING}]"),
        (INIT, "Frontend has Serial 938000101"),
        (INIT, "Frontend has HwVersion 0x301"),
        (INIT, "Frontend has SwVersion 0x412"),
        (DESC, "Start"),
        (DEVINFO, "Initializing the DeviceInfo"),
        (INIT, "SetRefCalculation set"),
        (INIT, "Initialization succesfull"),
    ]
    # The calls at the boundary, as the simulator saw them: a fresh handle for
    # the open, the device list and the signal format handed back.
    calls = [line.split(" ")[0] for line in trace.read_text().splitlines()]
    assert calls == ["LibraryInit", "GetDeviceList", "FreeDeviceList", "LibraryInit", "Open", "GetFrontEndInfo",
                     "GetSignalFormat", "SetRefCalculation", "Free"], trace.read_text()
    text = trace.read_text()
    handles = re.findall(r"^LibraryInit connection=3 -> error=0 handle=(\d+)$", text, re.M)
    assert len(handles) == 2 and handles[0] != handles[1]
    assert re.search(rf"^FreeDeviceList handle={handles[0]} count=1 -> ok=1 released=1$", text, re.M)
    assert re.search(rf'^Open handle={handles[1]} device="{DEFAULT_STRING}" -> ok=1$', text, re.M)
    assert re.search(rf"^SetRefCalculation handle={handles[1]} on=1 -> ok=1$", text, re.M)
    assert re.search(r"^Free -> ok=1$", text, re.M)


def test_description_of_the_default_amplifier(make_host):
    host = make_host()
    r = host.run("init", 2, 0, "deviceinfo", *[c for i in range(17) for c in ("channel", i)], "channel", 79)
    assert r.first("init")[1] == "0", r.stderr
    assert r.fields(r.first("deviceinfo")) == {
        "ok": "1", "name": "Telvar-10 MKII", "serial": "938000101", "description": "Telvar-10 MKII Device",
        "connection": "USB", "frontEndType": "938", "channelCount": "16", "reserved": "0"}
    channels = {int(line[1]): r.fields(line) for line in r.all("channel")}
    names = ["Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2", "AUX1", "AUX2", "AUX3", "AUX4",
             "Digital", "Counter"]
    types = [1] * 10 + [3] * 4 + [4, 0]  # the counter's code 13 is beyond the mapped range
    for i, (name, kind) in enumerate(zip(names, types)):
        assert channels[i] == {"ok": "1", "name": name, "reserved": "0", "type": str(kind)}, i
    for i in (16, 79):
        assert channels[i] == {"ok": "1", "name": "Unknown Name", "reserved": "0", "type": "0"}


def test_bluetooth_only_is_found_by_mode_zero(make_host):
    host = make_host(scenario='device bluetooth Kelsyn\n')
    r = host.run("init", 0, 0, "deviceinfo")
    assert r.first("init")[1] == "0", r.stderr
    assert r.messages(INIT)[1:6] == ["Clearing Global Device List", "Device Search mode = USB",
                                     "Clearing Global Device List", "Device Search mode = Bluetooth",
                                     "Execute Init Library for Bluetooth"]
    info = r.fields(r.first("deviceinfo"))
    assert (info["name"], info["connection"], info["channelCount"]) == ("Kelsyn", "Bluetooth", "78")


@pytest.mark.parametrize("scenario,mode,filter_,result,tail", [
    # Discovery cannot initialise the library for USB.
    ('library-init usb 17 "No USB stack"\ndevice usb 938\n', 2, 0, "-7",
     [(DISC, "Can not initialize library, errorcode = 17 for Connectiontype = 3")]),
    ('device-list-error usb 21 "No list"\ndevice usb 938\n', 2, 0, "-1",
     [(DISC, "Frontend list NOT available, errorcode = 21")]),
    # Search mode 3 searches nothing.
    (None, 3, 0, "-1", [(INIT, "Device Search mode = COM")]),
    # The filter's full 64 bits reach discovery: 2^32 + 938 is not 938.
    (None, 2, 4294968234, "-1",
     [(DISC, f"0 = [{DEFAULT_STRING}] Rejected (No Serial Match)"), (DISC, "free devicelist"),
      (DISC, "All Devices rejected, non selected")]),
    ('device usb 938\nfail open 5 "Open refused"\n', 2, 0, "-1",
     [(INIT, f"Try to connect to the frontend using [{DEFAULT_STRING}]"),
      (ERR, "Frontend NOT available, errorcode = 5 (Open refused)")]),
    ('device usb 938\nfail frontend-info 6 "No answer"\n', 2, 0, "-3",
     [(ERR, "FrontendInfo NOT available, errorcode = 6 (No answer)")]),
    # More channels than the channel table holds: refused before the description.
    ("device usb custom\nchannels 81\n", 2, 0, "-3",
     [(INIT, "Frontend reports 81 channels, at most 80 are supported")]),
    ('device usb 938\nfail ref-calculation 8 "Refused"\n', 2, 0, "-3",
     [(DEVINFO, "Initializing the DeviceInfo"), (ERR, "SetRefCalculation NOT set, errorcode = 8 (Refused)")]),
])
def test_failure_rows(make_host, scenario, mode, filter_, result, tail):
    host = make_host(scenario=scenario)
    r = host.run("init", mode, filter_, "deviceinfo")
    assert r.first("init")[1] == result, r.stderr
    lines = init_lines(r)
    assert lines[-len(tail):] == tail
    info = r.fields(r.first("deviceinfo"))
    if tail[-1][1].startswith("SetRefCalculation"):
        # The description was built before the failing step and stays.
        assert (info["name"], info["channelCount"]) == ("Telvar-10 MKII", "16")
    else:
        assert info["name"] == "Unknown Name"


def test_serial_filter_picks_one_of_several(make_host):
    host = make_host(scenario="device usb Telvar-4\ndevice usb 938\ndevice usb Telvar-4\n")
    r = host.run("init", 2, 938, "deviceinfo")
    assert r.first("init")[1] == "0", r.stderr
    assert r.messages(DISC) == ["Found 3 Devices",
                                "0 = [Telvar-4 0934000101] Rejected (No Serial Match)",
                                "Serial number 0938000101 matched", "1 = [Telvar-10 MKII 0938000101] Added",
                                "2 = [Telvar-4 0934000102] Rejected (No Serial Match)",
                                "free devicelist", "IDevice initialized OK"]
    assert r.fields(r.first("deviceinfo"))["serial"] == "938000101"


def test_failure_keeps_the_earlier_description(make_host):
    host = make_host()
    r = host.run("init", 2, 0, "init", 3, 0, "deviceinfo")
    assert [line[1] for line in r.all("init")] == ["0", "-1"]
    assert r.fields(r.first("deviceinfo"))["name"] == "Telvar-10 MKII"


def test_several_amplifiers_without_a_window_system(make_host, target):
    # Without a window system the dialog behaves as one closed without a
    # choice, says so, and the head of the list is opened. (With a display
    # under Wine it is a real window; tests/ui drives that.)
    host = make_host(scenario="device usb Telvar-4\ndevice usb 938\n")
    r = host.run("init", 2, 0, "deviceinfo", "initnull", 2, 0, "deviceinfo", env={"DISPLAY": ""})
    assert [line[1] for line in r.all("init") + r.all("initnull")] == ["0", "0"]
    assert [r.fields(line)["serial"] for line in r.all("deviceinfo")] == ["934000101", "934000101"]
    said = r.messages("cSelectDevice::DoModal")
    assert len(said) == 2
    if target.windows:
        assert all(re.fullmatch(r"The device selection dialog could not be shown \(error \d+\): closed without a "
                                r"choice", m) for m in said), said
    else:
        assert said == ["No window system: the device selection dialog closed without a choice"] * 2
    # The second mode-2 search appends: four entries, still the head is taken.
    assert r.messages(DISC).count("IDevice initialized OK") == 2
    assert r.messages(INIT).count("User selected device number 0") == 2
