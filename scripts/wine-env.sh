# Wine set-up shared by every script that runs win32 programs. Source it:
#   . scripts/wine-env.sh
#   brx_wine_start PREFIX [--persistent]   environment, prefix, services
#   brx_wine_stop                          ends the server of $WINEPREFIX
# or run it: bash scripts/wine-env.sh start|stop PREFIX [--persistent]
#
# Why the services are started here: the first Wine process of a server
# session starts the prefix's services (services.exe, winedevice.exe,
# plugplay.exe, ...), and they inherit that process's standard streams. With
# a persistent server they live on, so whoever captures the first program's
# output through a pipe never sees its end. Starting them once from a program
# whose streams are all on /dev/null makes every later program safe to pipe.

# brx_ia32: whether this machine's kernel runs 32-bit x86 programs, which
# every win32 program under Wine needs (Wine's 32-bit side is one). Asked once
# per run: the answer goes into BRX_IA32 (present or absent; BRX_IA32_WHY
# says why when absent), exported, so child scripts and the tests reuse it.
# BRX_IA32=absent set by the caller forces "no" (to try that path on any
# machine), BRX_IA32=present forces "yes". Returns 0 when present, 1 when
# absent, 2 when it could not ask (then it has no answer: not a "no").
#
# The probe is a 96-byte static 32-bit program that only exits with 42: it
# needs no compiler and no Wine, so a failure can only mean that the kernel
# does not run it (no IA-32 compatibility: "Exec format error"). It is
# written into the build folder.
brx_ia32() {
  case "${BRX_IA32:-}" in
    present) return 0 ;;
    absent) export BRX_IA32_WHY=${BRX_IA32_WHY:-"BRX_IA32=absent was set"}; return 1 ;;
    "") ;;
    *) echo "wine-env: BRX_IA32 is '$BRX_IA32', not present or absent; asking the kernel" >&2 ;;
  esac
  local build probe rc why=""
  build=${BRX_BUILD_ROOT:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build"}
  probe="$build/ia32-probe"
  mkdir -p "$build" || return 2
  # ELF header (52 bytes), one loadable segment at 0x08048000 (32 bytes), then
  # mov eax,1; mov ebx,42; int 0x80 (exit(42) through the 32-bit system call).
  printf '%b' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe.$$" && chmod +x "$probe.$$" &&
    mv -f "$probe.$$" "$probe" || { echo "wine-env: could not write $probe" >&2; return 2; }
  # Through bash's exec: a file the kernel refuses is reported as such, not
  # handed to the shell as a script (as timeout's own execvp would).
  local err
  rc=0
  err=$(timeout 10 bash -c 'exec "$0"' "$probe" 2>&1 </dev/null >/dev/null) || rc=$?
  err=${err%%$'\n'*}
  case $rc in
    42) ;;
    124) why="a 32-bit test program did not finish within 10 s" ;;
    126) why="the kernel refuses a 32-bit x86 program: ${err##*: }" ;;
    *) why="a 32-bit x86 test program failed (exit status $rc, not 42)" ;;
  esac
  # A 32-bit ELF handed to an emulator (binfmt_misc, e.g. qemu-i386) exits
  # the same way, but Wine under emulation is far too slow and unstable to
  # run anything on: count it as absent.
  if [ -z "$why" ]; then
    local f
    for f in /proc/sys/fs/binfmt_misc/*; do
      [ -f "$f" ] && grep -qx enabled "$f" 2>/dev/null || continue
      # ELF magic, class 32, then e_machine 3 (i386) at byte 18.
      if grep -qE '^magic 7f454c4601.{26}0300' "$f" 2>/dev/null; then
        why="32-bit x86 programs run here only through an emulator ($(basename "$f") in binfmt_misc)"
        break
      fi
    done
    [ "$(cat /proc/sys/fs/binfmt_misc/status 2>/dev/null || echo enabled)" = enabled ] || why=""
  fi
  if [ -z "$why" ]; then
    export BRX_IA32=present
    return 0
  fi
  export BRX_IA32=absent BRX_IA32_WHY="$why"
  return 1
}

# brx_ia32_refuse WHAT: the plain reason why WHAT cannot be done, on stderr.
brx_ia32_refuse() {
  echo "wine-env: not starting $1: this machine's kernel runs no 32-bit code" \
    "($BRX_IA32_WHY), and Wine needs it for our 32-bit Windows programs" >&2
}

# brx_wine_env PREFIX: the environment every Wine run of ours uses.
brx_wine_env() {
  export WINEPREFIX="$1"
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko install dialogs when a prefix is created.
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
}

# brx_wine_prefix: creates $WINEPREFIX once (about 20 s) and waits until the
# server of that first start has ended, so nothing of it holds our streams.
# A prefix whose creation was cut short (registry there, system files not)
# is completed the same way.
brx_wine_prefix_ready() {
  [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]
}
brx_wine_prefix() {
  local rc=0
  brx_ia32 || rc=$?
  [ "$rc" -ne 1 ] || { brx_ia32_refuse "the Wine prefix $WINEPREFIX"; return 3; }
  [ "$rc" -eq 0 ] || return 1
  brx_wine_prefix_ready && return 0
  mkdir -p "$WINEPREFIX"
  DISPLAY= wineboot --init </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  brx_wine_prefix_ready || { echo "wine-env: could not create the Wine prefix $WINEPREFIX" >&2; return 1; }
}

# brx_wine_boot: starts the services of $WINEPREFIX's server (starting a
# server with the usual short linger if none runs) with their streams on
# /dev/null. Harmless when they run already.
brx_wine_boot() {
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# brx_wine_start PREFIX [--persistent]: environment, prefix and services. With
# --persistent the server stays up until brx_wine_stop (test runs: no cold
# start per program), and BRX_WINE_READY (prefixes, separated by ':') tells
# scripts/wine-run that this prefix needs no further start-up.
brx_wine_start() {
  brx_wine_env "$1"
  brx_wine_prefix || return $?
  if [ "${2:-}" = "--persistent" ]; then
    wineserver -p </dev/null >/dev/null 2>&1 || true  # 2 when one runs already
    brx_wine_boot
    brx_wine_ready || export BRX_WINE_READY="${BRX_WINE_READY:+$BRX_WINE_READY:}$WINEPREFIX"
  else
    brx_wine_boot
  fi
}

# brx_wine_ready: whether $WINEPREFIX's persistent server and services were
# started by brx_wine_start in this environment.
brx_wine_ready() {
  case ":${BRX_WINE_READY:-}:" in *":$WINEPREFIX:"*) return 0 ;; esac
  return 1
}

brx_wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  local ready=() kept=() p
  IFS=: read -ra ready <<<"${BRX_WINE_READY:-}"
  for p in "${ready[@]}"; do [ "$p" = "$WINEPREFIX" ] || kept+=("$p"); done
  BRX_WINE_READY=$(IFS=:; echo "${kept[*]}")
  export BRX_WINE_READY
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    start) brx_wine_start "$2" "${3:-}" ;;
    ia32)
      rc=0; brx_ia32 || rc=$?
      case $rc in 0) echo present ;; 1) echo "absent: $BRX_IA32_WHY"; exit 1 ;; *) exit 2 ;; esac ;;
    stop) brx_wine_env "$2"; brx_wine_stop ;;
    *) echo "usage: $0 start|stop PREFIX [--persistent] | ia32" >&2; exit 2 ;;
  esac
fi
