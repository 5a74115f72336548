#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang (build folder build-fuzz)
# and runs each for SECONDS (default 30) from a copy of its seed corpus
# fuzz/corpus/NAME/; the repository's corpus is never written. Inputs that
# crash a target are kept in build-fuzz/fuzz-findings/NAME/.
# Usage: scripts/fuzz.sh [SECONDS]
# Needs clang with libFuzzer (Debian: clang libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
build_dir=build-fuzz

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSTATIONHUB_FUZZ=ON -DSTATIONHUB_BUILD_TESTS=OFF -DSTATIONHUB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j2 --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
shopt -s nullglob
targets=("$build_dir"/bin/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name=${target##*/fuzz_}
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [[ -d fuzz/corpus/$name ]]; then
    cp -R "fuzz/corpus/$name/." "$corpus/"
  fi
  findings="$build_dir/fuzz-findings/$name"
  mkdir -p "$findings"
  echo "== fuzz_$name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" 2>"$work/$name.log"; then
    failed+=("$name")
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)|ERROR|SUMMARY' \
    "$work/$name.log" || true
  if [[ " ${failed[*]} " == *" $name "* ]]; then
    tail -n 40 "$work/$name.log" >&2
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build_dir/fuzz-findings/)" >&2
  exit 1
fi
echo "fuzzing found nothing"
