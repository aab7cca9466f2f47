#!/bin/sh
# On a screen smaller than the window, the window still opens at 1280 x 800: nothing fits it to
# the screen. Runs itself under a 1024 x 700 virtual display and a private session bus.
# usage: small_screen_test.sh <tarnvale binary>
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
XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" "$binary" 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT

size=""
for _ in $(seq 200); do
    size=$(xwininfo -name Tarnvale 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { if (w) print w "x" h }')
    [ -n "$size" ] && break
    sleep 0.1
done
if [ "$size" = "1280x800" ]; then
    echo "1 passed, 0 failed"
else
    echo "window is '$size' on a 1024 x 700 screen, expected 1280x800"
    echo "0 passed, 1 failed"
    exit 1
fi
