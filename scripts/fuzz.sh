#!/usr/bin/env bash
# Builds the libFuzzer targets (configure preset "fuzz": clang, address and
# undefined-behaviour sanitizers) and runs them side by side within one total
# budget of wall time, however many targets there are:
#   FUZZ_BUDGET   total seconds for all targets (default 300); 0 only builds
#   FUZZ_SECONDS  seconds per target instead (the run then takes
#                 ceil(targets / slots) times that); 0 only builds
#   FUZZ_JOBS     parallel slots (default: the cores, fewer when memory is
#                 short for the per-process RSS limit)
# Each target is one single-threaded libFuzzer process in one slot; with T
# targets and P slots they run in ceil(T/P) rounds of budget/rounds seconds,
# a slot taking the next target as soon as its current one ends.
# Fails when a target crashes, hangs, leaks or trips a sanitizer; the input
# that did it is left in build/fuzz/artifacts/, the output of each target in
# build/fuzz/logs/<target>.log. New inputs are kept in build/fuzz/corpus/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh

rss_mb=4096  # per process, libFuzzer's -rss_limit_mb
unit_timeout=25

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

count=${#targets[@]}
if [ -n "${FUZZ_JOBS:-}" ]; then
  slots=$FUZZ_JOBS
else
  # Every process may grow to the RSS limit before libFuzzer stops it: do
  # not run more of them than the memory holds.
  avail_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
  slots=$(( avail_mb * 4 / 5 / rss_mb ))
  [ "$slots" -gt "$jobs" ] && slots=$jobs
fi
[ "$slots" -lt 1 ] && slots=1
[ "$slots" -gt "$count" ] && slots=$count
rounds=$(( (count + slots - 1) / slots ))

if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
  budget=$(( seconds * rounds ))
else
  budget=${FUZZ_BUDGET:-300}
  seconds=$(( budget / rounds ))
  # A target needs a moment to load its corpus before it fuzzes at all.
  [ "$budget" -gt 0 ] && [ "$seconds" -lt 10 ] && seconds=10
fi
if [ "$budget" -eq 0 ] || [ "$seconds" -eq 0 ]; then
  echo "fuzz: ${count} targets built, not run (budget 0)"
  exit 0
fi
echo "fuzz: ${count} targets, ${slots} at a time, ${rounds} round(s) of ${seconds}s (about $(( rounds * seconds ))s)"

mkdir -p build/fuzz/artifacts build/fuzz/logs

declare -A running=()  # pid -> target name
failed=()
stop_all() {
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stop_all; exit 130' INT TERM

start() {
  local target=$1 info exe name corpus log args dirs
  mapfile -t info <"$target"  # executable, seed folder, dictionary
  exe=${info[0]}
  name=$(basename "$exe")
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/logs/$name.log
  mkdir -p "$corpus"
  # -max_total_time bounds the fuzzing; the outer limit only catches a
  # process that does not stop by itself (start-up, a unit past -timeout).
  args=(-max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb="$rss_mb" -print_final_stats=1
        -artifact_prefix="build/fuzz/artifacts/$name-")
  [ -n "${info[2]:-}" ] && args+=(-dict="${info[2]}")
  dirs=("$corpus")
  [ -n "${info[1]:-}" ] && [ -d "${info[1]}" ] && dirs+=("${info[1]}")
  timeout --kill-after=10 $(( seconds + unit_timeout + 60 )) "$exe" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 &
  running[$!]=$name
}

finish() {
  local pid=$1 status=$2 name=${running[$1]} log
  unset "running[$pid]"
  log=build/fuzz/logs/$name.log
  if [ "$status" -eq 0 ]; then
    sed -nE "s/^(stat::number_of_executed_units|stat::new_units_added|Done)/fuzz: $name: \1/p" "$log"
  else
    [ "$status" -eq 124 ] && echo "fuzz: $name did not stop in time" >>"$log"
    echo "fuzz: $name FAILED (exit $status, log $log)" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
}

next=0
while [ "$next" -lt "$count" ] || [ ${#running[@]} -gt 0 ]; do
  while [ "$next" -lt "$count" ] && [ ${#running[@]} -lt "$slots" ]; do
    start "${targets[$next]}"
    next=$(( next + 1 ))
  done
  status=0
  wait -n -p done_pid "${!running[@]}" || status=$?
  finish "$done_pid" "$status"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${count} targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${count} targets ran ${seconds}s without a finding"
