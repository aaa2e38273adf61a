#!/usr/bin/env bash
# Builds an opkg package of the agent from an executable built for the router.
# Usage: scripts/build-ipk.sh EXECUTABLE ARCH OUTDIR
#   ARCH is the router's opkg architecture (x86_64, aarch64_cortex-a53, mipsel_24kc, ...).
#   KAVRO_PKG_VERSION sets the package version (default: the executable's own, when it runs
#   here and is a release; else 0.0.0); SOURCE_DATE_EPOCH the archive times (default: the time
#   of the repository's last commit), so the same inputs give the same bytes.
# The archive is what opkg reads: an ar archive of debian-binary, control.tar.gz (control,
# conffiles, postinst, prerm) and data.tar.gz, every file owned by root.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 EXECUTABLE ARCH OUTDIR" >&2
  exit 2
fi
exe=$1 arch=$2
outdir=$(mkdir -p "$3" && cd "$3" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FILES=$ROOT/packaging/openwrt/kavro-agent/files

if [ ! -f "$exe" ]; then
  echo "$exe: no such executable" >&2
  exit 1
fi
case "$arch" in
  "" | *[!a-z0-9_+-]*) echo "invalid architecture '$arch'" >&2; exit 1 ;;
esac

version=${KAVRO_PKG_VERSION:-}
if [ -z "$version" ]; then
  # "kavro-agent version 1.4.2"; a development build says "dev", which is no opkg version.
  v=$("$exe" --version 2>/dev/null | sed -n 's/^kavro-agent version \([0-9][0-9A-Za-z.+~-]*\)$/\1/p' || true)
  version=${v:-0.0.0}
fi
case "$version" in
  [0-9]*) ;;
  *) echo "invalid package version '$version'" >&2; exit 1 ;;
esac
case "$version" in
  *[!0-9A-Za-z.+~:-]*) echo "invalid package version '$version'" >&2; exit 1 ;;
esac
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 0)}
depends=${KAVRO_PKG_DEPENDS:-"libc, libstdcpp, libopenssl, libcurl, libyaml-cpp, zlib, libexpat, libatomic, nmap, ip-full"}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data ctrl=$work/control
mkdir -p "$data/usr/bin" "$data/etc/init.d" "$data/etc/config" "$ctrl"

install -m 0755 "$exe" "$data/usr/bin/kavro-agent"
ln -s kavro-agent "$data/usr/bin/kproxy"
install -m 0755 "$FILES/kavro-agent.init" "$data/etc/init.d/kavro-agent"
install -m 0600 "$FILES/kavro-agent.config" "$data/etc/config/kavro-agent"
find "$data" -type d -exec chmod 0755 {} +

# Installed-Size: the bytes of the files installed (directory sizes depend on the file system
# the package is built on).
installed=$(find "$data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
cat >"$ctrl/control" <<CONTROL
Package: kavro-agent
Version: $version
Depends: $depends
Source: packaging/openwrt/kavro-agent
License: Proprietary
Section: net
Architecture: $arch
Installed-Size: $installed
Maintainer: kavro-agent developers <kavro-agent@teluvant.example>
Description: Router agent of the Teluvant panel: panel link, local API, LAN scans, Tuya
 devices, LAN proxy sessions, WAN failover and configuration backups.
CONTROL
install -m 0644 "$FILES/kavro-agent.conffiles" "$ctrl/conffiles"
install -m 0755 "$FILES/kavro-agent.postinst" "$ctrl/postinst"
install -m 0755 "$FILES/kavro-agent.prerm" "$ctrl/prerm"
chmod 0755 "$ctrl"

pack() {
  # The same options as OpenWrt's ipkg-build: entries sorted, owned by root, one fixed time.
  (cd "$1" && tar --format=gnu --sort=name --numeric-owner --owner=0 --group=0 \
    --mtime="@$epoch" -cf - .) | gzip -n -9 >"$2"
}
pkg=$work/pkg
mkdir -p "$pkg"
printf '2.0\n' >"$pkg/debian-binary"
pack "$ctrl" "$pkg/control.tar.gz"
pack "$data" "$pkg/data.tar.gz"
touch -d "@$epoch" "$pkg/debian-binary" "$pkg/control.tar.gz" "$pkg/data.tar.gz"

out=$outdir/kavro-agent_${version}_${arch}.ipk
rm -f "$out"
# D: no times, owners or modes of the build machine in the ar headers.
(cd "$pkg" && ar rcD "$out.tmp" debian-binary control.tar.gz data.tar.gz)
mv -f "$out.tmp" "$out"
echo "$out"
