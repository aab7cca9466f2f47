# Sourced by the native test scripts. start_xvfb <folder> <geometry> starts a virtual display and
# sets `xvfb` (its process) and `display` (its number). Each display takes a number of its own
# through Xvfb's lock file, /tmp/.X<n>-lock, which Xvfb does not take while the server holding it
# runs. Xvfb's own choice (-displayfd) cannot be used: it makes no lock file and looks only at its
# socket, which a network namespace of the script's own keeps apart, so every namespaced script
# took display 0 and they all shared its socket file and the keymap that Xvfb compiles into
# /tmp/server-0.xkm. Display 0 is left to those that still do.
start_xvfb() {
    xvfb=""
    display=""
    # Xvfb tells its parent that it is ready with SIGUSR1 when it starts with that signal ignored;
    # it would again after every reset, which -noreset leaves out (each reset compiles the keymap
    # anew as well).
    trap 'display=$n' USR1
    for n in $(seq 1 64); do
        (
            trap '' USR1
            exec Xvfb ":$n" -screen 0 "$2" -nolisten tcp -noreset 2>"$1/xvfb.log"
        ) &
        xvfb=$!
        while [ -z "$display" ] && kill -0 "$xvfb" 2>/dev/null; do sleep 0.05; done
        if [ -n "$display" ]; then
            trap : USR1
            return 0
        fi
        # Another server holds the number, or the keymap did not compile: the next number.
        wait "$xvfb" 2>/dev/null || :
        xvfb=""
    done
    trap : USR1
    cat "$1/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    return 1
}
