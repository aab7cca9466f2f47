#!/bin/sh
# The fatal start-up paths: exit status 101 and the message on standard error, nothing else.
# usage: fatal_test.sh <tarnvale binary>
set -u
binary=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

expect_fatal() {
    why=$1 prefix=$2
    shift 2
    env "$@" "$binary" >"$tmp/out" 2>"$tmp/err" </dev/null
    status=$?
    if [ "$status" -ne 101 ]; then
        echo "FAIL $why: exit status $status, expected 101"; failures=$((failures + 1)); return
    fi
    case $(head -n 1 "$tmp/err") in
        "$prefix"*) echo "ok $why" ;;
        *) echo "FAIL $why: stderr was: $(cat "$tmp/err")"; failures=$((failures + 1)) ;;
    esac
    if [ -s "$tmp/out" ]; then echo "FAIL $why: wrote to standard output"; failures=$((failures + 1)); fi
}

# A cache directory that cannot be created (its parent is a file) fails the HTTP service's set-up.
: >"$tmp/not-a-folder"
expect_fatal "cache directory cannot be created" "error while running the application: " \
    XDG_CACHE_HOME="$tmp/not-a-folder" XDG_DATA_HOME="$tmp/data" DISPLAY=:none WAYLAND_DISPLAY=
# No display to open the window on.
mkdir -p "$tmp/cache"
expect_fatal "no display" "error while running the application: " \
    XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" DISPLAY= WAYLAND_DISPLAY=

echo "$((2 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
