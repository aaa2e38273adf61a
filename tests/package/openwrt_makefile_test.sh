#!/usr/bin/env bash
# The OpenWrt package Makefile, read by make itself with stand-ins of the buildroot's includes
# (tests/package/openwrt-stub: Download and BuildPackage print what they are given) and checked
# against the names the base tree and the packages feed really have
# (packaging/openwrt/feed-packages.txt): build dependencies, run-time dependencies and their
# conditions, the second download with its sha256, the files installed, conffiles and the
# sysupgrade keep list. Nothing is compiled: that needs the SDK.
# Usage: openwrt_makefile_test.sh SOURCE_DIR
set -uo pipefail
src=$1
pkgdir=$src/packaging/openwrt/kavro-agent
stub=$src/tests/package/openwrt-stub
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The Makefile's values for one target architecture.
read_makefile() { # arch
  make -s -n -C "$pkgdir" -f Makefile TOPDIR="$stub" ARCH="$1" --eval '.kavro-read: ; @:' .kavro-read 2>&1 |
    grep -E '^[A-Za-z_0-9]+=' || true
}
# A parse error of the Makefile shows as no values at all.
declare -A mk
while IFS= read -r line; do mk[${line%%=*}]=${line#*=}; done < <(read_makefile x86_64)
declare -A mk_mips
while IFS= read -r line; do mk_mips[${line%%=*}]=${line#*=}; done < <(read_makefile mipsel)
if [ "${mk[PKG_NAME]:-}" != kavro-agent ]; then
  echo "FAIL: the Makefile was not read:" >&2
  make -s -n -C "$pkgdir" -f Makefile TOPDIR="$stub" --eval '.kavro-read: ; @:' .kavro-read 2>&1 | head -n 20 >&2
  exit 1
fi

# ---- names against the feed --------------------------------------------------------------------
declare -A sources binaries
while IFS= read -r line; do
  line=${line%%#*}
  [ -n "${line// /}" ] || continue
  sources[${line%%:*}]=1
  for b in ${line#*:}; do binaries[$b]=1; done
done <"$src/packaging/openwrt/feed-packages.txt"

for dep in ${mk[PKG_BUILD_DEPENDS]}; do
  name=${dep%%/*} # "pkg/host" names the host build of pkg
  [ -n "${sources[$name]:-}" ] || fail "PKG_BUILD_DEPENDS names '$dep', which is no source package of the feed"
done
# "+name", "+cond:name" or "+(a||b):name"; "@cond" is a condition on the package itself.
declare -A runtime
for dep in ${mk[DEPENDS]}; do
  case "$dep" in
    @*) continue ;;
    +*) ;;
    *) fail "DEPENDS entry '$dep' does not select its package (no +)" ;;
  esac
  name=${dep#+}
  cond=""
  case "$name" in *:*) cond=${name%:*} name=${name##*:} ;; esac
  [ -n "${binaries[$name]:-}" ] || fail "DEPENDS names '$name', which is no package of the feed"
  runtime[$name]=$cond
done
# What the agent loads and starts, and the CA bundle its verified TLS reads.
for name in libstdcpp libopenssl libcurl libyaml-cpp zlib libexpat ca-bundle nmap ip-full conntrack; do
  [ "${runtime[$name]+set}" = set ] || { fail "DEPENDS lacks $name"; continue; }
  [ -z "${runtime[$name]}" ] || fail "DEPENDS takes $name only under ${runtime[$name]}"
done
[ "${runtime[libatomic]:-}" = "(mips||mipsel)" ] || fail "libatomic must be a dependency on 32-bit MIPS alone, not '${runtime[libatomic]-none}'"
case " ${mk_mips[CMAKE_OPTIONS]} " in *" -DCMAKE_CXX_STANDARD_LIBRARIES=-latomic "*) ;; *) fail "mipsel build does not link libatomic" ;; esac
case " ${mk[CMAKE_OPTIONS]} " in *"-latomic"*) fail "x86_64 build links libatomic" ;; esac
case " ${mk[CMAKE_OPTIONS]} " in *" -DKAVRO_BUILD_TESTS=OFF "*) ;; *) fail "the package builds the tests" ;; esac

# ---- CLI11, which the feed lacks: a download checked by its sha256 -------------------------------
url=${mk[DOWNLOAD_cli11_URL]:-} url_file=${mk[DOWNLOAD_cli11_URL_FILE]:-} file=${mk[DOWNLOAD_cli11_FILE]:-}
hash=${mk[DOWNLOAD_cli11_HASH]:-}
case "$url" in https://github.com/CLIUtils/CLI11/*) ;; *) fail "CLI11 download URL '$url'" ;; esac
[[ "$url_file" =~ ^v[0-9]+\.[0-9]+\.[0-9]+\.tar\.gz$ ]] || fail "CLI11 release file '$url_file'"
[[ "$file" =~ ^CLI11-[0-9]+\.[0-9]+\.[0-9]+\.tar\.gz$ ]] || fail "CLI11 local file name '$file'"
[ "${url_file#v}" = "${file#CLI11-}" ] || fail "CLI11 release '$url_file' saved as '$file'"
[[ "$hash" =~ ^[0-9a-f]{64}$ ]] || fail "CLI11 download has no sha256: '$hash'"
case "${mk[PREPARE]}" in *"\$(DL_DIR)/$file"* | *"/dl/$file"*) ;; *) fail "Build/Prepare does not unpack $file: ${mk[PREPARE]}" ;; esac
inc="/CLI11-${url_file#v}" inc="${inc%.tar.gz}/include"
case " ${mk[TARGET_CXXFLAGS]} " in *"$inc "*) ;; *) fail "CLI11's headers ($inc) are not on the include path: ${mk[TARGET_CXXFLAGS]}" ;; esac

# ---- files -------------------------------------------------------------------------------------
install=${mk[INSTALL]//\\n/$'\n'}
for f in $(grep -o '\./files/[^ ]*' <<<"$install"); do
  [ -f "$pkgdir/$f" ] || fail "the Makefile installs $f, which does not exist"
done
for want in '/ROOT/usr/bin/kavro-agent' '/ROOT/etc/init.d/kavro-agent' '/ROOT/etc/config/kavro-agent' \
  './files/kavro-agent.upgrade /ROOT/lib/upgrade/keep.d/kavro-agent'; do
  grep -qF -- "$want" <<<"$install" || fail "the Makefile does not install $want"
done
conffiles=${mk[CONFFILES]//\\n/$'\n'}
conffiles=$(sed '/^$/d' <<<"$conffiles")
[ "$conffiles" = "$(cat "$pkgdir/files/kavro-agent.conffiles")" ] ||
  fail "conffiles of the Makefile and files/kavro-agent.conffiles differ: $conffiles"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "OpenWrt Makefile: all checks passed"
