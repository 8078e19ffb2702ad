"""The release package: scripts/release run twice, from the sources and from a
copy of them in another folder with another build folder."""
import hashlib
import os
import pathlib
import re
import shutil
import struct
import subprocess
import zipfile
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = "1.0.0.1"
SDK = f"BrevanixDLL-{VERSION}-win32"
TOOLS = f"BrevanixDLL-{VERSION}-win32-tools"
X64 = f"BrevanixDLL-{VERSION}-x64"
PACKAGES = {
    SDK: ["BrevanixDLL.def", "BrevanixDLL.dll", "BrevanixDLL.dll.debug", "BrevanixDLL.h", "BrevanixDLL.lib",
          "README.txt"],
    TOOLS: ["Corvanta_SDK.dll", "README.txt", "brevanix_host.exe", "example_host.c"],
    X64: ["BrevanixDLL.def", "BrevanixDLL.dll", "BrevanixDLL.dll.debug", "BrevanixDLL.h", "BrevanixDLL.lib",
          "README.txt", "brevanix_bridge32.exe", "brevanix_host.exe", "x86/BrevanixDLL.dll", "x86/Corvanta_SDK.dll"],
}
EXPORTS = ["GetChannelInfo", "GetDeviceInfo", "GetInterfaceVersion", "InitGenericDevice", "StartGenericDevice",
           "StopGenericDevice"]
OBJDUMP = "i686-w64-mingw32-objdump"


def release(source, dist, build=None, epoch=None):
    env = dict(os.environ, BRX_DIST=str(dist))
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch:
        env["SOURCE_DATE_EPOCH"] = epoch
    if build:
        env["BRX_RELEASE_BUILD"] = str(build)
    done = subprocess.run(["bash", str(source / "scripts" / "release")], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=1800)
    assert done.returncode == 0, done.stdout + done.stderr
    return dist


@pytest.fixture(scope="session")
def dist(tmp_path_factory):
    """A release from the sources, built in their own build folder, dated as
    the script dates it by itself."""
    return release(ROOT, tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="session")
def other_dist(tmp_path_factory):
    """The same sources copied to another folder, built in yet another one.
    The copy has no history: it gets the date the script takes from it."""
    work = tmp_path_factory.mktemp("elsewhere")
    epoch = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True, text=True,
                           check=True).stdout.strip()
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, capture_output=True,
                            check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        if (ROOT / name).is_file():
            (work / "src" / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, work / "src" / name)
    try:
        yield release(work / "src", work / "dist", work / "build", epoch)
    finally:
        shutil.rmtree(work / "build", ignore_errors=True)


def sections(path):
    out = subprocess.run([OBJDUMP, "-h", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*\d+\s+(\S+)\s", out, re.M)


def section_bytes(path, name):
    out = subprocess.run([OBJDUMP, "-s", "-j", name, str(path)], capture_output=True, text=True, check=True).stdout
    rows = [line[1:].split("  ", 1)[0].split()[1:] for line in out.split(f"Contents of section {name}:", 1)[1].splitlines()
            if line.startswith(" ")]
    return bytes.fromhex("".join("".join(row) for row in rows))


def exports(path):
    out = subprocess.run([OBJDUMP, "-p", str(path)], capture_output=True, text=True, check=True).stdout
    table = out.split("[Ordinal/Name Pointer] Table", 1)[1]
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table.split("\n\n", 1)[0], re.M)


def file_version(path):
    """FILEVERSION and PRODUCTVERSION of the binary's fixed version record."""
    data = path.read_bytes()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    assert at >= 0, f"{path.name} has no version resource"
    _, _, fms, fls, pms, pls = struct.unpack_from("<6I", data, at)
    as_text = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return as_text(fms, fls), as_text(pms, pls)


def test_zips_hold_exactly_the_listed_files_and_the_sums_match(dist):
    for package, files in PACKAGES.items():
        with zipfile.ZipFile(dist / f"{package}.zip") as z:
            assert sorted(z.namelist()) == sorted(f"{package}/{f}" for f in files)
            for f in files:  # the zip holds what the folder holds
                assert z.read(f"{package}/{f}") == (dist / package / f).read_bytes(), f
    sums = dict(reversed(line.split("  ", 1)) for line in (dist / "SHA256SUMS").read_text().splitlines())
    assert sorted(sums) == sorted(f"{p}.zip" for p in PACKAGES)
    for name, digest in sums.items():
        assert hashlib.sha256((dist / name).read_bytes()).hexdigest() == digest, name


def readme_files(text):
    """The names in a README's "Files" list: each entry begins at the start of
    a line, its description and continuation lines are indented."""
    listed = text.split("\nFiles\n-----\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0].replace("\\", "/") for line in listed.splitlines() if line and not line[0].isspace()]


def test_each_readme_lists_exactly_the_files_of_its_package(dist):
    for package in PACKAGES:
        with zipfile.ZipFile(dist / f"{package}.zip") as z:
            held = sorted(name.split("/", 1)[1] for name in z.namelist() if not name.endswith("/"))
            readme = z.read(f"{package}/README.txt").decode("utf-8")
        assert sorted(readme_files(readme)) == held, package


def test_dll_is_stripped_and_links_its_debug_file(dist):
    dll = dist / SDK / "BrevanixDLL.dll"
    debug = dist / SDK / "BrevanixDLL.dll.debug"
    assert not [s for s in sections(dll) if s.startswith(".debug")]
    assert ".debug_info" in sections(debug)
    # .gnu_debuglink: the file name, zero padding to 4 bytes, its CRC-32.
    link = section_bytes(dll, ".gnu_debuglink")
    name = link.split(b"\0", 1)[0].decode()
    assert name == debug.name
    (crc,) = struct.unpack_from("<I", link, len(link) - 4)
    assert crc == zlib.crc32(debug.read_bytes())


def test_interface_unchanged_exports_and_versions(dist):
    assert sorted(exports(dist / SDK / "BrevanixDLL.dll")) == EXPORTS
    for binary in (dist / SDK / "BrevanixDLL.dll", dist / TOOLS / "brevanix_host.exe", dist / TOOLS / "Corvanta_SDK.dll"):
        assert file_version(binary) == (VERSION, VERSION), binary.name
    for binary in (dist / TOOLS / "brevanix_host.exe", dist / TOOLS / "Corvanta_SDK.dll"):
        assert not [s for s in sections(binary) if s.startswith(".debug")], binary.name


def test_two_builds_of_the_same_sources_are_identical(dist, other_dist):
    for name in ("BrevanixDLL.dll", "BrevanixDLL.dll.debug", "BrevanixDLL.lib"):
        assert (dist / SDK / name).read_bytes() == (other_dist / SDK / name).read_bytes(), name
    assert (dist / "SHA256SUMS").read_text() == (other_dist / "SHA256SUMS").read_text()


def test_x64_package_machines_exports_and_versions(dist):
    machines = {"BrevanixDLL.dll": "pei-x86-64", "brevanix_host.exe": "pei-x86-64", "brevanix_bridge32.exe": "pei-i386",
                "x86/BrevanixDLL.dll": "pei-i386", "x86/Corvanta_SDK.dll": "pei-i386"}
    for name, machine in machines.items():
        path = dist / X64 / name
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", str(path)], capture_output=True, text=True,
                             check=True).stdout
        assert f"file format {machine}" in out, name
        assert not re.findall(r"^\s*\d+\s+\.debug", out, re.M), f"{name} is not stripped"
        assert file_version(path) == (VERSION, VERSION), name
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(dist / X64 / "BrevanixDLL.dll")],
                          capture_output=True, text=True, check=True).stdout
    table = dump.split("[Ordinal/Name Pointer] Table", 1)[1]
    assert sorted(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table.split("\n\n", 1)[0], re.M)) == EXPORTS


def test_tree_first_configured_without_its_compiler_still_builds_optimised(tmp_path):
    """CMake writes the per-build-type flags into a new cache before it looks
    for the compiler. A configure that fails there (the cross compiler not yet
    installed) leaves them empty, and a later configure kept them so: the
    release would have been built without optimisation."""
    bare = tmp_path / "bin"  # cmake and ninja, but no compiler
    bare.mkdir()
    for tool in ("cmake", "ninja", "sh", "bash", "uname"):
        found = shutil.which(tool)
        if found:
            (bare / tool).symlink_to(found)
    tree = tmp_path / "tree"
    first = subprocess.run(["cmake", "--preset", "win32-release", "-B", str(tree)], cwd=ROOT, capture_output=True,
                           text=True, env=dict(os.environ, PATH=str(bare)), stdin=subprocess.DEVNULL, timeout=300)
    assert first.returncode != 0, first.stdout + first.stderr
    again = subprocess.run(["cmake", "--preset", "win32-release", "-B", str(tree)], cwd=ROOT, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "was empty in this build tree's cache" in again.stderr
    cache = (tree / "CMakeCache.txt").read_text()
    for lang in ("C", "CXX"):
        flags = re.search(rf"^CMAKE_{lang}_FLAGS_RELWITHDEBINFO:STRING=(.*)$", cache, re.M).group(1)
        assert "-O2" in flags.split(), flags
    # Every C and C++ compilation of the tree (not the resource compiler's).
    ninja = (tree / "build.ninja").read_text()
    compiled = re.findall(r"^build \S+\.(?:c|cpp)\.obj: C(?:XX)?_COMPILER\S*[^\n]*\n(?:  [^\n]*\n)*?  FLAGS = (.*)$",
                          ninja, re.M)
    assert compiled and all("-O2" in f.split() for f in compiled)
