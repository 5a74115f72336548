#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Only what is missing is installed; sudo is used when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  qt6-base-dev libgl-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libasound2-dev libmp3lame-dev libturbojpeg0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg libjpeg-turbo-progs alsa-utils lame espeak-ng sox
  clang libclang-rt-14-dev  # scripts/fuzz.sh: libFuzzer
  gstreamer1.0-tools gstreamer1.0-plugins-good  # bench/relay: GStreamer's fan-out as a peer
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base  # stationhub --rtsp: appsrc and the RTP payloaders
  libcpp-httplib-dev python3
  iproute2  # tests that run in a network namespace of their own bring its loopback up
  logrotate  # the package's rotation rule is tried on the event log
  libsqlite3-dev  # stationhub --events: the motion events' index
  xvfb imagemagick xdotool  # scripts/screenshots.sh: the README's pictures of the windows
  libssl-dev openssl  # stationhub --http-cert: HTTPS; the tests make their certificates
  chromium chromium-driver  # tests/relay/live: the live pages in headless Chromium
  firefox-esr pulseaudio  # ... and in headless Firefox, whose Web Audio needs a sound server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
