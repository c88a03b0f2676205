#!/usr/bin/env bash
# Builds and tests under the sanitizers, in build trees of their own:
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan,
#                              clang; the fuzz targets share this tree): every unit test and
#                              the end-to-end suites of the phone link, the relay, the overlay
#                              and the access check, against the sanitized program.
#   scripts/sanitize.sh tsan   ThreadSanitizer (build-tsan): the unit tests of the threaded
#                              subsystems.
# Any report fails the run. Suppressions live in tests/sanitizers/, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache serves a rebuild in any checkout of the tree (a clean clone too): paths
# relative to the checkout, whatever folder it sits in.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
kind=${1:?usage: scripts/sanitize.sh asan|tsan}
jobs=$(getconf _NPROCESSORS_ONLN)
# ctest runs twice as many tests as processors: most of them mostly wait.
supp=$PWD/tests/sanitizers
# End-to-end suites run under ASan: file name prefixes in tests/e2e/.
ASAN_E2E=(server_ws relay_ overlay_ api_safety)
# Unit test executables run under TSan: name prefixes.
TSAN_UNITS='server_|cloudrelay_|overlay_|platform_|app_'

configure() {  # configure <dir> <sanitizers> [cmake args...]
  local dir=$1 san=$2
  shift 2
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    -DPOLANVIK_SANITIZE="$san" "$@" >/dev/null
}

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

case $kind in
asan)
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
  configure build-asan address,undefined -DPOLANVIK_FUZZ=ON
  cmake --build build-asan -j"$jobs"
  status=0
  (cd build-asan && ctest --output-on-failure -j$((jobs * 2))) || status=1

  # The program's reports go to files: a suite may see only a closed socket.
  reports=$(mktemp -d)
  files=()
  # Not the soak suites: they measure the release build's memory and threads,
  # which ASan's allocator, quarantine and slower clock change by design.
  for prefix in "${ASAN_E2E[@]}"; do
    for f in tests/e2e/"$prefix"*.test.mjs; do
      [[ -e $f && $f != *_soak.test.mjs ]] && files+=("$f")
    done
  done
  # verify_asan_link_order: one suite preloads a shim ahead of the runtime.
  ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0:log_path=$reports/asan" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  POLANVIK_BIN="$PWD/build-asan/polanvik" POLANVIK_BUILD_DIR="$PWD/build-asan" \
    scripts/e2e-lock.sh node --test --test-concurrency=1 "${files[@]}" || status=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports from the end-to-end suites:"
    cat "$reports"/*
    status=1
  fi
  rm -rf "$reports"
  exit $status
  ;;
tsan)
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  configure build-tsan thread
  targets=$(cmake --build build-tsan --target help | sed -n 's/^\.\.\. //p' | grep -E "^($TSAN_UNITS).*_test$")
  # shellcheck disable=SC2086
  cmake --build build-tsan -j"$jobs" --target $targets
  cd build-tsan && ctest --output-on-failure -j$((jobs * 2)) -L "^($TSAN_UNITS)"
  ;;
*)
  echo "usage: scripts/sanitize.sh asan|tsan" >&2
  exit 2
  ;;
esac
