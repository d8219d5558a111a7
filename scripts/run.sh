#!/usr/bin/env bash
# Sets up the machine, builds, installs "Kelvara Padloom.clap" into ~/.clap and the standalone program
# "Kelvara Padloom" into ~/.local/bin, and starts the standalone program (Ctrl-C or closing its window
# ends it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
font_dir=$(./scripts/setup.sh | tail -n 1)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_FONT_DIR="$font_dir" >/dev/null
cmake --build build/release
cmake --install build/release
program="$HOME/.local/bin/Kelvara Padloom"
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY: starting Kelvara Padloom on a private virtual display (Xvfb); Ctrl-C ends it." >&2
  exec ./tests/support/run_with_xvfb.sh "$program"
fi
exec "$program"
