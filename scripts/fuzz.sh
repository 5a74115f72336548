#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang (build folder build-fuzz)
# and runs each for SECONDS (default 30) from a copy of its kept corpus
# fuzz/corpus/NAME/, as many targets at a time as there are processors. Inputs
# that crash a target, or that one input takes more than 30 s, are kept in
# build-fuzz/fuzz-findings/NAME/. Prints each target's executions.
#
# With --merge, the inputs a run found that add coverage are merged into
# fuzz/corpus/NAME/ afterwards (libFuzzer -merge=1), so that the next run (CI's
# included, once committed) starts where this one stopped. Without it the
# repository's corpus is never written.
#
# Usage: scripts/fuzz.sh [--merge] [--jobs N] [SECONDS] [TARGET...]
#   TARGET: a target's NAME (fuzz_NAME); all of them when none is given.
# Needs clang with libFuzzer (Debian: clang libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--merge] [--jobs N] [SECONDS] [TARGET...]" >&2
  exit 2
}

merge=0
jobs=$(nproc 2>/dev/null || echo 2)
seconds=30
while (($# > 0)); do
  case $1 in
  --merge) merge=1 ;;
  --jobs)
    shift
    [[ ${1:-} =~ ^[1-9][0-9]*$ ]] || usage
    jobs=$1
    ;;
  -*) usage ;;
  *) break ;;
  esac
  shift
done
if (($# > 0)) && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
((seconds > 0)) || usage
build_dir=build-fuzz

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSTATIONHUB_FUZZ=ON -DSTATIONHUB_BUILD_TESTS=OFF -DSTATIONHUB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$jobs" --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
targets=()
if (($# > 0)); then
  for name in "$@"; do
    [[ -x $build_dir/bin/fuzz_$name ]] || {
      echo "no fuzz target $name" >&2
      exit 2
    }
    targets+=("$build_dir/bin/fuzz_$name")
  done
else
  targets=("$build_dir"/bin/fuzz_*)
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built" >&2
  exit 1
fi

# One target: its run, then (with --merge) the merge into the kept corpus.
# Writes its verdict into $work/NAME.status.
run_target() {
  local target=$1 name=${1##*/fuzz_}
  local corpus="$work/$name" findings="$build_dir/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings" "fuzz/corpus/$name"
  cp -R "fuzz/corpus/$name/." "$corpus/"
  local status=ok
  if ! "$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$work/$name.out" 2>"$work/$name.log"; then
    status=failed
  elif ((merge)); then
    if ! "$target" -merge=1 -timeout=30 -artifact_prefix="$findings/" "fuzz/corpus/$name" \
      "$corpus" >/dev/null 2>"$work/$name.merge.log"; then
      status=failed
      cat "$work/$name.merge.log" >>"$work/$name.log"
    fi
  fi
  echo "$status" >"$work/$name.status"
}

running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz_${target##*/fuzz_} for ${seconds}s"
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  name=${target##*/fuzz_}
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/$name.log" | tail -n 1)
  line="fuzz_$name: ${executions:-?} executions in ${seconds}s, peak ${rss:-?} MB"
  if ((merge)); then
    line+=", kept corpus $(find "fuzz/corpus/$name" -type f | wc -l) inputs"
  fi
  echo "$line"
  if [[ $(cat "$work/$name.status" 2>/dev/null) != ok ]]; then
    failed+=("$name")
    grep -E 'ERROR|SUMMARY|fuzzer: ' "$work/$name.log" >&2 || true
    tail -n 40 "$work/$name.log" >&2
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build_dir/fuzz-findings/)" >&2
  exit 1
fi
echo "fuzzing found nothing"
