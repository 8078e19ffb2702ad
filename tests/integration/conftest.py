"""Integration harness: the real library and the simulated SDK, on both targets.

Each test lays out a small installation in its own temporary folder:
    app/   the host program (and, by default, the library and the SDK beside it)
    cwd/   the working directory, where LogFile_Dbg.txt lands
and runs the scripted host `brx_probe` there, natively or under Wine.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("BRX_BUILD_ROOT", ROOT / "build"))
TARGETS = [t for t in os.environ.get("BRX_TARGETS", "native,win32").split(",") if t]
SCENARIO_VARIABLE = "TELVAR_SIM_SCENARIO"


def ia32_absent():
    """Why this machine cannot run 32-bit x86 code (which every Windows program
    here needs: Wine's 32-bit side, the prefix, the helper), or None when it
    can. The answer of scripts/wine-env.sh, exported by scripts/test; asked of
    it here when pytest runs alone. No answer counts as "can", so that a
    broken set-up fails instead of being skipped."""
    if os.environ.get("BRX_IA32") not in ("present", "absent"):
        r = subprocess.run(["bash", str(ROOT / "scripts" / "wine-env.sh"), "ia32"], capture_output=True, text=True,
                           timeout=60)
        os.environ["BRX_IA32"] = "absent" if r.returncode == 1 else "present"
        if r.returncode == 1:
            os.environ["BRX_IA32_WHY"] = r.stdout.strip().partition(": ")[2]
    if os.environ["BRX_IA32"] == "present":
        return None
    return os.environ.get("BRX_IA32_WHY") or "BRX_IA32=absent"


def skip_without_ia32():
    why = ia32_absent()
    if why:
        # scripts/test counts the skips by these first words.
        pytest.skip(f"needs 32-bit x86 execution: this machine's kernel runs no 32-bit code ({why})")


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_ia32: runs Wine or 32-bit code other than through Target")


def pytest_runtest_setup(item):
    if item.get_closest_marker("needs_ia32"):
        skip_without_ia32()


class Target:
    def __init__(self, name):
        self.name = name
        self.build = BUILD / name
        self.windows = name.startswith("win")
        # 64-bit programs share the 32-bit tree's prefix: a win64 prefix runs both.
        self.prefix = BUILD / "win32" / "wineprefix"
        self.library = "BrevanixDLL.dll" if self.windows else "libBrevanixDLL.so"
        self.sdk = "Corvanta_SDK.dll" if self.windows else "libCorvanta_SDK.so"
        self.exe = ".exe" if self.windows else ""
        self.line_break = "\r\n" if self.windows else "\n"

    def bin(self, name):
        return self.build / "bin" / name

    def sim(self, variant=""):
        base = self.build / "simsdk"
        return (base / variant if variant else base) / self.sdk

    def path_arg(self, path):
        """A path as the program under test sees it."""
        path = pathlib.Path(path).resolve()
        return "Z:" + str(path).replace("/", "\\") if self.windows else str(path)

    def command(self, program, args):
        if self.windows:
            skip_without_ia32()
            return [str(ROOT / "scripts" / "wine-run"), str(program)] + list(args)
        return [str(program)] + list(args)

    def environment(self, extra=None):
        env = dict(os.environ)
        if self.windows:
            env["WINEPREFIX"] = str(self.prefix)
            env.setdefault("WINEDEBUG", "-all")
            env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        else:
            # The sanitizers report to stderr and fail the run.
            env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
            env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        env.update(extra or {})
        return env

    def run(self, program, args, cwd, env=None, timeout=120):
        return subprocess.run(self.command(program, args), cwd=cwd, env=self.environment(env),
                              capture_output=True, text=True, timeout=timeout)


@pytest.fixture(params=TARGETS)
def target(request):
    t = Target(request.param)
    if t.windows:
        skip_without_ia32()
    if not t.bin(t.library).exists():
        pytest.fail(f"{t.bin(t.library)} is not built")
    return t


def parse_log(text, line_break):
    """Entries of LogFile_Dbg.txt as (stamp, operation, message)."""
    if not text:
        return []
    assert text.startswith(line_break), "the log starts with an empty line"
    assert not text.endswith(line_break), "no line break after the last entry"
    entries = []
    for line in text[len(line_break):].split(line_break):
        stamp, operation, rest = line.split("\t", 2)
        assert rest.startswith(" - "), line
        entries.append((stamp, operation, rest[3:]))
    return entries


class Result:
    def __init__(self, completed, host):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.lines = [line.split("\t") for line in completed.stdout.splitlines() if line]
        self.host = host

    def first(self, command):
        for line in self.lines:
            if line[0] == command:
                return line
        raise AssertionError(f"no '{command}' line in:\n{self.stdout}\n{self.stderr}")

    def all(self, command):
        return [line for line in self.lines if line[0] == command]

    @staticmethod
    def fields(line):
        return dict(item.split("=", 1) for item in line if "=" in item)

    @property
    def log(self):
        return self.host.log()

    def messages(self, operation=None):
        return [m for _, op, m in self.log if operation is None or op == operation]


class Host:
    """One installation of the library, the SDK and the probe in a folder."""

    def __init__(self, root, target, sdk="", sdk_place="app", library_place="app", scenario=None, cwd_place="cwd"):
        self.target = target
        self.root = pathlib.Path(root)
        self.app = self.root / "app"
        self.lib_dir = self.root / library_place
        self.cwd = self.root / cwd_place
        for d in (self.app, self.lib_dir, self.cwd):
            d.mkdir(parents=True, exist_ok=True)
        self.probe = self.app / ("brx_probe" + target.exe)
        shutil.copy2(target.bin("brx_probe" + target.exe), self.probe)
        shutil.copy2(target.bin(target.library), self.lib_dir / target.library)
        if sdk is not None:
            shutil.copy2(target.sim(sdk), self.root / sdk_place / target.sdk)
        self.env = {}
        self.enter_cwd = False
        if scenario is not None:
            self.set_scenario(scenario)

    def set_scenario(self, text):
        path = self.root / "scenario.txt"
        path.write_text(text)
        self.env[SCENARIO_VARIABLE] = self.target.path_arg(path)

    @property
    def library_path(self):
        return self.target.path_arg(self.lib_dir / self.target.library)

    def run(self, *commands, timeout=120, env=None):
        merged = dict(self.env)
        merged.update(env or {})
        args = [self.library_path] + [str(c) for c in commands]
        cwd = self.cwd
        if self.enter_cwd:
            # The probe enters the working directory itself before loading.
            args = ["--cwd", self.target.path_arg(self.cwd)] + args
            cwd = self.root
        completed = self.target.run(self.probe, args, cwd=cwd, env=merged, timeout=timeout)
        return Result(completed, self)

    def log_text(self):
        path = self.cwd / "LogFile_Dbg.txt"
        return path.read_bytes().decode("latin-1") if path.exists() else ""

    def log(self):
        return parse_log(self.log_text(), self.target.line_break)


@pytest.fixture
def make_host(tmp_path, target):
    counter = [0]

    def make(**kwargs):
        counter[0] += 1
        return Host(tmp_path / f"host{counter[0]}", target, **kwargs)

    return make
