#!/usr/bin/env bash
# Sets up the dependencies, checks the layering, builds everything and runs
# all tests; the fuzz targets run on their seeds as tests. Fuzzing itself
# (a second, clang build) runs only when asked for: FUZZ_BUDGET seconds in
# all or FUZZ_SECONDS per target, e.g. FUZZ_BUDGET=180 bash scripts/test.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash scripts/setup_deps.sh
# npm packages the tests compare with (build/oracles/, see the script).
bash scripts/setup_oracles.sh
# systemd-resolved and resolvconf unpacked as test peers (build/dns_peers/).
bash scripts/setup_dns_peers.sh
cmake --preset debug >/dev/null

# Layering (scripts/check_layers.py): no link or include cycle, no include
# against the layer rules; the checker's own test first.
python3 scripts/check_layers.py --self-test
python3 scripts/check_layers.py
# The co_await shapes GCC 12 miscompiles (scripts/check_coawait.py), the
# checker's own test first.
python3 scripts/check_coawait.py --self-test
python3 scripts/check_coawait.py
# The style of .clang-format on the files the last commit or merge changed
# (scripts/check_format.py), the checker's own test first.
python3 scripts/check_format.py --self-test
python3 scripts/check_format.py

cmake --build --preset debug -j "$jobs"
if [ "${FUZZ_SECONDS:-0}" != 0 ] || [ "${FUZZ_BUDGET:-0}" != 0 ]; then
  bash scripts/fuzz.sh
fi
status=0
# Most tests wait on peers, timers and displays rather than compute: more of
# them at once than there are cores keeps a small machine busy: on 2 cores,
# 8 at once finish in 6.5 minutes tests whose own times add up to 43.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))
ctest --preset debug -j "$test_jobs" || status=$?
# The text sweep's pictures: the run's artefacts, one folder per language.
for folder in build/debug/screenshots/sweep-*/; do
  if [ -d "$folder" ]; then
    echo "text sweep: $(find "$folder" -name '*.png' | wc -l) pictures in $folder"
  fi
done
exit "$status"
