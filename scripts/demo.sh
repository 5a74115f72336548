#!/usr/bin/env bash
# Installs what is missing, builds, and runs the relay with simulated video servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
echo "The relay and the simulator are not built yet; the build and 'ctest --test-dir build' are what runs today."
