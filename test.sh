#!/usr/bin/env bash
# Builds and runs the whole test suite: installs the Debian packages it needs
# when they are missing, builds and runs every test, runs the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs every fuzzer.
#   QX_FUZZ_RUNS     inputs per fuzzer (default 20000; 0 skips fuzzing).  Each
#                    fuzzer starts from its committed corpus (fuzz/corpus/<name>)
#                    with a fixed seed, so every clone gets the same verdict;
#                    scripts/fuzz-long.sh fuzzes with random seeds for hours.
#   QX_JOBS          parallel build and test jobs (default: number of cores)
#   QX_ARM           0 skips the arm64 step
# Between the sanitizer run and the fuzzers it builds the Debian packages and
# checks them (scripts/check-packages.sh), then builds for 64-bit ARM and runs
# the unit and program tests there under emulation (scripts/arm-test.sh).
set -euo pipefail
cd "$(dirname "$0")"

jobs=${QX_JOBS:-$(nproc)}
fuzz_runs=${QX_FUZZ_RUNS:-20000}

. scripts/ensure-packages.sh
ensure_packages cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
    libbenchmark-dev util-linux tzdata libsqlite3-dev sqlite3 curl \
    systemd binutils file clang-format

echo "== format"
scripts/check-format.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
echo "== test"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== build with sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
echo "== test with sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== packages"
# A build of its own: packages install below /usr, where the library goes to
# the multiarch folder, unlike the test build's default prefix.
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build build-pkg -j "$jobs"
(cd build-pkg && rm -f ./*.deb && cpack -G DEB >/dev/null)
scripts/check-packages.sh build-pkg "$(dpkg --print-architecture)"

if [ "${QX_ARM:-1}" != 0 ]; then
    # The gateway's own architecture: cross build, unit and program tests
    # under qemu-aarch64, arm64 packages.
    echo "== arm64"
    QX_JOBS=$jobs scripts/arm-test.sh build-arm
fi

if [ "$fuzz_runs" -gt 0 ]; then
    echo "== build fuzzers"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON >/dev/null
    cmake --build build-fuzz -j "$jobs"
    # Without address randomisation: libFuzzer learns from the values its
    # target compares, addresses among them, so a random layout would steer
    # it to other inputs on every run.
    fixed_layout=(setarch "$(uname -m)" -R)
    if ! "${fixed_layout[@]}" true 2>/dev/null; then
        echo "note: address randomisation cannot be switched off here; the fuzz runs may differ from other machines"
        fixed_layout=()
    fi
    for fuzzer in build-fuzz/fuzz/*_fuzz; do
        [ -x "$fuzzer" ] || continue
        name=$(basename "$fuzzer")
        corpus=$(mktemp -d)   # a copy: the run adds what it finds to it
        scratch=$(mktemp -d)  # the fuzzer's own files, gone with it
        [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
        echo "== fuzz $name: $fuzz_runs inputs from its corpus, seed 1"
        # Same corpus, seed and number of inputs, no reload by the clock and a
        # fixed memory layout: the same inputs on every machine.
        if ! TMPDIR=$scratch "${fixed_layout[@]}" "$fuzzer" -seed=1 -runs="$fuzz_runs" -reload=0 -print_final_stats=0 \
                -artifact_prefix="build-fuzz/$name-" "$corpus" >"build-fuzz/$name.log" 2>&1; then
            tail -n 60 "build-fuzz/$name.log"
            echo "fuzzer $name found a fault (input saved as build-fuzz/$name-*)"
            echo "reproduce: build-fuzz/fuzz/$name build-fuzz/$name-<file>; add the input to fuzz/corpus/$name/ with its fix"
            rm -rf "$corpus" "$scratch"
            exit 1
        fi
        rm -rf "$corpus" "$scratch"
        tail -n 2 "build-fuzz/$name.log"
    done
fi
echo "== all tests passed"
