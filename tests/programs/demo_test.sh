#!/usr/bin/env bash
# The demo as a person runs it, in a network namespace of its own (the demo
# takes fixed ports: 25500, 8550, 127.0.0.2-3:8000): it goes through when
# nothing is in its way, and says what is wrong and how to fix it when a
# simulator or a relay of an earlier run holds its ports.
#   demo_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
source_dir=$1
bin=$2

# Re-run inside a private network namespace with loopback up.
if [[ ${DEMO_TEST_INSIDE:-} != 1 ]]; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      exec env DEMO_TEST_INSIDE=1 unshare "$flags" bash "$0" "$@"
    fi
  done
  echo "demo_test: no private network namespace here (unshare -n and -rn refused)" >&2
  exit 77
fi
ip link set lo up || { echo "demo_test: cannot bring loopback up" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
contains() { grep -qF -- "$2" "$1"; }

demo() {  # demo NAME: runs the demo once, its output in $work/NAME.out, exit code in $work/NAME.rc
  timeout 120 bash "$source_dir/scripts/demo.sh" --bin "$bin" --once >"$work/$1.out" 2>&1
  echo $? >"$work/$1.rc"
}

# Nothing in the way: the whole demonstration, and exit 0.
demo plain
check "plain run ends with 0" [ "$(cat "$work/plain.rc")" = 0 ]
check "plain run shows the stations set up" contains "$work/plain.out" "1        yes   127.0.0.3"
check "plain run records" contains "$work/plain.out" "The recording is"
check "plain run names a channel's RTSP URL" contains "$work/plain.out" "rtsp://127.0.0.1:8554/0/0"
[ "$(cat "$work/plain.rc")" = 0 ] || cat "$work/plain.out"

# A simulator of an earlier run holds 127.0.0.2.
"$bin/vidara-sim" --bind 127.0.0.2 --duration 60 >"$work/holder-sim.out" 2>&1 &
holder=$!
for _ in $(seq 1 100); do contains "$work/holder-sim.out" "listening on" && break; sleep 0.1; done
demo sim-held
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
check "held simulator ports end the demo with 1" [ "$(cat "$work/sim-held.rc")" = 1 ]
check "held simulator ports are named with the fix" contains "$work/sim-held.out" \
  "pkill -x vidara-sim"
check "no relay was started beside them" bash -c "! grep -q 'Waiting for the stations' '$work/sim-held.out'"

# A relay of an earlier run holds port 25500.
"$bin/stationhub" --headless --config "$work/other.cfg" --log "$work/other.log" \
  >"$work/holder-relay.out" 2>&1 &
holder=$!
for _ in $(seq 1 100); do [ -s "$work/other.log" ] && break; sleep 0.1; done
demo relay-held
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
check "a running relay ends the demo with 1" [ "$(cat "$work/relay-held.rc")" = 1 ]
check "a running relay is named with the fix" contains "$work/relay-held.out" \
  "pgrep -a stationhub"
check "the relay's own reason is shown" contains "$work/relay-held.out" "25500"

if ((failures)); then
  for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done
  exit 1
fi
