"""Loading the library: the SDK search, the binding, the defaults, the exports."""
import re
import subprocess

import pytest

STAMP = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d$")
CTOR = "GenericDevice::GenericDevice"
DTOR = "GenericDevice::~GenericDevice"


def test_no_sdk_anywhere_logs_126_and_controls_return_minus_7(make_host):
    host = make_host(sdk=None)
    r = host.run("version", "init", 0, 0, "start", 500, "stop", "channel", 0, "channel", 79)
    assert r.returncode == 0, r.stderr
    assert r.first("version")[1] == "1000"
    assert r.first("init")[1] == "-7"
    assert r.first("start")[1:] == ["-7", "rate=500"]
    assert r.first("stop")[1] == "-7"
    for line in r.all("channel"):
        assert r.fields(line) == {"ok": "1", "name": "Unknown Name", "reserved": "0", "type": "0"}
    log = r.log
    assert all(STAMP.match(stamp) for stamp, _, _ in log)
    assert [(op, m) for _, op, m in log[:3]] == [
        (CTOR, "GenericDevice constructor - Start"),
        (CTOR, "Try to load the library: Corvanta_SDK.dll"),
        (CTOR, "Can not load library, windows errorcode = 126"),
    ]
    assert ("GenericDevice::Init", "Error in loading CorvantaSDK.dll") in [(op, m) for _, op, m in log]
    assert r.messages("GenericDevice::Start") == ["Starting the GenericDevice", "Error in loading CorvantaSDK.dll"]
    assert r.messages("GenericDevice::Stop") == ["Stopping the GenericDevice", "Error in loading CorvantaSDK.dll"]
    assert [(op, m) for _, op, m in log[-2:]] == [
        (DTOR, "GenericDevice destructor - Start"),
        (DTOR, "GenericDevice destructor - End"),
    ]


def test_whole_log_without_sdk_byte_for_byte(make_host, target):
    host = make_host(sdk=None)
    assert host.run().returncode == 0
    text = re.sub(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d", "T", host.log_text())
    br = target.line_break
    assert text == (br + "T\tGenericDevice::GenericDevice\t - GenericDevice constructor - Start"
                    + br + "T\tGenericDevice::GenericDevice\t - Try to load the library: Corvanta_SDK.dll"
                    + br + "T\tGenericDevice::GenericDevice\t - Can not load library, windows errorcode = 126"
                    + br + "T\tGenericDevice::~GenericDevice\t - GenericDevice destructor - Start"
                    + br + "T\tGenericDevice::~GenericDevice\t - GenericDevice destructor - End")


@pytest.mark.parametrize("variant,bound_line,init_result", [
    ("", "Functionspointers succesfully loaded", None),
    ("no-recording-config", "functions in library not found", "-7"),
    ("no-oem-data", "Functionspointers succesfully loaded", None),
])
def test_binding_variants(make_host, variant, bound_line, init_result):
    host = make_host(sdk=variant)
    r = host.run("init", 2, 0)
    assert r.messages(CTOR) == ["GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
                                "Get pointers to the functions in the DLL", bound_line]
    if init_result is not None:
        assert r.first("init")[1] == init_result
        assert "Error in loading CorvantaSDK.dll" in r.messages("GenericDevice::Init")
    else:
        assert "Error in loading CorvantaSDK.dll" not in r.messages("GenericDevice::Init")


@pytest.mark.parametrize("sdk_place,library_place,loaded", [
    ("cwd", "app", False),   # planted in the working directory: never loaded
    ("lib", "lib", True),    # beside the library, in a folder of its own
    ("app", "lib", True),    # beside the host program
])
def test_sdk_search_places(make_host, sdk_place, library_place, loaded):
    host = make_host(sdk="", sdk_place=sdk_place, library_place=library_place)
    r = host.run("version")
    assert r.returncode == 0, r.stderr
    ctor = r.messages(CTOR)
    if loaded:
        assert ctor[2:] == ["Get pointers to the functions in the DLL", "Functionspointers succesfully loaded"]
    else:
        assert ctor[2] == "Can not load library, windows errorcode = 126"


def test_unload_and_load_again_starts_a_fresh_log(make_host):
    host = make_host(sdk=None)
    r = host.run("init", 0, 0, "unload", "load", "version")
    assert r.first("load")[1] == "ok"
    messages = r.messages()
    # The second load emptied the file: one constructor start, first line.
    assert messages.count("GenericDevice constructor - Start") == 1
    assert messages[0] == "GenericDevice constructor - Start"
    assert "Error in loading CorvantaSDK.dll" not in messages


def test_win32_dll_exports_imports_and_version(target):
    if not target.windows:
        pytest.skip("PE checks apply to the win32 DLL")
    dll = target.bin(target.library)
    dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", str(dll)], capture_output=True, text=True,
                          check=True).stdout
    assert "file format pei-i386" in dump
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\w+)$", dump.split("[Ordinal/Name Pointer] Table", 1)[1]
                       .split("\n\n", 1)[0], re.M)
    assert sorted(names) == sorted(["InitGenericDevice", "StartGenericDevice", "StopGenericDevice",
                                    "GetInterfaceVersion", "GetDeviceInfo", "GetChannelInfo"])
    imports = {name.upper() for name in re.findall(r"DLL Name: (\S+)", dump)}
    assert imports <= {"KERNEL32.DLL", "USER32.DLL", "MSVCRT.DLL", "GDI32.DLL"}, imports
    raw = dll.read_bytes()
    # VS_FIXEDFILEINFO: signature, struct version, then file and product version 1.0.0.1.
    sig = raw.find(b"\xbd\x04\xef\xfe")
    assert sig > 0
    words = [int.from_bytes(raw[sig + 8 + 4 * i: sig + 12 + 4 * i], "little") for i in range(4)]
    assert words == [0x00010000, 0x00000001, 0x00010000, 0x00000001]
