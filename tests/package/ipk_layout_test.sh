#!/usr/bin/env bash
# Builds an .ipk from the agent of this build tree with scripts/build-ipk.sh, unpacks it with ar
# and tar and checks what opkg and procd will find: the archive's members, the files with their
# modes and root ownership, the kproxy link, the control fields, conffiles, the maintainer
# scripts (read and syntax-checked, never run) and that the same inputs give the same bytes.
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
[ -z "$(ls -A "$work/bad" 2>/dev/null)" ] || fail "a refused build left files in $work/bad"

# ---- the archive ----------------------------------------------------------------------------
expect_eq "ar members" "$(ar t "$ipk" | tr '\n' ' ')" "debian-binary control.tar.gz data.tar.gz "
mkdir -p "$work/ar" "$work/ctrl" "$work/data"
(cd "$work/ar" && ar x "$ipk") || fail "ar x"
expect_eq "debian-binary" "$(od -An -c "$work/ar/debian-binary" | tr -s ' ')" " 2 . 0 \\n"
gzip -t "$work/ar/control.tar.gz" "$work/ar/data.tar.gz" || fail "members are not gzip"

# "mode owner/group name[ -> target]" per entry, as tar lists them.
listing() { tar -tvzf "$1" --numeric-owner | awk '{ l = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) l = l " " $i; print l }'; }
want_data="drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./etc/
drwxr-xr-x 0/0 ./etc/config/
-rw------- 0/0 ./etc/config/kavro-agent
drwxr-xr-x 0/0 ./etc/init.d/
-rwxr-xr-x 0/0 ./etc/init.d/kavro-agent
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/bin/
-rwxr-xr-x 0/0 ./usr/bin/kavro-agent
lrwxrwxrwx 0/0 ./usr/bin/kproxy -> kavro-agent"
expect_eq "data.tar.gz" "$(listing "$work/ar/data.tar.gz")" "$want_data"
want_ctrl="drwxr-xr-x 0/0 ./
-rw-r--r-- 0/0 ./conffiles
-rw-r--r-- 0/0 ./control
-rwxr-xr-x 0/0 ./postinst
-rwxr-xr-x 0/0 ./prerm"
expect_eq "control.tar.gz" "$(listing "$work/ar/control.tar.gz")" "$want_ctrl"
times=$(tar -tvzf "$work/ar/data.tar.gz" --full-time | awk '{ print $4 " " $5 }' | sort -u)
expect_eq "data times" "$times" "$(date -u -d @1700000000 '+%Y-%m-%d %H:%M:%S')"

tar -xzf "$work/ar/data.tar.gz" -C "$work/data" || fail "tar data"
tar -xzf "$work/ar/control.tar.gz" -C "$work/ctrl" || fail "tar control"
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
for dep in libc libstdcpp libopenssl libcurl libyaml-cpp zlib libexpat nmap ip-full; do
  case "$depends" in *",$dep,"*) ;; *) fail "Depends lacks $dep" ;; esac
done
# The same names in the buildroot Makefile.
mk_depends=" $(sed -n 's/^ *DEPENDS:=//p' "$pkgdir/Makefile") "
for dep in libstdcpp libopenssl libcurl libyaml-cpp zlib libexpat nmap ip-full; do
  case "$mk_depends" in *" +$dep "*) ;; *) fail "Makefile DEPENDS lacks +$dep" ;; esac
done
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
