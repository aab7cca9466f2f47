#!/bin/sh
# Runs one end-to-end test file in the real window: in a network namespace of its own (the
# window may talk only to http://localhost:3000, so each file needs a loopback of its own), on a
# virtual display of its own and with a private session bus.
# usage: run-scenario.sh <scenario.test.mjs> [node --test options, e.g. --test-name-pattern=…]
# (TARNVALE_BIN names the test build's binary)
set -eu
if [ -z "${TARNVALE_SCENARIO_NAMESPACE:-}" ]; then
    export TARNVALE_SCENARIO_NAMESPACE=1
    # Without root, a user namespace of its own lets it make the network namespace.
    if [ "$(id -u)" -eq 0 ]; then exec unshare --net -- sh "$0" "$@"; fi
    exec unshare -r --net -- sh "$0" "$@"
fi
file=$1
shift
ip link set lo up
tmp=$(mktemp -d)
xvfb=""
# The document portal leaves a FUSE mount in the runtime folder when the bus ends.
# The clean-up never changes the status: a mount still busy leaves its folder behind.
cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || :
    fusermount -u "$tmp/runtime/doc" 2>/dev/null || :
    rm -rf "$tmp" 2>/dev/null || :
}
trap cleanup EXIT
. "$(dirname "$0")/xvfb.sh"
start_xvfb "$tmp" 2600x4000x24
# The bus's services (the document portal) keep their mounts in the runtime folder: ours. The
# services the bus starts on demand (the keyring, the portals) keep their state under the home
# folder: ours too, so that files running side by side never share it, nor the user's own.
mkdir -m 700 "$tmp/runtime" "$tmp/home"
export DISPLAY=":$display" XDG_RUNTIME_DIR="$tmp/runtime" HOME="$tmp/home" TARNVALE_ENGINE=native
dbus-run-session -- node --test "$@" "$file"
