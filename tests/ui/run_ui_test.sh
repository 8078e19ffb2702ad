#!/usr/bin/env bash
# Runs a win32 dialog test program under Wine on a private Xvfb display:
# starts the X server on a free display number, runs the program with DISPLAY
# set, takes a screenshot when the program says the dialog is open, and stops
# the X server (by its pid) afterwards.
#
#   run_ui_test.sh PROGRAM.exe ARTEFACT_DIR WINEPREFIX [ARGS...]
set -uo pipefail
program=$1
artefacts=$2
export WINEPREFIX=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
wine_run="$here/../../scripts/wine-run"
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

mkdir -p "$artefacts"
rm -f "$artefacts/dialog-open.flag" "$artefacts/screenshot.done" "$artefacts/dialog.png"

display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>"$artefacts/xvfb.log" &
xvfb_pid=$!
stop_xvfb() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -f "$display_file"
}
trap stop_xvfb EXIT

# Xvfb writes the display number it chose once it accepts connections.
for _ in $(seq 1 200); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; cat "$artefacts/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file" | tr -d '[:space:]')"

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
# A prefix of the test's own, made once; its server ends by itself after the
# last program, and we wait for that.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi

cd "$artefacts"
touch screenshot.wanted
"$wine_run" "$program" "$@" &
program_pid=$!
for _ in $(seq 1 600); do
  if [ -f dialog-open.flag ]; then
    import -display "$DISPLAY" -window root dialog.png 2>>"$artefacts/xvfb.log" || echo "screenshot failed" >&2
    touch screenshot.done
    break
  fi
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$program_pid"
rc=$?
rm -f screenshot.wanted dialog-open.flag screenshot.done
wineserver -w
[ -f dialog.png ] && echo "screenshot: $artefacts/dialog.png"
exit $rc
