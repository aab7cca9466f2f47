#!/bin/sh
# `make run`'s script when the service dies under an open window: it says so at once, with the
# service's exit status, keeps the window, and ends with the window's own status; beside an
# installed Tarnvale that runs already, it opens a window of its own; with CLUSTER=1, the window on
# a local cluster that comes down when it closes. Runs in a network namespace (the script needs
# port 3000) on a display and a session bus of its own.
# usage: run_local_test.sh <build folder, relative to the checkout>
set -u
if [ -z "${TARNVALE_RUN_LOCAL_NAMESPACE:-}" ]; then
    export TARNVALE_RUN_LOCAL_NAMESPACE=1
    if [ "$(id -u)" -eq 0 ]; then exec unshare --net -- sh "$0" "$@"; fi
    exec unshare -r --net -- sh "$0" "$@"
fi
cd "$(dirname "$0")/../.."
build=$1
ip link set lo up
tmp=$(mktemp -d)
if [ -z "${TARNVALE_RUN_LOCAL_BUS:-}" ]; then
    export TARNVALE_RUN_LOCAL_BUS=1
    # The bus's services (the document portal) keep their mounts in the runtime folder: ours.
    mkdir -m 700 "$tmp/runtime"
    XDG_RUNTIME_DIR="$tmp/runtime" dbus-run-session -- sh "$0" "$@"
    status=$?
    fusermount -u "$tmp/runtime/doc" 2>/dev/null
    rm -rf "$tmp" 2>/dev/null
    exit "$status"
fi
pids=""
cluster_dir=$build/cluster
trap 'for pid in $pids; do kill "$pid" 2>/dev/null; done; scripts/cluster down --dir "$cluster_dir"; rm -rf "$tmp" || :' EXIT
. e2e/native/xvfb.sh
start_xvfb "$tmp" 1600x1000x24
pids="$xvfb"
export DISPLAY=":$display"

. e2e/native/checks.sh
# `await SECONDS WHAT COMMAND...` waits for the command to succeed. Past that the test stops there,
# saying what it waited for and what the script said: every later step would kill, or wait for, a
# process that is not there.
await() {
    limit=$1 what=$2
    shift 2
    end=$(($(date +%s) + limit))
    until "$@"; do
        if [ "$(date +%s)" -ge "$end" ]; then
            echo "FAIL $what: not within $limit s"
            echo "The script's standard error:"
            cat "$tmp/err"
            if [ -s "$tmp/own.err" ]; then
                echo "The own Tarnvale's standard error:"
                cat "$tmp/own.err"
            fi
            exit 1
        fi
        sleep 0.1
    done
}

BUILD=$build bash scripts/run-local >"$tmp/out" 2>"$tmp/err" &
runner=$!
pids="$pids $runner"
# Found only once the script's child is that one process: a kill must hit it, or the wait for the
# script after it never ends. Process names are cut at 15 characters: the service is found by its
# command line.
only() { [ -n "$1" ] && [ "$(printf '%s\n' "$1" | wc -l)" -eq 1 ]; }
service_found() { service=$(pgrep -P "$runner" -f "/tarnvale-service ") && only "$service"; }
window_found() { window=$(pgrep -P "$runner" -x tarnvale) && only "$window"; }
await 20 "the script starts the service" service_found
await 20 "the script starts the window" window_found
check "the service and the window run" "$(kill -0 "$service" "$window" && echo yes)" "yes"

kill -KILL "$service"
await 20 "the service's death is reported" grep -q "service stopped" "$tmp/err"
check "the service's death is reported at once, with its status" "$(grep "service stopped" "$tmp/err")" \
    "The service stopped while the window was open: it was killed by SIGKILL (status 137)."
kill -0 "$window" 2>/dev/null
check "the window stays open" "$?" "0"

kill -TERM "$window"
wait "$runner"
check "the script ends with the window's status" "$?" "143"
check "and says how the window ended" "$(tail -n 1 "$tmp/err")" "The window was killed by SIGTERM (status 143)."

# The user's own Tarnvale, on the same session bus, with a profile of its own.
XDG_DATA_HOME="$tmp/own/data" XDG_CACHE_HOME="$tmp/own/cache" "$build/tarnvale" 2>"$tmp/own.err" &
own=$!
pids="$pids $own"
# Xvfb can leave a connection made while another client grabs the server unanswered for good (its
# first bytes are never read): each look is bounded, and the next one connects afresh.
titled() {
    windows=$(timeout 5 xwininfo -root -children | grep -c '"Tarnvale": ')
    [ "$windows" -ge "$1" ]
}
await 20 "the own Tarnvale's window shows" titled 1
BUILD=$build bash scripts/run-local >"$tmp/out" 2>"$tmp/err" &
runner=$!
pids="$pids $runner"
await 20 "the script starts the window" window_found
await 20 "beside a Tarnvale that runs already, it opens a window of its own" titled 2
check "beside a Tarnvale that runs already, it opens a window of its own" "$windows" "2"
kill -TERM "$window"
wait "$runner"
kill "$own"
wait "$own"

CLUSTER=1 BUILD=$build bash scripts/run-local >"$tmp/out" 2>"$tmp/err" &
runner=$!
pids="$pids $runner"
await 20 "the script starts the window on a cluster" window_found
check "with CLUSTER=1 the window opens on a cluster" "$(cat "$tmp/out")" "cluster ready on http://127.0.0.1:3000"
check "whose nginx answers on port 3000" \
    "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/api/status)" "200"
check "in front of three instances" "$(scripts/cluster status --dir "$cluster_dir" | grep -c '^instance')" "3"
kill -TERM "$window"
wait "$runner"
check "it ends with the window's status" "$?" "143"
check "once the cluster is down" "$(scripts/cluster status --dir "$cluster_dir")" ""

finish
