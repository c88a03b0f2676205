#!/usr/bin/env bash
# The one test command: setup, build, lint, unit tests, end-to-end suites, then
# the sanitizer builds and the fuzzers. Every step runs even when one before it
# failed; the summary at the end says how long each took.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(getconf _NPROCESSORS_ONLN)
status=0
summary=()

# CPU seconds used so far by the commands this script ran, into $cpu. (`times`
# must run in this shell: in a pipe or $(...) it would see a fresh subshell.)
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu_now() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { split($1 " " $2, t, /[ms ]+/); print int(t[1] * 60 + t[2] + t[3] * 60 + t[4]) }' "$times_file")
}

# step <name> <command...>: one part of the test, timed (wall clock and CPU);
# a failure is recorded.
step() {
  local name=$1 start=$SECONDS cpu0 rc=0
  shift
  cpu_now
  cpu0=$cpu
  echo "==> $name"
  "$@" || rc=$?
  cpu_now
  summary+=("$(printf '%-34s %5ds wall %6ds CPU  %s' "$name" $((SECONDS - start)) $((cpu - cpu0)) \
    "$( ((rc == 0)) && echo ok || echo FAILED)")")
  ((rc == 0)) || status=1
}

# Twice as many tests as processors: most of them wait (on timers, children,
# sockets) far more than they compute.
unit_tests() { (cd build && ctest --output-on-failure -j$((jobs * 2))); }
# End-to-end suites run one file at a time: several of them start stand-in
# processes named like presentation apps, which pgrep sees machine-wide.
# Other checkouts on one machine take the same lock (scripts/e2e-lock.sh).
e2e_tests() {
  POLANVIK_BIN="$PWD/build/polanvik" POLANVIK_BUILD_DIR="$PWD/build" \
    scripts/e2e-lock.sh node --test --test-concurrency=1 tests/e2e/
}
# Linux-only calls in src/ must sit in a Linux block that has a macOS branch.
portability_lint() { scripts/lint-portability.py --self-test && scripts/lint-portability.py src; }
# Packages: the .deb built, linted, installed, run and purged (root only); the
# macOS bundle's Info.plist checked here too.
package_tests() {
  local rc=0
  if [[ "$(uname -s)" == "Linux" ]]; then tests/package/deb_test.sh || rc=1; fi
  python3 tests/package/info_plist_test.py build || rc=1
  return $rc
}

# The tests are asked for by name: a tree configured by scripts/run.sh has them off.
step "build" env CMAKE_ARGS="-DPOLANVIK_BUILD_TESTS=ON ${CMAKE_ARGS:-}" scripts/build.sh
step "portability lint" portability_lint
step "unit tests" unit_tests
step "Cocoa overlay syntax check" scripts/check-cocoa.sh
step "end-to-end suites" e2e_tests
step "package tests" package_tests
step "ASan+UBSan build, tests, e2e" scripts/sanitize.sh asan
step "fuzzing" scripts/fuzz.sh
step "TSan build and tests" scripts/sanitize.sh tsan

cpu_now
echo
printf '%s\n' "${summary[@]}"
printf '%-34s %5ds wall %6ds CPU\n' "total" "$SECONDS" "$cpu"
exit $status
