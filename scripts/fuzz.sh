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
# fuzz-crashes/ (the log names the seed that found it). FUZZ_ONLY=<target>
# runs one target; FUZZ_KEEP=1 keeps the run's folder (logs, new inputs).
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

asan_options="halt_on_error=1:detect_leaks=1"
ubsan_options="halt_on_error=1:print_stacktrace=1:suppressions=ubsan.supp"
cpus=$(getconf _NPROCESSORS_ONLN)
mkdir -p fuzz-crashes

# Everything runs in a folder of copies: the targets, their inputs, the
# suppressions. The gate's folder is the same on every machine: the values a
# target compares include addresses (of the input, the stack, the heap), and
# libFuzzer mutates with them, so the same seed takes the same path only at the
# same addresses. Those move with address randomisation (off for the gate),
# with the environment's size (the stack starts below it: the gate gets none
# of the caller's), and with the program's own path and working folder.
if [[ -z $seconds ]]; then
  work=/tmp/polanvik-fuzz-gate
  # One gate at a time on a machine: they share that folder.
  exec 9>"$work.lock"
  flock 9
else
  work=$(mktemp -d)
fi
rm -rf "$work"
mkdir -p "$work/bin" "$work/scratch" "$work/crashes" "$work/home"
trap '[[ -n ${FUZZ_KEEP:-} ]] || rm -rf "$work"' EXIT
cp build-asan/tests/fuzz/fuzz_* "$work/bin/"
cp -r tests/fuzz/corpus tests/fuzz/regressions "$work/"
cp tests/sanitizers/ubsan.supp "$work/"

fixed=(env -i PATH=/usr/bin:/bin HOME="$work/home" "ASAN_OPTIONS=$asan_options" "UBSAN_OPTIONS=$ubsan_options")
if [[ -z $seconds ]]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed+=(setarch "$(uname -m)" -R)
  else
    echo "fuzz: cannot turn address randomisation off here; the gate's path may vary" >&2
  fi
fi

# fuzz <target>: runs one target in $work; its summary line goes to $work/<target>.sum.
fuzz() {
  local name=$1 result execs last cov budget seed
  local args=(-print_final_stats=1 -artifact_prefix="crashes/$name-")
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
  mkdir -p "$work/scratch/$name"
  local inputs=("scratch/$name" "corpus/$name")
  [[ -d $work/regressions/$name ]] && inputs+=("regressions/$name")
  local start=$SECONDS
  # The parsers run on secondary threads, which get 512 KiB of stack on macOS.
  if (cd "$work" && ulimit -s 512 && exec "${fixed[@]}" "bin/$name" "${args[@]}" "${inputs[@]}") \
    >"$work/$name.log" 2>&1; then
    result=ok
  else
    result=FAILED
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" || true)
  last=$(grep -E '^#[0-9]+' "$work/$name.log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov \1, features \2, corpus \3/p' <<<"$last")
  printf '%-22s %s: %s executions in %ss (%s), %s\n' "$name" "$result" "${execs:-?}" \
    "$((SECONDS - start))" "$budget" "${cov:-?}" >"$work/$name.sum"
}

# One target per processor at a time: each fuzzer is single-threaded.
names=()
for dir in tests/fuzz/corpus/${FUZZ_ONLY:-*}/; do
  names+=("$(basename "$dir")")
  fuzz "${names[-1]}" &
  while (($(jobs -rp | wc -l) >= cpus)); do wait -n || true; done
done
wait
status=0
for name in "${names[@]}"; do
  if [[ ! -s $work/$name.sum ]]; then
    printf '%-22s FAILED: no summary\n' "$name" >"$work/$name.sum"
  fi
  if grep -q ' FAILED: ' "$work/$name.sum"; then
    status=1
    tail -n 60 "$work/$name.log" 2>/dev/null || true
  fi
  cat "$work/$name.sum"
done
cp "$work"/crashes/* fuzz-crashes/ 2>/dev/null || true
rmdir fuzz-crashes 2>/dev/null || true
exit $status
