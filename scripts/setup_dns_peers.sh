#!/usr/bin/env bash
# Unpacks the system resolvers the TUN's name-server tests run as peers,
# inside namespaces of their own, into build/dns_peers/: Debian's
# systemd-resolved (of the installed systemd's version, whose shared library
# it uses) and resolvconf. They are unpacked, never installed: installing
# either turns the machine's /etc/resolv.conf over to it. Does nothing when
# both are there. Without apt-get download this says so and those tests skip.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
dest="$root/build/dns_peers"

systemd_version=$(dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null || true)
if [ -z "$systemd_version" ]; then
  echo "setup_dns_peers: libsystemd-shared is not installed; the systemd-resolved tests will skip" >&2
  exit 0
fi
stamp="systemd-resolved=$systemd_version resolvconf"
if [ -x "$dest/systemd-resolved/lib/systemd/systemd-resolved" ] && [ -x "$dest/resolvconf/sbin/resolvconf" ] &&
  [ "$(cat "$dest/stamp" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

echo "setup_dns_peers: unpacking systemd-resolved $systemd_version and resolvconf into build/dns_peers"
rm -rf "$dest"
mkdir -p "$dest/debs"
# apt's download user must be able to write there.
chmod 777 "$dest/debs"
if ! (cd "$dest/debs" && apt-get download -qq "systemd-resolved=$systemd_version" resolvconf); then
  (cd "$dest/debs" && apt-get update -qq && apt-get download -qq "systemd-resolved=$systemd_version" resolvconf) || {
    echo "setup_dns_peers: apt-get download failed; the resolver tests will skip" >&2
    exit 0
  }
fi
dpkg-deb -x "$dest"/debs/systemd-resolved_*.deb "$dest/systemd-resolved"
dpkg-deb -x "$dest"/debs/resolvconf_*.deb "$dest/resolvconf"
rm -rf "$dest/debs"
echo "$stamp" >"$dest/stamp"
