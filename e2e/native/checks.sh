# The tally of a shell test, sourced by it: `check <name> <got> <expected>` prints ok or FAIL,
# and `finish`, the script's last command, prints the counts and fails if any check did.
passed=0 failed=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok $1"; passed=$((passed + 1))
    else
        echo "FAIL $1: got '$2', expected '$3'"; failed=$((failed + 1))
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
