#!/usr/bin/env bash
# Sets up the dependencies, checks the layering, builds everything, runs the
# fuzz targets within a fixed total time (FUZZ_BUDGET seconds, 180 here;
# FUZZ_SECONDS per target instead; either 0 skips them) and then all tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
cmake --preset debug >/dev/null

# Layering (scripts/check_layers.py): no link or include cycle, no include
# against the layer rules; the checker's own test first.
python3 scripts/check_layers.py --self-test
python3 scripts/check_layers.py

cmake --build --preset debug -j "$jobs"
if [ "${FUZZ_SECONDS:-}" != 0 ] && [ "${FUZZ_BUDGET:-}" != 0 ]; then
  FUZZ_BUDGET=${FUZZ_BUDGET:-180} bash scripts/fuzz.sh
fi
ctest --preset debug -j "$jobs"
