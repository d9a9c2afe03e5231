#!/usr/bin/env bash
# Soak run of the whole gateway: the example plant (tools/plant) under qx_ctrl
# with its peers, in a sandbox (QX_ROOT, private IPC and mount namespaces),
# for a given time; then a report per program:
#   resident memory (all, and its own: anonymous pages, without the shared
#   segments and program files it maps) and open descriptors at start and
#   end, restarts, CPU
#   share and wake-ups per second (context switches of all its threads) over
#   the run, log lines per severity, and the archive slots missing in the day
#   file and at the archive server.
#
#   scripts/soak.sh [--seconds N] [--every S] [--root DIR] [--build DIR]
#     --seconds N   how long the plant runs (default 3600)
#     --every S     seconds between two samples (default 60)
#     --root DIR    sandbox to use and keep (default: a temporary one, removed)
#     --build DIR   build tree or installation with the programs (default: build
#                   into build-soak/)
# Exit status 0 when no own memory or descriptor count grew, nothing restarted,
# and no slot is missing at the server; 1 otherwise; 2 on a bad call.
# Samples are kept in <root>/var/soak.csv.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

seconds=3600
every=60
root=""
build=""
args=("$@")
while (($#)); do
    case "$1" in
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --every) every=${2:?--every needs seconds}; shift 2 ;;
        --root) root=${2:?--root needs a directory}; shift 2 ;;
        --build) build=${2:?--build needs a directory}; shift 2 ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) echo "soak.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
[[ $seconds =~ ^[1-9][0-9]*$ && $every =~ ^[1-9][0-9]*$ ]] || { echo "soak.sh: --seconds and --every take whole seconds" >&2; exit 2; }

programs=(qx_ctrl qx_datasrv qx_calc qx_lnk_MBus qx_iot2000_io qx_iot2000_in qx_arc_clt qx_lnk_BROL_ENERGIE)

# ---- Outside the namespaces: build, then enter private IPC and mount namespaces
if [ -z "${QX_SOAK_INNER:-}" ]; then
    if [ -z "$build" ]; then
        . "$here/scripts/ensure-packages.sh"
        ensure_packages cmake ninja-build g++ util-linux procps libsqlite3-dev
        build=$here/build-soak
        if [ ! -f "$build/build.ninja" ]; then
            cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF \
                -DQX_BUILD_BENCH=OFF >/dev/null
        fi
        cmake --build "$build" --target "${programs[@]}" qx_mbus_sim qx_fake_sysfs qx_arcsrv qx_inspect | tail -n 1
        args+=(--build "$build")
    fi
    export QX_SOAK_INNER=1
    exec unshare --ipc --mount --propagation private -- "$0" "${args[@]}"
fi

# ---- Inside: run the plant and sample it -------------------------------------
keep=1
if [ -z "$root" ]; then
    root=$(mktemp -d /tmp/qx-soak-XXXXXX)
    keep=0
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)
plant=$here/tools/plant/plant.sh
export QX_ROOT=$root
var=$root/var
samples=$var/soak.csv
ticks_per_second=$(getconf CLK_TCK)

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    set +e
    "$plant" stop --root "$root"
    if [ "$keep" -eq 0 ]; then rm -rf "$root"; else echo "soak.sh: sandbox kept in $root"; fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

"$plant" start --root "$root" --build "$build"
ctrl_pid=$(cat "$var/qx_ctrl.pid")

# pid of a program: qx_ctrl itself or its child of that name.
pid_of() {
    local name=$1 pid
    if [ "$name" = qx_ctrl ]; then echo "$ctrl_pid"; return; fi
    local exe
    for pid in $(pgrep -P "$ctrl_pid" 2>/dev/null); do
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        exe=${exe% (deleted)}  # the program file was replaced while it runs
        [ "${exe##*/}" = "$name" ] && { echo "$pid"; return; }
    done
    echo 0
}

# One sample line per program: time,name,pid,rss_kb,fds,cpu_ticks,switches,anon_kb
sample() {
    local now name pid rss anon fds ticks switches stat
    now=$(date +%s)
    for name in "${programs[@]}"; do
        pid=$(pid_of "$name")
        rss=0 anon=0 fds=0 ticks=0 switches=0
        if [ "$pid" -gt 0 ] && [ -r "/proc/$pid/status" ]; then
            rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
            anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status")
            fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
            stat=$(sed 's/.*) //' "/proc/$pid/stat")
            ticks=$(echo "$stat" | awk '{print $12 + $13}')
            switches=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
                awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}')
        fi
        echo "$now,$name,$pid,${rss:-0},$fds,$ticks,$switches,${anon:-0}"
    done
}

echo "== soak of the example plant in $root for $seconds s (samples every $every s in $samples)"
# Past the start-up: every program attached and the first archive minute at
# the server (the archive client opens its connection then).
for _ in $(seq 120); do
    grep -q "ARCHIV-CLIENT-OK" "$root/tmp/qx_ctrl0.log" 2>/dev/null && break
    sleep 1
done
sleep 2
echo "time,name,pid,rss_kb,fds,cpu_ticks,switches,anon_kb" >"$samples"
sample >>"$samples"
started=$(date +%s)
while [ $(($(date +%s) - started)) -lt "$seconds" ]; do
    left=$((seconds - ($(date +%s) - started)))
    sleep $((left < every ? left : every))
    if ! kill -0 "$ctrl_pid" 2>/dev/null; then
        echo "soak.sh: qx_ctrl ended early" >&2
        exit 1
    fi
    sample >>"$samples"
done
# Let the last archive minute reach the server.
sleep 8

# ---- Report ---------------------------------------------------------------------
failed=0
first_time=$(sed -n 2p "$samples" | cut -d, -f1)
last_time=$(tail -n 1 "$samples" | cut -d, -f1)
span=$((last_time - first_time))
echo
echo "== per program over $span s"
printf '%-20s %10s %10s %9s %9s %6s %6s %8s %7s %9s\n' program rss_start rss_end own_start own_end fd_st fd_end restarts \
    "cpu_%" "wakeups/s"
logs=("$root/tmp/qx_ctrl0.log")
for rotated in "$root"/tmp/qx_ctrl0.log-*; do [ -e "$rotated" ] && logs+=("$rotated"); done
all_logs() {
    local f
    for f in "${logs[@]}"; do
        case "$f" in *.gz) zcat "$f" ;; *) cat "$f" ;; esac
    done
}
declare -A short=([qx_ctrl]=QX-CONTROL [qx_datasrv]=DATASRV [qx_calc]=CALC [qx_lnk_MBus]=MBUS [qx_iot2000_io]=GPIO_IO
    [qx_iot2000_in]=GPIO_IN [qx_arc_clt]=ARC_CLT [qx_lnk_BROL_ENERGIE]=EXPORT)
total_ticks=0
for name in "${programs[@]}"; do
    first=$(grep ",$name," "$samples" | head -n 1)
    last=$(grep ",$name," "$samples" | tail -n 1)
    IFS=, read -r _ _ pid0 rss0 fd0 ticks0 sw0 anon0 <<<"$first"
    IFS=, read -r _ _ pid1 rss1 fd1 ticks1 sw1 anon1 <<<"$last"
    restarts=$(all_logs | grep -c "Program restarten: pid=[0-9]* Name=[^(]*(${short[$name]})" || true)
    if [ "$pid0" = "$pid1" ] && [ "$span" -gt 0 ]; then
        cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$ticks_per_second" -v s="$span" 'BEGIN {printf "%.3f", 100 * t / hz / s}')
        wakeups=$(awk -v n=$((sw1 - sw0)) -v s="$span" 'BEGIN {printf "%.1f", n / s}')
        total_ticks=$((total_ticks + ticks1 - ticks0))
    else
        cpu="-" wakeups="-"
    fi
    printf '%-20s %7s kB %7s kB %6s kB %6s kB %6s %6s %8s %7s %9s\n' "$name" "$rss0" "$rss1" "$anon0" "$anon1" "$fd0" "$fd1" \
        "$restarts" "$cpu" "$wakeups"
    # Shared segment pages a program touches for the first time count in its
    # resident memory; its own pages are what would grow with a leak.
    if [ "$pid1" -eq 0 ] || [ "$anon1" -gt $((anon0 + anon0 / 10 + 64)) ] || [ "$fd1" -gt "$fd0" ] ||
        [ "$restarts" -gt 0 ]; then failed=1; fi
done
awk -v t="$total_ticks" -v hz="$ticks_per_second" -v s="$span" \
    'BEGIN {if (s > 0) printf "all eight programs together: %.3f %% of one core\n", 100 * t / hz / s}'

echo
echo "== log lines per severity"
printf '%-12s %6s %6s %6s %6s %6s %6s\n' source DEBG OK INFO WARN ERR other
all_logs | awk '
    match($0, /^ *[^ :]+: [0-9][0-9]-[0-9][0-9]:[0-9][0-9]:[0-9][0-9] (DEBG|  OK|INFO|WARN| ERR|----),/) {
        source = $1; sub(/:$/, "", source)
        word = substr($0, RSTART + RLENGTH - 5, 4); gsub(/ /, "", word)
        n[source, word]++; sources[source] = 1
    }
    END {
        for (s in sources)
            printf "%-12s %6d %6d %6d %6d %6d %6d\n", s, n[s, "DEBG"], n[s, "OK"], n[s, "INFO"], n[s, "WARN"], n[s, "ERR"], n[s, "----"]
    }' | sort

echo
echo "== archive slots (tag 1, WMZ Energie, server tag 1001)"
inter=$(awk -F= '/^Inter=/ {print $2 + 0; exit}' "$root/home/kwz/ra_vuvuvizi.ini")
from=$(date -u -d "@$(((first_time + inter - 1) / inter * inter))" '+%Y-%m-%d %H:%M:%S')
now=$(date +%s)
newest=$(((now - 5) / 60 * 60))
to=$(date -u -d "@$newest" '+%Y-%m-%d %H:%M:%S')
# Tag 27 (second of the day) has a value in every row the core wrote.
"$root/bin/qx_inspect" archive --from "$from" --to "$to" 1 27 >"$var/dayfile.csv" || true
"$root/bin/qx_arcsrv" --db "$var/arcsrv.db" --query 1001 >"$var/server.csv" || true
seq "$(date -u -d "$from" +%s)" "$inter" "$newest" 2>/dev/null | sed 's/^/@/' | date -u -f - '+%Y-%m-%d %H:%M:%S' >"$var/slots.txt"
awk -F, -v from="$from" -v to="$to" '
    FILENAME == ARGV[1] { slot[++slots] = $0; next }
    FNR == 1 { next }
    FILENAME == ARGV[2] && ($2 != "" || $3 != "") { day[$1] = 1 }
    FILENAME == ARGV[3] { server[$1]++ }
    END {
        no_day = 0; no_server = 0; twice = 0
        for (i = 1; i <= slots; i++) {
            t = slot[i]
            if (!(t in day)) no_day++
            if (!(t in server)) no_server++
            else if (server[t] > 1) twice++
        }
        printf "slots %s .. %s: %d; without a row in the day file: %d; missing at the server: %d; stored twice: %d\n", from, to, slots, no_day, no_server, twice
        exit (no_server > 0 || twice > 0) ? 1 : 0
    }' "$var/slots.txt" "$var/dayfile.csv" "$var/server.csv" || failed=1

if [ "$failed" -eq 0 ]; then echo "soak.sh: no growth, no restart, no slot lost"; else echo "soak.sh: see above" >&2; fi
exit "$failed"
