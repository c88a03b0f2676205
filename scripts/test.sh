#!/usr/bin/env bash
# The one test command: setup, build, unit tests, end-to-end suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
status=0
# Linux-only calls in src/ must sit in a Linux block that has a macOS branch.
{ scripts/lint-portability.py --self-test && scripts/lint-portability.py src; } || status=1
(cd build && ctest --output-on-failure -j"$(getconf _NPROCESSORS_ONLN)") || status=1
scripts/check-cocoa.sh || status=1
# End-to-end suites run one file at a time: several of them start stand-in
# processes named like presentation apps, which pgrep sees machine-wide.
POLANVIK_BIN="$PWD/build/polanvik" POLANVIK_BUILD_DIR="$PWD/build" \
  node --test --test-concurrency=1 tests/e2e/ || status=1
# Packages: the .deb built, linted, installed, run and purged (root only); the
# macOS bundle's Info.plist checked here too.
if [[ "$(uname -s)" == "Linux" ]]; then tests/package/deb_test.sh || status=1; fi
python3 tests/package/info_plist_test.py build || status=1
exit $status
