#!/usr/bin/env bash
# Runs a command against a private Xvfb server (with GLX, drawn by Mesa) on a free display, then stops
# that server by its process id. Usage: run_with_xvfb.sh command [args...]
set -uo pipefail
work=$(mktemp -d)
# A session of its own: an interrupt for the command (Ctrl-C) must not end the server under it.
setsid Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset +extension GLX 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
stop() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT
for _ in $(seq 1 1200); do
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
# The command runs as a child so that an interrupt or termination reaches it before the server goes.
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM
status=0
wait "$child" || status=$?
while kill -0 "$child" 2>/dev/null; do
  status=0
  wait "$child" || status=$?
done
exit "$status"
