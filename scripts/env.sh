# Sourced by the build scripts: compiler cache shared between clones.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Same hash for the same sources in another folder.
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
