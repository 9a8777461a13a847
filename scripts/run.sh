#!/usr/bin/env bash
# Sets up the dependencies, builds the desktop program and runs it: the
# program (vexo_wg_client), its UI module (data/app.so) and the core library
# (libvexo_wg_core.so) laid out in build/release/run as an installed copy
# has them, the library beside the program. Arguments go to the program.
#
# With --engine first, the engine (vexo_engine) alone instead, on the
# example configuration examples/engine.yaml (a mixed port on
# 127.0.0.1:7890, everything DIRECT) until Ctrl-C, with its working folder
# (cache.db) in build/release/engine_work. Arguments after it replace that:
#   bash scripts/run.sh --engine my.yaml      bash scripts/run.sh --engine --check my.yaml
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
cmake --preset release >/dev/null

if [ "${1:-}" = "--engine" ]; then
  shift
  cmake --build --preset release -j "$jobs" --target vexo_engine vexo_state
  if [ "$#" -eq 0 ]; then
    mkdir -p build/release/engine_work
    set -- -d build/release/engine_work examples/engine.yaml
  fi
  exec build/release/tools/vexo_engine "$@"
fi

cmake --build --preset release -j "$jobs" --target vexo_wg_client app vexo_wg_core
run=build/release/run
mkdir -p "$run/data"
cp -f build/release/runner/vexo_wg_client "$run/vexo_wg_client"
cp -f build/release/runner/data/app.so "$run/data/app.so"
cp -f build/release/core/lib/libvexo_wg_core.so "$run/libvexo_wg_core.so"
exec "$run/vexo_wg_client" "$@"
