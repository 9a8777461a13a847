#!/usr/bin/env bash
# Sets up the dependencies, builds the program and runs it: until the desktop
# program exists, the engine (vexo_engine) on the example configuration
# examples/engine.yaml (a mixed port on 127.0.0.1:7890, everything DIRECT)
# until Ctrl-C, with its working folder (cache.db) in build/release/engine_work.
# Arguments replace that, e.g.
#   bash scripts/run.sh my.yaml      bash scripts/run.sh --check my.yaml
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target vexo_engine vexo_state
if [ "$#" -eq 0 ]; then
  mkdir -p build/release/engine_work
  set -- -d build/release/engine_work examples/engine.yaml
fi
exec build/release/tools/vexo_engine "$@"
