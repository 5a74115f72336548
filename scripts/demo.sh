#!/usr/bin/env bash
# Installs what is missing, builds, and runs the relay with two simulated video
# servers: vidara-sim plays Vidara servers on 127.0.0.2 (station 0, PAL) and
# 127.0.0.3 (station 1, NTSC), two channels each, and stationhub relays them on
# UDP port 25500 until Ctrl-C, with its status page on http://127.0.0.1:8550/
# and every channel for stock players on rtsp://127.0.0.1:8554/STATION/CHANNEL.
# Its settings file and event log live in a folder of their own, so nothing of
# the user's is touched. It also records a few seconds of station 0, channel 0
# with reelkeep and says where the file is.
#
# Every step is checked: when one fails the demo says what went wrong and how
# to put it right, and ends with exit code 1.
#
#   scripts/demo.sh [--no-build | --bin DIR] [--once]
#     --no-build  use the programs already in build/bin (no packages, no build)
#     --bin DIR   use the programs in DIR (no packages, no build)
#     --once      end after the demonstration instead of relaying until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
once=0
bin=build/bin
while (($#)); do
  arg=$1
  shift
  case $arg in
    --no-build) build=0 ;;
    --bin)
      (($#)) || { echo "demo: --bin needs a folder" >&2; exit 2; }
      bin=$1
      build=0
      shift
      ;;
    --once) once=1 ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "demo: unknown option $arg (see scripts/demo.sh --help)" >&2
      exit 2
      ;;
  esac
done

fail() {
  echo >&2
  echo "demo: $*" >&2
  exit 1
}

if ((build)); then
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j"$(nproc)" --target stationhub vidara vidara-sim relay-client glimmet \
    glimmet_module reelkeep reelkeep_module voxcast
fi

for program in stationhub vidara-sim relay-client reelkeep; do
  [[ -x $bin/$program ]] || fail "$bin/$program is missing: run scripts/demo.sh without --no-build"
done

demo=$(mktemp -d "${TMPDIR:-/tmp}/stationhub-demo.XXXXXX")
cfg=$demo/Stationhub.cfg
sim=
relay=
stop() {
  if [[ -n $relay ]]; then
    kill -TERM "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
  fi
  if [[ -n $sim ]]; then
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  echo "Settings, event log and simulator output are in $demo"
}
trap stop EXIT
trap 'exit 0' INT TERM

# The stations, set up as a person would without the window.
"$bin/stationhub" config --config "$cfg" set 0 address=127.0.0.2 used=1 mode=pal \
  channels=0,1 >/dev/null || fail "stationhub config could not write $cfg"
"$bin/stationhub" config --config "$cfg" set 1 address=127.0.0.3 used=1 mode=ntsc \
  channels=0,1 >/dev/null || fail "stationhub config could not write $cfg"
"$bin/stationhub" config --config "$cfg" show

# The simulator says "listening" once per address, or ends at once when an
# address is taken.
"$bin/vidara-sim" --bind 127.0.0.2 --bind 127.0.0.3 --mp3-out "$demo/talk.mp3" \
  >"$demo/vidara-sim.out" 2>&1 &
sim=$!
for _ in $(seq 1 100); do
  (($(grep -c 'listening on' "$demo/vidara-sim.out" || true) >= 2)) && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
if (($(grep -c 'listening on' "$demo/vidara-sim.out" || true) < 2)); then
  cat "$demo/vidara-sim.out" >&2
  sim=
  fail "the simulated video servers could not start: another program holds their ports on
127.0.0.2 or 127.0.0.3 (UDP 8000-8002, TCP 8100), most likely a simulator of an earlier
demo. See with: ss -uanp 'sport = :8000'; stop it with: pkill -x vidara-sim"
fi

"$bin/stationhub" --headless --config "$cfg" --log "$demo/Stationhub.log" \
  --http 127.0.0.1:8550 --rtsp 127.0.0.1:8554 >"$demo/stationhub.out" 2>&1 &
relay=$!

echo "Waiting for the stations to link..."
linked=0
for _ in $(seq 1 150); do
  if grep -q 'Link to Station 1' "$demo/Stationhub.log" 2>/dev/null &&
    grep -q 'Link to Station 0' "$demo/Stationhub.log" 2>/dev/null; then
    linked=1
    break
  fi
  kill -0 "$relay" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$relay" 2>/dev/null; then
  code=0
  wait "$relay" || code=$?
  relay=
  cat "$demo/stationhub.out" >&2
  if ((code == 4)); then
    fail "the relay could not take its ports (UDP 25500-25516, HTTP 127.0.0.1:8550, RTSP
127.0.0.1:8554): another
relay runs, most likely the service or an earlier demo. See with: pgrep -a stationhub;
stop the service with: sudo systemctl stop stationhub (or: systemctl --user stop stationhub)"
  fi
  fail "the relay ended at its start with exit code $code (its output is above)"
fi
if ((!linked)); then
  cat "$demo/Stationhub.log" >&2 2>/dev/null || true
  fail "the relay did not link both stations within 15 s (its event log is above)"
fi
cat "$demo/Stationhub.log"
echo
echo "A client watching station 0, channel 0 for three seconds:"
"$bin/relay-client" 127.0.0.1 0 0 --duration 3.5 ||
  fail "the client got no stream from the relay (exit code $?)"
echo
echo "Recording station 0, channel 0 for five seconds:"
recording=$demo/station0-channel0.avi
"$bin/reelkeep" --relay 127.0.0.1 --station 0 --channel 0 --file "$recording" --duration 5 ||
  fail "the recording did not work (reelkeep exit code $?)"
echo "The recording is $recording"
echo "  (ffprobe \"$recording\" shows its streams; ffplay \"$recording\" plays it)"
echo
echo "The relay runs on UDP port 25500. Watch a channel with:"
echo "  $bin/relay-client 127.0.0.1 STATION CHANNEL      (stations 0 and 1, channels 0 and 1)"
echo "or see the picture on a desktop with:"
echo "  $bin/glimmet --relay 127.0.0.1 --station 0 --channel 0"
echo "and without one save a snapshot with:"
echo "  $bin/glimmet --relay 127.0.0.1 --station 0 --channel 0 --snapshot shot.jpg --after 3"
echo "record with:"
echo "  $bin/reelkeep --relay 127.0.0.1 --station 0 --channel 0 --file cam.avi --duration 60"
echo "Talk to station 0 with your microphone (Ctrl-C ends it) with:"
echo "  $bin/voxcast --relay 127.0.0.1 --station 0"
echo "and hear what the station received with: ffplay $demo/talk.mp3-127.0.0.2"
echo "Status page: http://127.0.0.1:8550/ (also /metrics, /status.json and"
echo "/snapshot/STATION/CHANNEL.jpg, e.g. http://127.0.0.1:8550/snapshot/0/0.jpg)."
echo "Any stock player or recorder opens a channel over RTSP, e.g. station 0, channel 0:"
echo "  ffplay rtsp://127.0.0.1:8554/0/0      (or open rtsp://127.0.0.1:8554/0/0 in VLC)"
echo "Settings: $bin/stationhub config --config $cfg show"
echo "Event log: $demo/Stationhub.log."
((once)) && exit 0
echo "Press Ctrl-C to stop."
wait "$relay"
