#!/usr/bin/env bash
# Installs what is missing, builds, and runs the relay with two simulated video
# servers: vidara-sim plays Vidara servers on 127.0.0.2 (station 0, PAL) and
# 127.0.0.3 (station 1, NTSC), two channels each, and stationhub relays them on
# UDP port 25500 until Ctrl-C, with its status page on http://127.0.0.1:8550/.
# Its settings file and event log live in a folder of their own, so nothing of
# the user's is touched. It also records a few seconds of station 0, channel 0
# with reelkeep and says where the file is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target stationhub vidara vidara-sim relay-client glimmet \
  glimmet_module reelkeep reelkeep_module voxcast

bin=build/bin
demo=$(mktemp -d "${TMPDIR:-/tmp}/stationhub-demo.XXXXXX")
cfg=$demo/Stationhub.cfg
{
  printf '127.0.0.2\n1 2 3 0 1 1 1 0 0\n'   # station 0: used, PAL, channels 0 and 1
  printf '127.0.0.3\n1 2 3 0 0 1 1 0 0\n'   # station 1: used, NTSC, channels 0 and 1
  for _ in $(seq 2 15); do printf '0.0.0.0\n0 2 3 0 0 0 0 0 0\n'; done
  printf '\n'
} >"$cfg"

"$bin/vidara-sim" --bind 127.0.0.2 --bind 127.0.0.3 --mp3-out "$demo/talk.mp3" \
  >"$demo/vidara-sim.out" 2>&1 &
sim=$!
"$bin/stationhub" --headless --config "$cfg" --log "$demo/Stationhub.log" \
  --http 127.0.0.1:8550 &
relay=$!
stop() {
  kill -TERM "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo "Settings, event log and simulator output are in $demo"
}
trap stop EXIT
trap 'exit 0' INT TERM

echo "Waiting for the stations to link..."
for _ in $(seq 1 100); do
  grep -q 'Link to Station 1' "$demo/Stationhub.log" 2>/dev/null && break
  sleep 0.1
done
cat "$demo/Stationhub.log"
echo
echo "A client watching station 0, channel 0 for three seconds:"
"$bin/relay-client" 127.0.0.1 0 0 --duration 3.5
echo
echo "Recording station 0, channel 0 for five seconds:"
recording=$demo/station0-channel0.avi
"$bin/reelkeep" --relay 127.0.0.1 --station 0 --channel 0 --file "$recording" --duration 5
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
echo "Event log: $demo/Stationhub.log. Press Ctrl-C to stop."
wait "$relay"
