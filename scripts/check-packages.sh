#!/usr/bin/env bash
# Checks the Debian packages that cpack made in a build directory:
#   scripts/check-packages.sh BUILD_DIR ARCH
# ARCH is the Debian architecture the packages must carry (amd64, arm64).
# Checks each package's name, architecture, dependencies and contents list,
# that the gateway's programs need nothing beyond the C and C++ runtime, that
# the binaries are built for ARCH, that the systemd unit verifies, and - when
# ARCH is this machine's - that the unpacked programs run from the unpacked
# tree under a QX_ROOT of their own: a data server starts, answers and stops.
set -euo pipefail

build=${1:?usage: check-packages.sh BUILD_DIR ARCH}
arch=${2:?usage: check-packages.sh BUILD_DIR ARCH}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "check-packages: $*" >&2; exit 1; }

package() {  # the .deb of a package name
    local deb="$build/${1}_${version}_${arch}.deb"
    [ -f "$deb" ] || fail "missing package $deb"
    echo "$deb"
}

gateway=$(package qx-gateway)
arcsrv=$(package qx-arcsrv)
dev=$(package libqx-dev)

field() { dpkg-deb -f "$1" "$2"; }
for deb in "$gateway" "$arcsrv" "$dev"; do
    [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb") is not for $arch"
done

# Only the reference server may depend on SQLite.
field "$gateway" Depends | grep -q sqlite && fail "qx-gateway depends on SQLite"
field "$arcsrv" Depends | grep -q 'libsqlite3-0' || fail "qx-arcsrv lacks its SQLite dependency"

# Contents: each package holds what it is for, and nothing of another.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's#^\./#/#'; }
expect() {  # package, path...
    local deb=$1 list
    shift
    list=$(contents "$deb")
    for path in "$@"; do
        grep -qx -- "$path" <<<"$list" || fail "$(basename "$deb") lacks $path"
    done
}
programs="qx_datasrv qx_calc qx_lnk_MBus qx_iot2000_io qx_iot2000_in qx_arc_clt qx_lnk_BROL_ENERGIE qx_ctrl"
expect "$gateway" $(for p in $programs qx_inspect; do echo /usr/bin/$p; done) \
    /usr/lib/systemd/system/qx-ctrl.service /usr/share/qx-gateway/examples/qx_ctrl.ini
expect "$arcsrv" /usr/bin/qx_arcsrv
multiarch_lib=$(contents "$dev" | grep '/libqx\.a$' || true)
[ -n "$multiarch_lib" ] || fail "libqx-dev lacks libqx.a"
expect "$dev" /usr/include/qx.h /usr/include/qx/records.h "$(dirname "$multiarch_lib")/libqxmain.a" \
    "$(dirname "$multiarch_lib")/cmake/qx/qxConfig.cmake"
contents "$gateway" | grep -q 'qx_arcsrv$' && fail "qx-gateway carries the reference server"
contents "$arcsrv" | grep -q 'qx_datasrv$' && fail "qx-arcsrv carries a gateway program"
echo "packages: names, architecture, dependencies and contents of $arch are right"

# Unpack and look at the binaries.
root="$work/root"
for deb in "$gateway" "$arcsrv" "$dev"; do dpkg-deb -x "$deb" "$root"; done
case $arch in
    amd64) machine="Advanced Micro Devices X86-64" ;;
    arm64) machine="AArch64" ;;
    *) fail "unknown architecture $arch" ;;
esac
for p in $programs qx_inspect qx_arcsrv; do
    bin="$root/usr/bin/$p"
    readelf -h "$bin" | grep -q "Machine: *$machine" || fail "$p is not a $arch binary"
done
for p in $programs; do
    needed=$(readelf -d "$root/usr/bin/$p" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
    for lib in $needed; do
        case $lib in
            libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
            *) fail "$p needs $lib beyond the C and C++ runtime" ;;
        esac
    done
done
echo "packages: binaries are $arch, the gateway needs only the C and C++ runtime"

# The unit, with its command looked up in the unpacked tree.
unit="$work/qx-ctrl.service"
sed "s#@/usr/bin/#@$root/usr/bin/#" "$root/usr/lib/systemd/system/qx-ctrl.service" >"$unit"
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify complains: $verify"
echo "packages: the systemd unit verifies"

if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    exit 0
fi

# Run the unpacked programs below a sandbox of their own.
sandbox="$work/sandbox"
mkdir -p "$sandbox/home/kwz/log" "$sandbox/tmp"
cp "$root"/usr/share/qx-gateway/examples/*.ini "$sandbox/home/kwz/"
for p in $programs qx_inspect qx_arcsrv; do
    QX_ROOT=$sandbox "$root/usr/bin/$p" --version >/dev/null || fail "$p --version failed"
done
QX_ROOT=$sandbox PATH="$root/usr/bin:$PATH" unshare --ipc bash -c '
    qx_datasrv >"$1/datasrv.out" 2>&1 &
    server=$!
    for _ in $(seq 100); do qx_inspect tags >/dev/null 2>&1 && break; sleep 0.1; done
    qx_inspect tags >"$1/tags.out" || { cat "$1/datasrv.out"; exit 1; }
    qx_inspect stop >/dev/null
    wait $server
' _ "$work" || fail "the unpacked data server did not start, answer and stop (output in the log above)"
[ -s "$work/tags.out" ] || fail "the unpacked qx_inspect printed no tags"
echo "packages: the unpacked data server ran under QX_ROOT and stopped"
