#!/usr/bin/env bash
# Sets up the machine, builds what it installs and starts (the CLAP module, the standalone program and the
# fake service kelvara-fake; no tests), installs "Kelvara Padloom.clap" into ~/.clap and the standalone
# program "Kelvara Padloom" into ~/.local/bin, and starts the standalone program (Ctrl-C or closing its
# window ends it). It configures build/release as scripts/test.sh does, so the tests reuse this build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
font_dir=$(./scripts/setup.sh | tail -n 1)
cmake -S . -B build/release -G Ninja -DPADLOOM_WERROR=ON -DPADLOOM_FONT_DIR="$font_dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_LINE_TABLES=ON >/dev/null
cmake --build build/release --target padloom_clap_module padloom_standalone kelvara-fake
cmake --install build/release
program="$HOME/.local/bin/Kelvara Padloom"
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY: starting Kelvara Padloom on a private virtual display (Xvfb); Ctrl-C ends it." >&2
  exec ./tests/support/run_with_xvfb.sh "$program"
fi
exec "$program"
