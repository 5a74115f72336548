#!/usr/bin/env bash
# Makes the README's pictures of the players: vidara-view playing a recording
# with its position (docs/vidara-view-play.png) and glimmet full screen
# (docs/glimmet-fullscreen.png). The programs run on a virtual X display
# (Xvfb), in a network namespace of their own so that no port of the machine
# is touched, with the simulator as video server and the relay between it and
# glimmet; ImageMagick's import takes each picture, xdotool presses the keys.
#
#   scripts/screenshots.sh [BIN]     BIN: the programs' folder (default build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/bin}")
docs=$(realpath docs)

if [[ -z ${SCREENSHOTS_IN_NAMESPACE:-} ]]; then
  exec unshare -n env SCREENSHOTS_IN_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
for tool in Xvfb import xdotool; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb :77 -screen 0 740x680x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
export DISPLAY=:77
export STATIONHUB_AUDIO_OUT=null
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# The window of a program by its title, once it is there.
window_of() {
  for _ in $(seq 100); do
    if id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) && [[ -n $id ]]; then
      echo "$id"
      return
    fi
    sleep 0.1
  done
  echo "screenshots: no window named $1" >&2
  exit 1
}

"$bin/vidara-sim" --bind 127.0.0.2 --duration 120 >"$work/sim.out" 2>&1 &

# Twenty seconds of channel 0, then played back and paused at its position.
"$bin/vidara-view" --server 127.0.0.2 --channel 0 --record "$work/cam0.avi" --duration 20 \
  >"$work/record.out" 2>&1
# From the recording's folder, so that the status line names the file alone.
(cd "$work" && exec "$bin/vidara-view" --play cam0.avi --duration 30 >play.out 2>&1) &
play_pid=$!
player=$(window_of "vidara-view")
sleep 8
xdotool key --window "$player" space
sleep 1
import -window "$player" "$docs/vidara-view-play.png"
kill "$play_pid" 2>/dev/null || true

# The relay links the simulator; glimmet shows station 0, channel 0, full screen.
printf '127.0.0.2\n1 2 3 0 1 1 0 0 0\n' >"$work/Stationhub.cfg"
for _ in $(seq 15); do printf '0.0.0.0\n0 2 3 0 0 0 0 0 0\n' >>"$work/Stationhub.cfg"; done
"$bin/stationhub" --headless --config "$work/Stationhub.cfg" --log "$work/Stationhub.log" \
  >"$work/relay.out" 2>&1 &
"$bin/glimmet" --relay 127.0.0.1 --station 0 --channel 0 >"$work/glimmet.out" 2>&1 &
viewer=$(window_of "Glimmet")
sleep 6
xdotool key --window "$viewer" f
sleep 2
import -window root "$docs/glimmet-fullscreen.png"
echo "screenshots: docs/vidara-view-play.png and docs/glimmet-fullscreen.png"
