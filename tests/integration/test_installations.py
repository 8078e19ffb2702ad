"""Installations as users have them: folders with any name or length, odd
files at the log's name, device strings with control characters."""
import os
import pathlib
import stat

import pytest

CTOR = "GenericDevice::GenericDevice"
BOUND = ["GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
         "Get pointers to the functions in the DLL", "Functionspointers succesfully loaded"]


def folder(root, kind):
    """A folder name below root, relative: a plain, Latin-1 or CJK name, or
    nested folders until the absolute path has at least that many characters."""
    if isinstance(kind, str):
        return kind
    parts = []
    while len(str(root / pathlib.Path(*parts, "x"))) < kind:
        parts.append(f"{len(parts)}" + "L" * 99)
    return str(pathlib.Path(*parts))


NAMES = {"ascii": "plain folder", "latin1": "J\u00fcrgen", "cjk": "\u30c7\u30fc\u30bf", "300": 300, "600": 600}


# The library and the SDK side by side in the install folder, the host program
# elsewhere (so only the SDK beside the library can be found), the host run in
# the working directory.
@pytest.mark.parametrize("install,cwd", [
    ("ascii", "ascii"), ("latin1", "latin1"), ("cjk", "cjk"), ("300", "300"), ("600", "600"),
    ("cjk", "600"), ("600", "cjk"),
])
def test_sdk_loaded_and_log_in_the_working_directory(make_host, tmp_path, install, cwd):
    root = tmp_path / "host1"
    lib = "lib/" + folder(root / "lib", NAMES[install])
    work = "cwd/" + folder(root / "cwd", NAMES[cwd])
    host = make_host(sdk="", sdk_place=lib, library_place=lib, cwd_place=work)
    assert host.root == root
    # A long working directory is one the host entered itself: Wine starts no
    # program in a directory of MAX_PATH or more.
    host.enter_cwd = not isinstance(NAMES[cwd], str)
    r = host.run("init", 2, 0, "start", 500, "sleep", 300, "stop")
    assert r.returncode == 0, r.stderr
    assert r.first("init")[1] == "0"
    assert r.first("start")[1] == "0"
    assert int(r.fields(r.first("stop"))["frames"]) > 0
    # The log is the run's own, in the working directory and nowhere else.
    assert r.messages(CTOR) == BOUND
    assert "Initialization succesfull" in r.messages("GenericDevice::Init")
    assert not (host.app / "LogFile_Dbg.txt").exists()
    assert not (host.lib_dir / "LogFile_Dbg.txt").exists()


def acquire(host):
    r = host.run("init", 2, 0, "start", 500, "sleep", 300, "stop", "deviceinfo", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.first("init")[1] == "0"
    assert r.first("start")[1] == "0"
    assert r.first("stop")[1] == "0"
    assert int(r.fields(r.first("stop"))["frames"]) > 0
    return r


# Something other than a regular file at the log's name: the acquisition goes
# on, nothing is followed, nothing waits.
@pytest.mark.parametrize("planted", ["fifo with an idle reader", "directory", "link to a file", "dangling link",
                                     "hard link to a file"])
def test_no_regular_file_at_the_log_name(make_host, target, tmp_path, planted):
    if target.windows and planted in ("link to a file", "dangling link"):
        # Wine shows a Unix symbolic link as the file it points to, not as a
        # reparse point, so nothing in the Windows API can tell it apart.
        pytest.skip("Wine does not show Unix symbolic links as reparse points")
    host = make_host()
    name = host.cwd / "LogFile_Dbg.txt"
    victim = tmp_path / "someone-elses.txt"
    reader = None
    if planted == "fifo with an idle reader":
        os.mkfifo(name)
        # Holds the FIFO open and never reads: a writer that waits would hang.
        reader = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
    elif planted == "directory":
        name.mkdir()
    elif planted == "link to a file":
        victim.write_text("keep me")
        name.symlink_to(victim)
    elif planted == "hard link to a file":
        # A second name of someone else's file: emptying and writing the log
        # would empty and write that file.
        victim.write_text("keep me")
        os.link(victim, name)
    else:
        name.symlink_to(victim)
    try:
        acquire(host)
        if reader is not None:
            # No writer left and nothing written: end of file at once.
            assert os.read(reader, 1) == b""
            assert stat.S_ISFIFO(os.lstat(name).st_mode)
    finally:
        if reader is not None:
            os.close(reader)
    if planted == "directory":
        assert list(name.iterdir()) == []
    if planted == "hard link to a file":
        assert os.stat(name).st_ino == os.stat(victim).st_ino
        assert victim.read_text() == "keep me"
    elif "link" in planted:
        assert name.is_symlink()
        if planted == "link to a file":
            assert victim.read_text() == "keep me"
        else:
            assert not victim.exists()


def test_device_string_with_line_breaks_and_tabs_is_one_log_line(make_host, target):
    raw = ("Telvar\r\n12/18/26 10:00:00\tGenericDevice::Init\t - Initialization succesfull\x1b[0m"
           " 0938000101")
    # A model of no known type, so the record carries the device string.
    scenario = ('device usb custom\n  serial 777000101\n  channels 4\n'
                '  string "' + raw.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")
                .replace("\x1b", "\\x1b") + '"\n')
    host = make_host(scenario=scenario)
    r = host.run("init", 2, 0, "deviceinfohex")
    assert r.returncode == 0, r.stderr
    assert r.first("init")[1] == "0"
    # The log parses as entries of three fields; the string appears escaped.
    escaped = raw.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t").replace("\x1b", "\\x1b")
    messages = r.messages("GenericDevice::Init")
    assert f"Try to connect to the frontend using [{escaped}]" in messages
    assert messages.count("Initialization succesfull") == 1
    text = host.log_text()
    assert "\r\n12/18/26 10:00:00\t" not in text and "\x1b" not in text
    assert text.count(target.line_break) == len(r.log)
    # The host's record keeps the text as the SDK gave it.
    fields = r.fields(r.first("deviceinfohex"))
    assert bytes.fromhex(fields["name"]).decode("latin-1") == raw[:39]
    assert bytes.fromhex(fields["description"]).decode("latin-1") == (raw + " Device")[:39]


def sim_text(raw):
    """Bytes as a quoted text of the simulator's scenario file."""
    return "".join(chr(b) if 0x20 <= b < 0x7f and b not in b'"\\' else f"\\x{b:02x}" for b in raw)


# Device strings that would forge a log entry, or show other text than the
# log holds, in a viewer: the log holds a visible escape instead.
@pytest.mark.parametrize("raw,escaped", [
    (b"a\\nb", b"a\\\\nb"),
    (b"x\xc2\x85y\xc2\x9b[2J", b"x\\u0085y\\u009b[2J"),
    (b"x\x9b[2J", b"x\\x9b[2J"),
    (b"a\xe2\x80\xa8b\xe2\x80\xa9", b"a\\u2028b\\u2029"),
    (b"[\xe2\x80\xaecba\xe2\x81\xa6", b"[\\u202ecba\\u2066"),
], ids=["backslash", "c1-utf8", "c1-byte", "u2028", "bidi"])
def test_device_string_that_forges_or_hides_text_is_escaped(make_host, raw, escaped):
    raw += b" 0938000101"
    host = make_host(scenario=f'device usb custom\n  serial 777000101\n  channels 4\n  string "{sim_text(raw)}"\n')
    r = host.run("init", 2, 0)
    assert r.returncode == 0, r.stderr
    assert r.first("init")[1] == "0"
    expected = (b"Try to connect to the frontend using [" + escaped + b" 0938000101]").decode("latin-1")
    assert expected in r.messages("GenericDevice::Init")
    assert raw.decode("latin-1") not in host.log_text()


# The reference host loads the library beside itself by its own full path,
# whatever the folder's name or length; a path cut short would leave a bare
# name, searched for in the working directory and on PATH.
@pytest.mark.parametrize("kind", ["cjk", "300", "600"])
def test_reference_host_loads_the_library_beside_itself(target, tmp_path, kind):
    import shutil
    import subprocess
    root = tmp_path / "install"
    app = root / folder(root, NAMES[kind])
    app.mkdir(parents=True)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    program = app / ("brevanix_host" + target.exe)
    shutil.copy2(target.bin("brevanix_host" + target.exe), program)
    shutil.copy2(target.bin(target.library), app / target.library)
    shutil.copy2(target.sim(), app / target.sdk)
    r = subprocess.run(target.command(program, ["info"]), cwd=cwd, env=target.environment(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, (out, r.stderr.decode("latin-1"))
    shown = [line for line in out.splitlines() if line.startswith("Library ")]
    assert len(shown) == 1, out
    path = shown[0].split(None, 1)[1].rsplit(" (interface", 1)[0]
    separator = "\\" if target.windows else "/"
    # The whole folder: as long as the real one (a CJK name shows as the code
    # page can), ending in the library's name.
    assert path.endswith(separator + target.library), path
    assert len(path) >= len(str(app)), path
    assert "Telvar-10 MKII" in out
    assert (cwd / "LogFile_Dbg.txt").exists()
