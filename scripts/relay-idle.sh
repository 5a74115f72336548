#!/usr/bin/env bash
# What an idle relay costs: stationhub linked to four simulated video servers
# (no channel enabled, so no streams) and no clients. Prints its CPU time and
# its wake-ups (context switches of all its threads) per second over a window
# of SECONDS (default 10), after the links are up and a few seconds of quiet.
#
#   scripts/relay-idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

build=${1:-build}
seconds=${2:-10}
bin=$build/bin
for p in stationhub vidara-sim; do
  [[ -x $bin/$p ]] || { echo "relay-idle: $bin/$p is missing; build it first" >&2; exit 2; }
done

dir=$(mktemp -d)
prefix=127.1.9
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

{
  for s in 0 1 2 3; do printf '%s.%d\n1 2 3 0 1 0 0 0 0\n' "$prefix" $((2 + s)); done
  for s in $(seq 4 15); do printf '0.0.0.0\n0 2 3 0 0 0 0 0 0\n'; done
  printf '\n'
} >"$dir/Stationhub.cfg"

"$bin/vidara-sim" --bind $prefix.2 --bind $prefix.3 --bind $prefix.4 --bind $prefix.5 \
  >"$dir/sim.out" 2>&1 &
pids+=($!)
local_base=$((43000 + (RANDOM % 500) * 8))
"$bin/stationhub" --headless --config "$dir/Stationhub.cfg" --log "$dir/Stationhub.log" \
  --bind $prefix.1 --local-port $local_base >"$dir/stationhub.out" 2>&1 &
relay=$!
pids+=($relay)

for _ in $(seq 150); do
  n=$(grep -c -e '-Link to Station [0-3]' "$dir/Stationhub.log" 2>/dev/null || true)
  [[ ${n:-0} -ge 4 ]] && break
  sleep 0.1
done
if [[ $(grep -c -e '-Link to Station [0-3]' "$dir/Stationhub.log" 2>/dev/null || echo 0) -lt 4 ]]; then
  echo "relay-idle: the four stations did not link" >&2
  cat "$dir/Stationhub.log" "$dir/stationhub.out" >&2 || true
  exit 1
fi
sleep 3

# CPU time of every thread in nanoseconds (the scheduler's own figure, finer
# than the clock ticks of /proc/PID/stat) and their context switches.
cpu_ns() { cat /proc/$relay/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }
switches() {
  cat /proc/$relay/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'
}
# The same two figures for each thread: "tid name cpu_ns switches".
per_thread() {
  for t in /proc/$relay/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm" 2>/dev/null)" \
      "$(awk '{print $1}' "$t/schedstat" 2>/dev/null)" \
      "$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "$t/status" 2>/dev/null)"
  done
}
per_thread >"$dir/threads0"
cpu0=$(cpu_ns)
sw0=$(switches)
sleep "$seconds"
cpu1=$(cpu_ns)
sw1=$(switches)
per_thread >"$dir/threads1"
threads=$(ls /proc/$relay/task | wc -l)
awk -v c=$((cpu1 - cpu0)) -v w=$((sw1 - sw0)) -v s="$seconds" -v t="$threads" 'BEGIN {
  printf "idle relay, 4 stations linked, no clients, %d threads, %d s:\n", t, s
  printf "  cpu_ms_per_s %.2f\n  wakeups_per_s %.1f\n", c / 1e6 / s, w / s
}'
# Threads that woke during the window, busiest first (tid order tells the
# program's threads apart: they start in a fixed order).
echo "  per thread (tid name wakeups_per_s cpu_ms_per_s):"
awk -v s="$seconds" 'NR == FNR {c[$1] = $3; w[$1] = $4; next}
  ($1 in w) && $4 > w[$1] {printf "    %s %s %.1f %.3f\n", $1, $2, ($4 - w[$1]) / s, ($3 - c[$1]) / 1e6 / s}' \
  "$dir/threads0" "$dir/threads1" | sort -k3,3nr -k1,1n
