#!/usr/bin/env bash
# Sets up the dependencies, builds everything, runs the fuzz targets for a
# bounded time (FUZZ_SECONDS, 0 skips them) and then all tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
if [ "${FUZZ_SECONDS:-60}" != 0 ]; then
  bash scripts/fuzz.sh
fi
ctest --preset debug -j "$jobs"
