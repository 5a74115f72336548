#!/usr/bin/env bash
# What an idle relay costs: stationhub linked to four simulated video servers
# (no channel enabled, so no streams) and no clients. Prints its CPU time and
# its wake-ups (context switches of all its threads) per second over a window
# of SECONDS (default 10), after the links are up and a few seconds of quiet.
#
#   scripts/relay-idle.sh [BUILD_DIR] [SECONDS]
#
# It runs in a private network namespace of its own (unshare -n, as root or
# where user namespaces allow it), so that nothing else on the machine holding
# the relay's ports (25500 and up) or receiving on them is in the way.
set -euo pipefail

if [[ -z ${RELAY_IDLE_NAMESPACE:-} ]] && command -v unshare >/dev/null; then
  for private in "unshare -n" "unshare -rn"; do
    if $private true 2>/dev/null; then
      exec env RELAY_IDLE_NAMESPACE=1 $private sh -c 'ip link set lo up && exec "$0" "$@"' \
        "$0" "$@"
    fi
  done
  echo "relay-idle: no private network namespace; the relay's ports must be free here" >&2
fi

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

# Stations linked so far: a number whether or not the log exists yet (grep -c
# prints 0 and fails when nothing matches, and prints nothing when the file is missing).
links() {
  local n
  n=$(grep -c -e '-Link to Station [0-3]' "$dir/Stationhub.log" 2>/dev/null) || true
  echo "${n:-0}"
}
for _ in $(seq 150); do
  (($(links) >= 4)) && break
  kill -0 "$relay" 2>/dev/null || break
  sleep 0.1
done
if (($(links) < 4)); then
  echo "relay-idle: the four stations did not link" >&2
  cat "$dir/Stationhub.log" "$dir/stationhub.out" >&2 || true
  exit 1
fi
sleep 3

# CPU time of every thread in nanoseconds (the scheduler's own figure, finer
# than the clock ticks of /proc/PID/stat) and its context switches, as
# "tid name cpu_ns voluntary nonvoluntary". Voluntary switches are the thread's
# own waits ending (its wake-ups); nonvoluntary ones are preemptions, which on a
# busy machine follow mostly from the datagrams the relay sends waking its peers.
per_thread() {
  for t in /proc/$relay/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm" 2>/dev/null)" \
      "$(awk '{print $1}' "$t/schedstat" 2>/dev/null)" \
      "$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
              END {print v + 0, n + 0}' "$t/status" 2>/dev/null)"
  done
}
per_thread >"$dir/threads0"
sleep "$seconds"
per_thread >"$dir/threads1"
threads=$(ls /proc/$relay/task | wc -l)
# Threads that end or start inside the window count with what the window saw of them.
awk -v s="$seconds" -v t="$threads" 'NR == FNR {c[$1] = $3; v[$1] = $4; n[$1] = $5; next}
  {dc = $3 - c[$1]; dv = $4 - v[$1]; dn = $5 - n[$1]
   cpu += dc; vol += dv; pre += dn
   if (dv + dn > 0) line[++k] = sprintf("    %s %s %.1f %.1f %.3f", $1, $2, (dv + dn) / s, dv / s, dc / 1e6 / s)}
  END {
    printf "idle relay, 4 stations linked, no clients, %d threads, %d s:\n", t, s
    printf "  cpu_ms_per_s %.2f\n  wakeups_per_s %.1f\n", cpu / 1e6 / s, (vol + pre) / s
    printf "    of which voluntary_per_s %.1f, preempted_per_s %.1f\n", vol / s, pre / s
    # Threads that woke during the window (tid order tells the program threads
    # apart: they start in a fixed order).
    print "  per thread (tid name wakeups_per_s voluntary_per_s cpu_ms_per_s):"
    for (i = 1; i <= k; ++i) print line[i] | "sort -k3,3nr -k1,1n"
  }' "$dir/threads0" "$dir/threads1"
