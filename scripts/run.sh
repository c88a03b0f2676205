#!/usr/bin/env bash
# Sets up, builds (Release) and runs polanvik; arguments go to the program (-port N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
# Everything the program uses (polanvik-uno where the LibreOffice SDK is), no tests.
CMAKE_ARGS="-DPOLANVIK_BUILD_TESTS=OFF ${CMAKE_ARGS:-}" scripts/build.sh >/dev/null
exec build/polanvik "$@"
