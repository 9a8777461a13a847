#!/usr/bin/env bash
# Sets up the dependencies, builds the program and runs it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target vexo_state
exec build/release/tools/vexo_state "$@"
