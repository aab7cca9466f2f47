#!/usr/bin/env bash
# Runs a command against a throw-away PostgreSQL server on a free loopback port, with its data
# in a temporary folder, and stops the server afterwards whatever the command's outcome. The
# command finds the server in TARNVALE_TEST_POSTGRES_URL, its main process in
# TARNVALE_TEST_POSTGRES_PID.
set -euo pipefail
bin=${POSTGRES_BIN:-/usr/lib/postgresql/15/bin}
# Under /tmp whatever TMPDIR says: the postgres user must be able to reach the folder.
dir=$(mktemp -d /tmp/tarnvale-pg.XXXXXX)

# PostgreSQL refuses to run as root; as root the server runs as the postgres user instead.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi

cleanup() {
  as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

if ! as_owner "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  exit 1
fi

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
started=
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  port_in_use "$port" && continue
  if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null; then
    started=1
    break
  fi
done
if [ -z "$started" ]; then
  echo "with_postgres.sh: the PostgreSQL server did not start" >&2
  cat "$dir/server.log" >&2 || true
  exit 1
fi

export TARNVALE_TEST_POSTGRES_URL="postgresql://postgres@127.0.0.1:$port/postgres"
# The server's main process, for tests that stop it to play a hung database.
TARNVALE_TEST_POSTGRES_PID=$(head -n 1 "$dir/data/postmaster.pid")
export TARNVALE_TEST_POSTGRES_PID
set +e
"$@"
status=$?
exit "$status"
