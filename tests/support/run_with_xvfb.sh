#!/usr/bin/env bash
# Runs a command against a private Xvfb server (with GLX, drawn by Mesa) on a free display, then stops
# that server by its process id. Usage: run_with_xvfb.sh command [args...]
set -uo pipefail
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset +extension GLX 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
stop() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
export LIBGL_ALWAYS_SOFTWARE=1
"$@"
