#!/bin/sh
# The window as the window system sees it, on a 1024 x 700 virtual display with a private bus:
# it opens at 1280 x 800 although the screen is smaller; one instance per user: a second start
# raises and focuses the running window and ends at once with status 0; without a session bus the
# program runs all the same; the session bus starts it by D-Bus activation.
# usage: window_test.sh <tarnvale binary> <window_probe binary>
set -u
if [ "${3:-}" != inner ]; then
    tmp=$(mktemp -d)
    # The bus's services (the document portal) keep their mounts in the runtime folder: ours.
    mkdir -m 700 "$tmp/runtime"
    export XDG_RUNTIME_DIR="$tmp/runtime"
    # What an installed package puts in share/dbus-1/services, for the bus to activate us by.
    mkdir -p "$tmp/share/dbus-1/services"
    printf '[D-BUS Service]\nName=app.tarnvale\nExec=%s --gapplication-service\n' "$1" \
        > "$tmp/share/dbus-1/services/app.tarnvale.service"
    export XDG_DATA_DIRS="$tmp/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
    export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
    xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- sh "$0" "$1" "$2" inner "$tmp"
    status=$?
    rm -rf "$tmp"
    exit "$status"
fi
binary=$1
probe=$2
tmp=$4
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done' EXIT
start() {
    "$binary" "$@" 2>"$tmp/stderr" &
    pids="$pids $!"
}
# The ids of the windows titled Tarnvale, in the X server's stacking order, bottom first.
tarnvale_windows() {
    xwininfo -root -children | awk '$2 == "\"Tarnvale\":" { print $1 }'
}
# Waits until `count` windows titled Tarnvale are mapped and prints their sizes, one a line.
window_sizes() {
    count=$1
    for _ in $(seq 200); do
        sizes=$(xwininfo -root -tree | awk '$2 == "\"Tarnvale\":" {
                    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, g, "+"); print g[1] } }')
        if [ "$(printf '%s\n' "$sizes" | grep -c x)" -ge "$count" ]; then
            printf '%s\n' "$sizes"
            return
        fi
        sleep 0.1
    done
    printf '%s\n' "$sizes"
}
# Waits until the focus is on window $1 (the deadline only keeps a broken run from hanging).
focus_on() {
    for _ in $(seq 50); do
        [ "$("$probe" focused)" = "$1" ] && break
        sleep 0.1
    done
    "$probe" focused
}
# Which of two windows is higher in the stacking order (xwininfo lists the top one first).
upper_of() {
    xwininfo -root -children | awk -v a="$1" -v b="$2" '$1 == a || $1 == b { print $1; exit }'
}
# A second start, as the desktop makes it: its status, or "slow" when it took 2 s or more.
second_start() {
    timeout 2 "$binary" "$@" 2>>"$tmp/stderr"
    status=$?
    [ "$status" -eq 124 ] && status=slow
    echo "$status"
}

. "$(dirname "$0")/checks.sh"

start
check "opens at 1280 x 800 on a smaller screen" "$(window_sizes 1)" "1280x800"
first=$(tarnvale_windows)
# Another program's window over the whole screen, holding the focus while its input stays open.
mkfifo "$tmp/hold"
"$probe" take < "$tmp/hold" > "$tmp/taker" &
pids="$pids $!"
exec 4> "$tmp/hold"
for _ in $(seq 100); do grep -q ready "$tmp/taker" && break; sleep 0.05; done
other=$(xwininfo -root -children | awk '$2 == "\"Another" { print $1 }')
check "another program's window is on top with the focus" \
    "$(upper_of "$first" "$other") $("$probe" focused)" "$other $other"

check "a second start ends within 2 s with status 0" "$(second_start)" "0"
check "the running window has the focus again" "$(focus_on "$first")" "$first"
check "and is above the other program's window" "$(upper_of "$first" "$other")" "$first"
check "no second window opened" "$(tarnvale_windows)" "$first"
set -- $pids
kill -0 "$1" 2>/dev/null
check "the first program still runs" "$?" "0"
# A first instance that does not answer (here stopped; busy starting, or stuck) holds no later
# start up, and takes the request once it runs again.
mkfifo "$tmp/hold-again"
"$probe" take < "$tmp/hold-again" > "$tmp/taker-again" &
pids="$pids $!"
exec 5> "$tmp/hold-again"
for _ in $(seq 100); do grep -q ready "$tmp/taker-again" && break; sleep 0.05; done
kill -STOP "$1"
check "a start while the first does not answer ends within 2 s with status 0" \
    "$(second_start MSFT)" "0"
kill -CONT "$1"
check "which raises the window once it answers again" "$(focus_on "$first")" "$first"
exec 5>&-
check "neither start wrote anything" "$(cat "$tmp/stderr")" ""

# A session without a bus: the start cannot ask whether another instance runs, and runs alone.
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus start
check "without a session bus it opens a window of its own" "$(window_sizes 2 | tr '\n' ' ')" \
    "1280x800 1280x800 "
set -- $pids
kill "$4" 2>/dev/null; wait "$4" 2>/dev/null
exec 4>&-
# Closed as by the window manager's close button, the first instance ends with status 0; a start
# at once after it becomes the first instance itself.
"$probe" close "$first"
start
wait "$1"
check "closing the window ends the program with status 0" "$?" "0"
check "a start just as the window closes opens a window of its own" "$(window_sizes 1)" "1280x800"
for pid in $pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
pids=""
for _ in $(seq 50); do [ -z "$(tarnvale_windows)" ] && break; sleep 0.1; done

# The desktop's D-Bus activation: the bus starts the program by its name, which opens the window;
# a start afterwards only raises it.
gdbus call --session --dest app.tarnvale --object-path /app/tarnvale \
    --method org.freedesktop.Application.Activate '{}' > /dev/null 2>>"$tmp/stderr"
check "D-Bus activation opens the window" "$(window_sizes 1)" "1280x800"
check "a start after D-Bus activation ends with status 0" "$(second_start)" "0"
check "and opens no second window" "$(tarnvale_windows | wc -l)" "1"
# The bus started it, not this script: the bus names its process.
service=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID app.tarnvale | tr -dc 0-9)
[ -n "$service" ] && kill "$service"

finish
