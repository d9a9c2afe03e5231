#!/usr/bin/env bash
# Runs the whole gateway on the example plant (tools/plant): builds the
# programs when needed, then starts, in a sandbox (QX_ROOT in a temporary
# directory, private IPC and mount namespaces), the peers beside the gateway
# (the simulated M-Bus, the fake sysfs with its pulse generator, the archive
# server qx_arcsrv with its SQLite file, the recording upload script) and the
# supervisor qx_ctrl, which starts the seven programs of its table.  Every
# few seconds it shows the tags, the newest archive rows, what the server
# stored, the CSV files and the end of the common log.  Ctrl-C, or
# qx_inspect stop from another shell, stops everything through the
# supervisor and removes the temporary sandbox.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    cat <<'USAGE'
usage: ./run.sh [--root DIR] [--every SECONDS] [--seconds N]
  --root DIR     sandbox directory to use and keep (also QX_RUN_ROOT)
  --every S      seconds between two displays (default 5)
  --seconds N    stop by itself after N seconds; exit 0 only when tag
                 values changed and archive rows arrived (with N of 75 or
                 more also rows at the archive server, which receives the
                 archive each full minute)
  QX_BIN_DIR     build directory holding the programs (skips the build)
  QX_RUN_BUILD   build directory to build into (default build-run)
Needs root for the fake sysfs (a FUSE file system) and the namespaces.
USAGE
}

root=${QX_RUN_ROOT:-}
every=5
seconds=0
args=("$@")
while (($#)); do
    case "$1" in
        --root) root=${2:?--root needs a directory}; shift 2 ;;
        --every) every=${2:?--every needs seconds}; shift 2 ;;
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
[[ $every =~ ^[1-9][0-9]*$ && $seconds =~ ^[0-9]+$ ]] || { echo "run.sh: --every and --seconds take whole seconds" >&2; exit 2; }

# A chosen sandbox is checked before anything is built or made, so a refused
# one leaves nothing behind.
if [ -n "$root" ]; then
    if [ -e "$root" ] && [ ! -d "$root" ]; then
        echo "run.sh: --root $root is not a directory" >&2
        exit 2
    fi
    archive=$(realpath -m -- "$root")/archiv
    if [ ${#archive} -gt 63 ]; then
        echo "run.sh: the archive directory $archive is longer than 63 characters; choose a shorter --root" >&2
        exit 2
    fi
fi

# ---- Outside the namespaces: build, then enter private IPC and mount namespaces
if [ -z "${QX_RUN_INNER:-}" ]; then
    if [ -z "${QX_BIN_DIR:-}" ]; then
        . "$here/scripts/ensure-packages.sh"
        ensure_packages cmake ninja-build g++ util-linux procps libsqlite3-dev sqlite3
        build=${QX_RUN_BUILD:-$here/build-run}
        targets=(qx_ctrl qx_datasrv qx_calc qx_lnk_MBus qx_iot2000_io qx_iot2000_in qx_arc_clt qx_lnk_BROL_ENERGIE
            qx_mbus_sim qx_fake_sysfs qx_arcsrv qx_inspect)
        echo "== building ${targets[*]} in $build"
        if [ ! -f "$build/build.ninja" ]; then
            echo "   configuring"
            cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >/dev/null
        fi
        # One line per step with its counter; compiler messages as they come.
        cmake --build "$build" --target "${targets[@]}" 2>&1 |
            awk '/^\[[0-9]+\/[0-9]+\] / { n = split($NF, p, "/"); print "   " $1 " " $2 " " p[n]; fflush(); next }
                 /^ninja: no work to do/ { print "   up to date"; next }
                 { print; fflush() }'
        export QX_BIN_DIR=$build
    fi
    export QX_RUN_INNER=1
    # Root may create the namespaces directly; anyone else through a user namespace.
    if unshare --ipc --mount --propagation private true 2>/dev/null; then
        exec unshare --ipc --mount --propagation private -- "$here/run.sh" "${args[@]}"
    fi
    export QX_RUN_USERNS=1
    exec unshare --user --map-root-user --ipc --mount --propagation private -- "$here/run.sh" "${args[@]}"
fi

# ---- Inside the namespaces: the plant, then the display --------------------
plant=$here/tools/plant/plant.sh
keep=1
if [ -z "$root" ]; then
    root=$(mktemp -d /tmp/qx-run-XXXXXX)
    keep=0
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)
export QX_ROOT=$root
var=$root/var
bin=$root/bin

sleeper=""
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    set +e
    [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
    # qx_ctrl kills its programs when it ends; then the peers.
    "$plant" stop --root "$root"
    if [ "$keep" -eq 0 ]; then rm -rf "$root"; else echo "run.sh: sandbox kept in $root"; fi
    echo "run.sh: stopped"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "== sandbox $root (archive in $root/archiv)"
"$plant" start --root "$root" --build "$QX_BIN_DIR"
ctrl=$(cat "$var/qx_ctrl.pid")
echo "qx_ctrl pid $ctrl"
for peer in qx_mbus_sim qx_fake_sysfs qx_arcsrv; do echo "$peer pid $(cat "$var/$peer.pid")"; done

# Tags shown: meters, temperatures, power, alarm, export tags, GPIO inputs.
shown=(1 3 4 6 7 8 10 11 13 15 20 21 22 23 25 27)
archived=(1 3 8 10 20 22)
nsenter_user=""
[ -n "${QX_RUN_USERNS:-}" ] && nsenter_user="--user --preserve-credentials "
reach="nsenter ${nsenter_user}--ipc --target $ctrl env QX_ROOT=$root $bin/qx_inspect"
query="$bin/qx_arcsrv --db $var/arcsrv.db --query 1001"
log=$root/tmp/qx_ctrl0.log

# A data server that ended with status 0 was asked to (qx_inspect stop sends
# its stop command): then the whole plant stops.  The supervisor restarts
# any program that ends otherwise.
stopped_on_request() {
    grep -aq "Program exited: pid=[0-9]*, Status=0, Name=[^(]*(DATASRV)" "$log" 2>/dev/null
}

started=$(date +%s)
first_tags=""
tags=""
while :; do
    if ! kill -0 "$ctrl" 2>/dev/null; then
        echo "run.sh: qx_ctrl ended unexpectedly:" >&2
        tail -n 20 "$var/qx_ctrl.out" >&2
        exit 1
    fi
    if stopped_on_request; then
        echo "run.sh: the system was stopped on request"
        exit 0
    fi
    tags=$("$bin/qx_inspect" tags --plant "${shown[@]}" 2>/dev/null || true)
    [ -n "$first_tags" ] || first_tags=$tags
    rows=$("$bin/qx_inspect" archive --plant --last 60 "${archived[@]}" 2>/dev/null || true)
    counts=$("$bin/qx_arcsrv" --db "$var/arcsrv.db" --counts 2>/dev/null | tail -n 1 || true)
    stored=$("$bin/qx_arcsrv" --db "$var/arcsrv.db" --query 1001 2>/dev/null | grep -v '^slot_utc' | tail -n 3 || true)
    [ -t 1 ] && printf '\033[H\033[2J'
    echo "== qx gateway on the example plant, sandbox $root, $(date -u '+%H:%M:%S') UTC; Ctrl-C stops"
    echo "== from another shell: $reach tags|raw|archive|stop"
    echo "== server database:    $query"
    echo "$tags"
    echo
    echo "== interval archive, newest rows (tags ${archived[*]})"
    echo "${rows%%$'\n'*}"
    echo "$rows" | tail -n +2 | tail -n 3
    echo
    echo "== archive server qx_arcsrv: rows archive,archive_status,current,current_status = ${counts:-none yet}"
    echo "   tag 1001 (WMZ Energie), newest slots (slot_utc,value,status,value_sends,status_sends):"
    [ -n "$stored" ] && echo "$stored" | sed 's/^/   /'
    echo
    echo "== CSV export in $root/export (a file per export tag at each quarter hour)"
    csv=$(ls -t "$root/export" 2>/dev/null | grep '\.csv$' | head -n 3 || true)
    if [ -n "$csv" ]; then
        for f in $csv; do echo "   $f: $(tail -n 1 "$root/export/$f")"; done
    else
        echo "   none yet"
    fi
    echo
    echo "== common log $log"
    tail -n 6 "$log" 2>/dev/null | cut -c 1-110 || true
    if [ "$seconds" -gt 0 ] && [ $(($(date +%s) - started)) -ge "$seconds" ]; then
        if [ "$tags" = "$first_tags" ]; then
            echo "run.sh: no tag value changed in $seconds seconds" >&2
            exit 1
        fi
        if [ "$(echo "$rows" | tail -n +2 | grep -c .)" -lt 1 ]; then
            echo "run.sh: no archive row arrived in $seconds seconds" >&2
            exit 1
        fi
        if [ "$seconds" -lt 75 ]; then
            echo "run.sh: values changed and archive rows arrived"
            exit 0
        fi
        if [ -z "$stored" ]; then
            echo "run.sh: the archive server stored nothing in $seconds seconds" >&2
            exit 1
        fi
        echo "run.sh: values changed, archive rows arrived and the server stored them"
        exit 0
    fi
    sleep "$every" &
    sleeper=$!
    wait "$sleeper" || true
    sleeper=""
done
