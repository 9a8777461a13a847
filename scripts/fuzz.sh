#!/usr/bin/env bash
# Builds the libFuzzer targets (configure preset "fuzz": clang, address and
# undefined-behaviour sanitizers) and runs each for FUZZ_SECONDS (default
# 60). Fails when a target crashes, hangs, leaks or trips a sanitizer; the
# input that did it is left in build/fuzz/artifacts/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null

shopt -s nullglob
targets=(build/fuzz/fuzz_targets/*.txt)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi
# Only the fuzz targets and what they link: the rest of the tree is built
# (and tested) by the debug preset.
names=()
for target in "${targets[@]}"; do names+=("$(basename "$target" .txt)"); done
cmake --build --preset fuzz -j "$jobs" --target "${names[@]}"

mkdir -p build/fuzz/artifacts build/fuzz/logs
failed=0
for target in "${targets[@]}"; do
  mapfile -t info <"$target"  # executable, seed folder, dictionary
  exe=${info[0]}
  name=$(basename "$exe")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="build/fuzz/artifacts/$name-")
  [ -n "${info[2]:-}" ] && args+=(-dict="${info[2]}")
  dirs=("$corpus")
  [ -n "${info[1]:-}" ] && [ -d "${info[1]}" ] && dirs+=("${info[1]}")
  log=build/fuzz/logs/$name.log
  echo "fuzz: $name for ${seconds}s"
  if "$exe" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" || true
  else
    echo "fuzz: $name FAILED (log $log)" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
done
exit $failed
