#!/usr/bin/env bash
# Installs the test oracles into build/oracles/: npm packages that tests run
# with node to compare our code with (the post-quantum primitives against
# the audited @noble/post-quantum; the VLESS encryption against a server on
# it, @noble/curves and @noble/hashes; HPKE against @hpke/core with
# @hpke/dhkem-x25519 and @hpke/chacha20poly1305), never shipped. Versions
# are fixed by scripts/oracles/package-lock.json (npm ci). Does nothing when that lock is
# installed already. Node and npm are not among the Debian packages: without
# them this says so and the tests that need an oracle skip.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
dest="$root/build/oracles"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup_oracles: node or npm is missing; the tests that compare with the @noble and @hpke packages will skip" >&2
  exit 0
fi
installed() {
  for package in @noble/post-quantum @noble/curves @noble/hashes @hpke/core @hpke/dhkem-x25519 @hpke/chacha20poly1305; do
    [ -f "$dest/node_modules/$package/package.json" ] || return 1
  done
}
if cmp -s "$here/oracles/package-lock.json" "$dest/package-lock.json" 2>/dev/null && installed; then
  exit 0
fi

echo "setup_oracles: installing the test oracles into build/oracles"
mkdir -p "$dest"
cp "$here/oracles/package.json" "$here/oracles/package-lock.json" "$dest/"
npm ci --prefix "$dest" --no-audit --no-fund --ignore-scripts --loglevel=error
