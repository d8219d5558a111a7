#!/usr/bin/env bash
# Sets up the machine, builds what it installs and starts (the CLAP module, the standalone program and the
# fake service kelvara-fake; no tests), installs "Kelvara Padloom.clap" into ~/.clap and the standalone
# program "Kelvara Padloom" into ~/.local/bin of this run's HOME, and starts the standalone program (Ctrl-C
# or closing its window ends it). It configures build/release as scripts/test.sh does, so the tests reuse
# this build.
# When KELVARA_API is set and not empty, the program talks to the service it names. Otherwise the script
# starts the project's own service, kelvara-fake with its demo catalogue, on a free loopback port, points
# the program at it, and stops it when the program ends, however the program or the script ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
font_dir=$(./scripts/setup.sh | tail -n 1)
# The install folders are given on every run: the cache keeps the HOME of the first configure otherwise.
cmake -S . -B build/release -G Ninja -DPADLOOM_WERROR=ON -DPADLOOM_FONT_DIR="$font_dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_LINE_TABLES=ON \
  -DPADLOOM_CLAP_INSTALL_DIR="$HOME/.clap" -DPADLOOM_STANDALONE_INSTALL_DIR="$HOME/.local/bin" >/dev/null
cmake --build build/release --target padloom_clap_module padloom_standalone kelvara-fake
cmake --install build/release
program=("$HOME/.local/bin/Kelvara Padloom")
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY: starting Kelvara Padloom on a private virtual display (Xvfb); Ctrl-C ends it." >&2
  program=(./tests/support/run_with_xvfb.sh "${program[@]}")
fi

if [ -n "${KELVARA_API:-}" ]; then
  echo "Kelvara Padloom uses the Kelvara service at $KELVARA_API (KELVARA_API)." >&2
  exec "${program[@]}"
fi

work=$(mktemp -d)
service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_service EXIT
trap 'exit 130' INT TERM HUP
# A session of its own: Ctrl-C in the terminal reaches the program, which saves and ends first; the
# service goes after it.
setsid ./build/release/client/tests/kelvara-fake >"$work/address" 2>"$work/service.log" &
service_pid=$!
# It prints its address once it listens; the limit only catches a hang.
api=
deadline=$((SECONDS + 600))
while [ "$SECONDS" -lt "$deadline" ]; do
  api=$(sed -n 's/^KELVARA_API=//p' "$work/address")
  [ -n "$api" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$api" ]; then
  echo "The local Kelvara service (kelvara-fake) did not start:" >&2
  cat "$work/service.log" >&2
  exit 1
fi
echo "Kelvara Padloom uses the project's local Kelvara service at $api (kelvara-fake with its demo" \
  "catalogue; a sign-in is approved at once). It stops when the program ends; set KELVARA_API to use" \
  "another service." >&2
export KELVARA_API="$api"
# A proxy of the desktop must not stand between the program and a service on this machine.
export no_proxy="127.0.0.1${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}"

# The program runs as a child, so the service can be stopped after it; the script's signals are passed on.
"${program[@]}" &
program_pid=$!
trap 'kill -TERM "$program_pid" 2>/dev/null || true' INT TERM HUP
status=0
wait "$program_pid" || status=$?
while kill -0 "$program_pid" 2>/dev/null; do
  status=0
  wait "$program_pid" || status=$?
done
exit "$status"
