#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a GNOME keyring of its own, created and unlocked
# in a temporary folder, so that nothing touches the user's bus or keyring. The keyring daemon ends
# with the session bus. Usage: run_with_keyring.sh command [args...]
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dir in home data config cache state run; do mkdir -p "$work/$dir"; done
chmod 700 "$work/run"
# The test programs leave the session bus alone only when they see this.
export PADLOOM_PRIVATE_KEYRING=1
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
# No display: the keyring must never try to show an unlock prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# --unlock reads the new keyring's password on stdin; the daemon's output must not hold the caller's pipes.
dbus-run-session -- sh -c \
  'printf %s padloom-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 1; "$@"' \
  keyring "$@"
