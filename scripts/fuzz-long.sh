#!/usr/bin/env bash
# Long fuzzing with random seeds, for as long as you like: builds the fuzzers
# (build-fuzz/, clang), then runs each for the given time from its committed
# corpus.  A fault stops that fuzzer; the input that shows it is copied into
# fuzz/corpus/<name>/ so it is committed together with its fix, and from then
# on ./test.sh runs it on every clone.
#
#   scripts/fuzz-long.sh [--seconds N] [--grow] [NAME...]
#     --seconds N  time per fuzzer (default 3600)
#     --grow       also merge the new inputs that reach new code into
#                  fuzz/corpus/<name>/ (minimised; review before committing)
#     NAME         fuzzers to run (default: all, e.g. userfield_fuzz)
#   QX_JOBS        parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=3600
grow=0
names=()
while (($#)); do
    case "$1" in
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --grow) grow=1; shift ;;
        -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz-long.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
        *) names+=("$1"); shift ;;
    esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz-long.sh: --seconds takes whole seconds" >&2; exit 2; }

. scripts/ensure-packages.sh
ensure_packages cmake ninja-build clang libclang-rt-14-dev
echo "== build fuzzers"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON >/dev/null
if ((${#names[@]} == 0)); then
    cmake --build build-fuzz -j "${QX_JOBS:-$(nproc)}"
    for fuzzer in build-fuzz/fuzz/*_fuzz; do [ -x "$fuzzer" ] && names+=("$(basename "$fuzzer")"); done
else
    cmake --build build-fuzz -j "${QX_JOBS:-$(nproc)}" --target "${names[@]}"
fi

failed=0
for name in "${names[@]}"; do
    fuzzer=build-fuzz/fuzz/$name
    [ -x "$fuzzer" ] || { echo "fuzz-long.sh: no fuzzer $name" >&2; exit 2; }
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    work=$(mktemp -d)
    mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp" "fuzz/corpus/$name"
    cp -r "fuzz/corpus/$name/." "$work/corpus/"
    log=build-fuzz/$name.long.log
    echo "== fuzz $name for ${seconds}s, seed $seed (log $log)"
    if TMPDIR=$work/tmp "$fuzzer" -seed="$seed" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
        tail -n 3 "$log"
    else
        failed=1
        tail -n 40 "$log"
        for artifact in "$work/artifacts"/*; do
            [ -f "$artifact" ] || continue
            kept=fuzz/corpus/$name/$(basename "$artifact")
            cp "$artifact" "$kept"
            echo "fuzzer $name found a fault: the input is kept as $kept"
            echo "  reproduce: $fuzzer $kept"
            echo "  mend the fault, then commit the input together with the fix"
        done
    fi
    if [ "$grow" -eq 1 ]; then
        # Only inputs that add coverage join the committed corpus.
        TMPDIR=$work/tmp "$fuzzer" -merge=1 "fuzz/corpus/$name" "$work/corpus" >>"$log" 2>&1 || true
        echo "   corpus fuzz/corpus/$name now holds $(find "fuzz/corpus/$name" -type f | wc -l) inputs"
    fi
    rm -rf "$work"
done
exit "$failed"
