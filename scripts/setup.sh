#!/usr/bin/env bash
# Installs what is missing, and does nothing (printing nothing) when all is
# already there.
#   scripts/setup.sh        everything the build, the tests and the benchmarks need
#   scripts/setup.sh --run  only what building and running the program needs
set -euo pipefail
cd "$(dirname "$0")/.."
only_run=0
[[ "${1:-}" == "--run" ]] && only_run=1

# Building and running: the compiler, the libraries, xdg-open for the page.
RUN_PACKAGES=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libqrencode-dev libpng-dev
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev
  # the Wayland overlay program (layer shell) and the virtual keyboard's keymap
  libwayland-dev wayland-protocols libxkbcommon-dev
  # keys through the desktop portal on GNOME and KDE (sd-bus)
  libsystemd-dev
  xdg-utils
)
# The LibreOffice SDK builds polanvik-uno, which drives Impress through UNO:
# worth its size only where LibreOffice is (or is asked for, POLANVIK_LIBREOFFICE=1).
if [[ -x /usr/lib/libreoffice/program/soffice.bin || "${POLANVIK_LIBREOFFICE:-}" == 1 ]]; then
  RUN_PACKAGES+=(libreoffice-dev)
fi

# Testing, fuzzing, benchmarking and packaging, on top of the above.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # sanitizer builds and fuzzing (llvm: llvm-symbolizer for readable reports)
  clang libclang-rt-14-dev llvm
  # test equipment
  openssl curl procps zbar-tools xvfb x11-utils x11-apps x11-xserver-utils imagemagick python3
  xdotool xcompmgr fonts-wqy-zenhei iproute2 faketime
  # LibreOffice Impress through UNO: the SDK builds polanvik-uno; the office,
  # python3-uno and a window manager for its end-to-end tests
  libreoffice-impress libreoffice-dev python3-uno openbox
  # headless sway with grim for the Wayland suites
  sway grim
  # a private session bus and the stand-in desktop portal on it
  dbus-daemon python3-dbus python3-gi
  # GNOME's compositor headless with XWayland, pictures through its screen cast
  mutter xwayland pipewire pipewire-bin wireplumber
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  # the Cocoa overlay program's syntax check
  libgnustep-gui-dev
  # benchmarks
  wrk nginx
  # packages: icons from the SVG logo, and the checks of the .deb
  librsvg2-bin lintian desktop-file-utils man-db
  chromium nodejs npm
)

# Formula names as brew lists them (pkg-config is now pkgconf). No curl: the
# formula is keg-only, and the system's libcurl is the one CMake finds.
BREW_RUN_PACKAGES=(cmake pkgconf boost openssl@3 nlohmann-json spdlog fmt qrencode libpng)
BREW_TEST_PACKAGES=(googletest google-benchmark zbar node librsvg)

if [[ "$(uname -s)" == "Darwin" ]]; then
  wanted=("${BREW_RUN_PACKAGES[@]}")
  ((only_run)) || wanted+=("${BREW_TEST_PACKAGES[@]}")
  missing=()
  for p in "${wanted[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
  ((${#missing[@]} == 0)) || brew install -q "${missing[@]}"
else
  wanted=("${RUN_PACKAGES[@]}")
  ((only_run)) || wanted+=("${TEST_PACKAGES[@]}")
  missing=()
  for p in "${wanted[@]}"; do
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
if ((!only_run)) && [[ -f package-lock.json ]] && ! npm ls --silent >/dev/null 2>&1; then
  npm ci --silent --no-audit --no-fund >/dev/null
fi
