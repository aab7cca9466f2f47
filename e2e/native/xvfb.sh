# Sourced by the native test scripts. start_xvfb <folder> <geometry> starts a virtual display and
# sets `xvfb` (its process) and `display` (its number). Xvfb picks a free display itself, so
# scripts started side by side never race for one; but its keymap compilation fails now and then
# when many servers start at once, which a new start gets past.
start_xvfb() {
    xvfb=""
    display=""
    for _ in 1 2 3 4 5; do
        rm -f "$1/display"
        mkfifo "$1/display"
        Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp 3>"$1/display" 2>"$1/xvfb.log" &
        xvfb=$!
        if read -r display <"$1/display"; then
            return 0
        fi
        wait "$xvfb" 2>/dev/null || :
        xvfb=""
    done
    cat "$1/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    return 1
}
