#!/usr/bin/env bash
# Configures and builds into ./build (Release unless BUILD_TYPE says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache serves a rebuild in any checkout of the tree (a clean clone too): paths
# relative to the checkout, whatever folder it sits in.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
BUILD_DIR=${BUILD_DIR:-build}
# Homebrew's OpenSSL is keg-only: CMake finds it only when told where it is.
if [[ "$(uname -s)" == "Darwin" ]] && command -v brew >/dev/null; then
  CMAKE_ARGS="-DOPENSSL_ROOT_DIR=$(brew --prefix openssl@3) ${CMAKE_ARGS:-}"
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(getconf _NPROCESSORS_ONLN)" "$@"
