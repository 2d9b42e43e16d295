#!/bin/sh
# Starts the local stand-in service on a free loopback port, runs the given
# program with the service's base URL as its last argument, and always stops
# the service again. Exits with the program's status.
#   run_with_standin.sh STANDIN PROGRAM [ARGS...]
set -eu
standin=$1; shift
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
"$standin" --port-file "$dir/port" --log "$dir/requests.log" >/dev/null &
pid=$!
i=0
while [ ! -s "$dir/port" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then echo "stand-in service did not start" >&2; exit 1; fi
  sleep 0.05
done
status=0
"$@" "http://127.0.0.1:$(cat "$dir/port")" || status=$?
echo "--- requests the stand-in service received ---"
cat "$dir/requests.log"
exit $status
