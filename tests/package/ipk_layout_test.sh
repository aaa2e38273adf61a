#!/usr/bin/env bash
# Builds an .ipk from the agent of this build tree with scripts/build-ipk.sh, unpacks it as
# OpenWrt's opkg does (gzip, then tar) and checks what opkg, procd and sysupgrade will find: the
# package's members in order, the files with their modes and root ownership, the kproxy link,
# the control fields, conffiles and the sysupgrade keep list, the maintainer scripts (read and
# syntax-checked, never run) and that the same inputs give the same bytes. Executables of
# another machine, word size, byte order or float ABI than the architecture are refused.
# Usage: ipk_layout_test.sh AGENT_EXECUTABLE SOURCE_DIR
set -uo pipefail
exe=$1 src=$2
pkgdir=$src/packaging/openwrt/kavro-agent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

# ---- building -------------------------------------------------------------------------------
cp "$exe" "$work/agent"
ipk=$(KAVRO_PKG_VERSION=1.2.3-1 SOURCE_DATE_EPOCH=1700000000 bash "$src/scripts/build-ipk.sh" "$work/agent" x86_64 "$work/out") ||
  { echo "FAIL: build-ipk.sh failed" >&2; exit 1; }
expect_eq "package path" "$ipk" "$work/out/kavro-agent_1.2.3-1_x86_64.ipk"

# The same inputs at other file times give the same bytes.
touch -d '2001-02-03 04:05:06' "$work/agent"
again=$(KAVRO_PKG_VERSION=1.2.3-1 SOURCE_DATE_EPOCH=1700000000 bash "$src/scripts/build-ipk.sh" "$work/agent" x86_64 "$work/again")
cmp -s "$ipk" "$again" || fail "two builds of the same inputs differ"

# Arguments that must be refused, each with a non-zero status and no package left behind.
build=$src/scripts/build-ipk.sh
refused() { # what command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then fail "accepted: $what"; fi
}
refused "no arguments" bash "$build"
refused "missing executable" bash "$build" "$work/none" x86_64 "$work/bad"
refused "architecture with a blank" bash "$build" "$work/agent" "mips el" "$work/bad"
refused "architecture with a slash" bash "$build" "$work/agent" ../x "$work/bad"
refused "version that is no opkg version" env KAVRO_PKG_VERSION=dev bash "$build" "$work/agent" x86_64 "$work/bad"
refused "version with a shell character" env 'KAVRO_PKG_VERSION=1.0;x' bash "$build" "$work/agent" x86_64 "$work/bad"

# Executables that do not fit the architecture, as small ELF headers: class, byte order,
# machine, flags and (MIPS) the FP ABI of a .MIPS.abiflags section (1 double, 3 soft).
elf() { # out class(32|64) order(le|be) machine flags [fp_abi]
  python3 - "$@" <<'PY'
import struct, sys
out, cls, order, machine, flags = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5], 0)
fp = int(sys.argv[6]) if len(sys.argv) > 6 else None
e = "<" if order == "le" else ">"
ident = b"\x7fELF" + bytes([1 if cls == 32 else 2, 1 if order == "le" else 2, 1]) + bytes(9)
ehsize, shentsize = (52, 40) if cls == 32 else (64, 64)
body, sections = b"", []
if fp is not None:
    names = b"\0.MIPS.abiflags\0.shstrtab\0"
    abiflags = struct.pack(e + "HBBBBBBIIII", 0, 32, 2, 1, 1, 0, fp, 0, 0, 1, 0)
    off = ehsize
    sections = [(0, 0, 0, 0, 0), (1, 0x7000002A, off, len(abiflags), 24),
                (16, 3, off + len(abiflags), len(names), 0)]
    body = abiflags + names
shoff = ehsize + len(body) if sections else 0
def sh(name, typ, off, size, entsize):
    if cls == 32:
        return struct.pack(e + "IIIIIIIIII", name, typ, 0, 0, off, size, 0, 0, 8, entsize)
    return struct.pack(e + "IIQQQQIIQQ", name, typ, 0, 0, off, size, 0, 0, 8, entsize)
if cls == 32:
    hdr = ident + struct.pack(e + "HHIIIIIHHHHHH", 2, machine, 1, 0, 0, shoff, flags, ehsize, 32, 0, shentsize, len(sections), 2 if sections else 0)
else:
    hdr = ident + struct.pack(e + "HHIQQQIHHHHHH", 2, machine, 1, 0, 0, shoff, flags, ehsize, 56, 0, shentsize, len(sections), 2 if sections else 0)
with open(out, "wb") as f:
    f.write(hdr + body + b"".join(sh(*s) for s in sections))
PY
}
elf "$work/mipsel-soft" 32 le 8 0x70001007 3
elf "$work/mipsel-hard" 32 le 8 0x70001007 1
elf "$work/mips-soft" 32 be 8 0x70001007 3
elf "$work/mipsel-nofp" 32 le 8 0x70001007
elf "$work/mips64el" 64 le 8 0x80000007
elf "$work/aarch64" 64 le 183 0
elf "$work/arm-hard" 32 le 40 0x05000400
elf "$work/arm-soft" 32 le 40 0x05000200
printf 'not an executable\n' >"$work/text"
# executable  architecture  accepted?
while read -r file arch ok; do
  if bash "$build" "$work/$file" "$arch" "$work/elf-$file-$arch" >/dev/null 2>"$work/elf.err"; then
    [ "$ok" = yes ] || fail "$file packed as $arch"
  else
    [ "$ok" = no ] || fail "$file refused as $arch: $(cat "$work/elf.err")"
    grep -q -- "$arch" "$work/elf.err" || fail "$file as $arch: no reason given: $(cat "$work/elf.err")"
    [ -z "$(ls -A "$work/elf-$file-$arch" 2>/dev/null)" ] || fail "refused $file as $arch left a package"
  fi
done <<'TABLE'
mipsel-soft mipsel_24kc        yes
mips-soft   mips_24kc          yes
aarch64     aarch64_cortex-a53 yes
arm-hard    arm_cortex-a7_neon-vfpv4 yes
arm-soft    arm_arm926ej-s     yes
agent       mipsel_24kc        no
mipsel-hard mipsel_24kc        no
mipsel-nofp mipsel_24kc        no
mips-soft   mipsel_24kc        no
mipsel-soft mips_24kc          no
mips64el    mipsel_24kc        no
mipsel-soft aarch64_cortex-a53 no
aarch64     x86_64             no
arm-soft    arm_cortex-a7_neon-vfpv4 no
arm-hard    arm_arm926ej-s     no
text        x86_64             no
agent       sparc_v8           no
TABLE
[ -z "$(ls -A "$work/bad" 2>/dev/null)" ] || fail "a refused build left files in $work/bad"

# ---- the package, read as opkg reads it: gzip, then tar ---------------------------------------
mkdir -p "$work/pkg" "$work/ctrl" "$work/data"
gzip -dc "$ipk" >"$work/pkg.tar" || fail "the package is not gzip"
outer=$(tar -tvf "$work/pkg.tar" --numeric-owner --full-time | awk '{ print $1, $2, $4, $5, $6 }')
stamp=$(date -u -d @1700000000 '+%Y-%m-%d %H:%M:%S')
expect_eq "package members" "$outer" "-rw-r--r-- 0/0 $stamp ./debian-binary
-rw-r--r-- 0/0 $stamp ./data.tar.gz
-rw-r--r-- 0/0 $stamp ./control.tar.gz"
tar -xf "$work/pkg.tar" -C "$work/pkg" || fail "tar of the package"
expect_eq "debian-binary" "$(od -An -c "$work/pkg/debian-binary" | tr -s ' ')" " 2 . 0 \\n"
gzip -t "$work/pkg/control.tar.gz" "$work/pkg/data.tar.gz" || fail "members are not gzip"

# "mode owner/group name[ -> target]" per entry, as tar lists them.
listing() { tar -tvzf "$1" --numeric-owner | awk '{ l = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) l = l " " $i; print l }'; }
want_data="drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./etc/
drwxr-xr-x 0/0 ./etc/config/
-rw------- 0/0 ./etc/config/kavro-agent
drwxr-xr-x 0/0 ./etc/init.d/
-rwxr-xr-x 0/0 ./etc/init.d/kavro-agent
drwxr-xr-x 0/0 ./lib/
drwxr-xr-x 0/0 ./lib/upgrade/
drwxr-xr-x 0/0 ./lib/upgrade/keep.d/
-rw-r--r-- 0/0 ./lib/upgrade/keep.d/kavro-agent
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/bin/
-rwxr-xr-x 0/0 ./usr/bin/kavro-agent
lrwxrwxrwx 0/0 ./usr/bin/kproxy -> kavro-agent"
expect_eq "data.tar.gz" "$(listing "$work/pkg/data.tar.gz")" "$want_data"
want_ctrl="drwxr-xr-x 0/0 ./
-rw-r--r-- 0/0 ./conffiles
-rw-r--r-- 0/0 ./control
-rwxr-xr-x 0/0 ./postinst
-rwxr-xr-x 0/0 ./prerm"
expect_eq "control.tar.gz" "$(listing "$work/pkg/control.tar.gz")" "$want_ctrl"
times=$(tar -tvzf "$work/pkg/data.tar.gz" --full-time | awk '{ print $4 " " $5 }' | sort -u)
expect_eq "data times" "$times" "$(date -u -d @1700000000 '+%Y-%m-%d %H:%M:%S')"

tar -xzf "$work/pkg/data.tar.gz" -C "$work/data" || fail "tar data"
tar -xzf "$work/pkg/control.tar.gz" -C "$work/ctrl" || fail "tar control"
cmp -s "$work/data/usr/bin/kavro-agent" "$exe" || fail "usr/bin/kavro-agent is not the executable given"
cmp -s "$work/data/etc/init.d/kavro-agent" "$pkgdir/files/kavro-agent.init" || fail "init script differs from files/"
cmp -s "$work/data/etc/config/kavro-agent" "$pkgdir/files/kavro-agent.config" || fail "UCI file differs from files/"
# Under the name kproxy the unpacked executable is the launcher; as itself it says its version.
"$work/data/usr/bin/kavro-agent" version | grep -q '^kavro-agent v' || fail "unpacked executable does not run"
"$work/data/usr/bin/kproxy" --help 2>&1 | grep -q -- '--source-dev' || fail "kproxy link does not start the launcher"

# ---- control fields -------------------------------------------------------------------------
field() { sed -n "s/^$1: //p" "$work/ctrl/control"; }
expect_eq "Package" "$(field Package)" "kavro-agent"
expect_eq "Version" "$(field Version)" "1.2.3-1"
expect_eq "Architecture" "$(field Architecture)" "x86_64"
files_bytes=$(find "$work/data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
expect_eq "Installed-Size" "$(field Installed-Size)" "$files_bytes"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# Every library the agent loads and every tool it starts, named as OpenWrt packages.
depends=",$(field Depends | tr -d ' '),"
# The CA bundle for verified TLS, conntrack for failover's flush of stale connections.
for dep in libc libstdcpp libopenssl libcurl libyaml-cpp zlib libexpat ca-bundle nmap ip-full conntrack; do
  case "$depends" in *",$dep,"*) ;; *) fail "Depends lacks $dep" ;; esac
done
# libatomic only where 64-bit atomics are library calls (32-bit MIPS).
case "$depends" in *",libatomic,"*) fail "Depends names libatomic for x86_64" ;; esac
mips_ipk=$(KAVRO_PKG_VERSION=1.2.3-1 SOURCE_DATE_EPOCH=1700000000 bash "$build" "$work/mipsel-soft" mipsel_24kc "$work/mips-out")
mips_depends=,$(gzip -dc "$mips_ipk" | tar -xOf - ./control.tar.gz | tar -xzOf - ./control | sed -n 's/^Depends: //p' | tr -d ' '),
case "$mips_depends" in *",libatomic,"*) ;; *) fail "Depends lacks libatomic for mipsel_24kc: $mips_depends" ;; esac
# Each shared library the executable needs comes from a package it depends on.
for lib in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case "$lib" in
    libc.so* | libm.so* | libpthread.so* | libdl.so* | librt.so* | ld-linux*) pkg=libc ;;
    libstdc++.so* | libgcc_s.so*) pkg=libstdcpp ;;
    libssl.so* | libcrypto.so*) pkg=libopenssl ;;
    libcurl.so*) pkg=libcurl ;;
    libyaml-cpp.so*) pkg=libyaml-cpp ;;
    libz.so*) pkg=zlib ;;
    libexpat.so*) pkg=libexpat ;;
    libatomic.so*) pkg=libatomic ;;
    # A sanitizer build of the tests links the sanitizers' runtimes; a router build never does.
    libasan.so* | libubsan.so* | libtsan.so* | liblsan.so*) continue ;;
    *) fail "no package named for the library $lib"; continue ;;
  esac
  case "$depends" in *",$pkg,"*) ;; *) fail "$lib needs $pkg, which Depends lacks" ;; esac
done

# ---- conffiles ------------------------------------------------------------------------------
conffiles=$(cat "$work/ctrl/conffiles")
mk_conffiles=$(sed -n '/^define Package\/kavro-agent\/conffiles/,/^endef/p' "$pkgdir/Makefile" | sed '1d;$d')
expect_eq "conffiles (ipk and Makefile)" "$conffiles" "$mk_conffiles"
for f in /etc/config/kavro-agent /etc/kavro-agent/state.json; do
  grep -qx "$f" <<<"$conffiles" || fail "conffiles lacks $f"
done
# sysupgrade keeps what the keep list names (a folder with everything in it): the token, the
# failover hook and the YAML configuration must survive an upgrade.
keep=$work/data/lib/upgrade/keep.d/kavro-agent
kept() {
  local p
  while read -r p; do
    case "$p" in "" | "#"*) continue ;; */) case "$1" in "$p"*) return 0 ;; esac ;; "$1") return 0 ;; esac
  done <"$keep"
  return 1
}
for f in /etc/kavro-agent/state.json /etc/kavro-agent/failover.user /etc/kavro-agent.yaml; do
  kept "$f" || fail "the sysupgrade keep list lacks $f"
done
mk_install=$(sed -n '/^define Package\/kavro-agent\/install/,/^endef/p' "$pkgdir/Makefile")
grep -q 'kavro-agent.upgrade $(1)/lib/upgrade/keep.d/kavro-agent' <<<"$mk_install" || fail "the Makefile does not install the keep list"
while read -r f; do
  case "$f" in /etc/*) ;; *) fail "conffile outside /etc: $f" ;; esac
done <<<"$conffiles"

# ---- maintainer scripts and the init script: read, never run --------------------------------
for s in postinst prerm; do
  script=$work/ctrl/$s
  expect_eq "$s interpreter" "$(head -n 1 "$script")" "#!/bin/sh"
  sh -n "$script" || fail "$s: syntax"
  # In an image build nothing may run: the guard is the first command.
  first=$(grep -v '^[[:space:]]*\(#\|$\)' "$script" | head -n 1)
  expect_eq "$s first command" "$first" '[ -n "${IPKG_INSTROOT}" ] && exit 0'
done
grep -q '/etc/init.d/kavro-agent enable' "$work/ctrl/postinst" || fail "postinst does not enable the service"
grep -q '/etc/init.d/kavro-agent start' "$work/ctrl/postinst" || fail "postinst does not start the service"
grep -q '/etc/init.d/kavro-agent stop' "$work/ctrl/prerm" || fail "prerm does not stop the service"

init=$work/data/etc/init.d/kavro-agent
expect_eq "init interpreter" "$(head -n 1 "$init")" "#!/bin/sh /etc/rc.common"
sh -n "$init" || fail "init script: syntax"
for line in 'USE_PROCD=1' 'procd_set_param command "$PROG"' 'PROG=/usr/bin/kavro-agent' \
  'procd_set_param respawn 3600 5 0' 'procd_set_param reload_signal HUP' \
  'procd_add_reload_trigger "kavro-agent"' 'procd_send_signal kavro-agent agent HUP'; do
  grep -qF -- "$line" "$init" || fail "init script lacks: $line"
done
for fn in start_service service_triggers reload_service restart; do
  grep -q "^$fn() {" "$init" || fail "init script lacks $fn()"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ipk layout: all checks passed"
