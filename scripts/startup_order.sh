#!/usr/bin/env bash
# Writes tools/vexo_engine_startup_order.txt: the functions of vexo_engine
# that run while it starts with a DIRECT configuration, which the release
# link puts first in .text (tools/CMakeLists.txt). Code run at start then
# sits on a few pages instead of being spread over the whole binary, where
# every page it touches maps its neighbours too. Run it again after large
# changes to the start-up path; names that no longer exist are ignored.
#
#   scripts/startup_order.sh [build/release/tools/vexo_engine]
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${1:-build/release/tools/vexo_engine}
out=tools/vexo_engine_startup_order.txt
command -v valgrind >/dev/null || { echo "startup_order: needs valgrind (Debian package valgrind)" >&2; exit 1; }
[[ -x $engine ]] || { echo "startup_order: no engine at $engine (build vexo_engine in the release preset)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'mixed-port: %s\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' \
  "$port" >"$work/engine.yaml"
# Under valgrind the start takes a few seconds; the engine is stopped once
# its listener answers.
valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$work/profile" "$engine" "$work/engine.yaml" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
sleep 1
kill -INT "$pid"
wait "$pid" || true
name=$(basename "$engine")
awk -v name="$name" '
  /^ob=/ { object = substr($0, 4) }
  /^fn=/ { n = split(object, parts, "/"); fn = substr($0, 4); if (parts[n] == name && fn !~ /^0x/ && !seen[fn]++) print fn }
' "$work/profile" >"$out"
echo "startup_order: $(wc -l <"$out") functions in $out"
