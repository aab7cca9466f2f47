#!/bin/sh
# Sends real Notify calls through the host's D-Bus code to dunst on a private session bus under
# Xvfb, and checks what the server received (dbus-monitor) and what it shows (dunstctl history).
# Usage: notifications_test.sh <path of notifications_probe>
set -eu
probe=$1

if [ "${2:-}" != inner ]; then
    # Without any bus the call fails, and the queued form drops the failure without hanging.
    if out=$(DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "$probe" --title x); then
        echo "FAIL: sending without a bus succeeded: $out"; exit 1
    fi
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "$probe" --queued --title x
    exec xvfb-run -a dbus-run-session -- sh "$0" "$probe" inner
fi

tmp=$(mktemp -d)
dunst_pid= monitor_pid=
cleanup() {
    [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null
    [ -n "$dunst_pid" ] && kill "$dunst_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- monitor"; cat "$tmp/monitor"; exit 1; }
wait_for() {  # wait_for <what> <command...>: the deadline only keeps a broken run from hanging
    what=$1; shift; i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1)); [ $i -gt 400 ] && fail "$what"; sleep 0.05
    done
}

: > "$tmp/dunstrc"
dunst -conf "$tmp/dunstrc" > "$tmp/dunst.log" 2>&1 &
dunst_pid=$!
wait_for "dunst did not take the notification name" sh -c \
    'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q "boolean true"'
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" > "$tmp/monitor" 2>&1 &
monitor_pid=$!
wait_for "dbus-monitor did not start" grep -q NameLost "$tmp/monitor"

"$probe" --title "NVDA above 120.00" --body "NVDA is now 121.50" --icon dialog-information \
    --sound message-new-instant > "$tmp/id1" || fail "first notification: $(cat "$tmp/id1")"
"$probe" --body "untitled" > "$tmp/id2" || fail "second notification: $(cat "$tmp/id2")"
"$probe" --title "MSFT above 1" --body "Now 2.00" --symbol MSFT > "$tmp/id3" \
    || fail "third notification: $(cat "$tmp/id3")"
grep -qE '^[0-9]+$' "$tmp/id1" || fail "no id: $(cat "$tmp/id1")"
wait_for "the monitor saw fewer than three calls" sh -c "[ \$(grep -c 'member=Notify' '$tmp/monitor') -ge 3 ]"

# The message as sent: app name, replaces id, icon, summary, body, actions, hints, expiry.
name=$(basename "$probe")
flat=$(tr -s ' \n' ' ' < "$tmp/monitor")
echo "$flat" | grep -qF "member=Notify string \"$name\" uint32 0 string \"dialog-information\" string \"NVDA above 120.00\" string \"NVDA is now 121.50\" array [ ] array [ dict entry( string \"sound-name\" variant string \"message-new-instant\" ) ] int32 -1" \
    || fail "first Notify call not as expected"
echo "$flat" | grep -qF "member=Notify string \"$name\" uint32 0 string \"$name\" string \"Tarnvale\" string \"untitled\" array [ ] array [ ] int32 -1" \
    || fail "second Notify call not as expected (default summary and icon, no hints)"
echo "$flat" | grep -qF "string \"MSFT above 1\" string \"Now 2.00\" array [ string \"default\" string \"Open\" string \"open\" string \"Open\" ] array [ ] int32 -1" \
    || fail "a notification about a symbol does not offer Open, as the default action and as a button"

dunstctl close-all
dunstctl history > "$tmp/history.json"
jq -e --arg name "$name" '
    [.data[0][] | {s: .summary.data, b: .body.data, a: .appname.data}] | sort_by(.s) ==
    [{s: "MSFT above 1", b: "Now 2.00", a: $name},
     {s: "NVDA above 120.00", b: "NVDA is now 121.50", a: $name},
     {s: "Tarnvale", b: "untitled", a: $name}]' "$tmp/history.json" > /dev/null \
    || { cat "$tmp/history.json"; fail "dunst did not show the three notifications"; }
echo "notifications delivered"
