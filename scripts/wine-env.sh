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
  brx_wine_prefix || return 1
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
    stop) brx_wine_env "$2"; brx_wine_stop ;;
    *) echo "usage: $0 start|stop PREFIX [--persistent]" >&2; exit 2 ;;
  esac
fi
