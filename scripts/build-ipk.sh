#!/usr/bin/env bash
# Builds an opkg package of the agent from an executable built for the router.
# Usage: scripts/build-ipk.sh EXECUTABLE ARCH OUTDIR
#   ARCH is the router's opkg architecture (x86_64, aarch64_cortex-a53, mipsel_24kc, ...).
#   KAVRO_PKG_VERSION sets the package version (default: the executable's own, when it runs
#   here and is a release; else 0.0.0); SOURCE_DATE_EPOCH the archive times (default: the time
#   of the repository's last commit), so the same inputs give the same bytes.
# The package is what OpenWrt's opkg reads and its ipkg-build writes: a gzipped tar of
# ./debian-binary, ./data.tar.gz and ./control.tar.gz (control, conffiles, postinst, prerm), in
# that order, every entry owned by 0/0 and dated SOURCE_DATE_EPOCH. The executable must be an ELF
# file of ARCH's machine, word size, byte order and float ABI (OpenWrt's MIPS and most ARM
# targets are soft-float).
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

# ---- the executable's ELF header against ARCH -----------------------------------------------
# Expected class (32|64), byte order (le|be), e_machine and float ABI (soft|hard|-) per opkg
# architecture name.
case "$arch" in
  x86_64) want="64 le 62 -" ;;
  i386_* | i486_* | i586_* | i686_*) want="32 le 3 -" ;;
  aarch64_* | aarch64) want="64 le 183 -" ;;
  arm_*vfp* | arm_*neon*) want="32 le 40 hard" ;;
  arm_*) want="32 le 40 soft" ;;
  mipsel_* | mipsel) want="32 le 8 soft" ;;
  mips_* | mips) want="32 be 8 soft" ;;
  mips64el_*) want="64 le 8 -" ;;
  mips64_*) want="64 be 8 -" ;;
  powerpc_*) want="32 be 20 -" ;;
  powerpc64_*) want="64 be 21 -" ;;
  riscv64_*) want="64 le 243 -" ;;
  *) echo "unknown architecture '$arch': no ELF machine to check the executable against" >&2; exit 1 ;;
esac
read -r want_class want_order want_machine want_float <<<"$want"
refuse() {
  echo "$exe is not an executable for $arch: $*" >&2
  exit 1
}
# Bytes 0-19 and the flags word (at 36 in a 32-bit header, 48 in a 64-bit one), unsigned decimal.
read -r -a header <<<"$(od -An -tu1 -N52 -v "$exe" 2>/dev/null | tr '\n' ' ')"
[ "${#header[@]}" -ge 52 ] || refuse "too short for an ELF header"
[ "${header[0]} ${header[1]} ${header[2]} ${header[3]}" = "127 69 76 70" ] || refuse "no ELF file"
case "${header[4]}" in 1) class=32 ;; 2) class=64 ;; *) refuse "unknown ELF class ${header[4]}" ;; esac
case "${header[5]}" in 1) order=le ;; 2) order=be ;; *) refuse "unknown ELF byte order ${header[5]}" ;; esac
u16() { if [ "$order" = le ]; then echo $((header[$1] + 256 * header[$1 + 1])); else echo $((256 * header[$1] + header[$1 + 1])); fi; }
u32() {
  if [ "$order" = le ]; then echo $((header[$1] + 256 * (header[$1 + 1] + 256 * (header[$1 + 2] + 256 * header[$1 + 3]))))
  else echo $((header[$1 + 3] + 256 * (header[$1 + 2] + 256 * (header[$1 + 1] + 256 * header[$1])))); fi
}
machine=$(u16 18)
if [ "$class" = 32 ]; then flags=$(u32 36); else flags=$(u32 48); fi
[ "$class" = "$want_class" ] || refuse "ELF$class, want ELF$want_class"
[ "$order" = "$want_order" ] || refuse "byte order $order, want $want_order"
[ "$machine" = "$want_machine" ] || refuse "ELF machine $machine, want $want_machine"
float=-
case "$want_machine" in
  40)
    # EF_ARM_ABI_FLOAT_HARD and EF_ARM_ABI_FLOAT_SOFT of an EABI5 executable.
    if (((flags & 0x400) != 0)); then float=hard; elif (((flags & 0x200) != 0)); then float=soft; else float=unknown; fi ;;
  8)
    # The FP ABI of the MIPS ABI flags (.MIPS.abiflags or the GNU attributes).
    fp=$(readelf -A "$exe" 2>/dev/null | sed -n 's/^ *\(FP ABI\|Tag_GNU_MIPS_ABI_FP\): *//p' | head -n 1)
    case "$fp" in
      "") float=unknown ;;
      Soft\ float*) float=soft ;;
      *) float=hard ;;
    esac ;;
esac
if [ "$want_float" != - ] && [ "$float" != "$want_float" ]; then
  refuse "float ABI $float, want $want_float"
fi

version=${KAVRO_PKG_VERSION:-}
if [ -z "$version" ]; then
  # "kavro-agent version 1.4.2"; a development build says "dev", which is no opkg version. An
  # executable that does not answer within 10 s gives no version.
  v=$(timeout 10 "$exe" --version 2>/dev/null | sed -n 's/^kavro-agent version \([0-9][0-9A-Za-z.+~-]*\)$/\1/p' || true)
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
# What the executable loads and the tools the agent starts (failover: ip, conntrack; scans: nmap),
# and the CA bundle its verified TLS needs. 32-bit MIPS does 64-bit atomics through libatomic.
depends="libc, libstdcpp, libopenssl, libcurl, libyaml-cpp, zlib, libexpat"
case "$arch" in mipsel_* | mips_* | mipsel | mips) depends="$depends, libatomic" ;; esac
depends=${KAVRO_PKG_DEPENDS:-"$depends, ca-bundle, nmap, ip-full, conntrack"}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data ctrl=$work/control
mkdir -p "$data/usr/bin" "$data/etc/init.d" "$data/etc/config" "$data/lib/upgrade/keep.d" "$ctrl"

install -m 0755 "$exe" "$data/usr/bin/kavro-agent"
ln -s kavro-agent "$data/usr/bin/kproxy"
install -m 0755 "$FILES/kavro-agent.init" "$data/etc/init.d/kavro-agent"
install -m 0600 "$FILES/kavro-agent.config" "$data/etc/config/kavro-agent"
# What sysupgrade keeps besides the conffiles: the token, the failover hook and its state.
install -m 0644 "$FILES/kavro-agent.upgrade" "$data/lib/upgrade/keep.d/kavro-agent"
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
chmod 0644 "$pkg/debian-binary" "$pkg/control.tar.gz" "$pkg/data.tar.gz"

out=$outdir/kavro-agent_${version}_${arch}.ipk
rm -f "$out"
# The outer tar in ipkg-build's member order (not sorted): opkg reads debian-binary first.
(cd "$pkg" && tar --format=gnu --numeric-owner --owner=0 --group=0 --mtime="@$epoch" \
  -cf - ./debian-binary ./data.tar.gz ./control.tar.gz) | gzip -n -9 >"$out.tmp"
mv -f "$out.tmp" "$out"
echo "$out"
