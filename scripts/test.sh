#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Usage: scripts/test.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j"$(nproc)"
# Tests that show widgets run on Qt's offscreen platform; nothing needs a display.
export QT_QPA_PLATFORM=offscreen
# STATIONHUB_CTEST_ARGS adds ctest options (CI runs only the unit and engine labels in
# its sanitizer run: those tests already ran in the plain build).
# shellcheck disable=SC2086
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j"$(nproc)" ${STATIONHUB_CTEST_ARGS:-}
