#!/usr/bin/env bash
# Fuzzes every target in tests/fuzz. Needs build-asan from scripts/sanitize.sh asan.
#
#   scripts/fuzz.sh            the gate (scripts/test.sh runs it): each target replays
#                              its corpus and kept regressions, then runs a fixed number
#                              of executions from a fixed seed. The same tree gives the
#                              same run, so a red gate is the change's doing.
#   scripts/fuzz.sh SECONDS    exploring: SECONDS per target from a random seed, for
#                              developers; what it finds is mended and its input kept in
#                              tests/fuzz/regressions/<target>/, so the gate grows with it.
#
# New inputs go to a scratch corpus; an input that breaks a target is left in
# fuzz-crashes/ (the log names the seed that found it).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
if [[ -n $seconds && ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
# The gate's seed and executions per target (about 30 s each on a 2-core
# machine next to another target); a target not listed gets the default.
GATE_SEED=20261217
declare -A GATE_RUNS=(
  [fuzz_http_request]=750000
  [fuzz_overlay_reader]=330000
  [fuzz_phone_message]=300000
  [fuzz_update_manifest]=400000
)
GATE_RUNS_DEFAULT=300000

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/sanitizers/ubsan.supp"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p fuzz-crashes
cpus=$(getconf _NPROCESSORS_ONLN)

# fuzz <target>: runs one target; its summary line goes to $scratch/<target>.sum.
fuzz() {
  local name=$1 dir=tests/fuzz/corpus/$1/ result execs last cov budget seed
  local bin=build-asan/tests/fuzz/$name
  local args=(-print_final_stats=1 -artifact_prefix="fuzz-crashes/$name-")
  if [[ -n $seconds ]]; then
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    args+=(-max_total_time="$seconds" -seed="$seed")
    budget="${seconds}s, seed $seed"
  else
    seed=$GATE_SEED
    local runs=${GATE_RUNS[$name]:-$GATE_RUNS_DEFAULT}
    # -reload=0: nothing but this run adds to its corpus, and timing must not steer it.
    args+=(-runs="$runs" -seed="$seed" -reload=0)
    budget="$runs runs, seed $seed"
  fi
  mkdir -p "$scratch/$name"
  local inputs=("$scratch/$name" "$dir")
  [[ -d tests/fuzz/regressions/$name ]] && inputs+=("tests/fuzz/regressions/$name")
  local start=$SECONDS
  # The parsers run on secondary threads, which get 512 KiB of stack on macOS.
  if (ulimit -s 512 && exec "${fixed[@]}" "$bin" "${args[@]}" "${inputs[@]}") >"$scratch/$name.log" 2>&1; then
    result=ok
  else
    result=FAILED
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name.log" || true)
  last=$(grep -E '^#[0-9]+' "$scratch/$name.log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov \1, features \2, corpus \3/p' <<<"$last")
  printf '%-22s %s: %s executions in %ss (%s), %s\n' "$name" "$result" "${execs:-?}" \
    "$((SECONDS - start))" "$budget" "${cov:-?}" >"$scratch/$name.sum"
}

# The gate runs without address-space randomisation: libFuzzer files the
# values a target compares under the code's addresses, so with them moving the
# same seed takes another path.
fixed=()
if [[ -z $seconds ]]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed=(setarch "$(uname -m)" -R)
  else
    echo "fuzz: cannot turn address randomisation off here; the gate's path may vary" >&2
  fi
fi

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
