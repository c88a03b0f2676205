#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: it
# does nothing (and prints nothing) when all is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libqrencode-dev libpng-dev
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # sanitizer builds and fuzzing (llvm: llvm-symbolizer for readable reports)
  clang libclang-rt-14-dev llvm
  # test equipment
  openssl curl procps xdg-utils zbar-tools xvfb x11-utils x11-apps x11-xserver-utils imagemagick python3
  xdotool xcompmgr fonts-wqy-zenhei iproute2 faketime
  # LibreOffice Impress through UNO: the SDK builds polanvik-uno; the office,
  # python3-uno and a window manager for its end-to-end tests
  libreoffice-impress libreoffice-dev python3-uno openbox
  # the Wayland overlay program (layer shell), and headless sway with grim, a
  # keymap reader and the protocol files for its end-to-end tests
  libwayland-dev wayland-protocols libxkbcommon-dev sway grim
  # the Cocoa overlay program's syntax check
  clang libgnustep-gui-dev
  # benchmarks
  wrk nginx
  # packages: icons from the SVG logo, and the checks of the .deb
  librsvg2-bin lintian desktop-file-utils man-db
  chromium nodejs npm
)

# Formula names as brew lists them (pkg-config is now pkgconf). No curl: the
# formula is keg-only, and the system's libcurl is the one CMake finds.
BREW_PACKAGES=(cmake pkgconf boost openssl@3 nlohmann-json spdlog fmt qrencode libpng googletest google-benchmark zbar node librsvg)

if [[ "$(uname -s)" == "Darwin" ]]; then
  missing=()
  for p in "${BREW_PACKAGES[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
  ((${#missing[@]} == 0)) || brew install -q "${missing[@]}"
else
  missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    [[ "$p" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # A node from elsewhere on PATH is as good as Debian's.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
    read -r -a missing <<<"${missing[*]}"
  fi
  if ((${#missing[@]} > 0)); then
    SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq >/dev/null
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# JavaScript test peers (ws, playwright-core), pinned by package-lock.json.
if [[ -f package-lock.json ]] && ! npm ls --silent >/dev/null 2>&1; then
  npm ci --silent --no-audit --no-fund >/dev/null
fi
