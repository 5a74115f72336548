#!/usr/bin/env bash
# The recording service's command line, as systemd would run it for
# reelkeep@0-1.service: the unit's ExecStart with its defaults and specifiers
# filled in, the recordings folder moved to a temporary one and a duration
# added. Against a relay address where nothing answers (loopback), reelkeep
# must take every option, make the instance's folder and end with 4 (nothing
# came), its file name expanded from the pattern.
#   reelkeep_unit_test.sh UNIT_TEMPLATE REELKEEP
set -uo pipefail
unit=$1
reelkeep=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/reelkeep-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT

exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
defaults=$(sed -n 's/^Environment=\(RELAY=.*\)$/\1/p' "$unit")
[[ -n $exec_line && -n $defaults ]] || { echo "no ExecStart or defaults in $unit" >&2; exit 1; }
# The defaults, then this test's relay: an address on loopback where nothing listens.
declare -A env
for pair in $defaults RELAY=127.77.0.1 RELAY_PORT=9; do env[${pair%%=*}]=${pair#*=}; done
line=${exec_line//@STATIONHUB_REELKEEP_PROGRAM@/$reelkeep}
line=${line//%i/0-1}
line=${line//%%/%}
line=${line//\/var\/lib\/stationhub\/recordings/$work/recordings}
for name in "${!env[@]}"; do line=${line//\$\{$name\}/${env[$name]}}; done
if [[ $line == *'${'* || $line == *@* ]]; then
  echo "unfilled parts in: $line" >&2
  exit 1
fi
read -r -a argv <<<"$line"
echo "running: ${argv[*]} --duration 1.5"
QT_QPA_PLATFORM=offscreen timeout 60 "${argv[@]}" --duration 1.5 >"$work/out" 2>&1
code=$?
cat "$work/out"
fail=0
[[ $code == 4 ]] || { echo "FAILED: exit code $code, not 4 (nothing came)"; fail=1; }
[[ -d $work/recordings/0-1 ]] || { echo "FAILED: the instance's folder was not made"; fail=1; }
grep -q "nothing came from the relay" "$work/out" || { echo "FAILED: no 'nothing came' line"; fail=1; }
ls "$work/recordings/0-1" | grep -q "^0-1-20[0-9]\{6\}-[0-9]\{6\}.avi$" ||
  { echo "FAILED: no file named from the pattern in the folder"; fail=1; }
grep -q "XDG_RUNTIME_DIR" "$work/out" && { echo "FAILED: Qt's runtime-folder warning shown"; fail=1; }
exit $fail
