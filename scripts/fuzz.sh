#!/usr/bin/env bash
# Fuzzes every target in tests/fuzz for a bounded time each (FUZZ_SECONDS,
# default 30) and prints what it reached. Needs build-asan from
# scripts/sanitize.sh asan. New inputs go to a scratch corpus; an input that
# breaks a target is left in fuzz-crashes/: keep it in
# tests/fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/sanitizers/ubsan.supp"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p fuzz-crashes
cpus=$(getconf _NPROCESSORS_ONLN)

# fuzz <target>: runs one target; its summary line goes to $scratch/<target>.sum.
fuzz() {
  local name=$1 dir=tests/fuzz/corpus/$1/ result execs last cov
  local bin=build-asan/tests/fuzz/$name
  mkdir -p "$scratch/$name"
  local inputs=("$scratch/$name" "$dir")
  [[ -d tests/fuzz/regressions/$name ]] && inputs+=("tests/fuzz/regressions/$name")
  # The parsers run on secondary threads, which get 512 KiB of stack on macOS.
  if (ulimit -s 512 && exec "$bin" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="fuzz-crashes/$name-" "${inputs[@]}") >"$scratch/$name.log" 2>&1; then
    result=ok
  else
    result=FAILED
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name.log" || true)
  last=$(grep -E '^#[0-9]+' "$scratch/$name.log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov \1, features \2, corpus \3/p' <<<"$last")
  printf '%-22s %s: %s executions in %ss, %s\n' "$name" "$result" "${execs:-?}" "$seconds" "${cov:-?}" \
    >"$scratch/$name.sum"
}

# One target per processor at a time: each fuzzer is single-threaded.
names=()
for dir in tests/fuzz/corpus/*/; do
  names+=("$(basename "$dir")")
  fuzz "${names[-1]}" &
  while (($(jobs -rp | wc -l) >= cpus)); do wait -n || true; done
done
wait
status=0
for name in "${names[@]}"; do
  if [[ ! -s $scratch/$name.sum ]]; then
    printf '%-22s FAILED: no summary\n' "$name" >"$scratch/$name.sum"
  fi
  if grep -q ' FAILED: ' "$scratch/$name.sum"; then
    status=1
    tail -n 60 "$scratch/$name.log" 2>/dev/null || true
  fi
  cat "$scratch/$name.sum"
done
rmdir fuzz-crashes 2>/dev/null || true
exit $status
