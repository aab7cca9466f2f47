#!/bin/sh
# The fatal start-up paths: exit status 101 and the message on standard error, nothing else.
# usage: fatal_test.sh <tarnvale binary> [identifier]
set -u
binary=$1
identifier=${2:-app.tarnvale.desktop}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0 runs=0

expect_fatal() {
    why=$1 prefix=$2
    shift 2
    runs=$((runs + 1))
    # A start that hangs fails the test rather than holding it.
    timeout 30 env "$@" "$binary" >"$tmp/out" 2>"$tmp/err" </dev/null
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

# A store folder that is a symbolic link to another folder is refused, not written through.
mkdir -p "$tmp/linked-data" "$tmp/elsewhere"
ln -s "$tmp/elsewhere" "$tmp/linked-data/$identifier"
expect_fatal "store folder is a symbolic link" \
    "error while running the application: the folder $tmp/linked-data/$identifier is a symbolic link" \
    XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/linked-data" DISPLAY= WAYLAND_DISPLAY=
if [ -n "$(ls -A "$tmp/elsewhere")" ]; then
    echo "FAIL store folder is a symbolic link: wrote into the folder it leads to"; failures=$((failures + 1))
fi

# A FIFO in the store file's place neither holds start-up nor is read: the program goes on to its
# next step (here the missing display) with an empty store, and says why first.
mkdir -p "$tmp/fifo-data/$identifier"
mkfifo "$tmp/fifo-data/$identifier/store.json"
expect_fatal "store file is a FIFO" "cannot use the local store: $tmp/fifo-data/$identifier/store.json is not a regular file but a FIFO;" \
    XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/fifo-data" DISPLAY= WAYLAND_DISPLAY=
check_last_line() {
    case $(tail -n 1 "$tmp/err") in
        "$2"*) echo "ok $1" ;;
        *) echo "FAIL $1: stderr was: $(cat "$tmp/err")"; failures=$((failures + 1)) ;;
    esac
}
check_last_line "store file is a FIFO: start-up went on" "error while running the application: cannot open the display"
if [ ! -p "$tmp/fifo-data/$identifier/store.json" ]; then
    echo "FAIL store file is a FIFO: the FIFO was moved before any change"; failures=$((failures + 1))
fi

echo "$((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
