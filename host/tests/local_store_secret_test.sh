#!/bin/sh
# Runs the secret-store tests against a real gnome-keyring on a private session bus, isolated in a
# temporary home so no real keyring is touched: first unlocked (the token goes there), then fresh
# and locked-out under a virtual display, where storing would need a prompt that nobody answers
# (the token must fall back to the file instead of waiting).
# Usage: local_store_secret_test.sh <path of local_store_secret_tests>
set -eu
tests=$1
phase=${2:-}
if [ -z "$phase" ]; then
    for phase in unlocked fresh; do
        home=$(mktemp -d)
        mkdir -m 700 "$home/run"
        status=0
        HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
            xvfb-run -a dbus-run-session -- sh "$0" "$tests" "$phase" || status=$?
        rm -rf "$home"
        [ "$status" -eq 0 ] || exit "$status"
    done
    exit 0
fi
if [ "$phase" = unlocked ]; then
    printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize > /dev/null
    exec "$tests" --gtest_filter='SecretStoreTest.*'
fi
exec "$tests" --gtest_filter='SecretStoreFallback.*'
