#!/usr/bin/env bash
# Runs check.py against the program as a screen reader would meet it: an X
# server of its own (kept from resetting, as Qt 5 registers with AT-SPI only
# while the bus's root-window property is there), a session bus, the AT-SPI
# bus, and the program on a simulated slave. Skips (status 77) with a message
# where the machine has no such stack.
#
#   run_check.sh PROGRAM SIMULATED_SLAVE
#
# Where Orca and xdotool are installed, the whole job is then played again
# through Orca (orca_job.py). SCREEN_READER_KEEP=DIR keeps the run's logs
# (the program's, Orca's debug log of what it said) in DIR.
set -uo pipefail
program=$1
slave=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "SKIP: $*"
    exit 77
}
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && launcher=$candidate
done
[ -n "$launcher" ] || skip "no at-spi-bus-launcher (Debian: at-spi2-core)"
command -v Xvfb >/dev/null || skip "no Xvfb (Debian: xvfb)"
command -v dbus-run-session >/dev/null || skip "no dbus-run-session (Debian: dbus-daemon)"
# The system's Python, with its AT-SPI bindings, whatever python3 is first
# on the path.
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "no pyatspi (Debian: python3-pyatspi)"

if [ -z "${SCREEN_READER_STACK:-}" ]; then
    export SCREEN_READER_STACK=1
    exec timeout 240 dbus-run-session -- "$0" "$@"
fi

pids=()
work=$(mktemp -d)
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    [ -n "${SCREEN_READER_KEEP:-}" ] && cp -r "$work" "$SCREEN_READER_KEEP"
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 1920x1200x24 >"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# The launcher started by hand, as a desktop session starts it: asked for
# the bus's address first, the session bus would start one that never names
# the bus on the X server, where Qt 5 looks for it, once, as it starts. The
# launcher names it there before it takes its name on the session bus,
# which is asked after without starting anything.
"$launcher" --launch-immediately >"$work/bus.log" 2>&1 &
pids+=($!)
launched=
for _ in $(seq 300); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'; then
        launched=1
        break
    fi
    sleep 0.1
done
[ -n "$launched" ] || { cat "$work/bus.log"; echo "the AT-SPI bus did not start"; exit 1; }
export XDG_RUNTIME_DIR=$work
slave_pid=$("$slave" --background --port COM1) || { echo "the simulated slave did not start"; exit 1; }
pids+=("$slave_pid")

export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
(cd "$(dirname "$program")" && exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

/usr/bin/python3 "$here/check.py"
status=$?
if [ $status -ne 0 ]; then
    echo "--- the program's log (last lines)"
    tail -n 30 "$work/program.log"
    exit $status
fi

# The whole job again, keyboard only, as Orca speaks it, with a program of
# its own; Orca's preferences and home are the run's, never the user's.
if ! command -v orca >/dev/null || ! command -v xdotool >/dev/null; then
    echo "SKIP: the job heard through Orca needs orca and xdotool (Debian: orca, xdotool)"
    exit 0
fi
# Orca runs once per user: a second one would have to replace the first,
# which may be the user's own screen reader, or another run's.
if command -v pgrep >/dev/null && pgrep -u "$(id -u)" -x orca >/dev/null; then
    echo "SKIP: the job heard through Orca: an Orca of this user is running already"
    exit 0
fi
kill "$program_pid"
wait "$program_pid" 2>/dev/null
mkdir -p "$work/orca-home" "$work/orca-prefs"
# Orca buffers its debug file unless it is a terminal: given one (script's
# pseudo-terminal, copied to the file as it comes), each line is there as
# soon as Orca has said it.
HOME=$work/orca-home script -q -f -c "orca -u $work/orca-prefs -d braille --debug-file /dev/stdout" \
    "$work/orca.debug" >"$work/orca.log" 2>&1 </dev/null &
orca_pid=$!
pids+=("$orca_pid")
# Orca says so once it is ready to follow the desktop.
for _ in $(seq 300); do
    grep -q "SPEECH OUTPUT: 'Screen reader on" "$work/orca.debug" 2>/dev/null && break
    if ! kill -0 "$orca_pid" 2>/dev/null; then
        echo "Orca ended as it started:"
        tail -n 20 "$work/orca.log"
        exit 1
    fi
    sleep 0.1
done
(cd "$(dirname "$program")" && exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
window=
for _ in $(seq 300); do
    window=$(xdotool search --pid "$program_pid" --name "Modbus RTU Client" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "the program's window did not appear"; exit 1; }
# No window manager gives it the focus: the job does, as a click would.
xdotool windowfocus --sync "$window"
/usr/bin/python3 "$here/orca_job.py" "$work/orca.debug"
status=$?
if [ $status -ne 0 ]; then
    echo "--- the program's log (last lines)"
    tail -n 30 "$work/program.log"
    echo "--- Orca's log (last lines)"
    tail -n 20 "$work/orca.log"
fi
exit $status
