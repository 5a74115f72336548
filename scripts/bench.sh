#!/usr/bin/env bash
# Runs every benchmark program (*_bench) of a build and prints two tables of
# the ratios they measure against their peers: inner loops (the engines driven
# in the benchmark's own process) and whole programs (programs_bench: the
# programs as users run them, each beside its peer). Every counter named
# ours_over_<peer> is a row, with its target when the benchmark states one (a
# counter named ours_over_<peer>_target). Each program's own report goes to
# the terminal as it runs.
#
# Each benchmark runs in a private network namespace of its own (unshare -n,
# as root or where user namespaces allow it), so that ports held by anything
# else on the machine are not in the way; without one they run as they are.
#
#   scripts/bench.sh [BUILD_DIR] [-- extra benchmark options]
#
# The build needs the benchmarks (cmake -DSTATIONHUB_BUILD_BENCH=ON) built,
# e.g. cmake --build build --target relay_bench viewer_bench ...
set -euo pipefail

build=build
if [[ $# -gt 0 && $1 != -- ]]; then
  build=$1
  shift
fi
[[ ${1:-} == -- ]] && shift

shopt -s nullglob
benches=("$build"/bin/*_bench)
if ((${#benches[@]} == 0)); then
  echo "bench: no *_bench programs in $build/bin; configure with -DSTATIONHUB_BUILD_BENCH=ON" \
    "and build them" >&2
  exit 2
fi

private=()
if command -v unshare >/dev/null; then
  for cmd in "unshare -n" "unshare -rn"; do
    if $cmd true 2>/dev/null; then
      private=($cmd sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh)
      break
    fi
  done
fi
((${#private[@]} > 0)) || echo "bench: no private network namespace; running on this one" >&2

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=()
for bench in "${benches[@]}"; do
  name=$(basename "$bench")
  echo "=== $name" >&2
  if ! QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "${private[@]}" "$bench" \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" >&2; then
    failed+=("$name")
  fi
done

python3 - "$out" <<'EOF'
import json, os, sys

out = sys.argv[1]
tables = {"inner loops": [], "whole programs": []}
for file in sorted(os.listdir(out)):
    program = file[: -len(".json")]
    rows = tables["whole programs" if program == "programs_bench" else "inner loops"]
    try:
        with open(os.path.join(out, file)) as f:
            report = json.load(f)
    except (OSError, ValueError):
        rows.append((program, "(no report)", "", "", ""))
        continue
    for b in report.get("benchmarks", []):
        if b.get("error_occurred"):
            rows.append((program, b["name"], "(skipped)", b.get("error_message", ""), ""))
            continue
        for key, value in b.items():
            if "_over_" not in key or key.endswith("_target") or not isinstance(value, (int, float)):
                continue
            target = b.get(key + "_target")
            verdict = ""
            if isinstance(target, (int, float)):
                verdict = "met" if value <= target else "NOT met"
                target = "<= %.2f" % target
            rows.append((program, b["name"], key, "%.3f" % value, (target or "") + ("  " + verdict if verdict else "")))

header = ("program", "benchmark", "ratio", "value", "target")
for title, rows in tables.items():
    if not rows:
        continue
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print()
    print(title + ":")
    print(line(header))
    print(line(tuple("-" * w for w in widths)))
    for r in rows:
        print(line(r))
EOF

if ((${#failed[@]} > 0)); then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
