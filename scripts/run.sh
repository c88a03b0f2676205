#!/usr/bin/env bash
# Sets up, builds (Release) and runs polanvik; arguments go to the program (-port N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target polanvik >/dev/null
exec build/polanvik "$@"
