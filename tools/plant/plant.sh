#!/usr/bin/env bash
# The example plant in a sandbox: writes its configuration with the sandbox's
# paths, starts the peers beside the gateway (simulated M-Bus, fake sysfs with
# a pulse generator, the reference archive server, the recording upload
# script) and the gateway itself under qx_ctrl, and stops everything again.
#
#   plant.sh prepare --root DIR --build DIR [--port N]
#   plant.sh start   --root DIR --build DIR
#   plant.sh stop    --root DIR
#
#   --root DIR    the sandbox (QX_ROOT); its archive directory DIR/archiv must
#                 stay within 63 characters
#   --build DIR   where the programs are: DIR/<name>, DIR/bin/<name>,
#                 DIR/*/<name> or DIR/tools/*/<name> (a build tree or an
#                 installation)
#   --port N      port of qx_arcsrv written into qx_arc_clt.ini
#
# prepare writes DIR/bin (links to the programs, qx_ctrl.ini beside qx_ctrl),
# DIR/home/kwz (the tag database and the programs' INI files), DIR/etc
# (the simulated bus) and the folders archiv, export and var.  Files that hold
# state (the tag database, the GPIO counters, the archive client's LastDate)
# are kept when they exist, so a kept sandbox goes on where it stopped.
#
# start and stop must run in the IPC namespace the gateway is to use (the
# callers run.sh and scripts/soak.sh enter a private one).  Output of every
# process goes to DIR/var/<name>.out, process ids to DIR/var/<name>.pid; the
# upload script records its calls in DIR/var/upload.rec.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)

programs=(qx_ctrl qx_datasrv qx_calc qx_lnk_MBus qx_iot2000_io qx_iot2000_in qx_arc_clt qx_lnk_BROL_ENERGIE
    qx_mbus_sim qx_fake_sysfs qx_arcsrv qx_inspect)
# Inputs the fake sysfs pulses: DI0 of qx_iot2000_io (GPIO 458) and DI0 of
# qx_iot2000_in (GPIO 6); analog channels U0 and I0.
pulse_gpios=458,6
pulse_rate=2
analog=(--analog 0=2150 --analog 1=1640 --analog 2=900 --analog 3=3000)
arc_user=gateway:geheim

usage() { sed -n '2,25p' "$0"; }
die() { echo "plant.sh: $*" >&2; exit 2; }

command=${1:-}
[ $# -gt 0 ] && shift
root=""
build=""
port=2500
while (($#)); do
    case "$1" in
        --root) root=${2:?--root needs a directory}; shift 2 ;;
        --build) build=${2:?--build needs a directory}; shift 2 ;;
        --port) port=${2:?--port needs a number}; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown argument $1 (see --help)" ;;
    esac
done
case "$command" in -h|--help) usage; exit 0 ;; prepare|start|stop) ;; *) die "prepare, start or stop (see --help)" ;; esac
[ -n "$root" ] || die "--root is required"
mkdir -p "$root"
root=$(cd "$root" && pwd)
var=$root/var

find_program() {
    local name=$1 candidate
    for candidate in "$build/$name" "$build/bin/$name" "$build"/*/"$name" "$build"/tools/*/"$name"; do
        if [ -x "$candidate" ] && [ -f "$candidate" ]; then
            (cd "$(dirname "$candidate")" && echo "$PWD/$name")
            return 0
        fi
    done
    return 1
}

# Replaces the @NAME@ placeholders of a template.
fill() {
    sed -e "s|@DIR_ARCHIV@|$root/archiv|g" -e "s|@BIN@|$root/bin|g" -e "s|@ETC@|$root/home/kwz|g" \
        -e "s|@MBUS_TTY@|$root/dev/ttyMBUS|g" -e "s|@FRAMES@|$source_root/tools/mbus_sim/frames|g" \
        -e "s|@ARCSRV_PORT@|$port|g" -e "s|@EXPORT_DIR@|$root/export|g" \
        -e "s|@UPLOAD_SCRIPT@|$root/bin/qx_upload_record.sh|g" "$1"
}

prepare() {
    [ -n "$build" ] || die "--build is required"
    [ ${#root} -le 56 ] || die "the sandbox path $root is too long: $root/archiv must stay within 63 characters"
    mkdir -p "$root/bin" "$root/home/kwz/log" "$root/tmp" "$root/archiv" "$root/export" "$root/dev" "$root/etc" "$var"
    local name path
    for name in "${programs[@]}"; do
        path=$(find_program "$name") || die "$name not found below $build"
        [ "$path" = "$root/bin/$name" ] || ln -sfn "$path" "$root/bin/$name"
    done
    install -m 0755 "$source_root/tools/upload/qx_upload_record.sh" "$root/bin/qx_upload_record.sh"
    fill "$here/qx_ctrl.ini" >"$root/bin/qx_ctrl.ini"
    fill "$here/mbus_bus.ini" >"$root/etc/mbus_bus.ini"
    local file
    for file in MS_TZInfo.ini qx_lnk_MBus.ini qx_BROL_ENERGIE.ini; do
        fill "$here/$file" >"$root/home/kwz/$file"
    done
    for file in ra_vuvuvizi.ini qx_iot2000_io.ini qx_iot2000_in.ini qx_arc_clt.ini; do
        [ -f "$root/home/kwz/$file" ] || fill "$here/$file" >"$root/home/kwz/$file"
    done
    # The server's port changes from run to run.
    sed -i "s|^Login=127\.0\.0\.1,[0-9]*,|Login=127.0.0.1,$port,|" "$root/home/kwz/qx_arc_clt.ini"
}

# Waits up to 20 s for a line in a process's output; fails when the process ended.
wait_output() {
    local name=$1 text=$2 pid
    pid=$(cat "$var/$name.pid")
    for _ in $(seq 200); do
        grep -q -- "$text" "$var/$name.out" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "plant.sh: $name did not come up:" >&2
    tail -n 20 "$var/$name.out" >&2
    return 1
}

# In a session of its own, so a Ctrl-C at the terminal reaches only the
# caller, which then stops the plant through the supervisor.
background() {
    local name=$1
    shift
    setsid "$@" >"$var/$name.out" 2>&1 </dev/null &
    echo $! >"$var/$name.pid"
}

start() {
    [ -n "$build" ] || die "--build is required"
    local arcsrv
    arcsrv=$(find_program qx_arcsrv) || die "qx_arcsrv not found below $build"
    mkdir -p "$var"
    background qx_arcsrv "$arcsrv" --db "$var/arcsrv.db" --user "$arc_user" --port 0
    wait_output qx_arcsrv "listening on"
    port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$var/qx_arcsrv.out" | head -n 1)
    prepare
    background qx_mbus_sim "$root/bin/qx_mbus_sim" --config "$root/etc/mbus_bus.ini"
    wait_output qx_mbus_sim "^PTY "
    # A sandbox left by a killed run may still hold a dead mount.
    if mountpoint -q "$root/sys" 2>/dev/null || ! ls "$root/sys" >/dev/null 2>&1; then umount -l "$root/sys" 2>/dev/null || true; fi
    background qx_fake_sysfs "$root/bin/qx_fake_sysfs" --root "$root" --pulse "$pulse_gpios" --rate "$pulse_rate" "${analog[@]}"
    wait_output qx_fake_sysfs "mounted at"
    (
        cd "$root/home/kwz"
        export QX_ROOT=$root QX_UPLOAD_RECORD=$var/upload.rec
        background qx_ctrl "$root/bin/qx_ctrl"
    )
    # The programs write to the supervisor's output: the data server is up.
    wait_output qx_ctrl "SHM_DATA: Server bereit"
}

alive() { [ -f "$var/$1.pid" ] && kill -0 "$(cat "$var/$1.pid")" 2>/dev/null; }

stop_one() {
    local name=$1 signal=$2
    alive "$name" || return 0
    kill "-$signal" "$(cat "$var/$name.pid")" 2>/dev/null || true
    for _ in $(seq 100); do
        alive "$name" || return 0
        sleep 0.1
    done
    kill -KILL "$(cat "$var/$name.pid")" 2>/dev/null || true
}

stop() {
    # The supervisor kills its programs when it ends.
    stop_one qx_ctrl USR1
    # Programs of a supervisor that had to be killed are left over: end them.
    local pid exe
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        case " ${programs[*]:1:7} " in *" ${exe##*/} "*) ;; *) continue ;; esac
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "QX_ROOT=$root" && kill -KILL "$pid" 2>/dev/null
    done
    local name
    for name in qx_mbus_sim qx_fake_sysfs qx_arcsrv; do stop_one "$name" TERM; done
    if mountpoint -q "$root/sys" 2>/dev/null; then umount -l "$root/sys" 2>/dev/null || true; fi
}

"$command"
