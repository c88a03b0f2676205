#!/usr/bin/env bash
# Builds Release and the packages users install, and prints their paths:
# build/polanvik_<version>_<arch>.deb and, where the LibreOffice SDK is,
# build/polanvik-libreoffice_<version>_<arch>.deb on Debian;
# build/Polanvik-<version>.dmg (holding 珀岚.app) on macOS.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
command -v rsvg-convert >/dev/null || { echo "package.sh: rsvg-convert is missing (scripts/setup.sh installs it)" >&2; exit 1; }
targets=(polanvik polanvik_icons)
[[ "$(uname -s)" == "Darwin" ]] && targets+=(polanvik-overlay) || targets+=(polanvik-overlay polanvik_docs)
BUILD_TYPE=Release scripts/build.sh --target "${targets[@]}" >/dev/null
# The UNO helper (its own package, polanvik-libreoffice) where the LibreOffice SDK is.
if grep -q ' polanvik-uno$' <<<"$(cmake --build "$BUILD_DIR" --target help)"; then
  cmake --build "$BUILD_DIR" --target polanvik-uno >/dev/null
fi
log="$BUILD_DIR/cpack.log"
(cd "$BUILD_DIR" && cpack --config CPackConfig.cmake) >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
# The packages' paths, as cpack names them.
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log"
