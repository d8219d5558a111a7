#!/usr/bin/env bash
# Installs everything the build, the tests and the programs need on Debian 12 (run as root), and fetches
# the fonts.
# Idempotent: quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config xxd git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsndfile1-dev libmpg123-dev libvorbis-dev libstb-dev libimgui-dev
  libcurl4-openssl-dev libsecret-1-dev libutf8proc-dev libcpp-httplib-dev libssl-dev
  librtaudio-dev librtmidi-dev libjack-jackd2-dev libx11-dev libgl-dev libglx-dev libxres-dev libxtst-dev
  xvfb xdotool libgl1-mesa-dri gnome-keyring dbus dbus-daemon dbus-x11 jackd2 xdg-utils
  ccache ca-certificates openssl clang lld libclang-rt-14-dev locales soundstretch sox libsox-fmt-mp3
  zenity
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, so tests can show that value texts do not follow the host's locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# Fonts: three TTFs of IBM Plex Sans Condensed 1.3.1, kept in a cache outside the source tree.
font_dir="${PADLOOM_FONT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvara-padloom/fonts}"
fonts=(IBMPlexSansCondensed-Regular.ttf IBMPlexSansCondensed-Medium.ttf IBMPlexSansCondensed-SemiBold.ttf)
have_all=1
for f in "${fonts[@]}"; do [ -s "$font_dir/$f" ] || have_all=0; done
if [ $have_all -eq 0 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent @ibm/plex@1.3.1 >/dev/null)
  mkdir -p "$font_dir"
  for f in "${fonts[@]}"; do
    tar -xzf "$work"/ibm-plex-1.3.1.tgz -C "$work" "package/IBM-Plex-Sans-Condensed/fonts/complete/ttf/$f"
    cp "$work/package/IBM-Plex-Sans-Condensed/fonts/complete/ttf/$f" "$font_dir/$f"
  done
fi
echo "$font_dir"
