#!/usr/bin/env bash
# Sets up the machine, builds the plug-in, installs "Kelvara Padloom.clap" into ~/.clap and runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
font_dir=$(./scripts/setup.sh | tail -n 1)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_FONT_DIR="$font_dir" >/dev/null
cmake --build build/release
cmake --install build/release
exec build/release/tests/support/padloom_host_info "$HOME/.clap/Kelvara Padloom.clap"
