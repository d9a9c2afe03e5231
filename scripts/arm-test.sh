#!/usr/bin/env bash
# Cross-builds the library, the programs and the unit and program tests for
# the gateway's 64-bit ARM and runs the tests under user-mode emulation
# (qemu-aarch64), then builds and checks the arm64 packages.
#   scripts/arm-test.sh [BUILD_DIR]      (default build-arm)
#   QX_JOBS   parallel build and test jobs (default: number of cores)
# The system tests (several programs together, started by fork and exec) are
# not run here: exec of an ARM program from an emulated process needs the
# kernel's binfmt_misc registration, which a test run must not depend on.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm}
jobs=${QX_JOBS:-$(nproc)}

. scripts/ensure-packages.sh
# The arm64 libraries of the tests and the reference server come from
# Debian's arm64 packages beside the native ones.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "== adding the arm64 architecture to dpkg"
    $sudo dpkg --add-architecture arm64
    $sudo apt-get update -q
fi
ensure_packages g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64 libgmock-dev:arm64 \
    libsqlite3-dev:arm64 systemd binutils

echo "== build for arm64"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
echo "== test on arm64 under qemu-aarch64"
ctest --test-dir "$build" -j "$jobs" -L 'unit|program' --output-on-failure
echo "== arm64 packages"
(cd "$build" && cpack -G DEB >/dev/null)
scripts/check-packages.sh "$build" arm64
