#!/bin/sh
# The window as the window system sees it, on a 1024 x 700 virtual display with a private bus:
# it opens at 1280 x 800 although the screen is smaller, and a second start with the same profile
# opens a second, independent window.
# usage: window_test.sh <tarnvale binary>
set -u
if [ "${2:-}" != inner ]; then
    tmp=$(mktemp -d)
    # The bus's services (the document portal) keep their mounts in the runtime folder: ours.
    mkdir -m 700 "$tmp/runtime"
    export XDG_RUNTIME_DIR="$tmp/runtime"
    xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- sh "$0" "$1" inner "$tmp"
    status=$?
    rm -rf "$tmp"
    exit "$status"
fi
binary=$1
tmp=$3
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done' EXIT
start() {
    XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" "$binary" 2>/dev/null &
    pids="$pids $!"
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

. "$(dirname "$0")/checks.sh"

start
check "opens at 1280 x 800 on a smaller screen" "$(window_sizes 1)" "1280x800"
start
check "a second start opens a second window" "$(window_sizes 2 | tr '\n' ' ')" "1280x800 1280x800 "
set -- $pids
kill -0 "$1" 2>/dev/null
check "the first program still runs" "$?" "0"

finish
