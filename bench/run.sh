#!/usr/bin/env bash
# Every benchmark in one go, each beside its peer measured in the same run,
# and one table of the figures at the end. Builds the benchmark targets in a
# Release tree first (BUILD_DIR, build-bench by default). Never fails on speed.
#
#   bench/run.sh            # QUICK=1 for fewer rounds
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
quick=${QUICK:-0}

# The peers the benchmarks run against (nginx, wrk, LibreOffice, the ws package).
scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target polanvik server_bench presenter_bench core_laser_bench \
  update_download_bench startup_bench stage_cache_bench >/dev/null
# Only where the LibreOffice SDK is; the Impress figures are missing otherwise.
cmake --build "$build" -j2 --target polanvik-uno >/dev/null 2>&1 || true

out=$(mktemp /tmp/polanvik-bench-XXXXXX)
trap 'rm -f "$out"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
# Runs one benchmark, shows its own report, and keeps its FIGURE lines with
# the load average at its end.
run() {
  local name=$1 log
  shift
  log=$(mktemp /tmp/polanvik-bench-one-XXXXXX)
  echo "=== $name (load $(load))"
  "$@" 2>&1 | tee "$log" || echo "=== $name failed; its figures are missing from the table"
  awk -v load="$(load)" '$1 == "FIGURE" { print $2, $3, load }' "$log" >>"$out"
  rm -f "$log"
}

if ((quick)); then rounds=(2000 200 15 20 50 5); else rounds=(10000 1000 40 30 200 20); fi
run "phone link" "$build/bench/server_bench" "${rounds[0]}" "${rounds[1]}"
run "laser" "$build/bench/core_laser_bench"
run "presenter" "$build/bench/presenter_bench" "${rounds[2]}"
run "slides" env POLANVIK_BIN="$build/polanvik" node bench/core_slides_bench.mjs --rounds "${rounds[3]}" --idle 30
run "download" "$build/bench/update_download_bench" "${rounds[4]}"
run "start-up and idle" "$build/bench/startup_bench" --runs "${rounds[5]}"
run "/api/status" env POLANVIK_BIN="$build/polanvik" bash bench/api_status_bench.sh
# Where headless sway and grim are (scripts/setup.sh installs them).
if command -v sway >/dev/null; then
  run "Wayland laser" env POLANVIK_BUILD_DIR="$build" node bench/wayland_overlay_bench.mjs --moves $((quick ? 500 : 2000))
fi
run "stage picture cache" "$build/bench/stage_cache_bench"
# A real office under Xvfb: under the end-to-end lock, like the tests that start one.
run "LibreOffice Impress" env POLANVIK_BIN="$build/polanvik" scripts/e2e-lock.sh node bench/uno_impress_bench.mjs \
  --rounds "${rounds[4]}" --changes "${rounds[5]}"
run "stage view pictures" env POLANVIK_BIN="$build/polanvik" scripts/e2e-lock.sh node bench/stage_bench.mjs \
  --changes "${rounds[3]}" --pings "${rounds[4]}"

# figure | this program | peer | ratio (a difference where the goal is one) | goal |
# load average (1, 5, 15 min) when the figure was taken
python3 - "$out" <<'PY'
import sys
fig, load = {}, {}
for line in open(sys.argv[1]):
    key, value, *l = line.split()
    fig[key], load[key] = float(value), " ".join(l)

def row(name, ours, peer, goal, unit, ratio=None):
    if ours not in fig:
        print(f"| {name} | not measured | | | {goal} | |")
        return
    o = fig[ours]
    p = fig.get(peer) if peer else None
    r = ratio(o, p) if ratio and p else (o / p if p else None)
    print(f"| {name} | {o:g} {unit} | {'' if p is None else f'{p:g} {unit}'} | "
          f"{'' if r is None else f'{r:.2f}'} | {goal} | {load[ours]} |")

print("| figure | this program | peer (same run) | ratio | goal | load |")
print("|---|---|---|---|---|---|")
row("LAN ping→pong p99", "ping_p99_us", "echo_p99_us", "≤ 1.5 × Beast echo", "µs")
row("LAN slide_cmd→short update p99", "slide_p99_us", "echo_p99_us", "≤ 1.5 × Beast echo", "µs")
row("laser move → overlay line p99", "laser_p99_us", None, "< 1000 µs", "µs")
row("presenter call (median)", "presenter_call_ms", "presenter_spawn_ms",
    "< 1 ms over raw posix_spawn", "ms", ratio=lambda o, p: o - p)
row("download rate", "download_mibs", "curl_mibs", "≥ 0.9 × curl", "MiB/s")
row("download peak RSS (big vs 1/10 size)", "download_rss_big_kib", "download_rss_small_kib",
    "flat", "KiB")
row("start → first answer (median)", "first_answer_ms", None, "< 50 ms", "ms")
row("idle PSS (demo mode)", "idle_pss_mb", None, "< 10 MB", "MB")
row("idle CPU, process", "idle_cpu_pct", None, "< 0.2 %", "%")
row("idle CPU, its children", "idle_children_cpu_pct", None, "(reported)", "%")
row("tap → full update (median)", "tap_full_median_ms", "emulator_cmd_read_ms",
    "≤ 1.5 × emulator: command + one read", "ms")
row("tap → full update (worst)", "tap_full_max_ms", "emulator_cmd_read_ms",
    "≤ 2.5 × emulator: command + one read", "ms")
row("computer change → phone (median)", "desk_change_median_ms", "emulator_read_ms",
    "(reported)", "ms")
row("computer change → phone (worst)", "desk_change_max_ms", "emulator_read_ms",
    "≤ 500 ms + one read", "ms", ratio=lambda o, p: o - p)
row("CPU per minute, deck open", "deck_cpu_ms_per_min", None, "(reported)", "ms")
row("CPU per minute, application gone", "quit_cpu_ms_per_min", None, "(reported)", "ms")
row("/api/status rate", "status_rps", "nginx_rps", "(reported)", "req/s")
row("Impress: phone next → show moved (median)", "uno_next_p50_ms", None, "(reported)", "ms")
row("Impress: phone next → show moved (p99)", "uno_next_p99_ms", None, "< 50 ms", "ms")
row("Impress: computer change → full update (median)", "uno_push_p50_ms", None, "(reported)", "ms")
row("Impress: computer change → full update (worst)", "uno_push_worst_ms", None, "< 100 ms", "ms")
row("Impress: Start of a 100-slide deck (median)", "uno_start_p50_ms", None, "< 300 ms", "ms")
row("Impress: helper cold start + Start (median)", "uno_start_cold_p50_ms", None, "(reported)", "ms")
PY
echo "load average at end: $(load); $(nproc) cores"
